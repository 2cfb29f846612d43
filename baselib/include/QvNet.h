// Socket helpers: the library start-up, error mapping, one-socket polling, connect with a
// time-out, the UDP receive loop, address checks, the outgoing-address probe and the TCP
// stream helpers (connect, listen, accept, exact receive and send).
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

typedef int QV_SOCKET;
#define QV_INVALID_SOCKET (-1)

// Poll bits as the callers use them (read covers normal and priority band data).
enum {
    QV_POLLIN = 0x300,
    QV_POLLOUT = 0x10,
    QV_POLLERR = 0x1,
};

struct QvPollFd {
    QV_SOCKET fd;
    uint16_t events;
    uint16_t revents;
};

// Negative error numbers of the socket layer.
enum {
    QV_NET_EINTR = -4,
    QV_NET_EWOULDBLOCK = -11,
    QV_NET_EINPROGRESS = -112,
    QV_NET_EPROTONOSUPPORT = -135,
    QV_NET_ETIMEDOUT = -138,
    QV_NET_ECONNREFUSED = -107,
    QV_NET_RECV_FAILED = -5,
};

// Returns 0 to go on, non-zero to interrupt.
typedef int (*QvInterruptCallback)(void* opaque);
// Returns true when the receive loop is to stop.
typedef bool (*QvStopPredicate)(void* user);

enum { QV_RECV_BUFFER_SIZE = 2048, QV_EXPORT_PROBE_PORT = 9990 };

// Runs once before main (a static object of the module); builds the CRC-32 table.
int InitSocketLib();
void UninitSocketLib();

// Maps an errno value to the negative error number.
int net_map_errno(int err);
// The mapped error of the calling thread's last socket failure.
int net_wsa_errno();
// The errno value of a negative error number (the inverse of net_map_errno), for
// strerror and the callers that speak errno.
int net_posix_errno(int code);
int ff_socket_nonblock(QV_SOCKET s, int enable);
// One wait of at most 100 ms; 0 on time-out, >0 with revents set, <0 on failure.
int net_poll(QvPollFd* pfd);
int net_poll_wait(void* opaque, QvPollFd* pfd, int timeoutMs, QvInterruptCallback cb);
int net_connect_timeout(QV_SOCKET s, const struct sockaddr* addr, socklen_t addrLen, int timeoutMs,
                        QvInterruptCallback cb, void* opaque);

// Receives one datagram of at most 2048 bytes into buf (which holds 2048 bytes). The
// length, 0 when stopped, -5 on a socket error or a datagram longer than the buffer.
int single_recvfrom(QV_SOCKET s, unsigned char* buf, struct sockaddr* from, socklen_t* fromLen,
                    QvStopPredicate stop, void* user);

int single_IsAddress(const char* text);
const char* single_ForUrlGetIp();
// The probe's public fallback host (environment variable QV_PROBE_HOST overrides it).
const char* single_ProbeHost();
// Dotted local address of the route to the receiver (or the public host); a per-thread
// buffer valid until the thread's next call; null on failure.
const char* single_GetExportIp(const char* remoteIp);

int SetKeepAlive(QV_SOCKET s, int timeMs, int intervalMs);
bool SetSendTimeout(QV_SOCKET s);
bool SetRecvTimeout(QV_SOCKET s, int ms);
int SetSocketDefault(QV_SOCKET s);
QV_SOCKET single_connect(QvInterruptCallback cb, const char* ip, int port, int timeoutMs, void* opaque);
int IsRoutableIPv4(uint32_t hostOrderAddr);
int single_IsPublicIP(const char* text);
uint32_t single_GetLocalAddress(QV_SOCKET s);
void single_close(QV_SOCKET s);
int single_set_recive_timeout(QV_SOCKET s, unsigned char* buf, int size, int ms);
int single_recive_raw(QV_SOCKET s, unsigned char* buf, int size);
int single_receive_full(QV_SOCKET s, unsigned char* buf, int n, int stopAtTimeout);
int single_send_raw(QV_SOCKET s, const unsigned char* data, int len);
QV_SOCKET single_listen(int port);
int single_accept(QV_SOCKET listenSock, QV_SOCKET* out, uint32_t* peerAddr);
