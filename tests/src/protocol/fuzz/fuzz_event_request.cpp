// Fuzzes the event request matching on a first read as the listener receives it.
#include <cstdint>
#include <cstring>

#include "EventListener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char buf[4096];
    memset(buf, 0, sizeof(buf));
    size_t n = size < sizeof(buf) - 1 ? size : sizeof(buf) - 1;
    memcpy(buf, data, n);
    EventRequestKind k = MatchEventRequest(buf);
    if (k == EVENT_REQUEST_MIRROR_START && !strstr(buf, "/eventMirrorStart")) __builtin_trap();
    if (k == EVENT_REQUEST_STOP_BY_USER && !strstr(buf, "/eventStopByUser")) __builtin_trap();
    return 0;
}
