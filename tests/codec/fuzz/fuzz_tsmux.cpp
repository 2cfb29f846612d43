// The recorder fed arbitrary access units and frames with arbitrary timestamps: every put
// is taken or refused, and the file holds whole 188-byte packets that start with 0x47.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "QvTsMux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char path[] = "/tmp/fuzz-tsmux-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    close(fd);
    {
        CTsMux mux;
        if (!mux.OpenTsFile(path)) abort();
        size_t pos = 0;
        // Records: kind (1), timestamp (4), length (2), bytes.
        while (pos + 7 <= size) {
            const uint8_t kind = data[pos];
            uint32_t ts;
            memcpy(&ts, data + pos + 1, 4);
            uint32_t len = static_cast<uint32_t>(data[pos + 5] | (data[pos + 6] << 8));
            pos += 7;
            if (len > size - pos) len = static_cast<uint32_t>(size - pos);
            std::vector<uint8_t> unit(data + pos, data + pos + len);
            pos += len;
            if (kind & 1) {
                if (unit.size() >= 5 && (kind & 2)) {  // help it past the start-code check
                    unit[0] = unit[1] = unit[2] = 0;
                    unit[3] = 1;
                }
                mux.PutVideoEsPacket(unit.data(), static_cast<uint32_t>(unit.size()), ts);
            } else {
                if (unit.size() >= 2 && (kind & 2)) {
                    unit[0] = 0xFF;
                    unit[1] |= 0xF0;
                }
                mux.PutAudioEsPacket(ts, unit.data(), static_cast<uint32_t>(unit.size()));
            }
        }
        mux.CloseTsFile();
    }
    FILE* f = fopen(path, "rb");
    if (f) {
        uint8_t pkt[188];
        size_t n;
        while ((n = fread(pkt, 1, sizeof(pkt), f)) > 0)
            if (n != 188 || pkt[0] != 0x47) abort();
        fclose(f);
    }
    unlink(path);
    return 0;
}
