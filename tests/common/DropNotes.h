// What a queue that fills writes about what it drops: at most one line a second, with the count.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "LogCapture.h"
#include "SimClock.h"

// The line `line` with the count of what was dropped so far, counted in `unit`s.
inline std::string DropNote(const std::string& line, const std::string& unit, uint32_t dropped) {
    return line + " (" + std::to_string(dropped) + " " + unit + (dropped == 1 ? "" : "s") +
           " dropped so far, noted at most once a second)";
}

// `add` puts one element into a queue that nothing takes from any more (its consumer stopped or
// held), on the thread that writes the drop line, on a clock the test moves. The queue is filled
// to its first drop (at most `capacity` elements fit), which is written at once with the count 1;
// 50 more drops at once and 50 more at the last millisecond of that second are not written; one
// more at the second's end is, with the count of all 102. The line keeps its words.
inline void ExpectDropsNotedOnceASecond(SimClock& clock, LogCapture& log, const std::string& line,
                                        const std::string& unit, int capacity, const std::function<void()>& add) {
    int added = 0;
    while (log.Count(line) == 0 && added <= capacity) {
        add();
        ++added;
    }
    ASSERT_EQ(log.Count(line), 1) << "after " << added << " elements";
    EXPECT_EQ(log.Count(DropNote(line, unit, 1)), 1) << ::testing::PrintToString(log.Lines());
    for (int i = 0; i < 50; ++i) add();
    clock.Advance(999);
    for (int i = 0; i < 50; ++i) add();
    EXPECT_EQ(log.Count(line), 1) << "lines within the second";
    clock.Advance(1);
    add();
    EXPECT_EQ(log.Count(line), 2) << "lines once the second is over";
    EXPECT_EQ(log.Count(DropNote(line, unit, 102)), 1) << ::testing::PrintToString(log.Lines());
}
