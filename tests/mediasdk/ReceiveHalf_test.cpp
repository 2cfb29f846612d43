// The receive half of the AV process: queues, output threads and frame reassembly.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ConnFixture.h"
#include "DropNotes.h"
#include "SimClock.h"

namespace {
class ReceiveProbe : public CAVProcess {
public:
    explicit ReceiveProbe(IQvClock* clock = nullptr) : CAVProcess(clock) {}
    struct Frame {
        std::vector<uint8_t> data;
        int complete, lostBefore;
    };
    void OnVideoFrame(int, uint8_t* buf, int len, int64_t, int complete, int lostBefore) override {
        std::unique_lock<std::mutex> lk(mu);
        video.push_back({std::vector<uint8_t>(buf, buf + len), complete, lostBefore});
        released.wait(lk, [&] { return !held; });
    }
    void OnAudioFrame(int, uint8_t* buf, int len, int64_t) override {
        std::unique_lock<std::mutex> lk(mu);
        audio.emplace_back(buf, buf + len);
        released.wait(lk, [&] { return !held; });
    }
    // While held, an output thread stays in the frame it delivers, taking nothing more.
    void Hold(bool on) {
        std::lock_guard<std::mutex> lk(mu);
        held = on;
        released.notify_all();
    }
    size_t Delivered(bool isVideo) {
        std::lock_guard<std::mutex> lk(mu);
        return isVideo ? video.size() : audio.size();
    }
    void Feed(bool isVideo, uint32_t seq, uint16_t count, uint16_t index, uint8_t fill, uint32_t len,
              uint32_t pts = 0) {
        std::vector<uint8_t> p(QV_MEDIA_HEADER_LEN + len, fill);
        MediaPacketHeader h{};
        h.timestamp2 = pts;
        h.payloadLen = len;
        h.frameSeq = seq;
        h.count = count;
        h.index = index;
        h.version = 2;
        h.mediaType = isVideo ? 1 : 0;
        QvWriteMediaHeader(p.data(), h);
        if (isVideo)
            OnReciveVideoData(int(p.size()), p.data());
        else
            OnReciveAudioData(int(p.size()), p.data());
    }
    using CAVProcess::BuildReceiveHalf;
    using CAVProcess::FreeReceiveHalf;
    using CAVProcess::SetMode;
    using CAVProcess::StopReceiveHalf;
    std::mutex mu;
    std::condition_variable released;
    bool held = false;
    std::vector<Frame> video;
    std::vector<std::vector<uint8_t>> audio;
};
}  // namespace

// A peer's flood fills a receive queue while its output thread is held in a frame: what does
// not fit is dropped, each kind written at most once a second with its count so far.
TEST(ReceiveHalf, WhatAFullReceiveQueueDropsIsWrittenOnceASecondWithTheCount) {
    struct Case {
        bool isVideo;
        const char* line;
        int capacity;
    } cases[] = {
        {true, "Empty pack is exhaust when call OnReciveVideoData for queue:0!", QV_VIDEO_RECV_QUEUE},
        {false, "Empty pack is exhaust when call OnReciveAudioData for queue:0!", QV_AUDIO_RECV_QUEUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SimClock clock(5000);
        ReceiveProbe rp(&clock);
        rp.SetMode(AV_MODE_SEND_RECV);
        ASSERT_EQ(1, rp.BuildReceiveHalf());
        rp.Hold(true);
        struct Release {
            ReceiveProbe& rp;
            ~Release() { rp.Hold(false); }
        } release{rp};
        uint32_t seq = 0;
        auto add = [&] { rp.Feed(c.isVideo, seq++, 1, 0, 1, 100); };
        add();
        ASSERT_TRUE(WaitFor([&] { return rp.Delivered(c.isVideo) == 1; }));
        LogCapture log;
        ExpectDropsNotedOnceASecond(clock, log, c.line, "packet", c.capacity, add);
        rp.Hold(false);
        rp.StopReceiveHalf();
        rp.FreeReceiveHalf();
    }
}

// The jitter buffer holds an element until its pts is due, measured from the first output and
// moved by the lateness of the elements before it. A late element moves the schedule once: the
// next element is not taken early for it, and a run of late elements does not make the drift
// grow by more than their lateness (it doubled with each, then overflowed).
TEST(ReceiveHalf, TheJitterBufferHoldsAnElementUntilItsPtsIsDue) {
    SimClock clock(5000);
    ReceiveProbe rp(&clock);
    rp.SetMode(AV_MODE_SEND_RECV);
    ASSERT_EQ(1, rp.BuildReceiveHalf());
    uint32_t seq = 0;
    auto feed = [&](uint32_t pts) { rp.Feed(false, seq++, 1, 0, 1, 100, pts); };
    feed(0);  // the first output: the schedule starts here
    ASSERT_TRUE(WaitFor([&] { return rp.Delivered(false) == 1; }));
    clock.Advance(50);
    feed(20);  // 30 ms late
    ASSERT_TRUE(WaitFor([&] { return rp.Delivered(false) == 2; }));
    feed(40);  // due at 40 ms and the 30 ms (less the 5 ms a full buffer plays ahead) it moved
    // The clock stands still: nothing makes it due. The output thread looks every 2 ms.
    QvSleep(200);
    EXPECT_EQ(rp.Delivered(false), 2u) << "an element taken before its pts was due";
    clock.Advance(50);
    EXPECT_TRUE(WaitFor([&] { return rp.Delivered(false) == 3; }));
    // A run of elements of one pts, each taken a second late: all are delivered in order.
    for (int i = 0; i < 80; ++i) {
        clock.Advance(1000);
        feed(40);
        ASSERT_TRUE(WaitFor([&] { return rp.Delivered(false) == size_t(4 + i); })) << i;
    }
    rp.StopReceiveHalf();
    rp.FreeReceiveHalf();
}

TEST(ReceiveHalf, ReassemblesFramesAndMarksHolesAndGaps) {
    ReceiveProbe rp;
    // Send-only (this sender's mode): a received packet is dropped without a queue.
    rp.SetMode(AV_MODE_SEND_ONLY);
    rp.Feed(true, 0, 1, 0, 1, 100);
    rp.SetMode(AV_MODE_SEND_RECV);
    ASSERT_EQ(1, rp.BuildReceiveHalf());
    rp.Feed(true, 5, 2, 1, 9, 50);  // waiting for a frame start: dropped
    rp.Feed(true, 0, 3, 0, 1, 900);
    rp.Feed(true, 0, 3, 1, 2, 900);
    rp.Feed(true, 0, 3, 2, 3, 10);
    rp.Feed(true, 1, 3, 0, 4, 900);  // chunk 1 of frame 1 is missing
    rp.Feed(true, 1, 3, 2, 6, 20);
    rp.Feed(true, 3, 1, 0, 7, 30);   // frame 2 never came
    rp.Feed(false, 0, 0, 0, 8, 200);
    // A whole frame after the rest: once it is out, nothing before it is still on its way.
    rp.Feed(true, 4, 1, 0, 5, 40);
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> lk(rp.mu);
            return rp.video.size() == 4 && rp.audio.size() == 1;
        },
        3000));
    rp.StopReceiveHalf();
    rp.FreeReceiveHalf();
    ASSERT_EQ(rp.video.size(), 4u);
    EXPECT_EQ(rp.video[0].data.size(), 1810u);
    EXPECT_EQ(rp.video[0].complete, 1);
    EXPECT_EQ(rp.video[1].data.size(), 920u);
    EXPECT_EQ(rp.video[1].data[900], 6);
    EXPECT_EQ(rp.video[1].complete, 0);
    EXPECT_EQ(rp.video[2].data.size(), 30u);
    EXPECT_EQ(rp.video[2].lostBefore, 1);
    EXPECT_EQ(rp.video[3].data.size(), 40u);
    EXPECT_EQ(rp.video[3].lostBefore, 0);
    ASSERT_EQ(rp.audio.size(), 1u);
    EXPECT_EQ(rp.audio[0].size(), 200u);
}
