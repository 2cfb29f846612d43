// Fuzzes the cloud reply decoding: any bytes, whole and split at every tenth offset as
// successive reads would deliver them, must decode within the reply text's bound.
#include <cstdint>
#include <cstring>
#include <string>

#include "ProtocolManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* raw = reinterpret_cast<const char*>(data);
    for (size_t cut = size; ; cut = cut > 10 ? cut - 10 : 0) {
        bool complete = false;
        std::string text = CloudDecodeReply(raw, cut, &complete);
        if (text.size() > 4095) __builtin_trap();
        char out[64];
        memset(out, 0, sizeof(out));
        getJsonValue("\"ip\":\"", out, text.c_str(), sizeof(out));
        if (cut == 0) break;
    }
    return 0;
}
