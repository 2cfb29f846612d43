/*
 * Reorders received packets in a 1600-slot ring indexed by sequence number and hands them on in
 * order. MDPutPacketToQos places each arriving packet relative to startSeq/endSeq, or starts the
 * window over on a jump. MDQosProcess, called repeatedly, hands on slots from startPos, waiting
 * for a missing packet up to a wait drawn from the measured packet interval, or from the NACK
 * round-trip while a resend is pending. It starts a NACK through RequestRetrans or gives the gap
 * up. MDQosPacketOut updates the period statistics, calls OnPacketOut and drops the window's
 * reference. MDStartQos must run before packets are put in; MDCloseQos releases whatever is still
 * held.
 */
#include "QvQos.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QvCommon.h"
#include "QvRtp.h"
#include "log4z.h"

namespace {

// Signed difference of the 32-bit ms clock, so a wrap is harmless (now 5, then 0xFFFFFFFE gives
// 7); a then later than now gives 0.
inline int Elapsed(uint32_t now, uint32_t then) {
    int d = int(int32_t(now - then));
    return d < 0 ? 0 : d;
}

// Leaves usSeq and unArrival as they were; callers test pPacket to tell an empty slot.
void EmptySlot(QosSlot* s) {
    s->pPacket = nullptr;
    s->nLen = 0;
}

// Puts p into an empty slot; a taken slot is a duplicate (logged, false).
bool PlaceInSlot(QosState* st, int pos, PacketBuffer* p, uint32_t now, char which) {
    QosSlot& slot = st->slots[pos];
    if (slot.pPacket) {
        LOGD("Qos: Error%c: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d, "
             "Already packet seq:%d, len:%d",
             which, st->lastSeq, st->startSeq, st->endSeq, p->usSeq, st->startPos, st->endPos, slot.usSeq, slot.nLen);
        return false;
    }
    // The slot keeps the length at placement and the arrival time that MDQosProcess measures the
    // wait from.
    slot = {p, p->nDataLen, p->usSeq, now};
    return true;
}

// Ends only the NACK in progress; the requested and answered counts and the RTT estimates stay.
void ClearNack(CQvQos* q) {
    q->m_bNackInProgress = 0;
    q->m_bRttSampled = 0;
    q->m_bLogWait = 0;
    q->m_unPlusTime = 0;
    q->m_usNackFirst = q->m_usNackLast = 0;
}

// Hands on (byOutput) or drops every held packet and leaves the window uninitialised.
void ResetWindow(CQvQos* q, bool byOutput) {
    QosState* st = q->m_pQosT;
    // Walks all 1600 slots from startPos, so packets go out in window order and startPos ends
    // where it began; with byOutput, lastSeq ends at the last packet handed on.
    for (int n = 0; n < QOS_SLOT_COUNT; ++n) {
        QosSlot* s = &st->slots[st->startPos];
        if (s->pPacket) {
            if (byOutput) {
                uint16_t seq = s->usSeq;
                MDQosPacketOut(q, s);
                st->lastSeq = seq;
                st->startSeq = uint16_t(seq + 1);
            } else {
                PacketBuffer_Release(s->pPacket);
            }
        }
        EmptySlot(s);
        st->startPos = uint16_t((st->startPos + 1) % QOS_SLOT_COUNT);
    }
    st->bInit = 0;
    ClearNack(q);
}

// Example: smoothed 250 gives 200; no samples and GetRtt 0 gives 10.
int RttInUse(CQvQos* q) {
    int rtt = q->m_nRttSamples > 0 ? q->m_nSmoothRtt : q->GetRtt();
    if (rtt < 10) rtt = 10;
    if (rtt > 200) rtt = 200;
    return rtt;
}

void RttSample(CQvQos* q, uint32_t now) {
    // Only samples of 11..199 ms count; the first is taken as is, later ones weigh 0.7 old to 0.3
    // new (100 then 50 gives 85). m_bRttSampled is set even for a refused sample, so one NACK
    // yields at most one sample.
    int sample = Elapsed(now, q->m_unNackSendTime);
    if (sample < 1000 && sample >= 11 && sample <= 199) {
        if (q->m_nRttSamples == 0)
            q->m_nSmoothRtt = sample;
        else
            q->m_nSmoothRtt = int(0.7 * q->m_nSmoothRtt + 0.3 * sample);
        q->m_nRttSamples++;
        if (sample > q->m_nMaxRtt) {
            LOGD("Nack Rtt Value update from:%d to:%d ms", q->m_nMaxRtt, sample);
            q->m_nMaxRtt = sample;
        }
    }
    q->m_bRttSampled = 1;
}

// The number of packets missing between the last one handed on and seq (modulo 2^16, so a
// gap across 65535 -> 0 counts like any other), 0 when none is missing.
int MissingBefore(const QosState* st, uint16_t seq) {
    // Example: lastSeq 65534, seq 1 gives 2 (65535 and 0). A seq at or before lastSeq wraps to
    // 0x8000 or more and gives 0.
    uint16_t gap = uint16_t(seq - st->lastSeq - 1);
    return gap < 0x8000 ? int(gap) : 0;
}

bool NackConditions(CQvQos* q, QosSlot* s, int* gap) {
    QosState* st = q->m_pQosT;
    // Needs a non-zero wait factor, local NACK on, the subclass allowing NACK, a real gap, and the
    // subclass saying FEC cannot repair the packet.
    if (q->m_nWaitFactor.load() == 0 || q->m_nLocalNack.load() != 1 || q->IsNackAllowed() != 1) return false;
    int g = MissingBefore(st, s->usSeq);
    if (g < 1) return false;
    if (q->CannotRecover(s->pPacket) != 1) return false;
    *gap = g;
    return true;
}

void StartNack(CQvQos* q, QosSlot* s, int gap, uint32_t now, uint32_t plus) {
    QosState* st = q->m_pQosT;
    // The range is every number between the last output and this slot: lastSeq 10, slot 14
    // requests 11..13, gap 3.
    uint16_t first = uint16_t(st->lastSeq + 1), last = uint16_t(s->usSeq - 1);
    LOGD("Lost seq [%d-%d], need retrans, start NACK!", first, last);
    q->RequestRetrans(first, last);
    q->m_bNackInProgress = 1;
    q->m_bRttSampled = 0;
    q->m_unNackSendTime = now;
    q->m_unPlusTime = plus;
    q->m_bLogWait = 1;
    q->m_usNackFirst = first;
    q->m_usNackLast = last;
    // MDQosProcess weighs m_unAnswered against this count to switch local NACK off.
    q->m_unRequested += uint32_t(gap);
}

// True for seq at m_usNackLast or up to 1000 before it (modulo 2^16): last 100, seq 95 gives 5,
// true; seq 101 gives 65535, false.
inline bool InNackRange(const CQvQos* q, uint16_t seq) { return uint16_t(q->m_usNackLast - seq) <= 1000; }

// Hands S on; final: S is the slot at endPos (startPos stays, the window becomes empty).
void OutputSlot(CQvQos* q, QosSlot* s, bool final, bool gaveUp, int timeout, uint32_t now) {
    // In the final case the emptied slot at endPos stays the start, and endSeq = seq + 1 lets the
    // next packet land in that same slot.
    QosState* st = q->m_pQosT;
    uint16_t seq = s->usSeq;
    MDQosPacketOut(q, s);
    EmptySlot(s);
    st->lastSeq = seq;
    if (final) {
        st->startSeq = st->endSeq = uint16_t(seq + 1);
    } else {
        st->startPos = uint16_t((st->startPos + 1) % QOS_SLOT_COUNT);
        st->startSeq = uint16_t(seq + 1);
    }
    // An in-order output takes the NACK's RTT sample; an output inside the range counts as
    // answered and the NACK goes on; the first output past the range ends it, logging only a
    // given-up gap.
    if (!q->m_bNackInProgress) return;
    bool inRange = InNackRange(q, seq);
    if (!gaveUp && !q->m_bRttSampled) RttSample(q, now);
    if (inRange) {
        if (gaveUp && !q->m_bRttSampled) RttSample(q, now);
        LOGD("Recv nack request seq:%d! [%d-%d]", seq, q->m_usNackFirst, q->m_usNackLast);
        q->m_unAnswered++;
        return;
    }
    uint32_t times = 0;
    if (!gaveUp) {
        LOGD("End nack process, output seq:%d, [%d-%d]!", seq, q->m_usNackFirst, q->m_usNackLast);
    } else if (q->m_nackTimeoutNote.Count(now, &times)) {  // a gap given up: noted at most once a second
        if (final)
            LOGW("End nack process, output seq:%d, [%d-%d], timeout:%d! (%u timed out so far)", seq,
                 q->m_usNackFirst, q->m_usNackLast, timeout, times);
        else
            LOGW("End nack process, output seq:%d, [%d-%d], timeout:%d! Rtt max:%d  avg:%d (%u timed out so far)", seq,
                 q->m_usNackFirst, q->m_usNackLast, timeout, q->m_nMaxRtt, q->m_nSmoothRtt, times);
    }
    q->m_bNackInProgress = 0;
}

}  // namespace

CQvQos::CQvQos(IQvClock* clock)
    : m_clock(QvClockOr(clock)),
      m_pQosT(nullptr),
      m_nWaitFactor(QOS_DEFAULT_WAIT_FACTOR),
      m_sLastOutSeq(0),
      m_sCurOutSeq(0),
      m_usPeriodFirstSeq(0),
      m_usPeriodMs(QOS_PERIOD_MS),
      m_usExpectedLast(0),
      m_usLostPeriod(0),
      m_unPeriodBytes(0),
      m_fBitrate(0),
      m_fLossRatio(0),
      m_unPeriodStart(0),
      m_bPeriodStarted(0),
      m_usLateLast(0),
      m_usLateCur(0),
      m_szName{},
      m_ullOutTotal(0),
      m_ullLostTotal(0),
      m_ullLossGetterTotal(0),
      m_unLossGetterTime(0),
      m_ullRateGetterTotal(0),
      m_unRateGetterTime(0),
      m_nLocalNack(0),
      m_bNackInProgress(0),
      m_usNackFirst(0),
      m_usNackLast(0),
      m_fRttFactor(0.6f),
      m_unPlusTime(0),
      m_unAnswered(0),
      m_unRequested(0),
      m_bLogWait(0),
      m_unNackSendTime(0),
      m_nSmoothRtt(0),
      m_nRttSamples(0),
      m_nMaxRtt(0),
      m_bRttSampled(0) {
    // calloc leaves every slot empty and bInit 0; on failure m_pQosT stays null and every MD
    // function logs and returns early.
    m_pQosT = static_cast<QosState*>(calloc(1, sizeof(QosState)));
    if (!m_pQosT) LOGE("calloc failed for the receive window state!");
    snprintf(m_szName, sizeof(m_szName), "DefaultName");
}

CQvQos::~CQvQos() {
    // Held packets are released before the state they sit in is freed.
    if (m_pQosT) {
        MDCloseQos(this);
        free(m_pQosT);
        m_pQosT = nullptr;
    }
}

int MDStartQos(CQvQos* q, const char* name) {
    if (!q || !q->m_pQosT) {
        LOGE("FATAL ERROR:m_pQosT is NULL at StartQos!");
        return -1;
    }
    // A restart drops held packets; m_nLocalNack and m_nWaitFactor keep their values, and the
    // interval estimate restarts at 30 ms.
    MDCloseQos(q);  // releases anything still held
    QosState* st = q->m_pQosT;
    st->bHaveArrival = 0;
    st->unLastArrival = 0;
    st->unGapSum = st->unGapCount = 0;
    st->unInterval = QOS_DEFAULT_INTERVAL_MS;
    st->unDefaultWaitMs = QOS_MAX_WAIT_MS;
    st->startPos = st->endPos = st->startSeq = st->endSeq = st->lastSeq = 0;
    q->m_sLastOutSeq = q->m_sCurOutSeq = 0;
    q->m_usPeriodFirstSeq = 0;
    q->m_usExpectedLast = q->m_usLostPeriod = 0;
    q->m_unPeriodBytes = 0;
    q->m_fBitrate = 0;
    q->m_fLossRatio = 0;
    q->m_unPeriodStart = 0;
    q->m_bPeriodStarted = 0;
    q->m_usLateLast = q->m_usLateCur = 0;
    q->m_ullOutTotal = 0;
    q->m_ullLostTotal = 0;
    q->m_ullLossGetterTotal = 0;
    q->m_ullRateGetterTotal = 0;
    // Both getters' marks start now, so a reader sees no stale figure before 600 ms pass.
    q->m_unLossGetterTime = q->m_clock.NowMs();
    q->m_unRateGetterTime = q->m_unLossGetterTime.load();
    ClearNack(q);
    q->m_unAnswered = q->m_unRequested = 0;
    q->m_unNackSendTime = 0;
    q->m_nSmoothRtt = q->m_nRttSamples = q->m_nMaxRtt = 0;
    q->m_newStreamNote.Reset();
    q->m_oldResendNote.Reset();
    q->m_queueFullNote.Reset();
    q->m_nackTimeoutNote.Reset();
    q->m_fRttFactor = 0.6f;
    snprintf(q->m_szName, sizeof(q->m_szName), "%s", name ? name : "DefaultName");
    return 0;
}

int MDCloseQos(CQvQos* q) {
    if (!q || !q->m_pQosT) {
        LOGE("FATAL ERROR:Invalid m_pQosT=NULL at MDCloseQos!");
        return -1;
    }
    QosState* st = q->m_pQosT;
    // Every slot is visited, not only the window's span, since bInit 0 makes the next packet start
    // the ring at slot 0.
    for (int i = 0; i < QOS_SLOT_COUNT; ++i) {
        if (st->slots[i].pPacket) PacketBuffer_Release(st->slots[i].pPacket);
        EmptySlot(&st->slots[i]);
    }
    st->bInit = 0;
    return 0;
}

namespace {

// What PlaceInWindow gives for a packet that lies neither in the window nor next to it.
constexpr int kNoPlace = 1;

// The window starts over with p as its only packet.
void StartWindow(QosState* st, PacketBuffer* p, uint32_t now) {
    // Called only while bInit is 0 or after ClearForJump reset the window. lastSeq is set just
    // before p (seq 500 gives 499), so p shows no gap and goes out on the next MDQosProcess.
    st->bInit = 1;
    st->startPos = st->endPos = 0;
    st->slots[0] = {p, p->nDataLen, p->usSeq, now};
    st->lastSeq = uint16_t(p->usSeq - 1);
    st->startSeq = st->endSeq = p->usSeq;
}

// Folds the time since the previous arrival into the packet interval estimate.
void NoteArrival(QosState* st, uint32_t now) {
    // Gaps of 200 ms or more are ignored; after 6000 gaps the sums restart. The interval is 0.8 of
    // the integer mean plus 0.2 of the latest gap: sum 300 over 10, latest 20 gives 24 + 4 = 28,
    // never below 1.
    if (st->bHaveArrival) {
        uint32_t gap = now - st->unLastArrival;
        if (gap < 200) {
            if (st->unGapCount >= 6000) {
                st->unGapSum = st->unGapCount = 0;
            } else {
                st->unGapSum += gap;
                st->unGapCount++;
                uint32_t iv = uint32_t(0.8 * double(st->unGapSum / st->unGapCount) + 0.2 * double(gap));
                st->unInterval = iv == 0 ? 1 : iv;
            }
        }
    }
    st->bHaveArrival = 1;
    st->unLastArrival = now;
}

// Slots strictly between endPos and startPos going forward: start 0, end 0 gives 1599; start 10,
// end 5 gives 4 (6..9).
int FreeSlots(const QosState* st) { return (st->startPos - st->endPos + QOS_SLOT_COUNT - 1) % QOS_SLOT_COUNT; }

// Places p at or past the window's end, inside it, or in front of its start (late, but after
// the last packet handed on): 0 placed, -2 its slot is taken; kNoPlace when it lies elsewhere.
int PlaceInWindow(CQvQos* q, PacketBuffer* p, uint32_t now) {
    QosState* st = q->m_pQosT;
    const uint16_t s = p->usSeq;
    const int freeSlots = FreeSlots(st);
    // dEnd 0 is the end packet itself, refused as a duplicate. Example: endPos 1599, endSeq 100,
    // seq 103 gives slot 2, leaving two empty slots for 101 and 102; the limit keeps the slot
    // short of startPos.
    const uint16_t dEnd = uint16_t(s - st->endSeq);
    if (dEnd <= freeSlots) {
        int pos = (st->endPos + dEnd) % QOS_SLOT_COUNT;
        if (!PlaceInSlot(st, pos, p, now, 'C')) return -2;
        st->endPos = uint16_t(pos);
        st->endSeq = s;
        return 0;
    }
    // Inside the window: offset from startSeq no larger than the window's span. It counts as late.
    if (uint16_t(s - st->startSeq) <= uint16_t(st->endSeq - st->startSeq)) {
        q->m_usLateCur++;
        return PlaceInSlot(st, (st->startPos + uint16_t(s - st->startSeq)) % QOS_SLOT_COUNT, p, now, 'B') ? 0 : -2;
    }
    // Between the last output and the window start; never so far back that the slot would
    // come round onto the held ones.
    if (uint16_t(s - st->lastSeq) <= uint16_t(st->startSeq - st->lastSeq) && s != st->lastSeq &&
        uint16_t(st->startSeq - s) <= freeSlots) {
        // Example: startSeq 50 at startPos 3, seq 48 gives slot 1 and the window now starts there,
        // 49 left empty.
        int pos = (st->startPos - uint16_t(st->startSeq - s) + QOS_SLOT_COUNT) % QOS_SLOT_COUNT;
        q->m_usLateCur++;
        if (!PlaceInSlot(st, pos, p, now, 'A')) return -2;
        st->startPos = uint16_t(pos);
        st->startSeq = s;
        return 0;
    }
    return kNoPlace;
}

// p lies away from the window. Older than the last packet handed on, or a resent copy of
// one: refused (false). Otherwise the stream jumped: the window is emptied (handed on when the
// jump lands just past a full window, dropped for a new stream) for p to start it again (true).
bool ClearForJump(CQvQos* q, PacketBuffer* p, uint32_t now) {
    QosState* st = q->m_pQosT;
    const uint16_t s = p->usSeq;
    // Payload type from the RTP header when one is present, else the recorded field; types above
    // 100 are handled as resent copies.
    const int pt = p->nRtpHeadLen >= 2 ? (p->RtpHeader()[1] & 0x7f) : p->ucPayloadType;
    // At most FreeSlots behind lastSeq: too old to place, counted late and refused; logged only
    // for types below 100.
    if (uint16_t(st->lastSeq - s) <= FreeSlots(st)) {
        if (pt < 100)
            LOGD("Qos: ErrorD: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d",
                 st->lastSeq, st->startSeq, st->endSeq, s, st->startPos, st->endPos);
        q->m_usLateCur++;
        return false;
    }
    // What a peer can send as often as it likes is noted once a second, with the count.
    uint32_t times = 0;
    if (pt > 100) {
        if (q->m_oldResendNote.Count(now, &times))
            LOGW("Qos:%s recv old nack retrans packet!! lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d "
                 "(%u so far)",
                 q->m_szName, st->lastSeq, st->startSeq, st->endSeq, s, times);
        return false;
    }
    uint16_t ahead = uint16_t(s - st->startSeq);
    // Landing 1501..1699 past startSeq means just past the 1600-slot window: the RTT estimate
    // restarts and held packets go out in order. Any other distance is a new stream whose held
    // packets are dropped.
    if (ahead >= 1501 && ahead <= 1699) {
        if (q->m_queueFullNote.Count(now, &times))
            LOGW("Qos:%s queue is full: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d  NACK RTT:%d (%u so "
                 "far)",
                 q->m_szName, st->lastSeq, st->startSeq, st->endSeq, s, q->m_nMaxRtt, times);
        q->m_nRttSamples = 0;
        q->m_nMaxRtt = 0;
        ResetWindow(q, true);
    } else {
        if (q->m_newStreamNote.Count(now, &times))
            LOGI("Qos:%s found new stream start: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, "
                 "startPos = %d, endPos = %d (%u so far)",
                 q->m_szName, st->lastSeq, st->startSeq, st->endSeq, s, st->startPos, st->endPos, times);
        ResetWindow(q, false);
    }
    return true;
}

}  // namespace

// On 0 the window owns the caller's reference. The arrival feeds the interval estimate even when
// the packet is then refused.
int MDPutPacketToQos(CQvQos* q, PacketBuffer* p) {
    if (!q || !q->m_pQosT) {
        LOGE("FATAL ERROR:m_pQosT is NULL at MDPutPacketToQos!");
        return -1;
    }
    if (!p) return -3;
    QosState* st = q->m_pQosT;
    const uint32_t now = q->m_clock.NowMs();
    if (st->bInit) {
        NoteArrival(st, now);
        const int placed = PlaceInWindow(q, p, now);
        if (placed != kNoPlace) return placed;
        if (!ClearForJump(q, p, now)) return -3;
    }
    StartWindow(st, p, now);
    return 0;
}

void MDQosProcess(CQvQos* q) {
    if (!q || !q->m_pQosT) {
        LOGE("FATAL ERROR:m_pQosT is NULL at MDQosProcess!");
        return;
    }
    QosState* st = q->m_pQosT;
    const uint32_t now = q->m_clock.NowMs();
    const int N = q->m_nWaitFactor.load();
    // Example: N 6, interval 30 gives 360, capped to 80; interval 5 gives 60.
    uint32_t defWait = uint32_t(2 * N) * st->unInterval;
    if (defWait > QOS_MAX_WAIT_MS) defWait = QOS_MAX_WAIT_MS;
    st->unDefaultWaitMs = defWait;
    // Judged only between NACKs and after more than 3840 packets requested: 500 answered of 4000
    // is 12.5%, below 15%, so local NACK stays off until SetLocalNack.
    if (!q->m_bNackInProgress && q->m_nLocalNack.load() == 1 && q->m_unRequested > 3840) {
        float ratio = float(q->m_unAnswered) / float(q->m_unRequested);
        if (ratio < 0.15f) {
            LOGI("Nack success ratio:%f is too lower, Stop Local Nack Request!", ratio);
            q->m_nLocalNack = 0;
        }
    }
    if (!st->bInit) return;
    // Bounds one pass to 6400 steps.
    for (int guard = 0; guard < 4 * QOS_SLOT_COUNT; ++guard) {
        const bool final = st->startPos == st->endPos;
        QosSlot* s = &st->slots[st->startPos];
        // An empty start slot is stepped over without moving lastSeq, so the next held packet
        // still shows the gap.
        if (!s->pPacket) {
            if (final) return;
            st->startPos = uint16_t((st->startPos + 1) % QOS_SLOT_COUNT);
            st->startSeq++;
            continue;
        }
        const int elapsed = Elapsed(now, s->unArrival);
        int wait = int(defWait);
        int rtt = 0;
        if (q->m_bNackInProgress) rtt = RttInUse(q);
        if (q->m_bNackInProgress && s->usSeq == uint16_t(q->m_usNackLast + 1)) {
            // The packet right after the requested range waits 1.6 RTT plus the plus time: RTT 50,
            // plus 80 gives 30 + 80 + 50 = 160.
            wait = int(rtt * 0.6) + int(q->m_unPlusTime) + rtt;
            if (q->m_bLogWait) {
                if (final)
                    LOGD("RTT:%d Nack Wait Time:%ld  packet interval:%d  lost Time:%ld  plus time:%d!", rtt,
                         long(wait) * 1000, int(st->unInterval), long(defWait) * 1000, int(q->m_unPlusTime));
                else
                    LOGD("RTT:%d Nack Wait Time:%ld  packet interval:%d  lost Time:%ld  plus time:%d!", rtt,
                         long(wait) * 1000, int(st->unInterval), long(defWait) * 1000, int(q->m_unPlusTime));
                q->m_bLogWait = 0;
            }
        }
        // The next packet in order goes out at once, whatever its wait.
        if (s->usSeq == uint16_t(st->lastSeq + 1)) {
            OutputSlot(q, s, final, false, 0, now);
            if (final) return;
            continue;
        }
        const bool noNeed = q->NeedPacket(s->pPacket) == 0;
        const QosSlot* e = &st->slots[st->endPos];
        // With local NACK off, a newest packet more than N + 1 past lastSeq ends the wait: N 6,
        // lastSeq 100, endSeq 108 gives 8 > 7.
        const bool skipWait = q->m_nLocalNack.load() == 0 && e->pPacket &&
                              int(uint16_t(e->usSeq - st->lastSeq)) > N + 1 &&
                              uint16_t(e->usSeq - st->lastSeq) < 0x8000;
        int gap = 0;
        // Still within its wait: a NACK may start with no plus time, and the pass stops because no
        // later slot may go out before this one.
        if (!noNeed && elapsed < wait && !skipWait) {
            if (!q->m_bNackInProgress && NackConditions(q, s, &gap)) {
                if (gap < QOS_MAX_NACK_GAP)
                    StartNack(q, s, gap, now, 0);
                else
                    LOGD("Too much packets:%d need retrans, nack not support!", gap);
            }
            return;
        }
        if (q->m_bNackInProgress && !InNackRange(q, s->usSeq)) {
            // A slot after the requested range is held 1.36 RTT from the request: RTT 50 gives 68
            // ms.
            int hold = int(rtt * 0.6 * 0.6) + rtt;
            if (Elapsed(now, q->m_unNackSendTime) < hold) return;
        }
        if (!noNeed && !skipWait && !q->m_bNackInProgress && NackConditions(q, s, &gap)) {
            if (gap < QOS_MAX_NACK_GAP) {
                // The wait ran out before any request: the NACK starts with plus time equal to
                // that wait (at most 80), and the loop returns to the same slot, which now waits
                // for the resend.
                StartNack(q, s, gap, now, uint32_t(wait > QOS_MAX_WAIT_MS ? QOS_MAX_WAIT_MS : wait));
                if (final) return;
                continue;
            }
            LOGD("Too much packets:%d need retrans, nack not support!", gap);
        }
        // Give up on the gap: lastSeq jumps over the missing numbers.
        OutputSlot(q, s, final, true, elapsed >= wait ? 1 : 0, now);
        if (final) return;
    }
}

void MDQosPacketOut(CQvQos* q, QosSlot* slot) {
    if (!q || !q->m_pQosT || !slot) {
        LOGE("FATAL ERROR:Invalid m_pQosT=%p  pData:%p at MDQosPacketOut!", q ? (void*)q->m_pQosT : nullptr,
             (void*)slot);
        return;
    }
    PacketBuffer* p = slot->pPacket;
    if (!p) {
        LOGE("NULL Point, seq = %d", slot->usSeq);
        return;
    }
    if (slot->nLen == 0) {
        LOGE("packet len invalid, seq = %d", slot->usSeq);
        PacketBuffer_Release(p);
        EmptySlot(slot);
        return;
    }
    const int16_t s = int16_t(slot->usSeq);
    const int16_t diff = int16_t(uint16_t(s - q->m_sLastOutSeq));
    const int d = std::abs(int(diff));
    // A forward jump counts the skipped numbers as lost: last 10, now 14 adds 3. m_sLastOutSeq 0
    // counts as no previous output.
    if (d > 1 && q->m_sLastOutSeq != 0 && diff > 0) {
        q->m_usLostPeriod = uint16_t(q->m_usLostPeriod + d - 1);
        q->m_ullLostTotal += uint64_t(d - 1);
    }
    // A backward step restarts the period at this sequence number.
    if (q->m_usPeriodFirstSeq == 0 || diff < 0) {
        q->m_usPeriodFirstSeq = uint16_t(s);
        q->m_bPeriodStarted = 0;
    }
    q->m_ullOutTotal++;
    q->m_sLastOutSeq = s;
    q->m_sCurOutSeq = s;
    // Each packet counts its length plus 48 bytes.
    q->m_unPeriodBytes += uint32_t(slot->nLen) + 48;
    const uint32_t t = q->m_clock.NowMs();
    if (!q->m_bPeriodStarted) {
        q->m_unPeriodStart = t;
        q->m_bPeriodStarted = 1;
    }
    const int span = std::abs(int(int32_t(t - q->m_unPeriodStart)));
    // Past the 400 ms period: loss = lost / expected, capped at 1 (expected 0 gives 1); bitrate in
    // kbit/s, so 51200 bytes over 400 ms gives 1000.
    if (span > q->m_usPeriodMs) {
        int expected = std::abs(int(int16_t(uint16_t(s - q->m_usPeriodFirstSeq))));
        q->m_usExpectedLast = uint16_t(expected);
        q->m_usPeriodFirstSeq = uint16_t(s);
        float ratio = expected == 0 ? 1.0f : float(q->m_usLostPeriod) / float(expected);
        q->m_fLossRatio = ratio > 1.0f ? 1.0f : ratio;
        q->m_fBitrate = float(double(q->m_unPeriodBytes) * 8000.0 / (double(span) * 1024.0));
        q->m_unPeriodStart = t;
        q->m_unPeriodBytes = 0;
        q->m_usLateLast = q->m_usLateCur;
        q->m_usLateCur = 0;
        q->m_usLostPeriod = 0;
    }
    // A resent copy goes on with the payload type it was first sent with.
    if (p->nRtpHeadLen >= 2) {
        uint8_t* h = p->RtpHeader();
        int pt = h[1] & 0x7f;
        if (pt > RTP_PT_RESEND) h[1] = uint8_t((h[1] & 0x80) | (pt - RTP_PT_RESEND));
    }
    // The slot is emptied first; OnPacketOut sees the packet while the window's reference is still
    // held, and it drops only after the call.
    EmptySlot(slot);
    q->OnPacketOut(p);
    PacketBuffer_Release(p);
}

namespace {
// A figure of the last period while packets keep coming out of the window; `stale` once
// none has for over 600 ms. Each reader keeps its own marks: the output total it last saw
// and when that changed.
float PeriodFigure(CQvQos* q, std::atomic<uint64_t>& seenTotal, std::atomic<uint32_t>& seenAt,
                   const std::atomic<float>& figure, float stale) {
    // A reader whose total has not moved for over 600 ms gets the stale value: loss 1.0, bitrate
    // 0.
    const uint32_t now = q->m_clock.NowMs();
    const uint64_t tot = q->m_ullOutTotal.load();
    if (tot != seenTotal) {
        seenTotal = tot;
        seenAt = now;
    } else if (Elapsed(now, seenAt) > 600) {
        return stale;
    }
    return figure.load();
}
}  // namespace

float CQvQos::GetLossRatio() { return PeriodFigure(this, m_ullLossGetterTotal, m_unLossGetterTime, m_fLossRatio, 1.0f); }

float CQvQos::GetBitrate() { return PeriodFigure(this, m_ullRateGetterTotal, m_unRateGetterTime, m_fBitrate, 0.0f); }

float CQvQos::GetNackSuccessRatio() const {
    // Example: 30 answered of 40 requested gives 0.75.
    return m_unRequested == 0 ? 0.0f : float(m_unAnswered) / float(m_unRequested);
}

int CQvQos::GetRttInUse() { return RttInUse(this); }

int CQvQos::GetTotals(uint64_t* out, uint64_t* total) {
    uint64_t o = m_ullOutTotal.load(), l = m_ullLostTotal.load();
    if (out) *out = o;
    // Total is output plus lost, 1 when both are 0 so a ratio over it stays defined; the call
    // always returns 1.
    if (total) *total = (o == 0 && l == 0) ? 1 : o + l;
    return 1;
}
