// What a sound file holds, decoded by ffmpeg: the frequency of its tone where it is loud.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "RunCommand.h"

struct ToneMeasure {
    size_t loudWindows = 0;  // 10 ms windows that carry sound
    double hz = 0;           // from the zero crossings in those windows
};

inline ToneMeasure MeasureTone(const std::string& path) {
    ToneMeasure m;
    const std::string pcm = RunCommand("ffmpeg -v error -i '" + path + "' -f s16le -ac 1 -ar 44100 - 2>/dev/null");
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t n = pcm.size() / 2, win = 441;
    size_t crossings = 0;
    for (size_t w = 0; w + win <= n; w += win) {
        double energy = 0;
        for (size_t i = w; i < w + win; ++i) energy += static_cast<double>(s[i]) * s[i];
        if (std::sqrt(energy / win) < 1000) continue;
        ++m.loudWindows;
        for (size_t i = w + 1; i < w + win; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0) ? 1 : 0;
    }
    if (m.loudWindows) m.hz = crossings / 2.0 / (m.loudWindows * win / 44100.0);
    return m;
}
