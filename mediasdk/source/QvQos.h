// Receive window of a transport channel: reorders received packets by sequence number,
// hands them on in order, waits a measured time for missing ones, asks the peer to resend
// a missing range (NACK) and keeps the loss and bit-rate statistics per 400 ms period.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvClock.h"
#include "QvNoteLimit.h"
#include "QvPacketBufman.h"

enum {
    QOS_SLOT_COUNT = 1600,
    QOS_DEFAULT_WAIT_FACTOR = 6,
    QOS_PERIOD_MS = 400,
    QOS_MAX_NACK_GAP = 64,
    QOS_DEFAULT_INTERVAL_MS = 30,
    QOS_MAX_WAIT_MS = 80,
};

struct QosSlot {
    PacketBuffer* pPacket;
    int32_t nLen;             // 0 = empty slot
    uint16_t usSeq;
    uint32_t unArrival;       // ms clock
};

struct QosState {
    int32_t bInit;
    uint32_t unDefaultWaitMs;
    int32_t bHaveArrival;
    uint32_t unLastArrival;   // ms clock
    uint32_t unGapSum;
    uint32_t unGapCount;
    uint32_t unInterval;      // ms, never 0
    QosSlot slots[QOS_SLOT_COUNT];
    uint16_t startPos;
    uint16_t endPos;
    uint16_t startSeq;
    uint16_t endSeq;
    uint16_t lastSeq;
};

class CQvQos {
public:
    // The window's waits, periods and request times read the clock (null: the machine's).
    explicit CQvQos(IQvClock* clock = nullptr);
    virtual ~CQvQos();
    CQvQos(const CQvQos&) = delete;
    CQvQos& operator=(const CQvQos&) = delete;

    // A packet leaves the window in order. The window releases its own reference after
    // the call.
    virtual void OnPacketOut(PacketBuffer* pkt) = 0;
    // pkt follows a gap: 1 keep waiting for the missing packets, 0 no need.
    virtual int NeedPacket(PacketBuffer* pkt) { return 1; }
    // pkt follows a gap: 1 when FEC cannot repair it.
    virtual int CannotRecover(PacketBuffer* pkt) { return 0; }
    virtual void RequestRetrans(uint16_t first, uint16_t last) {}
    virtual int GetRtt() { return 0; }
    virtual int IsNackAllowed() { return 0; }

    float GetLossRatio();
    float GetBitrate();
    int GetTotals(uint64_t* out, uint64_t* total);
    void SetLocalNack(int on) { m_nLocalNack = on; }
    int GetLocalNack() const { return m_nLocalNack; }
    void SetWaitFactor(int n) { m_nWaitFactor = n; }
    // Period counters: packets expected in the last period, lost in the current one, and
    // late arrivals of the last and of the current period.
    int GetExpectedLastPeriod() const { return m_usExpectedLast; }
    int GetLostInPeriod() const { return m_usLostPeriod; }
    int GetLateLastPeriod() const { return m_usLateLast; }
    int GetLateInPeriod() const { return m_usLateCur; }
    // Packets of requested ranges that came out of the window per packet requested (0 while
    // nothing was requested).
    float GetNackSuccessRatio() const;
    // The RTT a NACK wait uses: the smoothed one once a sample exists, else GetRtt, within
    // 10..200 ms.
    int GetRttInUse();
    int GetPeriodMs() const { return m_usPeriodMs; }

    IQvClock& m_clock;
    QosState* m_pQosT;
    // Notes of what a peer may send as often as it likes: far sequence jumps, resent copies
    // older than the window, jumps onto a full window.
    QvNoteLimit m_newStreamNote;
    QvNoteLimit m_oldResendNote;
    QvNoteLimit m_queueFullNote;
    // Resend requests of ours that went unanswered (the gap given up), at most once a second.
    QvNoteLimit m_nackTimeoutNote;
    std::atomic<int32_t> m_nWaitFactor;     // N
    // Statistics.
    int16_t m_sLastOutSeq;
    int16_t m_sCurOutSeq;
    uint16_t m_usPeriodFirstSeq;
    uint16_t m_usPeriodMs;
    uint16_t m_usExpectedLast;
    uint16_t m_usLostPeriod;
    uint32_t m_unPeriodBytes;
    std::atomic<float> m_fBitrate;
    std::atomic<float> m_fLossRatio;
    uint32_t m_unPeriodStart;
    int32_t m_bPeriodStarted;
    uint16_t m_usLateLast;
    uint16_t m_usLateCur;
    char m_szName[64];
    std::atomic<uint64_t> m_ullOutTotal;
    std::atomic<uint64_t> m_ullLostTotal;
    // The getters' own marks: a statistics reader and the report thread both call them.
    std::atomic<uint64_t> m_ullLossGetterTotal;
    std::atomic<uint32_t> m_unLossGetterTime;
    std::atomic<uint64_t> m_ullRateGetterTotal;
    std::atomic<uint32_t> m_unRateGetterTime;
    // NACK.
    std::atomic<int32_t> m_nLocalNack;
    int32_t m_bNackInProgress;
    uint16_t m_usNackFirst;
    uint16_t m_usNackLast;
    float m_fRttFactor;
    uint32_t m_unPlusTime;
    uint32_t m_unAnswered;
    uint32_t m_unRequested;
    int32_t m_bLogWait;
    uint32_t m_unNackSendTime;   // ms clock
    int32_t m_nSmoothRtt;
    int32_t m_nRttSamples;
    int32_t m_nMaxRtt;
    int32_t m_bRttSampled;
};

int MDStartQos(CQvQos* qos, const char* name);
// 0 placed, -1 no state, -2 slot already taken, -3 dropped. On non-zero the caller releases.
int MDPutPacketToQos(CQvQos* qos, PacketBuffer* pkt);
void MDQosProcess(CQvQos* qos);
void MDQosPacketOut(CQvQos* qos, QosSlot* slot);
int MDCloseQos(CQvQos* qos);
