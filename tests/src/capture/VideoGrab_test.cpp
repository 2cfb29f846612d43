// The desktop grabber on the test display: a known pattern and a known cursor are
// painted, and the grabbed pictures must show them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstring>
#include <functional>
#include <vector>

#include "NoteVideoTape.h"
#include "QtApp.h"
#include "QvX11Grab.h"
#include "ScreenPattern.h"

namespace {

// One delivered frame, copied out so it can be checked after the callback returns.
struct Frame {
    CaptureRoiRecord rec;
    uint32_t width, height, len;
    std::vector<uint8_t> image;
    bool onUiThread;
};

struct Sink {
    std::vector<Frame> frames;
    // Frame callback. `user` is the Sink, and each call appends one Frame. It also records whether
    // it ran on the application's main thread.
    static void OnFrame(void* user, const CaptureRoi* roi, uint32_t w, uint32_t h, uint32_t len, const uint8_t* img) {
        Frame f;
        memcpy(&f.rec, roi, sizeof(f.rec));  // the grabber's record starts with the region
        f.width = w;
        f.height = h;
        f.len = len;
        f.image.assign(img, img + len);
        f.onUiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        static_cast<Sink*>(user)->frames.push_back(std::move(f));
    }
};

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// Delivered images are packed 3 bytes per pixel with no row padding (len is width × height × 3),
// stored blue, green, red, so p[2] is red.
Rgb PixelAt(const Frame& f, int x, int y) {
    const uint8_t* p = f.image.data() + ((size_t)y * f.width + x) * 3;
    return Rgb{p[2], p[1], p[0]};
}

class VideoGrabTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(TestApp(), nullptr); }
};

}  // namespace

TEST_F(VideoGrabTest, GrabShowsThePatternAndTheCursorLessItsHotSpot) {
    ScreenPattern pattern;
    ASSERT_TRUE(pattern.Ok());
    Sink sink;
    CNoteVideoTape tape;
    tape.SetFrameSink(&Sink::OnFrame, &sink);
    // TimerProc is called directly, without an event loop, so exactly two grabs happen and only
    // the first is marked as first.
    tape.Start(tape.GetDesktopWindow(), nullptr, 30);
    tape.TimerProc();
    tape.TimerProc();
    ASSERT_EQ(sink.frames.size(), 2u);
    const Frame& f = sink.frames[0];
    EXPECT_EQ(f.width, 1920u);
    EXPECT_EQ(f.height, 1080u);
    EXPECT_EQ(f.len, 1920u * 1080 * 3);
    EXPECT_EQ(f.rec.roi.x, 0u);
    EXPECT_EQ(f.rec.roi.y, 0u);
    EXPECT_EQ(f.rec.roi.width, 1920u);
    EXPECT_EQ(f.rec.roi.height, 1080u);
    EXPECT_EQ(f.rec.frameRate, 30);
    EXPECT_EQ(f.rec.sourceFlag, 1);
    EXPECT_EQ(f.rec.firstFrame, 1);
    EXPECT_EQ(sink.frames[1].rec.firstFrame, 0);

    // The grabs went through shared memory.
    CQvX11ScreenGrab grab;
    // A second, independent grabber checks the X path. X returns 4 bytes per pixel (stride 1920 ×
    // 4), while frames reach the sink at 3.
    ASSERT_TRUE(grab.Open());
    EXPECT_TRUE(grab.UsesSharedMemory());
    uint8_t* data = nullptr;
    int stride = 0;
    QvScreenRect primary = grab.PrimaryScreen();
    EXPECT_EQ(primary.width, 1920);
    EXPECT_EQ(primary.height, 1080);
    ASSERT_TRUE(grab.Grab(primary, &data, &stride));
    EXPECT_TRUE(grab.UsesSharedMemory());
    EXPECT_EQ(stride, 1920 * 4);

    // Probes sit on both sides of the 960/540 seams and the white square's 100..107 span. The
    // cursor covers 295..310 by 193..208 (pointer 300,200 less hot spot 5,7); one pixel past each
    // side is red.
    const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, brown{200, 100, 50}, white{255, 255, 255},
        cyan{0, 255, 255};
    struct Probe {
        int x, y;
        Rgb c;
    } probes[] = {
        {0, 0, red},       {959, 539, red},    {960, 0, green},    {1919, 539, green}, {0, 540, blue},
        {959, 1079, blue}, {960, 540, brown},  {1919, 1079, brown}, {100, 600, white}, {107, 607, white},
        {108, 600, blue},  {99, 607, blue},
        // The cursor's image starts at the pointer less the hot spot and is 16 pixels wide.
        {300 - 5, 200 - 7, cyan}, {300 - 5 + 15, 200 - 7 + 15, cyan}, {300, 200, cyan},
        {300 - 6, 200, red}, {300 - 5 + 16, 200, red}, {300, 200 - 8, red}, {300, 200 - 7 + 16, red},
    };
    for (const Probe& p : probes) {
        Rgb got = PixelAt(f, p.x, p.y);
        EXPECT_TRUE(got == p.c) << p.x << "," << p.y << " is " << (int)got.r << "," << (int)got.g << ","
                                << (int)got.b;
    }
}

// The period is 1000 / rate truncated, so 30 → 33 and 7 → 142. A rate of zero or below falls back
// to 1000, as at 1 fps.
TEST_F(VideoGrabTest, TimerPeriodFirstFrameMarkerAndFrameWindow) {
    Sink sink;
    CNoteVideoTape tape;
    tape.SetFrameSink(&Sink::OnFrame, &sink);
    const unsigned long desk = tape.GetDesktopWindow();
    ASSERT_NE(desk, 0u);
    struct Case {
        int rate, period;
    } cases[] = {{30, 33}, {25, 40}, {7, 142}, {1, 1000}, {0, 1000}, {-5, 1000}};
    for (const auto& c : cases) {
        tape.Start(desk, nullptr, c.rate);
        EXPECT_EQ(tape.TimerInterval(), c.period) << c.rate;
    }
    // Every start marks the next grab as the first; the frame window appears at the first
    // tick, hidden, around the centred half of the screen, and goes with a stop.
    for (int round = 0; round < 2; ++round) {
        tape.Start(desk, nullptr, 30);
        // Start leaves no frame window, even in round two, when the previous round's window
        // existed.
        EXPECT_EQ(tape.FrameWindow(), nullptr);
        sink.frames.clear();
        tape.TimerProc();
        tape.TimerProc();
        ASSERT_EQ(sink.frames.size(), 2u);
        EXPECT_EQ(sink.frames[0].rec.firstFrame, 1);
        EXPECT_EQ(sink.frames[1].rec.firstFrame, 0);
        ASSERT_NE(tape.FrameWindow(), nullptr);
        EXPECT_FALSE(tape.FrameWindow()->isVisible());
        // The mark is the centred half of 1920 x 1080, from a quarter to three quarters in each
        // direction.
        EXPECT_EQ(tape.FrameWindow()->GetMarkRect(), (MarkRect{480, 270, 1440, 810}));
        EXPECT_EQ(tape.FrameWindow()->Mode(), 1);
    }
    tape.Stop();
    EXPECT_EQ(tape.FrameWindow(), nullptr);
    EXPECT_FALSE(tape.TimerActive());
    // A second Stop with no timer running must be harmless.
    tape.Stop();  // without a running timer

    // A rectangle given to the start is replaced by the whole screen at the tick.
    MarkRect part{10, 10, 100, 100};
    // The given 10..100 rectangle is not used: the tick grabs the full 1920 width.
    tape.Start(desk, &part, 30);
    sink.frames.clear();
    tape.TimerProc();
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].rec.roi.width, 1920u);
    tape.Stop();
}

TEST_F(VideoGrabTest, FrameModeReachesNewAndExistingFrameWindows) {
    CNoteVideoTape tape;
    const unsigned long desk = tape.GetDesktopWindow();
    ASSERT_NE(desk, 0u);
    EXPECT_EQ(tape.FrameMode(), 1);
    // Each step: what is done, then the mode kept and the mode of the frame window.
    struct Step {
        const char* what;
        std::function<void()> act;
        uint8_t kept, frame;
    } steps[] = {
        {"set before the frame exists, made at the tick",
         [&] {
             tape.Start(desk, nullptr, 30);
             tape.SetFrameMode(CRecordingMarkDlg::MODE_DISABLED);
             tape.TimerProc();
         },
         2, 2},
        {"set on the existing frame", [&] { tape.SetFrameMode(1); }, 1, 1},
        {"handed over again after the frame's own change",
         [&] {
             // The window's own change does not alter the grabber's kept mode 1, and
             // ApplyFrameMode pushes that mode back to it.
             tape.FrameWindow()->SetMode(2);
             tape.ApplyFrameMode();
         },
         1, 1},
        {"kept across a restart",
         [&] {
             tape.SetFrameMode(2);
             tape.Start(desk, nullptr, 30);
             tape.TimerProc();
         },
         2, 2},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(tape.FrameMode(), s.kept) << s.what;
        ASSERT_NE(tape.FrameWindow(), nullptr) << s.what;
        EXPECT_EQ(tape.FrameWindow()->Mode(), s.frame) << s.what;
    }
    // Mode 2 as the grabber gave it: the frame ignores a press on its top-left corner.
    CRecordingMarkDlg* frame = tape.FrameWindow();
    const MarkRect corner = frame->HitArea(0);
    frame->OnLButtonDown(corner.left, corner.top);
    EXPECT_EQ(frame->DragStateNow(), 0);
    // Setting mode 1 reaches the existing window at once, so the same press now starts drag state
    // 1.
    tape.SetFrameMode(1);
    frame->OnLButtonDown(corner.left, corner.top);
    EXPECT_EQ(frame->DragStateNow(), 1);
    frame->OnLButtonUp();
    tape.Stop();
    // Applying the mode with no frame window must neither fail nor create one.
    tape.ApplyFrameMode();  // without a frame window
    EXPECT_EQ(tape.FrameWindow(), nullptr);
}

TEST_F(VideoGrabTest, OnlyTheDesktopIsGrabbedAndPauseCountsTicks) {
    Sink sink;
    CNoteVideoTape tape;
    tape.SetFrameSink(&Sink::OnFrame, &sink);
    // A window id other than the desktop's gives no frame at all.
    tape.Start(tape.GetDesktopWindow() + 12345, nullptr, 30);
    tape.TimerProc();
    EXPECT_TRUE(sink.frames.empty());

    tape.Start(tape.GetDesktopWindow(), nullptr, 30);
    tape.SetPause(1);
    tape.TimerProc();
    tape.TimerProc();
    EXPECT_TRUE(sink.frames.empty());
    // Paused ticks grab nothing but are counted, one per TimerProc.
    EXPECT_EQ(tape.SkippedTicks(), 2);
    tape.SetPause(0);
    tape.TimerProc();
    EXPECT_EQ(sink.frames.size(), 1u);

    // Without a sink the grab goes nowhere.
    tape.SetFrameSink(nullptr, nullptr);
    tape.TimerProc();
    EXPECT_EQ(sink.frames.size(), 1u);
}

TEST_F(VideoGrabTest, TheUiThreadTimerDeliversFrames) {
    Sink sink;
    CNoteVideoTape tape;
    tape.SetFrameSink(&Sink::OnFrame, &sink);
    tape.Start(tape.GetDesktopWindow(), nullptr, 30);
    QElapsedTimer t;
    t.start();
    while (sink.frames.size() < 3 && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    tape.Stop();
    ASSERT_GE(sink.frames.size(), 3u);
    // Frames from the timer must arrive on the main thread, the one Qt's widgets run on.
    for (const Frame& f : sink.frames) EXPECT_TRUE(f.onUiThread);
    EXPECT_EQ(sink.frames[0].rec.firstFrame, 1);
    EXPECT_EQ(sink.frames[2].rec.firstFrame, 0);
}
