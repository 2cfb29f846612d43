// The decoder on arbitrary bytes behind a start code: it ends, and never writes past the
// output buffer it is given.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QvX264_Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CX264_Decoder* dec = [] {
        auto* d = new CX264_Decoder();
        d->Open();
        return d;
    }();
    if (size < 2 || size > 65536) return 0;
    dec->SetOutputMode(data[0] % 5);
    std::vector<uint8_t> in = {0, 0, 0, 1};
    in.insert(in.end(), data + 1, data + size);
    const int cap = 64 * 64 * 4;
    std::vector<uint8_t> out(cap);  // exact size: ASan catches any write beyond it
    const int n = dec->Decode(in.data(), static_cast<int>(in.size()), out.data(), cap, nullptr, nullptr);
    if (n > cap) abort();
    return 0;
}
