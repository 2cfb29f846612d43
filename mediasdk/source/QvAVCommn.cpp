// The AV communication object: channels, receive queues, report thread, requests.
#include "QvAVCommn.h"

#include <cstring>

#include "QvMessage.h"
#include "QvOwner.h"
#include "log4z.h"

namespace {
// SendIdrRequest sends at most one key-frame request per this many ms. For example, with the last
// one at 5000 ms, a loss at 5600 ms is not answered (600 < 1000), while one at 6000 ms is.
constexpr uint32_t kIdrLimitMs = 1000;

enum RecordFault { kRecordOk, kRecordLength, kRecordContent };
// What is wrong with a request record, if anything.
RecordFault CheckRequestRecord(int len, const uint8_t* data, uint32_t* magic) {
    // A record of the wrong size is refused before parsing, so QvNackRequest_Parse only ever reads
    // exactly FEC_REQUEST_LEN bytes; *magic is then left as the caller set it.
    if (len != FEC_REQUEST_LEN) return kRecordLength;
    QvNackRequest r;
    QvNackRequest_Parse(data, &r);
    *magic = r.unMagic;
    // The parsed magic is handed back even on a content fault, so ValidRequest can log the value
    // that was actually received.
    return (r.unMagic != FEC_REQUEST_MAGIC || r.unLive != 1) ? kRecordContent : kRecordOk;
}

// Only a well-formed request record on a feedback channel speaks for the peer.
bool IsRequestRecord(int len, const uint8_t* data) {
    uint32_t magic = 0;
    return CheckRequestRecord(len, data, &magic) == kRecordOk;
}
}  // namespace

CQvAVCommn::CQvAVCommn(IQvClock* clock)
    : m_clock(QvClockOr(clock)),
      m_objAudioPros(0, RTP_PT_AUDIO, "Audio", &m_clock),
      m_objAudioNackPros(0, RTP_PT_FEEDBACK, "AudioNack", &m_clock),
      m_objVideoPros(FEC_VIDEO_STORE_CAPACITY, RTP_PT_VIDEO, "Video", &m_clock),
      m_objVideoNackPros(0, RTP_PT_FEEDBACK, "VideoNack", &m_clock) {
    m_lockAudioSend = QvCreateLock();
    m_lockVideoSend = QvCreateLock();
    m_lockAudioQueue = QvCreateLock();
    m_lockVideoQueue = QvCreateLock();
    m_lockAudioRecv = QvCreateLock();
    m_lockVideoRecv = QvCreateLock();
    m_lockAudioDeliver = QvCreateLock();
    m_lockVideoDeliver = QvCreateLock();
    m_lockAudioNackRecv = QvCreateLock();
    m_lockVideoNackRecv = QvCreateLock();
    m_event.SetName("DefaultName");
    m_event.Create();
    m_pAudioRecv = std::make_unique<CQvAudioReciveProcess>(QueueRecvAudio, NoOther, this);
    m_pVideoRecv = std::make_unique<CQvVideoReciveProcess>(QueueRecvVideo, NoOther, this);
    m_pAudioNackRecv = std::make_unique<CQvAudioReciveProcess>(OnAudioNackRequest, nullptr, this);
    m_pVideoNackRecv = std::make_unique<CQvVideoReciveProcess>(OnVideoNackRequest, nullptr, this);
    m_pAudioRetrans = std::make_unique<CQvNeedRemoteRetransRequest>(RequestAudioRetrans, GetAudioNackRtt, this);
    m_pVideoRetrans = std::make_unique<CQvNeedRemoteRetransRequest>(RequestVideoRetrans, GetVideoNackRtt, this);
    // The weights are 1/15 to 5/15 and add up to 1 (1+2+3+4+5 = 15), so five equal samples smooth
    // to that same value. FeedRttFilter gives the newest sample the largest weight.
    for (int i = 0; i < 5; ++i) m_rttWeights[i] = float(i + 1) / 15.0f;
    // With this check, the feedback channels accept only well-formed request records as data;
    // anything else is not a valid data block there.
    m_objAudioNackPros.SetDataCheck(IsRequestRecord);
    m_objVideoNackPros.SetDataCheck(IsRequestRecord);
}

CQvAVCommn::~CQvAVCommn() {
    // Destroy stops the report thread, the channels and the queue threads first, so nothing can
    // still call into the receive and retransmission objects released below or take a lock
    // destroyed after them.
    Destroy();
    m_pAudioRecv.reset();
    m_pVideoRecv.reset();
    m_pAudioNackRecv.reset();
    m_pVideoNackRecv.reset();
    m_pAudioRetrans.reset();
    m_pVideoRetrans.reset();
    for (auto* l : {&m_lockAudioSend, &m_lockVideoSend, &m_lockAudioQueue, &m_lockVideoQueue, &m_lockAudioRecv,
                    &m_lockVideoRecv, &m_lockAudioDeliver, &m_lockVideoDeliver, &m_lockAudioNackRecv,
                    &m_lockVideoNackRecv})
        QvDestroyLock(*l);
    m_event.Close();
}

bool CQvAVCommn::Create(int fecMethod, int fecRatio, int fecGroupSize, SendFunc sendVideo, SendFunc sendAudio,
                        SendFunc sendVideoNack, void* sendUser, void* sendNackUser, RecvFunc recvVideo,
                        RecvFunc recvAudio, void* recvUser) {
    // The audio locks are taken here and the video locks at gv1/gv2, always audio before video,
    // the same order Destroy uses.
    CQvMutex ga1(m_lockAudioSend);
    CQvMutex ga2(m_lockAudioQueue);
    // A step that fails logs its line and returns; Destroy then closes what the steps
    // before it opened (every part of it is harmless on what was never opened).
    QvScopeGuard undo([this] { Destroy(); });
    QvSrandom(QvGetTickCount());
    // Two 16-bit pieces, bits 8..23 of two draws, make a random 32-bit starting point for the
    // request counter. For example, hi 0x1234 and lo 0xabcd give 0x1234abcd.
    uint32_t hi = (uint32_t(QvRandom()) >> 8) & 0xffff;
    uint32_t lo = (uint32_t(QvRandom()) >> 8) & 0xffff;
    m_nRequestCounter = hi * 65536 + lo;
    // Clearing the key-frame limit lets the first loss after Create send its request at once.
    m_nLastIdrTime = 0;
    m_bIdrTimeSet = 0;

    m_objAudioPros.SetPoolSize(200);
    if (!m_objAudioPros.Create(m_nAudioRecvType, m_pAudioRecv.get(), m_pAudioRetrans.get(), sendAudio, sendUser)) {
        LOGE("m_objAudioPros::Create error!!");
        return false;
    }
    m_objAudioPros.SetWaitFactor(0);
    m_objAudioPros.SetFecRedundancy(50);
    m_objAudioPros.SetFecGroupSize(8);
    // The audio feedback channel is never created, so OnRecvAudioNack, OnAudioNackRequest,
    // GetAudioNackRtt and the audio report in ReportThreadProc all stay inactive.
    m_bAudioNackCreated = 0;
    m_pAudioQueue = std::make_unique<CQvThreadProcessData2>(DeliverRecvAudio, this);

    CQvMutex gv1(m_lockVideoSend);
    CQvMutex gv2(m_lockVideoQueue);
    m_objVideoPros.SetPoolSize(1600);
    // A loss the video channel cannot recover from reaches SendIdrRequest with this object as its
    // user.
    m_objVideoPros.SetLossCallback(SendIdrRequest, this);
    if (!m_objVideoPros.Create(m_nVideoRecvType, m_pVideoRecv.get(), m_pVideoRetrans.get(), sendVideo, sendUser)) {
        LOGE("m_objVideoPros::Create error!!");
        return false;
    }
    // The channel's Create resets its report state; the NACK switch of its receive window
    // follows the video NACK setting, which survives Create.
    m_objVideoPros.SetLocalNack(m_nVideoNack.load());
    ConfigureVideoFec(fecMethod, fecRatio, fecGroupSize);
    // Its failure is only logged; Create still succeeds with m_bVideoNackCreated at 0.
    CreateVideoNackChannel(sendVideoNack, sendNackUser);
    m_pVideoQueue = std::make_unique<CQvThreadProcessData2>(DeliverRecvVideo, this);

    // The RTT filter and the request baselines start from zero, so samples and counts from an
    // earlier connection do not carry over.
    memset(m_rttSamples, 0, sizeof(m_rttSamples));
    m_nRttIndex = 0;
    m_nSmoothedRtt = 0;
    m_nNackRounds = 0;
    m_nLastNackCount = 0;
    m_nLastIdrCount = 0;

    m_thdCreateHandle.SetName("HandleForAvcom");
    // Until the flag drops here, SendAudio, SendVideo and every OnRecv* return 0 at once, even
    // though the channels are already created.
    m_bStop = 0;
    // What the report thread reads is set before it starts.
    m_nVideoSent = 0;
    m_nVideoSentSeen = 0;
    m_bActive = 0;
    if (!m_thdCreateHandle.Create(ReportThreadProc, ReportThreadStop, this)) {
        LOGE("m_thdCreateHandle::Create error!!");
        return false;
    }
    m_pRecvVideo = recvVideo;
    m_pRecvAudio = recvAudio;
    m_pRecvUser = recvUser;
    LOGI("Create AVCom with params: FecMethod:%d  FecRatio:%d  FecGroupSize:%d!", fecMethod, fecRatio, fecGroupSize);
    LOGD("RecvFuncV:%p RecvFuncA:%p RecvObj:%p SendFuncV:%p  SendFuncA:%p SendObj:%p!!", (void*)recvVideo,
         (void*)recvAudio, recvUser, (void*)sendVideo, (void*)sendAudio, sendUser);
    // On success the guard is released and everything opened above stays open. On every earlier
    // return it runs Destroy.
    undo.Dismiss();
    return true;
}

// Fixed redundancy (none at all with ratio 0, for audio as well) or redundancy that follows
// the reported loss; then the video group size.
void CQvAVCommn::ConfigureVideoFec(int fecMethod, int fecRatio, int fecGroupSize) {
    // With a fixed method, ratio 0 turns FEC off for both audio and video, and any other ratio
    // sets only the video redundancy. Any other method lets video redundancy follow reported loss.
    // The group size is applied in every case.
    if (fecMethod == FEC_METHOD_FIX) {
        if (fecRatio == 0) {
            m_objAudioPros.SetFecEnable(false);
            m_objVideoPros.SetFecEnable(false);
        } else {
            m_objVideoPros.SetFecRedundancy(fecRatio);
        }
    } else {
        m_objVideoPros.SetAutoFec();
    }
    m_objVideoPros.SetFecGroupSize(fecGroupSize);
}

// The video feedback channel; a connection without it works on (no requests answered).
void CQvAVCommn::CreateVideoNackChannel(SendFunc sendVideoNack, void* sendNackUser) {
    m_objVideoNackPros.SetPoolSize(200);
    if (!m_objVideoNackPros.Create(0, m_pVideoNackRecv.get(), nullptr, sendVideoNack, sendNackUser)) {
        LOGE("Create Video Nack Rtp Com Failed!!");
        // With the flag at 0, OnRecvVideoNack, SendRequestRecord, GetRtt's feedback path and the
        // video report in ReportThreadProc all leave the channel alone.
        m_bVideoNackCreated = 0;
        return;
    }
    m_bVideoNackCreated = 1;
    m_objVideoNackPros.SetWaitFactor(0);
    // FEC decoding and encoding are both turned off on the feedback channel.
    m_objVideoNackPros.CQvFecDecProcess::SetEnable(false);
    m_objVideoNackPros.SetFecEnable(false);
}

void CQvAVCommn::Destroy() {
    // The stop flag goes up before any delivery lock is taken, so a queue thread that is
    // about to deliver sees it and leaves instead of waiting for a lock held here.
    m_bStop = 1;
    // Posting the event wakes the report thread from its wait; with the stop flag set, it then
    // leaves its loop instead of sleeping out the report period.
    m_event.Post();
    m_thdCreateHandle.Close();
    {
        // The receive locks first: a datagram being received holds its receive lock while it
        // queues what it completed (receive, then queue). The send and queue locks in the
        // order Create takes them (audio before video), so no two can be held crosswise.
        CQvMutex l5(m_lockVideoRecv), l6(m_lockAudioRecv), l1(m_lockAudioSend), l2(m_lockAudioQueue),
            l3(m_lockVideoSend), l4(m_lockVideoQueue);
        m_objVideoPros.Stop();
        m_objAudioPros.Stop();
        // The created flags drop under the receive locks, so a feedback receive or request that
        // starts afterwards is refused.
        m_bAudioNackCreated = 0;
        m_bVideoNackCreated = 0;
    }
    {
        CQvMutex l9(m_lockAudioNackRecv), l10(m_lockVideoNackRecv);
        m_objVideoNackPros.Stop();
        m_objAudioNackPros.Stop();
    }
    // The queue threads are joined outside the delivery locks.
    std::unique_ptr<CQvThreadProcessData2> vq, aq;
    {
        CQvMutex l2(m_lockAudioQueue), l4(m_lockVideoQueue);
        // Moving the queues out under their queue locks means a concurrent QueueRecv finds them
        // empty and drops its data instead of posting to a queue being destroyed.
        vq = std::move(m_pVideoQueue);
        aq = std::move(m_pAudioQueue);
    }
    vq.reset();
    aq.reset();
    // The receive functions are cleared under the delivery locks, so a delivery already inside
    // DeliverRecv finishes with the old function before they are cleared.
    CQvMutex l7(m_lockVideoDeliver), l8(m_lockAudioDeliver);
    m_pRecvVideo = nullptr;
    m_pRecvAudio = nullptr;
    m_pRecvUser = nullptr;
}

int CQvAVCommn::SendAudio(int len, const uint8_t* data) {
    CQvMutex g(m_lockAudioSend);
    if (m_bStop.load()) return 0;
    return m_objAudioPros.SendData(len, data, 0, 0);
}

int CQvAVCommn::SendVideo(int len, const uint8_t* data, int frameCount, int frameIndex) {
    CQvMutex g(m_lockVideoSend);
    if (m_bStop.load()) return 0;
    // The counter moves in 1000-byte units, rounded up: 1500 bytes add 2, 1 byte adds 1, 0 bytes
    // add 0. The report thread only checks whether it changed since the previous round.
    m_nVideoSent += uint32_t((len + 999) / 1000);
    return m_objVideoPros.SendData(len, data, frameCount, frameIndex);
}

int CQvAVCommn::OnRecvAudio(const uint8_t* data, int len, bool untrusted) {
    CQvMutex g(m_lockAudioRecv);
    if (m_bStop.load()) return 0;
    // Only a channel result of 1 counts as accepted; every other result becomes 0.
    return m_objAudioPros.RecvRtpPacket(data, len, untrusted) == 1 ? 1 : 0;
}

int CQvAVCommn::OnRecvVideo(const uint8_t* data, int len, bool untrusted) {
    CQvMutex g(m_lockVideoRecv);
    if (m_bStop.load()) return 0;
    // Video NACK is allowed only after the feedback channel has seen a report from the peer.
    m_objVideoPros.SetNackAllowed(m_objVideoNackPros.IsReportSeen());
    return m_objVideoPros.RecvRtpPacket(data, len, untrusted) == 1 ? 1 : 0;
}

int CQvAVCommn::OnRecvAudioNack(const uint8_t* data, int len, bool untrusted) {
    CQvMutex g(m_lockAudioNackRecv);
    if (m_bStop.load() || !m_bAudioNackCreated.load()) return 0;
    return m_objAudioNackPros.RecvRtpPacket(data, len, untrusted) == 1 ? 1 : 0;
}

int CQvAVCommn::OnRecvVideoNack(const uint8_t* data, int len, bool untrusted) {
    CQvMutex g(m_lockVideoNackRecv);
    if (m_bStop.load() || !m_bVideoNackCreated.load()) return 0;
    return m_objVideoNackPros.RecvRtpPacket(data, len, untrusted) == 1 ? 1 : 0;
}

bool CQvAVCommn::GetStatistics(NetworkWatchStat* stat) {
    if (!stat || !m_bActive.load()) return false;
    int rtt = m_nSmoothedRtt.load();
    // A smoothed RTT of 0, which is the value right after Create, falls back to the current RTT.
    stat->nRtt = rtt ? rtt : GetRtt();
    uint32_t nack = 0, idr = 0;
    m_objVideoPros.GetRequestCounts(&nack, &idr);
    // Unsigned differences stay correct across counter wrap: a last value of 0xFFFFFFFE and a new
    // value of 1 give 3. Each call moves the baseline, so counts are handed out only once.
    stat->nNackRequests = int(nack - m_nLastNackCount);
    stat->nIdrRequests = int(idr - m_nLastIdrCount);
    m_nLastNackCount = nack;
    m_nLastIdrCount = idr;
    return true;
}

int CQvAVCommn::GetRtt() {
    // The feedback channel's RTT is used only when video NACK is on, that channel exists and a
    // peer report has been seen there; otherwise the video channel's own RTT is used.
    if (m_nVideoNack.load() && m_bVideoNackCreated.load() && m_objVideoNackPros.IsReportSeen())
        return m_objVideoNackPros.GetRttMs();
    return m_objVideoPros.GetRttMs();
}

void CQvAVCommn::SetVideoNack(int on) {
    LOGI("Nack for video is:%s!", on ? "enable" : "disable");
    // The setting is stored so that Create can reapply it to the video channel after that
    // channel's Create.
    m_nVideoNack = on;
    m_objVideoPros.SetLocalNack(on);
}

void CQvAVCommn::SetAudioNack(int) { LOGW("Nack for audio is no longer supported!"); }

void CQvAVCommn::EnableDynamicFecGroupSize() {
    LOGI("Dynamic Fec Group size for video is:%s!", "enable");
    m_objVideoPros.SetDynamicGroup(true);
}

// The value is read only by Create, so it takes effect from the next Create.
void CQvAVCommn::DisableVideoFua() { m_nVideoRecvType = 0; }
void CQvAVCommn::SetVideoFecOffset(int percent) { m_objVideoPros.SetRedundancyOffset(percent); }
void CQvAVCommn::SetIdrRequestCallback(IdrRequestFunc fn, void* user) { m_objVideoPros.SetIdrRequestCallback(fn, user); }
void CQvAVCommn::SetFrameRateForSmoother(uint32_t fps) { m_objVideoPros.SetFrameRateForSmoother(fps); }
void CQvAVCommn::EnableFec(bool on) {
    m_objAudioPros.SetFecEnable(on);
    m_objVideoPros.SetFecEnable(on);
}
void CQvAVCommn::SetVideoLossSimulation(int mode, int param) { m_objVideoPros.SetLossSimulation(mode, param); }

void CQvAVCommn::FeedRttFilter(uint32_t sample) {
    m_rttSamples[m_nRttIndex] = sample;
    m_nRttIndex = (m_nRttIndex + 1) % 5;
    float sum = 0.0f;
    // Oldest first: the sample at the write index is the oldest.
    for (int i = 0; i < 5; ++i) sum += float(m_rttSamples[(m_nRttIndex + i) % 5]) * m_rttWeights[i];
    m_nSmoothedRtt = int(sum);
}

int CQvAVCommn::ReportThreadProc(void* user) {
    auto* self = static_cast<CQvAVCommn*>(user);
    if (!self) return -1;
    while (self->m_pAudioRecv && self->m_pVideoRecv && !self->m_bStop.load()) {
        if (self->m_bAudioNackCreated.load() && self->m_nAudioNack.load()) self->m_objAudioNackPros.SendReport();
        if (self->m_bVideoNackCreated.load() && self->m_nVideoNack.load()) {
            // After every 300 rounds, if the peer has still not echoed a report, a warning is
            // logged.
            ++self->m_nNackRounds;
            if (self->m_nNackRounds % 300 == 0 && !self->m_objVideoNackPros.IsReportSeen())
                LOGW("Remote maybe close video nack!!!");
            self->m_objVideoNackPros.SendReport();
        }
        uint32_t sent = self->m_nVideoSent.load();
        // The round counts as active only when video was sent since the previous round; only then
        // is the RTT filter fed, and GetStatistics answers only then.
        self->m_bActive = sent != self->m_nVideoSentSeen;
        self->m_nVideoSentSeen = sent;
        if (self->m_bActive.load()) self->FeedRttFilter(uint32_t(self->GetRtt()));
        self->m_objAudioPros.SendReport();
        self->m_objVideoPros.SendReport();
        // A wake with the stop flag set ends the loop. The post from OnVideoNackRequest, without
        // stop, just starts the next round early.
        if (self->m_clock.WaitMs(self->m_event, QV_REPORT_PERIOD_MS) == 1 && self->m_bStop.load()) break;
        if (!self->m_pAudioRecv) break;
    }
    return 0;
}

void CQvAVCommn::QueueRecv(bool video, int len, const uint8_t* data) {
    if (m_bStop.load()) return;
    // This is reached from a channel's receive path while the flow's receive lock is held. With
    // the stop flag set or the queue already moved out by Destroy, the data is dropped.
    CQvMutex g(video ? m_lockVideoQueue : m_lockAudioQueue);
    const std::unique_ptr<CQvThreadProcessData2>& queue = video ? m_pVideoQueue : m_pAudioQueue;
    if (queue) queue->PostPackMessage(len, data);
}

void CQvAVCommn::QueueRecvAudio(void* user, int len, const uint8_t* data) {
    static_cast<CQvAVCommn*>(user)->QueueRecv(false, len, data);
}

void CQvAVCommn::QueueRecvVideo(void* user, int len, const uint8_t* data) {
    static_cast<CQvAVCommn*>(user)->QueueRecv(true, len, data);
}

void CQvAVCommn::DeliverRecv(bool video, int len, unsigned char* data) {
    if (m_bStop.load()) return;
    CQvMutex g(video ? m_lockVideoDeliver : m_lockAudioDeliver);
    // The flag is checked again after the lock, because Destroy may have raised it while this
    // thread was waiting.
    if (m_bStop.load()) return;
    // A registered receive function takes priority; the virtual OnVideoData and OnAudioData handle
    // data only when none is set.
    if (RecvFunc f = (video ? m_pRecvVideo : m_pRecvAudio).load())
        f(len, data, m_pRecvUser.load());
    else if (video)
        OnVideoData(len, data);
    else
        OnAudioData(len, data);
}

int CQvAVCommn::DeliverRecvAudio(int len, unsigned char* data, void* user) {
    if (auto* self = static_cast<CQvAVCommn*>(user)) self->DeliverRecv(false, len, data);
    return 0;
}

int CQvAVCommn::DeliverRecvVideo(int len, unsigned char* data, void* user) {
    if (auto* self = static_cast<CQvAVCommn*>(user)) self->DeliverRecv(true, len, data);
    return 0;
}

// ---- requests ----

void CQvAVCommn::SendRequestRecord(uint32_t type, uint16_t first, uint16_t last) {
    QvNackRequest r{};
    r.unMagic = FEC_REQUEST_MAGIC;
    // fetch_add returns the old value, so the record carries the value after this increment. The
    // counter also advances when the record is not sent below.
    r.unCounter = m_nRequestCounter.fetch_add(1) + 1;
    r.unType = type;
    r.unLive = 1;
    r.usFirst = first;
    r.usLast = last;
    if (m_bStop.load() || !m_bVideoNackCreated.load()) return;
    uint8_t rec[FEC_REQUEST_LEN];
    QvNackRequest_Write(&r, rec);
    // All three copies are the same record with the same counter.
    for (int i = 0; i < 3; ++i) m_objVideoNackPros.SendData(FEC_REQUEST_LEN, rec, 0, 0);
}

void CQvAVCommn::RequestAudioRetrans(void* user, uint16_t, uint16_t) {
    // The audio feedback channel is never created: only the counter advances.
    if (auto* self = static_cast<CQvAVCommn*>(user)) self->m_nRequestCounter.fetch_add(1);
}

void CQvAVCommn::RequestVideoRetrans(void* user, uint16_t first, uint16_t last) {
    if (auto* self = static_cast<CQvAVCommn*>(user)) self->SendRequestRecord(FEC_REQUEST_RETRANS, first, last);
}

void CQvAVCommn::SendIdrRequest(void* user) {
    auto* self = static_cast<CQvAVCommn*>(user);
    if (!self) return;
    uint32_t now = self->m_clock.NowMs();
    // The unsigned subtraction keeps the limit right across clock wrap: a last time of 0xFFFFFF00
    // and now at 0x100 give 512 ms, which is still inside the limit.
    if (self->m_bIdrTimeSet.load() && now - self->m_nLastIdrTime.load() < kIdrLimitMs) return;
    self->SendRequestRecord(FEC_REQUEST_IDR, 0, 0);
    LOGI("Send Idr request to remote!");
    self->m_nLastIdrTime = now;
    self->m_bIdrTimeSet = 1;
}

// Validates a request record of a feedback channel; a bad one is refused and counted as an
// invalid datagram of that channel (noted at most once a second).
static bool ValidRequest(CQvRTPSliceCommn& channel, int len, const uint8_t* data, const char* flow) {
    uint32_t magic = 0;
    const RecordFault fault = CheckRequestRecord(len, data, &magic);
    if (fault == kRecordOk) return true;
    // The log line is built only when the channel decides to note this invalid datagram.
    channel.NoteInvalid([&] {
        if (fault == kRecordLength)
            LOGE("Recv invalid %s nack request len:%d!", flow, len);
        else
            LOGE("Recv invalid %s nack request crc:%x!", flow, magic);
    });
    return false;
}

void CQvAVCommn::OnAudioNackRequest(void* user, int len, const uint8_t* data) {
    auto* self = static_cast<CQvAVCommn*>(user);
    if (!self || !self->m_nAudioNack.load() || !self->m_bAudioNackCreated.load()) return;
    // Validation runs before the stop check, so a bad record is still counted while stopping.
    if (!ValidRequest(self->m_objAudioNackPros, len, data, "audio") || self->m_bStop.load()) return;
    // The request is answered by the data channel of the same flow, which receives the parsed
    // record.
    FecEncode_OnRemoteRequest(data, &self->m_objAudioPros);
}

void CQvAVCommn::OnVideoNackRequest(void* user, int len, const uint8_t* data) {
    auto* self = static_cast<CQvAVCommn*>(user);
    if (!self || !self->m_nVideoNack.load() || !self->m_bVideoNackCreated.load()) return;
    if (!ValidRequest(self->m_objVideoNackPros, len, data, "video") || self->m_bStop.load()) return;
    FecEncode_OnRemoteRequest(data, &self->m_objVideoPros);
    // Waking the report thread makes its next reports go out without waiting out the rest of the
    // period.
    self->m_event.Post();
}

int CQvAVCommn::GetAudioNackRtt(void* user) {
    auto* self = static_cast<CQvAVCommn*>(user);
    // 0 when the channel was not created, and always 0 for audio, whose flag Create leaves at 0.
    return (self && self->m_bAudioNackCreated.load()) ? self->m_objAudioNackPros.GetRttMs() : 0;
}

int CQvAVCommn::GetVideoNackRtt(void* user) {
    auto* self = static_cast<CQvAVCommn*>(user);
    return (self && self->m_bVideoNackCreated.load()) ? self->m_objVideoNackPros.GetRttMs() : 0;
}
