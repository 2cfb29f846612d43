// The AV process's three UDP sockets: opening and sending, the receive threads, and
// what a datagram from the receiver (or anyone else) does.
// Every log line of CAVProcess names QvAVProcess as its source, whichever file holds it.
#define QV_LOG_SOURCE "QvAVProcess.cpp"
#include "QvAVProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QvSocket.h"
#include "log4z.h"

namespace {
constexpr int kSocketBuffer = 1048576;

const char* FlowName(int flow) { return flow == 0 ? "audio" : flow == 1 ? "video" : "video nack"; }
}  // namespace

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

int CAVProcess::UdpSocketRecv(int sock, uint8_t* buf, uint32_t* addr, uint16_t* port, QvStopPredicate stop,
                              void* user) {
    sockaddr_in peer{};
    socklen_t plen = sizeof(peer);
    int n = single_recvfrom(sock, buf, reinterpret_cast<sockaddr*>(&peer), &plen, stop, user);
    if (addr) *addr = peer.sin_addr.s_addr;
    if (port) *port = ntohs(peer.sin_port);
    return n;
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

std::atomic<uint16_t>& CAVProcess::RemotePort(int flow) {
    return flow == 0 ? m_nRemotePort : flow == 1 ? m_nRemoteVideoPort : m_nRemoteVideoNackPort;
}

bool CAVProcess::OnDatagram(int flow, const uint8_t* data, int len, uint32_t srcAddr, uint16_t srcPort) {
    // Anyone can forge a block's CRC: what does not come from the receiver's own address is
    // not read at all, so it can neither steer the FEC redundancy nor ask for resends or key
    // frames, nor keep a receiver that has gone looking alive.
    uint32_t receiver = m_nReceiverAddr.load();
    if (receiver == 0 || srcAddr != receiver) {
        NoteForeignDatagram(flow, srcAddr, srcPort);
        return false;
    }
    // A local host can forge the receiver's address and any free port of it, but cannot see
    // what is sent to the receiver's ports. So each flow follows one port, and another port
    // (the one the flow left too) takes it only by proving it receives that very flow: by
    // echoing one of the reports the flow's own channel keeps. No flow's port is assumed from
    // another's. Any other port is not read. A flow given no port has nothing to prove
    // against: the first port the channel fully accepts is its.
    const uint32_t now = m_clock.NowMs();
    const uint16_t followed = RemotePort(flow).load();
    if (srcPort == 0) {
        NoteOtherPortDatagram(flow, srcPort, followed, "no receiver sends from port 0", now);
        return false;
    }
    const bool own = srcPort == followed;
    const bool first = followed == 0;
    uint32_t echoAge = 0;
    if (!own && !first && !ProvesFlow(flow, data, len, srcPort, followed, now, &echoAge)) return false;
    // From a port that is to take the flow only a datagram the channel fully accepts is taken
    // at all: one that vouches for nothing never reaches the receive window.
    int took = flow == 0   ? m_Avcom.OnRecvAudio(data, len, !own)
               : flow == 1 ? m_Avcom.OnRecvVideo(data, len, !own)
                           : m_Avcom.OnRecvVideoNack(data, len, !own);
    if (took != 1) return false;
    // What the video flow hears keeps the receiver: the flow it would otherwise send into a
    // dead port. Its first report on the audio flow starts the judgement; later ones, and the
    // feedback flow (which a forger may hold by its given port once the receiver's socket is
    // gone), do not keep it.
    constexpr uint64_t kReported = uint64_t(1) << 32;
    if (flow == 1) {
        m_ullVideoHeard = kReported | now;
    } else if (flow == 0) {
        uint64_t none = 0;
        m_ullVideoHeard.compare_exchange_strong(none, kReported | now);
    }
    if (own) return true;
    m_nRemoteAddr = srcAddr;
    RemotePort(flow) = srcPort;
    if (first) {
        LOGW("The %s flow, given no port, takes port %d, the first to send a datagram it accepts!", FlowName(flow),
             int(srcPort));
        return true;
    }
    // A peer that sees the flow can replay an echo from many ports: each replay moves the flow,
    // and the moves are written at most once a second (those after the last line by
    // NoteMovesEnd).
    uint32_t moves = 0;
    if (m_moveNote[flow].Count(now, &moves))
        LOGW("The %s flow moves from port %d to port %d, which echoed a report sent on the flow %u ms ago (%u %s of "
             "the flow since the last such line)!",
             FlowName(flow), int(followed), int(srcPort), echoAge, moves, moves == 1 ? "move" : "moves");
    return true;
}

void CAVProcess::NoteMovesEnd(int flow, bool callEnds) {
    QvNoteSince& note = m_moveNote[flow];
    uint32_t moves = 0;
    if (!note.Flush(m_clock.NowMs(), &moves, callEnds)) return;
    LOGW("The %s flow is on port %d after %u more %s since the last such line!", FlowName(flow),
         int(RemotePort(flow).load()), moves, moves == 1 ? "move" : "moves");
}

bool CAVProcess::RecvWakePred(void* user) {
    const auto* wake = static_cast<const RecvWake*>(user);
    CAVProcess* self = wake->self;
    if (self->IsClosed()) return true;
    return self->m_moveNote[wake->flow].Due(self->m_clock.NowMs());
}

bool CAVProcess::ProvesFlow(int flow, const uint8_t* data, int len, uint16_t srcPort, uint16_t followed,
                            uint32_t now, uint32_t* echoAgeMs) {
    // The feedback flow carries the sender's reports only with NACK on: without them there is
    // nothing another port could echo, and the flow stays with its port.
    if (flow == 2 && !m_Avcom.SendsFeedbackReports()) {
        NoteOtherPortDatagram(flow, srcPort, followed, "the sender sends nothing on the feedback flow with NACK off",
                              now);
        return false;
    }
    // Every echo is judged on its own: each send time carries secret bits drawn for it alone,
    // so a wrong one is a blind guess, whatever echoes its sender saw before, and it keeps no
    // right one out.
    CQvRTPSliceCommn& channel = flow == 0   ? m_Avcom.AudioChannel()
                                : flow == 1 ? m_Avcom.VideoChannel()
                                            : m_Avcom.VideoNackChannel();
    const ReportEcho echo = channel.ReadReportEcho(data, len, now, echoAgeMs);
    switch (echo) {
        case ReportEcho::kRecent:
            return true;
        case ReportEcho::kUnknown:
        case ReportEcho::kTooOld:
            NoteWrongEcho(flow, srcPort, followed, now, echo, *echoAgeMs);
            return false;
        case ReportEcho::kNothing:
            NoteOtherPortDatagram(flow, srcPort, followed, "its report echoes nothing", now);
            return false;
        default:
            NoteOtherPortDatagram(flow, srcPort, followed, "it sent no report echoing the flow", now);
            return false;
    }
}

void CAVProcess::NoteForeignDatagram(int flow, uint32_t srcAddr, uint16_t srcPort) {
    // Three receive threads may get here at once: one of them writes the note.
    uint32_t total = 0;
    if (!m_foreignNote.Count(m_clock.NowMs(), &total)) return;
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = srcAddr;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    LOGW("Drop datagram from %s:%d on %s socket, not the receiver (%u dropped so far)!", text, int(srcPort),
         FlowName(flow), total);
}

void CAVProcess::NoteOtherPortDatagram(int flow, uint16_t srcPort, uint16_t followedPort, const char* why,
                                       uint32_t now) {
    uint32_t total = 0;
    if (!m_otherPortNote[flow].Count(now, &total)) return;
    LOGW("Drop datagram from port %d on %s socket, not the port %d that the flow follows: %s (%u dropped on the "
         "flow so far)!",
         int(srcPort), FlowName(flow), int(followedPort), why, total);
}

void CAVProcess::NoteWrongEcho(int flow, uint16_t srcPort, uint16_t followedPort, uint32_t now, ReportEcho echo,
                               uint32_t echoAgeMs) {
    uint32_t total = 0;
    if (!m_wrongEchoNote[flow].Count(now, &total)) return;
    char what[128];
    if (echo == ReportEcho::kTooOld) {
        // In tenths of a second, rounded up: an age just over the window never reads as the
        // window itself (the judgement is on milliseconds).
        const uint32_t tenths = echoAgeMs / 100 + (echoAgeMs % 100 != 0 ? 1 : 0);
        snprintf(what, sizeof(what),
                 "its echo names a report sent %u.%u s ago on the flow, longer ago than the %u s a move may echo",
                 tenths / 10, tenths % 10, QV_REPORT_ECHO_WINDOW_MS / 1000);
    } else {
        snprintf(what, sizeof(what), "its echo names no report the flow sent in the last %u s",
                 QV_REPORT_ECHO_WINDOW_MS / 1000);
    }
    LOGW("Drop report from port %d on %s socket, not the port %d that the flow follows: %s (%u wrong echoes on the "
         "flow so far)!",
         int(srcPort), FlowName(flow), int(followedPort), what, total);
}

uint32_t CAVProcess::GetOtherPortDatagrams() const {
    uint32_t total = 0;
    for (const QvNoteLimit& note : m_otherPortNote) total += note.GetCount();
    for (const QvNoteLimit& note : m_wrongEchoNote) total += note.GetCount();
    return total;
}

bool CAVProcess::IsReceiverLost() const {
    const uint64_t heard = m_ullVideoHeard.load();
    if (IsClosed() || !(heard >> 32)) return false;
    return m_clock.NowMs() - uint32_t(heard) >= QV_RECEIVER_SILENCE_MS;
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
    // The wait for a datagram looks every 100 ms whether to stop, or to write the flow's moves
    // whose second is over.
    RecvWake wake{this, flow};
    while (run->load() == 1 && fd >= 0) {
        sockaddr_in peer{};
        socklen_t plen = sizeof(peer);
        int n = single_recvfrom(fd, buf.get(), reinterpret_cast<sockaddr*>(&peer), &plen, RecvWakePred, &wake);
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
        if (!IsClosed()) NoteMovesEnd(flow, false);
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
