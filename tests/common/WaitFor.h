// Polls a condition every 5 ms until it holds or the time is up; the condition's last value.
#pragma once

#include <chrono>
#include <thread>

template <typename Pred>
inline bool WaitFor(Pred pred, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}
