/*
 * Tests a listener that takes HTTP POST events on loopback. It picks out /eventMirrorStart and
 * /eventStopByUser, hands each one with the peer's address to a callback, and answers every
 * connection with the 15-byte status line "HTTP/1.1 200 OK". Counts gathers callback calls through
 * the user pointer that CallbacksFor installs. ConnectTo, ReadAll and SendPiecesTo drive raw
 * sockets so a request can be split, prefixed with junk or half-closed. The Listener fixture
 * starts a listener on a free port before each test. Other tests build their own to change the
 * receive time-out or port, or to use the global Start/Stop functions, and they restore
 * g_unEventPort afterwards.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventListener.h"
#include "FakeServers.h"
#include "LogCapture.h"
#include "ProtocolManager.h"
#include "ProtocolTestUtil.h"

using prototest::MsSince;

namespace {

// What ends without the listener's default 5 s receive time-out (a connection that hangs on
// it would take that long) ends well before it, also in a sanitizer build on a busy machine.
constexpr int kWellBeforeTheReceiveTimeoutMs = 4000;

// Callbacks run on the listener's handler threads while the test reads the counts, so start and
// stop are atomic and peers is only touched under the mutex. Peers returns a copy taken under that
// mutex.
struct Counts {
    std::atomic<int> start{0}, stop{0};
    std::mutex lock;
    std::vector<std::string> peers;  // under lock
    void Peer(const char* ip) {
        std::lock_guard<std::mutex> lk(lock);
        // A null address is stored as the text "(null)", so a std::string is never built from a
        // null pointer.
        peers.push_back(ip ? ip : "(null)");
    }
    std::vector<std::string> Peers() {
        std::lock_guard<std::mutex> lk(lock);
        return peers;
    }
};

// The lambdas capture nothing and reach the Counts only through the user pointer that the listener
// passes back as u. Each one records the peer before it raises its count.
EventListenerCallbacks CallbacksFor(Counts* c) {
    EventListenerCallbacks cb;
    cb.onMirrorStart = [](void* u, const char* ip) {
        static_cast<Counts*>(u)->Peer(ip);
        static_cast<Counts*>(u)->start++;
    };
    cb.onStopByUser = [](void* u, const char* ip) {
        static_cast<Counts*>(u)->Peer(ip);
        static_cast<Counts*>(u)->stop++;
    };
    cb.user = c;
    return cb;
}

int ConnectTo(unsigned port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Everything the listener sends until it closes (or 3 s pass).
std::string ReadAll(int s) {
    std::string out;
    char buf[256];
    struct pollfd p {};
    p.fd = s;
    p.events = POLLIN;
    // The 3000 ms limit applies to each wait, so the read ends after 3 s of silence, not 3 s in
    // total. It also ends on a poll error and when recv returns 0 because the listener closed.
    while (poll(&p, 1, 3000) > 0) {
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Sends the pieces (a pause between them, so they arrive as separate segments), then
// half-closes when asked, and returns everything the listener answered.
std::string SendPiecesTo(unsigned port, const std::vector<std::string>& pieces, bool halfClose = false) {
    int s = ConnectTo(port);
    if (s < 0) return "(no connection)";
    fakes::SendPieces(s, pieces, 40);
    // SHUT_WR ends the listener's input, so it must answer on what it has, while this side can
    // still read the reply.
    if (halfClose) shutdown(s, SHUT_WR);
    std::string answer = ReadAll(s);
    close(s);
    return answer;
}

class Listener : public ::testing::Test {
protected:
    // Start may move past m_first when that port is taken and reports the port it bound in m_port.
    // The tests connect to m_port.
    void SetUp() override {
        m_first = prototest::FreePort();
        ASSERT_TRUE(m_listener.Start(CallbacksFor(&m_counts), m_first, &m_port));
    }
    Counts m_counts;
    CEventListener m_listener;
    unsigned m_first = 0, m_port = 0;
};

// A request matches wherever "POST <path> HTTP/1.1" appears. When both paths are present, mirror
// start wins even though it comes second. Another method, HTTP/1.0 or a null text gives
// EVENT_REQUEST_OTHER.
TEST(EventMatch, RequestsAreMatchedAnywhereInTheText) {
    EXPECT_EQ(MatchEventRequest("POST /eventMirrorStart HTTP/1.1\r\n\r\n"), EVENT_REQUEST_MIRROR_START);
    EXPECT_EQ(MatchEventRequest("xx POST /eventStopByUser HTTP/1.1"), EVENT_REQUEST_STOP_BY_USER);
    EXPECT_EQ(MatchEventRequest("POST /eventStopByUser HTTP/1.1 POST /eventMirrorStart HTTP/1.1"),
              EVENT_REQUEST_MIRROR_START);
    EXPECT_EQ(MatchEventRequest("GET /eventMirrorStart HTTP/1.1"), EVENT_REQUEST_OTHER);
    EXPECT_EQ(MatchEventRequest("POST /eventMirrorStart HTTP/1.0"), EVENT_REQUEST_OTHER);
    EXPECT_EQ(MatchEventRequest(nullptr), EVENT_REQUEST_OTHER);
}

TEST(EventMatch, ReaderWaitsForTheEndOfTheHeader) {
    using P = std::vector<std::string>;
    struct Case {
        P pieces;
        bool complete;
        EventRequestKind kind;
    } cases[] = {
        {{"POST /eventMirr", "orStart HTTP/1.1\r\nHOST: a\r\n", "\r\n"}, true, EVENT_REQUEST_MIRROR_START},
        {{"POST /eventMirrorStart HTTP/1.1\r\n\r", "\n"}, true, EVENT_REQUEST_MIRROR_START},
        {{"POST /eventStopByUser HTTP/1.1\n\n"}, true, EVENT_REQUEST_STOP_BY_USER},
        {{std::string("\0\x01junk ", 7), "POST /eventStopByUser HTTP/1.1\r\n\r\n"}, true, EVENT_REQUEST_STOP_BY_USER},
        {{"\r\n\r\n", "\r\n", "POST /eventMirrorStart HTTP/1.1\r\n\r\n"}, true, EVENT_REQUEST_MIRROR_START},
        {{"POST /eventMirrorStart HTTP/1.1\r\nHOST: a\r\n"}, false, EVENT_REQUEST_MIRROR_START},
        {{"GET / HTTP/1.1\r\n\r\n"}, true, EVENT_REQUEST_OTHER},
        {{std::string(5000, 'x')}, true, EVENT_REQUEST_OTHER},  // a full buffer is answered
    };
    // Each case gets a fresh reader. A header counts as complete after CRLF CRLF or LF LF, even
    // when that end is split across pieces, or once the buffer is full. Match already finds the
    // kind in an incomplete header (the sixth case).
    for (const auto& c : cases) {
        CEventRequestReader r;
        for (const auto& p : c.pieces) r.Feed(p.data(), p.size());
        EXPECT_EQ(r.Complete(), c.complete) << c.pieces.back();
        EXPECT_EQ(r.Match(), c.kind) << c.pieces.back();
        // However much is fed, the reader keeps at most kMaxBytes; the 5000-byte case checks this.
        EXPECT_LE(r.Text().size(), CEventRequestReader::kMaxBytes);
    }
}

TEST_F(Listener, SplitOrPrecededEventsAreActedOn) {
    using P = std::vector<std::string>;
    const P starts[] = {
        {"POST /eventMirr", "orStart HTTP/1.1\r\nHOST: 127.0.0.1:1\r\n\r\n"},
        {"POST /eventMirrorStart HTTP/1.1\r\nHOST: 127.0.0.1:1\r\n", "Content-Length: 0\r\n\r\n"},
        {std::string("\0\x01\xffjunk", 7), "POST /eventMirrorStart HTTP/1.1\r\n\r\n"},
        {"\r\n\r\n", "POST /eventMirrorStart HTTP/1.1\r\n\r\n"},
    };
    int want = 0;
    for (const auto& pieces : starts) {
        // Each set of pieces uses a new connection. The reply must be exactly the status line, and
        // start must rise by one per connection, including the ones preceded by NUL bytes or by
        // blank lines.
        EXPECT_EQ(SendPiecesTo(m_port, pieces), "HTTP/1.1 200 OK") << pieces.back();
        EXPECT_EQ(m_counts.start, ++want) << pieces.back();
    }
    // No end of header: answered on what arrived once the peer stops sending.
    EXPECT_EQ(SendPiecesTo(m_port, {"POST /eventStop", "ByUser HTTP/1.1\r\n"}, true), "HTTP/1.1 200 OK");
    // The split stop request was completed only by the half-close, yet it still fires the stop
    // callback.
    EXPECT_EQ(m_counts.stop, 1);
}

TEST(EventListener, IdleAndSlowConnectionsDoNotKeepAnEventOut) {
    Counts counts;
    CEventListener l;  // the default 5 s receive time-out
    unsigned port = 0;
    ASSERT_TRUE(l.Start(CallbacksFor(&counts), prototest::FreePort(), &port));
    std::vector<int> clients;
    // Odd i sends half a header, so 100 clients are silent and 100 are slow. None of them may hold
    // up the event that follows.
    for (int i = 0; i < 200; ++i) {
        int s = ConnectTo(port);
        ASSERT_GE(s, 0) << i;
        if (i % 2) fakes::SendPieces(s, {"GET /slow HTTP/1.1\r\nX-Pad: "});  // a slow peer, half a header
        clients.push_back(s);
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fakes::PostEventTo("127.0.0.1:" + std::to_string(port), "/eventMirrorStart"), "HTTP/1.1 200 OK");
    // A pass means the POST was taken without waiting out any idle connection's 5 s receive
    // time-out.
    EXPECT_LT(MsSince(t0), kWellBeforeTheReceiveTimeoutMs);
    EXPECT_EQ(counts.start, 1);
    l.Stop();
    for (int c : clients) close(c);
}

TEST_F(Listener, AnswersExactly15BytesAndCloses) {
    EXPECT_GE(m_port, m_first);  // another test process may have taken the first port since
    // /somethingElse still gets the status line but fires no callback, so start and stop each end
    // at 1.
    for (const char* path : {"/eventMirrorStart", "/eventStopByUser", "/somethingElse"}) {
        std::string answer = fakes::PostEventTo("127.0.0.1:" + std::to_string(m_port), path);
        EXPECT_EQ(answer, "HTTP/1.1 200 OK") << path;
    }
    EXPECT_EQ(m_counts.start, 1);
    EXPECT_EQ(m_counts.stop, 1);
}

// The handlers name the address each event came from, so the controller can tell its
// receiver's events from another device's.
TEST_F(Listener, EventsCarryTheAddressTheyCameFrom) {
    const std::string addr = "127.0.0.1:" + std::to_string(m_port);
    EXPECT_EQ(fakes::PostEventTo(addr, "/eventMirrorStart", "127.0.0.2"), "HTTP/1.1 200 OK");
    EXPECT_EQ(fakes::PostEventTo(addr, "/eventStopByUser", "127.0.0.3"), "HTTP/1.1 200 OK");
    EXPECT_EQ(fakes::PostEventTo(addr, "/eventMirrorStart"), "HTTP/1.1 200 OK");
    EXPECT_EQ(m_counts.Peers(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.1"}));
}

// StartAccepting runs the accept thread on a socket that already listens: an event that
// waited in the backlog is then answered. One accept thread at a time, and none without the
// socket; the program's own listener, which accepts already, takes no second one.
TEST(EventListener, AcceptThreadStartsOnTheListeningSocket) {
    Counts counts;
    CEventListener l;
    unsigned port = 0;
    // Listen only binds and listens, so no accept thread runs yet. The async post connects into
    // the backlog and waits there until StartAccepting.
    ASSERT_TRUE(l.Listen(prototest::FreePort(), &port));
    EXPECT_FALSE(l.IsRunning());
    auto posted = std::async(std::launch::async, [port] {
        return fakes::PostEventTo("127.0.0.1:" + std::to_string(port), "/eventMirrorStart");
    });
    EXPECT_TRUE(l.StartAccepting(CallbacksFor(&counts)));
    EXPECT_EQ(posted.get(), "HTTP/1.1 200 OK");
    EXPECT_EQ(counts.start, 1);
    EXPECT_FALSE(l.StartAccepting(CallbacksFor(&counts))) << "one accept thread";
    l.Stop();
    EXPECT_FALSE(l.StartAccepting(CallbacksFor(&counts))) << "no listening socket";

    // StartEventListener starts from g_unEventPort and writes back the port it bound, so the
    // global is saved here and restored at the end.
    unsigned saved = g_unEventPort;
    g_unEventPort = prototest::FreePort();
    // Before StartEventListener there is no listening socket, so no accept thread can start.
    EXPECT_FALSE(StartEventAcceptThread(CallbacksFor(&counts)));
    ASSERT_TRUE(StartEventListener(CallbacksFor(&counts)));
    EXPECT_FALSE(StartEventAcceptThread(CallbacksFor(&counts)));
    StopEventListener();
    g_unEventPort = saved;
}

TEST_F(Listener, TwoPostsAtOnceAreAnsweredOnTheirOwnConnections) {
    std::string addr = "127.0.0.1:" + std::to_string(m_port);
    // Both posts run at the same time on their own connections. Each must get its own reply, and
    // each callback must fire once.
    auto a = std::async(std::launch::async, [&] { return fakes::PostEventTo(addr, "/eventMirrorStart"); });
    auto b = std::async(std::launch::async, [&] { return fakes::PostEventTo(addr, "/eventStopByUser"); });
    EXPECT_EQ(a.get(), "HTTP/1.1 200 OK");
    EXPECT_EQ(b.get(), "HTTP/1.1 200 OK");
    EXPECT_EQ(m_counts.start, 1);
    EXPECT_EQ(m_counts.stop, 1);
}

TEST_F(Listener, ClientClosingWithoutSendingGetsNoReply) {
    int s = ConnectTo(m_port);
    ASSERT_GE(s, 0);
    // The half-close sends no bytes, so the listener closes without a reply and fires no callback.
    shutdown(s, SHUT_WR);
    EXPECT_EQ(ReadAll(s), "");
    close(s);
    EXPECT_EQ(m_counts.start + m_counts.stop, 0);
}

TEST(EventListener, ReceiveTimeoutDropsSilenceAndAnswersAPartialRequest) {
    Counts counts;
    CEventListener l;
    // 300 ms replaces the 5 s default. The lower bound of 250 ms below leaves room for timer
    // slack.
    l.SetReceiveTimeout(300);
    unsigned port = 0;
    ASSERT_TRUE(l.Start(CallbacksFor(&counts), prototest::FreePort(), &port));
    int s = ConnectTo(port);
    ASSERT_GE(s, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadAll(s), "");  // the listener closes without answering
    EXPECT_GE(MsSince(t0), 250);
    EXPECT_LT(MsSince(t0), kWellBeforeTheReceiveTimeoutMs);  // its own, not the default
    close(s);
    // A request without the end of its header is acted on at the deadline.
    EXPECT_EQ(SendPiecesTo(port, {"POST /eventMirrorStart HTTP/1.1\r\nHOST: a"}), "HTTP/1.1 200 OK");
    EXPECT_EQ(counts.start, 1);
    l.Stop();
}

TEST(EventListener, StopWakesAcceptAndJoinsWaitingHandlers) {
    Counts counts;
    CEventListener l;  // the default 5 s receive time-out: Stop must not wait for it
    unsigned port = 0;
    ASSERT_TRUE(l.Start(CallbacksFor(&counts), prototest::FreePort(), &port));
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(ConnectTo(port));
    // Waits until all three connections have a handler blocked on its read. Stop must then wake
    // and join them far sooner than their 5 s time-out.
    EXPECT_TRUE(WaitFor([&] { return l.ActiveHandlers() == 3; }));
    auto t0 = std::chrono::steady_clock::now();
    l.Stop();
    EXPECT_LT(MsSince(t0), kWellBeforeTheReceiveTimeoutMs);
    EXPECT_FALSE(l.IsRunning());
    EXPECT_EQ(l.ActiveHandlers(), 0);
    for (int c : clients) close(c);
    // The port can be bound again right away.
    CEventListener again;
    unsigned port2 = 0;
    // Passing the old port as the first port to try and getting exactly that port back shows the
    // socket was released by Stop.
    EXPECT_TRUE(again.Start(CallbacksFor(&counts), port, &port2));
    EXPECT_EQ(port2, port);
}

TEST(EventListener, HandlersAreBounded) {
    Counts counts;
    CEventListener l;
    unsigned port = 0;
    ASSERT_TRUE(l.Start(CallbacksFor(&counts), prototest::FreePort(), &port));
    std::vector<int> clients;
    // Connects four more clients than the bound allows, so four of the oldest waiting ones should
    // be dropped.
    for (int i = 0; i < CEventListener::kMaxHandlers + 4; ++i) clients.push_back(ConnectTo(port));
    // Each connection past the bound makes room by dropping the oldest waiting one, whose
    // client sees its end well before the 5 s receive time-out.
    auto ended = [&] {
        int n = 0;
        for (int c : clients) {
            // A zero time-out makes this a non-blocking check. POLLIN on a silent client means the
            // listener closed that connection.
            pollfd p{c, POLLIN, 0};
            n += poll(&p, 1, 0) == 1 ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return ended() == 4; }, kWellBeforeTheReceiveTimeoutMs)) << ended();
    EXPECT_TRUE(WaitFor([&] { return l.ActiveHandlers() == CEventListener::kMaxHandlers; }));
    EXPECT_EQ(ended(), 4);
    l.Stop();
    for (int c : clients) close(c);
}

TEST(EventListener, PortHeldByAnotherProgramMovesToTheNext) {
    uint16_t held = 0;
    // Keeps a port listening but never accepts. Start, given that port, must move on to a later
    // one.
    int holder = prototest::ListenNoAccept(1, &held);
    ASSERT_GE(holder, 0);
    Counts counts;
    CEventListener l;
    unsigned port = 0;
    if (!l.Start(CallbacksFor(&counts), held, &port)) GTEST_SKIP() << "the next ports are taken too";
    EXPECT_GT(port, held);
    // Start looks at most ten ports past the one it was given.
    EXPECT_LE(port, held + 10u);
    // A path the listener does not know is still answered with the status line.
    EXPECT_EQ(fakes::PostEventTo("127.0.0.1:" + std::to_string(port), "/x"), "HTTP/1.1 200 OK");
    l.Stop();
    close(holder);
}

// Holds eleven consecutive ports (listening); false when no such run was free.
bool HoldElevenPorts(uint16_t* first, std::vector<int>* holders) {
    // Makes up to 20 attempts. The first port comes from ListenNoAccept, and the next ten are
    // bound on any address and put in listen mode. Any failure closes every socket held in that
    // attempt and starts over.
    for (int attempt = 0; attempt < 20; ++attempt) {
        holders->assign(1, prototest::ListenNoAccept(1, first));
        bool ok = (*holders)[0] >= 0;
        for (unsigned p = *first + 1u; ok && p < *first + 11u; ++p) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(p));
            // Short-circuiting skips bind once p passes 65535, yet that socket is still stored so
            // it gets closed.
            ok = p <= 65535 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(s, 1) == 0;
            holders->push_back(s);
        }
        if (ok) return true;
        for (int h : *holders) close(h);
    }
    holders->clear();
    return false;
}

TEST(EventListener, AllPortsTakenFailsWithTheLastPortTried) {
    uint16_t first = 0;
    std::vector<int> holders;
    if (!HoldElevenPorts(&first, &holders)) GTEST_SKIP() << "no run of eleven free ports";
    LogCapture log;
    Counts counts;
    CEventListener l;
    unsigned port = 0;
    // All eleven ports from first to first+10 are held, so Start fails. It reports the last port
    // it tried and logs "event bind failed".
    EXPECT_FALSE(l.Start(CallbacksFor(&counts), first, &port));
    EXPECT_EQ(port, first + 10u);
    EXPECT_TRUE(log.Contains("event bind failed"));
    for (int h : holders) close(h);
}

// Runs end to end. The fake control plays the receiver: after UpnpSetAVTransportURI it posts
// mirror start to the address given by SetLocalIp and the event port, and it records the
// listener's answer.
TEST(EventListener, ReceiverPostsMirrorStartToTheAnnouncedAddress) {
    Counts counts;
    fakes::FakeControl control;
    ASSERT_TRUE(control.Start());
    unsigned saved = g_unEventPort;
    g_unEventPort = prototest::FreePort();
    unsigned first = g_unEventPort;
    ASSERT_TRUE(StartEventListener(CallbacksFor(&counts)));
    EXPECT_GE(g_unEventPort, first);
    EXPECT_LE(g_unEventPort, first + 10u);
    SetLocalIp("127.0.0.1");
    ASSERT_EQ(UpnpSetAVTransportURI("127.0.0.1", control.Port(), prototest::kAnswered), 0);
    // Waits up to 3000 ms for one answer to the fake control's event post.
    auto answers = control.EventAnswers(1, 3000);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(counts.start, 1);
    EXPECT_EQ(control.PostEvent("/eventStopByUser"), "HTTP/1.1 200 OK");
    EXPECT_EQ(counts.stop, 1);
    StopEventListener();
    control.Stop();
    g_unEventPort = saved;
}

}  // namespace
