// The ADTS header parser on arbitrary bytes: it stays within the frame, and what it accepts
// is a supported header (sync word, a known sample rate, one or two channels).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QvAudioFdkAac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64) return 0;
    std::vector<uint8_t> in(data, data + size);  // exact size: reads past it are caught
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    int channels = -1, rate = -1, bits = -1;
    const int ok = CQvAudioFdkAac::ParseAdtsHeader(in.data(), static_cast<int>(in.size()), &channels, &rate, &bits);
    if (ok != 0 && ok != 1) abort();
    if (!ok) return 0;
    if (size < 7 || in[0] != 0xFF || (in[1] & 0xF0) != 0xF0) abort();
    if (channels != 1 && channels != 2) abort();
    if (bits != 16) abort();
    bool known = false;
    for (int r : kRates) known = known || r == rate;
    const int index = (in[2] >> 2) & 0x0F;
    if (!known || index >= 13 || rate != kRates[index]) abort();
    return 0;
}
