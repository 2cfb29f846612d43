// Helpers shared by the protocol tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "LoopbackPorts.h"
#include "ProtocolManager.h"

namespace prototest {

inline long long MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Short connect and reply limits for the requests of a test.
constexpr ProtocolTimeouts kShort{400, 800};

// A listening socket on 127.0.0.1 (ephemeral port) that never accepts.
inline int ListenNoAccept(int backlog, uint16_t* port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, backlog) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// An unused port: bound once and released.
inline uint16_t FreePort() {
    uint16_t port = 0;
    int s = ListenNoAccept(1, &port);
    close(s);
    return port;
}

// A port of 127.0.0.1 whose listen queue is full: a connection to it is never completed (its
// handshake is not answered) until this goes.
class NeverAccepting {
public:
    NeverAccepting() {
        m_listener = ListenNoAccept(0, &m_port);
        if (m_listener >= 0) m_fillers = FillListenQueue(m_port);
    }
    ~NeverAccepting() {
        for (int f : m_fillers) close(f);
        if (m_listener >= 0) close(m_listener);
    }
    NeverAccepting(const NeverAccepting&) = delete;
    NeverAccepting& operator=(const NeverAccepting&) = delete;
    bool Ready() const { return m_listener >= 0 && !m_fillers.empty(); }
    uint16_t Port() const { return m_port; }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

}  // namespace prototest
