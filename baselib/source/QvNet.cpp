/*
 * Wraps POSIX sockets for the rest of the library: errno mapping, a 100 ms poll step from which
 * longer waits are built, connect with a time-out, a UDP receive loop, IPv4 text checks,
 * local-address discovery and TCP setup, send and receive helpers. Errors read from errno go
 * through net_map_errno, so callers compare against the QV_NET_ codes. net_connect_timeout and
 * single_recvfrom both rest on net_poll and let a caller's callback end the wait between steps.
 * Sockets from single_connect and single_accept get the same defaults from SetSocketDefault, and
 * single_receive_full can read the receive time-out back to decide when to give up.
 */
#include "QvNet.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "QvCommon.h"
#include "QvNetFrame.h"
#include "log4z.h"

namespace {

// Goes from 0 to 1 on the first InitSocketLib and back on UninitSocketLib; the compare-exchange
// lets only one caller take the 0 to 1 step.
std::atomic<int> g_socketLibStarted{0};

// The library has nothing to start on this platform; the static object still builds the
// CRC table before main so the table is ready for every user.
struct SocketLibInit {
    SocketLibInit() { InitSocketLib(); }
    ~SocketLibInit() { UninitSocketLib(); }
} g_socketLibInit;

const char kDefaultProbeHost[] = "probe.example.net";

// The address must already be in network byte order; only the port is converted, after being cut
// to 16 bits.
sockaddr_in Ipv4(in_addr_t netOrderAddr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = netOrderAddr;
    return a;
}

}  // namespace

// ---------------------------------------------------------------------------- start-up

int InitSocketLib() {
    // Only the call that takes the flag from 0 to 1 touches the CRC table; every call returns 1.
    int expected = 0;
    if (g_socketLibStarted.compare_exchange_strong(expected, 1)) QvCrc32Table();
    return 1;
}

void UninitSocketLib() {
    int expected = 1;
    g_socketLibStarted.compare_exchange_strong(expected, 0);
}

// ------------------------------------------------------------- errors and polling

int net_map_errno(int err) {
    // Known codes become QV_NET_ constants; any other positive errno comes back negated, so 5
    // becomes -5, and a negative value passes through.
    switch (err) {
        case EINTR: return QV_NET_EINTR;
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
        case EWOULDBLOCK: return QV_NET_EWOULDBLOCK;
        case EINPROGRESS: return QV_NET_EINPROGRESS;
        case EPROTONOSUPPORT: return QV_NET_EPROTONOSUPPORT;
        case ETIMEDOUT: return QV_NET_ETIMEDOUT;
        case ECONNREFUSED: return QV_NET_ECONNREFUSED;
        default: return err > 0 ? -err : err;
    }
}

int net_wsa_errno() { return net_map_errno(errno); }

// Inverse of net_map_errno: QV_NET_ constants map back to errno values and any other negative code
// loses its sign, so -5 becomes 5.
int net_posix_errno(int code) {
    switch (code) {
        case QV_NET_EINTR: return EINTR;
        case QV_NET_EWOULDBLOCK: return EWOULDBLOCK;
        case QV_NET_EINPROGRESS: return EINPROGRESS;
        case QV_NET_EPROTONOSUPPORT: return EPROTONOSUPPORT;
        case QV_NET_ETIMEDOUT: return ETIMEDOUT;
        case QV_NET_ECONNREFUSED: return ECONNREFUSED;
        default: return code < 0 ? -code : code;
    }
}

int ff_socket_nonblock(QV_SOCKET s, int enable) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return -1;
    flags = enable ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) < 0 ? -1 : 0;
}

// Checks one socket for at most 100 ms. Returns -1 on error with errno set, 0 on time-out or a
// negative fd, otherwise how many QV_POLL flags it set in revents.
int net_poll(QvPollFd* pfd) {
    if (!pfd) return -1;
    pfd->revents = 0;
    if (pfd->fd < 0) return 0;
    struct pollfd p {};
    p.fd = pfd->fd;
    if (pfd->events & QV_POLLIN) p.events |= POLLIN | POLLPRI;
    if (pfd->events & QV_POLLOUT) p.events |= POLLOUT;
    int ret = poll(&p, 1, 100);
    if (ret <= 0) return ret;
    // A descriptor that is not open becomes EBADF, so net_wsa_errno, which reads errno, can report
    // it.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // A hang-up or a pending error makes a socket readable and writable for the caller,
    // whose next call then reports what happened.
    int n = 0;
    if ((pfd->events & QV_POLLIN) && (p.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR))) {
        pfd->revents |= QV_POLLIN;
        ++n;
    }
    if ((pfd->events & QV_POLLOUT) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) {
        pfd->revents |= QV_POLLOUT;
        ++n;
    }
    if ((pfd->events & QV_POLLERR) && (p.revents & POLLERR)) {
        pfd->revents |= QV_POLLERR;
        ++n;
    }
    return n;
}

// Repeats 100 ms net_poll steps, checking the callback before each. A timeout of 250 gives 250 /
// 100 + 1 = 3 rounds, so the wait can reach 300 ms; zero or less never times out. Returns the poll
// count, -1 when the callback stops it, the mapped errno on failure, or QV_NET_ETIMEDOUT.
int net_poll_wait(void* opaque, QvPollFd* pfd, int timeoutMs, QvInterruptCallback cb) {
    int rounds = timeoutMs > 0 ? timeoutMs / 100 + 1 : 0;
    for (int i = 0; rounds == 0 || i < rounds; ++i) {
        if (cb && cb(opaque)) return -1;
        int ret = net_poll(pfd);
        if (ret < 0) return net_wsa_errno();
        if (ret > 0) return ret;
    }
    return QV_NET_ETIMEDOUT;
}

// Makes the socket non-blocking for the attempt and leaves it blocking on every path, whatever
// mode it had on entry. Returns 0 when connected, -1 when the callback interrupted, otherwise a
// mapped error code.
int net_connect_timeout(QV_SOCKET s, const struct sockaddr* addr, socklen_t addrLen, int timeoutMs,
                        QvInterruptCallback cb, void* opaque) {
    if (ff_socket_nonblock(s, 1) < 0) LOGE("ff_socket_nonblock failed!");
    int result = 0;
    for (;;) {
        if (connect(s, addr, addrLen) == 0) {
            result = 0;
            break;
        }
        int err = net_wsa_errno();
        if (err == QV_NET_EINTR) {
            if (cb && cb(opaque)) {
                result = -1;
                break;
            }
            continue;
        }
        if (err == QV_NET_EINPROGRESS || err == QV_NET_EWOULDBLOCK) {
            QvPollFd p{s, QV_POLLOUT, 0};
            int ret = net_poll_wait(opaque, &p, timeoutMs, cb);
            if (ret < 0) {
                result = ret;
                break;
            }
            // Once writable the connect has finished either way; SO_ERROR tells which, and a
            // failed getsockopt uses the current errno instead.
            int soErr = 0;
            socklen_t len = sizeof(soErr);
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = -net_wsa_errno();
            result = soErr == 0 ? 0 : net_map_errno(soErr);
            break;
        }
        result = err;
        break;
    }
    if (ff_socket_nonblock(s, 0) < 0) LOGE("ff_socket_nonblock to 0 failed!");
    return result;
}

// ------------------------------------------------------------------ receive loop

int single_recvfrom(QV_SOCKET s, unsigned char* buf, struct sockaddr* from, socklen_t* fromLen,
                    QvStopPredicate stop, void* user) {
    // Waits for one datagram in 100 ms poll steps with a stop check before each, so a stop takes
    // effect within about 100 ms. buf must hold QV_RECV_BUFFER_SIZE bytes. Returns the length, 0
    // when stopped, or QV_NET_RECV_FAILED.
    for (;;) {
        if (stop && stop(user)) return 0;
        QvPollFd p{s, QV_POLLIN, 0};
        int ret = net_poll(&p);
        if (ret == 0 || (ret > 0 && !(p.revents & QV_POLLIN))) continue;
        if (ret < 0) {
            if (net_wsa_errno() == QV_NET_EINTR) continue;
            return QV_NET_RECV_FAILED;
        }
        // MSG_TRUNC makes the kernel report the datagram's real length, so one longer
        // than the buffer is refused instead of being handed on cut short.
        ssize_t n = recvfrom(s, buf, QV_RECV_BUFFER_SIZE, MSG_TRUNC | MSG_DONTWAIT, from, fromLen);
        if (n >= 0) {
            if (n > QV_RECV_BUFFER_SIZE) {
                LOGE("single_recvfrom drop datagram of %d bytes, longer than %d!", static_cast<int>(n),
                     QV_RECV_BUFFER_SIZE);
                return QV_NET_RECV_FAILED;
            }
            return static_cast<int>(n);
        }
        int err = net_wsa_errno();
        // With MSG_DONTWAIT a datagram gone since the poll cannot block the loop; would-block and
        // signals just go round again.
        if (err == QV_NET_EWOULDBLOCK || err == QV_NET_EINTR) continue;
        return QV_NET_RECV_FAILED;
    }
}

// ----------------------------------------------------------------- address helpers

int single_IsAddress(const char* text) {
    if (!text) {
        LOGE("single_IsAddress failed point is NULL!");
        return 0;
    }
    // Seven characters is the shortest dotted quad, as in 0.0.0.0.
    if (strlen(text) < 7) return 0;
    int a = -1, b = -1, c = -1, d = -1;
    // The unsigned casts reject negatives too: -1 becomes a value far above 255.
    if (sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4 || static_cast<unsigned>(a) > 255 ||
        static_cast<unsigned>(b) > 255 || static_cast<unsigned>(c) > 255 || static_cast<unsigned>(d) > 255) {
        LOGE("IP:%s is invalid!!", text);
        return 0;
    }
    char again[32];
    snprintf(again, sizeof(again), "%d.%d.%d.%d", a, b, c, d);
    if (strcmp(again, text) != 0) {
        LOGE("IP:%s is invalid!!", text);
        return 0;
    }
    return 1;
}

const char* single_ProbeHost() {
    const char* env = getenv("QV_PROBE_HOST");
    return (env && env[0]) ? env : kDefaultProbeHost;
}

// Returns the probe host's first IPv4 address in a per-thread buffer, valid until this thread
// calls again; nullptr when resolution fails.
const char* single_ForUrlGetIp() {
    static thread_local char result[INET_ADDRSTRLEN];
    const char* host = single_ProbeHost();
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        LOGE("single_ForUrlGetIp failed for url:%s!", host);
        return nullptr;
    }
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, result, sizeof(result));
    freeaddrinfo(res);
    return result;
}

// Finds the local address the system would use toward remoteIp, or toward the probe host when it
// is null, without sending anything. Per-thread buffer, as in single_ForUrlGetIp.
const char* single_GetExportIp(const char* remoteIp) {
    static thread_local char result[INET_ADDRSTRLEN];
    QV_SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        LOGE("Get Export IP address failed!");
        return nullptr;
    }
    const char* ip = remoteIp;
    if (remoteIp) {
        LOGD("Get Export IP address with remote ipaddr:%s!", remoteIp);
    } else {
        ip = single_ForUrlGetIp();
        if (!ip) {
            close(s);
            return nullptr;
        }
    }
    sockaddr_in to = Ipv4(inet_addr(ip), QV_EXPORT_PROBE_PORT);
    // A UDP connect sends nothing; it only picks the route and the local address.
    if (connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) != 0) {
        LOGE("Get Export IP address failed!");
        close(s);
        return nullptr;
    }
    struct sockaddr_in local {};
    socklen_t len = sizeof(local);
    int ok = getsockname(s, reinterpret_cast<struct sockaddr*>(&local), &len);
    shutdown(s, SHUT_RDWR);
    close(s);
    if (ok != 0 || !inet_ntop(AF_INET, &local.sin_addr, result, sizeof(result))) {
        LOGE("Get Export IP address failed!");
        return nullptr;
    }
    return result;
}

// -------------------------------------------------------------------- TCP helpers

namespace {

// Zero or less leaves the timeval zero, which clears the time-out; 1500 becomes 1 s and 500000 us.
bool SetTimeval(QV_SOCKET s, int opt, int ms) {
    struct timeval tv {};
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    return setsockopt(s, SOL_SOCKET, opt, &tv, sizeof(tv)) == 0;
}

// Linux reports a receive time-out like "would block"; it is one only on a blocking
// socket that has a receive time-out set.
bool IsReceiveTimeout(QV_SOCKET s) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || (flags & O_NONBLOCK)) return false;
    struct timeval tv {};
    socklen_t len = sizeof(tv);
    if (getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return false;
    return tv.tv_sec != 0 || tv.tv_usec != 0;
}

// Raises the buffer to at least 262144 bytes and never lowers a larger one; a failed read leaves
// it alone.
void RaiseBuffer(QV_SOCKET s, int opt) {
    int size = 0;
    socklen_t len = sizeof(size);
    if (getsockopt(s, SOL_SOCKET, opt, &size, &len) != 0) return;
    if (size < 262144) size = 262144;
    setsockopt(s, SOL_SOCKET, opt, &size, sizeof(size));
}

}  // namespace

// Both times become whole seconds, at least 1: 1500 ms and 800 ms each give 1 s. Returns -1 at the
// first failing option, leaving earlier ones set.
int SetKeepAlive(QV_SOCKET s, int timeMs, int intervalMs) {
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) return -1;
    int idle = timeMs / 1000 > 0 ? timeMs / 1000 : 1;
    int intvl = intervalMs / 1000 > 0 ? intervalMs / 1000 : 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0) return -1;
    if (setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl)) != 0) return -1;
    return 0;
}

bool SetSendTimeout(QV_SOCKET s) { return SetTimeval(s, SO_SNDTIMEO, 1000); }

bool SetRecvTimeout(QV_SOCKET s, int ms) { return SetTimeval(s, SO_RCVTIMEO, ms); }

// Gives each TCP socket a 2 s linger on close, 1 s send and 4 s receive time-outs, larger buffers
// and Nagle off. Only a failed time-out returns 0.
int SetSocketDefault(QV_SOCKET s) {
    struct linger lg {};
    lg.l_onoff = 1;
    lg.l_linger = 2;
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    if (!SetSendTimeout(s) || !SetRecvTimeout(s, 4000)) return 0;
    RaiseBuffer(s, SO_RCVBUF);
    RaiseBuffer(s, SO_SNDBUF);
    int on = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        LOGE("setsockopt TCP_NODELAY failed, close Nagle failed!");
    return 1;
}

// Returns a connected blocking socket with the defaults applied, which the caller closes; on any
// failure the socket is closed here. ip must be a dotted quad for inet_addr.
QV_SOCKET single_connect(QvInterruptCallback cb, const char* ip, int port, int timeoutMs, void* opaque) {
    if (!ip) {
        LOGE("single_connect failed because of point is null!");
        return QV_INVALID_SOCKET;
    }
    QV_SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        LOGE("socket create error:%s", strerror(errno));
        return QV_INVALID_SOCKET;
    }
    if (!SetSocketDefault(s)) {
        LOGE("set default parameter Error:%s", strerror(errno));
        close(s);
        return QV_INVALID_SOCKET;
    }
    sockaddr_in to = Ipv4(inet_addr(ip), port);
    if (net_connect_timeout(s, reinterpret_cast<struct sockaddr*>(&to), sizeof(to), timeoutMs, cb, opaque) != 0) {
        LOGE("connect ip:%s port:%d failed!", ip, port);
        close(s);
        return QV_INVALID_SOCKET;
    }
    return s;
}

// Takes the address in host byte order, as single_GetLocalAddress and single_accept give it.
int IsRoutableIPv4(uint32_t a) {
    if ((a & 0xFF000000u) == 0x7F000000u) return 0;  // 127.0.0.0/8
    if ((a & 0xFFFF0000u) == 0xC0A80000u) return 0;  // 192.168.0.0/16
    if ((a & 0xFFF00000u) == 0xAC100000u) return 0;  // 172.16.0.0/12
    if ((a & 0xFFFF0000u) == 0xA8C00000u) return 0;  // 168.192.0.0/16
    if ((a & 0xFFFF0000u) == 0xA9FE0000u) return 0;  // 169.254.0.0/16
    return 1;
}

int single_IsPublicIP(const char* text) {
    if (!text) {
        LOGE("Param is invalid when call single_IsPublicIP!");
        return 0;
    }
    int a = 0, b = 0, c = 0, d = 0;
    sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d);
    int low = a & 0xFF;
    return (low == 10 || low == 127) ? 0 : 1;
}

uint32_t single_GetLocalAddress(QV_SOCKET s) {
    struct sockaddr_in local {};
    socklen_t len = sizeof(local);
    if (getsockname(s, reinterpret_cast<struct sockaddr*>(&local), &len) != 0) return 0;
    return ntohl(local.sin_addr.s_addr);
}

void single_close(QV_SOCKET s) {
    if (s > 0) {
        shutdown(s, SHUT_RDWR);
        close(s);
    }
}

// Afterwards the receive time-out is set to 0, which clears it, so the socket no longer has the 4
// s from SetSocketDefault.
int single_set_recive_timeout(QV_SOCKET s, unsigned char* buf, int size, int ms) {
    if (!SetRecvTimeout(s, ms)) {
        LOGE("single_set_recive_timeout failed!");
        return 0;
    }
    int ret = single_recive_raw(s, buf, size);
    SetRecvTimeout(s, 0);
    return ret;
}

// One recv that must return exactly size bytes; a shorter read fails and the bytes it took are
// gone from the stream.
int single_recive_raw(QV_SOCKET s, unsigned char* buf, int size) {
    if (!buf || size <= 0) {
        LOGW("single_recive_raw failed!");
        return 0;
    }
    ssize_t n = recv(s, buf, static_cast<size_t>(size), 0);
    if (n != size) {
        LOGW("single_recive_raw failed!");
        return 0;
    }
    return 1;
}

// Retries signals and would-block after a 10 ms sleep. With stopAtTimeout, would-block on a
// blocking socket with a receive time-out returns 0. Returns 1 when all n bytes arrived, n of 0
// included; on 0 bytes already read stay in buf.
int single_receive_full(QV_SOCKET s, unsigned char* buf, int n, int stopAtTimeout) {
    if (!buf || n < 0) return 0;
    int got = 0;
    while (got < n) {
        ssize_t r = recv(s, buf + got, static_cast<size_t>(n - got), 0);
        if (r > 0) {
            got += static_cast<int>(r);
            continue;
        }
        if (r == 0) return 0;  // the peer closed the connection
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            if (err != EINTR && stopAtTimeout && IsReceiveTimeout(s)) return 0;
            QvSleep(10);
            continue;
        }
        return 0;
    }
    return 1;
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
int single_send_raw(QV_SOCKET s, const unsigned char* data, int len) {
    if (!data || len < 0) return 0;
    int sent = 0;
    // A stream socket may take part of the data; the rest follows until all is out.
    while (sent < len) {
        ssize_t r = send(s, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            LOGE("TCP send failed error:%d, data len:%d!", net_wsa_errno(), len);
            return 0;
        }
        sent += static_cast<int>(r);
    }
    return 1;
}

// SO_REUSEADDR lets the port be bound again while old connections on it are still in TIME_WAIT;
// the backlog is 5.
QV_SOCKET single_listen(int port) {
    QV_SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        LOGE("Socket create error:%s", strerror(errno));
        return QV_INVALID_SOCKET;
    }
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        LOGE("SetSocketOpt reuse addr error:%s with port:%d", strerror(errno), port);
        single_close(s);
        return QV_INVALID_SOCKET;
    }
    sockaddr_in addr = Ipv4(htonl(INADDR_ANY), port);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        LOGE("Bind error:%s with port:%d", strerror(errno), port);
        single_close(s);
        return QV_INVALID_SOCKET;
    }
    if (listen(s, 5) != 0) {
        LOGE("Listen error:%s", strerror(errno));
        single_close(s);
        return QV_INVALID_SOCKET;
    }
    return s;
}

// On failure the new socket is closed and *out left untouched; the peer address is stored in host
// byte order.
int single_accept(QV_SOCKET listenSock, QV_SOCKET* out, uint32_t* peerAddr) {
    struct sockaddr_in peer {};
    socklen_t len = sizeof(peer);
    QV_SOCKET s = accept(listenSock, reinterpret_cast<struct sockaddr*>(&peer), &len);
    if (s < 0) return 0;
    if (!SetSocketDefault(s)) {
        single_close(s);
        return 0;
    }
    if (out) *out = s;
    if (peerAddr) *peerAddr = ntohl(peer.sin_addr.s_addr);
    return 1;
}
