// Fuzzes the XML value reader with the markers the receiver requests use; the first
// bytes choose the markers, the rest is the text.
#include <cstdint>
#include <cstring>
#include <string>

#include "ProtocolManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    static const struct {
        const char* start;
        const char* end;
        int limit;
    } marks[] = {{"<Token>", "</Token>", 40},
                 {"<Parameter>MirrorPort=", "</Parameter>", 40},
                 {"Content-Length: ", "\r\n", 16},
                 {"CONTENT-LENGTH: ", "\r\n", 16}};
    for (const auto& m : marks) {
        char out[40];
        memset(out, 0, sizeof(out));
        if (getXmlValue(text.c_str(), m.end, m.start, out, m.limit) == 0 && strlen(out) >= static_cast<size_t>(m.limit))
            __builtin_trap();
    }
    return 0;
}
