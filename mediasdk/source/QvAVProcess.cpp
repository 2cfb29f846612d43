// Send queues and paced sending, UDP sockets and receive threads, and the network watch.
#include "QvAVProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QvSocket.h"
#include "log4z.h"

const int g_QvFrameDropInterval[8] = {0, 10, 7, 6, 5, 4, 3, 2};
const int g_QvFecOffset[8] = {0, 0, 0, 0, 10, 15, 20, 25};

namespace {
constexpr int kSocketBuffer = 1048576;
constexpr uint32_t kWatchPeriodMs = 6000;

}  // namespace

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

CAVProcess::CAVProcess() {
    m_lockCreate = QvCreateLock();
    m_lockVideo = QvCreateLock();
    m_lockAudio = QvCreateLock();
    m_NetworkWatchEvent.Create();
    m_PacingEvent.Create();
}

CAVProcess::~CAVProcess() {
    // An owner that forgot Destroy must not leave threads running on freed members.
    Destroy();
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
    CQvMutex guard(m_lockCreate);
    // A second Create on an open connection is refused before it touches anything: the
    // running connection stays up.
    if (m_bClosed.load() == 0 || localIp == nullptr) {
        LOGE("CAVProcess create failed, close flag:%d, local ip:%p!", int(m_bClosed.load()), (const void*)localIp);
        return 0;
    }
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

    ResetStreamState(jitterDelay);

    // From here on a step that fails logs its line and returns: this guard then releases
    // what the steps before it made, in the order Destroy releases a connection.
    QvScopeGuard release([this] { ReleaseConnection(); });
    if (m_nMode != AV_MODE_RECV_ONLY) m_Avcom.SetIdrRequestCallback(RemoteIdrRequestCallback, this);
    if (m_nMode != AV_MODE_SEND_ONLY && !BuildReceiveHalf()) return 0;
    if (m_nMode != AV_MODE_RECV_ONLY && !StartSenders()) return 0;

    m_nRemoteAddr = remoteAddr;
    m_nReceiverAddr = remoteAddr;
    m_bReceiverReported = false;
    m_nLastHeardTick = 0;
    m_nForeignDatagrams = 0;
    m_nForeignNoteAt = 0;
    m_nRemotePort = port;
    m_nRemoteVideoPort = port ? uint16_t(port + 2) : 0;
    m_nRemoteVideoNackPort = port ? uint16_t(port + 3) : 0;
    snprintf(m_szLocalIp, sizeof(m_szLocalIp), "%s", localIp);

    m_Avcom.DisableVideoFua();
    m_Avcom.EnableDynamicFecGroupSize();
    if (!m_Avcom.Create(fecMethod, fecRatio, fecGroupSize, SendVideoDatagram, SendAudioDatagram,
                        SendVideoNackDatagram, this, this, RecvVideoFrame, RecvAudioFrame, this)) {
        LOGE("m_Avcom create failed!");
        return 0;
    }
    if (!OpenFlows()) return 0;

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
    m_bClosed = 0;
    return 1;
}

// What each connection starts afresh: the mode, counters, jitter thresholds, frame
// sequences, first send times and the pacing state.
void CAVProcess::ResetStreamState(int jitterDelay) {
    m_nMode = AV_MODE_SEND_ONLY;
    m_nLocalSendFailures = 0;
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
    m_PacingEvent.Reset();
}

// The send queues, the two sender threads and the network watch; false (logged) when one
// of them cannot be made.
bool CAVProcess::StartSenders() {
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
        if (UdpSocketInit(&s, m_szLocalIp, 0) != 0) {
            if (f.required) {
                LOGE(f.sockErr, 0);
                return false;
            }
            LOGW(f.sockErr, 0);
            continue;
        }
        f.sock->Reset(s);
        f.run->store(1);
        f.thread->SetName(f.name);
        if (!f.thread->Create(f.proc, f.stop, this)) {
            if (f.required) {
                LOGE("%s", f.thrErr);
                return false;
            }
            LOGW("%s", f.thrErr);
        }
    }
    return true;
}

void CAVProcess::CloseSockets() {
    for (QvFd* s : {&m_sockVideo, &m_sockVideoNack, &m_sockAudio}) s->Reset();
}

void CAVProcess::StopSenders() {
    for (DualQueue q : {m_VideoSendQueue.get(), m_AudioSendQueue.get()}) {
        if (!q) continue;
        if (uint8_t* p = GetEmptyPack(q)) {
            reinterpret_cast<VideoStreamPack*>(p)->msg = PACK_QUIT;
            PutFullPack(p, q);
        }
    }
    m_bVideoSendRun = 0;
    m_PacingEvent.Post();
    m_VideoSendThread.Close();
    m_bAudioSendRun = 0;
    m_AudioSendThread.Close();
}

void CAVProcess::DestroySendQueues() {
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
    m_NetworkWatchEvent.Post();
    if (m_bWatchStarted) {
        m_NetworkWatchThread.Close();
        m_bWatchStarted = false;
    }
    if (m_nMode != AV_MODE_RECV_ONLY) StopSenders();
    if (m_nMode != AV_MODE_SEND_ONLY) StopReceiveHalf();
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
    CQvMutex g1(m_lockCreate);
    CQvMutex g2(m_lockVideo);
    CQvMutex g3(m_lockAudio);
    if (m_bClosed.load() == 1) return;
    m_bClosed = 1;
    m_bVideoRecvRun = 0;
    m_bVideoNackRecvRun = 0;
    m_bAudioRecvRun = 0;
    m_nRemoteAddr = 0;
    m_nReceiverAddr = 0;
    m_bReceiverReported = false;
    m_nRemotePort = 0;
    m_nRemoteVideoPort = 0;
    m_nRemoteVideoNackPort = 0;
    m_szLocalIp[0] = 0;
    memset(m_nLocalPorts, 0, sizeof(m_nLocalPorts));
    ReleaseConnection();
}

void CAVProcess::SendVideoStreamData(const uint8_t* data, uint32_t len) {
    CQvMutex guard(m_lockVideo);
    if (m_bClosed.load() || m_nMode == AV_MODE_RECV_ONLY) return;
    if (len == 0 || !data || !m_VideoSendQueue) {
        LOGE("SendVideoStreamData failed unLen:%d, buf:%p!", int(len), (const void*)data);
        return;
    }
    uint32_t now = QvGetTickCount();
    if (m_nFirstVideoTime < 0) m_nFirstVideoTime = now;
    // Unsigned difference: the 32-bit clock may wrap during a connection.
    int64_t ts = m_bRelativeTs ? int64_t(uint32_t(now - uint32_t(m_nFirstVideoTime))) : int64_t(now);
    uint32_t count = (len + QV_VIDEO_CHUNK - 1) / QV_VIDEO_CHUNK;
    uint32_t seq = m_nVideoFrameSeq.load();
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = GetEmptyPack(m_VideoSendQueue.get());
        if (!p) {
            LOGW("Empty pack is exhaust when call mfSendVideo!");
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
    m_nVideoFrameSeq = seq + 1;
}

void CAVProcess::SendAudioStreamData(uint32_t len, const uint8_t* data) {
    CQvMutex guard(m_lockAudio);
    if (m_bClosed.load() || m_nMode == AV_MODE_RECV_ONLY) return;
    if (len == 0 || !data || !m_AudioSendQueue) {
        LOGE("SendAudioStreamData failed unLen:%d, buf:%p!", int(len), (const void*)data);
        return;
    }
    if (len > 899) {
        LOGE("SendAudioStreamData failed unLen:%d is too big!", int(len));
        return;
    }
    uint32_t now = QvGetTickCount();
    if (m_nFirstAudioTime < 0) m_nFirstAudioTime = now;
    int64_t ts = m_bRelativeTs ? int64_t(uint32_t(now - uint32_t(m_nFirstAudioTime))) : int64_t(now);
    uint8_t* p = GetEmptyPack(m_AudioSendQueue.get());
    if (!p) {
        LOGW("Empty pack is exhaust when call SendAudioStreamData!");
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

void CAVProcess::SetVideoFrameRateForSmoother(uint32_t fps) {
    if (fps == 0) {
        LOGE("SetVideoFrameRateForSmoother with invalid framerate:%d!", int(fps));
        return;
    }
    m_nFrameInterval = 1000 / fps;
    LOGI("SetVideoFrameRateForSmoother with framerate:%d!", int(fps));
}

int CAVProcess::GetRtt() {
    CQvMutex guard(m_lockCreate);
    if (m_bClosed.load()) return 0;
    return m_Avcom.GetRtt();
}

void CAVProcess::GetStatistics(float* vRemote, float* vLocal, float* aRemote, float* aLocal) {
    if (vRemote) *vRemote = float(m_Avcom.VideoChannel().GetRemoteLoss());
    if (vLocal) *vLocal = m_Avcom.VideoChannel().GetLocalLoss() * 100.0f;
    if (aRemote) *aRemote = float(m_Avcom.AudioChannel().GetRemoteLoss());
    if (aLocal) *aLocal = m_Avcom.AudioChannel().GetLocalLoss() * 100.0f;
}

uint16_t CAVProcess::GetBoundPort(int flow) const {
    const QvFd* s = flow == 0 ? &m_sockAudio : flow == 1 ? &m_sockVideo : &m_sockVideoNack;
    int fd = s->Get();
    if (fd < 0) return 0;
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
    return ntohs(a.sin_port);
}

// ---- sender threads ----

int CAVProcess::VideoSendRtpThrStop(void* user) {
    if (user) static_cast<CAVProcess*>(user)->m_bVideoSendRun = 0;
    return 0;
}
int CAVProcess::AudioSendRtpThrStop(void* user) {
    if (user) static_cast<CAVProcess*>(user)->m_bAudioSendRun = 0;
    return 0;
}

int CAVProcess::VideoSendRtpThrProc(void* user) {
    if (!user) {
        LOGE("Point is NULL!");
        return -1;
    }
    static_cast<CAVProcess*>(user)->VideoSendLoop();
    return 0;
}

int CAVProcess::AudioSendRtpThrProc(void* user) {
    if (!user) {
        LOGE("Point is NULL!");
        return -1;
    }
    static_cast<CAVProcess*>(user)->AudioSendLoop();
    return 0;
}

void CAVProcess::VideoSendLoop() {
    while (m_bVideoSendRun.load() == 1 && m_VideoSendQueue) {
        uint8_t* p = GetFullPack(m_VideoSendQueue.get());
        if (!p) {
            QvSleep(2);
            continue;
        }
        if (m_bVideoSendRun.load() == 0) return;
        auto* pack = reinterpret_cast<VideoStreamPack*>(p);
        if (pack->msg == PACK_QUIT) return;
        if (pack->msg == PACK_VIDEO_DATA) {
            uint32_t interval = m_nFrameInterval.load();
            if (interval <= QV_PACING_SLOT_MS || m_bInTime != 1) {
                m_nStep = 0;
            } else if (pack->index == 0) {
                m_nFrameStart = QvGetTickCount();
                m_nStep = QvPacingStep(pack->count, interval, m_nLag);
            }
            SendVideoPacket(pack->payload, pack->len, pack->timestamp, pack->timestamp2, pack->frameSeq, pack->count,
                            pack->index, pack->streamIndex);
            int target = QvPacingWaitPoint(pack->index, m_nStep, pack->count);
            if (target >= 0) {
                int64_t elapsed = int64_t(uint32_t(QvGetTickCount() - uint32_t(m_nFrameStart)));
                if (target > elapsed) {
                    int64_t w = target - elapsed;
                    m_PacingEvent.WaitTime(unsigned(w > QV_PACING_MAX_WAIT_MS ? QV_PACING_MAX_WAIT_MS : w));
                }
            }
            if (pack->index + 1 == pack->count) {
                m_nLag = 0;
                uint32_t took = uint32_t(QvGetTickCount() - uint32_t(m_nFrameStart));
                if (m_nStep != 0 && took > interval) m_nLag = took - interval;
                uint32_t backlog = m_nVideoFrameSeq.load() - pack->frameSeq;
                if (backlog <= 2) {
                    m_bInTime = 1;
                } else {
                    m_bInTime = 0;
                    if (backlog > 4) LOGW("Send speed is lower than request! speed up(%d)!", int(backlog));
                }
            }
        }
        PutEmptyPack(p, m_VideoSendQueue.get());
    }
}

void CAVProcess::AudioSendLoop() {
    while (m_bAudioSendRun.load() == 1 && m_AudioSendQueue) {
        uint8_t* p = GetFullPack(m_AudioSendQueue.get());
        if (!p) {
            QvSleep(2);
            continue;
        }
        if (m_bAudioSendRun.load() == 0) return;
        auto* pack = reinterpret_cast<VideoStreamPack*>(p);
        if (pack->msg == PACK_QUIT) return;
        if (pack->msg == PACK_AUDIO_DATA) SendAudioPacket(pack->payload, pack->len, pack->timestamp, pack->streamIndex);
        PutEmptyPack(p, m_AudioSendQueue.get());
    }
}

int CAVProcess::BuildMediaPacket(uint8_t* buf, const uint8_t* payload, uint32_t len, int64_t ts, int64_t ts2,
                                 uint32_t seq, uint32_t count, uint32_t index, uint8_t stream, uint8_t mediaType) {
    MediaPacketHeader h{};
    h.payloadLen = len;
    h.reserved0 = m_nReserved[0];
    h.reserved1 = m_nReserved[1];
    h.timestamp = uint32_t(ts);
    h.timestamp2 = uint32_t(ts2);
    h.frameSeq = seq;
    h.count = uint16_t(count);
    h.index = uint16_t(index);
    h.version = QV_MEDIA_VERSION;
    h.streamIndex = stream;
    h.mediaType = mediaType;
    QvWriteMediaHeader(buf, h);
    memcpy(buf + QV_MEDIA_HEADER_LEN, payload, len);
    return int(len) + QV_MEDIA_HEADER_LEN;
}

void CAVProcess::SendVideoPacket(const uint8_t* payload, uint32_t len, int64_t ts, int64_t ts2, uint32_t seq,
                                 uint32_t count, uint32_t index, uint8_t stream) {
    uint8_t buf[QV_MEDIA_HEADER_LEN + 2048];
    if (m_bClosed.load() || len > 2048) return;
    int n = BuildMediaPacket(buf, payload, len, ts, ts2, seq, count, index, stream, 1);
    m_Avcom.SendVideo(n, buf, int(count), int(index));
}

void CAVProcess::SendAudioPacket(const uint8_t* payload, uint32_t len, int64_t ts, uint8_t stream) {
    uint8_t buf[QV_MEDIA_HEADER_LEN + 2048];
    if (m_bClosed.load() || len > 2048) return;
    int n = BuildMediaPacket(buf, payload, len, ts, ts, 0, 0, 0, stream, 0);
    m_Avcom.SendAudio(n, buf);
}

// ---- sockets ----

int CAVProcess::UdpSocketInit(int* sock, const char* localIp, uint16_t port) {
    if (!sock) return -1;
    *sock = -1;
    // Closed again on every failure below; handed to the caller only at the end.
    QvFd s(socket(AF_INET, SOCK_DGRAM, 0));
    if (!s) {
        LOGE("create socket error, return %d", s.Get());
        return -1;
    }
    int size = kSocketBuffer;
    if (setsockopt(s.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0) {
        int real = 0;
        socklen_t l = sizeof(real);
        if (getsockopt(s.Get(), SOL_SOCKET, SO_RCVBUF, &real, &l) != 0)
            LOGW("getsockopt SO_RCVBUF(set:%d) failed!", size);
        else if (real < size)
            LOGW("Warining: Try to setsockopt SO_RCVBUF to:%d failed, real:%d!", size, real);
    } else {
        LOGW("setsockopt SO_RCVBUF set to:%d failed!!", size);
    }
    if (setsockopt(s.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0) {
        int real = 0;
        socklen_t l = sizeof(real);
        if (getsockopt(s.Get(), SOL_SOCKET, SO_SNDBUF, &real, &l) != 0)
            LOGW("getsockopt SO_SNDBUF(set:%d) failed!", size);
        else if (real < size)
            LOGW("Warining: Try to setsockopt SO_SNDBUF to:%d failed, real:%d!", size, real);
    } else {
        LOGW("setsockopt SO_SNDBUF set to:%d failed!", size);
    }
    int on = 1;
    if (setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        LOGE("setsockopt SO_REUSEADDR failed");
        return -1;
    }
    // Unconnected UDP sockets on this system do not report ICMP port-unreachable on later
    // receives, so nothing needs switching off here.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (localIp && localIp[0]) {
        in_addr la{};
        if (inet_pton(AF_INET, localIp, &la) == 1) {
            uint32_t first = ntohl(la.s_addr) >> 24;
            if (first < 224 || first > 239) a.sin_addr = la;
        }
    }
    if (bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        int e = errno;
        LOGE("bind error = %d, with port:%d", e, int(port));
        return -1;
    }
    int fl = fcntl(s.Get(), F_GETFL, 0);
    if (fl < 0 || fcntl(s.Get(), F_SETFL, fl | O_NONBLOCK) != 0) {
        int e = errno;
        LOGE("Set socket to unblock failed!! errno=%d", e);
        return -1;
    }
    *sock = s.Release();
    return 0;
}

int CAVProcess::UdpSocketSend(int sock, const uint8_t* data, int len, int* err, uint32_t addr, uint16_t port) {
    if (err) *err = 0;
    if (!data || len <= 0) {
        LOGE("Point is NULL! buffer:%p buflen:%d", (const void*)data, len);
        return 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr;
    ssize_t r = sendto(sock, data, size_t(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (r < 0) {
        if (err) *err = 1;
        LOGD("rtp SOCKET send err, ErrNo=%d", errno);
        return -1;
    }
    return int(r);
}

void CAVProcess::SendDatagram(int flow, int len, const void* data) {
    const QvFd* sock = flow == 0 ? &m_sockAudio : flow == 1 ? &m_sockVideo : &m_sockVideoNack;
    int fd = sock->Get();
    uint32_t addr = m_nRemoteAddr.load();
    uint16_t port = flow == 0 ? m_nRemotePort.load() : flow == 1 ? m_nRemoteVideoPort.load() : m_nRemoteVideoNackPort.load();
    if (fd < 0 || m_bClosed.load() || addr == 0 || port == 0) return;
    int err = 0;
    int r = UdpSocketSend(fd, static_cast<const uint8_t*>(data), len, &err, addr, port);
    if (flow == 1 && r < 0 && err) ++m_nLocalSendFailures;
}

void CAVProcess::SendVideoDatagram(int len, const void* data, void* user, int) {
    if (user) static_cast<CAVProcess*>(user)->SendDatagram(1, len, data);
}
void CAVProcess::SendVideoNackDatagram(int len, const void* data, void* user, int) {
    if (user) static_cast<CAVProcess*>(user)->SendDatagram(2, len, data);
}
void CAVProcess::SendAudioDatagram(int len, const void* data, void* user, int) {
    if (user) static_cast<CAVProcess*>(user)->SendDatagram(0, len, data);
}

bool CAVProcess::IsClosedPred(void* user) { return !user || static_cast<CAVProcess*>(user)->IsClosed(); }

bool CAVProcess::OnDatagram(int flow, const uint8_t* data, int len, uint32_t srcAddr, uint16_t srcPort) {
    // Anyone can forge a block's CRC: what does not come from the receiver's own address is
    // not read at all, so it can neither steer the FEC redundancy nor ask for resends or key
    // frames, nor keep a receiver that has gone looking alive.
    uint32_t receiver = m_nReceiverAddr.load();
    if (receiver == 0 || srcAddr != receiver) {
        NoteForeignDatagram(flow, srcAddr, srcPort);
        return false;
    }
    m_nLastHeardTick = QvGetTickCount();
    int took = flow == 0   ? m_Avcom.OnRecvAudio(data, len)
               : flow == 1 ? m_Avcom.OnRecvVideo(data, len)
                           : m_Avcom.OnRecvVideoNack(data, len);
    if (took != 1) return false;
    // What the audio and video channels accept from the receiver are its reports.
    if (flow != 2) m_bReceiverReported = true;
    // The receiver may answer from another port: the flow follows it.
    m_nRemoteAddr = srcAddr;
    if (flow == 0)
        m_nRemotePort = srcPort;
    else if (flow == 1)
        m_nRemoteVideoPort = srcPort;
    else
        m_nRemoteVideoNackPort = srcPort;
    return true;
}

void CAVProcess::NoteForeignDatagram(int flow, uint32_t srcAddr, uint16_t srcPort) {
    const uint32_t total = ++m_nForeignDatagrams;
    const uint32_t now = QvGetTickCount();
    uint64_t last = m_nForeignNoteAt.load();
    if ((last >> 32) != 0 && now - uint32_t(last) < QV_FOREIGN_NOTE_MS) return;
    // Three receive threads may get here at once: one of them writes the note.
    if (!m_nForeignNoteAt.compare_exchange_strong(last, (uint64_t(1) << 32) | now)) return;
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = srcAddr;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    const char* name = flow == 0 ? "audio" : flow == 1 ? "video" : "video nack";
    LOGW("Drop datagram from %s:%d on %s socket, not the receiver (%u dropped so far)!", text, int(srcPort), name,
         total);
}

bool CAVProcess::IsReceiverLost() const {
    if (IsClosed() || !m_bReceiverReported.load()) return false;
    return QvGetTickCount() - m_nLastHeardTick.load() >= QV_RECEIVER_SILENCE_MS;
}

int CAVProcess::RecvLoop(int flow) {
    std::atomic<int>* run = flow == 0 ? &m_bAudioRecvRun : flow == 1 ? &m_bVideoRecvRun : &m_bVideoNackRecvRun;
    const QvFd* sock = flow == 0 ? &m_sockAudio : flow == 1 ? &m_sockVideo : &m_sockVideoNack;
    QvMallocPtr<uint8_t> buf(static_cast<uint8_t*>(malloc(2048)));
    if (!buf) {
        LOGE("Malloc mem for recv failed!");
        return -1;
    }
    int fd = sock->Get();
    while (run->load() == 1 && fd >= 0) {
        sockaddr_in peer{};
        socklen_t plen = sizeof(peer);
        int n = single_recvfrom(fd, buf.get(), reinterpret_cast<sockaddr*>(&peer), &plen,
                                IsClosedPred, this);
        if (n > 0 && !IsClosed()) {
            OnDatagram(flow, buf.get(), n, peer.sin_addr.s_addr, ntohs(peer.sin_port));
        } else if (n < 0 && !IsClosed()) {
            if (flow == 1) LOGE("Video socket recv failed:%d!", n);
            if (flow == 2) LOGE("Video nack socket recv failed:%d!", n);
            // A socket error that repeats at once would spin; a short pause keeps it cheap.
            QvSleep(2);
        } else if (n == 0 && IsClosed()) {
            QvSleep(1);
        }
    }
    return 0;
}

int CAVProcess::VideoRecvThrProc(void* user) { return user ? static_cast<CAVProcess*>(user)->RecvLoop(1) : 0; }
int CAVProcess::VideoNackRecvThrProc(void* user) { return user ? static_cast<CAVProcess*>(user)->RecvLoop(2) : 0; }
int CAVProcess::AudioRecvThrProc(void* user) { return user ? static_cast<CAVProcess*>(user)->RecvLoop(0) : 0; }
int CAVProcess::VideoRecvThrStop(void* user) {
    if (user) static_cast<CAVProcess*>(user)->m_bVideoRecvRun = 0;
    return 0;
}
int CAVProcess::VideoNackRecvThrStop(void* user) {
    if (user) static_cast<CAVProcess*>(user)->m_bVideoNackRecvRun = 0;
    return 0;
}
int CAVProcess::AudioRecvThrStop(void* user) {
    if (user) static_cast<CAVProcess*>(user)->m_bAudioRecvRun = 0;
    return 0;
}

void CAVProcess::RecvMediaPacket(bool video, int len, const void* data) {
    if (!data || IsClosed()) return;
    const char* kind = video ? "video" : "audio";
    // The version byte lies at offset 28 of the header: shorter packets are refused.
    if (len < QV_MEDIA_HEADER_LEN) {
        LOGE("Recv invalid %s packet len:%d from server!", kind, len);
        return;
    }
    uint8_t v = static_cast<const uint8_t*>(data)[28];
    if (v != QV_MEDIA_VERSION) {
        LOGE("Recv invalid %s packet:%d from server!", kind, int(v));
        return;
    }
    if (video)
        OnReciveVideoData(len, static_cast<const uint8_t*>(data));
    else
        OnReciveAudioData(len, static_cast<const uint8_t*>(data));
}

void CAVProcess::RecvVideoFrame(int len, const void* data, void* user) {
    if (user) static_cast<CAVProcess*>(user)->RecvMediaPacket(true, len, data);
}

void CAVProcess::RecvAudioFrame(int len, const void* data, void* user) {
    if (user) static_cast<CAVProcess*>(user)->RecvMediaPacket(false, len, data);
}

// ---- receive half (built only when the connection also receives media) ----

int CAVProcess::BuildReceiveHalf() {
    m_pFrameDecStreamBuf = QvCallocPtr<uint8_t>(QV_FRAME_BUFFER_SIZE);
    if (!m_pFrameDecStreamBuf) {
        LOGE("m_pFrameDecStreamBuf:%d calloc failed", 0);
        return 0;
    }
    m_VideoRecvQueue.reset(CreateDualQueue(QV_VIDEO_RECV_QUEUE, QV_STREAM_PACK_SIZE));
    if (!m_VideoRecvQueue) {
        LOGE("CreateDualQueue for video recv:%d failed size:%d!", 0, QV_VIDEO_RECV_QUEUE);
        return 0;
    }
    m_AudioRecvQueue.reset(CreateDualQueue(QV_AUDIO_RECV_QUEUE, QV_STREAM_PACK_SIZE));
    if (!m_AudioRecvQueue) {
        LOGE("CreateDualQueue for audio recv:%d failed size:%d!", 0, QV_AUDIO_RECV_QUEUE);
        return 0;
    }
    m_Reasm = Reassembly{};
    m_bVideoOutputRun = 1;
    m_nVideoOutputIndex = 0;
    m_VideoOutputThread.SetName("VideoOutputThr:0");
    if (!m_VideoOutputThread.CreateEx(VideoOutputThrProc, VideoOutputThrStop, this, &m_nVideoOutputIndex)) {
        LOGE("m_VideoOutputThread:%d create failed!.", 0);
        return 0;
    }
    m_bAudioOutputRun = 1;
    m_nAudioOutputIndex = 0;
    m_AudioOutputThread.SetName("AudioOutputThr:0");
    if (!m_AudioOutputThread.CreateEx(AudioOutputThrProc, AudioOutputThrStop, this, &m_nAudioOutputIndex)) {
        LOGE("m_AudioOutputThread:%d create failed!.", 0);
        return 0;
    }
    return 1;
}

void CAVProcess::StopReceiveHalf() {
    for (DualQueue q : {m_VideoRecvQueue.get(), m_AudioRecvQueue.get()}) {
        if (!q) continue;
        if (uint8_t* p = GetEmptyPack(q)) {
            reinterpret_cast<VideoStreamPack*>(p)->msg = PACK_QUIT;
            PutFullPack(p, q);
        }
    }
    m_bVideoOutputRun = 0;
    m_bAudioOutputRun = 0;
    m_VideoOutputThread.Close();
    m_AudioOutputThread.Close();
}

void CAVProcess::FreeReceiveHalf() {
    m_VideoRecvQueue.reset();
    m_AudioRecvQueue.reset();
    m_pFrameDecStreamBuf.reset();
}

void CAVProcess::QueueReceived(bool video, int len, const uint8_t* data) {
    if (m_nMode == AV_MODE_SEND_ONLY) return;
    static std::atomic<uint32_t> s_badIndex{0};
    if (data[29] != 0) {
        if (++s_badIndex % 100 == 0) {
            if (video)
                LOGE("invalid video packet recv with index:%d!", int(data[29]));
            else
                LOGE("invalid audio packet recv with index:%d!", int(data[29]));
        }
        return;
    }
    DualQueue q = video ? m_VideoRecvQueue.get() : m_AudioRecvQueue.get();
    if (len > 2048 || !q) {
        if (video)
            LOGE("Invalid Nalu len:%d with index:%d when call OnReciveVideoData!!", len, 0);
        else
            LOGE("Invalid len:%d with index:%d when call OnReciveAudioData!!", len, 0);
        return;
    }
    uint8_t* p = GetEmptyPack(q);
    if (!p) {
        if (video)
            LOGW("Empty pack is exhaust when call OnReciveVideoData for queue:%d!", 0);
        else
            LOGW("Empty pack is exhaust when call OnReciveAudioData for queue:%d!", 0);
        return;
    }
    auto* pack = reinterpret_cast<VideoStreamPack*>(p);
    uint32_t now = QvGetTickCount();
    pack->msg = video ? PACK_VIDEO_DATA : PACK_AUDIO_DATA;
    pack->reserved = 0;
    pack->len = uint32_t(len);
    pack->sec = now / 1000;
    pack->usec = now % 1000 * 1000;
    memcpy(pack->payload, data, size_t(len));
    PutFullPack(p, q);
}

void CAVProcess::OnReciveVideoData(int len, const uint8_t* data) { QueueReceived(true, len, data); }
void CAVProcess::OnReciveAudioData(int len, const uint8_t* data) { QueueReceived(false, len, data); }

// The output threads are started with (process, index of the output stream); only stream 0
// exists. Null for anything else, after logging it.
static CAVProcess* OutputThreadOwner(void* user, void* index) {
    if (!user || !index || *static_cast<int*>(index) != 0) {
        LOGE("Point is NULL!, Thread:%d", index ? *static_cast<int*>(index) : -1);
        return nullptr;
    }
    return static_cast<CAVProcess*>(user);
}

int CAVProcess::VideoOutputThrStop(void* user, void* index) {
    CAVProcess* self = OutputThreadOwner(user, index);
    if (!self) return -1;
    self->m_bVideoOutputRun = 0;
    return 0;
}

int CAVProcess::AudioOutputThrStop(void* user, void* index) {
    CAVProcess* self = OutputThreadOwner(user, index);
    if (!self) return -1;
    self->m_bAudioOutputRun = 0;
    return 0;
}

int CAVProcess::VideoOutputThrProc(void* user, void* index) {
    CAVProcess* self = OutputThreadOwner(user, index);
    if (!self) return -1;
    self->OutputLoop(true);
    return 0;
}

int CAVProcess::AudioOutputThrProc(void* user, void* index) {
    CAVProcess* self = OutputThreadOwner(user, index);
    if (!self) return -1;
    self->OutputLoop(false);
    return 0;
}

// Jitter buffer: holds each element until its pts, measured from the first output and
// corrected by the accumulated drift, is due; resynchronises on pts steps.
bool CAVProcess::JitterDue(JitterState& js, const VideoStreamPack* pack, bool video) {
    uint32_t now = QvGetTickCount();
    uint32_t arrival = pack->sec * 1000 + pack->usec / 1000;
    uint32_t age = int32_t(now - arrival) > 0 ? now - arrival : 0;
    MediaPacketHeader h{};
    QvReadMediaHeader(pack->payload, int(pack->len), &h);
    uint32_t pts = h.timestamp2;
    if (js.resync) {
        if (age < m_nJitterMid) return false;
        js.resync = false;
        js.baseWall = now;
        js.basePts = pts;
        js.drift = 0;
        js.lastPts = pts;
        js.lastOut = now;
        js.lowCount = 0;
        js.lowSince = now;
        return true;
    }
    const char* kind = video ? "video" : "audio";
    if (int32_t(pts - js.lastPts) < 0) {
        if (video)
            LOGI("PTS back, resync video packet output:%d! input packet pts:%d  last pts:%d", 0, int(pts), int(js.lastPts));
        else
            LOGI("PTS back, resync audio:%d packet output! input packet pts:%d  last pts:%d", 0, int(pts), int(js.lastPts));
        js.resync = true;
        return false;
    }
    if (now - js.lastOut > 2000 || (!video && pts - js.lastPts > 600)) {
        if (video)
            LOGI("PTS Jump, resync video packet output:%d! input packet pts:%d  last pts:%d", 0, int(pts), int(js.lastPts));
        else
            LOGI("PTS Jump, resync audio packet output:%d! input packet pts:%d  last pts:%d, Duration:%d", 0, int(pts),
                 int(js.lastPts), int(pts - js.lastPts));
        js.resync = true;
        return false;
    }
    int64_t dueAt = int64_t(pts - js.basePts) - js.drift;
    int64_t elapsed = int64_t(now - js.baseWall);
    if (dueAt > elapsed) return false;
    js.drift += elapsed - dueAt;
    if (age >= m_nJitterHigh) js.drift += 5;  // the buffer runs too full: play faster
    if (age < m_nJitterLow) {
        if (++js.lowCount > 20 && now - js.lowSince > 4000) {
            if (video)
                LOGI("Resync video packet output:%d! jitt buff is empty.", 0);
            else
                LOGI("Resync audio packet output:%d! jitt buff is empty.", 0);
            js.resync = true;
        }
    } else {
        js.lowCount = 0;
        js.lowSince = now;
    }
    (void)kind;
    js.lastPts = pts;
    js.lastOut = now;
    return true;
}

void CAVProcess::OutputLoop(bool video) {
    std::atomic<int>& run = video ? m_bVideoOutputRun : m_bAudioOutputRun;
    DualQueue q = video ? m_VideoRecvQueue.get() : m_AudioRecvQueue.get();
    JitterState js;
    while (run.load() == 1 && q) {
        if (!m_bJitterOff) {
            uint8_t* front = FrontFullPack(q);
            if (!front) {
                QvSleep(2);
                continue;
            }
            auto* fp = reinterpret_cast<VideoStreamPack*>(front);
            if (fp->msg != PACK_QUIT && !JitterDue(js, fp, video)) {
                QvSleep(2);
                continue;
            }
        }
        uint8_t* p = GetFullPack(q);
        if (!p) {
            QvSleep(2);
            continue;
        }
        if (run.load() == 0) return;
        auto* pack = reinterpret_cast<VideoStreamPack*>(p);
        if (pack->msg == PACK_QUIT) return;
        MediaPacketHeader h{};
        uint32_t want = video ? PACK_VIDEO_DATA : PACK_AUDIO_DATA;
        if (pack->msg != want) {
            LOGE("Local VideoStreamPack type:%d invalid!", int(pack->msg));
        } else if (!QvReadMediaHeader(pack->payload, int(pack->len), &h) ||
                   h.payloadLen != pack->len - QV_MEDIA_HEADER_LEN) {
            if (video)
                LOGE("invalid video:%d avpacket with dec len: %d, real len:%d!", 0, int(h.payloadLen),
                     int(pack->len) - QV_MEDIA_HEADER_LEN);
            else
                LOGE("invalid audio:%d avpacket with desc len: %d, real len:%d!", 0, int(h.payloadLen),
                     int(pack->len) - QV_MEDIA_HEADER_LEN);
        } else if (h.streamIndex != 0) {
            if (video)
                LOGE("video avpacket with invalid index: %d, not support!!", int(h.streamIndex));
            else
                LOGE("audio avpacket with invalid index: %d, not support!!", int(h.streamIndex));
        } else if (!video) {
            OnAudioFrame(0, pack->payload + QV_MEDIA_HEADER_LEN, int(h.payloadLen), int64_t(h.timestamp2));
        } else if (h.mediaType == 1) {
            ReassembleChunk(h, pack->payload + QV_MEDIA_HEADER_LEN);
        }
        PutEmptyPack(p, q);
    }
}

void CAVProcess::DeliverFrame() {
    OnVideoFrame(0, m_pFrameDecStreamBuf.get(), int(m_Reasm.bytes), m_Reasm.pts, m_Reasm.lost ? 0 : 1, m_Reasm.lostBefore);
    m_Reasm.bytes = 0;
    m_Reasm.lost = 0;
    m_Reasm.lostBefore = 0;
}

void CAVProcess::ReassembleChunk(const MediaPacketHeader& h, const uint8_t* data) {
    Reassembly& r = m_Reasm;
    uint32_t seq = h.frameSeq, idx = h.index, cnt = h.count, len = h.payloadLen;
    auto lostLog = [&](int level) {
        if (level == LOG_DEBUG)
            LOGD("packet lost, last packet:%d %d %d, curr packet:%d %d %d", int(r.frameSeq), int(r.count),
                 int(r.index), int(seq), int(cnt), int(idx));
        else
            LOGE("packet invalid, last packet:%d %d %d, curr packet:%d %d %d", int(r.frameSeq), int(r.count),
                 int(r.index), int(seq), int(cnt), int(idx));
    };
    if (r.waitStart) {
        if (idx != 0) return;
        r.waitStart = false;
        r.frameSeq = seq - 1;  // the new-frame branch below starts it without a gap report
        r.bytes = 0;
        r.started = false;
    }
    if (r.started && seq == r.frameSeq) {
        if (idx > r.index && idx < cnt && r.bytes + len <= uint32_t(QV_FRAME_BUFFER_SIZE)) {
            if (idx != r.index + 1) {
                lostLog(LOG_DEBUG);
                r.lost = 1;
            }
            memcpy(m_pFrameDecStreamBuf.get() + r.bytes, data, len);
            r.bytes += len;
            r.index = idx;
            r.count = cnt;
            r.pts = int64_t(h.timestamp2);
            if (idx + 1 == cnt) DeliverFrame();
        } else {
            lostLog(LOG_ERROR);
        }
        return;
    }
    // A chunk of another frame: close the one in progress first.
    if (r.bytes) {
        if (r.index + 1 != r.count) {
            lostLog(LOG_DEBUG);
            r.lost = 1;
        }
        DeliverFrame();
    }
    bool gapBefore = r.started && seq != r.frameSeq + 1;
    if (idx != 0 || gapBefore) lostLog(LOG_DEBUG);
    r.lost = idx != 0;
    r.lostBefore = gapBefore ? 1 : 0;
    r.started = true;
    r.frameSeq = seq;
    r.count = cnt;
    r.index = idx;
    r.pts = int64_t(h.timestamp2);
    r.bytes = 0;
    if (len <= uint32_t(QV_FRAME_BUFFER_SIZE)) {
        memcpy(m_pFrameDecStreamBuf.get(), data, len);
        r.bytes = len;
    }
    if (idx + 1 == cnt) DeliverFrame();
}

void CAVProcess::RemoteIdrRequestCallback(void* user) {
    if (user) static_cast<CAVProcess*>(user)->OnRemoteIdrRequest();
}

// ---- network watch ----

int CAVProcess::NetworkWatchThreadProc(void* user) {
    auto* self = static_cast<CAVProcess*>(user);
    if (!self) return -1;
    int prevFailures = 0;
    uint32_t tick = 0;
    for (;;) {
        if (self->m_NetworkWatchEvent.WaitTime(kWatchPeriodMs) == 1) return 0;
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
    if (!st || !m_nWatchEnabled.load()) return;
    uint32_t oldLevel = m_nWatchLevel;
    if (st->nIdrRequests == 0 && !localBlock) {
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
    if (r != 0) m_Avcom.SetVideoFecOffset(g_QvFecOffset[m_nWatchLevel]);
}
