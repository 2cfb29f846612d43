// The AV process and the terminal front on loopback: creation rules, queue limits,
// re-targeting, requests on the feedback socket, the key-frame test.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <regex>

#include "ConnFixture.h"
#include "CoreTestUtil.h"
#include "DropNotes.h"
#include "H264Bits.h"
#include "ProcessCensus.h"
#include "SimClock.h"

namespace {
// A port nobody listens on, for a peer that never answers.
constexpr uint16_t kQuietPort = 9;

// A terminal online on loopback towards `port` (by default kQuietPort, where nothing listens),
// on a clock of the test's; `nack` switches serving the receiver's requests.
struct OnlineTerminal {
    explicit OnlineTerminal(int nack, uint32_t start = 100000, uint16_t port = kQuietPort) : clock(start) {
        term.IFace_SetTransParams(FEC_METHOD_AUTO, 30, 22, nack);
        online = term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", port) == 0;
    }
    SimClock clock;
    RecordingOwner owner;
    CQvTerminal term{&owner, &clock};
    bool online = false;
};
}  // namespace

TEST(AvProcess, SecondCreateIsRefusedAndLeavesTheConnectionUp) {
    CAVProcess av;
    ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", kQuietPort, FEC_METHOD_AUTO, 30, 22));
    uint16_t audioPort = av.GetBoundPort(0);
    EXPECT_NE(audioPort, 0);
    LogCapture log;
    EXPECT_EQ(0, av.Create("127.0.0.1", 0, "127.0.0.1", kQuietPort, FEC_METHOD_AUTO, 30, 22));
    EXPECT_FALSE(av.IsClosed());
    EXPECT_EQ(av.GetBoundPort(0), audioPort);
    EXPECT_TRUE(WaitForLog(log, "CAVProcess create failed, close flag:0"));
    av.Destroy();
    EXPECT_TRUE(av.IsClosed());
    EXPECT_EQ(av.GetBoundPort(0), 0);
    av.Destroy();  // a closed object returns at once
}

TEST(AvProcess, RemoteThatDoesNotParseFailsCreate) {
    CAVProcess av;
    LogCapture log;
    for (const char* bad : {"256.1.1.1", "not-an-address", "1.2.3"}) {
        EXPECT_EQ(0, av.Create(bad, 0, "127.0.0.1", 5000, FEC_METHOD_AUTO, 30, 22)) << bad;
        EXPECT_TRUE(av.IsClosed());
    }
    EXPECT_EQ(0, av.Create("127.0.0.1", 0, nullptr, 5000, FEC_METHOD_AUTO, 30, 22));
    // Base port 0: the derived ports stay 0 and nothing is sent.
    ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", 0, FEC_METHOD_AUTO, 30, 22));
    EXPECT_EQ(av.GetRemoteVideoPort(), 0);
    EXPECT_EQ(av.GetRemoteVideoNackPort(), 0);
    av.Destroy();
}

// A Create that fails at the sockets (a local address no interface carries) has by then
// started the senders, the network watch and the transport: all of them go again, no
// descriptor or thread is left behind, and the next Create on a good address works.
TEST(AvProcess, CreateThatFailsAtTheSocketsLeavesNothingAndCanBeRepeated) {
    const char* unbindable = UnbindableLocalAddress();
    if (!unbindable) GTEST_SKIP() << "this machine binds non-local addresses";
    CAVProcess av;
    const ProcessCensus before;
    LogCapture log;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(0, av.Create("127.0.0.1", 0, unbindable, kQuietPort, FEC_METHOD_AUTO, 30, 22));
        EXPECT_TRUE(av.IsClosed());
        EXPECT_EQ(OpenFdCount(), before.fds);
        EXPECT_EQ(ThreadCount(), before.threads);
        for (int flow = 0; flow < 3; ++flow) EXPECT_EQ(av.GetBoundPort(flow), 0) << flow;
    }
    EXPECT_EQ(log.Count("UdpSocketInit for audio media failed with port:0!"), 2);
    EXPECT_EQ(log.Count("UdpSocketInit for video media failed"), 0);
    EXPECT_EQ(log.Count("CAVProcess Create success"), 0);

    ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", kQuietPort, FEC_METHOD_AUTO, 30, 22));
    for (int flow = 0; flow < 3; ++flow) EXPECT_NE(av.GetBoundPort(flow), 0) << flow;
    av.Destroy();
    EXPECT_EQ(OpenFdCount(), before.fds);
    EXPECT_EQ(ThreadCount(), before.threads);
}

TEST(AvProcess, SizeLimitsOfTheSendCalls) {
    CAVProcess av;
    av.SetVideoFrameRateForSmoother(0);
    EXPECT_EQ(av.GetFrameInterval(), 0u);
    av.SetVideoFrameRateForSmoother(250);
    EXPECT_EQ(av.GetFrameInterval(), 4u);
    ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", kQuietPort, FEC_METHOD_AUTO, 30, 22));
    LogCapture log;
    std::vector<uint8_t> buf(1000, 1);
    av.SendAudioStreamData(899, buf.data());
    av.SendAudioStreamData(900, buf.data());
    av.SendVideoStreamData(buf.data(), 0);
    av.SendVideoStreamData(nullptr, 10);
    EXPECT_TRUE(WaitForLog(log, "SendVideoStreamData failed unLen:", 2));
    EXPECT_EQ(log.Count("SendAudioStreamData failed unLen:900 is too big!"), 1);
    EXPECT_EQ(log.Count("SendAudioStreamData failed unLen:899"), 0);
    av.Destroy();
}

namespace {
// A connection whose send threads can be ended while it stays open.
class StoppableSenders : public CAVProcess {
public:
    using CAVProcess::CAVProcess;
    using CAVProcess::StopSenders;
};
}  // namespace

// A send queue that fills (its sender no longer takes from it) drops what does not fit: each
// kind, video chunks and sound frames, is written at most once a second with its count so far.
TEST(AvProcess, WhatAFullSendQueueDropsIsWrittenOnceASecondWithTheCount) {
    const std::vector<uint8_t> data(100, 1);  // one chunk, one sound frame
    struct Case {
        const char* line;
        const char* unit;
        int capacity;
        std::function<void(CAVProcess&)> add;
    } cases[] = {
        {"Empty pack is exhaust when call mfSendVideo!", "chunk", QV_VIDEO_SEND_QUEUE,
         [&](CAVProcess& av) { av.SendVideoStreamData(data.data(), uint32_t(data.size())); }},
        {"Empty pack is exhaust when call SendAudioStreamData!", "sound frame", QV_AUDIO_SEND_QUEUE,
         [&](CAVProcess& av) { av.SendAudioStreamData(uint32_t(data.size()), data.data()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SimClock clock(5000);
        StoppableSenders av(&clock);
        ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", kQuietPort, FEC_METHOD_AUTO, 30, 22));
        av.StopSenders();
        LogCapture log;
        ExpectDropsNotedOnceASecond(clock, log, c.line, c.unit, c.capacity, [&] { c.add(av); });
        av.Destroy();
    }
}

namespace {
std::vector<uint8_t> BadCrc(std::vector<uint8_t> d) {
    d[20 + 12] ^= 1;  // the nonce no longer matches its CRC
    return d;
}
}  // namespace

namespace {
// A connection on the test's clock whose receiver's video socket is a real one, at the port
// given at connect for the video flow (base + 2; audio base, feedback base + 3 are numbers
// only). The reports the sender sends on the video flow reach whichever socket the flow
// follows, so the test can echo them as a receiver does.
struct EchoRig {
    // givePorts false: the connection is given no ports (base port 0).
    explicit EchoRig(int nack = 0, bool givePorts = true) {
        inet_pton(AF_INET, "127.0.0.1", &receiver);
        av.EnableVideoNack(nack);
        created = rx.ok && av.Create("127.0.0.1", 0, "127.0.0.1", givePorts ? Given(0) : 0, FEC_METHOD_AUTO, 30,
                                     22) == 1;
    }
    ~EchoRig() { av.Destroy(); }
    uint16_t Given(int flow) const { return uint16_t(rx.port - 2 + (flow == 0 ? 0 : flow + 1)); }
    uint16_t Followed(int flow) {
        return flow == 0 ? av.GetRemoteAudioPort() : flow == 1 ? av.GetRemoteVideoPort() : av.GetRemoteVideoNackPort();
    }
    // The video flow's report the sender sends now, as the socket fd (the one the flow
    // follows) gets it: its send time, words 1 and 2.
    std::pair<uint32_t, uint32_t> FreshEcho(int fd) {
        std::pair<uint32_t, uint32_t> earlier, echo{0, 0};
        DrainReports(fd, &earlier);
        av.Avcom().VideoChannel().SendReport();
        DrainReports(fd, &echo);
        return echo;
    }
    // Reads whatever waits on the socket fd; the send time of the last report among it, if
    // any, goes to `last`. Whether there was a report.
    static bool DrainReports(int fd, std::pair<uint32_t, uint32_t>* last) {
        uint8_t d[2048];
        bool got = false;
        ssize_t n;
        while ((n = recv(fd, d, sizeof(d), MSG_DONTWAIT)) > 0) {
            if (n < 20 + 16 + 28 || (d[1] & 0x7f) != RTP_PT_REPORT) continue;
            got = true;
            *last = {QvGetLe32(d + 20 + 16 + 4), QvGetLe32(d + 20 + 16 + 8)};
        }
        return got;
    }
    // A report on the flow from port `from` of the receiver's address, with the loss and the
    // echo (words 5 and 6) given; whether the channel accepted it.
    bool Report(int flow, uint16_t from, uint32_t loss, std::pair<uint32_t, uint32_t> echo = {0, 0}) {
        auto d = ReportDatagram(loss, echo);
        ++seq;
        return av.OnDatagram(flow, d.data(), int(d.size()), receiver, from);
    }
    // Whether a send time is one of those the audio or video flow's channel keeps.
    bool Keeps(int flow, std::pair<uint32_t, uint32_t> sendTime) {
        CQvRTPSliceCommn& channel = flow == 0 ? av.Avcom().AudioChannel() : av.Avcom().VideoChannel();
        auto d = ReportDatagram(0, sendTime);
        return channel.ReadReportEcho(d.data(), int(d.size()), clock.Now()) == ReportEcho::kRecent;
    }
    std::vector<uint8_t> ReportDatagram(uint32_t loss, std::pair<uint32_t, uint32_t> echo) {
        auto w = ReportWords(loss);
        QvPutLe32(w.data() + 20, echo.first);
        QvPutLe32(w.data() + 24, echo.second);
        return MakeDatagram(22, seq, QV_REPORT_MAGIC, w.data(), 28, seq);
    }
    // Moves the clock on by `ms` one report period at a time; after each, the sender's report
    // thread has sent its report to the socket fd (the one the video flow follows) and waits
    // again (with the network watch, two threads wait on the clock). The send time of the last
    // report fd got is kept in lastReport.
    void PassReportPeriods(uint32_t ms, int fd) {
        for (uint32_t t = 0; t < ms; t += QV_REPORT_PERIOD_MS)
            RunReportRound(fd, [&] { clock.Advance(QV_REPORT_PERIOD_MS); });
    }
    // `start` makes the report thread run a round (the clock moved on, a request came); once the
    // round's report has reached fd and the thread waits again, its send time is in lastReport.
    template <class Start>
    void RunReportRound(int fd, Start start) {
        ASSERT_TRUE(WaitFor([&] { return clock.Waiting() == 2; }));
        std::pair<uint32_t, uint32_t> earlier;
        DrainReports(fd, &earlier);
        start();
        bool got = false;
        ASSERT_TRUE(WaitFor([&] {
            got = DrainReports(fd, &lastReport) || got;
            return got && clock.Waiting() == 2;
        }));
    }
    // The feedback flow's report the sender sends now (with NACK on), as the socket the flow
    // follows gets it: its send time. Read from the channel, so that the flow's port needs no
    // socket of the test's.
    std::pair<uint32_t, uint32_t> FreshFeedbackEcho() {
        CQvRTPSliceCommn& feedback = av.Avcom().VideoNackChannel();
        feedback.SendReport();
        std::pair<uint32_t, uint32_t> echo{0, 0};
        feedback.LastReportSendTime(&echo.first, &echo.second);
        return echo;
    }
    // Whether a report the feedback flow sends now reaches the socket.
    bool FeedbackReaches(int fd) {
        uint8_t d[2048];
        while (recv(fd, d, sizeof(d), MSG_DONTWAIT) > 0) {
        }
        av.Avcom().VideoNackChannel().SendReport();
        bool got = false;
        ssize_t n;
        while ((n = recv(fd, d, sizeof(d), MSG_DONTWAIT)) > 0) got = got || (n > 1 && (d[1] & 0x7f) == RTP_PT_REPORT);
        return got;
    }
    // Resend requests the video channel has taken so far.
    uint32_t ResendRequests() {
        uint32_t nack = 0, idr = 0;
        av.Avcom().VideoChannel().GetRequestCounts(&nack, &idr);
        return nack;
    }
    // A request record on the feedback flow from port `from`; whether it was accepted.
    bool Request(uint16_t from, uint32_t type = FEC_REQUEST_RETRANS) {
        auto record = MakeRequestRecord(seq, type, 1, 2);
        auto d = MakeDatagram(24, seq, QV_NET_BLOCK_MAGIC, record.data(), 20, seq);
        ++seq;
        return av.OnDatagram(2, d.data(), int(d.size()), receiver, from);
    }
    // Whether a chunk of video sent now reaches the socket (it is sent on this thread).
    bool Reaches(int fd) {
        uint8_t d[2048];
        while (recv(fd, d, sizeof(d), MSG_DONTWAIT) > 0) {
        }
        std::vector<uint8_t> chunk(900, 0x44);
        av.Avcom().SendVideo(int(chunk.size()), chunk.data(), 1, 0);
        bool got = false;
        ssize_t n;
        while ((n = recv(fd, d, sizeof(d), MSG_DONTWAIT)) > 0) got = got || (n > 1 && (d[1] & 0x7f) == RTP_PT_VIDEO);
        return got;
    }
    SimClock clock{5000};
    BoundSocket rx{"127.0.0.1"};
    CAVProcess av{&clock};
    uint32_t receiver = 0;
    uint16_t seq = 100;
    bool created = false;
    std::pair<uint32_t, uint32_t> lastReport{0, 0};
};
}  // namespace

// Only a datagram the channel fully accepted, from the receiver's own address, moves a flow:
// the receiver's video socket moves to a new port and reports from there, echoing what its
// old socket got; that moves the video flow, not the audio or the feedback flow.
TEST(AvProcess, OnlyAcceptedDatagramsFromTheReceiverRetarget) {
    EchoRig rig;
    ASSERT_TRUE(rig.created);
    CAVProcess& av = rig.av;
    BoundSocket moved("127.0.0.1"), stranger("127.0.0.2");
    ASSERT_TRUE(moved.ok && stranger.ok);
    const uint16_t video = av.GetBoundPort(1);
    ASSERT_TRUE(rig.Report(1, rig.rx.port, 0));
    const auto echo = rig.FreshEcho(rig.rx.fd);
    auto report = [&](uint16_t seq, uint32_t loss) {
        auto w = ReportWords(loss);
        QvPutLe32(w.data() + 20, echo.first);
        QvPutLe32(w.data() + 24, echo.second);
        return MakeDatagram(22, seq, QV_REPORT_MAGIC, w.data(), 28, 77 + seq);
    };
    // From the receiver's address but rejected: a report with a broken CRC, a bare RTP
    // header. From another address: a valid report, dropped unread (once it is counted as
    // dropped, everything before it on this socket has been handled).
    SendUdp(video, BadCrc(report(101, 9)), moved.fd);
    std::vector<uint8_t> bare = report(5000, 0);
    bare.resize(20);
    SendUdp(video, bare, moved.fd);
    SendUdp(video, report(102, 7), stranger.fd);
    ASSERT_TRUE(WaitFor([&] { return av.GetForeignDatagrams() == 1; }, 2000));
    EXPECT_EQ(av.Avcom().VideoChannel().GetRemoteLoss(), 0);
    EXPECT_EQ(av.GetRemoteVideoPort(), rig.rx.port);
    char ip[INET_ADDRSTRLEN];
    in_addr a{av.GetRemoteAddr()};
    EXPECT_STREQ(inet_ntop(AF_INET, &a, ip, sizeof(ip)), "127.0.0.1");
    // A valid report echoing it from the receiver's new port moves the video flow at once.
    SendUdp(video, report(103, 3), moved.fd);
    EXPECT_TRUE(WaitFor([&] { return av.GetRemoteVideoPort() == moved.port; }, 2000));
    EXPECT_EQ(av.GetRemoteAudioPort(), rig.Given(0));
    EXPECT_EQ(av.GetRemoteVideoNackPort(), rig.Given(2));
}

// Whether the channel fully accepts a datagram, per flow, at the datagram entry from the
// flow's own port: FEC parity and a feedback block that is not a request record vouch for
// nothing; a request record on the feedback flow does. None moves a flow.
TEST(AvProcess, DatagramEntryAcceptsPerFlowOnlyWholeBlocks) {
    EchoRig rig;
    ASSERT_TRUE(rig.created);
    CAVProcess& av = rig.av;
    uint32_t other = 0;
    inet_pton(AF_INET, "127.0.0.2", &other);
    const uint32_t receiver = rig.receiver;
    auto w = ReportWords(0);
    auto record = MakeRequestRecord(5, 1, 0, 0);
    std::vector<uint8_t> junk(20, 0x5a);
    struct Case {
        int flow;
        std::vector<uint8_t> datagram;
        uint32_t from;
        bool accepted;
    } cases[] = {
        {1, BadCrc(MakeDatagram(22, 10, QV_REPORT_MAGIC, w.data(), 28, 1)), receiver, false},
        {1, MakeDatagram(22, 11, QV_REPORT_MAGIC, w.data(), 28, 2), other, false},
        {1, MakeDatagram(16, 12, QV_REPORT_MAGIC, w.data(), 28, 3), receiver, false},  // FEC parity
        {1, MakeDatagram(22, 13, QV_REPORT_MAGIC, w.data(), 20, 4), receiver, false},  // short report
        {1, MakeDatagram(22, 14, 0x12345678, w.data(), 28, 5), receiver, false},       // unknown magic
        {2, MakeDatagram(24, 20, QV_NET_BLOCK_MAGIC, junk.data(), 20, 6), receiver, false},
        {2, MakeDatagram(24, 21, QV_NET_BLOCK_MAGIC, record.data(), 20, 7), other, false},
        {2, MakeDatagram(24, 22, QV_NET_BLOCK_MAGIC, record.data(), 20, 8), receiver, true},
        {1, MakeDatagram(22, 15, QV_REPORT_MAGIC, w.data(), 28, 9), receiver, true},
        {1, MakeDatagram(22, 15, QV_REPORT_MAGIC, w.data(), 28, 10), receiver, false},  // a copy already taken
        {0, MakeDatagram(22, 30, QV_REPORT_MAGIC, w.data(), 28, 11), receiver, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        EXPECT_EQ(av.OnDatagram(c.flow, c.datagram.data(), int(c.datagram.size()), c.from, rig.Given(c.flow)),
                  c.accepted)
            << "case " << n;
        for (int f = 0; f < 3; ++f) EXPECT_EQ(rig.Followed(f), rig.Given(f)) << "case " << n << " flow " << f;
        EXPECT_EQ(av.GetRemoteAddr(), receiver);
    }
}

// The receiver pauses for 3 s. A forger's port A speaks 1.05 s into the pause and port B
// 2.2 s into it, with reports of 60 % loss that echo nothing (they never see what the sender
// sends). Neither takes a flow: the media keeps going to the receiver's port, which is heard
// again when the receiver resumes; B, speaking on, still takes nothing.
TEST(AvProcess, AForgerWithTwoPortsTakesNoFlowWhileTheReceiverPauses) {
    EchoRig rig;
    ASSERT_TRUE(rig.created);
    BoundSocket a("127.0.0.1"), b("127.0.0.1");
    ASSERT_TRUE(a.ok && b.ok);
    LogCapture log;
    const uint16_t rx = rig.rx.port;
    struct Step {
        const char* what;
        uint32_t advance;  // before the step
        uint16_t from;
        bool accepted;
    } steps[] = {
        {"the receiver reports", 0, rx, true},
        {"port A, 1.05 s into the pause", 1050, a.port, false},
        {"port B, 2.2 s into the pause", 1150, b.port, false},
        {"the receiver resumes, 3 s into the pause", 800, rx, true},
        {"port B again", 100, b.port, false},
    };
    for (const Step& s : steps) {
        rig.clock.Advance(s.advance);
        for (int flow : {0, 1}) {
            const bool own = s.from == rx;
            const uint16_t from = own && flow == 0 ? rig.Given(0) : s.from;
            EXPECT_EQ(rig.Report(flow, from, own ? 0 : 60, own ? rig.FreshEcho(rig.rx.fd) : std::make_pair(0u, 0u)),
                      s.accepted)
                << s.what << ", flow " << flow;
        }
        for (int flow = 0; flow < 3; ++flow) EXPECT_EQ(rig.Followed(flow), rig.Given(flow)) << s.what;
    }
    EXPECT_EQ(rig.av.Avcom().VideoChannel().GetRemoteLoss(), 0);
    EXPECT_TRUE(rig.Reaches(rig.rx.fd));
    EXPECT_FALSE(rig.Reaches(a.fd));
    EXPECT_FALSE(rig.Reaches(b.fd));
    EXPECT_EQ(log.Count(" flow moves from port "), 0);
    EXPECT_EQ(rig.av.GetOtherPortDatagrams(), 6u);
}

// Another port takes the video flow only with a report whose echo is the send time of a report
// the sender sent on the flow within the time it keeps them: the receiver that really moved its
// socket (it got those reports). An echo of nothing, of a send time kept no longer or of a
// guessed one does not, and a wrong echo keeps no right one out. The other flows stay with their
// ports. Refused ports are noted at most once a second per flow and kind.
TEST(AvProcess, AnotherPortTakesTheVideoFlowOnlyByEchoingARecentReport) {
    EchoRig rig;
    ASSERT_TRUE(rig.created);
    LogCapture log;
    ASSERT_TRUE(rig.Report(1, rig.rx.port, 0, rig.FreshEcho(rig.rx.fd)));
    const auto old = rig.FreshEcho(rig.rx.fd);
    rig.clock.Advance(QV_REPORT_ECHO_WINDOW_MS + 1);
    std::vector<std::unique_ptr<BoundSocket>> ports;
    enum Echo { kNothing, kOld, kGuessed, kRecent };
    struct Step {
        const char* what;
        Echo echo;
        bool moves;
    } steps[] = {
        {"a report echoing nothing", kNothing, false},
        {"a send time kept no longer", kOld, false},
        {"a guessed send time (one microsecond off)", kGuessed, false},
        {"a recent send time right after a wrong echo", kRecent, true},
        {"a recent send time from yet another port", kRecent, true},
    };
    for (const Step& s : steps) {
        const uint16_t before = rig.Followed(1);
        int followedFd = rig.rx.fd;
        for (const auto& p : ports)
            if (p->port == before) followedFd = p->fd;
        auto fresh = rig.FreshEcho(followedFd);
        const std::pair<uint32_t, uint32_t> echo = s.echo == kNothing  ? std::make_pair(0u, 0u)
                                                   : s.echo == kOld     ? old
                                                   : s.echo == kGuessed ? std::make_pair(fresh.first, fresh.second ^ 1)
                                                                        : fresh;
        ports.push_back(std::make_unique<BoundSocket>("127.0.0.1"));
        const BoundSocket& port = *ports.back();
        ASSERT_TRUE(port.ok);
        EXPECT_EQ(rig.Report(1, port.port, 0, echo), s.moves) << s.what;
        EXPECT_EQ(rig.Followed(1), s.moves ? port.port : before) << s.what;
        EXPECT_EQ(rig.Followed(2), rig.Given(2)) << s.what;
        EXPECT_EQ(rig.Reaches(port.fd), s.moves) << s.what;
        EXPECT_EQ(rig.Followed(0), rig.Given(0)) << s.what;
    }
    EXPECT_EQ(log.Count("The video flow moves from port " + std::to_string(rig.rx.port) + " to port " +
                        std::to_string(ports[3]->port) + ", which echoed a report sent on the flow 0 ms ago (1 move of the flow since the last such line)!"),
              1);
    EXPECT_EQ(log.Count("The video nack flow moves"), 0);
    // Three refused at one moment: the echo of nothing noted, and the first wrong echo.
    EXPECT_EQ(log.Count("Drop datagram from port " + std::to_string(ports[0]->port)), 1);
    EXPECT_EQ(log.Count("Drop report from port " + std::to_string(ports[1]->port)), 1);
    EXPECT_EQ(log.Count("(2 wrong echoes on the flow so far)"), 0);
    EXPECT_EQ(rig.av.GetOtherPortDatagrams(), 3u);
}

// Twenty ports of the receiver's address spray reports on the audio and video flows every
// 10 ms, with echoes a forger can make up: nothing, the sender's clock, random words, near
// misses of a real send time. Meanwhile the receiver moves its video socket and reports from
// the new port twice a second, each echoing the last report it got: its first report moves the
// video flow at once, and each later one is taken. The sprayers take nothing and get nothing;
// their wrong echoes are noted once a second per flow, with the count.
TEST(AvProcess, ASprayOfWrongEchoesFromManyPortsDoesNotHoldUpTheReceiversMove) {
    EchoRig rig;
    ASSERT_TRUE(rig.created);
    std::vector<std::unique_ptr<BoundSocket>> sprayers;
    for (int i = 0; i < 20; ++i) {
        sprayers.push_back(std::make_unique<BoundSocket>("127.0.0.1"));
        ASSERT_TRUE(sprayers.back()->ok);
    }
    BoundSocket moved("127.0.0.1");
    ASSERT_TRUE(moved.ok);
    LogCapture log;
    ASSERT_TRUE(rig.Report(1, rig.rx.port, 0, rig.FreshEcho(rig.rx.fd)));
    const auto seen = rig.FreshEcho(rig.rx.fd);  // the last report the old socket got
    std::mt19937 rng(33);
    auto madeUp = [&](int kind, int flow) -> std::pair<uint32_t, uint32_t> {
        const uint32_t now = rig.clock.Now();
        switch (kind % 4) {
            case 0: return {0, 0};
            case 1: return {now / 1000, now % 1000 * 1000 + rng() % 1000};
            case 2: return {uint32_t(rng()), uint32_t(rng() % 1000000)};
            default: {
                // A near miss of one send time may be that of another report the flow sent
                // (flipping a bit of the microseconds moves it up to half a second), which
                // would be no miss.
                std::pair<uint32_t, uint32_t> miss;
                do miss = {seen.first, seen.second ^ (1u << (rng() % 20))};
                while (rig.Keeps(flow, miss));
                return miss;
            }
        }
    };
    constexpr int kMoveAt = 1000, kEnd = 4000;
    auto lastGot = seen;
    int reports = 0, taken = 0;
    bool followedAtFirst = false;
    for (int t = 10; t <= kEnd; t += 10) {
        rig.clock.Advance(10);
        for (size_t i = 0; i < sprayers.size(); ++i)
            for (int flow : {0, 1})
                EXPECT_FALSE(rig.Report(flow, sprayers[i]->port, 60, madeUp(int(i) + t / 10, flow))) << t << " ms";
        if (t < kMoveAt || t % 500 != 0) continue;
        ++reports;
        taken += rig.Report(1, moved.port, 0, lastGot) ? 1 : 0;
        if (reports == 1) followedAtFirst = rig.Followed(1) == moved.port;
        const auto got = rig.FreshEcho(moved.fd);
        if (got.first || got.second) lastGot = got;
    }
    printf("receiver's reports from its new port taken while sprayed: %d of %d\n", taken, reports);
    EXPECT_TRUE(followedAtFirst);
    EXPECT_EQ(taken, reports);
    EXPECT_EQ(rig.Followed(1), moved.port);
    EXPECT_EQ(rig.Followed(2), rig.Given(2));
    EXPECT_EQ(rig.Followed(0), rig.Given(0));
    EXPECT_TRUE(rig.Reaches(moved.fd));
    for (const auto& s : sprayers) EXPECT_FALSE(rig.Reaches(s->fd)) << s->port;
    EXPECT_EQ(rig.av.GetOtherPortDatagrams(), uint32_t(sprayers.size() * 2 * kEnd / 10));
    // 4 s of spraying: noted at 0, 1, 2 and 3 s on each of the two flows, for either kind.
    EXPECT_EQ(log.Count("wrong echoes on the flow so far"), 8);
    EXPECT_EQ(log.Count("its report echoes nothing"), 8);
}

// A receiver that stopped for a while (it read and sent nothing) and then reports from a new
// socket, echoing the last report it got before it stopped, is followed at once as long as the
// sender keeps that report, 30 s; meanwhile the sender's reports went on to its old socket
// twice a second.
TEST(AvProcess, AReceiverSilentForSecondsIsFollowedWhenItMoves) {
    const struct {
        uint32_t silentMs;
        bool followed;
    } cases[] = {{6000, true}, {20000, true}, {QV_REPORT_ECHO_WINDOW_MS + 1000, false}};
    for (const auto& c : cases) {
        EchoRig rig;
        ASSERT_TRUE(rig.created);
        BoundSocket moved("127.0.0.1");
        ASSERT_TRUE(moved.ok);
        ASSERT_TRUE(rig.Report(1, rig.rx.port, 0, rig.FreshEcho(rig.rx.fd)));
        const auto lastGot = rig.FreshEcho(rig.rx.fd);
        rig.PassReportPeriods(c.silentMs, rig.rx.fd);
        EXPECT_EQ(rig.Report(1, moved.port, 0, lastGot), c.followed) << c.silentMs << " ms";
        EXPECT_EQ(rig.Followed(1), c.followed ? moved.port : rig.rx.port) << c.silentMs << " ms";
        EXPECT_EQ(rig.Reaches(moved.fd), c.followed) << c.silentMs << " ms";
    }
}

// With NACK on, each flow follows its own port: the receiver moves its video socket only, its
// feedback socket only, or both, and reports from each new socket echoing the last report its
// old one got on that flow (the sender sends reports on the feedback flow too). Each flow goes
// to the receiver's socket for it, the other stays, and the receiver's resend requests from its
// feedback socket are served throughout. A port that proves nothing takes no flow: the one after
// the video socket's, where the feedback flow would be if it kept its offset to the video flow,
// asks in vain.
TEST(AvProcess, EachFlowFollowsTheReceiversOwnSocketForIt) {
    const struct {
        const char* what;
        bool video, feedback;
    } cases[] = {
        {"video socket moved", true, false},
        {"feedback socket moved", false, true},
        {"both moved", true, true},
    };
    for (const auto& c : cases) {
        EchoRig rig(1);
        ASSERT_TRUE(rig.created);
        BoundSocket newVideo("127.0.0.1"), newFeedback("127.0.0.1");
        ASSERT_TRUE(newVideo.ok && newFeedback.ok);
        LogCapture log;
        ASSERT_TRUE(rig.Report(1, rig.rx.port, 0, rig.FreshEcho(rig.rx.fd)));
        ASSERT_TRUE(rig.Report(2, rig.Given(2), 0, rig.FreshFeedbackEcho()));
        ASSERT_TRUE(rig.Request(rig.Given(2)));
        const uint16_t video = c.video ? newVideo.port : rig.rx.port;
        const uint16_t feedback = c.feedback ? newFeedback.port : rig.Given(2);
        if (c.video) {
            EXPECT_TRUE(rig.Report(1, video, 0, rig.FreshEcho(rig.rx.fd))) << c.what;
        }
        if (c.feedback) {
            EXPECT_TRUE(rig.Report(2, feedback, 0, rig.FreshFeedbackEcho())) << c.what;
        }
        EXPECT_EQ(rig.Followed(0), rig.Given(0)) << c.what;
        EXPECT_EQ(rig.Followed(1), video) << c.what;
        EXPECT_EQ(rig.Followed(2), feedback) << c.what;
        const uint32_t served = rig.ResendRequests();
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(rig.Request(feedback)) << c.what;
        EXPECT_EQ(rig.ResendRequests(), served + 5) << c.what;
        if (uint16_t(video + 1) != feedback) {
            EXPECT_FALSE(rig.Request(uint16_t(video + 1))) << c.what;
            EXPECT_FALSE(rig.Report(2, uint16_t(video + 1), 0, rig.lastReport)) << c.what;
        }
        EXPECT_EQ(rig.Followed(2), feedback) << c.what;
        EXPECT_TRUE(rig.Reaches(c.video ? newVideo.fd : rig.rx.fd)) << c.what;
        if (c.feedback) {
            EXPECT_TRUE(rig.FeedbackReaches(newFeedback.fd)) << c.what;
        }
        EXPECT_EQ(log.Count("The video nack flow moves from port " + std::to_string(rig.Given(2)) + " to port " +
                            std::to_string(newFeedback.port) + ", which echoed a report sent on the flow"),
                  c.feedback ? 1 : 0)
            << c.what;
        EXPECT_EQ(log.Count(" flow moves from port "), int(c.video) + int(c.feedback)) << c.what;
    }
}

// With NACK off the sender sends nothing on the feedback flow, so no other port can prove it
// receives the flow: it stays with its port when the video flow moves and whatever other ports
// send (a report echoing the video flow's report, request records); those are dropped, noted
// once a second with why, and the receiver's own requests from the flow's port are taken.
TEST(AvProcess, WithNackOffTheFeedbackFlowStaysWithItsPort) {
    EchoRig rig(0);
    ASSERT_TRUE(rig.created);
    BoundSocket moved("127.0.0.1"), other("127.0.0.1");
    ASSERT_TRUE(moved.ok && other.ok);
    LogCapture log;
    ASSERT_TRUE(rig.Report(1, rig.rx.port, 0, rig.FreshEcho(rig.rx.fd)));
    ASSERT_TRUE(rig.Report(1, moved.port, 0, rig.FreshEcho(rig.rx.fd)));
    EXPECT_EQ(rig.Followed(1), moved.port);
    EXPECT_EQ(rig.Followed(2), rig.Given(2));
    EXPECT_FALSE(rig.Report(2, other.port, 0, rig.FreshEcho(moved.fd)));
    EXPECT_FALSE(rig.Request(other.port));
    EXPECT_FALSE(rig.Request(uint16_t(moved.port + 1)));
    EXPECT_EQ(rig.Followed(2), rig.Given(2));
    EXPECT_TRUE(rig.Request(rig.Given(2)));
    EXPECT_EQ(log.Count("the sender sends nothing on the feedback flow with NACK off"), 1);
    EXPECT_EQ(rig.av.GetOtherPortDatagrams(), 3u);
}

// Every resend or key-frame request makes the sender send its reports on every channel at once,
// so a burst of them sends many reports within one report period. However many came, the
// reports kept still reach as far back as the proof does: the receiver's video socket got a
// report, then left, and N requests came before the next period's report; the receiver's first
// report from its new socket echoes the one it got, 0.5 s old, and is followed.
TEST(AvProcess, AMoveIsFollowedWhateverTheRequestsBeforeIt) {
    for (int requests : {0, 20, 55, 70, 200}) {
        EchoRig rig(1);
        ASSERT_TRUE(rig.created);
        BoundSocket moved("127.0.0.1");
        ASSERT_TRUE(moved.ok);
        ASSERT_TRUE(rig.Report(1, rig.rx.port, 0));
        rig.PassReportPeriods(QV_REPORT_PERIOD_MS, rig.rx.fd);
        const auto lastGot = rig.lastReport;
        for (int i = 0; i < requests; ++i)
            rig.RunReportRound(rig.rx.fd, [&] { ASSERT_TRUE(rig.Request(rig.Given(2))); });
        rig.PassReportPeriods(QV_REPORT_PERIOD_MS, rig.rx.fd);
        EXPECT_NE(rig.lastReport, lastGot);
        EXPECT_TRUE(rig.Report(1, moved.port, 0, lastGot)) << requests << " requests";
        EXPECT_EQ(rig.Followed(1), moved.port) << requests << " requests";
        EXPECT_TRUE(rig.Reaches(moved.fd)) << requests << " requests";
    }
}

// A receiver may ask for resends hundreds or thousands of times a second, and each request makes
// the channels send their reports at once; its requests go on while it moves its video socket.
// Its first report from the new socket comes up to a report period after the move and echoes the
// last report its old socket got: followed whatever the rate and however late in the period.
// Each request's report is sent here as the report thread sends it when the request comes, a
// millisecond of the clock at a time; the report thread's own reports go on beside them.
TEST(AvProcess, AMoveIsFollowedWhateverTheRequestRateAcrossIt) {
    int rows = 0, followed = 0;
    for (uint64_t perSecond : {100, 500, 5000}) {
        for (uint32_t echoAfter : {0, 100, 450}) {
            const std::string row = std::to_string(perSecond) + " requests a second, the echo " +
                                    std::to_string(echoAfter) + " ms after the move";
            EchoRig rig;
            ASSERT_TRUE(rig.created);
            BoundSocket moved("127.0.0.1");
            ASSERT_TRUE(moved.ok);
            ASSERT_TRUE(rig.Report(1, rig.rx.port, 0));
            CQvRTPSliceCommn& video = rig.av.Avcom().VideoChannel();
            std::pair<uint32_t, uint32_t> lastGot{0, 0};
            uint64_t elapsed = 0, asked = 0;
            auto requestsFor = [&](uint32_t ms) {
                for (uint32_t t = 0; t < ms; ++t) {
                    rig.clock.Advance(1);
                    ++elapsed;
                    for (; asked < elapsed * perSecond / 1000; ++asked) video.SendReport();
                    EchoRig::DrainReports(rig.rx.fd, &lastGot);
                }
            };
            requestsFor(1237);
            const auto echo = lastGot;  // the receiver moves its video socket now, off the reports' beat
            requestsFor(echoAfter);
            const bool taken = rig.Report(1, moved.port, 0, echo);
            ++rows;
            followed += taken ? 1 : 0;
            EXPECT_TRUE(taken) << row;
            EXPECT_EQ(rig.Followed(1), moved.port) << row;
            EXPECT_TRUE(rig.Reaches(moved.fd)) << row;
        }
    }
    printf("moves followed with requests going on across them: %d of %d\n", followed, rows);
}

namespace {
// The moves the "flow moves" and "flow is on port" lines of a flow count, all told.
int MovesWritten(LogCapture& log, const std::string& flow) {
    static const std::regex kCount("(\\d+) (more )?moves? (of the flow )?since the last such line");
    int sum = 0;
    for (const std::string& line : log.Lines()) {
        std::smatch m;
        if (line.find("The " + flow + " flow ") != std::string::npos && std::regex_search(line, m, kCount))
            sum += std::stoi(m[1]);
    }
    return sum;
}

// A receiver's video flow on the test's clock, the echo of a report its socket got, and 20 other
// ports of its address from which an on-path peer replays that echo, in turn.
struct ReplayRig {
    ReplayRig() {
        created = rig.created && rig.Report(1, rig.rx.port, 0, rig.FreshEcho(rig.rx.fd));
        echo = rig.FreshEcho(rig.rx.fd);
        for (int i = 0; i < 20; ++i) {
            ports.push_back(std::make_unique<BoundSocket>("127.0.0.1"));
            created = created && ports.back()->ok;
        }
    }
    // The echo from `port`: whether it moved the video flow there (counted in `moves`).
    bool MoveTo(uint16_t port) {
        const bool moved = rig.Report(1, port, 0, echo) && rig.Followed(1) == port;
        moves += moved ? 1 : 0;
        return moved;
    }
    // The next replay, from the next of the ports.
    bool Replay() { return MoveTo(ports[size_t(replays++) % ports.size()]->port); }
    EchoRig rig;
    bool created = false;
    std::pair<uint32_t, uint32_t> echo{0, 0};
    std::vector<std::unique_ptr<BoundSocket>> ports;
    int replays = 0, moves = 0;
};
}  // namespace

// An on-path peer replays the receiver's newest echo from 20 ports, a replay a millisecond for
// 2 s of the test's clock, and once more a second after: each replay moves the video flow, and
// the moves are written at most once a second, each line with the moves since the last one; the
// moves after the last line are written, with the port the flow is on, once that second is over.
TEST(AvProcess, MovesAreWrittenAtMostOnceASecondWithTheirCount) {
    ReplayRig r;
    ASSERT_TRUE(r.created);
    LogCapture log;
    for (int ms = 0; ms < 2000; ++ms, r.rig.clock.Advance(1)) r.Replay();
    // A second after the last line: the 999 moves since are written.
    EXPECT_TRUE(WaitForLog(log, "The video flow is on port " + std::to_string(r.ports[19]->port) +
                                    " after 999 more moves since the last such line!"));
    r.rig.clock.Advance(1000);
    r.Replay();
    const int lines = log.Count("The video flow ");
    printf("%d replays of one echo from %zu ports: %d moves, %d lines\n", r.replays, r.ports.size(), r.moves, lines);
    EXPECT_EQ(r.moves, r.replays);
    EXPECT_EQ(lines, 4);
    EXPECT_EQ(log.Count(" ms ago (1 move of the flow since the last such line)!"), 2);
    EXPECT_EQ(log.Count(" ms ago (1000 moves of the flow since the last such line)!"), 1);
    EXPECT_EQ(log.Count("The video flow moves from port " + std::to_string(r.ports[19]->port) + " to port " +
                        std::to_string(r.ports[0]->port) + ", which echoed a report sent on the flow 1000 ms ago"),
              1);
    EXPECT_EQ(MovesWritten(log, "video"), r.moves);
}

// An on-path peer replays the receiver's echo from 20 ports, a replay a millisecond for 1.5 s of
// the test's clock, and then the receiver's own port takes the video flow back with the same
// echo: counted in the second of the last "moves" line, and not written then. When that stretch
// of moves ends (the next second of the clock comes, or the call ends) one line names the port
// the flow is on, the receiver's, with the moves since the last line: the lines count every move.
TEST(AvProcess, TheEndOfAStretchOfMovesWritesThePortTheFlowIsOn) {
    for (const bool callEnds : {false, true}) {
        const char* how = callEnds ? "the call ends" : "the next second comes";
        ReplayRig r;
        ASSERT_TRUE(r.created) << how;
        LogCapture log;
        for (int ms = 0; ms < 1500; ++ms, r.rig.clock.Advance(1)) r.Replay();
        const uint16_t receiverPort = r.rig.rx.port;
        r.MoveTo(receiverPort);
        ASSERT_EQ(r.moves, r.replays + 1) << how;
        EXPECT_EQ(log.Count("The video flow moves from port "), 2) << how;
        const std::string onReceiver = "The video flow is on port " + std::to_string(receiverPort) + " after ";
        EXPECT_EQ(log.Count(onReceiver), 0) << how;
        if (callEnds) {
            r.rig.av.Destroy();
        } else {
            r.rig.clock.Advance(500);  // a second after the last line
            EXPECT_TRUE(WaitForLog(log, onReceiver)) << how;
            r.rig.av.Destroy();  // nothing is left to write
        }
        std::vector<std::string> lines;
        for (const std::string& line : log.Lines())
            if (line.find("The video flow ") != std::string::npos) lines.push_back(line);
        printf("%s: %d moves, %zu lines, the last: %s\n", how, r.moves, lines.size(),
               lines.empty() ? "" : lines.back().c_str());
        EXPECT_EQ(log.Count(onReceiver + "500 more moves since the last such line!"), 1) << how;
        EXPECT_EQ(lines.size(), 3u) << how;
        EXPECT_EQ(MovesWritten(log, "video"), r.moves) << how;
        EXPECT_EQ(log.Count(" flow is on port "), 1) << how;  // the other flows did not move
    }
}

// A report from another port whose echo proves nothing is noted with what the echo names: a
// report the flow sent before the 30 s an echo reaches back (the receiver was away too long),
// with its age in tenths of a second, rounded up so that an age just over the 30 s never reads
// as 30 s; or no report the flow sent (a send time one microsecond or two seconds off a real
// one).
TEST(AvProcess, AWrongEchoIsNotedWithWhatItNames) {
    enum Echo { kOld, kOneMicrosecondOff, kTwoSecondsOff };
    const struct {
        const char* what;
        Echo echo;
        uint32_t laterMs;  // how long after the report the echo comes
        const char* note;
    } cases[] = {
        {"a report of 31 s before", kOld, 31000,
         "its echo names a report sent 31.0 s ago on the flow, longer ago than the 30 s a move may echo"},
        {"a report of 30.8 s before", kOld, 30800,
         "its echo names a report sent 30.8 s ago on the flow, longer ago than the 30 s a move may echo"},
        {"a report of 30 s and a millisecond before", kOld, QV_REPORT_ECHO_WINDOW_MS + 1,
         "its echo names a report sent 30.1 s ago on the flow, longer ago than the 30 s a move may echo"},
        {"one microsecond off the last report", kOneMicrosecondOff, 0,
         "its echo names no report the flow sent in the last 30 s"},
        {"two seconds off the last report, 31 s later", kTwoSecondsOff, 31000,
         "its echo names no report the flow sent in the last 30 s"},
    };
    for (const auto& c : cases) {
        EchoRig rig;
        ASSERT_TRUE(rig.created);
        BoundSocket other("127.0.0.1");
        ASSERT_TRUE(other.ok);
        LogCapture log;
        auto echo = rig.FreshEcho(rig.rx.fd);
        if (c.echo == kOneMicrosecondOff) echo.second ^= 1;
        if (c.echo == kTwoSecondsOff) echo.first -= 2;
        rig.clock.Advance(c.laterMs);
        EXPECT_FALSE(rig.Report(1, other.port, 0, echo)) << c.what;
        EXPECT_EQ(rig.Followed(1), rig.rx.port) << c.what;
        EXPECT_EQ(log.Count("Drop report from port " + std::to_string(other.port) + " on video socket"), 1) << c.what;
        EXPECT_EQ(log.Count(c.note), 1) << c.what;
    }
}

// The receiver's video socket falls silent while its audio reports go on twice a second. Moved
// 14.5 s into the silence, it reports from its new port echoing the last report its old socket
// got, 14 s before: followed, and the call goes on. Silent again for good, while its audio
// reports go on, it is judged lost 15 s after its last video report.
TEST(AvProcess, AReceiverWhoseVideoFlowFallsSilentIsLostWhateverItsAudioFlowDoes) {
    EchoRig rig;
    ASSERT_TRUE(rig.created);
    BoundSocket moved("127.0.0.1");
    ASSERT_TRUE(moved.ok);
    ASSERT_TRUE(rig.Report(1, rig.rx.port, 0, rig.FreshEcho(rig.rx.fd)));
    rig.PassReportPeriods(QV_REPORT_PERIOD_MS, rig.rx.fd);
    const auto lastGot = rig.lastReport;
    // Half a second, with the audio report that comes in it; true once the receiver is lost.
    auto halfSecond = [&](int fd) {
        rig.PassReportPeriods(QV_REPORT_PERIOD_MS, fd);
        EXPECT_TRUE(rig.Report(0, rig.Given(0), 0));
        return rig.av.IsReceiverLost();
    };
    int lostAt = -1;
    for (int t = 1000; t <= 14500; t += 500)
        if (lostAt < 0 && halfSecond(rig.rx.fd)) lostAt = t;
    EXPECT_EQ(lostAt, -1) << "while the video socket moves";
    EXPECT_TRUE(rig.Report(1, moved.port, 0, lastGot));
    EXPECT_EQ(rig.Followed(1), moved.port);
    EXPECT_FALSE(rig.av.IsReceiverLost());
    for (int t = 500; t <= 20000; t += 500)
        if (lostAt < 0 && halfSecond(moved.fd)) lostAt = t;
    printf("video silent after its move, audio reporting: judged lost %d ms after the last video report\n", lostAt);
    EXPECT_EQ(lostAt, int(QV_RECEIVER_SILENCE_MS));
}

// Once the receiver has proven a move, the port it left (the one given at connect) is one like
// any other. A process that binds it and sends reports every 10 ms for 10 s (it cannot echo
// what the receiver got) holds the video flow at no moment, while the receiver's reports from
// its new port, twice a second, are all taken. The feedback flow stays with its own port: a
// request record from the port after the video flow's new one does not take it.
TEST(AvProcess, AProcessOnTheVacatedGivenPortTakesNothing) {
    EchoRig rig;
    ASSERT_TRUE(rig.created);
    BoundSocket moved("127.0.0.1");
    ASSERT_TRUE(moved.ok);
    ASSERT_TRUE(rig.Report(1, rig.rx.port, 0, rig.FreshEcho(rig.rx.fd)));
    ASSERT_TRUE(rig.Report(1, moved.port, 0, rig.FreshEcho(rig.rx.fd)));
    ASSERT_EQ(rig.Followed(1), moved.port);
    auto lastGot = rig.FreshEcho(moved.fd);
    int heldMs = 0, taken = 0;
    for (int t = 10; t <= 10000; t += 10) {
        rig.clock.Advance(10);
        rig.Report(1, rig.Given(1), 60);
        if (t % 500 == 0) {
            taken += rig.Report(1, moved.port, 0, lastGot) ? 1 : 0;
            const auto got = rig.FreshEcho(moved.fd);
            if (got.first || got.second) lastGot = got;
        }
        if (rig.Followed(1) == rig.Given(1)) heldMs += 10;
    }
    printf("the vacated given port held the video flow %d of 10000 ms\n", heldMs);
    EXPECT_EQ(heldMs, 0);
    EXPECT_EQ(taken, 20);
    EXPECT_FALSE(rig.Request(uint16_t(moved.port + 1), FEC_REQUEST_IDR));
    EXPECT_EQ(rig.Followed(2), rig.Given(2));
    EXPECT_TRUE(rig.Reaches(moved.fd));
    EXPECT_FALSE(rig.Reaches(rig.rx.fd));
}

// A connection given no ports (base port 0) sends nothing until the receiver speaks: each flow
// takes its port from the first datagram from the receiver's address that its channel fully
// accepts (one from another address, one with a broken CRC and FEC parity set nothing); from
// then on another port must prove itself as on any connection, and the feedback flow stays with
// its port when the video flow moves.
TEST(AvProcess, AFlowGivenNoPortTakesItFromTheReceiversFirstAcceptedDatagram) {
    EchoRig rig(0, false);
    ASSERT_TRUE(rig.created);
    BoundSocket audio("127.0.0.1"), feedback("127.0.0.1"), other("127.0.0.1");
    ASSERT_TRUE(audio.ok && feedback.ok && other.ok);
    uint32_t stranger = 0;
    inet_pton(AF_INET, "127.0.0.2", &stranger);
    auto w = ReportWords(0);
    const std::pair<std::vector<uint8_t>, uint32_t> refused[] = {
        {MakeDatagram(22, 50, QV_REPORT_MAGIC, w.data(), 28, 1), stranger},
        {BadCrc(MakeDatagram(22, 51, QV_REPORT_MAGIC, w.data(), 28, 2)), rig.receiver},
        {MakeDatagram(RTP_PT_FEC, 52, QV_REPORT_MAGIC, w.data(), 28, 3), rig.receiver},
    };
    for (const auto& [d, from] : refused) EXPECT_FALSE(rig.av.OnDatagram(1, d.data(), int(d.size()), from, rig.rx.port));
    for (int flow = 0; flow < 3; ++flow) EXPECT_EQ(rig.Followed(flow), 0) << flow;
    EXPECT_FALSE(rig.Reaches(rig.rx.fd));
    int accepted = 0;
    for (int i = 0; i < 20; ++i) {
        rig.clock.Advance(500);
        accepted += rig.Report(0, audio.port, 0) ? 1 : 0;
        accepted += rig.Report(1, rig.rx.port, 0) ? 1 : 0;
    }
    printf("receiver's reports accepted on a connection given no ports: %d of 40\n", accepted);
    EXPECT_EQ(accepted, 40);
    auto record = MakeRequestRecord(1, FEC_REQUEST_IDR, 0, 0);
    auto d = MakeDatagram(24, 60, QV_NET_BLOCK_MAGIC, record.data(), 20, 60);
    EXPECT_TRUE(rig.av.OnDatagram(2, d.data(), int(d.size()), rig.receiver, feedback.port));
    EXPECT_EQ(rig.Followed(0), audio.port);
    EXPECT_EQ(rig.Followed(1), rig.rx.port);
    EXPECT_EQ(rig.Followed(2), feedback.port);
    EXPECT_TRUE(rig.Reaches(rig.rx.fd));
    EXPECT_FALSE(rig.Report(1, other.port, 0));
    EXPECT_EQ(rig.Followed(1), rig.rx.port);
    EXPECT_TRUE(rig.Report(1, other.port, 0, rig.FreshEcho(rig.rx.fd)));
    EXPECT_EQ(rig.Followed(1), other.port);
    EXPECT_EQ(rig.Followed(2), feedback.port);
    EXPECT_EQ(rig.Followed(0), audio.port);
}

// The receiver reports once and dies. A forger on other ports of its address sends a report on
// the audio and video flows every 100 ms (echoing nothing it could have seen) and, as the
// receiver never speaks on the feedback flow with NACK off, a key-frame request record there
// every 500 ms, for 40 s. None of it is accepted, the forger gets no media, and the receiver
// is judged lost 15 s after its report.
TEST(AvProcess, ADeadReceiverIsNotKeptAliveByAForgerOnOtherPorts) {
    EchoRig rig;
    ASSERT_TRUE(rig.created);
    BoundSocket forger("127.0.0.1");
    ASSERT_TRUE(forger.ok);
    ASSERT_TRUE(rig.Report(1, rig.rx.port, 0, rig.FreshEcho(rig.rx.fd)));
    int accepted = 0, records = 0, lostAt = -1;
    uint32_t counter = 0x3000;
    for (int t = 100; t <= 40000; t += 100) {
        rig.clock.Advance(100);
        for (int flow : {0, 1}) accepted += rig.Report(flow, forger.port, 60) ? 1 : 0;
        if (t % 500 == 0) {
            auto record = MakeRequestRecord(counter++, FEC_REQUEST_IDR, 0, 0);
            auto d = MakeDatagram(24, rig.seq, QV_NET_BLOCK_MAGIC, record.data(), 20, rig.seq);
            ++rig.seq;
            records += rig.av.OnDatagram(2, d.data(), int(d.size()), rig.receiver, forger.port) ? 1 : 0;
        }
        if (lostAt < 0 && rig.av.IsReceiverLost()) lostAt = t;
    }
    printf("forged datagrams accepted: %d reports, %d key-frame records; receiver lost at %d ms\n", accepted, records,
           lostAt);
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(records, 0);
    EXPECT_EQ(lostAt, int(QV_RECEIVER_SILENCE_MS));
    EXPECT_FALSE(rig.Reaches(forger.fd));
    uint32_t nack = 0, idr = 0;
    rig.av.Avcom().VideoChannel().GetRequestCounts(&nack, &idr);
    EXPECT_EQ(idr, 0u);
}

// From another port, a datagram that vouches for nothing (FEC parity) neither moves the flow
// nor enters the receive window: the receiver's next report, with the sequence number the
// forger took, is accepted as before.
TEST(AvProcess, ADatagramThatVouchesForNothingFromAnotherPortLeavesTheWindowAlone) {
    EchoRig rig;
    ASSERT_TRUE(rig.created);
    BoundSocket forger("127.0.0.1");
    ASSERT_TRUE(forger.ok);
    auto w = ReportWords(0);
    auto send = [&](uint8_t pt, uint16_t seq, uint16_t from) {
        auto d = MakeDatagram(pt, seq, QV_REPORT_MAGIC, w.data(), 28, seq);
        return rig.av.OnDatagram(1, d.data(), int(d.size()), rig.receiver, from);
    };
    ASSERT_TRUE(send(22, 100, rig.rx.port));
    rig.clock.Advance(2000);
    EXPECT_FALSE(send(RTP_PT_FEC, 101, forger.port));
    EXPECT_EQ(rig.av.GetRemoteVideoPort(), rig.rx.port);
    EXPECT_TRUE(send(22, 101, rig.rx.port));
    EXPECT_EQ(rig.av.GetRemoteVideoPort(), rig.rx.port);
}

// Datagrams from the receiver's own ports whose FEC bytes name no place in a group, one every
// 10 ms for 5 s of the clock, each after a gap in the numbers, with NACK on (the receiver has
// reported on the feedback flow, so the video flow's window may ask for resends): report blocks
// in the feedback flow's payload type on the feedback flow (the receiver's reports of another
// type take numbers of the same sequence), and FEC datagrams on the video flow. The receive
// window asks the decoder about each gap, which notes such a packet at most once a second with
// the count, whichever question it was asked.
TEST(AvProcess, DatagramsWithoutFecPlaceAreNotedOnceASecond) {
    const struct {
        const char* what;
        int flow;
        uint8_t pt;
    } cases[] = {{"reports on the feedback flow", 2, RTP_PT_FEEDBACK}, {"FEC on the video flow", 1, RTP_PT_FEC}};
    for (const auto& c : cases) {
        EchoRig rig(1);
        ASSERT_TRUE(rig.created);
        ASSERT_TRUE(rig.Report(2, rig.Given(2), 0));
        LogCapture log;
        auto w = ReportWords(0);
        for (int i = 0; i < 500; ++i) {
            rig.clock.Advance(10);
            auto d = MakeDatagram(c.pt, uint16_t(200 + 2 * i), QV_REPORT_MAGIC, w.data(), 28, 1 + i);
            rig.av.OnDatagram(c.flow, d.data(), int(d.size()), rig.receiver, rig.Given(c.flow));
        }
        const int lines = log.Count("FEC Dec recv invalid packet with group size:0 group pos:0!");
        printf("%s: %d lines for 500 datagrams in 5 s\n", c.what, lines);
        EXPECT_GE(lines, 4) << c.what;
        EXPECT_LE(lines, 5) << c.what;
    }
}

// Whatever comes from another address is dropped before the transport reads it: forged
// reports move neither the reported loss nor the FEC redundancy, forged resend and key-frame
// requests are neither queued nor passed on. The drops are noted in the log at most once a
// second of the clock. The same datagrams from the receiver's address are obeyed.
TEST(AvProcess, DatagramsFromAnotherAddressAreDroppedUnread) {
    OnlineTerminal online(1);
    ASSERT_TRUE(online.online);
    SimClock& clock = online.clock;
    RecordingOwner& owner = online.owner;
    CQvTerminal& term = online.term;
    uint32_t receiver = 0, other = 0;
    inet_pton(AF_INET, "127.0.0.1", &receiver);
    inet_pton(AF_INET, "127.0.0.2", &other);
    CQvRTPSliceCommn& video = term.Avcom().VideoChannel();
    const int lossBefore = video.GetRemoteLoss();
    const int redundancyBefore = video.GetRedundancy();
    // A report of 60 % loss on the audio and video flows, a resend request for every stored
    // packet and a key-frame request on the feedback flow.
    uint16_t seq = 100;
    uint32_t counter = 1000;
    auto feedback = [&](uint32_t from) {
        auto w = ReportWords(60);
        auto resend = MakeRequestRecord(counter++, 0, 0, 0xffff);
        auto key = MakeRequestRecord(counter++, 1, 0, 0);
        const std::pair<int, std::vector<uint8_t>> datagrams[] = {
            {0, MakeDatagram(22, seq, QV_REPORT_MAGIC, w.data(), 28, seq)},
            {1, MakeDatagram(22, seq, QV_REPORT_MAGIC, w.data(), 28, seq)},
            {2, MakeDatagram(24, seq, QV_NET_BLOCK_MAGIC, resend.data(), 20, seq)},
            {2, MakeDatagram(24, uint16_t(seq + 1), QV_NET_BLOCK_MAGIC, key.data(), 20, seq + 1u)},
        };
        seq = uint16_t(seq + 2);
        for (const auto& [flow, d] : datagrams)
            term.OnDatagram(flow, d.data(), int(d.size()), from,
                            from == other ? uint16_t(40000) : uint16_t(kQuietPort + (flow ? flow + 1 : 0)));
    };
    LogCapture log;
    const char* note = "Drop datagram from 127.0.0.2:40000 on ";
    struct Step {
        uint32_t advance;  // before the forged round
        int notes;         // notes logged after it
    } steps[] = {{0, 1}, {999, 1}, {1, 2}, {500, 2}, {499, 2}, {1, 3}};
    for (const Step& s : steps) {
        clock.Advance(s.advance);
        feedback(other);
        EXPECT_TRUE(WaitForLog(log, note, s.notes)) << "at " << clock.Now();
        EXPECT_EQ(log.Count(note), s.notes) << "at " << clock.Now();
    }
    EXPECT_EQ(term.GetForeignDatagrams(), 4u * std::size(steps));
    uint32_t nack = 0, idr = 0;
    video.GetRequestCounts(&nack, &idr);
    EXPECT_EQ(nack, 0u);
    EXPECT_EQ(idr, 0u);
    EXPECT_EQ(owner.keyFrames.load(), 0);
    EXPECT_EQ(video.GetRemoteLoss(), lossBefore);
    EXPECT_EQ(video.GetRedundancy(), redundancyBefore);
    EXPECT_EQ(log.Count("Change Redundancy"), 0);

    feedback(receiver);
    video.GetRequestCounts(&nack, &idr);
    EXPECT_EQ(nack, 1u);
    EXPECT_EQ(idr, 1u);
    EXPECT_EQ(owner.keyFrames.load(), 1);
    EXPECT_EQ(video.GetRemoteLoss(), 60);
    EXPECT_EQ(video.GetRedundancy(), 50);
    EXPECT_EQ(term.GetForeignDatagrams(), 4u * std::size(steps));
    {
        CQvMutex g(term.GetOnlineLock());
        term.IFace_OfflineUser();
    }
}

// Bad datagrams from the receiver's own address and port, one every 10 ms for 5 s of the
// clock, are noted at most once a second each kind, with the count so far. Kinds: a header of version 1, a payload type no channel takes, a short datagram, a
// report whose CRC does not match, and a valid report numbered far from the stream.
TEST(AvProcess, BadDatagramsFromTheReceiverAreNotedOnceASecond) {
    SimClock clock(2000);
    CAVProcess av(&clock);
    const uint16_t port = 40100;  // the receiver's video port, given at connect
    ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", port - 2, FEC_METHOD_AUTO, 30, 22));
    uint32_t receiver = 0;
    inet_pton(AF_INET, "127.0.0.1", &receiver);
    auto w = ReportWords(0);
    auto good = MakeDatagram(22, 100, QV_REPORT_MAGIC, w.data(), 28, 1);
    ASSERT_TRUE(av.OnDatagram(1, good.data(), int(good.size()), receiver, port));
    LogCapture log;
    for (int i = 0; i < 500; ++i) {
        clock.Advance(10);
        std::vector<uint8_t> d = MakeDatagram(22, uint16_t(101 + i), QV_REPORT_MAGIC, w.data(), 28, 2 + i);
        switch (i % 5) {
            case 0: d[0] = 0x50; break;                        // version 1
            case 1: d[1] = 99; break;                          // no channel's type
            case 2: d.resize(12); break;                       // shorter than a header
            case 3: d[20 + 12] ^= 1; break;                    // the nonce no longer matches its CRC
            case 4: d[2] = uint8_t(d[2] + 0x80); break;        // half the sequence space away
        }
        // The far report is valid: the receiver's stream may restart.
        EXPECT_EQ(av.OnDatagram(1, d.data(), int(d.size()), receiver, port), i % 5 == 4) << i;
    }
    EXPECT_EQ(av.GetRemoteVideoPort(), port);
    EXPECT_EQ(av.GetOtherPortDatagrams(), 0u);
    // One note a second, each with the reasons for the datagram that made it: the 400 bad
    // ones are noted at the 1st, 101st, 201st, 301st and 401st datagram.
    for (const char* line : {"Recv invalid rtp packet!!!", "Recv invalid rtp packet with invalid len:",
                             "Recv invalid rtp packet, maybe attack", "check error. block crc=",
                             "found new stream start"})
        EXPECT_LE(log.Count(line), 5) << line;
    EXPECT_EQ(log.Count("invalid datagrams so far, noted at most once a second"), 5);
    // The last note counts at least the 241 bad headers before it (bad blocks are counted
    // when the window hands them on).
    unsigned last = 0;
    for (const std::string& l : log.Lines()) {
        const size_t at = l.find(" invalid datagrams so far");
        const size_t from = l.rfind(": ", at);
        if (at != std::string::npos && from != std::string::npos) last = unsigned(std::stoul(l.substr(from + 2)));
    }
    EXPECT_GE(last, 241u);
    EXPECT_GE(log.Count("found new stream start"), 1);
    av.Destroy();
}

namespace {
// Takes everything waiting on a socket; the resent copies (payload type raised by 100: 114,
// or 116 and 122 for FEC parity and reports) are counted with the time they came and their
// bytes.
struct ResendTally {
    std::map<uint16_t, std::vector<uint32_t>> at;  // sequence -> times it came again
    uint64_t bytes = 0;
    uint16_t lastVideoSeq = 0;
    void Drain(int fd, uint32_t now) {
        uint8_t d[2048];
        ssize_t n;
        while ((n = recv(fd, d, sizeof(d), MSG_DONTWAIT)) > 0) {
            if (n < 20) continue;
            const uint16_t seq = uint16_t(d[2] << 8 | d[3]);
            const int pt = d[1] & 0x7f;
            if (pt > RTP_PT_RESEND) {
                at[seq].push_back(now);
                bytes += uint64_t(n);
            } else if (pt == RTP_PT_VIDEO) {
                lastVideoSeq = seq;
            }
        }
    }
    size_t Count() const {
        size_t n = 0;
        for (const auto& [seq, times] : at) n += times.size();
        return n;
    }
};
}  // namespace

// With NACK on, anyone who can forge the receiver's address and port may ask for everything
// the store of sent packets holds, again and again. What a burst of such requests draws
// stays within one second's worth of the media send rate, no packet goes again within
// 100 ms (no round trip is known here), and what is held back is noted at most once a
// second. The receiver's own asking for a real loss a second later is served whole.
TEST(AvProcess, ResendEverythingBurstDrawsAtMostTheMediaRate) {
    SimClock clock(1000);
    CAVProcess av(&clock);
    av.EnableVideoNack(1);
    BoundSocket rx("127.0.0.1");  // the receiver's video socket, at the port given at connect
    ASSERT_TRUE(rx.ok);
    ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", rx.port - 2, FEC_METHOD_AUTO, 30, 22));
    const uint16_t feedbackPort = uint16_t(rx.port + 1);
    int big = 64 << 20;
    setsockopt(rx.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    uint32_t receiver = 0;
    inet_pton(AF_INET, "127.0.0.1", &receiver);
    auto w = ReportWords(0);
    auto report = MakeDatagram(22, 1, QV_REPORT_MAGIC, w.data(), 28, 1);
    ASSERT_TRUE(av.OnDatagram(1, report.data(), int(report.size()), receiver, rx.port));
    // Two seconds of video at 500 chunks a second fill the store and give the send rate.
    std::vector<uint8_t> chunk(900, 0x33);
    ResendTally tally;
    for (int i = 0; i < 1000; ++i) {
        clock.Advance(2);
        av.Avcom().SendVideo(int(chunk.size()), chunk.data(), 1, 0);
        tally.Drain(rx.fd, clock.Now());
    }
    CQvRTPSliceCommn& video = av.Avcom().VideoChannel();
    const uint32_t rate = video.GetMediaSendBytesPerSec();
    ASSERT_GT(rate, uint32_t(FEC_RESEND_FLOOR_BYTES_PER_SEC));
    // 100 requests for everything, one every 5 ms, each served before the next chunk.
    LogCapture log;
    uint32_t counter = 0x1000;
    uint16_t seq = 100;
    auto ask = [&](uint16_t first, uint16_t last) {
        auto record = MakeRequestRecord(counter++, 0, first, last);
        for (int copy = 0; copy < 3; ++copy, ++seq) {
            auto d = MakeDatagram(24, seq, QV_NET_BLOCK_MAGIC, record.data(), 20, seq);
            av.OnDatagram(2, d.data(), int(d.size()), receiver, feedbackPort);
        }
        av.Avcom().SendVideo(int(chunk.size()), chunk.data(), 1, 0);
        // The report thread, woken by the request, may be the one serving it: once the
        // request is taken and the encoder free again, all it drew has come.
        EXPECT_TRUE(WaitFor([&] { return video.m_unReqCount.load() == 0; }));
        { CQvMutex settled(video.m_pEncLock); }
        tally.Drain(rx.fd, clock.Now());
    };
    for (int i = 0; i < 100; ++i) {
        clock.Advance(5);
        ask(0, 0xffff);
    }
    printf("media rate %u bytes/s; 100 requests drew %zu resends, %llu bytes\n", rate, tally.Count(),
           static_cast<unsigned long long>(tally.bytes));
    EXPECT_GT(tally.Count(), 0u);
    EXPECT_LE(tally.bytes, uint64_t(rate));
    for (const auto& [s, times] : tally.at)
        for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 100u) << "seq " << s;
    EXPECT_GT(video.GetResendsDropped(), 0u);
    EXPECT_EQ(log.Count("Resend budget: "), 1);
    // A second on, the receiver asks for six packets it lost: all six come.
    clock.Advance(1000);
    const uint16_t newest = tally.lastVideoSeq;
    tally = ResendTally{};
    ask(uint16_t(newest - 10), uint16_t(newest - 5));
    EXPECT_EQ(tally.Count(), 6u);
    av.Destroy();
}

// A receiver is judged lost once it has reported and then given no accepted datagram from the
// port its video flow follows for 15 s of the clock, whatever its audio flow does: the video
// would go into a dead port. Its accepted video reports keep it alive; its audio reports (they
// start the judgement, as the first report), a report from another address, one from another
// port of its address, request records on the feedback flow (a forger may hold its port once
// the receiver is gone), and datagrams from its address that no channel accepts (two a second
// from its ports and another, as from a dead receiver's host) do not. A receiver that never
// reported is never judged, nor is a closed connection.
TEST(AvProcess, ReceiverLostAfterFifteenSilentSecondsOnceItReported) {
    SimClock clock;
    CAVProcess av(&clock);
    uint32_t receiver = 0, other = 0;
    inet_pton(AF_INET, "127.0.0.1", &receiver);
    inet_pton(AF_INET, "127.0.0.2", &other);
    auto w = ReportWords(0);
    uint16_t seq = 10;
    const uint16_t base = 40000;
    auto report = [&](int flow, uint32_t from, uint16_t port) {
        ++seq;
        auto d = MakeDatagram(22, seq, QV_REPORT_MAGIC, w.data(), 28, seq);
        av.OnDatagram(flow, d.data(), int(d.size()), from, port);
    };
    auto junk = [&](int flow, uint16_t port) {  // from the receiver, but nothing a channel takes
        std::vector<uint8_t> d(20, 0x5a);
        av.OnDatagram(flow, d.data(), int(d.size()), receiver, port);
    };
    auto record = [&] {  // a well-formed request record from the feedback flow's port
        ++seq;
        auto r = MakeRequestRecord(seq, FEC_REQUEST_RETRANS, 1, 2);
        auto d = MakeDatagram(24, seq, QV_NET_BLOCK_MAGIC, r.data(), 20, seq);
        return av.OnDatagram(2, d.data(), int(d.size()), receiver, uint16_t(base + 3));
    };
    auto audioFor15s = [&] {  // the receiver's audio reports, twice a second
        for (int i = 0; i < 30; ++i) {
            report(0, receiver, base);
            clock.Advance(500);
        }
    };
    // For 15 s, twice a second, junk on each flow from the flow's port and from another one.
    auto junkFor15s = [&] {
        for (int i = 0; i < 30; ++i) {
            for (int flow = 0; flow < 3; ++flow) {
                junk(flow, uint16_t(base + (flow ? flow + 1 : 0)));
                junk(flow, 50000);
            }
            clock.Advance(500);
        }
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        uint32_t advance;  // after the act
        bool lost;
    } steps[] = {
        {"no report yet", [] {}, 60000, false},
        {"junk is no report", [&] { junk(2, base + 3); }, 60000, false},
        {"an audio report", [&] { report(0, receiver, base); }, 14999, false},
        {"a report from another address", [&] { report(1, other, base + 2); }, 1, true},
        {"junk from the receiver's ports", [&] { junk(0, base); junk(1, base + 2); }, 0, true},
        {"a video report", [&] { report(1, receiver, base + 2); }, 0, false},
        {"audio reports for 15 s", audioFor15s, 0, true},
        {"a late video report", [&] { report(1, receiver, base + 2); }, 100, false},
        {"junk for 15 s", junkFor15s, 0, true},
        {"a video report again", [&] { report(1, receiver, base + 2); }, 0, false},
        {"a report from another port while the receiver's speaks", [&] { report(1, receiver, 50000); }, 14999,
         false},
        {"a request record on the feedback flow", [&] { EXPECT_TRUE(record()); }, 1, true},
    };
    ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", base, FEC_METHOD_AUTO, 30, 22));
    for (const Step& s : steps) {
        s.act();
        clock.Advance(s.advance);
        EXPECT_EQ(av.IsReceiverLost(), s.lost) << s.what;
    }
    av.Destroy();
    EXPECT_FALSE(av.IsReceiverLost()) << "closed";
    ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", base, FEC_METHOD_AUTO, 30, 22));
    clock.Advance(60000);
    EXPECT_FALSE(av.IsReceiverLost()) << "a new connection starts unjudged";
    av.Destroy();
}

TEST(AvProcess, RequestCopiesAreServedOnceAndOnlyWithNackOn) {
    BoundSocket peer("127.0.0.1");  // the receiver's feedback socket, at the port given for it
    ASSERT_TRUE(peer.ok);
    const uint16_t base = uint16_t(peer.port - 3);
    OnlineTerminal online(0, 100000, base);
    ASSERT_TRUE(online.online);
    RecordingOwner& owner = online.owner;
    CQvTerminal& term = online.term;
    uint16_t fb = term.GetBoundPort(2);
    ASSERT_NE(fb, 0);
    uint16_t seq = 500;
    auto sendThree = [&](const std::vector<uint8_t>& rec) {
        for (int i = 0; i < 3; ++i)
            SendUdp(fb, MakeDatagram(24, seq++, QV_NET_BLOCK_MAGIC, rec.data(), 20, 10 + i), peer.fd);
    };
    // A datagram from another address after what was sent: once the feedback socket's thread
    // has counted it as foreign, it has handled everything before it.
    BoundSocket other("127.0.0.2");
    ASSERT_TRUE(other.ok);
    auto handled = [&] {
        const uint32_t before = term.GetForeignDatagrams();
        SendUdp(fb, std::vector<uint8_t>(20, 0x5a), other.fd);
        return WaitFor([&] { return term.GetForeignDatagrams() == before + 1; });
    };
    // NACK off: ignored.
    sendThree(MakeRequestRecord(7, 1, 0, 0));
    ASSERT_TRUE(handled());
    EXPECT_EQ(owner.keyFrames.load(), 0);
    {
        CQvMutex g(term.GetOnlineLock());
        term.IFace_OfflineUser();
    }
    term.IFace_SetTransParams(FEC_METHOD_AUTO, 30, 22, 1);
    ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", base));
    fb = term.GetBoundPort(2);
    LogCapture log;
    sendThree(MakeRequestRecord(8, 1, 0, 0));
    EXPECT_TRUE(WaitFor([&] { return owner.keyFrames.load() == 1; }, 2000));
    sendThree(MakeRequestRecord(9, 0, 10, 20));
    uint32_t nack = 0, idr = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            term.Avcom().VideoChannel().GetRequestCounts(&nack, &idr);
            return nack == 1;
        },
        2000));
    // Bad records: wrong length, and a word at offset 12 other than 1.
    auto r = MakeRequestRecord(10, 0, 1, 2, 2);
    // (The second is counted within the same second of the note, not explained.)
    SendUdp(fb, MakeDatagram(24, seq++, QV_NET_BLOCK_MAGIC, r.data(), 19, 5), peer.fd);
    SendUdp(fb, MakeDatagram(24, seq++, QV_NET_BLOCK_MAGIC, r.data(), 20, 6), peer.fd);
    EXPECT_TRUE(WaitForLog(log, "Recv invalid video nack request len:19!"));
    ASSERT_TRUE(handled());
    term.Avcom().VideoChannel().GetRequestCounts(&nack, &idr);
    EXPECT_EQ(nack, 1u);
    EXPECT_EQ(idr, 1u);
    EXPECT_EQ(owner.keyFrames.load(), 1);
}

TEST(Terminal, OnlineRulesAndOfflineStatistics) {
    RecordingOwner owner;
    CQvTerminal term(&owner);
    LogCapture log;
    EXPECT_EQ(-1, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", 0));
    EXPECT_EQ(-1, term.IFace_OnlineUser("", "127.0.0.1", 5000));
    EXPECT_EQ(-1, term.IFace_OnlineUser("127.0.0.1", nullptr, 5000));
    EXPECT_FALSE(term.IsOnline());
    std::vector<uint8_t> f(100, 1);
    term.IFace_SendVideoData(f.data(), 100);  // offline: nothing
    float v[4];
    term.IFace_GetTransStat(&v[0], &v[1], &v[2], &v[3]);
    for (float x : v) EXPECT_EQ(x, 0.0f);
    term.IFace_GetLossStat(&v[0], &v[1], &v[2], &v[3]);
    for (float x : v) EXPECT_EQ(x, 100.0f);
    EXPECT_EQ(term.IFace_GetRtt(), 0);
    EXPECT_EQ(CQvTerminal::IFace_GetVersion(), 2018122801);
    term.IFace_SetTransParams(1, 30, 28, 0);
    EXPECT_EQ(term.GetJitterDelay(), 0);
    EXPECT_EQ(term.GetFecGroupSize(), 28);
    EXPECT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", kQuietPort));
    EXPECT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", kQuietPort));
    EXPECT_TRUE(term.IsOnline());
    EXPECT_TRUE(WaitForLog(log, "user is still online when call IFace_OnlineUser, offline first!"));
    EXPECT_TRUE(WaitForLog(log, "must set remote ip and port:0!"));
    EXPECT_TRUE(WaitForLog(log, "is invalid!"));
}

TEST(Terminal, KeyFrameTestAndSpsSize) {
    int w = 0, h = 0;
    const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    const uint8_t slice[] = {0, 0, 1, 0x41, 0x9a, 0x00};
    const uint8_t shortBuf[] = {0, 0, 0, 1, 0x65};
    EXPECT_TRUE(QvIsKeyFrame(idr, sizeof(idr), &w, &h));
    EXPECT_FALSE(QvIsKeyFrame(slice, sizeof(slice), &w, &h));
    EXPECT_FALSE(QvIsKeyFrame(shortBuf, sizeof(shortBuf), &w, &h));
    // An SPS of 120 x 68 macroblocks.
    std::vector<uint8_t> sps = H264BaselineSps(120, 68);
    EXPECT_TRUE(QvIsKeyFrame(sps.data(), int(sps.size()), &w, &h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1088);
    // An SPS cut short before its size fields, or declaring more than 4096 macroblocks a
    // side, leaves the size unknown.
    std::vector<uint8_t> cut(sps.begin(), sps.begin() + 9);
    const std::vector<uint8_t> refused[] = {cut, H264BaselineSps(4097, 68), H264BaselineSps(120, 0x10000)};
    for (const auto& bad : refused) {
        w = h = 0;
        EXPECT_TRUE(QvIsKeyFrame(bad.data(), int(bad.size()), &w, &h));
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}

namespace {
class CallbackProbe : public CAVProcess {
public:
    using CAVProcess::OnReciveVideoData;
    using CAVProcess::RecvAudioFrame;
    using CAVProcess::RecvVideoFrame;
};
}  // namespace

TEST(AvProcess, ShortOrForeignMediaPacketsAndSendsWithoutPeer) {
    CallbackProbe av;
    // No remote address yet: sends are dropped without counting a failure.
    ASSERT_EQ(1, av.Create(nullptr, 0, "127.0.0.1", 5000, FEC_METHOD_AUTO, 30, 22));
    std::vector<uint8_t> f(5000, 3);
    av.SendVideoStreamData(f.data(), uint32_t(f.size()));
    LogCapture log;
    uint8_t tiny[10] = {};
    CallbackProbe::RecvVideoFrame(10, tiny, &av);  // too short to hold the version byte
    std::vector<uint8_t> v3(40, 0);
    v3[28] = 3;
    CallbackProbe::RecvAudioFrame(40, v3.data(), &av);
    EXPECT_TRUE(WaitForLog(log, "Recv invalid video packet len:10 from server!"));
    EXPECT_TRUE(WaitForLog(log, "Recv invalid audio packet:3 from server!"));
    ASSERT_TRUE(WaitFor([&] { return av.SendQueuesIdle(); }));
    EXPECT_EQ(av.GetLocalSendFailures(), 0);
    av.Destroy();
}

// The process spans several source files; its log lines all name QvAVProcess as their
// source, so a log reads the same whichever file a statement sits in.
TEST(AvProcess, EveryPartLogsUnderTheProcessName) {
    const NetworkWatchStat idr{50, 0, 1};
    const uint8_t big[3000] = {};
    struct Case {
        const char* text;
        std::function<void(CallbackProbe&)> provoke;
    } cases[] = {
        {"SetVideoFrameRateForSmoother with invalid framerate:0!",
         [](CallbackProbe& av) { av.SetVideoFrameRateForSmoother(0); }},
        {"Point is NULL! buffer:", [](CallbackProbe&) { CAVProcess::UdpSocketSend(-1, nullptr, 0, nullptr, 0, 0); }},
        {"Invalid Nalu len:3000 with index:0 when call OnReciveVideoData!!",
         [&](CallbackProbe& av) { av.OnReciveVideoData(3000, big); }},
        {"Current Network overload found, change frame drop interval from:0 to 10!",
         [&](CallbackProbe& av) {
             av.CheckNetworkStateWith(0, 1, &idr);
             av.CheckNetworkStateWith(0, 3, &idr);
         }},
    };
    for (const auto& c : cases) {
        CallbackProbe av;
        LogCapture log;
        c.provoke(av);
        std::vector<std::string> hits;
        for (const auto& line : log.Lines())
            if (line.find(c.text) != std::string::npos) hits.push_back(line);
        ASSERT_EQ(hits.size(), 1u) << c.text;
        EXPECT_NE(hits[0].find(" [QvAVProcess:"), std::string::npos) << hits[0];
    }
}

// Each statistics accessor reads its own channel: the audio and video channels are given
// figures far apart (reported loss 7 and 20 %, own loss about 25 and 0 %, receive rates about
// 60 and 530 kbit/s, send rates about 190 and 640, and only video receives an FEC group of
// 10 + 3).
TEST(Terminal, StatisticsAccessorsAndTransportSwitches) {
    OnlineTerminal online(0, 50000);
    ASSERT_TRUE(online.online);
    SimClock& clock = online.clock;
    CQvTerminal& term = online.term;
    CQvRTPSliceCommn& audio = term.Avcom().AudioChannel();
    CQvRTPSliceCommn& video = term.Avcom().VideoChannel();
    // 800 ms: every 10 ms a report to each channel (audio: 28 bytes, loss word 7, every 4th
    // lost; video: 600 bytes, loss word 20) and a block from each (audio 100, video 600 bytes).
    uint16_t audioSeq = 1, videoSeq = 1;
    auto report = [](uint32_t loss, uint32_t len) {
        std::vector<uint8_t> words(len, 0);
        words[0] = uint8_t(loss);
        return words;
    };
    const auto audioWords = report(7, 28), videoWords = report(20, 600);
    const std::vector<uint8_t> audioBlock(100, 0x31), videoBlock(600, 0x32);
    for (int i = 0; i < 80; ++i) {
        clock.Advance(10);
        auto a = MakeDatagram(RTP_PT_REPORT, audioSeq, QV_REPORT_MAGIC, audioWords.data(), 28, uint32_t(i));
        if (audioSeq++ % 4 != 0) term.Avcom().OnRecvAudio(a.data(), int(a.size()));
        auto v = MakeDatagram(RTP_PT_REPORT, videoSeq++, QV_REPORT_MAGIC, videoWords.data(), 600, uint32_t(i));
        term.Avcom().OnRecvVideo(v.data(), int(v.size()));
        audio.SendPayload(int(audioBlock.size()), audioBlock.data(), 0, RTP_PT_AUDIO, 0, 0);
        video.SendPayload(int(videoBlock.size()), videoBlock.data(), 0, RTP_PT_VIDEO, 0, 0);
    }
    // Then an FEC group of 10 (3 parity at 30 %) of video reports, numbered on.
    TestSender group(RTP_PT_VIDEO, 0, &clock);
    group.SetGroupSize(10);
    group.seq = videoSeq;
    uint8_t block[QV_NET_BLOCK_HEADER + 600];
    const int blockLen = QvBuildNetBlock(block, QV_REPORT_MAGIC, videoWords.data(), 600, 5);
    for (int i = 0; i < 10; ++i) group.Send(Bytes(block, block + blockLen));
    ASSERT_EQ(13u, group.sent.size());
    for (const Bytes& d : group.sent) term.Avcom().OnRecvVideo(d.data(), int(d.size()));

    struct Row {
        const char* name;
        std::function<float()> get;
        float low, high;
    } rows[] = {
        {"audio own loss", [&] { return float(term.GetAudioLocalLoss()); }, 15, 35},
        {"video own loss", [&] { return float(term.GetVideoLocalLoss()); }, 0, 0},
        {"audio receive rate", [&] { return term.GetAudioRecvRate(); }, 20, 150},
        {"video receive rate", [&] { return term.GetVideoRecvRate(); }, 300, 1000},
        {"audio reported loss", [&] { return float(term.GetAudioRemoteLoss()); }, 7, 7},
        {"video reported loss", [&] { return float(term.GetVideoRemoteLoss()); }, 20, 20},
        {"a channel's reported loss", [&] { return float(CQvTerminal::GetChannelRemoteLoss(audio)); }, 7, 7},
        {"audio send rate", [&] { return term.GetAudioSendRate(); }, 100, 300},
        {"video send rate", [&] { return term.GetVideoSendRate(); }, 450, 1500},
        {"a channel's send rate", [&] { return CQvTerminal::GetChannelSendRate(video); }, 450, 1500},
        {"local send failures", [&] { return float(term.GetLocalSendFailures()); }, 0, 0},
    };
    for (auto& r : rows) {
        const float v = r.get();
        EXPECT_GE(v, r.low) << r.name;
        EXPECT_LE(v, r.high) << r.name;
    }
    // The four rates in the order video send, video receive, audio send, audio receive; online
    // through the lock as well as without it.
    const Row* order[4] = {&rows[8], &rows[3], &rows[7], &rows[2]};
    float v[4] = {-1, -1, -1, -1}, w[4] = {-1, -1, -1, -1};
    term.GetTransStatNoLock(&v[0], &v[1], &v[2], &v[3]);
    term.IFace_GetTransStat(&w[0], &w[1], &w[2], &w[3]);
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(v[i], order[i]->low) << order[i]->name;
        EXPECT_LE(v[i], order[i]->high) << order[i]->name;
        EXPECT_GE(w[i], order[i]->low) << order[i]->name;
        EXPECT_LE(w[i], order[i]->high) << order[i]->name;
    }
    uint8_t k = 0, parity = 0;
    term.GetVideoFecState(&k, &parity);
    EXPECT_EQ(10, k);
    EXPECT_EQ(3, parity);

    for (bool on : {false, true, false}) {
        term.EnableFec(on);
        EXPECT_EQ(on, audio.m_bFecOn.load() != 0);
        EXPECT_EQ(on, video.m_bFecOn.load() != 0);
    }
    term.SetVideoLossSimulation(2, 30);
    EXPECT_EQ(2, video.m_nLossMode);
    EXPECT_EQ(30, video.m_nLossParam);
    EXPECT_EQ(0, audio.m_nLossMode);
}

// The receiver's key-frame requests are passed on at most once in 500 ms; what a peer can
// send at will (key-frame requests, bad request records) is noted at most once a second of
// the clock, with the count.
TEST(Terminal, RequestBurstsAreLimitedAndNotedOnceASecond) {
    OnlineTerminal online(1);
    ASSERT_TRUE(online.online);
    SimClock& clock = online.clock;
    RecordingOwner& owner = online.owner;
    CQvTerminal& term = online.term;
    uint32_t receiver = 0;
    inet_pton(AF_INET, "127.0.0.1", &receiver);
    uint16_t seq = 100;
    // A request record (len bytes of it) from the receiver's feedback port, as it sends them.
    auto send = [&](const std::vector<uint8_t>& record, uint32_t len) {
        auto d = MakeDatagram(24, seq, QV_NET_BLOCK_MAGIC, record.data(), len, seq);
        ++seq;
        term.OnDatagram(2, d.data(), int(d.size()), receiver, uint16_t(kQuietPort + 3));
    };
    LogCapture log;
    // 200 key-frame requests in 10 s, each in three copies.
    for (uint32_t i = 0; i < 200; ++i) {
        clock.Advance(50);
        auto record = MakeRequestRecord(1000 + i, FEC_REQUEST_IDR, 0, 0);
        for (int copy = 0; copy < 3; ++copy) send(record, 20);
    }
    EXPECT_EQ(owner.keyFrames.load(), 20);
    uint32_t nack = 0, idr = 0;
    term.Avcom().VideoChannel().GetRequestCounts(&nack, &idr);
    EXPECT_EQ(idr, 200u);
    EXPECT_GE(log.Count("Remote IDR request!"), 9);
    EXPECT_LE(log.Count("Remote IDR request!"), 10);
    EXPECT_TRUE(log.Contains("Remote IDR request! (19 so far"));
    EXPECT_LE(log.Count("Key-frame requests within "), 10);
    // 2000 records one byte short in 2 s.
    auto record = MakeRequestRecord(5000, FEC_REQUEST_RETRANS, 1, 2);
    for (int i = 0; i < 2000; ++i) {
        clock.Advance(1);
        send(record, 19);
    }
    EXPECT_GE(log.Count("Recv invalid video nack request len:19!"), 2);
    EXPECT_LE(log.Count("Recv invalid video nack request len:19!"), 3);
    EXPECT_TRUE(log.Contains("VideoNack: 1001 invalid datagrams so far"));
    // A second on, a record of another fault is explained again, with the count.
    clock.Advance(1000);
    send(MakeRequestRecord(5001, FEC_REQUEST_RETRANS, 1, 2, 2), 20);
    EXPECT_TRUE(log.Contains("Recv invalid video nack request crc:fabc1234!"));
    EXPECT_TRUE(log.Contains("VideoNack: 2001 invalid datagrams so far"));
    term.Avcom().VideoChannel().GetRequestCounts(&nack, &idr);
    EXPECT_EQ(nack, 0u);
}

// One receive on a loopback socket: the datagram, its sender's address and port, the stop
// predicate and a datagram longer than the buffer.
TEST(AvProcess, UdpSocketRecvGivesTheDatagramAndItsSender) {
    int rx = -1, tx = -1;
    ASSERT_EQ(0, CAVProcess::UdpSocketInit(&rx, "127.0.0.1", 0));
    ASSERT_EQ(0, CAVProcess::UdpSocketInit(&tx, "127.0.0.1", 0));
    sockaddr_in rxAddr{}, txAddr{};
    socklen_t len = sizeof(rxAddr);
    ASSERT_EQ(0, getsockname(rx, reinterpret_cast<sockaddr*>(&rxAddr), &len));
    len = sizeof(txAddr);
    ASSERT_EQ(0, getsockname(tx, reinterpret_cast<sockaddr*>(&txAddr), &len));
    const uint32_t loopback = htonl(INADDR_LOOPBACK);

    std::vector<uint8_t> buf(2048);
    struct { int size, want; } rows[] = {{1, 1}, {900, 900}, {2048, 2048}, {2049, -5}};
    for (auto r : rows) {
        std::vector<uint8_t> out(size_t(r.size));
        for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + r.size);
        int err = 0;
        ASSERT_EQ(r.size, CAVProcess::UdpSocketSend(tx, out.data(), r.size, &err, loopback, ntohs(rxAddr.sin_port)));
        uint32_t addr = 0;
        uint16_t port = 0;
        EXPECT_EQ(r.want, CAVProcess::UdpSocketRecv(rx, buf.data(), &addr, &port)) << r.size;
        if (r.want < 0) continue;
        EXPECT_EQ(0, memcmp(out.data(), buf.data(), out.size())) << r.size;
        EXPECT_EQ(loopback, addr);
        EXPECT_EQ(ntohs(txAddr.sin_port), port);
    }
    auto stop = [](void*) { return true; };
    EXPECT_EQ(0, CAVProcess::UdpSocketRecv(rx, buf.data(), nullptr, nullptr, stop, nullptr));
    close(rx);
    close(tx);
}
