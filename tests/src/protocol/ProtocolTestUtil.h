// Helpers shared by the protocol tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <netdb.h>
#include <string>
#include <vector>

#include "LoopbackPorts.h"
#include "NameLookup.h"
#include "ProtocolManager.h"

namespace prototest {

inline long long MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Short connect and reply limits for the requests of a test.
constexpr ProtocolTimeouts kShort{400, 800};
// Limits for a request a fake on loopback answers, where the limits are not what is tested:
// long enough for a sanitizer build on a machine with every core busy.
constexpr ProtocolTimeouts kAnswered{10000, 20000};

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

// A name service of the test's own, in place of the system's for the cloud's look-up while it
// lives: each name it knows answers its addresses (in the order given), any other name is
// unknown.
using NameTable = std::map<std::string, std::vector<std::string>>;
class FakeNames {
public:
    explicit FakeNames(NameTable names) {
        std::lock_guard<std::mutex> lk(Lock());
        Table() = std::move(names);
        Asked() = 0;
        ProtocolSetResolver(&Answer);
    }
    ~FakeNames() { ProtocolSetResolver(nullptr); }
    FakeNames(const FakeNames&) = delete;
    FakeNames& operator=(const FakeNames&) = delete;
    // The look-ups asked of it so far.
    static int AskedCount() { return Asked(); }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static NameTable& Table() {
        static NameTable table;
        return table;
    }
    static std::atomic<int>& Asked() {
        static std::atomic<int> asked{0};
        return asked;
    }
    static int Answer(const std::string& name, std::vector<std::string>* addresses) {
        ++Asked();
        std::lock_guard<std::mutex> lk(Lock());
        auto it = Table().find(name);
        if (it == Table().end()) return EAI_NONAME;
        *addresses = it->second;
        return 0;
    }
};

// Whether a socket can listen on ::1 here (a system without IPv6 has no such address).
inline bool Ipv6LoopbackWorks() {
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return false;
    struct sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

// Servers a name's addresses lead to in turn: one on ::1 (v6Port), the usual one on 127.0.0.1
// (port), and one on 127.0.0.2 at the port that never answers on 127.0.0.1 (silentPort). Each
// case names a host ("name:port", the names as AddressesTriedInTurn::Names gives them) that is
// reached only when every address of its name is tried in turn within the one connect limit.
struct AddressesTriedInTurn {
    const char* what;
    std::string host;

    static NameTable Names() {
        return {{"v6.test", {"::1"}},
                {"refused-first.test", {"127.0.0.2", "127.0.0.1"}},
                {"v6-refused-first.test", {"::1", "127.0.0.1"}},
                {"silent-first.test", {"127.0.0.1", "127.0.0.2"}}};
    }
    static std::vector<AddressesTriedInTurn> Cases(uint16_t v6Port, uint16_t port, uint16_t silentPort) {
        return {{"only an IPv6 address", "v6.test:" + std::to_string(v6Port)},
                {"the first address refuses", "refused-first.test:" + std::to_string(port)},
                {"the IPv6 address refuses, the IPv4 one answers", "v6-refused-first.test:" + std::to_string(port)},
                {"the first address never answers", "silent-first.test:" + std::to_string(silentPort)}};
    }
};

}  // namespace prototest
