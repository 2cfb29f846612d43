// The transport channel: redundancy bands, round-trip words, net block checks, sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "LogCapture.h"
#include "SimClock.h"
#include "QvAVCommn.h"
#include "QvCommon.h"
#include "ConnFixture.h"

namespace {
struct Captured {
    std::vector<std::vector<uint8_t>> datagrams;
    static void Send(int len, const void* d, void* user, int) {
        auto* c = static_cast<Captured*>(user);
        c->datagrams.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + len);
    }
};

struct Sink : CQvCommReciveProcess {
    void OnRecvData(int len, const uint8_t* d) override { got.emplace_back(d, d + len); }
    int OnOther() override { return 0; }
    std::vector<std::vector<uint8_t>> got;
};

uint32_t W(int loss) { return uint32_t(loss); }
}  // namespace

TEST(ChannelReports, RedundancyBandsOffsetCapAndFallLimit) {
    CQvRTPSliceCommn ch(0, 14, "Video");
    ch.SetAutoFec();
    uint32_t w[7] = {};
    struct Step {
        int loss, offset, want;
    } adaptive[] = {{10, 0, 30}, {20, 0, 40}, {30, 0, 50}, {5, 0, 40}, {5, 0, 30},
                    {100, 0, 30}, {20, 0, 40}, {100, 0, 40}, {99, 25, 75}, {40, 60, 100}};
    for (const auto& s : adaptive) {
        ch.SetRedundancyOffset(s.offset);
        w[0] = W(s.loss);
        ch.HandleReport(w, 1000);
        EXPECT_EQ(ch.GetRedundancy(), s.want) << "loss " << s.loss << " offset " << s.offset;
    }
    // From 70 with offset 10 and no loss: 60, 50, 40.
    CQvRTPSliceCommn v(0, 14, "Video");
    ASSERT_TRUE(v.SetFecRedundancy(70));
    v.SetAutoFec();
    v.SetRedundancyOffset(10);
    LogCapture log;
    for (int want : {60, 50, 40, 40}) {
        w[0] = 0;
        v.HandleReport(w, 1000);
        EXPECT_EQ(v.GetRedundancy(), want);
    }
    // Fixed: the configured value plus the offset.
    CQvRTPSliceCommn f(0, 14, "Video");
    ASSERT_TRUE(f.SetFecRedundancy(60));
    f.SetRedundancyOffset(25);
    w[0] = 3;
    f.HandleReport(w, 1000);
    EXPECT_EQ(f.GetRedundancy(), 85);
    EXPECT_EQ(f.GetRemoteLoss(), 3);
    EXPECT_FALSE(f.SetFecRedundancy(9));
    EXPECT_FALSE(f.SetFecRedundancy(101));
    EXPECT_FALSE(f.SetFecGroupSize(7));
    EXPECT_FALSE(f.SetFecGroupSize(77));
}

TEST(ChannelReports, RoundTripExcludesThePeersHoldingTime) {
    SimClock clock(9800);
    CQvRTPSliceCommn ch(0, 14, "Video", &clock);
    // We sent at 9.8 s; the peer got it at 4.9 s on its clock and answered at 5.0 s; now 10.0 s.
    ch.SendReport();
    uint32_t sec = 0, usec = 0;
    ASSERT_TRUE(ch.LastReportSendTime(&sec, &usec));
    uint32_t w[7] = {0, 5, 0, 4, 900000, sec, usec};
    ch.HandleReport(w, 10000);
    EXPECT_EQ(ch.GetRttMs(), 100);
    EXPECT_EQ(ch.IsReportSeen(), 1);
    // No echo of ours, or an echo of a send time we never had: the RTT stays.
    uint32_t noEcho[7] = {0, 6, 0, 0, 0, 0, 0};
    ch.HandleReport(noEcho, 11000);
    EXPECT_EQ(ch.GetRttMs(), 100);
    uint32_t strange[7] = {0, 5, 0, 4, 990000, sec, usec ^ 1};
    ch.HandleReport(strange, 10000);
    EXPECT_EQ(ch.GetRttMs(), 100);
    // A negative difference is never stored.
    uint32_t bad[7] = {0, 5, 0, 6, 0, sec, usec};
    ch.HandleReport(bad, 10000);
    EXPECT_EQ(ch.GetRttMs(), 100);
    EXPECT_EQ(ch.GetResendRttMs(), 100);
    // The resend budget's round trip: none before one is measured, 1 ms for one of 400 us.
    CQvRTPSliceCommn lan(0, 14, "Video", &clock);
    EXPECT_EQ(lan.GetResendRttMs(), 0);
    lan.SendReport();
    ASSERT_TRUE(lan.LastReportSendTime(&sec, &usec));
    uint32_t fast[7] = {0, 5, 0, 4, 800400, sec, usec};
    lan.HandleReport(fast, 10000);
    EXPECT_EQ(lan.GetRttMs(), 0);
    EXPECT_EQ(lan.GetResendRttMs(), 1);
}

// A report's send time (words 1 and 2) is no reading of the sender's clock: two channels
// sending at one moment, one channel's reports half a second apart, or one channel before and
// after a new connection give unrelated send times. What the peer's round trip takes stays the
// clock's: the send time less the time the peer's report came (words 3 and 4, zero before any)
// is how long the channel held that report, to the microsecond.
TEST(ChannelReports, SendTimesAreNoClockButKeepTheHoldingTime) {
    SimClock clock(9800);
    Sink sink;
    Captured capA, capB;
    CQvRTPSliceCommn a(0, 14, "Video", &clock), b(0, 14, "Video", &clock);
    ASSERT_TRUE(a.Create(0, &sink, nullptr, Captured::Send, &capA));
    ASSERT_TRUE(b.Create(0, &sink, nullptr, Captured::Send, &capB));
    auto sent = [](CQvRTPSliceCommn& ch, Captured& cap) {
        cap.datagrams.clear();
        ch.SendReport();
        std::vector<uint32_t> w(7);
        if (cap.datagrams.size() != 1 || cap.datagrams[0].size() != 20 + 16 + 28) return w;
        for (int i = 0; i < 7; ++i) w[i] = QvGetLe32(cap.datagrams[0].data() + 20 + 16 + 4 * i);
        return w;
    };
    auto us = [](uint32_t sec, uint32_t usec) { return int64_t(sec) * 1000000 + usec; };
    const auto a1 = sent(a, capA), b1 = sent(b, capB);
    uint32_t sec = 0, usec = 0;
    ASSERT_TRUE(a.LastReportSendTime(&sec, &usec));
    EXPECT_EQ(sec, a1[1]);
    EXPECT_EQ(usec, a1[2]);
    EXPECT_NE(a1[1], 9u);
    EXPECT_NE(us(a1[1], a1[2]), us(b1[1], b1[2]));
    EXPECT_LT(a1[2], 1000000u);
    EXPECT_EQ(a1[3] | a1[4] | a1[5] | a1[6], 0u);
    // The peer's report (sent at 77 s on its clock) comes 40 ms later, ours goes 460 ms after
    // that: the peer, getting it 3 ms later at 77.503 s, times a round trip of 43 ms.
    clock.Advance(40);
    const uint32_t peer[7] = {0, 77, 0, 0, 0, 0, 0};
    a.HandleReport(peer, clock.Now());
    clock.Advance(460);
    const auto a2 = sent(a, capA);
    EXPECT_GT(std::abs(us(a2[1], a2[2]) - us(a1[1], a1[2]) - 500000), 1000);
    EXPECT_LT(a2[2], 1000000u);
    EXPECT_LT(a2[4], 1000000u);
    EXPECT_EQ(us(a2[1], a2[2]) - us(a2[3], a2[4]), 460000);
    EXPECT_EQ(a2[5], 77u);
    EXPECT_EQ(a2[6], 0u);
    EXPECT_EQ((us(77, 503000) - us(a2[5], a2[6])) - (us(a2[1], a2[2]) - us(a2[3], a2[4])), 43000);
    a.Stop();
    ASSERT_TRUE(a.Create(0, &sink, nullptr, Captured::Send, &capA));
    const auto a3 = sent(a, capA);
    EXPECT_GT(std::abs(us(a3[1], a3[2]) - us(a2[1], a2[2])), 1000000);
}

// The peer's reports are handled on the receive thread while the report thread builds ours:
// every report we send pairs the time a peer's report came (words 3, 4) with the send time that
// same report carried (words 5, 6), never one report's with another's (which would time a wrong
// round trip at the peer). The peer's i-th report carries the send time i s and comes at i ms
// while our clock stands at kNow ms, so in every pair the time we held it (words 1, 2 less
// words 3, 4) is kNow - i ms.
TEST(ChannelReports, AReportPairsThePeersSendTimeWithTheTimeThatReportCame) {
    static constexpr uint32_t kNow = 3000000;
    struct Check {
        std::atomic<int> reports{0}, paired{0}, torn{0};
        static void Send(int len, const void* d, void* user, int) {
            auto* c = static_cast<Check*>(user);
            if (len != 20 + 16 + 28) return;
            const uint8_t* w = static_cast<const uint8_t*>(d) + 20 + 16;
            const int64_t sent = int64_t(QvGetLe32(w + 4)) * 1000000 + QvGetLe32(w + 8);
            const int64_t came = int64_t(QvGetLe32(w + 12)) * 1000000 + QvGetLe32(w + 16);
            const uint32_t peerSent = QvGetLe32(w + 20);
            ++c->reports;
            if (!came || !peerSent) return;
            ++c->paired;
            if ((sent - came) % 1000 != 0 || kNow - uint32_t((sent - came) / 1000) != peerSent) ++c->torn;
        }
    } check;
    Sink sink;
    SimClock clock(kNow);
    CQvRTPSliceCommn ch(0, 14, "Video", &clock);
    ASSERT_TRUE(ch.Create(0, &sink, nullptr, Check::Send, &check));
    ch.SetFecEnable(false);
    const uint32_t firstReport[7] = {0, 1, 0, 0, 0, 0, 0};
    ch.HandleReport(firstReport, 1);
    ch.SendReport();
    ASSERT_EQ(check.paired.load(), 1);
    std::atomic<bool> done{false};
    // The threads overlap for a hundred thousand of our reports (or two million of the peer's).
    std::thread peer([&] {
        for (uint32_t i = 2; i <= 2000000 && check.reports.load() < 100000; ++i) {
            const uint32_t w[7] = {0, i, 0, 0, 0, 0, 0};
            ch.HandleReport(w, i);
        }
        done = true;
    });
    while (!done) ch.SendReport();
    peer.join();
    ch.Stop();
    printf("%d reports sent while the peer's came, %d pairing them, %d pairs torn\n", check.reports.load(),
           check.paired.load(), check.torn.load());
    EXPECT_GT(check.paired.load(), 1000);
    EXPECT_EQ(check.torn.load(), 0);
}

// The last datagram a channel sent, and that datagram made to echo a send time (words 5 and 6,
// outside the block's CRC).
struct LastDatagram {
    std::vector<uint8_t> bytes;
    static void Send(int len, const void* d, void* user, int) {
        auto* self = static_cast<LastDatagram*>(user);
        self->bytes.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + len);
    }
    ReportEcho Judge(const CQvRTPSliceCommn& ch, uint64_t sentUs, uint32_t now, uint32_t* age = nullptr) {
        echo = bytes;
        QvPutLe32(echo.data() + 20 + 16 + 20, uint32_t(sentUs / 1000000));
        QvPutLe32(echo.data() + 20 + 16 + 24, uint32_t(sentUs % 1000000));
        return ch.ReadReportEcho(echo.data(), int(echo.size()), now, age);
    }
    std::vector<uint8_t> echo;
};

uint64_t LastSentUs(const CQvRTPSliceCommn& ch) {
    uint32_t sec = 0, usec = 0;
    return ch.LastReportSendTime(&sec, &usec) ? uint64_t(sec) * 1000000 + usec : 0;
}

// A seeded generator, so that what a guesser tries meets the same secrets in every run.
struct SeededRandom : IQvRandom {
    explicit SeededRandom(uint64_t seed) : engine(seed) {}
    uint64_t Bits() override { return engine(); }
    std::mt19937_64 engine;
};

// A receiver echoes the last report it got, which may be any the channel sent. Five reports a
// millisecond for 31 s (a storm of requests, but for two milliseconds with none): the reports
// of one period of QV_REPORT_SLOT_MS share a send time, and each is known by it while the last
// report that carried it is at most 30 s old, however many followed; one older is known as too
// old; a send time one microsecond off, or the next one's secret with this one's slot, is known
// as no report.
TEST(ChannelReports, EveryReportOfTheLastThirtySecondsIsKnownWhateverTheRate) {
    LastDatagram last;
    SimClock clock(50000);
    Sink sink;
    CQvRTPSliceCommn ch(0, 14, "Video", &clock);
    ASSERT_TRUE(ch.Create(0, &sink, nullptr, LastDatagram::Send, &last));
    constexpr uint32_t kEnd = 31000, kNone = kEnd - 778;
    const uint32_t ages[] = {0, 1, 2, 450, 779, 10333, 24999, QV_REPORT_ECHO_WINDOW_MS, QV_REPORT_ECHO_WINDOW_MS + 1,
                             QV_REPORT_ECHO_WINDOW_MS + 2};
    std::map<uint32_t, uint64_t> sentAt;  // by age at the end
    std::map<uint64_t, uint32_t> lastAt;  // the age of the last report carrying a send time
    int unshared = 0;
    for (uint32_t t = 0; t <= kEnd; ++t) {
        if (t) clock.Advance(1);
        if (t == kNone || t == kNone + 1) continue;
        uint64_t first = 0;
        for (int i = 0; i < 5; ++i) {
            ch.SendReport();
            const uint64_t now = LastSentUs(ch);
            if (i == 0) first = now;
            unshared += now != first ? 1 : 0;
        }
        sentAt[kEnd - t] = first;
        lastAt[first] = kEnd - t;
    }
    EXPECT_EQ(unshared, 0);
    // 15,501 periods from an even millisecond on, one of them without a report.
    EXPECT_EQ(lastAt.size(), size_t((kEnd + 2) / QV_REPORT_SLOT_MS - 1));
    for (uint32_t age : ages) {
        uint32_t got = 0;
        const uint32_t want = lastAt.at(sentAt.at(age));
        EXPECT_EQ(last.Judge(ch, sentAt.at(age), clock.Now(), &got),
                  want <= QV_REPORT_ECHO_WINDOW_MS ? ReportEcho::kRecent : ReportEcho::kTooOld)
            << age << " ms";
        EXPECT_EQ(got, want) << age << " ms";
        EXPECT_LE(want, age);
        EXPECT_EQ(last.Judge(ch, sentAt.at(age) ^ 1, clock.Now()), ReportEcho::kUnknown) << age << " ms, 1 us off";
    }
    // The period without a report: the slot's number the one before it had, one on, with the
    // secret of that one or of the one after it.
    const uint64_t before = sentAt.at(kEnd - kNone + 1), after = sentAt.at(kEnd - kNone - 2);
    const uint64_t slotMask = QV_REPORT_SENT_SLOTS - 1;
    EXPECT_EQ(last.Judge(ch, (before & ~slotMask) | ((before + 1) & slotMask), clock.Now()), ReportEcho::kUnknown);
    EXPECT_EQ(last.Judge(ch, (after & ~slotMask) | ((before + 1) & slotMask), clock.Now()), ReportEcho::kUnknown);
}

// A guesser that saw every echo of the first 6 s of a storm of requests (five reports a
// millisecond) and looked no more tries, 30 s later, send times built from them: the echoes
// themselves, their grid at every microsecond (a millisecond every 60 ms of the window since),
// and the times near each of them. None proves a move (the chance of any one guess is 2^-30,
// and the generator's seed fixes the secrets they meet); the send time of every report of the
// last 30 s does.
TEST(ChannelReports, GuessesBuiltFromEarlierEchoesProveNothing) {
    LastDatagram last;
    SimClock clock(70000);
    SeededRandom random(46);
    Sink sink;
    CQvRTPSliceCommn ch(0, 14, "Video", &clock, &random);
    ASSERT_TRUE(ch.Create(0, &sink, nullptr, LastDatagram::Send, &last));
    constexpr uint32_t kSeen = 6000, kEnd = kSeen + QV_REPORT_ECHO_WINDOW_MS;
    std::vector<uint64_t> seen, recent;
    for (uint32_t t = 0; t <= kEnd; ++t) {
        if (t) clock.Advance(1);
        for (int i = 0; i < 5; ++i) ch.SendReport();
        (t < kSeen ? seen : recent).push_back(LastSentUs(ch));
    }
    int takes = 0, guesses = 0;
    auto guess = [&](uint64_t us) {
        ++guesses;
        takes += last.Judge(ch, us, clock.Now()) == ReportEcho::kRecent ? 1 : 0;
    };
    for (uint64_t e : seen) guess(e);
    const uint64_t grid = seen.back() - seen.back() % 1000;
    for (uint64_t ms = 0; ms <= QV_REPORT_ECHO_WINDOW_MS; ms += 60)
        for (uint64_t us = 0; us < 1000; ++us) guess(grid + ms * 1000 + us);
    for (uint64_t e : seen)
        for (int64_t off = -16; off <= 16; ++off) guess(uint64_t(int64_t(e) + off));
    printf("%d guesses built from %zu earlier echoes: %d take a flow\n", guesses, seen.size(), takes);
    EXPECT_EQ(takes, 0);
    int proved = 0;
    for (uint64_t e : recent) proved += last.Judge(ch, e, clock.Now()) == ReportEcho::kRecent ? 1 : 0;
    EXPECT_EQ(proved, int(recent.size()));
}

// Each bad block is refused with its reason (a second apart: bad ones are noted at most once
// a second).
TEST(ChannelBlocks, LyingLengthsAndShortReportsAreRefused) {
    SimClock clock;
    CQvRTPSliceCommn ch(0, 14, "Video", &clock);
    Sink sink;
    Captured cap;
    ASSERT_TRUE(ch.Create(0, &sink, nullptr, Captured::Send, &cap));
    uint8_t data[40];
    memset(data, 7, sizeof(data));
    uint8_t blk[16 + 40];
    QvBuildNetBlock(blk, QV_NET_BLOCK_MAGIC, data, 40, 1234);
    ch.OnRecvPayload(16 + 40, blk);
    ASSERT_EQ(sink.got.size(), 1u);
    LogCapture log;
    // The length field claims more than the datagram holds.
    ch.OnRecvPayload(16 + 20, blk);
    // A report of 20 words' bytes is too short.
    uint8_t rep[16 + 20] = {};
    QvBuildNetBlock(rep, QV_REPORT_MAGIC, data, 20, 99);
    clock.Advance(1000);
    ch.OnRecvPayload(sizeof(rep), rep);
    // Altered nonce.
    uint8_t bad[16 + 40];
    memcpy(bad, blk, sizeof(bad));
    bad[12] ^= 1;
    clock.Advance(1000);
    ch.OnRecvPayload(sizeof(bad), bad);
    clock.Advance(1000);
    ch.OnRecvPayload(10, blk);
    EXPECT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(ch.IsReportSeen(), 0);
    ch.Stop();
    tavrin::log4z::ILog4zManager::GetInstance();
    EXPECT_TRUE(WaitForLog(log, "check error. block crc="));
    EXPECT_GE(log.Count("Recv invalid packet!, Len:"), 4);
}

TEST(ChannelSend, NinetyHundredThirtySixBytesMakeOneNineHundredSeventyTwoByteDatagram) {
    CQvRTPSliceCommn ch(0, 14, "Video");
    Sink sink;
    Captured cap;
    ASSERT_TRUE(ch.Create(0, &sink, nullptr, Captured::Send, &cap));
    ch.SetFecEnable(false);
    std::vector<uint8_t> payload(936, 0x5a);
    EXPECT_EQ(ch.SendData(936, payload.data(), 1, 0), 1);
    ASSERT_EQ(cap.datagrams.size(), 1u);
    const auto& d = cap.datagrams[0];
    EXPECT_EQ(d.size(), 972u);
    EXPECT_EQ(d[0], 0x90);
    EXPECT_EQ(d[1], 14);
    EXPECT_EQ(d[13], 0x12);
    EXPECT_EQ(d[15], 1);
    EXPECT_EQ(0, memcmp(d.data() + 36, payload.data(), 936));
    LogCapture log;
    std::vector<uint8_t> big(1001);
    EXPECT_EQ(ch.SendData(1001, big.data(), 0, 0), 0);
    ch.Stop();
    EXPECT_EQ(ch.GetPool(), nullptr);
    EXPECT_EQ(ch.SendData(936, payload.data(), 1, 0), 0);
    ch.Stop();  // harmless
    EXPECT_EQ(cap.datagrams.size(), 1u);
    // A later connection gets a fresh pool.
    ASSERT_TRUE(ch.Create(0, &sink, nullptr, Captured::Send, &cap));
    EXPECT_NE(ch.GetPool(), nullptr);
    ch.Stop();
}

// Every net block's nonce lies in 0..10000, data blocks and reports alike, and its CRC
// matches it; a receiver that checks the range takes every block.
TEST(ChannelSend, NoncesStayInZeroToTenThousand) {
    CQvRTPSliceCommn ch(0, 14, "Video");
    Sink sink;
    Captured cap;
    ASSERT_TRUE(ch.Create(0, &sink, nullptr, Captured::Send, &cap));
    ch.SetFecEnable(false);
    srand(12345);
    std::vector<uint8_t> payload(40, 1);
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(ch.SendData(40, payload.data(), 1, 0), 1);
        if (i % 4 == 0) ch.SendReport();
    }
    ch.Stop();
    ASSERT_EQ(cap.datagrams.size(), 500u);
    uint32_t highest = 0;
    for (const auto& d : cap.datagrams) {
        const uint8_t* blk = d.data() + 20;
        uint32_t nonce = QvGetLe32(blk + 12);
        EXPECT_LE(nonce, 10000u);
        EXPECT_EQ(QvGetLe32(blk), QvNetBlockCrc(blk + 12, 4));
        highest = std::max(highest, nonce);
    }
    EXPECT_GT(highest, 9000u);  // spread over the range, not squeezed into a corner
}

TEST(AvCommn, RttFilterWeighsTheNewestMost) {
    CQvAVCommn av;
    av.FeedRttFilter(100);
    EXPECT_EQ(av.GetSmoothedRtt(), 33);
    for (int i = 0; i < 4; ++i) av.FeedRttFilter(100);
    EXPECT_EQ(av.GetSmoothedRtt(), 100);
    av.FeedRttFilter(400);
    EXPECT_EQ(av.GetSmoothedRtt(), 200);
}

TEST(AvCommn, KeyFrameRequestsAtMostOncePerSecond) {
    SimClock clock(50000);
    CQvAVCommn av(&clock);
    LogCapture log;
    // The request is made and logged on the caller's thread: each step is seen at once.
    struct Step {
        uint32_t now;
        int sent;  // requests so far
    } steps[] = {{50000, 1}, {50500, 1}, {50999, 1}, {51000, 2}};
    for (const Step& s : steps) {
        clock.Advance(s.now - clock.Now());
        CQvAVCommn::SendIdrRequest(&av);
        EXPECT_EQ(log.Count("Send Idr request to remote!"), s.sent) << "at " << s.now;
    }
    EXPECT_EQ(log.Count("Send Idr request to remote!"), 2);
}

TEST(ChannelFua, SlicesIntoThousandByteBlocksAndDeliversAFrameWithAHole) {
    struct Locked {
        std::mutex mu;
        std::vector<std::vector<uint8_t>> datagrams;
        static void Send(int len, const void* d, void* user, int) {
            auto* c = static_cast<Locked*>(user);
            std::lock_guard<std::mutex> lk(c->mu);
            c->datagrams.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + len);
        }
    } cap;
    CQvRTPSliceCommn tx(0, 14, "Video");
    Sink unused;
    ASSERT_TRUE(tx.Create(1, &unused, nullptr, Locked::Send, &cap));
    tx.SetFecEnable(false);
    std::vector<uint8_t> frame(2500);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
    EXPECT_EQ(tx.SendData(2500, frame.data(), 0, 0), 1);
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> lk(cap.mu);
            return cap.datagrams.size() == 3;
        },
        2000));
    tx.Stop();
    std::vector<std::vector<uint8_t>> blocks;
    for (auto& d : cap.datagrams) blocks.emplace_back(d.begin() + 20, d.end());
    uint32_t sizes[3] = {1000, 1000, 500};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(blocks[i].size(), 28 + sizes[i]);
        EXPECT_EQ(QvGetLe32(blocks[i].data() + 8), sizes[i]);
        EXPECT_EQ(QvGetLe32(blocks[i].data() + 12), 1u);  // frame counter
        EXPECT_EQ(QvGetLe32(blocks[i].data() + 16), 3u);
        EXPECT_EQ(QvGetLe32(blocks[i].data() + 20), i);
    }
    CQvRTPSliceCommn rx(0, 14, "Video");
    Sink sink;
    Captured dummy;
    ASSERT_TRUE(rx.Create(1, &sink, nullptr, Captured::Send, &dummy));
    LogCapture log;
    rx.OnRecvPayload(int(blocks[0].size()), blocks[0].data());
    rx.OnRecvPayload(int(blocks[2].size()), blocks[2].data());
    ASSERT_EQ(sink.got.size(), 1u);
    std::vector<uint8_t> want(frame.begin(), frame.begin() + 1000);
    want.insert(want.end(), frame.begin() + 2000, frame.end());
    EXPECT_EQ(sink.got[0], want);
    EXPECT_TRUE(WaitForLog(log, "packet lost, last packet:1 3 0, curr packet:1 3 2"));
    rx.Stop();
}
