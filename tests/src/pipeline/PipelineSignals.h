// Test signals for the pipeline's tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "MediaProcess.h"

// The chunk-th 4096-byte chunk of a 1 kHz tone, 16-bit stereo at 44100 Hz.
inline std::vector<uint8_t> TonePcm(int chunk) {
    std::vector<uint8_t> pcm(AUDIO_CHUNK_BYTES);
    for (int i = 0; i < 1024; ++i) {
        double t = (chunk * 1024 + i) / 44100.0;
        int16_t v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * t));
        for (int c = 0; c < 2; ++c) memcpy(&pcm[(i * 2 + c) * 2], &v, 2);
    }
    return pcm;
}
