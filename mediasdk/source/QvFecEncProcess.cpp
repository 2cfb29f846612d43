/*
 * Encodes outgoing RTP packets into FEC groups. FecEncode_encode stamps each packet with its
 * group, size and position and sends it through SendPacket into a buffer copy. The sent datagram
 * is kept in a ring store for resends, and the copy, with the watermark appended, becomes the
 * group's next source symbol. At the group's last position FecEncode_SendParity runs
 * vandermonde_encode and sends the parity packets. Remote requests arrive through
 * FecEncode_OnRemoteRequest: retransmit requests queue in a ring under m_pReqLock and are served
 * at the start of the next encode call within a resend budget, and key-frame requests are
 * rate-limited. m_pEncLock serialises encoding, start, stop and parameter changes.
 */
#include "QvFecEncProcess.h"

#include <cstdlib>
#include <cstring>

#include "QvRtp.h"
#include "log4z.h"

// The decoder copies the same bytes, so a rebuilt symbol's end can be found by them.
const uint8_t g_QvFecWatermark[FEC_WATERMARK_LEN] = {0xaa, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0xaa};

namespace {

// Request records are little-endian on the wire.
inline uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Keeps one sent datagram in the store, its payload type raised by 100 so that a resent
// copy is recognisable.
void StoreDatagram(CQvFecEncProcess* enc, const uint8_t* data, int len, uint16_t seq) {
    // Without a store, or with a datagram too short to carry byte 1, nothing is kept. A datagram
    // larger than an entry's buffer is logged and dropped from the store.
    if (!enc->m_pStore || enc->m_unStoreCap == 0 || len <= 1) return;
    if (len > FEC_STORE_DATAGRAM_LEN) {
        LOGE("FEC store: datagram seq:%d of %d bytes is too long to be kept!", seq, len);
        return;
    }
    T_LocalSaveRtpPacket& e = enc->m_pStore[enc->m_unStorePos];
    e.unMagic = FEC_REQUEST_MAGIC;
    e.unTime = enc->m_clock.NowMs();
    e.unLen = uint32_t(len);
    e.usSeq = seq;
    memcpy(e.data, data, size_t(len));
    // Keeps the marker bit; the raised payload type wraps modulo 128 so it stays in 7 bits.
    e.data[1] = uint8_t((e.data[1] & 0x80) | (((e.data[1] & 0x7f) + RTP_PT_RESEND) % 128));
    // A fresh entry has no resend time, so it may be resent at once.
    if (enc->m_pResentAt) enc->m_pResentAt[enc->m_unStorePos] = 0;
    // The write position wraps to 0, so once the store has filled, the entry at m_unStorePos is
    // the oldest.
    if (++enc->m_unStorePos >= enc->m_unStoreCap) enc->m_unStorePos = 0;
}

// Sends a packet outside any group; with a store, through the encoder's own copy buffer so
// that the packet is kept like every other.
int SendAndStore(CQvFecEncProcess* enc, PacketBuffer* pkt, int extra) {
    // Sending through m_pStoreCopy means the stored bytes are exactly the datagram SendPacket
    // produced.
    if (enc->m_pStore && enc->m_pStoreCopy) {
        enc->m_pStoreCopy->nDataLen = 0;
        int r = enc->SendPacket(pkt, enc->m_pStoreCopy, extra);
        if (r == 0) StoreDatagram(enc, enc->m_pStoreCopy->Data(), enc->m_pStoreCopy->nDataLen, pkt->usSeq);
        return r;
    }
    return enc->SendPacket(pkt, nullptr, extra);
}

// Marks the group closed so the next packet opens a new one, and frees its symbols, so the packets
// already sent get no parity.
void CloseAndRelease(CQvFecEncProcess* enc) {
    enc->m_pGroup->bGroupClosed = 1;
    FecEncode_ReleaseGroup(enc);
}

// Index of the store entry holding `seq`, or -1.
int FindInStore(CQvFecEncProcess* enc, uint16_t seq) {
    for (uint32_t i = 0; i < enc->m_unStoreCap; ++i) {
        const T_LocalSaveRtpPacket& e = enc->m_pStore[i];
        if (e.unMagic == FEC_REQUEST_MAGIC && e.usSeq == seq) return int(i);
    }
    return -1;
}

// Takes the oldest pending resend request out of the ring, if any.
bool TakePendingRequest(CQvFecEncProcess* enc, QvNackRequest* out) {
    CQvMutex lock(enc->m_pReqLock);
    for (int n = 0; n < FEC_NACK_RING_SIZE; ++n) {
        QvNackRequest& e = enc->m_ptNackRequestFromRemote[enc->m_unReqReadPos];
        enc->m_unReqReadPos = (enc->m_unReqReadPos + 1) % FEC_NACK_RING_SIZE;
        if (e.unLive) {
            *out = e;
            memset(&e, 0, sizeof(e));
            if (enc->m_unReqCount > 0) enc->m_unReqCount--;
            return true;
        }
    }
    enc->m_unReqCount = 0;
    return false;
}

// The resend budget of one served request, judged at one moment.
struct ResendBudget {
    // Clock milliseconds when the budget was opened, shared by every packet of the request.
    uint32_t now;
    uint32_t perPacketMs;  // a packet goes again at most once in this long
    uint32_t bytesPerSec;  // what any one second may carry
};

// Brings the ring of resent bytes up to `now`: the milliseconds that left the last second
// give their bytes back.
void AdvanceResendSpan(FecResendSpan* span, uint32_t now) {
    if (!span->bStarted) {
        span->bStarted = 1;
        span->at = now;
        return;
    }
    const uint32_t d = now - span->at;
    if (d >= FEC_RESEND_SPAN_MS) {
        memset(span->perMs, 0, sizeof(span->perMs));
        span->total = 0;
        span->pos = 0;
    } else {
        for (uint32_t i = 0; i < d; ++i) {
            span->pos = (span->pos + 1) % FEC_RESEND_SPAN_MS;
            span->total -= span->perMs[span->pos];
            span->perMs[span->pos] = 0;
        }
    }
    span->at = now;
}

// A round trip of 0 or less falls back to the default interval, and the byte rate never drops
// below the floor.
ResendBudget OpenResendBudget(CQvFecEncProcess* enc) {
    ResendBudget b;
    b.now = enc->m_clock.NowMs();
    const int rtt = enc->GetResendRttMs();
    b.perPacketMs = rtt > 0 ? uint32_t(rtt) : FEC_RESEND_DEFAULT_RTT_MS;
    const uint32_t rate = enc->GetMediaSendBytesPerSec();
    b.bytesPerSec = rate > FEC_RESEND_FLOOR_BYTES_PER_SEC ? rate : FEC_RESEND_FLOOR_BYTES_PER_SEC;
    if (enc->m_pResendSpan) AdvanceResendSpan(enc->m_pResendSpan, b.now);
    return b;
}

// Whether store entry `at` may go again now; when it may, it is counted as resent.
bool TakeResendBudget(CQvFecEncProcess* enc, const ResendBudget& b, uint32_t at) {
    FecResendSpan* span = enc->m_pResendSpan;
    if (!span) return false;
    const uint64_t last = enc->m_pResentAt ? enc->m_pResentAt[at] : 0;
    // The high 32 bits flag that the entry was resent; the low 32 bits hold when. With perPacketMs
    // 200, a resend at 1000 blocks the entry at 1150 because 150 < 200.
    if ((last >> 32) != 0 && b.now - uint32_t(last) < b.perPacketMs) return false;
    const uint32_t len = enc->m_pStore[at].unLen;
    // The bytes of the last second plus this packet must fit the rate: 9000 already sent + 1500 >
    // 10000 refuses it.
    if (span->total + len > b.bytesPerSec) return false;
    span->perMs[span->pos] += len;
    span->total += len;
    if (enc->m_pResentAt) enc->m_pResentAt[at] = (uint64_t(1) << 32) | b.now;
    return true;
}

// Every drop is counted, but the warning is written only when the limiter allows it, with the
// total so far.
void NoteResendsDropped(CQvFecEncProcess* enc, const ResendBudget& b, uint16_t first, uint16_t last, uint32_t n) {
    uint32_t total = 0;
    if (enc->m_resendDrops.Count(b.now, &total, n))
        LOGW("Resend budget: %u packet(s) of request[%d %d] not resent, %u of %u bytes resent in the last second, "
             "once a packet per %u ms (%u dropped so far)!",
             n, first, last, enc->m_pResendSpan ? enc->m_pResendSpan->total : 0, b.bytesPerSec, b.perPacketMs, total);
}

// The stretch of the store a request names: the entry it starts at, how many entries, and
// the sequence number of the first.
struct StoreRange {
    uint32_t start;
    uint32_t count;
    uint16_t firstSeq;
};

// Whether the store has been filled once (requests are served only then).
bool StoreFilled(const CQvFecEncProcess* enc) {
    // After Start zeroed the store, the entry at the write position carries the magic only after a
    // full lap. The check on the entry before it also covers a capacity of 1.
    const uint32_t w = enc->m_unStorePos;
    const uint32_t prev = w == 0 ? enc->m_unStoreCap - 1 : w - 1;
    return enc->m_pStore[w].unMagic == FEC_REQUEST_MAGIC && enc->m_pStore[prev].unMagic == FEC_REQUEST_MAGIC;
}

// Notes a resend request that names packets the store does not hold, at most once a second.
void NoteBadRequest(CQvFecEncProcess* enc, const char* what, uint16_t first, uint16_t last) {
    const uint32_t w = enc->m_unStorePos;
    const uint32_t prev = w == 0 ? enc->m_unStoreCap - 1 : w - 1;
    uint32_t total = 0;
    if (enc->m_badRequests.Count(enc->m_clock.NowMs(), &total))
        LOGE("%s with req(%d:%d) buffer(%d:%d)! (%u refused so far, noted at most once a second)", what, first, last,
             enc->m_pStore[w].usSeq, enc->m_pStore[prev].usSeq, total);
}

// The stretch of the (filled) store that request [first, last] names; false, noted, when
// it names none of it.
bool FindRequestedRange(CQvFecEncProcess* enc, uint16_t first, uint16_t last, StoreRange* r) {
    // Example with cap 64, oldest 100 and newest 163. Request 90..110 starts before the oldest
    // entry, so it is clipped to start at w with count 11 and first sequence 100. Request 120..130
    // lies at offset 20, so it starts at (w+20)%64 with count 11.
    const uint32_t cap = enc->m_unStoreCap;
    const uint32_t w = enc->m_unStorePos;
    const uint16_t oldest = enc->m_pStore[w].usSeq;
    const uint16_t newest = enc->m_pStore[w == 0 ? cap - 1 : w - 1].usSeq;
    // Wrapped: the store's numbers run across 65535 -> 0.
    const bool wrapped = newest <= oldest;
    // In a wrapped store a first number below oldest can still lie inside the store's range
    // (0..newest). Only a request spanning past both ends counts as starting before the oldest
    // entry.
    const bool fromOldest = wrapped ? (first < oldest && last > newest) : first < oldest;
    if (fromOldest) {
        if (last < oldest) {
            NoteBadRequest(enc, "Retrans request process failed", first, last);
            return false;
        }
        *r = {w, uint32_t(uint16_t(last - oldest)) + 1, oldest};
    } else {
        if (!wrapped && last > newest) {
            NoteBadRequest(enc, "Retrans request process failed", first, last);
            return false;
        }
        const uint32_t off = uint16_t(first - oldest);
        if (off >= cap) {
            NoteBadRequest(enc, "Nack receive invalid request", first, last);
            return false;
        }
        *r = {(w + off) % cap, uint32_t(uint16_t(last - first)) + 1, first};
    }
    // Clipping to cap keeps a range from lapping the store.
    if (r->count > cap) r->count = cap;
    return true;
}

// The store entry holding the i-th packet of the range, or -1. The entry must hold the packet
// the request names (a packet that was not sent leaves the store's numbering shifted);
// otherwise it is looked for (a few times a request), and the range goes on from there.
int LocateRequested(CQvFecEncProcess* enc, const StoreRange& r, uint32_t i, uint32_t* shift, int* searches) {
    const uint32_t cap = enc->m_unStoreCap;
    const uint32_t idx = (r.start + i + *shift) % cap;
    const uint16_t want = uint16_t(r.firstSeq + i);
    const T_LocalSaveRtpPacket& e = enc->m_pStore[idx];
    if (e.unMagic == FEC_REQUEST_MAGIC && e.usSeq == want) return int(idx);
    if ((*searches)++ >= 8) return -1;
    const int at = FindInStore(enc, want);
    // shift = (at - (start+i)) mod cap: wanted at index 5 where index 3 was expected, with cap 64,
    // gives shift 2.
    if (at >= 0) *shift = (uint32_t(at) + cap - (r.start + i) % cap) % cap;
    return at;
}

// Resends the range within the budget; what the store lacks and what the budget holds back
// are noted at most once a second.
void ResendRange(CQvFecEncProcess* enc, const StoreRange& r, uint16_t first, uint16_t last, int extra) {
    // For each requested packet: locate it, take its budget, then resend it. Misses and budget
    // drops are skipped and summarised after the loop; failed sends only suppress the success
    // line.
    const ResendBudget budget = OpenResendBudget(enc);
    const T_LocalSaveRtpPacket* st = enc->m_pStore;
    int failures = 0, searches = 0, missing = 0, firstMissing = -1;
    uint32_t shift = 0, dropped = 0;
    for (uint32_t i = 0; i < r.count; ++i) {
        const int at = LocateRequested(enc, r, i, &shift, &searches);
        if (at < 0) {
            if (missing++ == 0) firstMissing = int(uint16_t(r.firstSeq + i));
            continue;
        }
        if (!TakeResendBudget(enc, budget, uint32_t(at))) {
            ++dropped;
            continue;
        }
        if (enc->ResendPacket(st[at].data, int(st[at].unLen), extra) != 0) ++failures;
    }
    uint32_t total = 0;
    if (missing && enc->m_missingPackets.Count(budget.now, &total, uint32_t(missing)))
        LOGE("Ask retrans invalid packet:%d! %d packet(s) of request[%d %d] not in the store (%u so far, noted at "
             "most once a second)",
             firstMissing, missing, first, last, total);
    if (dropped) NoteResendsDropped(enc, budget, first, last, dropped);
    if (failures == 0 && dropped == 0 && missing == 0) LOGD("Retrans rtp packet(%d %d) to remote success!", first, last);
}

void ServePendingRequest(CQvFecEncProcess* enc, int extra) {
    // A request is served only when its live field is exactly 1 and the store has been filled
    // once.
    if (!enc->m_pStore || !enc->m_ptNackRequestFromRemote || enc->m_unReqCount.load() == 0) return;
    QvNackRequest req;
    if (!TakePendingRequest(enc, &req) || req.unLive != 1 || !StoreFilled(enc)) return;
    StoreRange range;
    if (FindRequestedRange(enc, req.usFirst, req.usLast, &range)) ResendRange(enc, range, req.usFirst, req.usLast, extra);
}

// Whether a key-frame request at `now` is passed on: at most one in FEC_KEY_FRAME_INTERVAL_MS
// or in a round trip, whichever is longer, but a round trip of more than
// FEC_KEY_FRAME_MAX_INTERVAL_MS holds a request back no longer than that. The others are
// counted and noted.
bool TakeKeyFrameTurn(CQvFecEncProcess* enc) {
    // The interval is the round trip clamped to the range from FEC_KEY_FRAME_INTERVAL_MS to
    // FEC_KEY_FRAME_MAX_INTERVAL_MS. An empty m_keyFrameAt lets the first request through, and the
    // unsigned difference copes with clock wrap.
    const uint32_t now = enc->m_clock.NowMs();
    const int rtt = enc->GetResendRttMs();
    const uint32_t interval = rtt <= int(FEC_KEY_FRAME_INTERVAL_MS)       ? FEC_KEY_FRAME_INTERVAL_MS
                              : rtt >= int(FEC_KEY_FRAME_MAX_INTERVAL_MS) ? FEC_KEY_FRAME_MAX_INTERVAL_MS
                                                                          : uint32_t(rtt);
    {
        CQvMutex lock(enc->m_pReqLock);
        if (!enc->m_keyFrameAt || now - *enc->m_keyFrameAt >= interval) {
            enc->m_keyFrameAt = now;
            return true;
        }
    }
    uint32_t total = 0;
    if (enc->m_keyFrameHeld.Count(now, &total))
        LOGW("Key-frame requests within %u ms of the last one passed on: %u not passed on so far, noted at most "
             "once a second!",
             interval, total);
    return false;
}

}  // namespace

// A 20-byte record: magic, counter, type and live as 32-bit words, then the first and last
// sequence numbers as 16-bit values. Parsing does not check the magic.
void QvNackRequest_Parse(const uint8_t* in, QvNackRequest* out) {
    out->unMagic = GetLe32(in);
    out->unCounter = GetLe32(in + 4);
    out->unType = GetLe32(in + 8);
    out->unLive = GetLe32(in + 12);
    out->usFirst = uint16_t(in[16] | (in[17] << 8));
    out->usLast = uint16_t(in[18] | (in[19] << 8));
}

// Writes the same 20-byte little-endian layout that QvNackRequest_Parse reads.
void QvNackRequest_Write(const QvNackRequest* in, uint8_t* out) {
    PutLe32(out, in->unMagic);
    PutLe32(out + 4, in->unCounter);
    PutLe32(out + 8, in->unType);
    PutLe32(out + 12, in->unLive);
    out[16] = uint8_t(in->usFirst);
    out[17] = uint8_t(in->usFirst >> 8);
    out[18] = uint8_t(in->usLast);
    out[19] = uint8_t(in->usLast >> 8);
}

// The locks are created after FecEncode_CreateNew, which takes none of them.
CQvFecEncProcess::CQvFecEncProcess(uint32_t storeCapacity, IQvClock* clock)
    : m_clock(QvClockOr(clock)),
      m_pGroup(nullptr),
      m_vander{},
      m_watermark{},
      m_nWatermarkLen(0),
      m_pEncLock(nullptr),
      m_bFecOn(1),
      m_ucK(0),
      m_pStore(nullptr),
      m_unStoreCap(0),
      m_unStorePos(0),
      m_ptNackRequestFromRemote(nullptr),
      m_ptNackRequestRecv(nullptr),
      m_unRecvPos(0),
      m_unReqWritePos(0),
      m_unReqReadPos(0),
      m_unReqCount(0),
      m_pReqLock(nullptr),
      m_unNackReqCount(0),
      m_unIdrReqCount(0),
      m_nDynamicGroup(1),
      m_pStoreCopy(nullptr),
      m_pResentAt(nullptr),
      m_pResendSpan(nullptr),
      m_keyFrameAt() {
    FecEncode_CreateNew(this, storeCapacity);
    m_pEncLock = QvCreateLock();
    m_pReqLock = QvCreateLock();
}

CQvFecEncProcess::~CQvFecEncProcess() {
    if (m_pGroup) {
        if (m_pGroup->bStarted) FecEncode_ReleaseGroup(this);
        free(m_pGroup);
        m_pGroup = nullptr;
    }
    VanderEnc_Destroy(&m_vander);
    free(m_pStore);
    free(m_pResentAt);
    free(m_pResendSpan);
    free(m_ptNackRequestFromRemote);
    free(m_ptNackRequestRecv);
    PacketBuffer_FreeUnpooled(m_pStoreCopy);
    QvDestroyLock(m_pEncLock);
    QvDestroyLock(m_pReqLock);
}

// The store and its companions exist only for a nonzero capacity. A failed store allocation sets
// the capacity to 0, so every store path skips. The other allocations can fail on their own and
// are checked where they are used; a missing resend span refuses every resend.
void FecEncode_CreateNew(CQvFecEncProcess* enc, uint32_t storeCapacity) {
    memcpy(enc->m_watermark, g_QvFecWatermark, FEC_WATERMARK_LEN);
    enc->m_nWatermarkLen = FEC_WATERMARK_LEN;
    enc->m_pGroup = static_cast<FecEncGroup*>(calloc(1, sizeof(FecEncGroup)));
    if (!enc->m_pGroup) {
        LOGE("calloc failed in FecEncode_CreateNew!");
    } else {
        enc->m_pGroup->ucGroupSize = FEC_DEFAULT_GROUP_SIZE;
        enc->m_pGroup->ucRedundancy = FEC_DEFAULT_REDUNDANCY;
    }
    VanderEnc_CreateNew(&enc->m_vander);
    enc->m_bFecOn = 1;
    enc->m_unNackReqCount = 0;
    enc->m_unIdrReqCount = 0;
    enc->m_unStoreCap = storeCapacity;
    if (storeCapacity) {
        enc->m_pStore = static_cast<T_LocalSaveRtpPacket*>(calloc(storeCapacity, sizeof(T_LocalSaveRtpPacket)));
        if (!enc->m_pStore) LOGE("T_LocalSaveRtpPacket calloc failed in FecEncode_CreateNew!");
        enc->m_pResentAt = static_cast<uint64_t*>(calloc(storeCapacity, sizeof(uint64_t)));
        if (!enc->m_pResentAt) LOGE("Resend times calloc failed in FecEncode_CreateNew!");
        enc->m_pResendSpan = static_cast<FecResendSpan*>(calloc(1, sizeof(FecResendSpan)));
        if (!enc->m_pResendSpan) LOGE("Resend span calloc failed in FecEncode_CreateNew!");
        enc->m_ptNackRequestFromRemote = static_cast<QvNackRequest*>(calloc(FEC_NACK_RING_SIZE, sizeof(QvNackRequest)));
        if (!enc->m_ptNackRequestFromRemote) LOGE("m_ptNackRequestFromRemote calloc failed in FecEncode_CreateNew!");
        enc->m_ptNackRequestRecv = static_cast<QvNackRequest*>(calloc(FEC_NACK_RING_SIZE, sizeof(QvNackRequest)));
        if (!enc->m_ptNackRequestRecv) LOGE("m_ptNackRequestRecv calloc failed in FecEncode_CreateNew!");
        enc->m_pStoreCopy = PacketBuffer_AllocUnpooled(VANDER_FEC_BUF_SIZE);
        if (!enc->m_pStore) enc->m_unStoreCap = 0;
    }
    enc->m_nDynamicGroup = 1;
}

// A second call while started does nothing. Otherwise it clamps the group size and the redundancy,
// clears the store, the resend state and both request rings, and leaves the group closed with
// number 0, so the first encoded packet opens group 1.
int FecEncode_Start(CQvFecEncProcess* enc) {
    if (!enc || !enc->m_pGroup) return -1;
    CQvMutex lock(enc->m_pEncLock);
    FecEncGroup* g = enc->m_pGroup;
    if (g->bStarted) return 0;
    enc->m_unStorePos = 0;
    if (enc->m_pStore) memset(enc->m_pStore, 0, size_t(enc->m_unStoreCap) * sizeof(T_LocalSaveRtpPacket));
    if (enc->m_pResentAt) memset(enc->m_pResentAt, 0, size_t(enc->m_unStoreCap) * sizeof(uint64_t));
    if (enc->m_pResendSpan) memset(enc->m_pResendSpan, 0, sizeof(FecResendSpan));
    enc->m_resendDrops.Reset();
    enc->m_keyFrameHeld.Reset();
    enc->m_badRequests.Reset();
    enc->m_missingPackets.Reset();
    {
        CQvMutex rl(enc->m_pReqLock);
        enc->m_keyFrameAt.reset();
        enc->m_unRecvPos = enc->m_unReqWritePos = enc->m_unReqReadPos = 0;
        enc->m_unReqCount = 0;
        if (enc->m_ptNackRequestFromRemote)
            memset(enc->m_ptNackRequestFromRemote, 0, FEC_NACK_RING_SIZE * sizeof(QvNackRequest));
        if (enc->m_ptNackRequestRecv) memset(enc->m_ptNackRequestRecv, 0, FEC_NACK_RING_SIZE * sizeof(QvNackRequest));
    }
    enc->m_unNackReqCount = 0;
    enc->m_unIdrReqCount = 0;
    if (g->ucGroupSize < MIN_GROUP_SIZE) g->ucGroupSize = MIN_GROUP_SIZE;
    if (g->ucGroupSize > MAX_GROUP_SIZE) g->ucGroupSize = MAX_GROUP_SIZE;
    enc->m_ucK = g->ucGroupSize;
    if (g->ucRedundancy < 10) g->ucRedundancy = 10;
    if (g->ucRedundancy > 100) g->ucRedundancy = 100;
    vandermondeenc_setparam(&enc->m_vander, &g->ucRedundancy);
    g->bStarted = 1;
    g->bGroupClosed = 1;
    g->ucGroupNo = 0;
    g->ucPos = 0;
    g->usM = 0;
    g->unL = 0;
    memset(g->src, 0, sizeof(g->src));
    memset(g->parity, 0, sizeof(g->parity));
    enc->m_bFecOn = 1;
    return 0;
}

int FecEncode_Stop(CQvFecEncProcess* enc) {
    if (!enc || !enc->m_pGroup) return -1;
    CQvMutex lock(enc->m_pEncLock);
    enc->m_pGroup->bStarted = 0;
    CloseAndRelease(enc);
    return 0;
}

void FecEncode_SetParam(const uint8_t* value, CQvFecEncProcess* enc, int type) {
    // Redundancy below 10 becomes 30 here, while Start raises it only to 10; above 100 is capped.
    // A changed group size closes the open group.
    if (!enc || !enc->m_pGroup || !value) return;
    CQvMutex lock(enc->m_pEncLock);
    FecEncGroup* g = enc->m_pGroup;
    if (type == FEC_PARAM_REDUNDANCY) {
        uint8_t v = *value;
        if (v < 10) v = 30;
        if (v > 100) v = 100;
        g->ucRedundancy = v;
        if (g->bStarted) vandermondeenc_setparam(&enc->m_vander, &v);
    } else if (type == FEC_PARAM_GROUP_SIZE) {
        int v = *value;
        if (v < MIN_GROUP_SIZE) {
            LOGE("Set FEC group size:%d invalid will use:%d instead", v, MIN_GROUP_SIZE);
            v = MIN_GROUP_SIZE;
        } else if (v > MAX_GROUP_SIZE) {
            LOGE("Set FEC group size:%d invalid will use:%d instead", v, MAX_GROUP_SIZE);
            v = MAX_GROUP_SIZE;
        }
        if (v != g->ucGroupSize) {
            CloseAndRelease(enc);  // the packets of the open group go without parity
            g->ucGroupSize = uint8_t(v);
            enc->m_ucK = uint8_t(v);
        }
    }
}

// Any type other than redundancy reports the configured group size.
int FecEncode_GetParam(CQvFecEncProcess* enc, uint8_t* value, int type) {
    if (!enc || !value) return -1;
    if (type == FEC_PARAM_REDUNDANCY) return vandermondeenc_getparam(&enc->m_vander, value);
    if (enc->m_pGroup) *value = enc->m_pGroup->ucGroupSize;
    return 0;
}

// With dynamic sizing and a known frame count, the last packets of a frame are fitted into groups.
// If kc or fewer remain, kc is used; up to MAX_GROUP_SIZE remaining packets form one group.
// Otherwise it takes the largest size from 64 down whose remainder is at least kc or below 13.
// With kc=20 and 200 left above MAX_GROUP_SIZE, 200 % 64 = 8 < 13 gives 64.
int FecEncode_ChooseGroupSize(int kc, int dynamicOn, int frameCount, int frameIndex) {
    if (!dynamicOn || frameCount == 0) return kc;
    int left = frameCount - frameIndex;
    if (left <= kc) return kc;
    if (left <= MAX_GROUP_SIZE) return left;
    if (kc >= 64) return kc;
    for (int e = 64; e > kc; --e) {
        int rest = left % e;
        if (rest >= kc || rest < 13) return e;
    }
    return kc;
}

// Frees every slot's buffer but keeps the group number, position and L.
void FecEncode_ReleaseGroup(CQvFecEncProcess* enc) {
    FecEncGroup* g = enc->m_pGroup;
    if (!g) return;
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        if (g->src[i].pOwner) FreeFecPacketBuf(g->src[i].pOwner);
        if (g->parity[i].pOwner) FreeFecPacketBuf(g->parity[i].pOwner);
    }
    memset(g->src, 0, sizeof(g->src));
    memset(g->parity, 0, sizeof(g->parity));
}

// Parity header: L, lenA and lenB as big-endian 16-bit values in bytes 0-5 and k in byte 6, which
// the decoder reads back. L is cut to 16 bits, and a zero L or length is refused with -1.
int FecEncode_PackFecHeader(uint8_t* dst, CQvFecEncProcess* enc, uint16_t lenA, uint16_t lenB) {
    if (!dst || !enc || !enc->m_pGroup || lenA == 0 || lenB == 0) return -1;
    uint32_t L = enc->m_pGroup->unL;
    if (L == 0) return -1;
    dst[0] = uint8_t(L >> 8);
    dst[1] = uint8_t(L);
    dst[2] = uint8_t(lenA >> 8);
    dst[3] = uint8_t(lenA);
    dst[4] = uint8_t(lenB >> 8);
    dst[5] = uint8_t(lenB);
    dst[6] = enc->m_ucK;
    return FEC_PARITY_HEADER_LEN;
}

// Parity sequence numbers continue after the group's last data packet: last seq 500 with m=2 gives
// 501 and 502, and *seq advances by one per parity packet so the caller's counter stays ahead.
// Each parity buffer is freed right after sending, and the result is that of the last send.
int FecEncode_SendParity(CQvFecEncProcess* enc, PacketBuffer* last, uint16_t* seq, int extra) {
    FecEncGroup* g = enc->m_pGroup;
    VanderEncParam prm{enc->m_ucK, uint16_t(g->unL), 0, 0, 0, FEC_PARITY_HEADER_LEN};
    int r = vandermonde_encode(&prm, &enc->m_vander, g->src, g->parity);
    if (r != 0) return r;  // no parity is sent for this group
    // Without a first parity buffer the group goes without parity and this counts as success.
    if (!g->parity[0].pData) return 0;
    g->usM = prm.m;
    int result = 0;
    for (int c = 0; c < prm.m; ++c) {
        if (!g->parity[c].pData) break;
        PacketBuffer* pb = g->parity[c].pOwner;
        pb->unTimestamp = last->unTimestamp;
        pb->ucPayloadType = RTP_PT_FEC;
        pb->ucMarker = 0;
        pb->ucFecGroup = g->ucGroupNo;
        pb->ucFecSize = uint8_t(prm.m);
        pb->ucFecPos = uint8_t(c);
        pb->usSeq = uint16_t(last->usSeq + 1 + c);
        if (seq) ++*seq;
        if (FecEncode_PackFecHeader(pb->Data(), enc, prm.len_a, prm.len_b) != FEC_PARITY_HEADER_LEN) return -1;
        pb->nDataLen = int32_t(g->unL) + FEC_PARITY_HEADER_LEN;
        pb->usDataLen = uint16_t(pb->nDataLen);
        result = SendAndStore(enc, pb, extra);
        FreeFecPacketBuf(pb);
        memset(&g->parity[c], 0, sizeof(g->parity[c]));
    }
    return result;
}

// Sends one packet and makes it a source symbol of the open group. Pending resend requests are
// served first, under the same lock. Reports get zeroed FEC fields and take no group place.
int FecEncode_encode(CQvFecEncProcess* enc, PacketBuffer* pkt, uint16_t* seq, int extra, int frameCount,
                     int frameIndex) {
    if (!enc || !enc->m_pGroup) {
        LOGE("Fec Enc hand is NULL! Can not Encode");
        return -1;
    }
    if (!pkt) return -1;
    CQvMutex lock(enc->m_pEncLock);
    if (pkt->nDataLen <= 0) return 0;
    ServePendingRequest(enc, extra);

    FecEncGroup* g = enc->m_pGroup;
    const bool report = pkt->ucPayloadType == RTP_PT_REPORT;
    if (report) {
        pkt->ucFecGroup = pkt->ucFecSize = pkt->ucFecPos = 0;
    } else {
        // Each group picks its own size when it opens; the group number wraps from 255 to 1,
        // skipping 0.
        if (g->bGroupClosed) {
            enc->m_ucK = uint8_t(
                FecEncode_ChooseGroupSize(g->ucGroupSize, enc->m_nDynamicGroup.load(), frameCount, frameIndex));
            g->unL = 0;
            g->ucGroupNo = g->ucGroupNo >= 255 ? 1 : uint8_t(g->ucGroupNo + 1);
            g->ucPos = 0;
            g->usM = 0;
            g->bGroupClosed = 0;
        } else {
            g->ucPos++;
        }
        pkt->ucFecGroup = g->ucGroupNo;
        pkt->ucFecSize = enc->m_ucK;
        pkt->ucFecPos = g->ucPos;
    }

    if (!g->bStarted || !enc->m_bFecOn.load()) {
        // Without FEC the packets are still numbered, and the group closes at its k-th position.
        if (!report && g->ucPos + 1 >= enc->m_ucK) g->bGroupClosed = 1;
        return SendAndStore(enc, pkt, extra);
    }
    // A datagram too long to be a symbol is sent alone and closes the group without parity.
    if (pkt->nDataLen >= MAX_FEC_SRC_PKT_LEN) {
        LOGE("FEC FecEncode_encode: Packet buffer size %d is bigger than request:%d!", pkt->nDataLen,
             MAX_FEC_SRC_PKT_LEN);
        int r = SendAndStore(enc, pkt, extra);
        if (!report) CloseAndRelease(enc);
        return r;
    }
    PacketBuffer* copy = nullptr;
    // A position past the arrays, or no free buffer, also sends the packet alone and closes the
    // group.
    if (!report && g->ucPos >= MAX_GROUP_SIZE) {
        LOGE("FEC group index%d More Than MAX_GROUP_SIZE=%d!", g->ucPos, MAX_GROUP_SIZE);
    } else {
        copy = GetFecPacketBuf(&enc->m_vander);
        if (!copy) LOGE("FEC Get PakcetBuffer len=%d Failed!", VANDER_FEC_BUF_SIZE);
    }
    if (!copy) {
        int r = SendAndStore(enc, pkt, extra);
        if (!report) CloseAndRelease(enc);
        return r;
    }
    copy->nDataLen = 0;
    // SendPacket fills copy with the bytes it sent, and those bytes become the symbol.
    int r = enc->SendPacket(pkt, copy, extra);
    int dlen = copy->nDataLen;
    if (r == 0) StoreDatagram(enc, copy->Data(), dlen, pkt->usSeq);
    if (report) {
        FreeFecPacketBuf(copy);
        return r;
    }
    // The copy must leave room for the watermark after the datagram.
    if (dlen < 0 || dlen + FEC_WATERMARK_LEN > VANDER_FEC_BUF_SIZE) {
        FreeFecPacketBuf(copy);
        CloseAndRelease(enc);
        return r;
    }
    memcpy(copy->Data() + dlen, enc->m_watermark, FEC_WATERMARK_LEN);
    FecSymbol& s = g->src[g->ucPos];
    s.pData = copy->Data();
    s.nLen = dlen + FEC_WATERMARK_LEN;
    s.bPresent = 1;
    s.pOwner = copy;
    // L is the longest symbol of the group, watermark included, and the parity header carries it.
    if (uint32_t(s.nLen) > g->unL) g->unL = uint32_t(s.nLen);
    // The k-th packet completes the group: parity goes out right after it, then the symbols are
    // freed.
    if (g->ucPos + 1 >= enc->m_ucK) {
        g->bGroupClosed = 1;
        r = FecEncode_SendParity(enc, pkt, seq, extra);
        FecEncode_ReleaseGroup(enc);
    }
    return r;
}

void FecEncode_OnRemoteRequest(const uint8_t* record, CQvFecEncProcess* enc) {
    // A record whose counter matches a live one among the last FEC_NACK_RING_SIZE received is a
    // repeated copy and is dropped before any counting.
    if (!record || !enc || !enc->m_ptNackRequestFromRemote || !enc->m_ptNackRequestRecv) return;
    QvNackRequest req;
    QvNackRequest_Parse(record, &req);
    for (int i = 0; i < FEC_NACK_RING_SIZE; ++i) {
        const QvNackRequest& e = enc->m_ptNackRequestRecv[i];
        if (e.unLive && e.unCounter == req.unCounter) return;  // one of the copies already seen
    }
    enc->m_ptNackRequestRecv[enc->m_unRecvPos] = req;
    enc->m_unRecvPos = (enc->m_unRecvPos + 1) % FEC_NACK_RING_SIZE;
    // Retransmit requests are queued for the encode thread to serve; key-frame requests are
    // handled here.
    if (req.unType == FEC_REQUEST_RETRANS) {
        uint32_t count, wpos;
        {
            CQvMutex lock(enc->m_pReqLock);
            QvNackRequest& slot = enc->m_ptNackRequestFromRemote[enc->m_unReqWritePos];
            // Overwriting an unserved request keeps the count equal to the live entries.
            if (!slot.unLive) enc->m_unReqCount++;
            slot = req;
            enc->m_unReqWritePos = (enc->m_unReqWritePos + 1) % FEC_NACK_RING_SIZE;
            count = enc->m_unReqCount.load();
            wpos = enc->m_unReqWritePos;
        }
        LOGD("Recv remote retrans request[%d %d], now has:%d req, write pos:%d!", req.usFirst, req.usLast, count,
             wpos);
        enc->m_unNackReqCount++;
    } else if (req.unType == FEC_REQUEST_IDR) {
        // Every request counts for the network watch; only some are passed on.
        enc->m_unIdrReqCount++;
        if (TakeKeyFrameTurn(enc)) {
            enc->NotifyIdrRequest();
            LOGD("Recv remote idr request!");
        }
    } else {
        LOGE("Recv remote nack request with invalid type:%d!", req.unType);
    }
}
