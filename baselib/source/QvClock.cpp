/*
 * Supplies the real clock: monotonic millisecond ticks and event waits, with one shared instance
 * for the whole process.
 */
#include "QvClock.h"

#include "QvCommon.h"

namespace {
class RealClock final : public IQvClock {
public:
    uint32_t NowMs() override { return QvGetTickCount(); }
    int WaitMs(CQvEvent& event, uint32_t ms) override { return event.WaitTime(ms); }
};
}  // namespace

IQvClock& QvRealClock() {
    static RealClock clock;
    return clock;
}
