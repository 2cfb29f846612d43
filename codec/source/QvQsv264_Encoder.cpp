/*
 * Supplies the Quick Sync description used by the shared FFmpeg H.264 engine: encoder name, log
 * texts, a zeroed maximum rate, and the private options for the probe and for the real encoder.
 * Both option sets start from the same low-latency list. The real encoder also gets a frame-size
 * cap, the record's profile and preset, trellis off and forced IDR. Option results are not checked
 * here.
 */
#include "QvQsv264_Encoder.h"

#include <cstdio>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "log4z.h"

namespace {

// Synchronous, one frame buffered, no lookahead, bit rate limits on.
const QvOption kLowLatency[] = {
    {"async_depth", "1"}, {"max_dec_frame_buffering", "1"}, {"look_ahead", "0"}, {"bitrate_limit", "1"}};

void SetProbeOptions(AVCodecContext* ctx) {
    QvSetPrivateOptions(ctx, kLowLatency, static_cast<int>(std::size(kLowLatency)));
    // The probe always asks for the baseline profile.
    av_opt_set(ctx->priv_data, "profile", "baseline", 0);
}

void SetOpenOptions(AVCodecContext* ctx, const ExternParams& params, int bitRateKbps, int frameRate) {
    // No single frame larger than six average frames.
    char maxFrame[32];
    // The cap is computed from the open's bit rate and frame rate; see QvQsvMaxFrameSize for the
    // arithmetic.
    std::snprintf(maxFrame, sizeof(maxFrame), "%d", QvQsvMaxFrameSize(bitRateKbps, frameRate));
    QvSetPrivateOptions(ctx, kLowLatency, static_cast<int>(std::size(kLowLatency)));
    av_opt_set(ctx->priv_data, "max_frame_size", maxFrame, 0);
    av_opt_set(ctx->priv_data, "profile", params.nProfile == H264_PROFILE_HIGH ? "high" : "baseline", 0);
    av_opt_set(ctx->priv_data, "trellis", "off", 0);
    av_opt_set(ctx->priv_data, "preset", params.szPreset, 0);
    // Makes a picture submitted as an I picture an IDR picture: key-frame requests rely on it.
    av_opt_set(ctx->priv_data, "forced_idr", "1", 0);
}

void LogEncodeFailure(int ret) {
    char err[128];
    LOGE("avcodec_encode_video2 failed, return:%d %s!", ret, QvAvErrorText(ret, err, sizeof(err)));
}

const FFmpegH264EncoderTraits kTraits = {
    "h264_qsv",
    "Qsv Hardware Enc is support!!",
    "Qsv Hardware Enc is not support!!",
    "avcodec_find_encoder_by_name find qsv failed!",
    "avcodec_open2 for qsv failed, return:%d %s!",
    true,
    SetProbeOptions,
    SetOpenOptions,
    LogEncodeFailure,
};

}  // namespace

int QvQsvMaxFrameSize(int bitRateKbps, int frameRate) {
    // A zero or negative frame rate gives 0 instead of dividing by zero.
    if (frameRate <= 0) return 0;
    const long long bps = static_cast<long long>(bitRateKbps) * 1000;
    // An average frame is bits per second over 8 times the frame rate: 4000 kbps at 25 fps gives
    // 4,000,000 / 200 = 20,000 bytes, so the cap is 120,000.
    return static_cast<int>(6 * (bps / (static_cast<long long>(frameRate) * 8)));
}

const FFmpegH264EncoderTraits* QvQsvEncoderTraits() { return &kTraits; }
