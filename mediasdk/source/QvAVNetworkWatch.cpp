// The AV process's network watch: every 6 s, request counts, round-trip time and local
// send failures raise or lower a level that drops pictures and adds redundancy.
// Every log line of CAVProcess names QvAVProcess as its source, whichever file holds it.
#define QV_LOG_SOURCE "QvAVProcess.cpp"
#include "QvAVProcess.h"

#include "log4z.h"

// Indexed by m_nWatchLevel, from 0 to 7. This is the value passed to OnFrameSkip; it is 0 at level
// 0.
const int g_QvFrameDropInterval[8] = {0, 10, 7, 6, 5, 4, 3, 2};
// Offsets start only at level 4; they are applied only when OnFrameSkip returns nonzero.
const int g_QvFecOffset[8] = {0, 0, 0, 0, 10, 15, 20, 25};

namespace {
constexpr uint32_t kWatchPeriodMs = 6000;
}  // namespace

int CAVProcess::NetworkWatchThreadProc(void* user) {
    auto* self = static_cast<CAVProcess*>(user);
    if (!self) return -1;
    int prevFailures = 0;
    uint32_t tick = 0;
    for (;;) {
        // Each period, unless the wait returns 1, counts one tick. A local block means the
        // send-failure counter changed since the previous tick.
        if (self->m_clock.WaitMs(self->m_NetworkWatchEvent, kWatchPeriodMs) == 1) return 0;
        int failures = self->m_nLocalSendFailures.load();
        int localBlock = failures != prevFailures;
        if (localBlock) prevFailures = failures;
        ++tick;
        self->CheckNetworkState(localBlock, tick);
    }
}

void CAVProcess::CheckNetworkState(int localBlock, uint32_t tick) {
    if (localBlock) LOGW("Current Network Local Send Block found!");
    NetworkWatchStat st{};
    bool ok = m_Avcom.GetStatistics(&st);
    CheckNetworkStateWith(localBlock, tick, ok ? &st : nullptr);
}

void CAVProcess::CheckNetworkStateWith(int localBlock, uint32_t tick, const NetworkWatchStat* st) {
    // Without statistics (no video sent in the last report round) or with the watch disabled, the
    // tick changes nothing, not even the calm count.
    if (!st || !m_nWatchEnabled.load()) return;
    uint32_t oldLevel = m_nWatchLevel;
    if (st->nIdrRequests == 0 && !localBlock) {
        // A tick is calm with no NACK requests and RTT under 600 ms. Five calm ticks in a row
        // lower the level by one and start the count again. A tick that is not calm only resets
        // the count.
        if (st->nNackRequests == 0 && st->nRtt < 600)
            ++m_nCalmTicks;
        else
            m_nCalmTicks = 0;
        if (m_nCalmTicks < 5 || m_nWatchLevel == 0) return;
        m_nWatchLevel -= 1;
        LOGI("Current Network free found, change frame drop interval from:%d to %d!", g_QvFrameDropInterval[oldLevel],
             g_QvFrameDropInterval[m_nWatchLevel]);
        m_nCalmTicks = 0;
    } else {
        bool changed = false;
        // The level rises only when more than 2 ticks have passed since the last rise and the
        // previous overload tick was at most 5 ticks ago. For example, overloads at ticks 10 and
        // 12 with the last rise at 5 give 7 > 2 and 2 ≤ 5, so the level rises.
        if (tick - m_nLastChangeTick > 2 && tick - m_nLastOverloadTick <= 5 && m_nWatchLevel < 7) {
            m_nWatchLevel += 1;
            m_nLastChangeTick = tick;
            LOGI("Current Network overload found, change frame drop interval from:%d to %d!",
                 g_QvFrameDropInterval[oldLevel], g_QvFrameDropInterval[m_nWatchLevel]);
            changed = true;
        }
        m_nLastOverloadTick = tick;
        m_nCalmTicks = 0;
        if (!changed) return;
    }
    int r = OnFrameSkip(g_QvFrameDropInterval[m_nWatchLevel]);
    // The FEC offset for the new level is applied only when OnFrameSkip returns nonzero.
    if (r != 0) m_Avcom.SetVideoFecOffset(g_QvFecOffset[m_nWatchLevel]);
}
