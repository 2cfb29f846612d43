// The transport channel: net blocks over RTP with FEC, the receive window, reports with
// the round-trip words and the FEC redundancy policy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "QvByteOrder.h"
#include "QvClock.h"
#include "QvCommon.h"
#include "QvEvent.h"
#include "QvFecDecProcess.h"
#include "QvFecEncProcess.h"
#include "QvNoteLimit.h"
#include "QvOwner.h"
#include "QvPacketBufman.h"
#include "QvQos.h"
#include "QvRtp.h"

class CQvThreadProcessData2;

// One received media payload (it starts with the media packet header).
typedef void (*RecvFunc)(int length, const void* data, void* user);
// The peer asked for a key frame.
typedef void (*IdrRequestFunc)(void* user);
typedef void (*LossFunc)(void* user);
// Judges the data of a valid data net block that a channel receives (a request record on a
// feedback channel); true when the peer may be trusted to have sent it.
typedef bool (*BlockDataCheck)(int len, const uint8_t* data);

constexpr int RECIVE_BLOCK_SIZE = 1000;
constexpr uint32_t QV_NET_BLOCK_MAGIC = 0x9ac97dfdu;
constexpr uint32_t QV_REPORT_MAGIC = 0xdac97cfeu;
constexpr int QV_NET_BLOCK_HEADER = 16;
constexpr int QV_FUA_BLOCK_HEADER = 28;
constexpr int QV_REPORT_WORDS_LEN = 28;
constexpr int QV_RTP_MAX_PAYLOAD = 1404;
constexpr int QV_FRAME_BUFFER_SIZE = 2073600;
// A channel's reports go this often (the report thread's wait: the receive window's
// statistics period plus 100 ms).
constexpr uint32_t QV_REPORT_PERIOD_MS = 500;
// How long a report's send time stays one that a peer's echo (report words 5 and 6) may prove
// it received: long enough for a receiver that was silent for a while.
constexpr uint32_t QV_REPORT_ECHO_WINDOW_MS = 30000;
// A channel keeps the send time of every report it sent in that time, whatever else made it send
// them (every resend or key-frame request makes the channels send theirs at once): the reports
// sent within one period of QV_REPORT_SLOT_MS of its clock carry one send time, kept in one
// slot, a power of two of them covering a little over the window.
constexpr uint32_t QV_REPORT_SLOT_MS = 2;
constexpr uint32_t QV_REPORT_SENT_SLOTS = 16384;
static_assert(QV_REPORT_SENT_SLOTS * QV_REPORT_SLOT_MS > QV_REPORT_ECHO_WINDOW_MS &&
                  (QV_REPORT_SENT_SLOTS & (QV_REPORT_SENT_SLOTS - 1)) == 0,
              "the slots cover the window, and the clock's wrap keeps their order");
// The bits of a send time drawn afresh for each slot's period, which only a peer that received
// one of its reports can know: a guess proves a report with a chance of 2^-30 (below 1e-9),
// whatever it was built from.
constexpr int QV_REPORT_SECRET_BITS = 30;
// What a channel keeps of the send times while a call is up.
constexpr size_t QV_REPORT_SENT_BYTES = QV_REPORT_SENT_SLOTS * sizeof(uint32_t);

// Where a channel draws the secret bits of its reports' send times (null: the kernel's random
// source), so that a test can give one channel a generator of its own.
class IQvRandom {
public:
    virtual ~IQvRandom() = default;
    // 64 random bits; called under the channel's report lock, one call at a time.
    virtual uint64_t Bits() = 0;
};
// The kernel's random source.
IQvRandom& QvKernelRandom();

// What a received datagram's report echoes (read without touching the channel).
enum class ReportEcho {
    kNoReport,  // not a valid report block of this channel
    kNothing,   // a report echoing no send time (words 5 and 6 zero)
    kUnknown,   // the echo names no report this channel sent in the last QV_REPORT_ECHO_WINDOW_MS
    kTooOld,    // the echo is the send time of a report this channel sent before that (it keeps a little more)
    kRecent,    // the echo is the send time of a report this channel sent within it
};

// Receives the data of every valid net block of a channel.
class CQvCommReciveProcess {
public:
    virtual ~CQvCommReciveProcess() = default;
    virtual void OnRecvData(int len, const uint8_t* data) = 0;
    virtual int OnOther() = 0;
};

// Asks the peer for a range again; gives the round-trip time that times such requests.
class CQvNeedRemoteRetransRequestBase {
public:
    virtual ~CQvNeedRemoteRetransRequestBase() = default;
    virtual void RequestRetrans(uint16_t first, uint16_t last) {}
    virtual int GetRtt() { return 0; }
};

constexpr int QV_PACING_SLOT_MS = 5;
constexpr int QV_PACING_MAX_WAIT_MS = 4;
// Pacing: chunks per 5 ms slot for a frame of `count` chunks at interval `interval` ms
// after a lag of `lag` ms; 0 means the frame goes out unpaced.
uint32_t QvPacingStep(uint32_t count, uint32_t interval, uint32_t lag);
// The wait point after chunk `index`: ms after the frame start, or -1 for no wait.
int QvPacingWaitPoint(uint32_t index, uint32_t step, uint32_t count);
// Counts a frame a sender ended with more than four frames queued behind it (`backlog`): a
// lagging frame. True when the lag is to be written now (at most once a second per sender, each
// sender keeping its own note), `lagging` the lagging frames so far. The line, QV_SEND_LAG_LINE,
// takes the backlog, that count and "s" or "" for it.
inline bool QvCountSendLag(QvNoteLimit& note, uint32_t nowMs, uint32_t backlog, uint32_t* lagging) {
    return backlog > 4 && note.Count(nowMs, lagging);
}
#define QV_SEND_LAG_LINE \
    "Send speed is lower than request! speed up(%d)! (%u lagging frame%s so far, noted at most once a second)"

// CRC-32 (IEEE 802.3) of a few bytes, as the net blocks carry it.
uint32_t QvNetBlockCrc(const uint8_t* p, int n);
// Writes a net block (receive type 0 layout) of len data bytes; returns its length.
int QvBuildNetBlock(uint8_t* out, uint32_t magic, const uint8_t* data, uint32_t len, uint32_t nonce);

class CQvRTPBase : public CQvFecEncProcess, public CQvFecDecProcess, public CQvQos, public CQvRtp {
public:
    // Everything the channel times (packet stamps, send rate, reports, the receive window,
    // the store of sent packets, FU-A pacing) reads the clock (null: the machine's).
    CQvRTPBase(uint32_t storeSize, int payloadType, const char* name, IQvClock* clock = nullptr);
    ~CQvRTPBase() override;

    // FEC encoder side.
    int SendPacket(PacketBuffer* pkt, PacketBuffer* copy, int extra) override;
    int ResendPacket(const uint8_t* datagram, int len, int extra) override;
    uint32_t GetMediaSendBytesPerSec() override { return uint32_t(m_fSendRate.load() * 1024.0f / 8.0f); }
    // FEC decoder side.
    void OnDecodedPacket(PacketBuffer* pkt) override;
    PacketBuffer* TakeFreePacket() override;
    // Receive window side.
    void OnPacketOut(PacketBuffer* pkt) override;
    int NeedPacket(PacketBuffer* pkt) override;
    int CannotRecover(PacketBuffer* pkt) override;
    void RequestRetrans(uint16_t first, uint16_t last) override;
    int GetRtt() override;
    int IsNackAllowed() override { return m_bNackAllowed.load(); }

    virtual bool Create(CQvCommReciveProcess* recv, CQvNeedRemoteRetransRequestBase* retrans, SendFunc fn, void* user);
    virtual void Stop();
    virtual void OnRecvPayload(int len, const uint8_t* block);
    virtual void SendReport() {}

    int SendPayload(int blockLen, const uint8_t* block, int extra, int payloadType, int frameCount, int frameIndex);
    // One received datagram: -1 refused, 0 taken, 1 taken and carrying a block this channel
    // fully accepts (IsAcceptableBlock), the only kind that may re-target the flow. With
    // untrusted (a sender the flow does not follow), one that is not fully accepted is dropped
    // (0) before the window takes it.
    int RecvRtpPacket(const uint8_t* data, int len, bool untrusted = false);

    void SetPoolSize(int n) { m_nPoolSize = PacketBufMan_ClampCount(n); }
    void SetNackAllowed(int on) { m_bNackAllowed = on; }
    float GetSendRate() const { return m_fSendRate.load(); }
    PacketBufMan* GetPool() const { return m_pPool; }

    // Counts one invalid received datagram or block (or what its data holds); once a second,
    // `explain` logs why (the lines a single one would give) and a line with the count follows.
    template <class Explain>
    void NoteInvalid(Explain explain) {
        m_invalidNote.CountAndNote(m_clock.NowMs(), [&](uint32_t total) {
            explain();
            LogInvalidCount(total);
        });
    }

protected:
    // Whether a received payload is a block the channel accepts as a whole; nothing here.
    virtual bool IsAcceptableBlock(int len, const uint8_t* block) { return false; }
    void LogInvalidCount(uint32_t total) const;

    IQvClock& m_clock;
    std::atomic<uint16_t> m_usMaxPayload{0};
    int m_nDataPayloadType;
    uint16_t m_usSeq = 0;
    CQvCommReciveProcess* m_pRecvObj = nullptr;
    CQvNeedRemoteRetransRequestBase* m_pRetransObj = nullptr;
    PacketBuffer* m_pWorkBuf = nullptr;
    PacketBufMan* m_pPool = nullptr;
    QvCriticalSection* m_lockCreate;
    QvCriticalSection* m_lockSend;
    int m_nPoolSize = PACKETBUFMAN_DEFAULT_COUNT;
    uint32_t m_unSendBytes = 0;
    uint32_t m_unSendWindowStart = 0;
    std::atomic<float> m_fSendRate{0.0f};
    uint32_t m_unSendCalls = 0;
    std::atomic<int> m_bNackAllowed{0};
    std::atomic<int> m_bStopped{1};
    char m_szName[64];
    QvNoteLimit m_invalidNote;
};

class CQvRTPSliceCommn : public CQvRTPBase {
public:
    CQvRTPSliceCommn(uint32_t storeSize, int payloadType, const char* name, IQvClock* clock = nullptr,
                     IQvRandom* random = nullptr);
    ~CQvRTPSliceCommn() override;

    using CQvRTPBase::Create;
    bool Create(int recvType, CQvCommReciveProcess* recv, CQvNeedRemoteRetransRequestBase* retrans, SendFunc fn,
                void* user);
    void Stop() override;
    void OnRecvPayload(int len, const uint8_t* block) override;
    void SendReport() override;
    void NotifyIdrRequest() override;
    void OnUnrecoverableLoss() override;
    // The round trip the resend budget follows: 0 while none was measured, at least 1 ms
    // once one was (on a LAN it may be well below a millisecond).
    int GetResendRttMs() override;

    int SendData(int len, const uint8_t* data, int frameCount, int frameIndex);
    bool SetFecRedundancy(int percent);
    bool SetFecGroupSize(int k);
    void SetAutoFec() { m_bAutoFec = 1; }
    void SetRedundancyOffset(int percent) { m_ucFecOffset = uint8_t(percent < 0 ? 0 : percent > 100 ? 100 : percent); }
    void SetIdrRequestCallback(IdrRequestFunc fn, void* user);
    void SetLossCallback(LossFunc fn, void* user);
    // Data blocks count as accepted only when the check passes them (none: every valid one).
    void SetDataCheck(BlockDataCheck fn) { m_fnDataCheck = fn; }
    void SetFrameRateForSmoother(uint32_t fps);

    int GetRemoteLoss() const { return m_nRemoteLoss.load(); }
    float GetLocalLoss() { return GetLossRatio(); }
    float GetRecvRate() { return GetBitrate(); }
    int IsReportSeen() const { return m_bReportSeen.load(); }
    int GetRedundancy() const { return m_ucFecCurrent.load(); }
    int GetRedundancyOffset() const { return m_ucFecOffset.load(); }
    // Round-trip time in ms (seconds x 1000 + microseconds / 1000).
    int GetRttMs() const;
    // Handles the seven report words of the peer at time nowMs (exposed for tests); an echo of
    // one of the reports the channel keeps gives the round trip.
    void HandleReport(const uint32_t* w, uint32_t nowMs);
    // Reads a received datagram as a report of this channel and judges its echo against the
    // send times of the reports this channel sent; nothing of the channel changes. For a kRecent
    // or kTooOld echo, `ageMs` (optional) gets how long ago that time was.
    ReportEcho ReadReportEcho(const uint8_t* datagram, int len, uint32_t nowMs, uint32_t* ageMs = nullptr) const;
    // Words 1 and 2 (seconds, microseconds) of the last report this channel sent, as a peer
    // echoes them; false before the first.
    bool LastReportSendTime(uint32_t* sec, uint32_t* usec) const;

protected:
    // A valid data or report block (CRC, length within the datagram, known magic, a report's
    // 28 bytes): its magic, else 0 (logged when asked).
    uint32_t CheckBlock(int len, const uint8_t* block, bool log) const;
    bool IsAcceptableBlock(int len, const uint8_t* block) override;

private:
    static int SmoothSendProc(int len, unsigned char* data, void* user);
    void DeliverFuaBlock(const uint8_t* block, uint32_t frame, uint32_t count, uint32_t index, uint32_t len);

    std::unique_ptr<CQvThreadProcessData2> m_pSendQueue;
    int m_nSlicePayloadType;
    std::atomic<uint8_t> m_bAutoFec{0};
    std::atomic<uint8_t> m_ucFecCurrent{30};
    std::atomic<uint8_t> m_ucFecConfigured{30};
    std::atomic<uint8_t> m_ucFecOffset{0};
    std::atomic<int> m_nRemoteLoss{100};
    std::atomic<int> m_bReportSeen{0};
    // The peer's last report: when it came on the channel's clock, and the send time it carried
    // (seconds << 32 | microseconds). The receive thread writes them together and the report
    // thread reads them together, both under m_reportLock, so a report never pairs one report's
    // arrival with another's send time.
    struct PeerReport {
        bool came = false;
        uint32_t cameAtMs = 0;
        uint64_t sentAt = 0;
    };
    PeerReport m_peerReport;
    std::atomic<uint64_t> m_ullRtt{0};
    // Judges an echoed send time (sec, usec) at time nowMs: kNothing, kUnknown, kTooOld or
    // kRecent, with the age of the report it names in `ageMs` for the last two.
    ReportEcho JudgeEcho(uint32_t sec, uint32_t usec, uint32_t nowMs, uint32_t* ageMs) const;
    // The send times of the reports sent in the last QV_REPORT_SENT_SLOTS periods of
    // QV_REPORT_SLOT_MS, one slot per period: 0 when no report went in it, else a flag, the
    // millisecond within the period of its last report and QV_REPORT_SECRET_BITS drawn for it.
    // A report's send time (words 1, 2) is no reading of any clock: a fixed base plus the
    // secret bits and the slot's number, so no echo tells anything of another period's reports.
    // The time the peer's report came (words 3, 4) is written as the send time less the time
    // since it came, so that the peer's round trip, which takes words 1, 2 less words 3, 4, is
    // what it always was.
    // The slots are a call's: a room in a mapping of its own, made by the first report a
    // connection sends and unmapped by the channel's Create and Stop, so that a channel at rest,
    // or one that sends no reports, keeps none of them.
    struct SentTimes {
        QvMapPtr<uint32_t> slots;  // QV_REPORT_SENT_SLOTS of them, or none
        uint32_t newest = 0;       // the millisecond of the last report
        bool any = false;
        bool noRoom = false;  // the room could not be had (said once a connection)
        void Release();
        // A report goes at ms, no earlier than the newest: the send time it carries (in
        // microseconds), its period's secret drawn from `random` if it is the first of its
        // period (kept only when the room could be had). Slots of periods skipped since are
        // emptied.
        uint64_t Keep(uint32_t ms, IQvRandom& random);
        // Whether `us` is the send time of a kept report; `ms` gets when the last report that
        // carried it went (an echo proves that a report of then came through).
        bool Find(uint64_t us, uint32_t* ms) const;
        // The send time of the report in the slot of ms (kept).
        uint64_t SendTimeAt(uint32_t ms) const;
    };
    IQvRandom& m_random;
    // Guards m_sent and m_peerReport.
    mutable std::mutex m_reportLock;
    SentTimes m_sent;
    int m_nRecvType = 0;
    std::atomic<uint32_t> m_unFrameCounter{0};
    // FU-A reassembly.
    int m_bFirstBlock = 1;
    uint32_t m_unCurFrame = 0, m_unLastIndex = 0, m_unCount = 0, m_unBytes = 0;
    QvMallocPtr<uint8_t> m_pFrameBuf;
    // Smoother (FU-A mode only).
    std::atomic<uint32_t> m_unFrameInterval{0};
    uint32_t m_unStep = 0;
    uint32_t m_unFrameStart = 0;
    int m_bInTime = 1;
    uint32_t m_unLag = 0;
    QvNoteLimit m_lagNote;  // frames the smoother ended more than four frames behind
    CQvEvent m_event;
    std::atomic<IdrRequestFunc> m_fnIdr{nullptr};
    std::atomic<void*> m_pIdrUser{nullptr};
    std::atomic<LossFunc> m_fnLoss{nullptr};
    std::atomic<void*> m_pLossUser{nullptr};
    std::atomic<BlockDataCheck> m_fnDataCheck{nullptr};
};
