// The AV process: the media header, creating and releasing a connection, and the
// producer side of the send queues.
#include "QvAVProcess.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "log4z.h"

// Writes the 36-byte header little-endian at fixed offsets: six 32-bit words at 0 to 20, two
// 16-bit fields at 24 and 26, four single bytes at 28 to 31, and a last word at 32. The length of
// out is not checked, so the caller must supply at least QV_MEDIA_HEADER_LEN bytes.
void QvWriteMediaHeader(uint8_t* out, const MediaPacketHeader& h) {
    QvPutLe32(out + 0, h.payloadLen);
    QvPutLe32(out + 4, h.reserved0);
    QvPutLe32(out + 8, h.reserved1);
    QvPutLe32(out + 12, h.timestamp);
    QvPutLe32(out + 16, h.timestamp2);
    QvPutLe32(out + 20, h.frameSeq);
    QvPutLe16(out + 24, h.count);
    QvPutLe16(out + 26, h.index);
    out[28] = h.version;
    out[29] = h.streamIndex;
    out[30] = h.mediaType;
    out[31] = h.reserved2;
    QvPutLe32(out + 32, h.reserved3);
}

// Reads back the same offsets QvWriteMediaHeader writes. It returns false and leaves *h untouched
// on a null pointer or on fewer than 36 bytes, so a short datagram is refused before any read; the
// version byte is copied but not checked.
bool QvReadMediaHeader(const uint8_t* in, int len, MediaPacketHeader* h) {
    if (!in || !h || len < QV_MEDIA_HEADER_LEN) return false;
    h->payloadLen = QvGetLe32(in);
    h->reserved0 = QvGetLe32(in + 4);
    h->reserved1 = QvGetLe32(in + 8);
    h->timestamp = QvGetLe32(in + 12);
    h->timestamp2 = QvGetLe32(in + 16);
    h->frameSeq = QvGetLe32(in + 20);
    h->count = QvGetLe16(in + 24);
    h->index = QvGetLe16(in + 26);
    h->version = in[28];
    h->streamIndex = in[29];
    h->mediaType = in[30];
    h->reserved2 = in[31];
    h->reserved3 = QvGetLe32(in + 32);
    return true;
}

// The three locks and both events are made once per object, not once per connection, so every
// later Create and Destroy pair reuses them.
CAVProcess::CAVProcess(IQvClock* clock) : m_clock(QvClockOr(clock)) {
    m_lockCreate = QvCreateLock();
    m_lockVideo = QvCreateLock();
    m_lockAudio = QvCreateLock();
    m_NetworkWatchEvent.Create();
    m_PacingEvent.Create();
}

CAVProcess::~CAVProcess() {
    // An owner that forgot Destroy must not leave threads running on freed members.
    Destroy();
    // These two run whether or not Destroy found an open connection. The locks and events are
    // closed only after every thread that could use them has been stopped.
    StopReceiveHalf();
    FreeReceiveHalf();
    QvDestroyLock(m_lockCreate);
    QvDestroyLock(m_lockVideo);
    QvDestroyLock(m_lockAudio);
    m_NetworkWatchEvent.Close();
    m_PacingEvent.Close();
}

int CAVProcess::Create(const char* remoteIp, int jitterDelay, const char* localIp, uint16_t port, int fecMethod,
                       int fecRatio, int fecGroupSize) {
    // m_lockCreate serialises Create against Destroy, the connection-mode setter and getter, and
    // GetRtt.
    CQvMutex guard(m_lockCreate);
    // A second Create on an open connection is refused before it touches anything: the
    // running connection stays up.
    if (m_bClosed.load() == 0 || localIp == nullptr) {
        LOGE("CAVProcess create failed, close flag:%d, local ip:%p!", int(m_bClosed.load()), (const void*)localIp);
        return 0;
    }
    // The address is later copied into a 64-byte array; a string of 64 characters or more is
    // refused rather than cut short.
    if (strlen(localIp) >= sizeof(m_szLocalIp)) {
        LOGE("CAVProcess create failed, local ip too long:%zu!", strlen(localIp));
        return 0;
    }
    uint32_t remoteAddr = 0;
    if (remoteIp && remoteIp[0]) {
        in_addr a{};
        if (inet_pton(AF_INET, remoteIp, &a) != 1) {
            // Never fall back to a broadcast address for an address that does not parse.
            LOGE("CAVProcess create failed, remote ip:%s is invalid!", remoteIp);
            return 0;
        }
        remoteAddr = a.s_addr;
    }

    // ResetStreamState copies m_nConnMode into m_nMode, so the mode checks below and those in
    // ReleaseConnection see this connection's mode even if SetConnectionMode is called later.
    ResetStreamState(jitterDelay);

    // From here on a step that fails logs its line and returns: this guard then releases
    // what the steps before it made, in the order Destroy releases a connection.
    QvScopeGuard release([this] { ReleaseConnection(); });
    // A receive-only connection gets no IDR callback and no senders; a send-only one builds no
    // receive half.
    if (m_nMode != AV_MODE_RECV_ONLY) m_Avcom.SetIdrRequestCallback(RemoteIdrRequestCallback, this);
    if (m_nMode != AV_MODE_SEND_ONLY && !BuildReceiveHalf()) return 0;
    if (m_nMode != AV_MODE_RECV_ONLY && !StartSenders()) return 0;

    m_nRemoteAddr = remoteAddr;
    m_nReceiverAddr = remoteAddr;
    m_ullVideoHeard = 0;
    m_foreignNote.Reset();
    for (QvNoteLimit& note : m_otherPortNote) note.Reset();
    for (QvNoteLimit& note : m_wrongEchoNote) note.Reset();
    for (QvNoteSince& note : m_moveNote) note.Reset();
    m_nRemotePort = port;
    // Each flow's remote port comes from the base port: base 5000 gives audio 5000, video 5002 and
    // feedback 5003. A base of 0 leaves all three at 0.
    m_nRemoteVideoPort = port ? uint16_t(port + 2) : 0;
    m_nRemoteVideoNackPort = port ? uint16_t(port + 3) : 0;
    snprintf(m_szLocalIp, sizeof(m_szLocalIp), "%s", localIp);

    // The transport options are set before m_Avcom.Create. The same this pointer is passed as the
    // user argument for the send callbacks and the frame callbacks.
    m_Avcom.DisableVideoFua();
    m_Avcom.EnableDynamicFecGroupSize();
    if (!m_Avcom.Create(fecMethod, fecRatio, fecGroupSize, SendVideoDatagram, SendAudioDatagram,
                        SendVideoNackDatagram, this, this, RecvVideoFrame, RecvAudioFrame, this)) {
        LOGE("m_Avcom create failed!");
        return 0;
    }
    // OpenFlows binds to m_szLocalIp, so the copy made above must come first.
    if (!OpenFlows()) return 0;

    // The local port is always logged as 0 because the sockets are bound with port 0; GetBoundPort
    // reads the port the system actually chose.
    if (remoteAddr) {
        char text[INET_ADDRSTRLEN] = {};
        in_addr a{};
        a.s_addr = remoteAddr;
        inet_ntop(AF_INET, &a, text, sizeof(text));
        LOGD("CAVProcess Create success with Local Ip:%s Local port:%d  Remote Ip:%s  Remote Port:%d", m_szLocalIp, 0,
             text, int(port));
    } else {
        LOGD("CAVProcess Create success with Local Ip:%s Local port:%d  Remote Ip:null  Remote Port:%d", m_szLocalIp,
             0, int(port));
    }
    release.Dismiss();
    // Cleared only after every step has worked. Until this point SendVideoStreamData and
    // SendAudioStreamData return at their closed check, so nothing is queued on a half-built
    // connection.
    m_bClosed = 0;
    return 1;
}

// Takes effect at the next Create, through ResetStreamState; an open connection keeps its m_nMode.
void CAVProcess::SetConnectionMode(uint8_t mode) {
    CQvMutex guard(m_lockCreate);
    m_nConnMode = mode;
}

uint8_t CAVProcess::GetConnectionMode() const {
    CQvMutex guard(m_lockCreate);
    return m_nConnMode;
}

// What each connection starts afresh: the mode, counters, jitter thresholds, frame
// sequences, first send times and the pacing state.
void CAVProcess::ResetStreamState(int jitterDelay) {
    m_nMode = m_nConnMode;
    m_nLocalSendFailures = 0;
    // Worked example: a jitterDelay of 500 gives thresholds of 100, 400 and 500, while 0 turns
    // jitter handling off. A first-time value of -1 means not yet stamped: the first send on each
    // stream stamps it.
    m_bJitterOff = jitterDelay == 0;
    m_nJitterLow = uint32_t(jitterDelay * 0.2);
    m_nJitterMid = uint32_t(jitterDelay * 0.8);
    m_nJitterHigh = uint32_t(jitterDelay);
    m_nVideoFrameSeq = 0;
    m_nAudioFrameSeq = 0;
    m_nFirstVideoTime = -1;
    m_nFirstAudioTime = -1;

    m_nStep = 0;
    m_nFrameStart = 0;
    m_nLag = 0;
    m_bInTime = 1;
    m_lagNote.Reset();
    m_videoSendFullNote.Reset();
    m_audioSendFullNote.Reset();
    // Cleared here, just as StartSenders clears the watch event, because the end of each
    // connection posts both events.
    m_PacingEvent.Reset();
}

// The send queues, the two sender threads and the network watch; false (logged) when one
// of them cannot be made.
bool CAVProcess::StartSenders() {
    // The video queue holds 1000 elements and the audio queue 200, each element
    // QV_STREAM_PACK_SIZE bytes, enough for one VideoStreamPack.
    m_VideoSendQueue.reset(CreateDualQueue(QV_VIDEO_SEND_QUEUE, QV_STREAM_PACK_SIZE));
    if (!m_VideoSendQueue) {
        LOGE("MsgQCreate for video send failed!");
        return false;
    }
    m_AudioSendQueue.reset(CreateDualQueue(QV_AUDIO_SEND_QUEUE, QV_STREAM_PACK_SIZE));
    if (!m_AudioSendQueue) {
        LOGE("MsgQCreate for audio send failed!");
        return false;
    }
    // Each run flag is set before its thread is created, so the new thread sees 1 from its first
    // read. StopSenders clears it.
    m_bVideoSendRun = 1;
    m_VideoSendThread.SetName("VideoSendRtpThr");
    if (!m_VideoSendThread.Create(VideoSendRtpThrProc, VideoSendRtpThrStop, this)) {
        LOGE("m_VideoSendThread create failed!.");
        return false;
    }
    m_bAudioSendRun = 1;
    m_AudioSendThread.SetName("AudioSendRtpThr");
    if (!m_AudioSendThread.Create(AudioSendRtpThrProc, AudioSendRtpThrStop, this)) {
        LOGE("m_AudioSendThread create failed!.");
        return false;
    }
    m_NetworkWatchEvent.Reset();
    m_nWatchLevel = 0;
    m_nLastChangeTick = 0;
    m_nLastOverloadTick = 0;
    m_nCalmTicks = 0;
    // m_bWatchStarted is set only after the thread exists, so ReleaseConnection joins the watch
    // thread only when one was actually started.
    if (!m_NetworkWatchThread.Create(NetworkWatchThreadProc, NetworkWatchThreadStop, this)) {
        LOGE("NetworkWatchThread Create failed");
        return false;
    }
    m_bWatchStarted = true;
    return true;
}

// The three sockets with their receive threads, in the order audio, video, video feedback.
// Audio and video are required; the feedback flow only warns. False (logged) when a
// required one cannot be opened.
bool CAVProcess::OpenFlows() {
    // One table row per flow. The slot is the flow number used everywhere else (0 audio, 1 video,
    // 2 feedback) and indexes m_nLocalPorts.
    struct FlowSetup {
        QvFd* sock;
        CQvThread* thread;
        std::atomic<int>* run;
        const char* name;
        QvThreadProc proc;
        QvThreadStop stop;
        const char* sockErr;
        const char* thrErr;
        bool required;
        int slot;
    } flows[3] = {
        {&m_sockAudio, &m_AudioRecvThread, &m_bAudioRecvRun, "AudioRecvThr", AudioRecvThrProc, AudioRecvThrStop,
         "UdpSocketInit for audio media failed with port:%d!", "m_AudioRecvThread create failed!", true, 0},
        {&m_sockVideo, &m_VideoRecvThread, &m_bVideoRecvRun, "VideoRecvThr", VideoRecvThrProc, VideoRecvThrStop,
         "UdpSocketInit for video media failed with port:%d!", "m_VideoRecvThread create failed!", true, 1},
        {&m_sockVideoNack, &m_VideoNackRecvThread, &m_bVideoNackRecvRun, "VideoNackRecvThr", VideoNackRecvThrProc,
         VideoNackRecvThrStop, "UdpSocketInit for video nack failed with port:%d!", "m_VideoNackRecvThread create failed!",
         false, 2},
    };
    for (auto& f : flows) {
        m_nLocalPorts[f.slot] = 0;
        int s = -1;
        // Port 0 lets the system choose the port, which is also why the error format's %d receives
        // 0.
        if (UdpSocketInit(&s, m_szLocalIp, 0) != 0) {
            if (f.required) {
                LOGE(f.sockErr, 0);
                return false;
            }
            LOGW(f.sockErr, 0);
            continue;
        }
        // The descriptor is handed to its QvFd before the thread starts. A thread that then fails
        // to start still leaves the socket for CloseSockets to close.
        f.sock->Reset(s);
        f.run->store(1);
        f.thread->SetName(f.name);
        if (!f.thread->Create(f.proc, f.stop, this)) {
            if (f.required) {
                LOGE("%s", f.thrErr);
                return false;
            }
            // For the feedback flow the socket stays open with no thread reading it; Create still
            // succeeds.
            LOGW("%s", f.thrErr);
        }
    }
    return true;
}

void CAVProcess::CloseSockets() {
    // Called only after the receive threads that read these sockets have been joined.
    for (QvFd* s : {&m_sockVideo, &m_sockVideoNack, &m_sockAudio}) s->Reset();
}

void CAVProcess::StopSenders() {
    // Each queue that exists gets a PACK_QUIT pack behind what is already queued. A queue with no
    // empty pack gets none; the run flags below are cleared either way.
    for (DualQueue q : {m_VideoSendQueue.get(), m_AudioSendQueue.get()}) {
        if (!q) continue;
        if (uint8_t* p = GetEmptyPack(q)) {
            reinterpret_cast<VideoStreamPack*>(p)->msg = PACK_QUIT;
            PutFullPack(p, q);
        }
    }
    m_bVideoSendRun = 0;
    // Posted after the video flag is cleared, so a video sender waiting on the pacing event wakes
    // to a flag of 0 before Close waits for it.
    m_PacingEvent.Post();
    m_VideoSendThread.Close();
    m_bAudioSendRun = 0;
    m_AudioSendThread.Close();
}

void CAVProcess::DestroySendQueues() {
    // Reset only after both senders are joined, so no thread still holds a pack from these queues.
    m_VideoSendQueue.reset();
    m_AudioSendQueue.reset();
}

// Everything a connection holds, in the order it is let go: the transport, the network
// watch, the senders, the receive half, the receive threads; the sockets only once the
// threads that read them are joined (a descriptor number is reused at once on this
// system); the queues last. Destroy and a failed Create both end here, with the closed
// flag set (the receive threads leave on it), and every step is harmless on what was
// never made.
void CAVProcess::ReleaseConnection() {
    m_Avcom.Destroy();
    // Posted before the watch thread is joined so a waiting thread wakes. It is posted even when
    // the thread never started, and StartSenders clears it again.
    m_NetworkWatchEvent.Post();
    if (m_bWatchStarted) {
        m_NetworkWatchThread.Close();
        m_bWatchStarted = false;
    }
    if (m_nMode != AV_MODE_RECV_ONLY) StopSenders();
    if (m_nMode != AV_MODE_SEND_ONLY) StopReceiveHalf();
    // Destroy has already cleared these flags, but a failed Create reaches this point without
    // Destroy, so they are cleared here as well.
    m_bVideoRecvRun = 0;
    m_bVideoNackRecvRun = 0;
    m_bAudioRecvRun = 0;
    m_VideoRecvThread.Close();
    m_VideoNackRecvThread.Close();
    m_AudioRecvThread.Close();
    CloseSockets();
    DestroySendQueues();
    FreeReceiveHalf();
}

void CAVProcess::Destroy() {
    // The locks are taken in the order create, video, audio. Holding the video and audio locks
    // means no SendVideoStreamData or SendAudioStreamData call is midway through filling a queue
    // while the queues are destroyed.
    CQvMutex g1(m_lockCreate);
    CQvMutex g2(m_lockVideo);
    CQvMutex g3(m_lockAudio);
    // A second Destroy, including the one in the destructor, returns here without touching
    // anything.
    if (m_bClosed.load() == 1) return;
    m_bClosed = 1;
    m_bVideoRecvRun = 0;
    m_bVideoNackRecvRun = 0;
    m_bAudioRecvRun = 0;
    m_nRemoteAddr = 0;
    m_nReceiverAddr = 0;
    m_ullVideoHeard = 0;
    m_szLocalIp[0] = 0;
    memset(m_nLocalPorts, 0, sizeof(m_nLocalPorts));
    ReleaseConnection();
    // The receive threads are joined: no flow moves any more, and moves not written yet end
    // with the call, named with the port each flow is on.
    for (int flow = 0; flow < 3; ++flow) NoteMovesEnd(flow, true);
    // The remote ports are cleared only after NoteMovesEnd, which names the port each flow is on.
    m_nRemotePort = 0;
    m_nRemoteVideoPort = 0;
    m_nRemoteVideoNackPort = 0;
}

void CAVProcess::SendVideoStreamData(const uint8_t* data, uint32_t len) {
    CQvMutex guard(m_lockVideo);
    // Returns silently while closed or in receive-only mode; only bad arguments are logged.
    if (m_bClosed.load() || m_nMode == AV_MODE_RECV_ONLY) return;
    if (len == 0 || !data || !m_VideoSendQueue) {
        LOGE("SendVideoStreamData failed unLen:%d, buf:%p!", int(len), (const void*)data);
        return;
    }
    uint32_t now = m_clock.NowMs();
    if (m_nFirstVideoTime < 0) m_nFirstVideoTime = now;
    // Unsigned difference: the 32-bit clock may wrap during a connection.
    int64_t ts = m_bRelativeTs ? int64_t(uint32_t(now - uint32_t(m_nFirstVideoTime))) : int64_t(now);
    // Worked example: a len of 2000 gives count 3 with chunks of 900, 900 and 200. Every chunk
    // carries the same ts and frameSeq, and index runs from 0 to 2.
    uint32_t count = (len + QV_VIDEO_CHUNK - 1) / QV_VIDEO_CHUNK;
    uint32_t seq = m_nVideoFrameSeq.load();
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = GetEmptyPack(m_VideoSendQueue.get());
        // A chunk with no empty pack is skipped while the rest are still queued with the full
        // count, so the frame arrives with a gap rather than being withdrawn.
        if (!p) {
            uint32_t dropped = 0;
            // Count tallies every drop and returns true only when a line is due, handing back the
            // tally so far.
            if (m_videoSendFullNote.Count(now, &dropped))
                LOGW("Empty pack is exhaust when call mfSendVideo! (%u chunk%s dropped so far, noted at most once a "
                     "second)",
                     dropped, dropped == 1 ? "" : "s");
            continue;
        }
        auto* pack = reinterpret_cast<VideoStreamPack*>(p);
        uint32_t chunk = (i + 1 == count) ? len - (count - 1) * QV_VIDEO_CHUNK : QV_VIDEO_CHUNK;
        pack->msg = PACK_VIDEO_DATA;
        pack->reserved = 0;
        pack->streamIndex = 0;
        pack->len = chunk;
        memcpy(pack->payload, data + size_t(i) * QV_VIDEO_CHUNK, chunk);
        pack->timestamp = ts;
        pack->timestamp2 = ts;
        pack->frameSeq = seq;
        pack->count = count;
        pack->index = i;
        PutFullPack(p, m_VideoSendQueue.get());
    }
    // The sequence advances once per frame, even when every chunk was dropped.
    m_nVideoFrameSeq = seq + 1;
}

void CAVProcess::SendAudioStreamData(uint32_t len, const uint8_t* data) {
    CQvMutex guard(m_lockAudio);
    if (m_bClosed.load() || m_nMode == AV_MODE_RECV_ONLY) return;
    if (len == 0 || !data || !m_AudioSendQueue) {
        LOGE("SendAudioStreamData failed unLen:%d, buf:%p!", int(len), (const void*)data);
        return;
    }
    // Audio is never chunked: a frame of 900 bytes or more is refused whole.
    if (len > 899) {
        LOGE("SendAudioStreamData failed unLen:%d is too big!", int(len));
        return;
    }
    uint32_t now = m_clock.NowMs();
    if (m_nFirstAudioTime < 0) m_nFirstAudioTime = now;
    int64_t ts = m_bRelativeTs ? int64_t(uint32_t(now - uint32_t(m_nFirstAudioTime))) : int64_t(now);
    uint8_t* p = GetEmptyPack(m_AudioSendQueue.get());
    if (!p) {
        uint32_t dropped = 0;
        if (m_audioSendFullNote.Count(now, &dropped))
            LOGW("Empty pack is exhaust when call SendAudioStreamData! (%u sound frame%s dropped so far, noted at most "
                 "once a second)",
                 dropped, dropped == 1 ? "" : "s");
        // The sequence advances on a drop too, so the receiver sees a gap in the audio frame
        // numbers.
        ++m_nAudioFrameSeq;
        return;
    }
    auto* pack = reinterpret_cast<VideoStreamPack*>(p);
    pack->msg = PACK_AUDIO_DATA;
    pack->len = len;
    pack->reserved = 0;
    pack->streamIndex = 0;
    memcpy(pack->payload, data, len);
    pack->timestamp = ts;
    pack->timestamp2 = ts;
    pack->frameSeq = m_nAudioFrameSeq;
    pack->count = 1;
    pack->index = 0;
    PutFullPack(p, m_AudioSendQueue.get());
    ++m_nAudioFrameSeq;
}

// Takes no lock; m_nFrameInterval is atomic. Integer division means 30 fps gives 33 ms, and
// anything above 1000 fps gives 0.
void CAVProcess::SetVideoFrameRateForSmoother(uint32_t fps) {
    if (fps == 0) {
        LOGE("SetVideoFrameRateForSmoother with invalid framerate:%d!", int(fps));
        return;
    }
    m_nFrameInterval = 1000 / fps;
    LOGI("SetVideoFrameRateForSmoother with framerate:%d!", int(fps));
}

// Returns 0 both while closed and when the transport itself reports 0.
int CAVProcess::GetRtt() {
    CQvMutex guard(m_lockCreate);
    if (m_bClosed.load()) return 0;
    return m_Avcom.GetRtt();
}

// Takes no lock and makes no closed check. Local losses are multiplied by 100 and remote losses
// pass through unchanged; null outputs are skipped.
void CAVProcess::GetStatistics(float* vRemote, float* vLocal, float* aRemote, float* aLocal) {
    if (vRemote) *vRemote = float(m_Avcom.VideoChannel().GetRemoteLoss());
    if (vLocal) *vLocal = m_Avcom.VideoChannel().GetLocalLoss() * 100.0f;
    if (aRemote) *aRemote = float(m_Avcom.AudioChannel().GetRemoteLoss());
    if (aLocal) *aLocal = m_Avcom.AudioChannel().GetLocalLoss() * 100.0f;
}

uint16_t CAVProcess::GetBoundPort(int flow) const {
    // Any flow number other than 0 or 1, including a negative one, reads the feedback socket.
    const QvFd* s = flow == 0 ? &m_sockAudio : flow == 1 ? &m_sockVideo : &m_sockVideoNack;
    int fd = s->Get();
    if (fd < 0) return 0;
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
    // getsockname gives the port in network order, so it is converted to host order. The result is
    // 0 when the socket is closed or the call fails.
    return ntohs(a.sin_port);
}

// A static trampoline: user is the this pointer registered in Create with SetIdrRequestCallback.
void CAVProcess::RemoteIdrRequestCallback(void* user) {
    if (user) static_cast<CAVProcess*>(user)->OnRemoteIdrRequest();
}
