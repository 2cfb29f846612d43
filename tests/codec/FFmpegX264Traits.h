// FFmpeg's libx264 as a stand-in for the hardware encoders (it opens on every machine),
// and an AVFrame over a tightly packed I420 picture, as the encode thread lays it out.
#pragma once

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "CodecTestUtil.h"
#include "QvFFmpegH264Encoder.h"
#include "log4z.h"

namespace codectest {

inline void X264ProbeOptions(AVCodecContext*) {}

inline void X264OpenOptions(AVCodecContext* ctx, const ExternParams& params, int, int) {
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
    // A delimiter in every access unit, and x264's SEI in the first, for the filter to remove.
    av_opt_set(ctx->priv_data, "x264-params", "aud=1:keyint=1000:scenecut=0", 0);
    av_opt_set(ctx->priv_data, "profile", params.nProfile == H264_PROFILE_HIGH ? "high" : "baseline", 0);
}

inline void X264LogFailure(int ret) { LOGE("libx264 encode failed:%d", ret); }

inline const FFmpegH264EncoderTraits kFFmpegX264Traits = {
    "libx264", "x264 ok", "x264 not ok", "find libx264 failed!", "avcodec_open2 for libx264 failed, return:%d %s!",
    false,     X264ProbeOptions, X264OpenOptions, X264LogFailure,
};

// An AVFrame over a tightly packed I420 picture, as the encode thread lays it out.
struct FFmpegFrame {
    std::vector<uint8_t> pic;
    AVFrame* f = av_frame_alloc();
    FFmpegFrame(int w, int h, int n) {
        MakeI420(pic, w, h, n);
        av_image_fill_arrays(f->data, f->linesize, pic.data(), AV_PIX_FMT_YUV420P, w, h, 1);
        f->width = w;
        f->height = h;
        f->format = AV_PIX_FMT_YUV420P;
    }
    ~FFmpegFrame() { av_frame_free(&f); }
    FFmpegFrame(const FFmpegFrame&) = delete;
    FFmpegFrame& operator=(const FFmpegFrame&) = delete;
};

}  // namespace codectest
