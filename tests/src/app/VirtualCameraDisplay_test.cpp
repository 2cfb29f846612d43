// The virtual camera on the test display: the painted screen read through the screen-grabbing
// input reaches a real pipeline and the test receiver, and decodes showing the pattern
// letterboxed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "LoopbackPorts.h"
#include "MediaProcess.h"
#include "ReceivedVideo.h"
#include "ScreenPattern.h"
#include "ScreenPatternChecks.h"
#include "TestReceiver.h"
#include "VirtualCamera.h"
#include "WaitFor.h"

namespace {

// A camera that counts the pictures it hands to the pipeline, and those handed while the push
// was off.
class CountingCamera : public CVirtualCamera {
public:
    using CVirtualCamera::CVirtualCamera;
    std::atomic<int> delivered{0}, deliveredWhileOff{0};

protected:
    void DeliverPicture(int pixFormat, const AVFrame* frame) override {
        if (!IsPushing()) ++deliveredWhileOff;
        ++delivered;
        CVirtualCamera::DeliverPicture(pixFormat, frame);
    }
};

}  // namespace

TEST(VirtualCameraDisplay, ScreenPatternReachesTheReceiver) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    ScreenPattern pattern;
    ASSERT_TRUE(pattern.Ok());
    uint16_t base = FreeMediaBasePort(44000);
    ASSERT_NE(base, 0);
    testrx::Config cfg;
    cfg.basePort = base;
    testrx::Receiver rx(cfg);
    ASSERT_TRUE(rx.Start());

    CTerminal pipe(640, 480, 30, 800, 2, 0);
    ASSERT_EQ(pipe.Create("127.0.0.1", "127.0.0.1", base, FEC_METHOD_FIX, 30, 28, 0), 1);
    CountingCamera cam(&pipe, 30);
    EXPECT_EQ(cam.InitVirtualCamera(), 1);
    ASSERT_TRUE(cam.IsOpen());
    // Connected but not sharing: the camera reads, and nothing goes to the pipeline. Its
    // pictures are handled one after another, so once the first one after the push went on has
    // reached the pipeline, those read before it are done with.
    ASSERT_TRUE(WaitFor([&] { return cam.IsVirtualCameraData(); }));
    cam.SetPushVirtualCamera();
    ASSERT_TRUE(WaitFor([&] { return cam.delivered.load() > 0; }));
    EXPECT_EQ(cam.deliveredWhileOff.load(), 0);
    EXPECT_TRUE(WaitFor([&] { return rx.VideoFrames().size() >= 30; }));
    cam.CloseVirtualCamera();
    pipe.Close();
    rx.Stop();  // takes what the closed pipeline sent

    auto pictures = DecodeReceivedVideo(rx);
    ASSERT_GE(pictures.size(), 20u) << rx.GetSummary().ToString();
    const DecodedPicture& p = pictures.back();
    ASSERT_EQ(p.width, 640);
    ASSERT_EQ(p.height, 480);
    // The 16:9 screen fitted at its aspect into the 4:3 picture: black bands above and below,
    // the quarters undistorted (as the desktop grabber's pictures are).
    ExpectScreenPattern(p, true);
}
