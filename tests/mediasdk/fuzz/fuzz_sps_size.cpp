// The terminal front's key-frame test and the SPS size reader behind it, on arbitrary bytes:
// the answer follows the first NAL unit's type, the reader stays within the buffer, and a
// size it reports is a whole number of macroblocks that H.264 can declare.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QvTerminal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<uint8_t> in(data, data + size);  // exact size: reads past it are caught
    int w = 0, h = 0;
    const bool key = QvIsKeyFrame(in.data(), static_cast<int>(in.size()), &w, &h);
    int type = -1;
    if (size >= 6 && in[0] == 0 && in[1] == 0 && in[2] == 0 && in[3] == 1)
        type = in[4] & 0x1f;
    else if (size >= 6 && in[0] == 0 && in[1] == 0 && in[2] == 1)
        type = in[3] & 0x1f;
    if (key != (type == 5 || type == 7 || type == 8)) abort();
    if (type != 7 && (w != 0 || h != 0)) abort();
    if ((w == 0) != (h == 0)) abort();
    if (w != 0 && (w % 16 || h % 16 || w < 16 || h < 16 || w > 65536 || h > 65536)) abort();
    // A size once known is kept.
    int w2 = 32, h2 = 32;
    QvIsKeyFrame(in.data(), static_cast<int>(in.size()), &w2, &h2);
    if (w2 != 32 || h2 != 32) abort();
    return 0;
}
