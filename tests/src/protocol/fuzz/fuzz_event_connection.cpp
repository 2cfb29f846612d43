// Fuzzes the event connection's reading as its handler does it: the request arrives in
// reads of varying size, split anywhere and after any stray bytes; the handler reads at
// most what the reader has room for and answers once it says so, or on what arrived
// when the stream ends.
#include <cstdint>
#include <cstring>
#include <string>

#include "EventListener.h"
#include "FuzzReads.h"

namespace {

bool HasHeaderEnd(const std::string& t) {
    size_t first = t.find_first_not_of("\r\n");
    if (first == std::string::npos) return false;
    return t.find("\n\n", first) != std::string::npos || t.find("\n\r\n", first) != std::string::npos;
}

EventRequestKind Expected(const std::string& t) {
    if (t.find("POST /eventMirrorStart HTTP/1.1") != std::string::npos) return EVENT_REQUEST_MIRROR_START;
    if (t.find("POST /eventStopByUser HTTP/1.1") != std::string::npos) return EVENT_REQUEST_STOP_BY_USER;
    return EVENT_REQUEST_OTHER;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CEventRequestReader r;
    std::string fed = FuzzReads(data, size).FeedWhile(
        [&r](const std::string& sofar) {
            // It must say so right after the read that ended the header.
            if (!r.Complete() && HasHeaderEnd(sofar)) __builtin_trap();
            return r.Complete() ? 0 : r.Room();
        },
        [&r](const char* p, size_t n) { r.Feed(p, n); });
    const std::string& t = r.Text();
    if (t != fed || t.size() > CEventRequestReader::kMaxBytes) __builtin_trap();
    if (r.Complete() != (HasHeaderEnd(t) || t.size() == CEventRequestReader::kMaxBytes)) __builtin_trap();
    if (r.Match() != Expected(t)) __builtin_trap();
    // Once answerable, nothing more is taken.
    if (r.Complete()) {
        r.Feed("POST /eventMirrorStart HTTP/1.1\r\n\r\n", 35);
        if (r.Text() != fed) __builtin_trap();
    }
    return 0;
}
