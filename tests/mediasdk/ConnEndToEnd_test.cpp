// End to end on loopback: a terminal goes online towards the test receiver and sends
// synthetic access units and audio frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "ConnFixture.h"
#include "LogCapture.h"

namespace {

struct CastRun {
    std::vector<std::vector<uint8_t>> frames, audio;
    std::vector<testrx::FrameInfo> got;
    std::vector<std::vector<uint8_t>> gotAudio;
    testrx::Summary sum;
};

// Sends `frames` and one audio frame per video frame at `fps`, waits until the sender has sent
// all of it, goes offline and stops the receiver (which takes what has arrived).
CastRun Cast(testrx::Receiver& rx, CQvTerminal& term, int nFrames, int fps, uint32_t seed, size_t minLen,
         size_t maxLen, std::function<void(int)> perFrame = nullptr) {
    CastRun r;
    r.frames = MakeFrames(nFrames, seed, minLen, maxLen);
    r.audio = MakeAudio(nFrames, seed + 1);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nFrames; ++i) {
        term.IFace_SendVideoData(r.frames[i].data(), uint32_t(r.frames[i].size()));
        term.IFace_SendAudioData(r.audio[i].data(), uint32_t(r.audio[i].size()));
        if (perFrame) perFrame(i);
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i + 1) * 1000000 / fps));
    }
    EXPECT_TRUE(WaitFor([&] { return term.SendQueuesIdle(); }));
    {
        CQvMutex g(term.GetOnlineLock());
        term.IFace_OfflineUser();
    }
    rx.Stop();
    r.got = rx.VideoFrames();
    r.gotAudio = rx.AudioFrames();
    r.sum = rx.GetSummary();
    return r;
}

TEST(ConnE2E, NoLossEveryByteInOrderAndPacedOverTheFrameInterval) {
    testrx::Config cfg;
    cfg.reportLoss = 0;
    auto rx = StartReceiver(cfg, 1);
    ASSERT_TRUE(rx);
    RecordingOwner owner;
    CQvTerminal term(&owner);
    ASSERT_EQ(0, GoOnline(term, *rx, FEC_METHOD_AUTO, 30, 0, 30));
    // Frames of 30 to 45 chunks: paced in slots of 6 to 9 chunks. Each frame is handed over
    // once the one before has arrived whole: a sender more than two frames behind (a busy
    // machine) sends unpaced to catch up, which is not what is measured here.
    CastRun r = Cast(*rx, term, 120, 30, 7, 27000, 40000, [&](int i) {
        EXPECT_TRUE(WaitFor([&] { return rx->GetSummary().videoFramesCompleted >= uint64_t(i + 1); })) << i;
    });
    printf("%s", r.sum.ToString().c_str());
    ASSERT_EQ(r.got.size(), r.frames.size());
    for (size_t i = 0; i < r.got.size(); ++i) {
        EXPECT_EQ(r.got[i].frameSeq, i);
        ASSERT_EQ(r.got[i].data, r.frames[i]) << "frame " << i;
    }
    ASSERT_EQ(r.gotAudio.size(), r.audio.size());
    for (size_t i = 0; i < r.audio.size(); ++i) ASSERT_EQ(r.gotAudio[i], r.audio[i]) << "audio " << i;
    EXPECT_TRUE(r.sum.malformed.empty());
    // Each frame's chunks leave in 5 ms slots spread over about interval - 5 ms: four
    // waits (at 5, 10, 15, 20 ms and up to 25 ms) for these sizes.
    std::vector<double> spreads;
    for (auto& f : r.got) spreads.push_back(f.lastMs - f.firstMs);
    std::sort(spreads.begin(), spreads.end());
    double median = spreads[spreads.size() / 2];
    EXPECT_GE(median, 14.0);
    EXPECT_LE(median, 33.0);
    // The slots: the j-th wait comes after chunk j * step - 1 and lasts until 5 * j ms
    // after the frame start, at most 4 ms each, so the chunk after it leaves about 4 * j
    // to 5 * j ms after the first. Medians over the frames keep scheduler noise out.
    std::map<uint32_t, std::vector<double>> afterWait;  // j -> offsets
    for (auto& f : r.got) {
        uint32_t step = QvPacingStep(f.count, 33, 0);
        ASSERT_GT(step, 0u);
        for (uint32_t i = step; i < f.count; i += step) afterWait[i / step].push_back(f.chunkMs[i] - f.chunkMs[0]);
    }
    ASSERT_GE(afterWait.size(), 4u);
    for (auto& [j, v] : afterWait) {
        std::sort(v.begin(), v.end());
        double med = v[v.size() / 2];
        EXPECT_GE(med, 4.0 * j - 1.0) << "wait " << j;
        EXPECT_LE(med, 5.0 * j + 10.0) << "wait " << j;
    }
    EXPECT_GT(r.sum.reportsIn[0], 0u);
    EXPECT_GT(r.sum.reportsIn[1], 0u);
}

TEST(ConnE2E, TenPercentLossFecRebuildsFramesByteExact) {
    testrx::Config cfg;
    cfg.dropFraction = 0.10;
    cfg.seed = 4242;
    cfg.reportLoss = 10;
    auto rx = StartReceiver(cfg, 2);
    ASSERT_TRUE(rx);
    RecordingOwner owner;
    CQvTerminal term(&owner);
    ASSERT_EQ(0, GoOnline(term, *rx, FEC_METHOD_AUTO, 30, 0, 50));
    CastRun r = Cast(*rx, term, 300, 50, 11, 2000, 12000);
    printf("10%% loss run, receiver summary:\n%s", r.sum.ToString().c_str());
    EXPECT_GT(r.sum.fecGroupsRecovered, 0u);
    EXPECT_TRUE(r.sum.malformed.empty());
    // Every frame written is byte-exact; FEC brings most of them through.
    for (auto& f : r.got) ASSERT_EQ(f.data, r.frames.at(f.frameSeq)) << "frame " << f.frameSeq;
    EXPECT_GE(r.got.size(), r.frames.size() * 85 / 100);
    uint64_t lostGroups = r.sum.fecGroupsLost;
    uint64_t allGroups = r.sum.fecGroupsComplete + r.sum.fecGroupsRecovered + lostGroups;
    EXPECT_LE(lostGroups * 10, allGroups);
}

// A receiver that loses `drop` of every datagram that comes (drawn from `seed`) and asks for the
// video it could not rebuild again.
testrx::Config AskingReceiver(double drop, uint32_t seed) {
    testrx::Config cfg;
    cfg.dropFraction = drop;
    cfg.seed = seed;
    cfg.autoNack = true;
    return cfg;
}

TEST(ConnE2E, NackRetransmissionsFillGapsBeyondFecAndKeyFrameRequestsReachTheEncoder) {
    auto rx = StartReceiver(AskingReceiver(0.08, 99), 3);
    ASSERT_TRUE(rx);
    RecordingOwner owner;
    CQvTerminal term(&owner);
    // No FEC at all: every loss is beyond what FEC can rebuild.
    ASSERT_EQ(0, GoOnline(term, *rx, FEC_METHOD_FIX, 0, 1, 50));
    int idrSent = 0;
    CastRun r = Cast(*rx, term, 400, 50, 21, 4000, 8000, [&](int i) {
        // Once the sender's feedback reports have shown the receiver where to talk to.
        if (i == 200 || i == 300) {
            rx->SendIdrRequest();
            ++idrSent;
        }
    });
    printf("NACK run, receiver summary:\n%s", r.sum.ToString().c_str());
    EXPECT_EQ(owner.keyFrames.load(), idrSent);
    EXPECT_GT(r.sum.retransIn, 0u);
    EXPECT_GT(r.sum.reportsIn[2], 0u);
    for (auto& f : r.got) ASSERT_EQ(f.data, r.frames.at(f.frameSeq)) << "frame " << f.frameSeq;
    // The store of sent packets serves once it has been filled once (900 packets, about
    // the first 130 frames); after that the gaps are filled.
    int late = 0, lateGot = 0;
    for (auto& f : r.got)
        if (f.frameSeq >= 200 && f.frameSeq < 370) ++lateGot;
    late = 170;
    printf("frames 200..369 complete: %d of %d\n", lateGot, late);
    EXPECT_GE(lateGot, late * 95 / 100);
    // Without retransmission 8% loss of about 7 chunks per frame would leave roughly
    // 45% of these frames incomplete.
}

// A cast with NACK on to a receiver that loses nothing, so it asks for nothing by itself.
class ConnE2ENack : public ::testing::Test {
protected:
    void SetUp() override { Start(testrx::Config{}); }
    void Start(const testrx::Config& cfg) {
        rx = StartReceiver(cfg, 5);
        ASSERT_TRUE(rx);
        ASSERT_EQ(0, GoOnline(term, *rx, FEC_METHOD_AUTO, 30, 1, 50));
    }
    std::unique_ptr<testrx::Receiver> rx;
    RecordingOwner owner;
    CQvTerminal term{&owner};
};

// During a cast with NACK on, the receiver's own socket (or anyone who forges its address and
// port) asks 100 times within about a fifth of a second for everything the store holds. What
// comes again stays within a second's worth of the video send rate for each second the burst
// was served in; asked once more for a real loss once the resend budget's second has turned,
// the packets come. A loaded sender serves the burst later than the frames' schedule says, so
// the test waits for what it depends on (the burst served, then a second of the encoder's
// clock), never for a number of frames.
TEST_F(ConnE2ENack, ResendEverythingBurstDrawsAtMostTheMediaRate) {
    CQvRTPSliceCommn& video = term.Avcom().VideoChannel();
    // The clock the resend budget's second runs on: the FEC encoder's.
    IQvClock& budgetClock = static_cast<CQvFecEncProcess&>(video).m_clock;
    constexpr uint32_t kBurst = 100;
    constexpr int kBurstAt = 150, kLaterAt = 220, kFrames = 260;
    // Whether every request of the burst has come and been served: none waits, and the
    // encoder, which serves a request holding its lock, is free again.
    auto burstServed = [&] {
        uint32_t nack = 0, idr = 0;
        video.GetRequestCounts(&nack, &idr);
        if (nack < kBurst || video.m_unReqCount.load() != 0) return false;
        CQvMutex settled(video.m_pEncLock);
        return true;
    };
    uint32_t rate = 0, burstFrom = 0, servedBy = 0;
    uint64_t burstCopies = 0, burstBytes = 0;
    // The store of sent packets is full after about 130 frames: the burst from frame 150.
    CastRun r = Cast(*rx, term, kFrames, 50, 41, 4000, 8000, [&](int i) {
        if (i == kBurstAt) burstFrom = budgetClock.NowMs();
        // The budget follows the send rate of the moment it serves a request: the highest rate
        // seen until the burst is served bounds what it may draw.
        if (i >= kBurstAt && !servedBy) rate = std::max(rate, video.GetMediaSendBytesPerSec());
        if (i >= kBurstAt && i < kBurstAt + 10)
            for (int k = 0; k < 10; ++k) rx->SendRetransRequest(0, 0xffff);
        if (i >= kBurstAt + 10 && !servedBy && (i < kLaterAt ? burstServed() : WaitFor(burstServed))) {
            servedBy = budgetClock.NowMs();
            rx->Sync();
            const auto s = rx->GetSummary();
            burstCopies = s.retransIn;
            burstBytes = s.retransBytesIn;
        }
        if (i == kLaterAt) {
            EXPECT_NE(servedBy, 0u);
            // Nothing the burst drew counts against the budget once its second has turned.
            EXPECT_TRUE(WaitFor([&] { return budgetClock.NowMs() - servedBy >= FEC_RESEND_SPAN_MS; }));
            rx->SendRetransRequest(0, 0xffff);
        }
        if (i == kFrames - 1) {
            EXPECT_TRUE(WaitFor([&] { return rx->GetSummary().retransIn > burstCopies; }));
        }
    });
    const uint64_t laterCopies = r.sum.retransIn - burstCopies;
    const uint32_t servedMs = servedBy - burstFrom;
    printf("video send rate up to %u bytes/s; %u requests drew %llu copies, %llu bytes, served within %u ms; "
           "asked again, %llu copies\n",
           rate, kBurst, static_cast<unsigned long long>(burstCopies), static_cast<unsigned long long>(burstBytes),
           servedMs, static_cast<unsigned long long>(laterCopies));
    EXPECT_GT(burstCopies, 0u);
    // The rate is measured anew every 400 ms: allow it a fifth more, for each second begun.
    EXPECT_LE(burstBytes, uint64_t(rate) * 6 / 5 * (1 + servedMs / FEC_RESEND_SPAN_MS));
    EXPECT_GT(video.GetResendsDropped(), 0u);
    EXPECT_GT(laterCopies, 0u);
    EXPECT_TRUE(r.sum.malformed.empty());
}

// Casts 260 frames at 50 a second while the receiver closes its video socket at frame 80 and
// goes on from a new port (perFrame, if any, runs on every frame too). Its first report from
// there echoes a report its old socket got, which moves the video flow there at once (logged
// once, with both ports): every frame from frame 180 on arrives whole, and the audio flow stays
// with the receiver throughout.
void CastWhileTheReceiverMovesItsVideoSocket(testrx::Receiver& rx, CQvTerminal& term, LogCapture& log,
                                             const std::function<void(int)>& perFrame = nullptr) {
    const uint16_t oldPort = rx.Port(1);
    uint16_t newPort = 0;
    // Moved at 1.6 s: followed with its next report, within half a second; frames from 3.6 s
    // on are counted.
    constexpr int kMoveAt = 80, kCountFrom = 180, kFrames = 260;
    CastRun r = Cast(rx, term, kFrames, 50, 71, 4000, 8000, [&](int i) {
        if (i == kMoveAt) newPort = rx.MoveFlow(1);
        if (perFrame) perFrame(i);
    });
    printf("moved video socket, receiver summary:\n%s", r.sum.ToString().c_str());
    ASSERT_NE(newPort, 0);
    int late = 0;
    for (auto& f : r.got) {
        ASSERT_EQ(f.data, r.frames.at(f.frameSeq)) << "frame " << f.frameSeq;
        if (f.frameSeq >= kCountFrom) ++late;
    }
    printf("frames %d..%d complete: %d\n", kCountFrom, kFrames - 1, late);
    EXPECT_EQ(late, kFrames - kCountFrom);
    const std::string moved =
        "The video flow moves from port " + std::to_string(oldPort) + " to port " + std::to_string(newPort) + ",";
    EXPECT_EQ(log.Count(moved), 1);
    EXPECT_EQ(log.Count("The video flow moves from port "), 1);
    EXPECT_EQ(r.sum.audioFramesReceived, r.audio.size());
}

TEST_F(ConnE2ENack, AReceiverThatMovesItsVideoSocketIsFollowed) {
    LogCapture log;
    CastWhileTheReceiverMovesItsVideoSocket(*rx, term, log);
}

// A cast with NACK on and no FEC to a receiver that loses 5 % of what comes and asks for it
// again: at frame 80 (1.6 s) it moves its video socket, its feedback socket, or both, and goes on
// asking from its feedback socket. Each flow follows the receiver's own socket for it (its first
// report from there echoes the last report its old socket got on that flow; the sender sends
// reports on the feedback flow too) and no other: the requests are served throughout, and the
// frames from 180 to 229 arrive whole.
TEST(ConnE2E, ResendsGoOnWhenTheReceiverMovesItsVideoOrFeedbackSocket) {
    const struct {
        const char* what;
        std::vector<int> flows;
    } cases[] = {{"video socket moved", {1}}, {"feedback socket moved", {2}}, {"both moved", {1, 2}}};
    constexpr int kMoveAt = 80, kCountFrom = 180, kCountTo = 230, kFrames = 260;
    for (const auto& c : cases) {
        auto rx = StartReceiver(AskingReceiver(0.05, 37), 37);
        ASSERT_TRUE(rx);
        RecordingOwner owner;
        CQvTerminal term(&owner);
        LogCapture log;
        ASSERT_EQ(0, GoOnline(term, *rx, FEC_METHOD_FIX, 0, 1, 50));
        testrx::Summary atMove;
        bool moved = true;
        CastRun r = Cast(*rx, term, kFrames, 50, 37, 4000, 8000, [&](int i) {
            if (i != kMoveAt) return;
            atMove = rx->GetSummary();
            for (int flow : c.flows) moved = moved && rx->MoveFlow(flow) != 0;
        });
        EXPECT_TRUE(moved) << c.what;
        int whole = 0;
        for (auto& f : r.got) {
            ASSERT_EQ(f.data, r.frames.at(f.frameSeq)) << c.what << ", frame " << f.frameSeq;
            if (f.frameSeq >= uint32_t(kCountFrom) && f.frameSeq < uint32_t(kCountTo)) ++whole;
        }
        const uint64_t asked = r.sum.requestsSent - atMove.requestsSent, resent = r.sum.retransIn - atMove.retransIn;
        printf("%s: after the move %llu requests, %llu packets resent; frames %d..%d whole: %d of %d\n", c.what,
               static_cast<unsigned long long>(asked), static_cast<unsigned long long>(resent), kCountFrom,
               kCountTo - 1, whole, kCountTo - kCountFrom);
        EXPECT_GT(resent, asked / 4) << c.what;
        EXPECT_GE(whole, (kCountTo - kCountFrom) * 95 / 100) << c.what;
        const bool video = c.flows.front() == 1, feedback = c.flows.back() == 2;
        EXPECT_EQ(log.Count("The video flow moves from port "), video ? 1 : 0) << c.what;
        EXPECT_EQ(log.Count("The video nack flow moves from port "), feedback ? 1 : 0) << c.what;
        EXPECT_TRUE(r.sum.malformed.empty()) << c.what;
    }
}

// A socket at the receiver's own address (another port) that forges the receiver's reports and
// requests, and counts what the sender sends to it.
struct PortForger {
    BoundSocket sock{"127.0.0.1"};
    uint16_t seq = 9000;
    PortForger() {
        int big = 16 << 20;
        setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    }
    // A report of the loss given, echoing (words 5 and 6) what it is given.
    void Report(uint16_t to, uint32_t loss, uint32_t echoSec = 0, uint32_t echoUsec = 0) {
        auto w = ReportWords(loss);
        QvPutLe32(w.data() + 20, echoSec);
        QvPutLe32(w.data() + 24, echoUsec);
        SendUdp(to, MakeDatagram(22, seq, QV_REPORT_MAGIC, w.data(), 28, seq), sock.fd);
        ++seq;
    }
    void Request(uint16_t to, const std::vector<uint8_t>& record) {
        SendUdp(to, MakeDatagram(24, seq, QV_NET_BLOCK_MAGIC, record.data(), 20, seq), sock.fd);
        ++seq;
    }
    int Received() {
        uint8_t d[2048];
        int n = 0;
        while (recv(sock.fd, d, sizeof(d), MSG_DONTWAIT) > 0) ++n;
        return n;
    }
};

// The cast with NACK on, with two such forger ports, and what they could move.
class ConnE2EPortForger : public ConnE2ENack {
protected:
    void SetUp() override {
        ConnE2ENack::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(forger.sock.ok && forgerB.sock.ok);
        redundancy = video.GetRedundancy();
    }
    PortForger forger, forgerB;
    CQvRTPSliceCommn& video = term.Avcom().VideoChannel();
    int redundancy = 0;
    LogCapture log;
};

// During a cast, a socket at the receiver's own address (another port) sends reports of
// changing loss on the audio and video flows, 50 a second for two seconds, between the
// receiver's own reports. They are dropped unread: the redundancy stays, the flows stay with
// the receiver, which gets every frame, and the forger gets nothing.
TEST_F(ConnE2EPortForger, ReportsFromAnotherPortOfTheReceiversAddressAreNotObeyed) {
    CastRun r = Cast(*rx, term, 200, 50, 51, 4000, 8000, [&](int i) {
        // Once the receiver's reports have been taken, its ports are the ones the flows follow.
        if (i == 49) {
            EXPECT_TRUE(WaitFor([&] { return video.IsReportSeen() == 1; }));
        }
        if (i < 50 || i >= 150) return;
        static const uint32_t kLoss[] = {60, 20, 0};
        for (int flow : {0, 1}) forger.Report(term.GetBoundPort(flow), kLoss[i % 3]);
    });
    printf("reports from another port, receiver summary:\n%s", r.sum.ToString().c_str());
    EXPECT_EQ(forger.Received(), 0);
    EXPECT_EQ(term.GetOtherPortDatagrams(), 200u);
    EXPECT_EQ(log.Count("Change Redundancy"), 0);
    EXPECT_EQ(video.GetRedundancy(), redundancy);
    // Noted once a second on each flow: about 2 s.
    for (const char* flow : {"audio", "video"}) {
        const std::string note = std::string("on ") + flow + " socket, not the port";
        EXPECT_GE(log.Count(note), 1) << flow;
        EXPECT_LE(log.Count(note), 3) << flow;
    }
    EXPECT_EQ(r.got.size(), r.frames.size());
    EXPECT_EQ(r.sum.audioFramesReceived, r.audio.size());
    EXPECT_TRUE(r.sum.malformed.empty());
}

// A forger on another port of the receiver's address speaks first: from the moment the sender's
// sockets exist, every 20 ms, it sends reports of 60 % loss on the audio and video flows and a
// key-frame request on the feedback flow. Each flow belongs to the receiver's port from the
// connect, and the forger cannot echo a report it never got, so none of it is taken: the
// media goes to the receiver whole, the forger gets nothing, the redundancy stays and the
// encoder is never asked for a key frame.
TEST_F(ConnE2EPortForger, AForgerOnAnotherPortWhoSpeaksFirstTakesNothing) {
    uint32_t counter = 0x50000000;
    int forged = 0;
    auto forge = [&] {
        for (int flow : {0, 1}) forger.Report(term.GetBoundPort(flow), 60);
        forger.Request(term.GetBoundPort(2), MakeRequestRecord(counter++, 1, 0, 0));
        forged += 3;
    };
    forge();  // before the first frame
    CastRun r = Cast(*rx, term, 200, 50, 61, 4000, 8000, [&](int) { forge(); });
    printf("forger first, receiver summary:\n%s", r.sum.ToString().c_str());
    const int diverted = forger.Received();
    printf("forger sent %d datagrams, got %d; receiver got %zu of %zu frames; %d key frames asked\n", forged, diverted,
           r.got.size(), r.frames.size(), owner.keyFrames.load());
    EXPECT_EQ(diverted, 0);
    EXPECT_EQ(r.got.size(), r.frames.size());
    EXPECT_EQ(r.sum.audioFramesReceived, r.audio.size());
    EXPECT_EQ(owner.keyFrames.load(), 0);
    EXPECT_EQ(log.Count("Change Redundancy"), 0);
    EXPECT_EQ(video.GetRedundancy(), redundancy);
    EXPECT_EQ(log.Count(" flow moves from port "), 0);
    EXPECT_TRUE(r.sum.malformed.empty());
}

// The receiver pauses for 3 s during a cast (as one that hangs). A forger's port A sends reports
// of 60 % loss on the audio and video flows 1.05 s into the pause, port B 2.2 s into it and on
// every frame from then to the end. Neither takes a flow: after the resume the receiver's
// reports are taken, every frame sent from half a second after the resume arrives whole, and
// the forgers get nothing.
TEST_F(ConnE2EPortForger, AForgerWithTwoPortsTakesNothingWhileTheReceiverPauses) {
    constexpr int kPauseAt = 50, kAAt = kPauseAt + 53, kBAt = kPauseAt + 110, kResumeAt = kPauseAt + 150;
    constexpr int kCountFrom = kResumeAt + 25, kFrames = 300;
    CastRun r = Cast(*rx, term, kFrames, 50, 81, 4000, 8000, [&](int i) {
        if (i == kPauseAt) rx->Pause(true);
        if (i == kAAt)
            for (int flow : {0, 1}) forger.Report(term.GetBoundPort(flow), 60);
        if (i >= kBAt)
            for (int flow : {0, 1}) forgerB.Report(term.GetBoundPort(flow), 60);
        if (i == kResumeAt) rx->Pause(false);
    });
    printf("receiver paused, two forger ports, receiver summary:\n%s", r.sum.ToString().c_str());
    const int toA = forger.Received(), toB = forgerB.Received();
    int late = 0;
    for (auto& f : r.got) {
        ASSERT_EQ(f.data, r.frames.at(f.frameSeq)) << "frame " << f.frameSeq;
        if (f.frameSeq >= uint32_t(kCountFrom)) ++late;
    }
    printf("datagrams to the forger's ports A %d, B %d; frames %d..%d complete: %d\n", toA, toB, kCountFrom,
           kFrames - 1, late);
    EXPECT_EQ(toA, 0);
    EXPECT_EQ(toB, 0);
    EXPECT_EQ(late, kFrames - kCountFrom);
    EXPECT_EQ(log.Count(" flow moves from port "), 0);
    EXPECT_EQ(log.Count("Change Redundancy"), 0);
    EXPECT_EQ(term.GetOtherPortDatagrams(), uint32_t(2 + 2 * (kFrames - kBAt)));
    EXPECT_TRUE(r.sum.malformed.empty());
}

// The receiver moves its video socket during a cast while two forger ports of its address
// spray reports on the audio and video flows on every frame, from 0.8 s on to the end, echoing
// what a forger can make up (nothing, the machine's clock, random words). The spray keeps
// nothing out: the receiver's first report from its new port moves the video flow, and the
// forgers get nothing.
TEST_F(ConnE2EPortForger, AReceiverThatMovesWhileForgersSprayWrongEchoesIsFollowed) {
    std::mt19937 rng(91);
    int sprayed = 0;
    CastWhileTheReceiverMovesItsVideoSocket(*rx, term, log, [&](int i) {
        if (i < 40) return;
        const uint32_t now = QvGetTickCount();
        for (PortForger* f : {&forger, &forgerB}) {
            for (int flow : {0, 1}) {
                switch (sprayed++ % 3) {
                    case 0: f->Report(term.GetBoundPort(flow), 60); break;
                    case 1: f->Report(term.GetBoundPort(flow), 60, now / 1000, now % 1000 * 1000 + rng() % 1000); break;
                    default: f->Report(term.GetBoundPort(flow), 60, uint32_t(rng()), uint32_t(rng() % 1000000)); break;
                }
            }
        }
    });
    printf("forgers sprayed %d reports, got %d and %d datagrams\n", sprayed, forger.Received(), forgerB.Received());
    EXPECT_EQ(forger.Received(), 0);
    EXPECT_EQ(forgerB.Received(), 0);
    EXPECT_EQ(video.GetRedundancy(), redundancy);
}

// During a cast with NACK on, a host at another address (127.0.0.2) forges the receiver's
// feedback: reports of heavy loss, requests to resend every stored packet and key-frame
// requests, each record three times as a receiver sends it. None of it is obeyed: the
// redundancy stays, nothing is resent, the encoder is not asked. The same asked by the
// receiver itself is obeyed, so the forgery would have shown.
TEST_F(ConnE2ENack, FeedbackForgedFromAnotherAddressIsNotObeyed) {
    BoundSocket forger("127.0.0.2");
    ASSERT_TRUE(forger.ok);
    const uint16_t videoPort = term.GetBoundPort(1), feedbackPort = term.GetBoundPort(2);
    LogCapture log;
    uint16_t seq = 7000;
    uint32_t counter = 0x40000000;
    auto forge = [&] {
        auto w = ReportWords(60);
        SendUdp(videoPort, MakeDatagram(22, seq, QV_REPORT_MAGIC, w.data(), 28, seq), forger.fd);
        ++seq;
        auto resend = MakeRequestRecord(counter++, 0, 0, 0xffff);
        auto key = MakeRequestRecord(counter++, 1, 0, 0);
        for (int copy = 0; copy < 3; ++copy) {
            for (const auto* record : {&resend, &key}) {
                SendUdp(feedbackPort, MakeDatagram(24, seq, QV_NET_BLOCK_MAGIC, record->data(), 20, seq), forger.fd);
                ++seq;
            }
        }
    };
    constexpr int kForged = 30, kDatagramsPerRound = 7;
    struct Seen {
        uint64_t resent = 0;
        int keyFrames = 0, redundancyChanges = 0;
    };
    Seen afterForgery;
    std::chrono::steady_clock::time_point forgingFrom, forgingTo;
    // The store of sent packets is full after about 130 frames: forged rounds from frame 150,
    // the receiver's own asking at frame 200.
    CastRun r = Cast(*rx, term, 240, 50, 31, 4000, 8000, [&](int i) {
        if (i == 150) forgingFrom = std::chrono::steady_clock::now();
        if (i >= 150 && i < 150 + kForged) forge();
        if (i == 150 + kForged) forgingTo = std::chrono::steady_clock::now();
        if (i == 200) {
            EXPECT_TRUE(WaitFor([&] { return term.GetForeignDatagrams() == uint32_t(kForged * kDatagramsPerRound); },
                                2000));
            // Resends are served before the next payload: once frame 200 has been sent and
            // received whole, any resend asked for before it has arrived too.
            EXPECT_TRUE(WaitFor([&] { return term.SendQueuesIdle() && rx->GetSummary().videoFramesCompleted >= 201; }));
            afterForgery = Seen{rx->GetSummary().retransIn, owner.keyFrames.load(), log.Count("Change Redundancy")};
            rx->SetReportLoss(60);
            rx->SendRetransRequest(0, 0xffff);
            rx->SendIdrRequest();
        }
    });
    printf("forged feedback run, receiver summary:\n%s", r.sum.ToString().c_str());
    EXPECT_EQ(afterForgery.resent, 0u);
    EXPECT_EQ(afterForgery.keyFrames, 0);
    EXPECT_EQ(afterForgery.redundancyChanges, 0);
    // Noted at once, then at most once a second.
    const auto forgingMs = std::chrono::duration_cast<std::chrono::milliseconds>(forgingTo - forgingFrom).count();
    EXPECT_GE(log.Count("Drop datagram from 127.0.0.2:"), 1);
    EXPECT_LE(log.Count("Drop datagram from 127.0.0.2:"), 1 + forgingMs / 1000) << forgingMs << " ms";
    EXPECT_GT(r.sum.retransIn, 0u);
    EXPECT_EQ(owner.keyFrames.load(), 1);
    EXPECT_GT(log.Count("Change Redundancy from 30 to 50"), 0);
    EXPECT_TRUE(r.sum.malformed.empty());
}

}  // namespace
