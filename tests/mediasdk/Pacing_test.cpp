// The pacing table of the video sender, the sender pacing on its clock, and the media
// packet header.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ConnFixture.h"
#include "LogCapture.h"
#include "QvAVProcess.h"
#include "SimClock.h"

TEST(Pacing, StepsFromFrameSizeIntervalAndLag) {
    struct Case {
        uint32_t count, interval, lag, step;
    } cases[] = {
        {100, 33, 0, 18},  // 500 / 28 -> 18
        {16, 33, 0, 0},    // ceil(80 / 28) = 3: unpaced
        {17, 33, 0, 4},    // the smallest paced frame at 30 fps
        {40, 33, 0, 8},
        {100, 33, 7, 24},  // a 7 ms lag leaves 21 ms: ceil(500 / 21)
        {100, 33, 28, 0},  // no time left: no pacing, never a division by zero
        {100, 33, 40, 0},  // lag beyond the interval
        {100, 5, 0, 0},    // interval of 5 ms or less: off
        {100, 4, 0, 0},    // 250 frames/s
        {100, 0, 0, 0},
        {1, 33, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QvPacingStep(c.count, c.interval, c.lag), c.step)
            << c.count << " chunks, interval " << c.interval << ", lag " << c.lag;
}

TEST(Pacing, WaitPointsOfAHundredChunkFrame) {
    std::vector<std::pair<uint32_t, int>> waits;
    for (uint32_t i = 0; i < 100; ++i) {
        int t = QvPacingWaitPoint(i, 18, 100);
        if (t >= 0) waits.push_back({i, t});
    }
    std::vector<std::pair<uint32_t, int>> want = {{17, 5}, {35, 10}, {53, 15}, {71, 20}, {89, 25}};
    EXPECT_EQ(waits, want);
    // No wait after the last chunk, none without a step.
    EXPECT_EQ(QvPacingWaitPoint(35, 18, 36), -1);
    EXPECT_EQ(QvPacingWaitPoint(17, 0, 100), -1);
}

namespace {
// A video sender on the test's clock at 30 frames a second and without FEC (every datagram on
// the video flow is one chunk), connected to a test receiver; its report thread and network
// watch wait on the clock.
struct PacedSender {
    explicit PacedSender(uint32_t seed) : rx(StartReceiver(testrx::Config{}, seed)) {
        av.SetVideoFrameRateForSmoother(30);
        created = rx && av.Create("127.0.0.1", 0, "127.0.0.1", rx->Port(0), FEC_METHOD_FIX, 0, 22) == 1 &&
                  WaitFor([&] { return clock.Waiting() == 2; });
    }
    ~PacedSender() { av.Destroy(); }
    std::unique_ptr<testrx::Receiver> rx;
    SimClock clock;
    CAVProcess av{&clock};
    bool created = false;
};

const char kLagging[] = "Send speed is lower than request! speed up(";
}  // namespace

// The video sender spreads a frame over slots of its clock: with the clock standing still
// it sends one slot's chunks and waits; every time the clock moves on by a slot the next
// slot goes, and the chunks after the last wait point go at once.
TEST(Pacing, SenderSendsASlotEachTimeItsClockMovesOn) {
    PacedSender s(11);
    ASSERT_TRUE(s.created);
    auto chunks = [&] {  // datagrams on the video flow other than the sender's reports
        s.rx->Sync();
        testrx::Summary sum = s.rx->GetSummary();
        return sum.datagrams[1] - sum.reportsIn[1];
    };
    std::vector<uint8_t> frame(100 * QV_VIDEO_CHUNK, 0x41);  // step 18: waits after chunks 17, 35, 53, 71, 89
    s.av.SendVideoStreamData(frame.data(), uint32_t(frame.size()));
    for (uint64_t sent : {18, 36, 54, 72, 90}) {
        // The sender waits on the clock after this slot's chunks, and sends no more.
        ASSERT_TRUE(WaitFor([&] { return chunks() == sent && s.clock.Waiting() == 3; })) << chunks();
        EXPECT_EQ(chunks(), sent);
        s.clock.Advance(QV_PACING_SLOT_MS);
    }
    ASSERT_TRUE(WaitFor([&] { return s.av.SendQueuesIdle(); }));
    EXPECT_EQ(chunks(), 100u);
    EXPECT_EQ(s.clock.Waiting(), 2);
}

// Twenty frames queue while the video sender waits on its clock within the first: once the clock
// moves on it sends them at once (the 19 of one chunk unpaced), and each of the first 16 ends more
// than four frames behind. The lag is written once, not once a frame; the same a second later,
// and the second line counts every lagging frame so far.
TEST(Pacing, ASenderThatFallsBehindWritesItOnceASecondWithTheCount) {
    PacedSender s(12);
    ASSERT_TRUE(s.created);
    LogCapture log;
    std::vector<uint8_t> paced(17 * QV_VIDEO_CHUNK, 0x41);  // step 4: waits from 5 to 20 ms into it
    std::vector<uint8_t> small(QV_VIDEO_CHUNK, 0x42);       // one chunk: never waits
    for (int round = 1; round <= 2; ++round) {
        s.av.SendVideoStreamData(paced.data(), uint32_t(paced.size()));
        ASSERT_TRUE(WaitFor([&] { return s.clock.Waiting() == 3; })) << "round " << round;
        for (int i = 1; i < 20; ++i) s.av.SendVideoStreamData(small.data(), uint32_t(small.size()));
        s.clock.Advance(100);
        ASSERT_TRUE(WaitFor([&] { return s.av.SendQueuesIdle(); })) << "round " << round;
        EXPECT_EQ(log.Count(kLagging), round) << "round " << round;
        s.clock.Advance(1000);
    }
    EXPECT_EQ(log.Count("speed up(20)! (1 lagging frame so far, noted at most once a second)"), 1);
    EXPECT_EQ(log.Count("speed up(20)! (17 lagging frames so far, noted at most once a second)"), 1);
}

// The same for the FU-A channel's smoother at 30 frames a second: 20 one-block frames queue while
// its sender is held in the first datagram's send; let go, it ends the first 15 more than four
// frames behind.
TEST(Pacing, AFuaChannelThatFallsBehindWritesItOnceASecondWithTheCount) {
    struct HeldSink {
        std::atomic<bool> open{false};
        std::atomic<int> sent{0};
        static void Send(int, const void*, void* user, int) {
            auto* self = static_cast<HeldSink*>(user);
            ++self->sent;
            while (!self->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } sink;
    struct NoSink : CQvCommReciveProcess {
        void OnRecvData(int, const uint8_t*) override {}
        int OnOther() override { return 0; }
    } unused;
    SimClock clock;
    CQvRTPSliceCommn tx(0, 14, "Video", &clock);
    ASSERT_TRUE(tx.Create(1, &unused, nullptr, HeldSink::Send, &sink));
    tx.SetFecEnable(false);
    tx.SetFrameRateForSmoother(30);  // frames of one block go unpaced all the same
    LogCapture log;
    std::vector<uint8_t> frame(900, 0x42);
    for (int round = 1; round <= 2; ++round) {
        sink.open = false;
        ASSERT_EQ(tx.SendData(int(frame.size()), frame.data(), 0, 0), 1);
        ASSERT_TRUE(WaitFor([&] { return sink.sent.load() == 20 * (round - 1) + 1; })) << "round " << round;
        for (int i = 1; i < 20; ++i) ASSERT_EQ(tx.SendData(int(frame.size()), frame.data(), 0, 0), 1);
        sink.open = true;
        // The 16th frame's lag was judged before the 17th went.
        ASSERT_TRUE(WaitFor([&] { return sink.sent.load() == 20 * round; })) << "round " << round;
        EXPECT_EQ(log.Count(kLagging), round) << "round " << round;
        clock.Advance(1000);
    }
    tx.Stop();
    EXPECT_EQ(log.Count("speed up(19)! (1 lagging frame so far, noted at most once a second)"), 1);
    EXPECT_EQ(log.Count("speed up(19)! (16 lagging frames so far, noted at most once a second)"), 1);
}

TEST(MediaHeader, LayoutIsLittleEndianAt36Bytes) {
    MediaPacketHeader h{};
    h.payloadLen = 900;
    h.timestamp = 0x01020304;
    h.timestamp2 = 0x01020304;
    h.frameSeq = 7;
    h.count = 3;
    h.index = 2;
    h.version = 2;
    h.mediaType = 1;
    uint8_t b[36];
    QvWriteMediaHeader(b, h);
    EXPECT_EQ(b[0], 0x84);
    EXPECT_EQ(b[1], 0x03);
    EXPECT_EQ(b[12], 0x04);
    EXPECT_EQ(b[15], 0x01);
    EXPECT_EQ(b[20], 7);
    EXPECT_EQ(b[24], 3);
    EXPECT_EQ(b[26], 2);
    EXPECT_EQ(b[28], 2);
    EXPECT_EQ(b[30], 1);
    MediaPacketHeader r{};
    ASSERT_TRUE(QvReadMediaHeader(b, 36, &r));
    EXPECT_EQ(r.payloadLen, 900u);
    EXPECT_EQ(r.index, 2);
    EXPECT_FALSE(QvReadMediaHeader(b, 35, &r));
}
