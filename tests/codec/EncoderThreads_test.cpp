// The encoders between threads: the encode thread encodes while another thread asks for
// key frames and finally closes the encoder, as the pipeline's close does.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "CodecTestUtil.h"
#include "FFmpegX264Traits.h"
#include "QvMediaParams.h"
#include "QvX264_Encoder.h"

using namespace codectest;

namespace {

// Encodes 400 pictures on a thread of its own; once 20 came out, this thread asks for key
// frames and closes. After the close every encode gives `closedResult`.
void CloseWhileEncoding(const std::function<int()>& encodeOnce, int closedResult,
                        const std::function<void()>& requestIdr, const std::function<void()>& close) {
    std::atomic<int> encoded{0};
    std::atomic<bool> closed{false};
    std::thread encoder([&] {
        for (int i = 0; i < 400; ++i) {
            const bool wasClosed = closed.load();
            const int n = encodeOnce();
            if (wasClosed) {
                EXPECT_EQ(n, closedResult);
            }
            if (n > 0) ++encoded;
        }
    });
    while (encoded.load() < 20) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) requestIdr();
    close();
    closed = true;
    encoder.join();
    EXPECT_GE(encoded.load(), 20);
}

}  // namespace

TEST(EncoderThreads, X264RequestsAndCloseWhileEncoding) {
    const int w = 96, h = 64;
    CX264_Encoder enc;
    ExternParams ext;
    QvMakeExternParams(&ext, 0, false);
    ASSERT_TRUE(enc.Open(w, h, 25, 300, 5, &ext));
    std::vector<uint8_t> pic, out(w * h * 3);
    std::vector<int> sizes(CX264_Encoder::MAX_NAL_COUNT);
    MakeI420(pic, w, h, 0);
    CloseWhileEncoding(
        [&] { return enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), sizes.data()); }, 0,
        [&] { enc.RequestIdr(); }, [&] { enc.Close(); });
}

TEST(EncoderThreads, EngineRequestsAndCloseWhileEncoding) {
    const int w = 96, h = 64;
    CQvFFmpegH264Encoder enc(&kFFmpegX264Traits);
    ExternParams ext;
    QvMakeExternParams(&ext, 0, true);
    ASSERT_TRUE(enc.Open(w, h, 25, 300, &ext));
    std::vector<uint8_t> out(w * h * 3);
    FFmpegFrame f(w, h, 0);
    CloseWhileEncoding(
        [&] { return enc.Encode(f.f, out.data(), static_cast<int>(out.size()), nullptr, nullptr); }, -1,
        [&] { enc.RequestIdr(); }, [&] { enc.Close(); });
}
