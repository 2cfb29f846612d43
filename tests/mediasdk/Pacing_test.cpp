// The pacing table of the video sender, the sender pacing on its clock, and the media
// packet header.
#include <gtest/gtest.h>

#include "ConnFixture.h"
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

// The video sender spreads a frame over slots of its clock: with the clock standing still
// it sends one slot's chunks and waits; every time the clock moves on by a slot the next
// slot goes, and the chunks after the last wait point go at once.
TEST(Pacing, SenderSendsASlotEachTimeItsClockMovesOn) {
    auto rx = StartReceiver(testrx::Config{}, 11);
    ASSERT_TRUE(rx);
    SimClock clock;
    CAVProcess av(&clock);
    av.SetVideoFrameRateForSmoother(30);
    // No FEC: every datagram on the video flow is one chunk.
    ASSERT_EQ(1, av.Create("127.0.0.1", 0, "127.0.0.1", rx->Port(0), FEC_METHOD_FIX, 0, 22));
    // The report thread and the network watch wait on the clock from the start.
    ASSERT_TRUE(WaitFor([&] { return clock.Waiting() == 2; }));
    auto chunks = [&] {  // datagrams on the video flow other than the sender's reports
        rx->Sync();
        testrx::Summary sum = rx->GetSummary();
        return sum.datagrams[1] - sum.reportsIn[1];
    };
    std::vector<uint8_t> frame(100 * QV_VIDEO_CHUNK, 0x41);  // step 18: waits after chunks 17, 35, 53, 71, 89
    av.SendVideoStreamData(frame.data(), uint32_t(frame.size()));
    for (uint64_t sent : {18, 36, 54, 72, 90}) {
        // The sender waits on the clock after this slot's chunks, and sends no more.
        ASSERT_TRUE(WaitFor([&] { return chunks() == sent && clock.Waiting() == 3; })) << chunks();
        EXPECT_EQ(chunks(), sent);
        clock.Advance(QV_PACING_SLOT_MS);
    }
    ASSERT_TRUE(WaitFor([&] { return av.SendQueuesIdle(); }));
    EXPECT_EQ(chunks(), 100u);
    EXPECT_EQ(clock.Waiting(), 2);
    av.Destroy();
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
