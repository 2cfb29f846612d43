// FEC encoder of a transport channel: groups outgoing RTP packets, marks them with the
// FEC extension bytes, sends the group's parity packets after its k-th packet, keeps the
// store of sent packets and serves the peer's resend and key-frame requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "QvClock.h"
#include "QvCommon.h"
#include "QvNoteLimit.h"
#include "QvPacketBufman.h"
#include "QvVanderEnc.h"

enum {
    MAX_GROUP_SIZE = 76,
    MIN_GROUP_SIZE = 8,
    FEC_DEFAULT_GROUP_SIZE = 28,
    FEC_DEFAULT_REDUNDANCY = 30,
    FEC_WATERMARK_LEN = 8,
    FEC_PARITY_HEADER_LEN = 7,
    MAX_FEC_SRC_PKT_LEN = 2013,        // payloads of this size or more are not protected
    FEC_NACK_RING_SIZE = 20,
    FEC_STORE_DATAGRAM_LEN = 2050,
    FEC_VIDEO_STORE_CAPACITY = 900,
    FEC_PARAM_REDUNDANCY = 0,
    FEC_PARAM_GROUP_SIZE = 1,
};

// The resend budget. A stored packet goes again at most once per round trip (this long while
// no round trip is known), and the bytes resent in any one second (any FEC_RESEND_SPAN_MS
// consecutive milliseconds of the clock) stay within the media send rate, but never below the
// floor (128 kbit/s, under the smallest usual media rate), so that a receiver recovering real
// loss before the first rate is measured still gets its packets.
// Key-frame requests are passed on at most once in FEC_KEY_FRAME_INTERVAL_MS, or in a round
// trip when that is longer, but at least once in FEC_KEY_FRAME_MAX_INTERVAL_MS; the others
// are counted.
enum : uint32_t {
    FEC_RESEND_DEFAULT_RTT_MS = 100,
    FEC_RESEND_SPAN_MS = 1000,
    FEC_RESEND_FLOOR_BYTES_PER_SEC = 16384,
    FEC_KEY_FRAME_INTERVAL_MS = 500,
    FEC_KEY_FRAME_MAX_INTERVAL_MS = 1000,
};

// The bytes resent in the last FEC_RESEND_SPAN_MS milliseconds, one entry a millisecond of
// the clock: a ring whose entry `pos` is the millisecond `at`.
struct FecResendSpan {
    uint32_t perMs[FEC_RESEND_SPAN_MS];
    uint32_t total;           // the sum of perMs
    uint32_t at;
    uint32_t pos;
    int32_t bStarted;         // 0 until the first resend request is served (the span starts then)
};

// The marker appended behind every source symbol; the decoder finds a rebuilt packet's
// length by it.
extern const uint8_t g_QvFecWatermark[FEC_WATERMARK_LEN];

// The request record (20 bytes on the wire, little-endian fields).
enum {
    FEC_REQUEST_MAGIC = 0xfabc1234u,
    FEC_REQUEST_RETRANS = 0,
    FEC_REQUEST_IDR = 1,
    FEC_REQUEST_LEN = 20,
};
struct QvNackRequest {
    uint32_t unMagic;
    uint32_t unCounter;
    uint32_t unType;
    uint32_t unLive;          // 1 for a live request; 0 marks an empty ring entry
    uint16_t usFirst;
    uint16_t usLast;
};
// Reads / writes the wire form (20 bytes).
void QvNackRequest_Parse(const uint8_t* in, QvNackRequest* out);
void QvNackRequest_Write(const QvNackRequest* in, uint8_t* out);

// One entry of the store of sent packets.
struct T_LocalSaveRtpPacket {
    uint32_t unMagic;         // FEC_REQUEST_MAGIC when the entry holds a packet
    uint32_t unTime;          // the encoder's clock when stored
    uint32_t unLen;           // datagram length
    uint16_t usSeq;
    uint8_t data[FEC_STORE_DATAGRAM_LEN];   // the datagram as sent, payload type + 100
};
static_assert(sizeof(T_LocalSaveRtpPacket) == 2064, "store entry is 2064 bytes");

struct FecEncGroup {
    FecSymbol src[MAX_GROUP_SIZE];
    FecSymbol parity[MAX_GROUP_SIZE];
    int32_t bStarted;
    int32_t bGroupClosed;     // 1: the next packet opens a new group
    uint16_t usM;
    uint8_t ucRedundancy;
    uint32_t unL;             // largest symbol length of the current group
    uint8_t ucGroupNo;
    uint8_t ucGroupSize;      // configured k
    uint8_t ucPos;
};

class CQvFecEncProcess {
public:
    // The store of sent packets notes each one's time on the clock (null: the machine's).
    explicit CQvFecEncProcess(uint32_t storeCapacity = 0, IQvClock* clock = nullptr);
    virtual ~CQvFecEncProcess();
    CQvFecEncProcess(const CQvFecEncProcess&) = delete;
    CQvFecEncProcess& operator=(const CQvFecEncProcess&) = delete;

    // The peer asked for a key frame (at most once in FEC_KEY_FRAME_INTERVAL_MS or a round
    // trip, never less often than once in FEC_KEY_FRAME_MAX_INTERVAL_MS).
    virtual void NotifyIdrRequest() {}
    // Sends one packet buffer as an RTP datagram; 0 on success. With a copy buffer, the
    // complete datagram sent is written into its data area and its length into nDataLen.
    virtual int SendPacket(PacketBuffer* pkt, PacketBuffer* copy, int extra) = 0;
    // Sends stored datagram bytes as they are; 0 or -1.
    virtual int ResendPacket(const uint8_t* datagram, int len, int extra) = 0;
    // What the resend budget follows: the current media send rate in bytes a second, and the
    // round-trip time to the peer in ms (0: not known), which the key-frame limit follows too.
    virtual uint32_t GetMediaSendBytesPerSec() { return 0; }
    virtual int GetResendRttMs() { return 0; }

    void SetFecEnable(bool on) { m_bFecOn = on ? 1 : 0; }
    void SetDynamicGroup(bool on) { m_nDynamicGroup = on ? 1 : 0; }
    void GetRequestCounts(uint32_t* nack, uint32_t* idr) const {
        *nack = m_unNackReqCount.load();
        *idr = m_unIdrReqCount.load();
    }
    // Stored packets asked for again but not resent, over the budget or within a round trip
    // of their last resend.
    uint32_t GetResendsDropped() const { return m_resendDrops.GetCount(); }
    // Key-frame requests not passed on: within the limit's interval of the last one that was.
    uint32_t GetKeyFrameRequestsHeldBack() const { return m_keyFrameHeld.GetCount(); }

    IQvClock& m_clock;
    FecEncGroup* m_pGroup;
    VanderEnc m_vander;
    uint8_t m_watermark[FEC_WATERMARK_LEN];
    int m_nWatermarkLen;
    QvCriticalSection* m_pEncLock;
    std::atomic<uint8_t> m_bFecOn;
    uint8_t m_ucK;
    T_LocalSaveRtpPacket* m_pStore;
    uint32_t m_unStoreCap;
    uint32_t m_unStorePos;
    QvNackRequest* m_ptNackRequestFromRemote;
    QvNackRequest* m_ptNackRequestRecv;
    uint32_t m_unRecvPos;
    uint32_t m_unReqWritePos;
    uint32_t m_unReqReadPos;
    std::atomic<uint32_t> m_unReqCount;
    QvCriticalSection* m_pReqLock;
    std::atomic<uint32_t> m_unNackReqCount;
    std::atomic<uint32_t> m_unIdrReqCount;
    std::atomic<int32_t> m_nDynamicGroup;
    // Stands in for a group copy buffer when a packet is sent outside a group, so that
    // every sent packet reaches the store.
    PacketBuffer* m_pStoreCopy;
    // Per store entry: when it was last resent (bit 32 set once it was since it was stored,
    // the clock in the low word).
    uint64_t* m_pResentAt;
    // The bytes resent in the last second (only with a store).
    FecResendSpan* m_pResendSpan;
    QvNoteLimit m_resendDrops;
    // When a key-frame request was last passed on (none yet: empty), under m_pReqLock, and
    // the requests held back since.
    std::optional<uint32_t> m_keyFrameAt;
    QvNoteLimit m_keyFrameHeld;
    // Resend requests refused as naming nothing the store holds, and requested packets the
    // store no longer holds.
    QvNoteLimit m_badRequests;
    QvNoteLimit m_missingPackets;
};

void FecEncode_CreateNew(CQvFecEncProcess* enc, uint32_t storeCapacity);
int FecEncode_Start(CQvFecEncProcess* enc);
int FecEncode_Stop(CQvFecEncProcess* enc);
void FecEncode_SetParam(const uint8_t* value, CQvFecEncProcess* enc, int type);
int FecEncode_GetParam(CQvFecEncProcess* enc, uint8_t* value, int type);
// The per-packet entry. seq: the channel's sequence counter (advanced once per parity
// packet). frameCount / frameIndex: packets in the current frame and this one's index.
int FecEncode_encode(CQvFecEncProcess* enc, PacketBuffer* pkt, uint16_t* seq, int extra, int frameCount,
                     int frameIndex);
int FecEncode_SendParity(CQvFecEncProcess* enc, PacketBuffer* last, uint16_t* seq, int extra);
// Writes the 7-byte parity header; 7, or -1.
int FecEncode_PackFecHeader(uint8_t* dst, CQvFecEncProcess* enc, uint16_t lenA, uint16_t lenB);
void FecEncode_ReleaseGroup(CQvFecEncProcess* enc);
// A request record as received (20 bytes, wire form).
void FecEncode_OnRemoteRequest(const uint8_t* record, CQvFecEncProcess* enc);
// The group size chosen for a new group (exposed for tests).
int FecEncode_ChooseGroupSize(int configured, int dynamicOn, int frameCount, int frameIndex);
