#include "QvNvi264_Encoder.h"

#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "log4z.h"

namespace {

void SetProbeOptions(AVCodecContext* ctx) {
    static const QvOption kProbe[] = {{"rc", "cbr"},         {"rc-lookahead", "0"}, {"delay", "0"},
                                      {"zerolatency", "1"},  {"strict_gop", "1"},   {"profile", "baseline"}};
    QvSetPrivateOptions(ctx, kProbe, static_cast<int>(std::size(kProbe)));
}

// An option this FFmpeg build does not know is logged and the open goes on without it.
void SetOption(AVCodecContext* ctx, const char* key, const char* value, const char* failMsg) {
    const int ret = av_opt_set(ctx->priv_data, key, value, 0);
    if (ret < 0) LOGE(failMsg, ret);
}

void SetOpenOptions(AVCodecContext* ctx, const ExternParams& params, int, int) {
    SetOption(ctx, "rc", "cbr", "av_opt_set cbr failed:%d!");
    SetOption(ctx, "rc-lookahead", "0", "av_opt_set rc-lookahead failed:%d!");
    SetOption(ctx, "delay", "0", "av_opt_set delay failed:%d!");
    SetOption(ctx, "zerolatency", "1", "av_opt_set zerolatency failed:%d!");
    SetOption(ctx, "strict_gop", "1", "av_opt_set strict_gop failed:%d!");
    if (params.nProfile == H264_PROFILE_HIGH)
        SetOption(ctx, "profile", "high", "av_opt_set profile high failed:%d!");
    else
        SetOption(ctx, "profile", "baseline", "av_opt_set profile baseline failed:%d!");
    // Makes a picture submitted as an I picture an IDR picture: key-frame requests rely on it.
    SetOption(ctx, "forced-idr", "1", "av_opt_set forced-idr failed:%d!");
    // Always the low-latency preset; the record's preset name is kept but not applied.
    SetOption(ctx, "preset", "ll", "av_opt_set preset failed:%d!");
}

void LogEncodeFailure(int ret) { LOGE("avcodec_encode_video2 failed:%d!!!", ret); }

const FFmpegH264EncoderTraits kTraits = {
    "h264_nvenc",
    "Nvi Hardware Enc is support!!",
    "Nvi Hardware Enc is not support!!",
    "avcodec_find_encoder_by_name find h264_nvenc failed!",
    "avcodec_open2 for h264_nvenc failed, return:%d %s!",
    false,
    SetProbeOptions,
    SetOpenOptions,
    LogEncodeFailure,
};

}  // namespace

const FFmpegH264EncoderTraits* QvNviEncoderTraits() { return &kTraits; }
