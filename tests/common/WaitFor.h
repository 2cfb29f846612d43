// The one polling wait of the tests: looks at a condition every 5 ms until it holds or ms
// have passed; the condition's last value. For what another thread does, never for time
// itself (objects that time things take a SimClock).
#pragma once

#include <chrono>
#include <thread>

// How long a test waits for what another thread, process or the X server does before it
// gives up: a sanitizer build on a machine with every core busy runs 10-20 times slower than
// the normal build, and a wait that holds costs only the time until its condition holds.
constexpr int kPatientWaitMs = 60000;

template <typename Pred>
inline bool WaitFor(Pred pred, int ms = kPatientWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
