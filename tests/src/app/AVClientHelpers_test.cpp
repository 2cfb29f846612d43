// The controller dialog's pure helpers: the sound level of a chunk and the recording's name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "AVClientHelpers.h"

namespace {

TEST(SoundLevel, SilenceIsZeroAndAFullScaleSquareIs90) {
    std::vector<int16_t> silence(2048, 0), square(2048), quiet(2048, 3);
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 64) % 2 ? 32767 : -32768;
    auto level = [](const std::vector<int16_t>& v, size_t bytes) {
        return SoundLevel(reinterpret_cast<const uint8_t*>(v.data()), static_cast<int>(bytes));
    };
    EXPECT_EQ(level(silence, 4096), 0);
    EXPECT_EQ(level(square, 4096), 90);
    EXPECT_EQ(level(quiet, 4096), 9);  // 10 log10(9)
    EXPECT_EQ(level(square, 0), 0);
    EXPECT_EQ(level(square, 1), 0) << "half a sample is not read";
}

// The name follows the local time of the zone in force, every field zero-padded.
TEST(RecordingFileName, LocalTimeZeroPadded) {
    const char* oldTz = getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    struct Case {
        const char* tz;
        time_t when;
        const char* name;
    } cases[] = {
        {"UTC0", 0, "1970-01-01_00-00-00.ts"},
        {"UTC0", 1709164805, "2024-02-29_00-00-05.ts"},
        {"UTC0", 1735689599, "2024-12-31_23-59-59.ts"},
        // Eight hours east of UTC the same instant is already the next year.
        {"CST-8", 1735689599, "2025-01-01_07-59-59.ts"},
        {"EST5", 0, "1969-12-31_19-00-00.ts"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1700000000, "2023-11-14_23-13-20.ts"},  // winter
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1690000000, "2023-07-22_06-26-40.ts"},  // summer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(RecordingFileName(c.when), c.name) << c.when;
    }
    if (oldTz) setenv("TZ", savedTz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace
