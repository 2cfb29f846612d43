// The scaler against FFmpeg's own conversion, and its plain-copy and refusal cases.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

#include "CodecTestUtil.h"
#include "GuardedBuffer.h"
#include "LogCapture.h"
#include "QvBmpZoom.h"

using namespace codectest;

namespace {

// A BGR24 desktop-like picture: gradients, blocks and thin text-like lines.
std::vector<uint8_t> MakeBgr(int w, int h) {
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &img[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / w);
            p[1] = static_cast<uint8_t>(y * 255 / h);
            p[2] = static_cast<uint8_t>(((x / 32 + y / 32) & 1) ? 200 : 40);
            if (y % 16 == 3 && x % 64 < 40) p[0] = p[1] = p[2] = 0;
        }
    return img;
}

}  // namespace

// BGR24 to I420 (and a downscale) comes out close to ffmpeg's own command-line conversion.
TEST(BmpZoom, MatchesFfmpegConversion) {
    struct Case {
        int sw, sh, dw, dh;
    } cases[] = {{640, 360, 640, 360}, {640, 360, 320, 180}};
    TempDir dir;
    for (const auto& c : cases) {
        const auto src = MakeBgr(c.sw, c.sh);
        CQvBmpZoom zoom;
        ASSERT_TRUE(zoom.Create(c.sw, c.sh, AV_PIX_FMT_BGR24, c.dw, c.dh, AV_PIX_FMT_YUV420P, true));
        std::vector<uint8_t> ours(static_cast<size_t>(c.dw) * c.dh * 3 / 2 + 16, 0xCD);
        ASSERT_TRUE(zoom.Zoom(src.data(), ours.data(), c.sw, c.sh, c.dw, c.dh));
        for (size_t i = ours.size() - 16; i < ours.size(); ++i) ASSERT_EQ(ours[i], 0xCD);  // nothing past the picture
        ours.resize(ours.size() - 16);

        ASSERT_TRUE(WriteFile(dir.File("in.bgr"), src));
        int status = -1;
        RunCommand("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgr24 -s " + std::to_string(c.sw) + "x" +
                       std::to_string(c.sh) + " -i '" + dir.File("in.bgr") + "' -sws_flags lanczos -s " +
                       std::to_string(c.dw) + "x" + std::to_string(c.dh) + " -pix_fmt yuv420p -f rawvideo '" +
                       dir.File("ref.yuv") + "'",
                   &status);
        ASSERT_EQ(status, 0);
        const auto ref = ReadFile(dir.File("ref.yuv"));
        ASSERT_EQ(ref.size(), ours.size());
        const size_t ySize = static_cast<size_t>(c.dw) * c.dh;
        EXPECT_GT(Psnr(ours.data(), ref.data(), ySize), 40.0) << c.dw << "x" << c.dh;
        EXPECT_GT(Psnr(ours.data() + ySize, ref.data() + ySize, ySize / 2), 35.0) << c.dw << "x" << c.dh;
    }
}

TEST(BmpZoom, PlainCopiesAndRefusals) {
    LogCapture log;
    const int w = 1280, h = 720;
    struct Case {
        AVPixelFormat fmt;
        size_t bytes;
    } cases[] = {{AV_PIX_FMT_BGR24, 2764800}, {AV_PIX_FMT_RGB24, 2764800}, {AV_PIX_FMT_YUV420P, 1382400}};
    std::vector<uint8_t> src(2764800), dst(2764800 + 8);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 31 + 7);
    for (const auto& c : cases) {
        CQvBmpZoom zoom;
        std::fill(dst.begin(), dst.end(), 0xCD);
        EXPECT_FALSE(zoom.Zoom(src.data(), dst.data(), w, h, w, h));  // before create: nothing written
        EXPECT_EQ(dst[0], 0xCD);
        ASSERT_TRUE(zoom.Create(w, h, c.fmt, w, h, c.fmt, true));
        ASSERT_TRUE(zoom.Zoom(src.data(), dst.data(), w, h, w, h));
        EXPECT_EQ(0, std::memcmp(src.data(), dst.data(), c.bytes));
        EXPECT_EQ(dst[c.bytes], 0xCD);
        // Sizes other than the created ones are refused rather than read or written.
        EXPECT_FALSE(zoom.Zoom(src.data(), dst.data(), w, h, w * 2, h));
        // Create again releases the earlier context (ASan's leak check sees to that).
        ASSERT_TRUE(zoom.Create(w, h, c.fmt, w / 2, h / 2, AV_PIX_FMT_YUV420P, false));
        EXPECT_TRUE(zoom.Zoom(src.data(), dst.data(), w, h, w / 2, h / 2));
        zoom.Destroy();
        EXPECT_FALSE(zoom.Zoom(src.data(), dst.data(), w, h, w / 2, h / 2));
        zoom.Destroy();  // harmless twice
    }
    EXPECT_TRUE(log.Contains("differs from created"));
}

TEST(BmpZoom, ZoomFrameFromAvFrame) {
    LogCapture log;
    CQvBmpZoom zoom;
    uint8_t out[64 * 48 * 3 / 2];
    EXPECT_FALSE(zoom.ZoomFrame(nullptr, 64, 48, out));
    EXPECT_TRUE(log.Contains("pAVFrameSrc is null!"));

    AVFrame* f = av_frame_alloc();
    f->width = 128;
    f->height = 96;
    f->format = AV_PIX_FMT_YUV420P;
    ASSERT_GE(av_frame_get_buffer(f, 32), 0);  // padded line sizes, as decoders deliver
    for (int p = 0; p < 3; ++p) {
        const int rows = p ? 48 : 96;
        for (int r = 0; r < rows; ++r) memset(f->data[p] + r * f->linesize[p], p == 0 ? 180 : 128, f->linesize[p]);
    }
    EXPECT_FALSE(zoom.ZoomFrame(f, 64, 48, out));
    EXPECT_TRUE(log.Contains("m_ptAVFrameDes:0 m_ptImgConvertCtx:0 m_bCreated:0 is invalid!"));
    ASSERT_TRUE(zoom.Create(128, 96, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_YUV420P, false));
    ASSERT_TRUE(zoom.ZoomFrame(f, 64, 48, out));
    EXPECT_NEAR(out[0], 180, 2);
    EXPECT_NEAR(out[64 * 48], 128, 2);
    f->format = AV_PIX_FMT_YUVJ420P;  // the same planes, full range: taken
    EXPECT_TRUE(zoom.ZoomFrame(f, 64, 48, out));
    f->format = AV_PIX_FMT_NV12;  // other planes than created: refused
    EXPECT_FALSE(zoom.ZoomFrame(f, 64, 48, out));
    f->format = AV_PIX_FMT_YUV420P;
    f->width = 256;  // a frame of another size than created is refused
    EXPECT_FALSE(zoom.ZoomFrame(f, 64, 48, out));
    av_frame_free(&f);
}

TEST(BmpZoom, SaveJpegFileReadableByFfprobe) {
    TempDir dir;
    std::vector<uint8_t> pic;
    MakeI420(pic, 160, 120, 0);
    const std::string path = dir.File("shot.jpg");
    ASSERT_TRUE(CQvBmpZoom::SaveJpegFile(path.c_str(), pic.data(), 160, 120));
    const std::string probe = RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height "
                                         "-of default=nw=1 '" + path + "'");
    EXPECT_EQ(ProbeValue(probe, "codec_name"), "mjpeg") << probe;
    EXPECT_EQ(ProbeValue(probe, "width"), "160");
    LogCapture log;
    EXPECT_FALSE(CQvBmpZoom::SaveJpegFile(dir.File("no/such/dir.jpg").c_str(), pic.data(), 160, 120));
    EXPECT_TRUE(log.Contains("Couldn't open output jpeg file"));
}

// A caller's picture may end exactly where its memory ends: scaling reads none of the bytes
// behind it (a guard page behind the last row turns any such read into a crash).
TEST(BmpZoom, PictureEndingAtAGuardPageIsNotReadPast) {
    struct Case {
        int w, h, fmt, dw, dh;
    } cases[] = {
        {640, 480, AV_PIX_FMT_BGR24, 320, 240},
        {1366, 768, AV_PIX_FMT_BGR24, 1280, 720},
        {642, 482, AV_PIX_FMT_YUV420P, 320, 240},
    };
    for (const auto& c : cases) {
        const size_t bytes = static_cast<size_t>(av_image_get_buffer_size(static_cast<AVPixelFormat>(c.fmt), c.w, c.h, 1));
        GuardedBuffer guarded(bytes);
        uint8_t* src = guarded.data();
        ASSERT_NE(src, nullptr);
        for (size_t i = 0; i < bytes; ++i) src[i] = static_cast<uint8_t>(i * 13);
        std::vector<uint8_t> out(static_cast<size_t>(c.dw) * c.dh * 3 / 2);
        CQvBmpZoom zoom;
        ASSERT_TRUE(zoom.Create(c.w, c.h, c.fmt, c.dw, c.dh, AV_PIX_FMT_YUV420P, true));
        EXPECT_TRUE(zoom.Zoom(src, out.data(), c.w, c.h, c.dw, c.dh)) << c.w << "x" << c.h;
    }
}

// The same for a region of such a picture that starts at x > 0 and reaches its last row: its
// rows are the picture's stride apart, and the last one ends x pixels before the picture.
// The result equals scaling a packed copy of the region (even widths: for an odd one the
// scaler's chroma takes in the pixel after the row, which differs between the two).
TEST(BmpZoom, RegionReachingTheLastRowOfAGuardedPictureIsNotReadPast) {
    struct Case {
        int w, h, x, y, rw, rh, dw, dh;
    } cases[] = {
        {640, 480, 100, 80, 540, 400, 320, 240},
        {1366, 768, 1, 0, 1364, 768, 640, 360},
        {800, 600, 799 - 63, 600 - 48, 64, 48, 32, 24},
    };
    for (const auto& c : cases) {
        const size_t stride = static_cast<size_t>(c.w) * 3, bytes = stride * c.h;
        GuardedBuffer guarded(bytes);
        uint8_t* pic = guarded.data();
        ASSERT_NE(pic, nullptr);
        for (size_t i = 0; i < bytes; ++i) pic[i] = static_cast<uint8_t>(i * 13 + i / stride);
        const uint8_t* region = pic + static_cast<size_t>(c.y) * stride + static_cast<size_t>(c.x) * 3;
        std::vector<uint8_t> packed;
        for (int r = 0; r < c.rh; ++r)
            packed.insert(packed.end(), region + r * stride, region + r * stride + static_cast<size_t>(c.rw) * 3);

        CQvBmpZoom zoom;
        ASSERT_TRUE(zoom.Create(c.rw, c.rh, AV_PIX_FMT_BGR24, c.dw, c.dh, AV_PIX_FMT_YUV420P, true));
        const size_t ySize = static_cast<size_t>(c.dw) * c.dh;
        std::vector<uint8_t> strided(ySize * 3 / 2), expected(ySize * 3 / 2);
        uint8_t* dst[4] = {strided.data(), strided.data() + ySize, strided.data() + ySize * 5 / 4, nullptr};
        const int dstStride[4] = {c.dw, c.dw / 2, c.dw / 2, 0};
        EXPECT_TRUE(zoom.ZoomStrided(region, static_cast<int>(stride), dst, dstStride)) << c.x << "," << c.y;
        ASSERT_TRUE(zoom.Zoom(packed.data(), expected.data(), c.rw, c.rh, c.dw, c.dh));
        EXPECT_EQ(strided, expected) << c.x << "," << c.y;
    }
}
