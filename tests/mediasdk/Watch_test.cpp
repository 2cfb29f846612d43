// The network watch's level table on injected statistics.
#include <gtest/gtest.h>

#include "QvAVProcess.h"

namespace {
// Records each interval that OnFrameSkip receives and returns accept, so a test can make the
// upcall refuse; Offset reads the video channel's redundancy offset.
class WatchProbe : public CAVProcess {
public:
    int OnFrameSkip(int interval) override {
        skips.push_back(interval);
        return accept;
    }
    std::vector<int> skips;
    int accept = 1;
    int Offset() { return Avcom().VideoChannel().GetRedundancyOffset(); }
};
// kIdr differs from kCalm only in its third field and counts as overload here; kNack carries 3
// NACK requests, and the first field is the RTT.
const NetworkWatchStat kCalm{50, 0, 0};
const NetworkWatchStat kIdr{50, 0, 1};
const NetworkWatchStat kNack{50, 3, 0};
}  // namespace

TEST(NetworkWatch, SecondOverloadWithinThreeTicksRaisesTheLevelOnce) {
    WatchProbe w;
    w.CheckNetworkStateWith(0, 1, &kIdr);
    w.CheckNetworkStateWith(1, 2, &kCalm);  // a local send block counts as overload
    EXPECT_EQ(w.GetWatchLevel(), 0u);
    // After overloads at ticks 1 to 3 the level is 1, OnFrameSkip has been called once with 10,
    // and the offset is unchanged.
    w.CheckNetworkStateWith(0, 3, &kIdr);
    EXPECT_EQ(w.GetWatchLevel(), 1u);
    EXPECT_EQ(w.skips, std::vector<int>({10}));
    EXPECT_EQ(w.Offset(), 0);
}

TEST(NetworkWatch, SustainedOverloadClimbsEveryThreeTicksToLevelSeven) {
    WatchProbe w;
    std::vector<uint32_t> changes;
    for (uint32_t t = 1; t <= 30; ++t) {
        uint32_t before = w.GetWatchLevel();
        w.CheckNetworkStateWith(0, t, &kIdr);
        if (w.GetWatchLevel() != before) changes.push_back(t);
    }
    // Steady overload raises the level every third tick until it stops at 7, by which point the
    // skip interval is 2 and the offset 25.
    EXPECT_EQ(changes, std::vector<uint32_t>({3, 6, 9, 12, 15, 18, 21}));
    EXPECT_EQ(w.GetWatchLevel(), 7u);
    EXPECT_EQ(w.skips.back(), 2);
    EXPECT_EQ(w.Offset(), 25);
}

TEST(NetworkWatch, IsolatedOverloadAfterCalmOnlyRecordsItsTick) {
    WatchProbe w;
    for (uint32_t t = 1; t <= 9; ++t) w.CheckNetworkStateWith(0, t, &kCalm);
    // After nine calm ticks a lone overload only records its tick; a second one two ticks later
    // raises the level.
    w.CheckNetworkStateWith(0, 10, &kIdr);
    EXPECT_EQ(w.GetWatchLevel(), 0u);
    w.CheckNetworkStateWith(0, 11, &kCalm);
    w.CheckNetworkStateWith(0, 12, &kIdr);
    EXPECT_EQ(w.GetWatchLevel(), 1u);
}

TEST(NetworkWatch, CalmHalfMinutesLowerOneLevelEachAndRtt600IsNotCalm) {
    WatchProbe w;
    uint32_t t = 0;
    while (w.GetWatchLevel() < 4) w.CheckNetworkStateWith(0, ++t, &kIdr);
    EXPECT_EQ(w.Offset(), 10);
    // NACK requests or an RTT of exactly 600 ms restart the calm count.
    for (int i = 0; i < 4; ++i) w.CheckNetworkStateWith(0, ++t, &kCalm);
    w.CheckNetworkStateWith(0, ++t, &kNack);
    NetworkWatchStat slow{600, 0, 0};
    for (int i = 0; i < 4; ++i) w.CheckNetworkStateWith(0, ++t, &kCalm);
    w.CheckNetworkStateWith(0, ++t, &slow);
    EXPECT_EQ(w.GetWatchLevel(), 4u);
    // Five calm ticks after the last non-calm one lower the level from 4 to 3, with skip interval
    // 6 and the offset back at 0.
    for (int i = 0; i < 5; ++i) w.CheckNetworkStateWith(0, ++t, &kCalm);
    EXPECT_EQ(w.GetWatchLevel(), 3u);
    EXPECT_EQ(w.skips.back(), 6);
    EXPECT_EQ(w.Offset(), 0);
    for (int i = 0; i < 5; ++i) w.CheckNetworkStateWith(0, ++t, &kCalm);
    EXPECT_EQ(w.GetWatchLevel(), 2u);
}

TEST(NetworkWatch, RefusedUpcallKeepsTheOffsetAndMissingStatisticsChangeNothing) {
    WatchProbe w;
    uint32_t t = 0;
    while (w.GetWatchLevel() < 4) w.CheckNetworkStateWith(0, ++t, &kIdr);
    EXPECT_EQ(w.Offset(), 10);
    // With the upcall refusing, the level still rises but the offset stays at 10.
    w.accept = 0;
    while (w.GetWatchLevel() < 5) w.CheckNetworkStateWith(0, ++t, &kIdr);
    EXPECT_EQ(w.Offset(), 10);
    size_t calls = w.skips.size();
    // Twenty ticks with a send block and no statistics change neither the level nor the upcalls.
    for (int i = 0; i < 20; ++i) w.CheckNetworkStateWith(1, ++t, nullptr);
    EXPECT_EQ(w.GetWatchLevel(), 5u);
    EXPECT_EQ(w.skips.size(), calls);
}
