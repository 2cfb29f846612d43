/*
 * Resamples packed signed 16-bit PCM with libswresample from one channel count and rate to
 * another. OpenStream stores the parameters and builds the resampler context, and only a
 * successful swr_init sets the open flag. ReSample wraps the caller's block in a frame without
 * copying it and hands it to TransSample, which checks the output room against OutputBound before
 * converting. MaxInputFrames runs the same bound backwards, so a caller can size its pieces. Close
 * frees the context, and the stored parameters stay.
 */
#include "ConversionStreamFFmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "log4z.h"

// Starts closed, with no context and both formats set to packed signed 16-bit.
CConversionStreamFFmpeg::CConversionStreamFFmpeg()
    : m_pSwrCtx(nullptr),
      m_nInChannels(0),
      m_nInRate(0),
      m_nInSampleFmt(AV_SAMPLE_FMT_S16),
      m_nOutChannels(0),
      m_nOutRate(0),
      m_nOutSampleFmt(AV_SAMPLE_FMT_S16),
      m_bInit(0) {
    // The FFmpeg libraries in use register their formats and filters by themselves.
}

CConversionStreamFFmpeg::~CConversionStreamFFmpeg() { Close(); }

bool CConversionStreamFFmpeg::OpenStream(int inChannels, int inRate, int outChannels, int outRate) {
    m_nInChannels = inChannels;
    m_nInRate = inRate;
    m_nInSampleFmt = AV_SAMPLE_FMT_S16;
    m_nOutChannels = outChannels;
    m_nOutRate = outRate;
    m_nOutSampleFmt = AV_SAMPLE_FMT_S16;

    // The parameters above are already stored, and Close keeps them, so the reopen below uses the
    // new ones.
    if (m_bInit || m_pSwrCtx) {
        LOGI("OpenStream failed, please close module first! m_bInit:%d", m_bInit);
        Close();
    }

    m_pSwrCtx = swr_alloc();
    if (!m_pSwrCtx) {
        m_bInit = 0;
        LOGI("OpenStream failed, swr_alloc failed!!");
        return false;
    }

    // Only the channel counts are known; the library's default layout for each count is
    // used (so six channels are down-mixed to two by its defaults). Counts the library
    // cannot describe make the initialisation below fail.
    AVChannelLayout inLayout, outLayout;
    // A count of 2 gives the library's default stereo layout; a count below 1 is passed as 0 and
    // is refused by the check below.
    av_channel_layout_default(&inLayout, inChannels > 0 ? inChannels : 0);
    av_channel_layout_default(&outLayout, outChannels > 0 ? outChannels : 0);
    av_opt_set_chlayout(m_pSwrCtx, "in_chlayout", &inLayout, 0);
    av_opt_set_chlayout(m_pSwrCtx, "out_chlayout", &outLayout, 0);
    // The context's options hold their own copies of the layouts, so the local ones are released
    // at once.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    av_opt_set_int(m_pSwrCtx, "in_sample_rate", inRate, 0);
    av_opt_set_int(m_pSwrCtx, "out_sample_rate", outRate, 0);
    av_opt_set_sample_fmt(m_pSwrCtx, "in_sample_fmt", AV_SAMPLE_FMT_S16, 0);
    av_opt_set_sample_fmt(m_pSwrCtx, "out_sample_fmt", AV_SAMPLE_FMT_S16, 0);

    // Bad counts or rates fail even before swr_init runs. The context then stays allocated but
    // closed until Close or the next OpenStream frees it; the next OpenStream also writes its
    // 'close first' line.
    if (inChannels < 1 || outChannels < 1 || inRate < 1 || outRate < 1 || swr_init(m_pSwrCtx) < 0) {
        m_bInit = 0;
        LOGI("OpenStream failed, swr_init failed!!");
        return false;
    }
    m_bInit = 1;
    return true;
}

bool CConversionStreamFFmpeg::ReSample(int nInBytes, const uint8_t* pIn, uint8_t* pOut, unsigned int& outBytes) {
    // The open flag guarantees at least one input channel, so the division below is never by zero.
    if (!m_bInit) return false;

    AVFrame* frame = av_frame_alloc();
    if (!frame) {
        LOGI("Audio ReSample failed, av_frame_alloc failed!!");
        return false;
    }
    bool ok = false;
    // Frames are the bytes over two per channel, so 3840 bytes of stereo give 960 frames.
    frame->nb_samples = nInBytes > 0 ? nInBytes / (m_nInChannels * 2) : 0;
    // Alignment 1: the block is tightly packed; the library's default alignment would
    // refuse every block whose size is not a multiple of its line alignment.
    if (!pIn || nInBytes < 0 ||
        avcodec_fill_audio_frame(frame, m_nInChannels, AV_SAMPLE_FMT_S16, pIn, nInBytes, 1) < 0) {
        LOGI("Audio ReSample failed, avcodec_fill_audio_frame failed!!");
    } else {
        // The frame only points into pIn, so freeing it below leaves the caller's block alone.
        ok = TransSample(frame, pOut, outBytes) == 0;
    }
    av_frame_free(&frame);
    return ok;
}

int64_t CConversionStreamFFmpeg::OutputBound(int64_t inFrames) const {
    // The delay is what the resampler still holds, in input-rate frames; adding it and rescaling
    // upwards bounds the output. For example, 1000 new frames from 44100 to 48000 with no delay
    // give 1000*48000/44100 = 1088.4, so 1089.
    int64_t delay = swr_get_delay(m_pSwrCtx, m_nInRate);
    return av_rescale_rnd(delay + inFrames, m_nOutRate, m_nInRate, AV_ROUND_UP);
}

int CConversionStreamFFmpeg::TransSample(AVFrame* frame, uint8_t* pOut, unsigned int& outBytes) {
    if (!m_pSwrCtx || !m_bInit) {
        LOGI("Audio ReSample TransSample failed, m_pSwrCtx:%d!!", (int)(intptr_t)m_pSwrCtx);
        return -1;
    }
    const unsigned int room = outBytes;
    int64_t bound = OutputBound(frame->nb_samples);
    // A bound too large for an int byte count is refused outright. Because the comparison below is
    // strict, the output must end before the last byte of the room: 1024 stereo frames (4096
    // bytes) do not fit a room of 4096, but 1023 do.
    int boundBytes = bound > INT32_MAX / 8
                         ? -1
                         : av_samples_get_buffer_size(nullptr, m_nOutChannels, (int)bound,
                                                      AV_SAMPLE_FMT_S16, 1);
    if (boundBytes <= 0 || (unsigned int)boundBytes >= room) {
        LOGI("Audio ReSample failed, Out buff size:%d is not enough:%d!!", (int)room, boundBytes);
        return -1;
    }

    const uint8_t** in;
    const uint8_t* planes[AV_NUM_DATA_POINTERS];
    if (av_sample_fmt_is_planar((AVSampleFormat)m_nInSampleFmt)) {
        for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) planes[i] = frame->extended_data[i];
        in = planes;
    } else {
        // Packed S16 keeps every channel interleaved in the first data plane.
        planes[0] = frame->data[0];
        in = planes;
    }
    uint8_t* out[1] = {pOut};
    // The output capacity is given in frames: the room over two bytes per output channel.
    int got = swr_convert(m_pSwrCtx, out, (int)(room / (unsigned)(m_nOutChannels * 2)), in, frame->nb_samples);
    // A call that yields no frames counts as a failure, also when the resampler keeps the whole
    // block in its delay; outBytes then stays as it came in.
    if (got < 1) {
        LOGI("Audio ReSample failed, swr_convert failed!!");
        return -1;
    }
    int produced = av_samples_get_buffer_size(nullptr, m_nOutChannels, got, AV_SAMPLE_FMT_S16, 1);
    if (produced <= 0 || (unsigned int)produced >= room) {
        LOGI("Audio ReSample failed, Out buff size:%d is not enough:%d!!", (int)room, produced);
        return -1;
    }
    outBytes = (unsigned int)produced;
    return 0;
}

int CConversionStreamFFmpeg::MaxInputFrames(unsigned int roomBytes) const {
    if (!m_bInit || !m_pSwrCtx || m_nOutChannels < 1) return 0;
    const int64_t frameBytes = (int64_t)m_nOutChannels * 2;
    // This is the largest output in frames whose bytes stay below the room: 4096 bytes of stereo
    // give 4095/4 = 1023.
    const int64_t maxOut = ((int64_t)roomBytes - 1) / frameBytes;  // bytes must stay below the room
    if (maxOut < 1) return 0;
    int64_t delay = swr_get_delay(m_pSwrCtx, m_nInRate);
    // The first guess is the rate ratio minus the delay, lowered until the rounded-up bound fits.
    // For example, 1023 frames out from 48000 to 44100 with no delay give 1113, whose bound of
    // 1022.6 rounds to 1023, so 1113 stands.
    int64_t n = maxOut * m_nInRate / m_nOutRate - delay;
    while (n > 0 && OutputBound(n) > maxOut) --n;
    if (n < 0) n = 0;
    return n > INT32_MAX ? INT32_MAX : (int)n;
}

void CConversionStreamFFmpeg::Close() {
    m_bInit = 0;
    if (m_pSwrCtx) swr_free(&m_pSwrCtx);
    m_pSwrCtx = nullptr;
}
