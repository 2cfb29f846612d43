/*
 * Computes a loudness figure for a PCM chunk and a time-stamped recording file name, both from
 * their arguments alone.
 */
#include "AVClientHelpers.h"

#include <cmath>
#include <cstdio>
#include <cstring>

int SoundLevel(const uint8_t* pcm, int len) {
    if (!pcm || len < 2) return 0;
    int64_t sum = 0;
    int64_t count = 0;
    // Every eighth sample: the left sample of every fourth stereo frame.
    for (int off = 0; off + 2 <= len; off += 16) {
        int16_t s;
        memcpy(&s, pcm + off, sizeof(s));
        sum += static_cast<int64_t>(s) * s;
        ++count;
    }
    // count is at least 1 here, because len >= 2 always runs the loop once. Example: if every
    // sampled value is ±1000, the mean is 1,000,000 and the level is 60.
    const int64_t mean = sum / count;
    if (mean <= 0) return 0;
    int level = static_cast<int>(10.0 * std::log10(static_cast<double>(mean)));
    if (level < 0) return 0;
    return level > 100 ? 100 : level;
}

std::string RecordingFileName(time_t localTime) {
    tm t{};
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections in the format call below.
    localtime_r(&localTime, &t);
    char name[64];
    snprintf(name, sizeof(name), "%04d-%02d-%02d_%02d-%02d-%02d.ts", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return name;
}
