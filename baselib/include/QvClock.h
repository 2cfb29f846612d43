// The clock an object reads and waits on. Objects that time anything take one at creation
// (null: the machine's monotonic clock) and hand it to the parts they own, so that a test
// can give one object a clock of its own without touching any other.
#pragma once

#include <cstdint>

#include "QvEvent.h"

class IQvClock {
public:
    virtual ~IQvClock() = default;
    // Milliseconds as QvGetTickCount counts them: 32 bits that wrap, so compare with
    // unsigned differences.
    virtual uint32_t NowMs() = 0;
    // Waits until the event is posted or ms of this clock have passed; 1 when the event
    // ended the wait (as CQvEvent::WaitTime).
    virtual int WaitMs(CQvEvent& event, uint32_t ms) = 0;
};

// The machine's monotonic clock (QvGetTickCount, and the event's own timed wait).
IQvClock& QvRealClock();

// The clock given, or the machine's when none was.
inline IQvClock& QvClockOr(IQvClock* clock) { return clock ? *clock : QvRealClock(); }
