// Loopback helpers: a base port whose media flows (base, base + 2, base + 3) are all free, a
// socket bound to a loopback address, sending one datagram to a loopback port, and filling a
// TCP port's listen queue.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

inline uint16_t FreeMediaBasePort(uint16_t start) {
    for (uint32_t base = start + static_cast<uint32_t>(getpid() % 500) * 8; base < 60000; base += 8) {
        bool ok = true;
        for (int off : {0, 2, 3}) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(base + off));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = ok && s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            if (s >= 0) close(s);
        }
        if (ok) return static_cast<uint16_t>(base);
    }
    return 0;
}

// A UDP socket bound to an ephemeral port of a loopback address.
struct BoundSocket {
    explicit BoundSocket(const char* ip) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~BoundSocket() { close(fd); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    int fd;
    uint16_t port;
    bool ok;
};

// One datagram to a port of 127.0.0.1, from the given socket (or from a fresh one).
inline void SendUdp(uint16_t port, const std::vector<uint8_t>& d, int sock = -1) {
    int s = sock >= 0 ? sock : socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (sock < 0) close(s);
}

// Connections to a TCP port of 127.0.0.1 whose listener takes none, until its listen queue is
// full: a connection made after them waits for its handshake to be answered (the system tries
// again a second on) until the listener takes some or they are closed. The caller closes them.
// Empty when the port does not listen.
inline std::vector<int> FillListenQueue(uint16_t port) {
    std::vector<int> fillers;
    for (int i = 0; i < 1024; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(s);
        pollfd done{s, POLLOUT, 0};
        if (poll(&done, 1, 300) == 0) return fillers;  // this one waits: the queue is full
        int error = 0;
        socklen_t len = sizeof(error);
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) break;  // refused
    }
    for (int f : fillers) close(f);
    return {};
}
