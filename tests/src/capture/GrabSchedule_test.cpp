// The desktop grabber's tick schedule on a simulated clock: the configured number of grabs a
// second whatever a grab costs and however late the timer wakes, and no burst after a stall.
#include <gtest/gtest.h>

#include <vector>

#include "NoteVideoTape.h"

namespace {

// Runs the grabber's timer loop for `ms` of simulated time from `start`: the timer wakes
// `late` ms after the tick is due, the grab then takes `cost` ms (`stallCost` for the grab
// at index `stallAt`). Returns the times the ticks fired.
std::vector<uint32_t> Simulate(uint32_t start, int rate, uint32_t ms, uint32_t cost, uint32_t late, int stallAt = -1,
                          uint32_t stallCost = 0) {
    CGrabSchedule s;
    s.Start(start, rate);
    std::vector<uint32_t> fired;
    uint32_t now = start;
    for (;;) {
        now += s.DelayUntilNext(now) + late;
        if (static_cast<uint32_t>(now - start) >= ms) break;
        s.OnTick(now);
        fired.push_back(now - start);
        now += static_cast<int>(fired.size()) - 1 == stallAt ? stallCost : cost;
    }
    return fired;
}

}  // namespace

TEST(GrabSchedule, TicksFallOnTheFrameRateGrid) {
    // 30 fps: 33, 66, 100, 133, ... ms, a nominal period of 33 ms without losing the third.
    std::vector<uint32_t> fired = Simulate(1000, 30, 301, 0, 0);
    EXPECT_EQ(fired, (std::vector<uint32_t>{33, 66, 100, 133, 166, 200, 233, 266, 300}));
    EXPECT_EQ(Simulate(0, 7, 1001, 0, 0), (std::vector<uint32_t>{142, 285, 428, 571, 714, 857, 1000}));
}

TEST(GrabSchedule, TheRateHoldsWhateverAGrabCosts) {
    struct Case {
        int rate;
        uint32_t cost, late;
    } cases[] = {{30, 0, 0},  {30, 12, 0}, {30, 12, 1}, {30, 30, 2}, {25, 20, 3},
                 {15, 60, 1}, {7, 100, 5}, {1, 900, 5}};
    for (const Case& c : cases) {
        // 20 s and the tick due at its end.
        std::vector<uint32_t> fired = Simulate(5000, c.rate, 20010, c.cost, c.late);
        EXPECT_EQ(fired.size(), static_cast<size_t>(c.rate * 20))
            << c.rate << " fps, grab " << c.cost << " ms, " << c.late << " ms late";
    }
}

// A hiccup of the UI thread costs no tick: the overdue ones follow at once, then the grid goes
// on. A grab that blocks it for half a second gives up the ticks it covered, bar the few
// caught up, without a burst.
TEST(GrabSchedule, HiccupsAreCaughtUpAndStallsGiveUpTheMissedTicks) {
    std::vector<uint32_t> hiccup = Simulate(0, 30, 2010, 5, 0, 10, 90);
    EXPECT_EQ(hiccup.size(), 60u);
    ASSERT_GT(hiccup.size(), 15u);
    // The grab at 366 ends at 456: the ticks due at 400 and 433 fire then, back to back.
    EXPECT_EQ(hiccup[11], 456u);
    EXPECT_EQ(hiccup[12], 461u);
    EXPECT_EQ(hiccup[13], 466u);
    EXPECT_EQ(hiccup[14], 500u);

    std::vector<uint32_t> stall = Simulate(0, 30, 2010, 5, 0, 10, 500);
    ASSERT_GT(stall.size(), 13u);
    EXPECT_EQ(stall[10], 366u);
    // The stalled grab ends at 866: the tick overdue since 400 fires then, once; the ones
    // due until then are given up, and the grid goes on at 900, 933, ...
    EXPECT_EQ(stall[11], 866u);
    EXPECT_EQ(stall[12], 900u);
    EXPECT_EQ(stall[13], 933u);
    EXPECT_EQ(stall.size(), 60u - 14u);
}

// The millisecond clock wraps after 49.7 days; the schedule does not notice.
TEST(GrabSchedule, ClockWrapChangesNothing) {
    EXPECT_EQ(Simulate(0xFFFFFFFFu - 1500, 30, 10000, 8, 1), Simulate(123456, 30, 10000, 8, 1));
}
