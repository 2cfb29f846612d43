// Annex-B helpers on arbitrary bytes: the scan agrees with the obvious one, the filter
// stays within its output and never grows the data, the SPS parser stays within its input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QvH264_Codec_Common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // Copy into an exact-size buffer so that any read past the end is caught.
    std::vector<uint8_t> in(data, data + size);
    const uint8_t* b = in.data();
    const uint8_t* e = b + size;

    const uint8_t* sc = AvcFindStartCodeInternal(b, e);
    size_t naive = size;
    for (size_t i = 0; i + 4 <= size; ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            naive = i;
            break;
        }
    if (static_cast<size_t>(sc - b) != naive) abort();

    std::vector<uint8_t> out(size + 1);
    int len = -1;
    const bool ok = AVCFilterNalUnits(b, static_cast<int>(size), out.data(), &len, static_cast<int>(out.size()));
    if (len < 0 || static_cast<size_t>(len) > size || ok != (len > 0)) abort();

    int w = 0, h = 0;
    FindSpsResolution(b, static_cast<int>(size), &w, &h);
    if (size > 0) ParseSpsResolution(b, static_cast<int>(size), &w, &h);
    return 0;
}
