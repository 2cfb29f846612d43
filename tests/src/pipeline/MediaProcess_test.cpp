#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "DropNotes.h"
#include "GuardedBuffer.h"
#include "H264Decode.h"
#include "LoopbackPorts.h"
#include "LogCapture.h"
#include "MediaProcess.h"
#include "QvOwner.h"
#include "PipelineSignals.h"
#include "ProcessCensus.h"
#include "SimClock.h"
#include "TestReceiver.h"
#include "WaitFor.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;


// Left half red, right half blue, as B, G, R bytes.
std::vector<uint8_t> RedBluePicture(uint32_t w, uint32_t h) {
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &img[(static_cast<size_t>(y) * w + x) * 3];
            bool left = x < w / 2;
            p[0] = left ? 0 : 255;
            p[1] = 0;
            p[2] = left ? 255 : 0;
        }
    return img;
}

bool HasNalType(const std::vector<uint8_t>& au, int type) {
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == type) return true;
    return false;
}

// A pipeline casting to the test receiver on a clock of its own: the test moves the clock on
// by a frame interval after each picture, as a source of 30 pictures a second would.
class PipelineCast : public ::testing::Test {
protected:
    static constexpr uint32_t kFrameMs = 33;
    void SetUp() override {
        base = FreeMediaBasePort(42000);
        ASSERT_NE(base, 0);
        testrx::Config cfg;
        cfg.basePort = base;
        rx = std::make_unique<testrx::Receiver>(cfg);
        ASSERT_TRUE(rx->Start());
        pipe = std::make_unique<CTerminal>(kWidth, kHeight, 30, 800, 0, 1, &clock);
        pipe->SetVideoSendObserver([](void* user, uint64_t, uint64_t, int) { ++*static_cast<std::atomic<int>*>(user); },
                                   &handed);
    }
    void TearDown() override {
        if (pipe) pipe->Close();
        pipe.reset();
        if (rx) rx->Stop();
    }
    int Open(uint8_t nack = 0) { return pipe->Create("127.0.0.1", "127.0.0.1", base, 0, 30, 22, nack); }
    void SendPicture(const CaptureRoi* roi, uint32_t w, uint32_t h, const std::vector<uint8_t>& img) {
        SendPicture(roi, w, h, img.size(), img.data());
    }
    void SendPicture(const CaptureRoi* roi, uint32_t w, uint32_t h, size_t len, const uint8_t* img) {
        pipe->SendVideoData(roi, w, h, static_cast<uint32_t>(len), img);
        clock.Advance(kFrameMs);
    }
    // Waits until done() holds, moving the clock on meanwhile as time would pass, so that
    // what the pipeline times (pacing, reports) goes on.
    template <typename Pred>
    bool RunClockUntil(Pred done) {
        return WaitFor([&] {
            clock.Advance(5);
            return done();
        });
    }
    // Runs the clock until the receiver has every chunk of `frames` pictures and `audio` sound
    // frames; then stops the receiver so that it hands out every frame.
    void SettleAndStop(uint64_t frames, uint64_t audio = 0) {
        RunClockUntil([&] {
            testrx::Summary sum = rx->GetSummary();
            return sum.videoFramesCompleted >= frames && sum.audioFramesReceived >= audio;
        });
        rx->Stop();
    }
    size_t CompleteFrames() {
        size_t n = 0;
        for (const auto& f : rx->VideoFrames()) n += f.complete ? 1 : 0;
        return n;
    }

    SimClock clock;
    std::atomic<int> handed{0};  // access units handed to the transport
    uint16_t base = 0;
    std::unique_ptr<testrx::Receiver> rx;
    std::unique_ptr<CTerminal> pipe;
};

}  // namespace

TEST(MediaProcessRoi, RegionsThatDoNotFitAreRefused) {
    LogCapture log;
    std::vector<uint8_t> image(100 * 50 * 3, 1);
    std::vector<uint8_t> canvas(64 * 64 * 3, 7);
    struct Case {
        uint32_t x, y, w, h, cw, ch;
    } bad[] = {
        {0, 0, 65, 10, 64, 64},            // wider than the canvas
        {0, 0, 10, 65, 64, 64},            // higher than the canvas
        {95, 0, 10, 10, 64, 64},           // reaches past the right edge (but not past the last byte)
        {0, 45, 10, 10, 64, 64},           // reaches past the bottom
        {0xFFFFFFF0u, 0, 32, 10, 64, 64},  // offset that wraps in 32-bit arithmetic
        {0, 0xFFFFFFFFu, 1, 1, 64, 64},
    };
    for (const auto& c : bad)
        EXPECT_FALSE(CMediaProcess::CopyRoi(image.data(), 100, 50, c.x, c.y, c.w, c.h, canvas.data(), c.cw, c.ch))
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
    for (uint8_t b : canvas) ASSERT_EQ(b, 7);
    EXPECT_GE(log.Count("ROI width:"), 6);
}

// Recorded audio is stamped from its sample count: a burst of frames encoded in the same
// millisecond steps by the frames' duration; a pause moves the anchor to the clock; a count
// that runs ahead of the clock is pulled back without a timestamp ever repeating.
TEST(MediaProcessRecording, AudioStampsCountSamplesAndAlwaysRise) {
    QvRecordAudioClock clock;
    struct Step {
        int64_t elapsedMs;
        uint32_t want;
    } steps[] = {
        {100, 9000},          // anchored on the clock
        {100, 9000 + 2089},   // same millisecond: one frame (1024 samples at 44100 Hz) later
        {100, 9000 + 4179},
        {150, 9000 + 6269},   // steady: the count, not the clock
        {2000, 180000},       // a pause of more than half a second: back on the clock
        {2001, 180000 + 2089},
    };
    for (const auto& s : steps) EXPECT_EQ(clock.Stamp(s.elapsedMs, 1024, 44100), s.want) << s.elapsedMs;
    // Thirty frames in one millisecond run 0.7 s ahead: the anchor returns to the clock, and
    // the stamps still rise.
    uint32_t last = 180000 + 2089;
    for (int i = 0; i < 40; ++i) {
        uint32_t ts = clock.Stamp(2002, 1024, 44100);
        EXPECT_GT(ts, last) << i;
        last = ts;
    }
    EXPECT_LE(last, (2002 + QvRecordAudioClock::RESYNC_MS) * 90 + 2090);
    clock.Reset();
    EXPECT_EQ(clock.Stamp(10, 1024, 44100), 900u);
}

TEST(MediaProcessLife, ClosedPipelineIgnoresEverything) {
    CTerminal pipe(kWidth, kHeight, 30, 800, 0, 0);
    pipe.Close();
    pipe.Close();
    EXPECT_TRUE(pipe.IsClosed());
    EXPECT_EQ(pipe.SetFrameSkip(3), 0);
    EXPECT_EQ(pipe.FrameSkip(), 0u);
    auto img = RedBluePicture(kWidth, kHeight);
    pipe.SendVideoData(nullptr, kWidth, kHeight, static_cast<uint32_t>(img.size()), img.data());
    auto pcm = TonePcm(0);
    pipe.SendAudioData(pcm.data(), static_cast<uint32_t>(pcm.size()));
    pipe.ForceKeyFrame();
}


// A connection that cannot be made (a remote address that does not parse, a local one that
// no interface carries) fails Create after the encoders, the frame queue and the encode
// thread were made: the pipeline stays closed, nothing of it stays open, and the next
// Create connects.
TEST_F(PipelineCast, FailedConnectLeavesNothingOpenAndTheNextConnects) {
    const char* unbindable = UnbindableLocalAddress();
    const ProcessCensus before;
    LogCapture log;
    struct Case {
        const char* remote;
        const char* local;
    } cases[] = {{"not-an-address", "127.0.0.1"}, {"127.0.0.1", unbindable}};
    int failed = 0;
    for (const auto& c : cases) {
        if (!c.local) continue;  // this machine binds non-local addresses
        EXPECT_EQ(pipe->Create(c.remote, c.local, base, 0, 30, 22, 0), 0) << c.remote << " " << c.local;
        EXPECT_TRUE(pipe->IsClosed());
        EXPECT_EQ(OpenFdCount(), before.fds) << c.remote << " " << c.local;
        EXPECT_EQ(ThreadCount(), before.threads) << c.remote << " " << c.local;
        ++failed;
    }
    EXPECT_EQ(log.Count("IFace_OnlineUser failed"), failed);

    ASSERT_EQ(Open(), 1);
    SendPicture(nullptr, kWidth, kHeight, RedBluePicture(kWidth, kHeight));
    SettleAndStop(1);
    EXPECT_EQ(CompleteFrames(), 1u) << rx->GetSummary().ToString();
}

TEST_F(PipelineCast, PicturesAndSoundArriveDecodable) {
    LogCapture log;
    const size_t mappedBefore = QvMapAllocated();
    ASSERT_EQ(Open(), 1);
    // The call's big buffers (the frame queue of sixty pictures, the transport's queues) are
    // mappings of their own ...
    EXPECT_GE(QvMapAllocated(), mappedBefore + 60u * kWidth * kHeight * 3 / 2);
    EXPECT_FALSE(pipe->IsClosed());
    EXPECT_FALSE(pipe->HardwareInUse());

    // A second Create on the open pipeline is refused and changes nothing.
    ASSERT_EQ(pipe->SetFrameSkip(0), 1);
    EXPECT_EQ(Open(), 0);
    EXPECT_TRUE(log.Contains("MediaProcess create failed, should close:0 first!"));

    // Screen pictures larger than the transmission size, letterboxed by the scaler.
    auto img = RedBluePicture(640, 480);
    for (int i = 0; i < 20; ++i) {
        auto pcm = TonePcm(i);
        pipe->SendAudioData(pcm.data(), static_cast<uint32_t>(pcm.size()));
        SendPicture(nullptr, 640, 480, img);
    }
    SettleAndStop(20, 15);
    pipe->Close();
    // ... all unmapped when it ends.
    EXPECT_EQ(QvMapAllocated(), mappedBefore);

    auto frames = rx->VideoFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(HasNalType(frames.front().data, 5)) << "the first picture is an IDR";
    EXPECT_TRUE(HasNalType(frames.front().data, 7)) << "with an SPS in front";
    std::vector<std::vector<uint8_t>> units;
    for (const auto& f : frames)
        if (f.complete) units.push_back(f.data);
    auto decoded = DecodeH264(units);
    ASSERT_GE(decoded.size(), 19u);
    for (const auto& d : decoded) {
        ASSERT_EQ(d.width, kWidth);
        ASSERT_EQ(d.height, kHeight);
        EXPECT_GT(d.V(kWidth / 4, kHeight / 2), 180) << "left half red";
        EXPECT_GT(d.U(kWidth * 3 / 4, kHeight / 2), 180) << "right half blue";
    }
    auto audio = rx->AudioFrames();
    EXPECT_GE(audio.size(), 15u);
    for (const auto& a : audio) {
        ASSERT_GE(a.size(), 7u);
        EXPECT_EQ(a[0], 0xFF);
        EXPECT_EQ(a[1] & 0xF0, 0xF0);
    }
}

// A 16:9 region in a 4:3 picture: scaled into the middle between black bands. The picture
// ends where its memory does, and the inner region starts at x > 0 and reaches its last
// row: nothing behind the picture is read.
TEST_F(PipelineCast, RegionIsLetterboxedBetweenBlackBands) {
    ASSERT_EQ(Open(), 1);
    auto picture = RedBluePicture(800, 450);
    GuardedBuffer guarded(picture.size());
    uint8_t* img = guarded.data();
    ASSERT_NE(img, nullptr);
    memcpy(img, picture.data(), picture.size());
    CaptureRoi whole{0, 0, 800, 450};
    CaptureRoi inner{80, 90, 640, 360};  // still half red, half blue around its middle
    for (int i = 0; i < 10; ++i) {
        const CaptureRoi* roi = i < 5 ? &whole : &inner;
        SendPicture(roi, 800, 450, picture.size(), img);
    }
    SettleAndStop(10);
    std::vector<std::vector<uint8_t>> units;
    for (const auto& f : rx->VideoFrames())
        if (f.complete) units.push_back(f.data);
    auto decoded = DecodeH264(units);
    ASSERT_EQ(decoded.size(), 10u);
    for (const auto& d : {decoded[4], decoded[9]}) {
        // 16:9 at 320 wide is 180 rows high: bands of 30 rows above and below.
        EXPECT_LT(d.Y(160, 10), 30);
        EXPECT_LT(d.Y(160, 230), 30);
        EXPECT_NEAR(d.U(160, 10), 128, 6);
        EXPECT_GT(d.V(80, 120), 180) << "left red";
        EXPECT_GT(d.U(240, 120), 180) << "right blue";
    }
}

// A scaler that cannot be made for a picture is logged, in the words of the picture's form,
// and the picture is dropped: a screen picture too extreme to scale (2 x 60000), a decoded
// frame of a format the scaler does not take.
TEST_F(PipelineCast, ScalerThatCannotBeMadeIsLoggedAndThePictureDropped) {
    ASSERT_EQ(Open(), 1);
    LogCapture log;
    std::vector<uint8_t> tall(2 * 60000 * 3, 0x80);
    SendPicture(nullptr, 2, 60000, tall);
    EXPECT_EQ(log.Count("BmpZoom create failed with input:2x60000 output:320x240!"), 1);

    AVFrame* frame = av_frame_alloc();
    ASSERT_NE(frame, nullptr);
    frame->width = 64;
    frame->height = 64;
    frame->format = AV_PIX_FMT_VAAPI;
    pipe->SendVideoData(AV_PIX_FMT_VAAPI, frame);
    av_frame_free(&frame);
    EXPECT_EQ(log.Count("BmpZoom create failed with input:64x64 format:" + std::to_string(AV_PIX_FMT_VAAPI) +
                        " output:214x240 yuv420p!"),
              1);
    EXPECT_EQ(handed.load(), 0) << "nothing reached the encoder";
}

// The frame queue fills while the encode thread is held in handing a picture on: the pictures
// that do not fit are dropped, written at most once a second with their count so far.
TEST_F(PipelineCast, WhatAFullFrameQueueDropsIsWrittenOnceASecondWithTheCount) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int entered = 0;
        static void Hold(void* user, uint64_t, uint64_t, int) {
            auto* self = static_cast<Gate*>(user);
            std::unique_lock<std::mutex> lk(self->mu);
            ++self->entered;
            self->cv.notify_all();
            self->cv.wait(lk, [&] { return self->open; });
        }
        void Open() {
            std::lock_guard<std::mutex> lk(mu);
            open = true;
            cv.notify_all();
        }
    } gate;
    // However the test ends, the encode thread is let go and ended before the gate goes.
    struct CloseFirst {
        Gate& gate;
        CTerminal& pipe;
        ~CloseFirst() {
            gate.Open();
            pipe.Close();
        }
    } closeFirst{gate, *pipe};
    pipe->SetVideoSendObserver(&Gate::Hold, &gate);
    ASSERT_EQ(Open(), 1);
    const auto img = RedBluePicture(kWidth, kHeight);
    auto add = [&] { pipe->SendVideoData(nullptr, kWidth, kHeight, static_cast<uint32_t>(img.size()), img.data()); };
    add();
    {
        std::unique_lock<std::mutex> lk(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::milliseconds(kPatientWaitMs), [&] { return gate.entered == 1; }));
    }
    LogCapture log;
    const std::string line = "Empty pack is exhaust when call SendVideoData!";
    ExpectDropsNotedOnceASecond(clock, log, line, "picture", VIDEO_FRAME_QUEUE_LEN, add);
}

TEST_F(PipelineCast, FrameSkipDropsEveryNthPicture) {
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(pipe->SetFrameSkip(2), 1);
    auto img = RedBluePicture(kWidth, kHeight);
    for (int i = 0; i < 20; ++i) SendPicture(nullptr, kWidth, kHeight, img);
    // The ten that were kept, then a marker: the skip set back to 0 lets the next through.
    ASSERT_TRUE(WaitFor([&] { return handed.load() == 10; }));
    ASSERT_EQ(pipe->SetFrameSkip(0), 1);
    SendPicture(nullptr, kWidth, kHeight, img);
    SettleAndStop(11);
    EXPECT_EQ(CompleteFrames(), 11u) << rx->GetSummary().ToString();
    EXPECT_EQ(handed.load(), 11);
}

TEST_F(PipelineCast, KeyFrameRequestGivesAnIdrOnTheNextPicture) {
    ASSERT_EQ(Open(1), 1);
    auto img = RedBluePicture(kWidth, kHeight);
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i) SendPicture(nullptr, kWidth, kHeight, img);
    };
    send(10);
    ASSERT_TRUE(WaitFor([&] { return handed.load() == 10; }));
    // The sender's reports on the feedback flow (every 500 ms) tell the receiver where to send
    // requests.
    ASSERT_TRUE(RunClockUntil([&] { return rx->ReportsFromSender(2) > 0; }));
    rx->SendIdrRequest();
    // The request has reached the encoder once the channel has counted it.
    ASSERT_TRUE(WaitFor([&] {
        uint32_t nack = 0, idr = 0;
        pipe->Terminal()->Avcom().VideoChannel().GetRequestCounts(&nack, &idr);
        return idr > 0;
    }));
    send(3);
    SettleAndStop(13);
    auto frames = rx->VideoFrames();
    ASSERT_EQ(frames.size(), 13u) << rx->GetSummary().ToString();
    for (size_t i = 1; i < 10; ++i) EXPECT_FALSE(HasNalType(frames[i].data, 5)) << i;
    EXPECT_TRUE(HasNalType(frames[10].data, 5)) << "the first picture after the request is an IDR";
}

TEST_F(PipelineCast, RecordingIsReadableMpegTs) {
    char dir[] = "/tmp/qvpipeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/rec.ts";
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(pipe->StartCapUpStream(path.c_str()), 1);
    auto img = RedBluePicture(kWidth, kHeight);
    for (int i = 0; i < 30; ++i) {
        pipe->SendVideoData(nullptr, kWidth, kHeight, static_cast<uint32_t>(img.size()), img.data());
        // The recording starts at its first picture: sound before it is not recorded.
        if (i == 0) {
            ASSERT_TRUE(WaitFor([&] { return handed.load() == 1; }));
        }
        // Sound arrives in bursts of three chunks, encoded within one millisecond.
        if (i % 3 == 0) {
            std::vector<uint8_t> pcm;
            for (int k = 0; k < 3; ++k) {
                auto chunk = TonePcm(i + k);
                pcm.insert(pcm.end(), chunk.begin(), chunk.end());
            }
            pipe->SendAudioData(pcm.data(), static_cast<uint32_t>(pcm.size()));
        }
        clock.Advance(kFrameMs);
    }
    // Every picture recorded before the recording closes.
    ASSERT_TRUE(WaitFor([&] { return handed.load() == 30; }));
    pipe->Close();
    std::string cmd = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    std::string out;
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
    EXPECT_NE(out.find("h264"), std::string::npos) << out;
    EXPECT_NE(out.find("aac"), std::string::npos) << out;
    // Decoded in the stream's own time base: pictures taken 33 ms apart are closer than the
    // 1/30 s that ffmpeg would otherwise round them to, and two could land on one tick.
    std::string dec = "ffmpeg -v error -i " + path + " -enc_time_base:v -1 -f null - 2>&1";
    p = popen(dec.c_str(), "r");
    out.clear();
    while (fgets(buf, sizeof(buf), p)) out += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, "");
    // The video and the audio timestamps rise strictly.
    for (const char* stream : {"v", "a"}) {
        std::string pts = std::string("ffprobe -v error -select_streams ") + stream +
                          " -show_entries packet=pts -of csv=p=0 " + path;
        p = popen(pts.c_str(), "r");
        ASSERT_NE(p, nullptr);
        long long last = -1, count = 0;
        while (fgets(buf, sizeof(buf), p)) {
            if (buf[0] < '0' || buf[0] > '9') continue;
            long long v = atoll(buf);
            EXPECT_GT(v, last) << stream << " packet " << count;
            last = v;
            ++count;
        }
        pclose(p);
        if (stream[0] == 'v')
            EXPECT_EQ(count, 30);
        else
            EXPECT_GE(count, 20);
    }
    unlink(path.c_str());
    rmdir(dir);
}
