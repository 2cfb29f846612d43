// The millisecond clock that the code reads (QvGetTickCount), in the test's hands while this
// object lives: either standing still at a start value, or running with the real clock;
// both move on at once by what the test adds. Sleeps stay real, so the threads of the code
// under test keep their own pace. One at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "QvCommon.h"

class TestClock {
public:
    enum Kind { kStill, kRunning };
    explicit TestClock(Kind kind, uint32_t start = 100000) : m_kind(kind), m_offset(kind == kStill ? start : 0) {
        QvSetClockHooks(&TestClock::Tick, nullptr, this);
    }
    ~TestClock() { QvSetClockHooks(nullptr, nullptr, nullptr); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void Advance(uint32_t ms) { m_offset += ms; }
    uint32_t Now() const { return Tick(const_cast<TestClock*>(this)); }

private:
    static uint32_t Tick(void* user) {
        const auto* c = static_cast<const TestClock*>(user);
        uint32_t base = 0;
        if (c->m_kind == kRunning) {
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            base = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
        }
        return base + c->m_offset.load();
    }
    const Kind m_kind;
    std::atomic<uint32_t> m_offset;
};
