#include "QvSocket.h"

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
#include "log4z.h"

namespace {

std::atomic<int> g_socketLibStarted{0};
uint32_t g_crc32Table[256];

// The library has nothing to start on this platform; the static object still builds the
// CRC table before main so the table is ready for every user.
struct SocketLibInit {
    SocketLibInit() { InitSocketLib(); }
    ~SocketLibInit() { UninitSocketLib(); }
} g_socketLibInit;

const char kDefaultProbeHost[] = "probe.example.net";

sockaddr_in Ipv4(in_addr_t netOrderAddr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = netOrderAddr;
    return a;
}

}  // namespace

// ------------------------------------------------------------ start-up and CRC table

int InitSocketLib() {
    int expected = 0;
    if (g_socketLibStarted.compare_exchange_strong(expected, 1)) BuildCrc32Table(g_crc32Table);
    return 1;
}

void UninitSocketLib() {
    int expected = 1;
    g_socketLibStarted.compare_exchange_strong(expected, 0);
}

const uint32_t* QvCrc32Table() {
    InitSocketLib();
    return g_crc32Table;
}

uint32_t BitReflect(uint32_t value, int bits) {
    uint32_t out = 0;
    for (int i = 0; i < bits; ++i) {
        if (value & 1u) out |= 1u << (bits - 1 - i);
        value >>= 1;
    }
    return out;
}

void BuildCrc32Table(uint32_t* table) {
    const uint32_t poly = 0x04C11DB7u;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = BitReflect(i, 8) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ poly : (crc << 1);
        table[i] = BitReflect(crc, 32);
    }
}

// ------------------------------------------------------------- errors and polling

int net_map_errno(int err) {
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

int ff_socket_nonblock(QV_SOCKET s, int enable) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return -1;
    flags = enable ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) < 0 ? -1 : 0;
}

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
    if (strlen(text) < 7) return 0;
    int a = -1, b = -1, c = -1, d = -1;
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

void RaiseBuffer(QV_SOCKET s, int opt) {
    int size = 0;
    socklen_t len = sizeof(size);
    if (getsockopt(s, SOL_SOCKET, opt, &size, &len) != 0) return;
    if (size < 262144) size = 262144;
    setsockopt(s, SOL_SOCKET, opt, &size, sizeof(size));
}

}  // namespace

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

int single_set_recive_timeout(QV_SOCKET s, unsigned char* buf, int size, int ms) {
    if (!SetRecvTimeout(s, ms)) {
        LOGE("single_set_recive_timeout failed!");
        return 0;
    }
    int ret = single_recive_raw(s, buf, size);
    SetRecvTimeout(s, 0);
    return ret;
}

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

// ------------------------------------------------------------- TCP message channel

uint32_t QvCrc32(const unsigned char* data, size_t len) {
    const uint32_t* table = QvCrc32Table();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFFu];
    return ~crc;
}

namespace {

uint32_t NonceCrc(const QvSendBlock* block) {
    return QvCrc32(reinterpret_cast<const unsigned char*>(&block->nonce), sizeof(block->nonce));
}

// 0..10000. rand() reaches 2^31 - 1 here, so the draw is taken to 15 bits first: the
// product must not overflow.
uint32_t NewNonce() { return static_cast<uint32_t>((static_cast<int64_t>(rand() % 32768) * 10000) / 32767); }

uint32_t BlockIndex(const QvSendBlock* b) { return b->indexLen >> 11; }
uint32_t BlockChunk(const QvSendBlock* b) { return b->indexLen & 0x7FFu; }

bool IsDataFlag(uint32_t flag) {
    return flag == QV_BLOCK_SINGLE || flag == QV_BLOCK_FIRST || flag == QV_BLOCK_MIDDLE || flag == QV_BLOCK_LAST;
}

int SendBlockRaw(QV_SOCKET s, const QvSendBlock& b) {
    return single_send_raw(s, reinterpret_cast<const unsigned char*>(&b), QV_BLOCK_SIZE);
}

}  // namespace

int CheckBlockCrc(const QvSendBlock* block) {
    uint32_t computed = NonceCrc(block);
    if (block->crc != computed) {
        LOGE("check error. block crc=%d, computer crc=%d!!!", static_cast<int>(block->crc), static_cast<int>(computed));
        return 0;
    }
    return 1;
}

void SetBlockCrc(QvSendBlock* block) { block->crc = NonceCrc(block); }

int single_send_one_netblock(QV_SOCKET s, const unsigned char* data, int len) {
    if (len < 0 || len > QV_BLOCK_DATA || (len > 0 && !data)) return 0;
    QvSendBlock b{};
    b.headFlag = QV_BLOCK_SINGLE;
    b.totalLen = static_cast<uint32_t>(len);
    b.indexLen = (1u << 11) | static_cast<uint32_t>(len);
    if (len) memcpy(b.data, data, static_cast<size_t>(len));
    b.nonce = NewNonce();
    SetBlockCrc(&b);
    return send(s, &b, sizeof(b), MSG_NOSIGNAL) < 0 ? 0 : 1;
}

int single_send_sendblock(QV_SOCKET s, const unsigned char* data, int len) {
    if (len < 0 || (len > 0 && !data)) return 0;
    QvSendBlock b{};
    b.totalLen = static_cast<uint32_t>(len);
    b.nonce = NewNonce();
    SetBlockCrc(&b);
    if (len <= QV_BLOCK_DATA) {
        b.headFlag = QV_BLOCK_SINGLE;
        b.indexLen = (1u << 11) | static_cast<uint32_t>(len);
        if (len) memcpy(b.data, data, static_cast<size_t>(len));
        return SendBlockRaw(s, b);
    }
    int offset = 0;
    for (uint32_t index = 0; offset < len; ++index) {
        int chunk = len - offset > QV_BLOCK_DATA ? QV_BLOCK_DATA : len - offset;
        bool last = offset + chunk >= len;
        b.headFlag = index == 0 ? QV_BLOCK_FIRST : (last ? QV_BLOCK_LAST : QV_BLOCK_MIDDLE);
        b.indexLen = (index << 11) | static_cast<uint32_t>(chunk);
        memcpy(b.data, data + offset, static_cast<size_t>(chunk));
        if (!SendBlockRaw(s, b)) return 0;
        offset += chunk;
    }
    return 1;
}

int single_send_close_block(QV_SOCKET s) {
    QvSendBlock b{};
    b.headFlag = QV_BLOCK_CLOSE;
    b.nonce = NewNonce();
    SetBlockCrc(&b);
    if (!SendBlockRaw(s, b)) {
        LOGE("TCP send normally close msg failed!");
        return 0;
    }
    return 1;
}

int single_recive_one_netblock(QV_SOCKET s, unsigned char* buf, int len) {
    if (!buf || len < QV_BLOCK_SIZE) {
        LOGE("single_recive_one_netblock failed!! strbuf:%p  len:%d!", static_cast<void*>(buf), len);
        return 0;
    }
    QvSendBlock b;
    if (!single_receive_full(s, reinterpret_cast<unsigned char*>(&b), QV_BLOCK_SIZE, 1)) return 0;
    uint32_t chunk = BlockChunk(&b);
    if (chunk > QV_BLOCK_DATA) {
        LOGE("TCP recv block chunk:%u longer than %d!", chunk, QV_BLOCK_DATA);
        return 0;
    }
    memcpy(buf, b.data, chunk);
    return 1;
}

int single_receive_sendblock(QV_SOCKET s, unsigned char** msg, int* len) {
    if (!msg || !len) return -1;
    *msg = nullptr;
    *len = 0;
    unsigned char* assembling = nullptr;  // handed out only once the message is whole
    uint32_t total = 0;
    uint32_t assembled = 0;
    uint32_t highest = 0;
    int kept = 0;  // bytes of the block already in place after a resynchronisation
    QvSendBlock b;
    unsigned char* raw = reinterpret_cast<unsigned char*>(&b);

    auto drop = [&](int result) {
        free(assembling);
        assembling = nullptr;
        return result;
    };

    for (;;) {
        if (!single_receive_full(s, raw + kept, QV_BLOCK_SIZE - kept, 0)) return drop(-1);
        if (kept) LOGI("recv one full sendblock");
        kept = 0;

        uint32_t index = BlockIndex(&b);
        uint32_t chunk = BlockChunk(&b);
        if (IsDataFlag(b.headFlag) && chunk > QV_BLOCK_DATA) {
            LOGE("TCP recv block chunk:%u longer than %d, drop the message!", chunk, QV_BLOCK_DATA);
            return drop(2);
        }
        switch (b.headFlag) {
            case QV_BLOCK_FIRST: {
                if (index != 0) {
                    LOGE("TCP recv block is invalid, %d", static_cast<int>(index));
                    return drop(-1);
                }
                free(assembling);  // a new first block replaces an unfinished message
                assembling = nullptr;
                if (b.totalLen > QV_TCP_MSG_MAX || b.totalLen < chunk) {
                    LOGE("TCP recv message length:%u is invalid, drop it!", b.totalLen);
                    return drop(2);
                }
                assembling = static_cast<unsigned char*>(malloc(b.totalLen ? b.totalLen : 1));
                if (!assembling) {
                    LOGE("recv one tcp packet but malloc failed!");
                    return drop(2);
                }
                total = b.totalLen;
                memcpy(assembling, b.data, chunk);
                assembled = chunk;
                highest = 0;
                break;
            }
            case QV_BLOCK_MIDDLE:
                if (assembling && assembled != 0 && index > highest) {
                    if (assembled + chunk > total) {
                        LOGE("TCP recv blocks overrun the message length:%u, drop it!", total);
                        return drop(2);
                    }
                    highest = index;
                    memcpy(assembling + assembled, b.data, chunk);
                    assembled += chunk;
                    break;
                }
                LOGE("TCP recv block is invalid, %d, %d, %d", static_cast<int>(assembled), static_cast<int>(highest),
                     static_cast<int>(index));
                return drop(2);
            case QV_BLOCK_LAST:
                if (assembling && assembled != 0) {
                    if (assembled + chunk > total) {
                        LOGE("TCP recv blocks overrun the message length:%u, drop it!", total);
                        return drop(2);
                    }
                    memcpy(assembling + assembled, b.data, chunk);
                    *msg = assembling;
                    *len = static_cast<int>(assembled + chunk);
                    return 0;
                }
                LOGE("TCP recv block(tail) is invalid");
                return drop(2);
            case QV_BLOCK_SINGLE: {
                if (!CheckBlockCrc(&b)) {
                    LOGE("recv one tcp packet with wrong crc!");
                    return drop(2);
                }
                if (index != 1) {
                    LOGE("TCP recv block is invalid, %d", static_cast<int>(index));
                    return drop(2);
                }
                free(assembling);
                assembling = nullptr;
                unsigned char* out = static_cast<unsigned char*>(malloc(chunk ? chunk : 1));
                if (!out) {
                    LOGE("recv one tcp packet but malloc failed!");
                    return drop(2);
                }
                memcpy(out, b.data, chunk);
                *msg = out;
                *len = static_cast<int>(chunk);
                return 0;
            }
            case QV_BLOCK_CLOSE:
                return drop(1);
            default: {
                LOGE("sendblock.unHeadFlags is undefined:%u sendblock.unPackLen=%u, sendblock.nIndex=%d, sendblock.nLen "
                     "=%d!",
                     b.headFlag, b.totalLen, static_cast<int>(index), static_cast<int>(chunk));
                int found = -1;
                for (int i = 5; i <= QV_BLOCK_SIZE - 4; ++i) {
                    uint32_t v;
                    memcpy(&v, raw + i, sizeof(v));
                    if (IsDataFlag(v)) {
                        found = i;
                        break;
                    }
                }
                if (found > 0) {
                    // The flag is the block's second field: the block began 4 bytes earlier.
                    memmove(raw, raw + found - 4, static_cast<size_t>(QV_BLOCK_SIZE + 4 - found));
                    kept = QV_BLOCK_SIZE + 4 - found;
                    LOGI("find PACK_HEAD_FLAGS, recv residual pack data. goto cont");
                } else {
                    LOGI("not find PACK_HEAD_FLAGS. goto cont");
                }
                break;
            }
        }
    }
}

int single_send_pack(QV_SOCKET s, const unsigned char* data, int len) {
    if (len > QV_BLOCK_DATA) {
        LOGE("Data need to send is too long:%d, drop it!", len);
        return 0;
    }
    if (len < 0 || (len > 0 && !data)) return 0;
    unsigned char buf[QV_PACK_HEAD_SIZE + QV_BLOCK_DATA];
    uint32_t head[4] = {QV_PACK_MAGIC, 0, static_cast<uint32_t>(len), 0};
    memcpy(buf, head, sizeof(head));
    if (len) memcpy(buf + QV_PACK_HEAD_SIZE, data, static_cast<size_t>(len));
    int want = len + QV_PACK_HEAD_SIZE;
    ssize_t sent = send(s, buf, static_cast<size_t>(want), MSG_NOSIGNAL);
    if (sent < 0) {
        LOGE("Data send with tcp channel failed!");
        return 0;
    }
    if (sent != want) {
        LOGE("Data send:%d bytes != %d with tcp channel!", static_cast<int>(sent), want);
        return 0;
    }
    return 1;
}

int FindPackHead(const unsigned char* window) {
    if (!window) return -1;
    for (int i = 0; i <= QV_PACK_WINDOW - 5; ++i) {
        uint32_t v;
        memcpy(&v, window + i, sizeof(v));
        if (v == QV_PACK_MAGIC) return i;
    }
    return -1;
}

namespace {

uint32_t PackField(const unsigned char* head, int index) {
    uint32_t v;
    memcpy(&v, head + index * 4, sizeof(v));
    return v;
}

// The data length of a pack header, or -1 when it is longer than a pack may be.
int PackDataLen(const unsigned char* head) {
    uint32_t len = PackField(head, 2);
    if (len > QV_BLOCK_DATA) {
        LOGE("tcp pack length:%u is longer than %d!", len, QV_BLOCK_DATA);
        return -1;
    }
    return static_cast<int>(len);
}

int FailPacks(unsigned char** datas, int* lens, int count) {
    for (int i = 0; i < count; ++i) {
        free(datas[i]);
        datas[i] = nullptr;
        lens[i] = 0;
    }
    return -1;
}

}  // namespace

int single_receive_packs(QV_SOCKET s, unsigned char** datas, int* lens, int count) {
    if (!datas || !lens || count <= 0) return -1;
    for (int i = 0; i < count; ++i) {
        datas[i] = nullptr;
        lens[i] = 0;
    }
    unsigned char window[QV_PACK_WINDOW];
    if (!single_receive_full(s, window, QV_PACK_HEAD_SIZE, 0)) return -1;

    // In step: one pack.
    if (PackField(window, 0) == QV_PACK_MAGIC) {
        int len = PackDataLen(window);
        if (len < 0) return -1;
        datas[0] = static_cast<unsigned char*>(malloc(len ? len : 1));
        if (!datas[0]) return -1;
        lens[0] = len;
        if (len && !single_receive_full(s, datas[0], len, 0)) return FailPacks(datas, lens, count);
        return 1;
    }

    // Out of step: look for the next header in a window of 1600 bytes.
    if (!single_receive_full(s, window + QV_PACK_HEAD_SIZE, QV_PACK_WINDOW - QV_PACK_HEAD_SIZE, 0)) return -1;
    int pos = FindPackHead(window);
    if (pos < 0) {
        LOGW("cannot found tcp pack head in a MTU!");
        return -1;
    }
    int taken = 0;
    while (taken < count) {
        int left = QV_PACK_WINDOW - pos;
        if (left == 0) return taken;  // the window ended exactly at a pack boundary
        if (left < QV_PACK_HEAD_SIZE) {
            // The start of a header: read the rest of it, then its data.
            unsigned char head[QV_PACK_HEAD_SIZE];
            memcpy(head, window + pos, static_cast<size_t>(left));
            if (!single_receive_full(s, head + left, QV_PACK_HEAD_SIZE - left, 0))
                return FailPacks(datas, lens, count);
            if (PackField(head, 0) != QV_PACK_MAGIC) {
                LOGE("Head is invalid! nLenLeft=%d", left);
                return FailPacks(datas, lens, count);
            }
            int len = PackDataLen(head);
            if (len < 0) return FailPacks(datas, lens, count);
            datas[taken] = static_cast<unsigned char*>(malloc(len ? len : 1));
            if (!datas[taken]) return FailPacks(datas, lens, count);
            lens[taken] = len;
            if (len && !single_receive_full(s, datas[taken], len, 0)) return FailPacks(datas, lens, count);
            return taken + 1;
        }
        if (PackField(window + pos, 0) != QV_PACK_MAGIC) {
            LOGE("Head is invalid! pos:%d", pos);
            return FailPacks(datas, lens, count);
        }
        int len = PackDataLen(window + pos);
        if (len < 0) return FailPacks(datas, lens, count);
        datas[taken] = static_cast<unsigned char*>(malloc(len ? len : 1));
        if (!datas[taken]) return FailPacks(datas, lens, count);
        lens[taken] = len;
        int inWindow = QV_PACK_WINDOW - pos - QV_PACK_HEAD_SIZE;
        if (len > inWindow) {
            memcpy(datas[taken], window + pos + QV_PACK_HEAD_SIZE, static_cast<size_t>(inWindow));
            if (!single_receive_full(s, datas[taken] + inWindow, len - inWindow, 0))
                return FailPacks(datas, lens, count);
            return taken + 1;
        }
        memcpy(datas[taken], window + pos + QV_PACK_HEAD_SIZE, static_cast<size_t>(len));
        pos += QV_PACK_HEAD_SIZE + len;
        ++taken;
    }
    // The caller's arrays are full while the window still holds bytes: those are lost,
    // and the next call finds its way back into step.
    if (pos < QV_PACK_WINDOW) LOGW("Undefined branch!! %d bytes left in the window", QV_PACK_WINDOW - pos);
    return taken;
}

uint16_t QvMsgId(const unsigned char* msg) {
    uint16_t id;
    memcpy(&id, msg + 8, sizeof(id));
    return id;
}

int32_t QvMsgDataLen(const unsigned char* msg) {
    int32_t len;
    memcpy(&len, msg + 16, sizeof(len));
    return len;
}

namespace {
// The total size of a message, or -1 when its data length is negative or beyond the cap.
int MsgTotal(const unsigned char* msg) {
    int32_t len = QvMsgDataLen(msg);
    if (len < 0 || len > QV_TCP_MSG_MAX) return -1;
    return len + QV_MSG_HEAD_SIZE;
}
}  // namespace

CQvSocket::CQvSocket()
    : m_nSlotCount(0), m_ppSlots(nullptr), m_pSlotLock(QvCreateLock()), m_pMsgThread(nullptr), m_nPendingId(-1),
      m_address{}, m_nUsers(0), m_nClosing(0) {
    m_pMsgThread = new CQvThreadProcessData2(&CQvSocket::StoreReply, this);
    srand(static_cast<unsigned>(time(nullptr)));
}

CQvSocket::CQvSocket(const unsigned char* address8) : CQvSocket() { SetAddress(address8); }

CQvSocket::~CQvSocket() {
    m_nClosing.store(1);
    // The message thread goes first, so no reply is stored into a table being freed.
    delete m_pMsgThread;
    m_pMsgThread = nullptr;
    {
        CQvMutex guard(m_pSlotLock);
        ReleaseSlots();
    }
    QvDestroyLock(m_pSlotLock);
}

unsigned char* CQvSocket::GetSlot(int index) {
    if (index < 0 || index >= m_nSlotCount) return nullptr;
    return m_ppSlots[index];
}

bool CQvSocket::SetSlot(int index, unsigned char* msg) {
    if (index < 0) return false;
    if (index >= m_nSlotCount) {
        int count = (index / 1024 + 1) * 1024;
        auto** grown = static_cast<unsigned char**>(calloc(static_cast<size_t>(count), sizeof(unsigned char*)));
        if (!grown) return false;
        if (m_ppSlots) memcpy(grown, m_ppSlots, static_cast<size_t>(m_nSlotCount) * sizeof(unsigned char*));
        free(m_ppSlots);
        m_ppSlots = grown;
        m_nSlotCount = count;
    }
    m_ppSlots[index] = msg;
    return true;
}

void CQvSocket::ReleaseSlots() {
    for (int i = 0; i < m_nSlotCount; ++i) free(m_ppSlots[i]);
    free(m_ppSlots);
    m_ppSlots = nullptr;
    m_nSlotCount = 0;
}

int CQvSocket::SendAndWait(int slot, unsigned char* msg, int timeoutMs, int bufferSize) {
    if (!msg || slot < 0 || slot > 0xFFFF - QV_REPLY_ID_BASE) return -2;
    int total = MsgTotal(msg);
    if (total < 0) return -2;
    if (bufferSize < 0) bufferSize = total;
    int replyId = slot + QV_REPLY_ID_BASE;
    m_events.AddEvent(replyId);

    // A reply left over from an earlier request that gave up must not answer this one.
    {
        CQvMutex guard(m_pSlotLock);
        free(GetSlot(slot));
        if (slot < m_nSlotCount) m_ppSlots[slot] = nullptr;
    }
    m_events.WaitTime(replyId, 0);

    // Pending before sending: a quick reply is then never taken for a stray one.
    m_nPendingId.store(replyId);
    if (!SendData(total, msg)) {
        m_nPendingId.store(-1);
        return -2;
    }
    int result = -3;
    if (m_events.WaitTime(replyId, static_cast<unsigned>(timeoutMs > 0 ? timeoutMs : 0)) == 1) {
        CQvMutex guard(m_pSlotLock);
        unsigned char* reply = GetSlot(slot);
        if (reply) {
            int replyTotal = MsgTotal(reply);
            if (QvMsgId(reply) == replyId && replyTotal >= 0) {
                if (replyTotal <= bufferSize) {
                    memcpy(msg, reply, static_cast<size_t>(replyTotal));
                    result = 0;
                } else {
                    LOGE("reply of %d bytes is longer than the buffer of %d, drop it!", replyTotal, bufferSize);
                }
            }
            free(reply);
            m_ppSlots[slot] = nullptr;
        }
    } else {
        memset(msg, 0, static_cast<size_t>(total));
    }
    m_nPendingId.store(-1);
    return result;
}

int CQvSocket::PostRecvMessage(const unsigned char* msg) {
    if (!msg || !m_pMsgThread) return 0;
    int total = MsgTotal(msg);
    if (QvMsgId(msg) <= QV_REPLY_ID_BASE || total < 0) {
        LOGE("PostRecvMessage refused, msgid:%d is not a reply!", static_cast<int>(QvMsgId(msg)));
        return 0;
    }
    return m_pMsgThread->PostPackMessage(total, msg);
}

void CQvSocket::SetAddress(const unsigned char* address8) {
    if (!address8) return;
    memcpy(m_address, address8, 8);
    m_address[7] = 0;
}

void CQvSocket::ProcessReciveData(int len, unsigned char* msg) {
    if (!msg) return;
    if (QvMsgId(msg) > QV_REPLY_ID_BASE) {
        OnResponse(msg);
        return;
    }
    try {
        OnRequest(msg);
    } catch (...) {
        LOGE("ProcessReciveData exception error");
    }
}

void CQvSocket::CancelWait() {
    int id = m_nPendingId.load();
    if (id >= 0) m_events.Post(id);
}

int CQvSocket::AddUser() {
    m_userLock.Lock();
    int ok = 0;
    if (!m_nClosing.load()) {
        ++m_nUsers;
        ok = 1;
    }
    m_userLock.Unlock();
    return ok;
}

void CQvSocket::ReleaseUser() {
    m_userLock.Lock();
    if (m_nUsers > 0) --m_nUsers;
    m_userLock.Unlock();
}

int CQvSocket::UserCount() {
    m_userLock.Lock();
    int n = m_nUsers;
    m_userLock.Unlock();
    return n;
}

int CQvSocket::StoreReply(int len, unsigned char* data, void* user) {
    auto* self = static_cast<CQvSocket*>(user);
    if (len < QV_MSG_HEAD_SIZE) return 0;
    int total = MsgTotal(data);
    if (total < 0 || total > len) return 0;
    int id = QvMsgId(data);
    // Only the request being waited for is answered; a reply nobody waits for any more
    // is dropped instead of being kept for the next request of its slot.
    if (self->m_nPendingId.load() != id) {
        LOGW("drop reply msgid:%d, no request is waiting for it", id);
        return 0;
    }
    unsigned char* copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(total)));
    if (!copy) return 0;
    memcpy(copy, data, static_cast<size_t>(total));
    {
        CQvMutex guard(self->m_pSlotLock);
        int slot = id - QV_REPLY_ID_BASE;
        free(self->GetSlot(slot));
        if (!self->SetSlot(slot, copy)) {
            free(copy);
            return 0;
        }
    }
    self->m_events.Post(id);
    return 0;
}
