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

// A grab that blocks the UI thread for half a second gives up the ticks it covered: the next
// tick is the first due after it, on the same grid, and the rate goes on from there.
TEST(GrabSchedule, AStallGivesUpTheMissedTicksWithoutABurst) {
    std::vector<uint32_t> fired = Simulate(0, 30, 2000, 5, 0, 10, 500);
    ASSERT_GT(fired.size(), 12u);
    EXPECT_EQ(fired[10], 366u);
    // The stalled grab ended at 866: the tick overdue since 400 fires then, once; the 14
    // due in between are given up, and the grid goes on at 900, 933, ...
    EXPECT_EQ(fired[11], 866u);
    EXPECT_EQ(fired[12], 900u);
    EXPECT_EQ(fired[13], 933u);
    EXPECT_EQ(fired.size(), 60u - 15u);
}

// The millisecond clock wraps after 49.7 days; the schedule does not notice.
TEST(GrabSchedule, ClockWrapChangesNothing) {
    EXPECT_EQ(Simulate(0xFFFFFFFFu - 1500, 30, 10000, 8, 1), Simulate(123456, 30, 10000, 8, 1));
}
