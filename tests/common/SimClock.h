// A clock that stands still until the test moves it on, for one object at a time (hand it
// to the object at creation). Any thread may read it or wait on it: a wait ends when the
// event is posted or when Advance has moved the clock past the wait's end, looked at every
// millisecond of the machine. Whatever the object times on it (pacing, report and watch
// periods) waits until the test moves it; Waiting tells how many threads wait on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvClock.h"

class SimClock : public IQvClock {
public:
    explicit SimClock(uint32_t start = 100000) : m_now(start) {}
    SimClock(const SimClock&) = delete;
    SimClock& operator=(const SimClock&) = delete;

    uint32_t NowMs() override { return m_now.load(); }
    int WaitMs(CQvEvent& event, uint32_t ms) override {
        const uint32_t start = m_now.load();
        if (ms == 0) return event.WaitTime(0);
        ++m_entered;
        ++m_waiting;
        int posted = 0;
        while (!posted && m_now.load() - start < ms) posted = event.WaitTime(1);
        --m_waiting;
        return posted;
    }

    void Advance(uint32_t ms) { m_now.fetch_add(ms); }
    uint32_t Now() const { return m_now.load(); }
    int Waiting() const { return m_waiting.load(); }
    // Timed waits begun so far (counted before Waiting() shows the wait).
    int WaitsBegun() const { return m_entered.load(); }

private:
    std::atomic<uint32_t> m_now;
    std::atomic<int> m_waiting{0};
    std::atomic<int> m_entered{0};
};
