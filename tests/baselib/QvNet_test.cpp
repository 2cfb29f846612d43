/*
 * Tests socket helpers on loopback: IPv4 text checks and address classes, errno mapping and the
 * CRC table, a datagram receive loop with a stop predicate and a size limit, the export-address
 * probe, a poll wait that runs in 100 ms rounds, and a connect with time-out followed by
 * exact-length stream reads and sends. Sockets are bound to ports the kernel picks. StopAfter
 * counts callback calls so that loops under test end after a chosen number of rounds.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "LogCapture.h"
#include "ProcessCensus.h"
#include "QvSocket.h"

namespace {

// A socket bound to an ephemeral loopback port (a stream socket also listens).
int BoundLoopback(int type, sockaddr_in* addr) {
    // The zeroed address has port 0, so the kernel picks a free port and getsockname reads it
    // back.
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (type == SOCK_STREAM) listen(s, 4);
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (addr) *addr = a;
    return s;
}

int LoopbackUdp(sockaddr_in* addr) { return BoundLoopback(SOCK_DGRAM, addr); }

int LoopbackListener(int* port) {
    sockaddr_in a{};
    int s = BoundLoopback(SOCK_STREAM, &a);
    *port = ntohs(a.sin_port);
    return s;
}

// Pred counts every call and turns true on call number stopAt; with stopAt 2 it gives false, then
// true. Interrupt is the same test in int form.
struct StopAfter {
    std::atomic<int> calls{0};
    int stopAt;
    static bool Pred(void* u) {
        auto* s = static_cast<StopAfter*>(u);
        return s->calls.fetch_add(1) + 1 >= s->stopAt;
    }
    static int Interrupt(void* u) { return Pred(u) ? 1 : 0; }
};

}  // namespace

// Only dotted quads of 0 to 255 without leading zeros or trailing characters pass. Text with fewer
// than four parts ("1.2.3", "1.2.3.", "") is refused without a log line.
TEST(QvSocket, IsAddressTable) {
    struct Case {
        const char* text;
        int result;
        bool logged;
    } cases[] = {
        {"192.168.1.10", 1, false}, {"0.0.0.0", 1, false},        {"192.168.001.10", 0, true},
        {"1.2.3.4 ", 0, true},      {"256.1.1.1", 0, true},       {"1.2.3.-4", 0, true},
        {"1.2.3.4.5", 0, true},     {"a.b.c.d.e", 0, true},       {"1.2.3", 0, false},
        {"1.2.3.", 0, false},       {"", 0, false},               {"99999999999.1.1.1", 0, true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(single_IsAddress(c.text), c.result) << c.text;
        EXPECT_EQ(log.Contains(std::string("IP:") + c.text + " is invalid!!"), c.logged) << c.text;
    }
    LogCapture log;
    EXPECT_EQ(single_IsAddress(nullptr), 0);
    EXPECT_TRUE(log.Contains("single_IsAddress failed point is NULL!"));
}

TEST(QvSocket, ErrorMappingAndCrcTable) {
    struct Case {
        int err;
        int mapped;
    } cases[] = {{EINTR, -4},         {EWOULDBLOCK, -11},    {EAGAIN, -11},      {EINPROGRESS, -112},
                 {EPROTONOSUPPORT, -135}, {ETIMEDOUT, -138}, {ECONNREFUSED, -107}, {EMSGSIZE, -EMSGSIZE}};
    for (const auto& c : cases) {
        EXPECT_EQ(net_map_errno(c.err), c.mapped) << c.err;
        // The mapping reverses; EAGAIN comes back as EWOULDBLOCK, and an errno without a code of
        // its own, such as EMSGSIZE, is just negated.
        EXPECT_EQ(net_posix_errno(c.mapped), c.err == EAGAIN ? EWOULDBLOCK : c.err) << c.err;
    }
    const uint32_t* t = QvCrc32Table();
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0x77073096u);
    EXPECT_EQ(t[255], 0x2D02EF8Du);
    // BitReflect reverses the low 8 bits, so 0x01 becomes 0x80.
    EXPECT_EQ(BitReflect(0x1, 8), 0x80u);
}

TEST(QvSocket, RecvFromDeliversStopsAndRefusesOversizedDatagrams) {
    LogCapture log;
    sockaddr_in to{};
    int rx = LoopbackUdp(&to);
    int tx = LoopbackUdp(nullptr);
    unsigned char buf[QV_RECV_BUFFER_SIZE];

    // A stop that turns true ends the loop after at most one 100 ms poll, without reading.
    StopAfter stop{.stopAt = 2};
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    // 0 without reading, and the predicate was asked exactly twice.
    EXPECT_EQ(single_recvfrom(rx, buf, reinterpret_cast<sockaddr*>(&from), &fromLen, &StopAfter::Pred, &stop), 0);
    EXPECT_EQ(stop.calls.load(), 2);

    std::string big(3000, 'B');
    std::string full(QV_RECV_BUFFER_SIZE, 'F');
    sendto(tx, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    sendto(tx, full.data(), full.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // The 3000-byte datagram is longer than the buffer, so this call fails and logs instead of
    // delivering a cut-off datagram.
    EXPECT_EQ(single_recvfrom(rx, buf, reinterpret_cast<sockaddr*>(&from), &fromLen, nullptr, nullptr),
              QV_NET_RECV_FAILED);
    EXPECT_TRUE(log.Contains("longer than 2048"));
    // The next datagram, exactly the buffer's size, arrives whole.
    fromLen = sizeof(from);
    EXPECT_EQ(single_recvfrom(rx, buf, reinterpret_cast<sockaddr*>(&from), &fromLen, nullptr, nullptr),
              QV_RECV_BUFFER_SIZE);
    EXPECT_EQ(memcmp(buf, full.data(), full.size()), 0);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    close(rx);
    close(tx);
}

TEST(QvSocket, ExportIpProbe) {
    LogCapture log;
    int fds = OpenFdCount();
    const char* ip = single_GetExportIp("127.0.0.1");
    ASSERT_NE(ip, nullptr);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_TRUE(log.Contains("Get Export IP address with remote ipaddr:127.0.0.1!"));
    // The broadcast address cannot be connected without the broadcast option.
    EXPECT_EQ(single_GetExportIp("255.255.255.255"), nullptr);
    EXPECT_TRUE(log.Contains("Get Export IP address failed!"));
    // The fallback host is configurable; a local name keeps the probe on this machine.
    setenv("QV_PROBE_HOST", "localhost", 1);
    EXPECT_STREQ(single_ProbeHost(), "localhost");
    const char* viaHost = single_GetExportIp(nullptr);
    ASSERT_NE(viaHost, nullptr);
    EXPECT_STREQ(viaHost, "127.0.0.1");
    unsetenv("QV_PROBE_HOST");
    EXPECT_STREQ(single_ProbeHost(), "probe.example.net");
    EXPECT_EQ(OpenFdCount(), fds);  // the probe never keeps its socket
}

TEST(QvSocket, PollWaitRoundsAndInterrupt) {
    int s = LoopbackUdp(nullptr);
    QvPollFd p{s, QV_POLLIN, 0};
    StopAfter never{.stopAt = 1000};
    EXPECT_EQ(net_poll_wait(&never, &p, 250, &StopAfter::Interrupt), QV_NET_ETIMEDOUT);
    EXPECT_EQ(never.calls.load(), 3);  // 250 / 100 + 1 rounds
    StopAfter third{.stopAt = 3};
    // A limit of 0 means no limit, so only the interrupt's 1 on its third call ends the wait, with
    // -1.
    EXPECT_EQ(net_poll_wait(&third, &p, 0, &StopAfter::Interrupt), -1);  // no limit: until interrupted
    QvPollFd none{-1, QV_POLLIN, 0};
    // A descriptor of -1 reports nothing ready.
    EXPECT_EQ(net_poll(&none), 0);
    QvPollFd out{s, QV_POLLOUT, 0};
    // A fresh UDP socket is writable at once.
    EXPECT_EQ(net_poll(&out), 1);
    EXPECT_EQ(out.revents, QV_POLLOUT);
    close(s);
}

TEST(QvSocket, ConnectTimeoutAndStreamHelpers) {
    LogCapture log;
    int port = 0;
    int listener = LoopbackListener(&port);
    QV_SOCKET c = single_connect(nullptr, "127.0.0.1", port, 1000, nullptr);
    ASSERT_GE(c, 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    // Exact reads: data arriving in pieces is gathered; a quiet peer ends a read that
    // stops at time-outs (checked explicitly, Linux reports it like "would block").
    std::thread writer([server, c] {
        send(server, "abc", 3, MSG_NOSIGNAL);
        // The second piece only once the reader has taken the first.
        WaitFor([c] {
            int unread = -1;
            return ioctl(c, FIONREAD, &unread) == 0 && unread == 0;
        });
        send(server, "defg", 4, MSG_NOSIGNAL);
    });
    unsigned char buf[16] = {};
    // All 7 bytes must arrive, here in two pieces, before it returns 1.
    EXPECT_EQ(single_receive_full(c, buf, 7, 1), 1);
    writer.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), "abcdefg");
    // With a 50 ms receive time-out a read with no data pending returns 0 instead of blocking.
    ASSERT_TRUE(SetRecvTimeout(c, 50));
    EXPECT_EQ(single_receive_full(c, buf, 1, 1), 0);
    EXPECT_EQ(single_set_recive_timeout(c, buf, 4, 30), 0);
    EXPECT_TRUE(log.Contains("single_recive_raw failed!"));
    EXPECT_EQ(single_send_raw(c, reinterpret_cast<const unsigned char*>("xy"), 2), 1);
    EXPECT_EQ(recv(server, buf, 2, 0), 2);

    // Sending to a closed peer fails with a log line, never a SIGPIPE.
    close(server);
    close(listener);
    pollfd closed{c, POLLRDHUP, 0};
    // POLLRDHUP confirms the peer's shutdown arrived before any send.
    ASSERT_EQ(poll(&closed, 1, 2000), 1);  // the peer's end has arrived
    std::string chunk(65536, 'z');
    int ok = 1;
    // Up to 50 sends of 64 KiB: the first may still be accepted locally, and a later one must
    // fail.
    for (int i = 0; i < 50 && ok; ++i) ok = single_send_raw(c, reinterpret_cast<const unsigned char*>(chunk.data()), 65536);
    EXPECT_EQ(ok, 0);
    EXPECT_TRUE(log.Contains("TCP send failed error:"));
    single_close(c);

    // A refused connection maps to -107.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    // The listener is closed, so the port refuses and the result is QV_NET_ECONNREFUSED (-107).
    EXPECT_EQ(net_connect_timeout(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), 1000, nullptr, nullptr),
              QV_NET_ECONNREFUSED);
    close(s);
    // single_connect gives QV_INVALID_SOCKET and logs the address and port; a null address also
    // fails.
    EXPECT_EQ(single_connect(nullptr, "127.0.0.1", port, 500, nullptr), QV_INVALID_SOCKET);
    EXPECT_TRUE(log.Contains("connect ip:127.0.0.1 port:" + std::to_string(port) + " failed!"));
    EXPECT_EQ(single_connect(nullptr, nullptr, port, 500, nullptr), QV_INVALID_SOCKET);
}

TEST(QvSocket, AddressClassification) {
    EXPECT_EQ(IsRoutableIPv4(0x7F000001u), 0);
    EXPECT_EQ(IsRoutableIPv4(0xC0A80101u), 0);
    EXPECT_EQ(IsRoutableIPv4(0xAC1F0001u), 0);
    EXPECT_EQ(IsRoutableIPv4(0xAC200001u), 1);
    EXPECT_EQ(IsRoutableIPv4(0xA9FE0001u), 0);
    EXPECT_EQ(IsRoutableIPv4(0x08080808u), 1);
    EXPECT_EQ(single_IsPublicIP("10.1.2.3"), 0);
    EXPECT_EQ(single_IsPublicIP("127.0.0.1"), 0);
    EXPECT_EQ(single_IsPublicIP("192.168.1.1"), 1);
    EXPECT_EQ(single_IsPublicIP(nullptr), 0);
}
