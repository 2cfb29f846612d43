// The transport channel: net blocks, RTP sending through the FEC encoder, receiving
// through the receive window and the FEC decoder, reports and the redundancy policy.
#include "QvRTPComm.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>

#include "QvMessage.h"
#include "QvSocket.h"
#include "log4z.h"

namespace {
// 0..10000: the scale assumes a generator of 15 bits, so only 15 bits of rand() are taken
// (this C runtime's rand() gives 31).
uint32_t Nonce() { return uint32_t((rand() & 0x7fff) * 10000 / 0x7fff); }
// Packs seconds into the high word and microseconds into the low one, the layout the report words
// and m_ullRtt use; PackUs(2500000) gives seconds 2 and microseconds 500000.
uint64_t PackTime(uint32_t sec, uint32_t usec) { return uint64_t(sec) << 32 | usec; }
// Splits a microsecond count into that packed pair; the seconds fit 32 bits for every send time,
// as the asserts below check.
uint64_t PackUs(uint64_t us) { return PackTime(uint32_t(us / 1000000), uint32_t(us % 1000000)); }
// Inverse of PackTime for a word pair, signed, so two times can be subtracted without wrapping.
int64_t ToUs(uint32_t sec, uint32_t usec) { return int64_t(sec) * 1000000 + int64_t(usec); }
// Lets the first CQvRTPSliceCommn seed rand() for Nonce, and no later one reseed it.
std::once_flag g_seedOnce;

// A report's send time, in microseconds: the base, then the secret bits of its slot above the
// slot's number. The base lies above any time a report may have held the peer's (2^32 ms), so
// that the send time less that stays a time; the whole stays below 2^32 seconds.
constexpr int kSlotBits = 14;
constexpr uint64_t kSendTimeBase = uint64_t(1) << 50;
// Every send time lies in [kSendTimeBase, kSendTimeBase + kSendTimeSpan); Find rejects anything
// outside that before it looks at a slot.
constexpr uint64_t kSendTimeSpan = uint64_t(1) << (kSlotBits + QV_REPORT_SECRET_BITS);
static_assert((uint32_t(1) << kSlotBits) == QV_REPORT_SENT_SLOTS, "a slot's number fills the low bits");
static_assert(uint64_t(UINT32_MAX) * 1000 < kSendTimeBase, "a send time less any holding time stays positive");
static_assert((kSendTimeBase + kSendTimeSpan) / 1000000 < (uint64_t(1) << 32), "the seconds fit their word");
// A slot: in use, the millisecond of its period its last report went in, the secret bits.
constexpr uint32_t kSlotUsed = 0x80000000u;
// Bit 31 marks a slot used, bit 30 holds which millisecond of the 2 ms period, and bits 0..29 hold
// the secret.
constexpr int kSlotMsShift = 30;
constexpr uint32_t kSecretMask = (uint32_t(1) << QV_REPORT_SECRET_BITS) - 1;
static_assert(QV_REPORT_SLOT_MS == 2 && QV_REPORT_SECRET_BITS == kSlotMsShift, "one bit holds the millisecond");
// Periods of the 32-bit millisecond clock wrap at 2^31.
constexpr uint32_t kPeriodMask = 0x7fffffffu;

// Masks off the used and millisecond bits, so only the secret and the slot's number reach the
// time: secret 5 in slot 3 gives kSendTimeBase + 5 * 16384 + 3.
uint64_t SendTimeUs(uint32_t slotWord, uint32_t slot) {
    return kSendTimeBase + (uint64_t(slotWord & kSecretMask) << kSlotBits | slot);
}

// Source of the secret bits in the report send times, used when no generator is passed to
// CQvRTPSliceCommn.
class KernelRandom : public IQvRandom {
public:
    // A generator seeded once holds no more than its seed: every draw is the kernel's.
    uint64_t Bits() override {
        uint64_t v = 0;
        // A short or failed read falls through to two 32-bit draws of std::random_device, high
        // then low.
        if (getrandom(&v, sizeof(v), 0) == ssize_t(sizeof(v))) return v;
        std::random_device device;
        return uint64_t(device()) << 32 | device();
    }
};
}  // namespace

// One instance for the process, built on first use and shared by every channel that passes no
// generator.
IQvRandom& QvKernelRandom() {
    static KernelRandom random;
    return random;
}

// Returns how many blocks of a frame go out per pacing slot, or 0 for no waits: count *
// QV_PACING_SLOT_MS / spread, rounded up. With a slot of 10 ms for the example, 30 blocks in a 66
// ms interval with no lag give 300 / 56 = 5.36, so 6.
uint32_t QvPacingStep(uint32_t count, uint32_t interval, uint32_t lag) {
    if (interval <= QV_PACING_SLOT_MS) return 0;
    // The spread left for this frame; a lag that eats the whole interval (or more) would
    // give a zero or negative divisor, which means: no pacing for this frame.
    int64_t spread = int64_t(interval) - int64_t(lag) - QV_PACING_SLOT_MS;
    if (spread <= 0) return 0;
    double step = double(count) * QV_PACING_SLOT_MS / double(spread);
    uint32_t s = uint32_t(step);
    if (double(s) < step) ++s;
    // A step of 3 or fewer is treated as too few blocks to be worth pacing.
    return s <= 3 ? 0 : s;
}

// Gives the millisecond since the frame's start by which blocks up to this index are due, or -1:
// waits fall only after every step-th block and never after the last. With step 6 and slot 10,
// index 5 waits for 10 ms and index 11 for 20.
int QvPacingWaitPoint(uint32_t index, uint32_t step, uint32_t count) {
    if (step == 0 || (index + 1) % step != 0 || index + 1 == count) return -1;
    return int(QV_PACING_SLOT_MS * (index + 1) / step);
}

// Table-driven reflected CRC-32, starting from all ones and inverted at the end.
uint32_t QvNetBlockCrc(const uint8_t* p, int n) {
    const uint32_t* t = QvCrc32Table();
    uint32_t c = 0xFFFFFFFFu;
    for (int i = 0; i < n; ++i) c = t[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Writes a plain block header: CRC at 0, magic at 4, length at 8, nonce at 12, data after
// QV_NET_BLOCK_HEADER. out must hold that header plus len bytes.
int QvBuildNetBlock(uint8_t* out, uint32_t magic, const uint8_t* data, uint32_t len, uint32_t nonce) {
    QvPutLe32(out + 4, magic);
    QvPutLe32(out + 8, len);
    QvPutLe32(out + 12, nonce);
    // The CRC covers only the nonce, so it is written after it; CheckBlock reads the nonce at the
    // header's last four bytes, so the offset and QV_NET_BLOCK_HEADER must agree.
    QvPutLe32(out, QvNetBlockCrc(out + 12, 4));
    if (len) memcpy(out + QV_NET_BLOCK_HEADER, data, len);
    return int(len + QV_NET_BLOCK_HEADER);
}

// ---------------------------------------------------------------- CQvRTPBase

CQvRTPBase::CQvRTPBase(uint32_t storeSize, int payloadType, const char* name, IQvClock* clock)
    : CQvFecEncProcess(storeSize, clock),
      CQvFecDecProcess(clock),
      CQvQos(clock),
      CQvRtp(payloadType),
      m_clock(QvClockOr(clock)),
      m_nDataPayloadType(payloadType) {
    m_lockCreate = QvCreateLock();
    m_lockSend = QvCreateLock();
    // An empty or null name falls back to "DefaultName", so logs always carry a name.
    snprintf(m_szName, sizeof(m_szName), "%s", name && name[0] ? name : "DefaultName");
}

CQvRTPBase::~CQvRTPBase() {
    // Qualified call: the base teardown runs once more here even after a derived Stop, and runs
    // before the work buffer and locks it uses go away.
    CQvRTPBase::Stop();
    if (m_pWorkBuf) PacketBuffer_FreeUnpooled(m_pWorkBuf);
    QvDestroyLock(m_lockCreate);
    QvDestroyLock(m_lockSend);
}

bool CQvRTPBase::Create(CQvCommReciveProcess* recv, CQvNeedRemoteRetransRequestBase* retrans, SendFunc fn, void* user) {
    // Takes the create lock then the send lock, the order Stop uses, so the two never wait on each
    // other.
    CQvMutex g1(m_lockCreate);
    CQvMutex g2(m_lockSend);
    bool ok = true;
    // The work buffer survives Stop and is kept across later Create calls; only the destructor
    // frees it.
    if (!m_pWorkBuf) m_pWorkBuf = PacketBuffer_AllocUnpooled(1504);
    if (!m_pWorkBuf) ok = false;
    if (ok) {
        // An existing pool is logged and kept rather than replaced.
        if (m_pPool)
            LOGE("Point is NULL!");
        else
            m_pPool = PacketBufMan_CreateNew(m_nPoolSize);
        if (!m_pPool) ok = false;
    }
    // Starts the encoder, decoder, QoS window and RTP layer in turn; the first failure skips the
    // rest.
    if (ok && FecEncode_Start(this) != 0) ok = false;
    if (ok && FecDecode_Start(this) != 0) {
        LOGD("FecDecode_Start Failed!");
        ok = false;
    }
    if (ok && MDStartQos(this, m_szName) != 0) {
        LOGD("MDStartQos Failed!");
        ok = false;
    }
    if (ok && MDrtpStart(user, this, fn) != 0) {
        LOGD("MDrtpStart Failed!");
        ok = false;
    }
    // Failure tears down every part whatever had started, leaving the channel stopped with no pool
    // and a zero payload limit, so SendPayload refuses.
    if (!ok) {
        LOGD("Create finish(Failed)!");
        m_usMaxPayload = 0;
        m_bStopped = 1;
        MDCloseQos(this);
        FecDecode_ReleaseGroup(this);
        FecDecode_Stop(this);
        FecEncode_Stop(this);
        MDrtpClose(this);
        if (m_pPool) PacketBufMan_Free(m_pPool);
        m_pPool = nullptr;
        return false;
    }
    m_usMaxPayload = QV_RTP_MAX_PAYLOAD;
    m_pRecvObj = recv;
    m_pRetransObj = retrans;
    m_bNackAllowed = 0;
    // The sequence starts at a random value seeded from the tick count.
    QvSrandom(QvGetTickCount());
    m_usSeq = uint16_t(QvRandom32());
    m_unSendBytes = 0;
    m_unSendWindowStart = 0;
    m_fSendRate = 0.0f;
    m_unSendCalls = 0;
    m_invalidNote.Reset();
    // Cleared last, so senders and receivers see a stopped channel until every field above is set.
    m_bStopped = 0;
    return true;
}

void CQvRTPBase::Stop() {
    // Set before the locks are taken: a send or receive already waiting sees the stopped flag and
    // leaves at once.
    m_bStopped = 1;
    m_usMaxPayload = 0;
    CQvMutex g1(m_lockCreate);
    CQvMutex g2(m_lockSend);
    MDCloseQos(this);
    FecDecode_ReleaseGroup(this);
    FecDecode_Stop(this);
    FecEncode_Stop(this);
    MDrtpClose(this);
    if (m_pPool) {
        PacketBufMan_Free(m_pPool);
        // Cleared at once: a later connection must never reach the freed pool.
        m_pPool = nullptr;
    }
}

int CQvRTPBase::SendPayload(int blockLen, const uint8_t* block, int extra, int payloadType, int frameCount,
                            int frameIndex) {
    // The send lock serialises use of the single work buffer that every block is copied into.
    CQvMutex g(m_lockSend);
    if (m_bStopped.load()) return 0;
    ++m_unSendCalls;
    // Oversized or empty blocks are dropped; the log is held back until 1000 calls and then given
    // only every 500th.
    if (blockLen > int(m_usMaxPayload.load()) || blockLen <= 0 || !m_pWorkBuf) {
        if (m_unSendCalls > 1000 && m_unSendCalls % 500 == 0) LOGE("Rtp playload len is too large %d", blockLen);
        return 0;
    }
    PacketBuffer* b = m_pWorkBuf;
    b->nDataLen = blockLen;
    b->usDataLen = uint16_t(blockLen);
    memcpy(b->Data(), block, size_t(blockLen));
    b->ucPayloadType = uint8_t(payloadType);
    b->ucMarker = 0;
    // The sequence goes to the encoder by address, so it may take further numbers from it for its
    // own packets.
    b->usSeq = m_usSeq++;
    b->unTimestamp = m_clock.NowMs();
    if (FecEncode_encode(this, b, &m_usSeq, extra, frameCount, frameIndex) < 0) {
        if (m_unSendCalls % 500 == 0) LOGE("FecEncode_encode failed!");
        return 0;
    }
    return 1;
}

int CQvRTPBase::SendPacket(PacketBuffer* pkt, PacketBuffer* copy, int extra) {
    if (!pkt) {
        LOGE("Point is NULL!");
        return -1;
    }
    // The FEC group, size and position go to the peer in one 32-bit RTP header extension.
    uint8_t ext[4] = {pkt->ucFecGroup, pkt->ucFecSize, pkt->ucFecPos, 0};
    RtpPara p{};
    p.timestamp = pkt->unTimestamp;
    p.marker = pkt->ucMarker;
    p.payload_type = pkt->ucPayloadType;
    p.csrc_count = 0;
    p.ext_profile = RTP_EXT_PROFILE_FEC;
    p.ext_len = 1;
    p.ext_data = ext;
    p.seq = pkt->usSeq;
    uint8_t* copyTo = (copy && copy != pkt) ? copy->Data() : nullptr;
    // The buffer keeps MAX_HEADER_LEN bytes ahead of the data, where the RTP header is written in
    // place.
    int r = CQvRtp::SendPacket(&p, pkt->Data() - MAX_HEADER_LEN, copyTo, MAX_HEADER_LEN + pkt->nDataLen, extra);
    if (r < 0) return -1;
    // Only a distinct copy buffer gets the datagram and its header length; a copy equal to pkt is
    // ignored.
    if (copyTo) {
        copy->nRtpHeadLen = p.header_len;
        copy->nDataLen = p.header_len + pkt->nDataLen;
    }
    m_unSendBytes += uint32_t(pkt->nDataLen + MAX_HEADER_LEN);
    // The rate window opens at the first packet's time; a timestamp of 0 reopens it.
    if (m_unSendWindowStart == 0) m_unSendWindowStart = pkt->unTimestamp;
    uint32_t elapsed = pkt->unTimestamp - m_unSendWindowStart;
    // Once more than 400 ms have passed the rate is bytes * 8000 / (ms * 1024), in kbit/s: 51200
    // bytes over 500 ms give 800. Header bytes count at MAX_HEADER_LEN, not the real length.
    if (elapsed > 400) {
        m_fSendRate = float(double(m_unSendBytes) * 8000.0 / (double(elapsed) * 1024.0));
        m_unSendWindowStart = pkt->unTimestamp;
        m_unSendBytes = 0;
    }
    return 0;
}

int CQvRTPBase::ResendPacket(const uint8_t* datagram, int len, int extra) {
    // Sends an already built datagram as is: 0 on success, -1 on failure.
    return SendRawPacket(datagram, len, extra) < 0 ? -1 : 0;
}

void CQvRTPBase::OnDecodedPacket(PacketBuffer* pkt) {
    // Parity packets carry no block for the receiver, so only data packets are counted and
    // delivered.
    if (!pkt || pkt->ucPayloadType == RTP_PT_FEC) return;
    ++m_ullDelivered;
    OnRecvPayload(pkt->nDataLen, pkt->Data());
}

// Gives null once Stop has released the pool.
PacketBuffer* CQvRTPBase::TakeFreePacket() { return m_pPool ? getFreePacketBuffer(m_pPool) : nullptr; }

void CQvRTPBase::OnPacketOut(PacketBuffer* pkt) {
    if (pkt) FecDecode_Decode(this, pkt);
}
// A null packet always counts as needed.
int CQvRTPBase::NeedPacket(PacketBuffer* pkt) { return pkt ? FecDecode_NeedPacket(pkt, this) : 1; }
int CQvRTPBase::CannotRecover(PacketBuffer* pkt) { return FecDecode_cannotRecover(pkt, this); }
void CQvRTPBase::RequestRetrans(uint16_t first, uint16_t last) {
    if (m_pRetransObj) m_pRetransObj->RequestRetrans(first, last);
}
// Without a retransmission object the round trip reads as 0.
int CQvRTPBase::GetRtt() { return m_pRetransObj ? m_pRetransObj->GetRtt() : 0; }
void CQvRTPBase::OnRecvPayload(int len, const uint8_t* block) {
    if (m_pRecvObj)
        m_pRecvObj->OnRecvData(len, block);
    else
        LOGE("Point is NULL!");
}

void CQvRTPBase::LogInvalidCount(uint32_t total) const {
    LOGW("%s: %u invalid datagrams so far, noted at most once a second!", m_szName, total);
}

int CQvRTPBase::RecvRtpPacket(const uint8_t* data, int len, bool untrusted) {
    // Returns -1 for a stopped channel or a bad datagram, 0 for one taken without vouching for it,
    // and 1 for one whose block passes IsAcceptableBlock.
    if (m_bStopped.load() || !m_pPool) return -1;
    PacketBuffer* b = getFreePacketBuffer(m_pPool);
    if (!b) {
        LOGE("getFreePacketBuffer failed for Rtp recv!!");
        // The window is still processed when no buffer is free.
        MDQosProcess(this);
        return -1;
    }
    RtpPara p{};
    // Parsed quietly first; NoteInvalid replays the parse with logging only when the invalid note
    // lets it through.
    if (CQvRtp::RecvPacket(this, data, len, &p, false) != 0) {
        PacketBuffer_Release(b);
        NoteInvalid([&] { CQvRtp::RecvPacket(this, data, len, &p, true); });
        return -1;
    }
    // At least 12 bytes of fixed RTP header, and no more than the buffer's capacity plus that
    // header.
    if (len <= 11 || len > int(b->unCapacity) + 12 || CQvRtp::LoadPacketBuffer(b, &p, data, len) != 0) {
        const int capacity = int(b->unCapacity);
        PacketBuffer_Release(b);
        NoteInvalid([&] {
            LOGE("RTP packet invalid, tRtpPara.len:%d, nDataBufSize:%d, headsize:%d", len, capacity, 12);
        });
        return -1;
    }
    // An RTP packet with no payload is dropped as done, not as an error.
    if (b->nDataLen == 0) {
        PacketBuffer_Release(b);
        return 0;
    }
    // Judged before the window takes the buffer (it may hand it on and release it at once).
    // FEC parity carries no block of its own: it may fill a gap, but vouches for nothing.
    bool vouched = b->ucPayloadType != RTP_PT_FEC && IsAcceptableBlock(int(b->nDataLen), b->Data());
    if (untrusted && !vouched) {
        PacketBuffer_Release(b);
        return 0;
    }
    if (MDPutPacketToQos(this, b) != 0) {
        PacketBuffer_Release(b);
        vouched = false;  // a copy the window already had, or one too old to use
    }
    MDQosProcess(this);
    return vouched ? 1 : 0;
}

// ---------------------------------------------------------------- CQvRTPSliceCommn

CQvRTPSliceCommn::CQvRTPSliceCommn(uint32_t storeSize, int payloadType, const char* name, IQvClock* clock,
                                   IQvRandom* random)
    : CQvRTPBase(storeSize, payloadType, name, clock),
      m_nSlicePayloadType(payloadType),
      m_random(random ? *random : QvKernelRandom()) {
    // The wake event lets Stop cut short a pacing wait in SmoothSendProc.
    m_event.SetName("DefaultName");
    m_event.Create();
    // Seeds rand() for Nonce once in the process, from the wall clock.
    std::call_once(g_seedOnce, [] { srand(unsigned(time(nullptr))); });
}

CQvRTPSliceCommn::~CQvRTPSliceCommn() {
    CQvRTPSliceCommn::Stop();
    m_event.Close();
}

bool CQvRTPSliceCommn::Create(int recvType, CQvCommReciveProcess* recv, CQvNeedRemoteRetransRequestBase* retrans,
                              SendFunc fn, void* user) {
    // All of these reset on each Create, so a new connection starts with no peer report, no RTT
    // and automatic FEC off.
    m_bAutoFec = 0;
    m_ucFecOffset = 0;
    // Until a report arrives, the peer's loss reads 100.
    m_nRemoteLoss = 100;
    m_bReportSeen = 0;
    m_ullRtt = 0;
    {
        std::lock_guard<std::mutex> lock(m_reportLock);
        m_peerReport = PeerReport{};
        // Dropping the kept send times means no echo of an earlier connection's report can time a
        // round trip on this one.
        m_sent.Release();
    }
    m_unFrameCounter = 0;
    m_bFirstBlock = 1;
    m_unBytes = 0;
    m_nRecvType = recvType;
    // recvType 1 slices a message over blocks with a frame header and reassembles on receipt; it
    // needs the frame buffer and a queue thread that paces sends.
    if (recvType == 1) {
        m_pFrameBuf = QvCallocPtr<uint8_t>(QV_FRAME_BUFFER_SIZE);
        if (!m_pFrameBuf) {
            LOGE("m_pFrameDecStreamBuf calloc failed");
            return false;
        }
        m_unStep = 0;
        m_unFrameStart = 0;
        m_unLag = 0;
        m_bInTime = 1;
        m_lagNote.Reset();
        m_event.Reset();
        m_pSendQueue = std::make_unique<CQvThreadProcessData2>(SmoothSendProc, this);
    }
    // If the base fails, the queue and frame buffer go too, so a failed Create leaves nothing of
    // FUA mode behind.
    if (!CQvRTPBase::Create(recv, retrans, fn, user)) {
        m_pSendQueue.reset();
        m_pFrameBuf.reset();
        return false;
    }
    return true;
}

void CQvRTPSliceCommn::Stop() {
    // Posted first so a pacing wait ends before the queue is torn down.
    m_event.Post();
    m_pSendQueue.reset();
    CQvRTPBase::Stop();
    m_pFrameBuf.reset();
    std::lock_guard<std::mutex> lock(m_reportLock);
    // Done under the report lock, as Keep, Find and SendTimeAt read the slots under it.
    m_sent.Release();
}

int CQvRTPSliceCommn::SendData(int len, const uint8_t* data, int frameCount, int frameIndex) {
    if (!data || len <= 0) return 0;
    // Plain mode sends the whole message as one block, at once, on the caller's thread.
    if (m_nRecvType == 0) {
        if (len > RECIVE_BLOCK_SIZE) {
            LOGE("Send Size:%d large than RECIVE_BLOCK_SIZE!!!!!!!!!!!!!!!!!!", len);
            return 0;
        }
        uint8_t blk[QV_NET_BLOCK_HEADER + RECIVE_BLOCK_SIZE];
        int n = QvBuildNetBlock(blk, QV_NET_BLOCK_MAGIC, data, uint32_t(len), Nonce());
        return SendPayload(n, blk, 0, m_nSlicePayloadType, frameCount, frameIndex) == 1 ? 1 : 0;
    }
    // Each call gets a new frame number; SmoothSendProc compares it with the counter to see how
    // many frames wait behind.
    uint32_t frame = ++m_unFrameCounter;
    // Rounds up: a message of 2 * RECIVE_BLOCK_SIZE + 100 bytes goes as 3 blocks, the last of 100.
    uint32_t n = uint32_t((len + RECIVE_BLOCK_SIZE - 1) / RECIVE_BLOCK_SIZE);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t chunk = (i + 1 == n) ? uint32_t(len) - RECIVE_BLOCK_SIZE * (n - 1) : RECIVE_BLOCK_SIZE;
        uint8_t blk[QV_FUA_BLOCK_HEADER + RECIVE_BLOCK_SIZE];
        // FUA header: CRC at 0, magic at 4, chunk length at 8, frame at 12, count at 16, index at
        // 20, nonce at 24; the CRC covers only the nonce.
        QvPutLe32(blk + 4, QV_NET_BLOCK_MAGIC);
        QvPutLe32(blk + 8, chunk);
        QvPutLe32(blk + 12, frame);
        QvPutLe32(blk + 16, n);
        QvPutLe32(blk + 20, i);
        QvPutLe32(blk + 24, Nonce());
        QvPutLe32(blk, QvNetBlockCrc(blk + 24, 4));
        memcpy(blk + QV_FUA_BLOCK_HEADER, data + size_t(i) * RECIVE_BLOCK_SIZE, chunk);
        // With a queue the block is sent later by SmoothSendProc; without one it is sent here,
        // unpaced.
        if (m_pSendQueue)
            m_pSendQueue->PostPackMessage(int(chunk + QV_FUA_BLOCK_HEADER), blk);
        else
            SendPayload(int(chunk + QV_FUA_BLOCK_HEADER), blk, 0, m_nSlicePayloadType, int(n), int(i));
    }
    // Returns 1 once every block is queued or sent, whatever each send did.
    return 1;
}

int CQvRTPSliceCommn::SmoothSendProc(int len, unsigned char* blk, void* user) {
    auto* self = static_cast<CQvRTPSliceCommn*>(user);
    // Reads the frame, count and index back from the FUA header that SendData wrote.
    if (!self || !blk || len < QV_FUA_BLOCK_HEADER) return 0;
    uint32_t frame = QvGetLe32(blk + 12), count = QvGetLe32(blk + 16), index = QvGetLe32(blk + 20);
    uint32_t interval = self->m_unFrameInterval.load();
    bool pace = interval > QV_PACING_SLOT_MS;
    // Each frame's schedule is set at its first block; a frame after one that fell behind gets
    // step 0, so it goes out without waits.
    if (pace && index == 0) {
        if (self->m_bInTime) {
            self->m_unFrameStart = self->m_clock.NowMs();
            self->m_unStep = QvPacingStep(count, interval, self->m_unLag);
        } else {
            self->m_unStep = 0;
        }
    }
    self->SendPayload(len, blk, 1, self->m_nSlicePayloadType, int(count), int(index));
    if (!pace) return 0;
    int target = QvPacingWaitPoint(index, self->m_unStep, count);
    if (target >= 0) {
        uint32_t elapsed = self->m_clock.NowMs() - self->m_unFrameStart;
        // Waits only when ahead of schedule, at most QV_PACING_MAX_WAIT_MS, and on m_event so that
        // Stop can wake it.
        if (uint32_t(target) > elapsed) {
            uint32_t w = uint32_t(target) - elapsed;
            self->m_clock.WaitMs(self->m_event, w > QV_PACING_MAX_WAIT_MS ? QV_PACING_MAX_WAIT_MS : w);
        }
    }
    // At the last block, time past the interval becomes the lag that shrinks the next frame's
    // spread.
    if (index + 1 == count) {
        uint32_t took = self->m_clock.NowMs() - self->m_unFrameStart;
        self->m_unLag = (self->m_unStep && took > interval) ? took - interval : 0;
        // Frames queued after this one: a counter of 7 while sending frame 4 gives 3, so the next
        // frame is unpaced.
        uint32_t backlog = self->m_unFrameCounter.load() - frame;
        self->m_bInTime = backlog <= 2;
        uint32_t lagging = 0;
        if (QvCountSendLag(self->m_lagNote, self->m_clock.NowMs(), backlog, &lagging))
            LOGW(QV_SEND_LAG_LINE, int(backlog), lagging, lagging == 1 ? "" : "s");
    }
    return 0;
}

void CQvRTPSliceCommn::SetFrameRateForSmoother(uint32_t fps) {
    if (fps == 0) {
        LOGE("SetFrameRateForSmoother with invalid framerate:%d!", int(fps));
        return;
    }
    // 30 fps gives 33 ms. Above 1000 fps the interval is 0, which turns pacing off.
    m_unFrameInterval = 1000 / fps;
    LOGI("SetFrameRateForSmoother with framerate:%d!", int(fps));
}

bool CQvRTPSliceCommn::SetFecRedundancy(int percent) {
    if (percent < 10 || percent > 100) {
        LOGE("SetFecRedundancy failed with invalid param:%d", percent);
        return false;
    }
    // Sets both the working and the configured level; in manual mode HandleReport returns to the
    // configured one.
    m_ucFecCurrent = uint8_t(percent);
    m_ucFecConfigured = uint8_t(percent);
    uint8_t v = uint8_t(percent);
    FecEncode_SetParam(&v, this, FEC_PARAM_REDUNDANCY);
    return true;
}

bool CQvRTPSliceCommn::SetFecGroupSize(int k) {
    if (k < 8 || k > 76) {
        LOGE("SetFecGroupSize failed with invalid param:%d", k);
        return false;
    }
    uint8_t v = uint8_t(k);
    FecEncode_SetParam(&v, this, FEC_PARAM_GROUP_SIZE);
    return true;
}

void CQvRTPSliceCommn::SetIdrRequestCallback(IdrRequestFunc fn, void* user) {
    // The user value is stored before the function, so a caller that loads the new function then
    // loads its user finds that user or a later one.
    m_pIdrUser = user;
    m_fnIdr = fn;
}
void CQvRTPSliceCommn::SetLossCallback(LossFunc fn, void* user) {
    m_pLossUser = user;
    m_fnLoss = fn;
}
void CQvRTPSliceCommn::NotifyIdrRequest() {
    if (IdrRequestFunc f = m_fnIdr.load()) f(m_pIdrUser.load());
}
void CQvRTPSliceCommn::OnUnrecoverableLoss() {
    if (LossFunc f = m_fnLoss.load()) f(m_pLossUser.load());
}

int CQvRTPSliceCommn::GetRttMs() const {
    uint64_t v = m_ullRtt.load();
    // m_ullRtt keeps seconds high and microseconds low: 1 s and 250000 us read as 1250 ms.
    return int((v >> 32) * 1000 + (v & 0xffffffffu) / 1000);
}

int CQvRTPSliceCommn::GetResendRttMs() {
    // 0 means no round trip yet; a measured one below a millisecond reads as 1, so it is never
    // taken for none.
    if (m_ullRtt.load() == 0) return 0;
    const int ms = GetRttMs();
    return ms > 0 ? ms : 1;
}

// Report words: 0 the peer's loss in percent, 1-2 its send time, 3-4 when our last report reached
// it on that same scale, 5-6 the send time of ours it echoes.
void CQvRTPSliceCommn::HandleReport(const uint32_t* w, uint32_t nowMs) {
    m_nRemoteLoss = int(w[0]);
    int current = m_ucFecCurrent.load();
    int target;
    // Automatic mode picks 30, 40 or 50 by loss band; a loss of 100 or more keeps the current
    // level.
    if (m_bAutoFec.load()) {
        if (w[0] <= 15)
            target = 30;
        else if (w[0] <= 25)
            target = 40;
        else if (w[0] <= 99)
            target = 50;
        else
            target = current;
    } else {
        target = m_ucFecConfigured.load();
    }
    target += m_ucFecOffset.load();
    if (target > 100) target = 100;
    if (target != current) {
        // Rises apply at once, falls at most 10 a report: from 50, a loss of 10 aims at 30 and
        // gets 40.
        if (current > 10 && target < current - 10) target = current - 10;
        LOGI("Remote Lost packet ratio: %d, Change Redundancy from %d to %d!", int(w[0]), current, target);
        m_ucFecCurrent = uint8_t(target);
        uint8_t v = uint8_t(target);
        FecEncode_SetParam(&v, this, FEC_PARAM_REDUNDANCY);
    }
    {
        const PeerReport peer{true, nowMs, PackTime(w[1], w[2])};
        std::lock_guard<std::mutex> lock(m_reportLock);
        m_peerReport = peer;
    }
    // Only an echo of a report we sent times a round trip: the time it went is kept with it.
    uint32_t sinceSent = 0;
    // Needs the peer to have had one of our reports, a send time of its own, and an echo of a send
    // time we still keep within the echo window.
    if ((w[3] || w[4]) && (w[1] || w[2]) && JudgeEcho(w[5], w[6], nowMs, &sinceSent) == ReportEcho::kRecent) {
        int64_t sinceOurs = int64_t(sinceSent) * 1000;
        // The peer's hold time comes from its two words on one scale, so its clock's offset
        // cancels: sent 120 ms ago and held 20 ms gives an RTT of 100000 us.
        int64_t held = ToUs(w[1], w[2]) - ToUs(w[3], w[4]);
        int64_t rtt = sinceOurs - held;
        // A negative hold or round trip is dropped and the last RTT kept.
        if (held >= 0 && rtt >= 0) m_ullRtt = PackTime(uint32_t(rtt / 1000000), uint32_t(rtt % 1000000));
    }
    m_bReportSeen = 1;
}

// Returns the block's magic, or 0 if any check fails; the header size depends on the mode, so both
// ends must use the same mode.
uint32_t CQvRTPSliceCommn::CheckBlock(int len, const uint8_t* block, bool log) const {
    int hdr = m_nRecvType == 1 ? QV_FUA_BLOCK_HEADER : QV_NET_BLOCK_HEADER;
    if (!block || len < hdr) {
        if (log) LOGE("Recv invalid packet!, Len:%d", len);
        return 0;
    }
    uint32_t crc = QvGetLe32(block);
    // The CRC is checked over the nonce, the last four bytes of the header in either mode.
    uint32_t calc = QvNetBlockCrc(block + hdr - 4, 4);
    uint32_t blen = QvGetLe32(block + 8);
    if (crc != calc) {
        if (log) {
            LOGE("check error. block crc=%d, computer crc=%d!!!", int(crc), int(calc));
            LOGE("Recv invalid packet!, Len:%d", int(blen));
        }
        return 0;
    }
    uint32_t magic = QvGetLe32(block + 4);
    // The length field must lie within this datagram: never read bytes of an earlier one.
    if (blen > RECIVE_BLOCK_SIZE || int64_t(blen) > int64_t(len) - hdr ||
        (magic == QV_REPORT_MAGIC && blen < QV_REPORT_WORDS_LEN)) {
        if (log) LOGE("Recv invalid packet!, Len:%d", int(blen));
        return 0;
    }
    if (magic != QV_NET_BLOCK_MAGIC && magic != QV_REPORT_MAGIC) {
        if (log) LOGE("Recv Type invalid:%d, Our System donot support this type!!", int(magic));
        return 0;
    }
    return magic;
}

bool CQvRTPSliceCommn::IsAcceptableBlock(int len, const uint8_t* block) {
    uint32_t magic = CheckBlock(len, block, false);
    // A well-formed report needs no data check.
    if (magic == QV_REPORT_MAGIC) return true;
    if (magic != QV_NET_BLOCK_MAGIC) return false;
    BlockDataCheck check = m_fnDataCheck.load();
    int hdr = m_nRecvType == 1 ? QV_FUA_BLOCK_HEADER : QV_NET_BLOCK_HEADER;
    // Without a data-check callback, any well-formed data block is accepted.
    return !check || check(int(QvGetLe32(block + 8)), block + hdr);
}

void CQvRTPSliceCommn::OnRecvPayload(int len, const uint8_t* block) {
    uint32_t magic = CheckBlock(len, block, false);
    if (!magic) {
        // Checked quietly first; the logging check runs only when the invalid note lets it.
        NoteInvalid([&] { CheckBlock(len, block, true); });
        return;
    }
    int hdr = m_nRecvType == 1 ? QV_FUA_BLOCK_HEADER : QV_NET_BLOCK_HEADER;
    uint32_t blen = QvGetLe32(block + 8);
    const uint8_t* data = block + hdr;
    if (magic == QV_NET_BLOCK_MAGIC) {
        if (m_nRecvType == 0) {
            CQvRTPBase::OnRecvPayload(int(blen), data);
            return;
        }
        if (!m_pFrameBuf) {
            LOGE("Fua mode but memory needed is not malloc!!");
            return;
        }
        DeliverFuaBlock(data, QvGetLe32(block + 12), QvGetLe32(block + 16), QvGetLe32(block + 20), blen);
        return;
    }
    // CheckBlock has made sure the report's words all lie within this block.
    uint32_t w[7];
    for (int i = 0; i < 7; ++i) w[i] = QvGetLe32(data + 4 * i);
    HandleReport(w, m_clock.NowMs());
}

// Joins a frame's blocks in the frame buffer and passes each frame up once; lost blocks leave
// gaps, but what arrived is still delivered.
void CQvRTPSliceCommn::DeliverFuaBlock(const uint8_t* data, uint32_t f, uint32_t n, uint32_t i, uint32_t len) {
    uint8_t* const frame = m_pFrameBuf.get();
    if (m_bFirstBlock) {
        // Until one arrives, only a frame's first block can start assembly.
        if (i != 0) return;
        memcpy(frame, data, len);
        m_unCurFrame = f;
        m_unCount = n;
        m_unLastIndex = i;
        m_unBytes = len;
        m_bFirstBlock = 0;
    } else if (f == m_unCurFrame) {
        // Appends only a later index below the count that still fits the buffer; anything else is
        // logged and skipped, but its index is still recorded.
        if (m_unLastIndex < i && i < n && m_unBytes + len <= QV_FRAME_BUFFER_SIZE) {
            if (i != m_unLastIndex + 1)
                LOGD("packet lost, last packet:%d %d %d, curr packet:%d %d %d", int(m_unCurFrame), int(m_unCount),
                     int(m_unLastIndex), int(f), int(n), int(i));
            memcpy(frame + m_unBytes, data, len);
            m_unBytes += len;
        } else {
            LOGE("packet invalid, last packet:%d %d %d, curr packet:%d %d %d", int(m_unCurFrame), int(m_unCount),
                 int(m_unLastIndex), int(f), int(n), int(i));
        }
        m_unCount = n;
        m_unLastIndex = i;
    } else {
        // A block of another frame flushes what was gathered of the last one, however incomplete.
        if (m_unBytes) {
            if (m_unLastIndex + 1 != m_unCount)
                LOGE("packet lost, last packet:%d %d %d, curr packet:%d %d %d", int(m_unCurFrame), int(m_unCount),
                     int(m_unLastIndex), int(f), int(n), int(i));
            CQvRTPBase::OnRecvPayload(int(m_unBytes), frame);
            m_unBytes = 0;
        }
        if (i != 0 || f != m_unCurFrame + 1)
            LOGE("packet lost, last packet:%d %d %d, curr packet:%d %d %d", int(m_unCurFrame), int(m_unCount),
                 int(m_unLastIndex), int(f), int(n), int(i));
        memcpy(frame, data, len);
        m_unBytes = len;
        m_unCurFrame = f;
        m_unCount = n;
        m_unLastIndex = i;
    }
    // The last index delivers at once: blocks 0, 1 and 3 of a four-block frame go up when 3
    // arrives, the gap logged.
    if (i + 1 == n && m_unBytes) {
        CQvRTPBase::OnRecvPayload(int(m_unBytes), frame);
        m_unBytes = 0;
    }
}

ReportEcho CQvRTPSliceCommn::ReadReportEcho(const uint8_t* datagram, int len, uint32_t nowMs, uint32_t* ageMs) const {
    RtpPara p{};
    // Used on a raw datagram: anything that is not a well-formed report gives kNoReport.
    if (!datagram || CQvRtp::ParseHeader(&p, datagram, this, len, false) != 0 || p.payload_type != RTP_PT_REPORT)
        return ReportEcho::kNoReport;
    const uint8_t* block = datagram + p.header_len;
    const int blockLen = len - p.header_len;
    if (CheckBlock(blockLen, block, false) != QV_REPORT_MAGIC) return ReportEcho::kNoReport;
    const uint8_t* words = block + (m_nRecvType == 1 ? QV_FUA_BLOCK_HEADER : QV_NET_BLOCK_HEADER);
    uint32_t age = 0;
    // Offsets 20 and 24 hold report words 5 and 6, the send time the peer echoes.
    const ReportEcho echo = JudgeEcho(QvGetLe32(words + 20), QvGetLe32(words + 24), nowMs, &age);
    if (ageMs) *ageMs = age;
    return echo;
}

ReportEcho CQvRTPSliceCommn::JudgeEcho(uint32_t sec, uint32_t usec, uint32_t nowMs, uint32_t* ageMs) const {
    // A zero echo means the peer had none of our reports; microseconds out of range cannot be one
    // of ours.
    if (sec == 0 && usec == 0) return ReportEcho::kNothing;
    if (usec >= 1000000) return ReportEcho::kUnknown;
    uint32_t ms = 0;
    {
        std::lock_guard<std::mutex> lock(m_reportLock);
        if (!m_sent.Find(uint64_t(sec) * 1000000 + usec, &ms)) return ReportEcho::kUnknown;
    }
    const uint32_t age = nowMs - ms;
    // Ages are taken modulo 2^32, so a time a little ahead wraps into the top half.
    if (age >= 0x80000000u) return ReportEcho::kUnknown;  // a time still to come
    *ageMs = age;
    return age > QV_REPORT_ECHO_WINDOW_MS ? ReportEcho::kTooOld : ReportEcho::kRecent;
}

bool CQvRTPSliceCommn::LastReportSendTime(uint32_t* sec, uint32_t* usec) const {
    std::lock_guard<std::mutex> lock(m_reportLock);
    // False until a report has gone out with slots in place.
    if (!m_sent.any || !m_sent.slots) return false;
    const uint64_t sent = PackUs(m_sent.SendTimeAt(m_sent.newest));
    *sec = uint32_t(sent >> 32);
    *usec = uint32_t(sent);
    return true;
}

void CQvRTPSliceCommn::SentTimes::Release() {
    slots.reset();
    newest = 0;
    any = false;
    noRoom = false;
}

// Returns the send time for a report going at ms, keeping it so Find can map it back. Each slot
// covers one 2 ms period, and the slots reach back QV_REPORT_SENT_SLOTS periods.
uint64_t CQvRTPSliceCommn::SentTimes::Keep(uint32_t ms, IQvRandom& random) {
    const uint32_t period = ms / QV_REPORT_SLOT_MS;
    const uint32_t slot = period % QV_REPORT_SENT_SLOTS;
    const uint32_t at = (ms % QV_REPORT_SLOT_MS) << kSlotMsShift;
    if (!slots) {
        slots = QvMapAllocPtr<uint32_t>(QV_REPORT_SENT_SLOTS);  // zero-filled
        // Without room, one log, then a random time is still sent; with no slots, Find matches
        // nothing.
        if (!slots) {
            if (!std::exchange(noRoom, true))
                LOGE("no room for the send times of the channel's reports: a move cannot be proved by them");
            return SendTimeUs(uint32_t(random.Bits()), slot);
        }
    }
    uint32_t* const s = slots.get();
    // Periods passed since the newest report, modulo 2^31: newest at 100 ms and now 107 ms gives
    // 3, clearing the slots of periods 51 to 53.
    const uint32_t ahead = (period - newest / QV_REPORT_SLOT_MS) & kPeriodMask;
    // On the first report, or after a gap of a full round of slots, every slot is cleared, so no
    // secret from a period that long ago can match.
    if (!any || ahead >= QV_REPORT_SENT_SLOTS) {
        std::fill(s, s + QV_REPORT_SENT_SLOTS, 0u);
    } else {
        for (uint32_t t = 1; t <= ahead; ++t) s[(period - ahead + t) % QV_REPORT_SENT_SLOTS] = 0;
    }
    newest = ms;
    any = true;
    uint32_t& word = s[slot];
    // A new secret only for a slot unused in this round; later reports in the same period keep it,
    // and only the millisecond bit moves.
    if (!word) word = kSlotUsed | (uint32_t(random.Bits()) & kSecretMask);
    word = (word & ~(uint32_t(1) << kSlotMsShift)) | at;
    return SendTimeUs(word, slot);
}

bool CQvRTPSliceCommn::SentTimes::Find(uint64_t us, uint32_t* ms) const {
    // No match before any report, without slots, or outside the range of send times.
    if (!any || !slots || us < kSendTimeBase || us - kSendTimeBase >= kSendTimeSpan) return false;
    const uint64_t v = us - kSendTimeBase;
    // The low 14 bits are the slot, the rest must equal that slot's secret.
    const uint32_t slot = uint32_t(v % QV_REPORT_SENT_SLOTS);
    const uint32_t word = slots.get()[slot];
    if (!(word & kSlotUsed) || (word & kSecretMask) != uint32_t(v >> kSlotBits)) return false;
    // The slot holds the latest period of its number up to the newest report's; its report
    // went last at the millisecond of that period it holds.
    const uint32_t newestPeriod = newest / QV_REPORT_SLOT_MS;
    // The latest period of that slot at or before the newest: newest period 20000 maps slot 3000
    // to 20000 - (17000 % 16384), that is 19384.
    const uint32_t period = (newestPeriod - ((newestPeriod - slot) % QV_REPORT_SENT_SLOTS)) & kPeriodMask;
    *ms = period * QV_REPORT_SLOT_MS + ((word & ~kSlotUsed) >> kSlotMsShift);
    return true;
}

uint64_t CQvRTPSliceCommn::SentTimes::SendTimeAt(uint32_t ms) const {
    // Callers check that slots exist before calling.
    const uint32_t slot = ms / QV_REPORT_SLOT_MS % QV_REPORT_SENT_SLOTS;
    return SendTimeUs(slots.get()[slot], slot);
}

void CQvRTPSliceCommn::SendReport() {
    uint32_t w[7];
    // The loss ratio goes out scaled by 100, the percent that HandleReport bands on.
    w[0] = uint32_t(GetLossRatio() * 100.0f);
    uint32_t now = 0;
    uint64_t sent = 0;
    PeerReport peer;
    {
        std::lock_guard<std::mutex> lock(m_reportLock);
        // The clock is read under the lock, so the reports kept go in the order of their times.
        // However many requests make reports, each keeps its send time for the whole window.
        now = m_clock.NowMs();
        sent = m_sent.Keep(now, m_random);
        peer = m_peerReport;
    }
    const uint64_t sentAt = PackUs(sent);
    w[1] = uint32_t(sentAt >> 32);
    w[2] = uint32_t(sentAt);
    // What the send time adds to the clock, the time the peer's report came gets too.
    const uint64_t came = peer.came ? PackUs(sent - uint64_t(now - peer.cameAtMs) * 1000) : 0;
    w[3] = uint32_t(came >> 32);
    w[4] = uint32_t(came);
    w[5] = uint32_t(peer.sentAt >> 32);
    w[6] = uint32_t(peer.sentAt);
    uint8_t words[QV_REPORT_WORDS_LEN];
    for (int i = 0; i < 7; ++i) QvPutLe32(words + 4 * i, w[i]);
    uint8_t blk[QV_FUA_BLOCK_HEADER + QV_REPORT_WORDS_LEN];
    int n;
    // FUA mode gives reports frame, count and index of 0; with a count of 0 the last-index check
    // in DeliverFuaBlock never matches.
    if (m_nRecvType == 1) {
        QvPutLe32(blk + 4, QV_REPORT_MAGIC);
        QvPutLe32(blk + 8, QV_REPORT_WORDS_LEN);
        QvPutLe32(blk + 12, 0);
        QvPutLe32(blk + 16, 0);
        QvPutLe32(blk + 20, 0);
        QvPutLe32(blk + 24, Nonce());
        QvPutLe32(blk, QvNetBlockCrc(blk + 24, 4));
        memcpy(blk + QV_FUA_BLOCK_HEADER, words, QV_REPORT_WORDS_LEN);
        n = QV_FUA_BLOCK_HEADER + QV_REPORT_WORDS_LEN;
    } else {
        n = QvBuildNetBlock(blk, QV_REPORT_MAGIC, words, QV_REPORT_WORDS_LEN, Nonce());
    }
    // Reports use their own payload type, so ReadReportEcho can pick them out of raw datagrams.
    SendPayload(n, blk, 1, RTP_PT_REPORT, 0, 0);
}
