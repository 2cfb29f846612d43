// The one polling wait of the tests: looks at a condition every 5 ms until it holds or ms
// have passed; the condition's last value. For what another thread does, never for time
// itself (objects that time things take a SimClock).
#pragma once

#include <chrono>
#include <thread>

template <typename Pred>
inline bool WaitFor(Pred pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
