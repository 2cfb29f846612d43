// The hardware encoders. This machine has neither Quick Sync nor NVENC: their probes and
// opens must fail cleanly, leaving x264 to encode. Encode's own checks run through the same
// engine with an encoder that opens here, FFmpeg's libx264.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "CodecTestUtil.h"
#include "FFmpegX264Traits.h"
#include "LogCapture.h"
#include "QvFFmpegH264Encoder.h"
#include "QvNvi264_Encoder.h"
#include "QvQsv264_Encoder.h"
#include "QvX264_Encoder.h"

using namespace codectest;

TEST(HwEncoders, ProbesAndOpensFailCleanlyAndX264Remains) {
    LogCapture log;
    EXPECT_EQ(CQsv264_Encoder::IsSupported(), 0);
    EXPECT_TRUE(log.Contains("Qsv Hardware Enc is not support!!"));
    EXPECT_EQ(CNvi264_Encoder::IsSupported(), 0);
    EXPECT_TRUE(log.Contains("Nvi Hardware Enc is not support!!"));

    ExternParams ext;
    QvMakeExternParams(&ext, 5, true);
    CQsv264_Encoder qsv;
    CNvi264_Encoder nvi;
    EXPECT_FALSE(qsv.Open(1280, 720, 25, 4000, &ext));
    EXPECT_TRUE(log.Contains("avcodec_open2 for qsv failed, return:"));
    EXPECT_FALSE(nvi.Open(1280, 720, 25, 4000, &ext));
    EXPECT_TRUE(log.Contains("avcodec_open2 for h264_nvenc failed, return:"));
    // NVENC knows every option it is given: no option failure was logged.
    EXPECT_FALSE(log.Contains("av_opt_set"));

    // Both stay closed and refuse their work.
    int fmt = 0, w = 0, h = 0;
    EXPECT_FALSE(qsv.GetInputFormat(&fmt, &w, &h));
    EXPECT_TRUE(log.Contains("Already closed then call GetInputFormat!"));
    FFmpegFrame frame(1280, 720, 0);
    std::vector<uint8_t> out(1280 * 720 * 3);
    EXPECT_EQ(nvi.Encode(frame.f, out.data(), static_cast<int>(out.size()), nullptr, nullptr), -1);
    EXPECT_TRUE(log.Contains("Already closed then call encode!"));
    EXPECT_FALSE(nvi.Control(640, 480, 25, 1000, 3));
    EXPECT_TRUE(log.Contains("Already closed then call Control!"));

    // The fallback: x264 opens and encodes the same picture.
    CX264_Encoder x264;
    ExternParams xext;
    QvMakeExternParams(&xext, 5, false);
    ASSERT_TRUE(x264.Open(1280, 720, 25, 4000, 5, &xext));
    std::vector<int> sizes(CX264_Encoder::MAX_NAL_COUNT);
    EXPECT_GT(x264.Encode(frame.pic.data(), out.data(), static_cast<int>(out.size()), sizes.data()), 0);
}

// The real options on the real encoder classes, read back from their contexts.
TEST(HwEncoders, ContextOptions) {
    struct Case {
        int kbps, fps, quality;
        const char* maxFrame;
        int profile;  // FFmpeg's profile constant of the qsv/nvenc option tables
    } cases[] = {{4000, 25, 5, "120000", FF_PROFILE_H264_HIGH}, {1024, 30, 0, "25596", FF_PROFILE_H264_BASELINE}};
    for (const auto& c : cases) {
        EXPECT_EQ(std::to_string(QvQsvMaxFrameSize(c.kbps, c.fps)), c.maxFrame);
        ExternParams ext;
        QvMakeExternParams(&ext, c.quality, true);
        AVCodecContext* q = CQvFFmpegH264Encoder::BuildContext(CQsv264_Encoder::Traits(), 1280, 720, c.fps, c.kbps,
                                                               3, &ext);
        ASSERT_NE(q, nullptr);
        int64_t v = 0;
        ASSERT_GE(av_opt_get_int(q->priv_data, "max_frame_size", 0, &v), 0);
        EXPECT_EQ(std::to_string(v), c.maxFrame);
        ASSERT_GE(av_opt_get_int(q->priv_data, "profile", 0, &v), 0);
        EXPECT_EQ(v, c.profile);
        ASSERT_GE(av_opt_get_int(q->priv_data, "async_depth", 0, &v), 0);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(q->gop_size, c.fps * 3);
        EXPECT_EQ(q->max_b_frames, 0);
        EXPECT_EQ(q->bit_rate, c.kbps * 1000LL);
        EXPECT_EQ(q->time_base.den, c.fps);
        avcodec_free_context(&q);

        AVCodecContext* n = CQvFFmpegH264Encoder::BuildContext(CNvi264_Encoder::Traits(), 1280, 720, c.fps, c.kbps,
                                                               3, &ext);
        ASSERT_NE(n, nullptr);
        ASSERT_GE(av_opt_get_int(n->priv_data, "forced-idr", 0, &v), 0);
        EXPECT_EQ(v, 1);
        ASSERT_GE(av_opt_get_int(n->priv_data, "zerolatency", 0, &v), 0);
        EXPECT_EQ(v, 1);
        ASSERT_GE(av_opt_get_int(n->priv_data, "delay", 0, &v), 0);
        EXPECT_EQ(v, 0);
        avcodec_free_context(&n);
    }
}

TEST(HwEncoders, EncodeChecksThroughTheEngine) {
    LogCapture log;
    SimClock clock;
    const int w = 320, h = 240;
    ExternParams ext;
    QvMakeExternParams(&ext, 0, true);
    CQvFFmpegH264Encoder enc(&kFFmpegX264Traits, &clock);
    EXPECT_FALSE(enc.Open(w, h, 25, 800, nullptr));
    EXPECT_TRUE(log.Contains("pExternParams is invalid NULL!"));
    ASSERT_TRUE(enc.Open(w, h, 25, 800, &ext));
    EXPECT_FALSE(enc.Open(w, h, 25, 800, &ext));
    EXPECT_TRUE(log.Contains("Already opened then call open, should closed first!"));
    int fmt = -1, fw = 0, fh = 0;
    ASSERT_TRUE(enc.GetInputFormat(&fmt, &fw, &fh));
    EXPECT_EQ(fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(fw, w);
    EXPECT_EQ(fh, h);

    std::vector<uint8_t> out(w * h * 3);
    const int cap = static_cast<int>(out.size());
    // Wrong size, wrong format, null arguments: refused, nothing encoded.
    {
        FFmpegFrame other(w * 2, h, 0);
        EXPECT_EQ(enc.Encode(other.f, out.data(), cap, nullptr, nullptr), -1);
        EXPECT_TRUE(log.Contains("Input format 640x240-0 is invalid(request: 320x240-0)!"));
        FFmpegFrame nv(w, h, 0);
        nv.f->format = AV_PIX_FMT_NV12;
        EXPECT_EQ(enc.Encode(nv.f, out.data(), cap, nullptr, nullptr), -1);
        EXPECT_EQ(enc.Encode(nullptr, out.data(), cap, nullptr, nullptr), -1);
        EXPECT_EQ(enc.Encode(nv.f, nullptr, cap, nullptr, nullptr), -1);
    }

    // Pictures: the first is an IDR; nothing of SEI, delimiter or filler comes out; a
    // key-frame request marks the next picture, which comes out as an IDR.
    std::vector<std::vector<uint8_t>> units;
    std::vector<int64_t> pts;
    for (int i = 0; i < 12; ++i) {
        if (i == 7) enc.RequestIdr();
        FFmpegFrame f(w, h, i);
        int64_t p1 = -1, p2 = -1;
        const int n = enc.Encode(f.f, out.data(), cap, &p1, &p2);
        ASSERT_GT(n, 0) << i;
        EXPECT_EQ(p1, p2);
        pts.push_back(p1);
        units.emplace_back(out.begin(), out.begin() + n);
        clock.Advance(40);
    }
    EXPECT_FALSE(enc.IdrRequested());
    for (size_t i = 0; i < units.size(); ++i) {
        const auto nals = SplitNals(units[i].data(), units[i].size());
        EXPECT_EQ(HasNalType(nals, 5), i == 0 || i == 7) << i;
        EXPECT_FALSE(HasNalType(nals, 6)) << i;
        EXPECT_FALSE(HasNalType(nals, 9)) << i;
        EXPECT_FALSE(HasNalType(nals, 12)) << i;
        if (i == 0 || i == 7) {
            EXPECT_EQ(nals[0].type, 7) << i;  // SPS then PPS in front of the IDR
            EXPECT_EQ(nals[1].type, 8) << i;
        }
        EXPECT_EQ(pts[i], static_cast<int64_t>(i) * 40);  // milliseconds since the first picture
    }
    // The stream decodes.
    TempDir dir;
    std::vector<uint8_t> all;
    for (const auto& u : units) all.insert(all.end(), u.begin(), u.end());
    ASSERT_TRUE(WriteFile(dir.File("hw.h264"), all));
    int status = -1;
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i '" + dir.File("hw.h264") + "' -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);

    enc.Close();
    EXPECT_EQ(enc.Encode(FFmpegFrame(w, h, 0).f, out.data(), cap, nullptr, nullptr), -1);
}

// Output capacity: a buffer exactly as large as the packet is refused. The encoder is
// deterministic, so a second run meets the same packet sizes as the first.
TEST(HwEncoders, OutputBufferAsLargeAsPacketRefused) {
    const int w = 160, h = 128;
    ExternParams ext;
    QvMakeExternParams(&ext, 0, true);
    std::vector<int> rawSizes;
    {
        // The raw packet sizes, from FFmpeg directly with the same context.
        AVCodecContext* ctx = CQvFFmpegH264Encoder::BuildContext(&kFFmpegX264Traits, w, h, 25, 300, 3, &ext);
        ASSERT_NE(ctx, nullptr);
        ASSERT_GE(avcodec_open2(ctx, ctx->codec, nullptr), 0);
        AVPacket* pkt = av_packet_alloc();
        for (int i = 0; i < 3; ++i) {
            FFmpegFrame f(w, h, i);
            f.f->pts = i * 40;
            ASSERT_GE(avcodec_send_frame(ctx, f.f), 0);
            ASSERT_GE(avcodec_receive_packet(ctx, pkt), 0);
            rawSizes.push_back(pkt->size);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    LogCapture log;
    SimClock clock;
    CQvFFmpegH264Encoder enc(&kFFmpegX264Traits, &clock);
    ASSERT_TRUE(enc.Open(w, h, 25, 300, &ext));
    std::vector<uint8_t> out(w * h * 3, 0xEE);
    for (int i = 0; i < 3; ++i) {
        FFmpegFrame f(w, h, i);
        const int cap = i == 2 ? rawSizes[2] : static_cast<int>(out.size());
        const int n = enc.Encode(f.f, out.data(), cap, nullptr, nullptr);
        if (i < 2) {
            EXPECT_GT(n, 0);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_TRUE(log.Contains("Output stream buf is too small:" + std::to_string(rawSizes[2]) + " (" +
                                     std::to_string(rawSizes[2]) + ")!"));
        }
        clock.Advance(40);
    }
}
