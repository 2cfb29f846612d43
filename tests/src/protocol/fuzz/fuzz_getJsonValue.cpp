// Fuzzes the JSON value reader with the keys and limits the cloud client uses.
#include <cstdint>
#include <cstring>
#include <string>

#include "ProtocolManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    static const struct {
        const char* key;
        int limit;
    } keys[] = {{"\"success\":", 8}, {"\"accessToken\":\"", 1024}, {"\"ip\":\"", 64}, {"\"port\":\"", 8}};
    for (const auto& k : keys) {
        char out[1024];
        memset(out, 0, sizeof(out));
        if (getJsonValue(k.key, out, text.c_str(), k.limit) == 0 && strlen(out) >= static_cast<size_t>(k.limit))
            __builtin_trap();
    }
    return 0;
}
