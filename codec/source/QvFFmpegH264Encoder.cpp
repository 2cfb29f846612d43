#include "QvFFmpegH264Encoder.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "QvH264_Codec_Common.h"
#include "log4z.h"

const char* QvAvErrorText(int err, char* buf, int size) {
    av_strerror(err, buf, static_cast<size_t>(size));
    return buf;
}

// Applies each key/value pair to the codec's private options in order; results are not checked, so
// a key the codec lacks leaves the rest applied.
void QvSetPrivateOptions(AVCodecContext* ctx, const QvOption* options, int count) {
    for (int i = 0; i < count; ++i) av_opt_set(ctx->priv_data, options[i].key, options[i].value, 0);
}

namespace {


// The codec's first listed format, or YUV420P when it lists none; Encode then accepts only frames
// in this format.
AVPixelFormat FirstPixelFormat(const AVCodec* codec) {
    return codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
}

}  // namespace

// Starts closed, so Encode, Control and GetInputFormat refuse until Open succeeds.
CQvFFmpegH264Encoder::CQvFFmpegH264Encoder(const FFmpegH264EncoderTraits* traits, IQvClock* clock)
    : m_pTraits(traits),
      m_clock(QvClockOr(clock)),
      m_bClosed(1),
      m_pLock(QvCreateLock()),
      m_ptCtx(nullptr),
      m_ptPacket(nullptr),
      m_llTsOffset(0),
      m_bHaveFirstFrame(false),
      m_unFirstFrameTime(0),
      m_nKeyFrameInterval(10),
      m_nPixFmt(-1),
      m_nWidth(0),
      m_nHeight(0),
      m_unLastKeyReset(0),
      m_tExternParams(),
      m_nFrameRate(0),
      m_nBitRate(0),
      m_bIdrRequest(0) {
    QvDefaultExternParams(&m_tExternParams);
}

CQvFFmpegH264Encoder::~CQvFFmpegH264Encoder() {
    CloseContext();
    QvDestroyLock(m_pLock);
}

// Probes by opening a throwaway 1280x720, 25 fps, 1024000 bit/s context with the traits' probe
// options, then frees it; 1 if the open succeeds.
int CQvFFmpegH264Encoder::IsSupported(const FFmpegH264EncoderTraits* traits) {
    const AVCodec* codec = avcodec_find_encoder_by_name(traits->codecName);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) {
        LOGI("%s", traits->probeUnsupported);
        return 0;
    }
    ctx->codec_id = codec->id;
    ctx->time_base = AVRational{1, 25};
    ctx->pix_fmt = FirstPixelFormat(codec);
    ctx->width = 1280;
    ctx->height = 720;
    ctx->bit_rate = 1024000;
    if (traits->zeroMaxRate) ctx->rc_max_rate = 0;
    if (traits->setProbeOptions) traits->setProbeOptions(ctx);
    const int ret = avcodec_open2(ctx, codec, nullptr);
    avcodec_free_context(&ctx);
    if (ret < 0) {
        LOGI("%s", traits->probeUnsupported);
        return 0;
    }
    LOGI("%s", traits->probeSupported);
    return 1;
}

AVCodecContext* CQvFFmpegH264Encoder::BuildContext(const FFmpegH264EncoderTraits* traits, int width, int height,
                                                   int frameRate, int bitRateKbps, int keyIntervalSec,
                                                   const ExternParams* params) {
    const AVCodec* codec = avcodec_find_encoder_by_name(traits->codecName);
    if (!codec) {
        LOGE("%s", traits->findFailed);
        return nullptr;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) {
        LOGE("%s", traits->findFailed);
        return nullptr;
    }
    // No B frames, so packets come out in the order frames go in.
    ctx->gop_size = QvClampGop(frameRate, keyIntervalSec);
    ctx->max_b_frames = 0;
    ctx->has_b_frames = 0;
    ctx->codec_id = codec->id;
    ctx->time_base = AVRational{1, frameRate > 0 ? frameRate : 25};
    ctx->framerate = AVRational{frameRate > 0 ? frameRate : 25, 1};
    ctx->pix_fmt = FirstPixelFormat(codec);
    ctx->width = width;
    ctx->height = height;
    // Kilobits to bits: 2000 kbit/s gives 2000000.
    ctx->bit_rate = static_cast<int64_t>(bitRateKbps) * 1000;
    if (traits->zeroMaxRate) ctx->rc_max_rate = 0;
    if (traits->setOpenOptions) traits->setOpenOptions(ctx, *params, bitRateKbps, frameRate);
    return ctx;
}

bool CQvFFmpegH264Encoder::Open(int width, int height, int frameRate, int bitRateKbps,
                                const ExternParams* params) {
    CQvMutex guard(m_pLock);
    // Clearing the first-frame time makes timestamps restart from the offset.
    if (!QvCheckEncoderOpen(m_bClosed != 0, params)) return false;
    m_bHaveFirstFrame = false;
    m_unFirstFrameTime = 0;
    return OpenInternal(width, height, frameRate, bitRateKbps, HW_KEY_INTERVAL_SEC, params);
}

bool CQvFFmpegH264Encoder::OpenInternal(int width, int height, int frameRate, int bitRateKbps,
                                        int keyIntervalSec, const ExternParams* params) {
    // Non-positive values are refused before anything is allocated, leaving the encoder closed.
    if (width <= 0 || height <= 0 || frameRate <= 0 || bitRateKbps <= 0) {
        LOGE("%s open with invalid size:%dx%d fps:%d bitrate:%d!", m_pTraits->codecName, width, height, frameRate,
             bitRateKbps);
        return false;
    }
    m_nKeyFrameInterval = keyIntervalSec;
    ExternParams ext = *params;
    // The preset is terminated in the local copy, so the options hook reads a bounded string even
    // when the caller's array is full.
    ext.szPreset[sizeof(ext.szPreset) - 1] = '\0';
    AVCodecContext* ctx =
        BuildContext(m_pTraits, width, height, frameRate, bitRateKbps, keyIntervalSec, &ext);
    if (!ctx) return false;
    const int ret = avcodec_open2(ctx, ctx->codec, nullptr);
    if (ret < 0) {
        char err[128];
        LOGE(m_pTraits->openFailed, ret, QvAvErrorText(ret, err, sizeof(err)));
        avcodec_free_context(&ctx);
        return false;
    }
    m_ptPacket = av_packet_alloc();
    if (!m_ptPacket) {
        LOGE("%s av_packet_alloc failed!", m_pTraits->codecName);
        avcodec_free_context(&ctx);
        return false;
    }
    // State is stored only after both allocations succeed; an earlier return leaves the encoder
    // closed.
    m_ptCtx = ctx;
    m_nPixFmt = ctx->pix_fmt;
    m_nWidth = width;
    m_nHeight = height;
    m_nFrameRate = frameRate;
    m_nBitRate = bitRateKbps;
    m_tExternParams = ext;
    m_unLastKeyReset = 0;
    // A request pending from before the reopen is dropped.
    m_bIdrRequest.store(0);
    m_bClosed = 0;
    return true;
}

bool CQvFFmpegH264Encoder::GetInputFormat(int* pixFmt, int* width, int* height) {
    CQvMutex guard(m_pLock);
    if (m_bClosed) {
        LOGE("Already closed then call GetInputFormat!");
        return false;
    }
    if (pixFmt) *pixFmt = m_nPixFmt;
    if (width) *width = m_nWidth;
    if (height) *height = m_nHeight;
    return true;
}

int CQvFFmpegH264Encoder::Encode(AVFrame* frame, uint8_t* pRetData, int capacity, int64_t* pPts1, int64_t* pPts2) {
    CQvMutex guard(m_pLock);
    if (m_bClosed || !m_ptCtx) {
        LOGE("Already closed then call encode!");
        return -1;
    }
    if (!frame || !pRetData) {
        LOGE("(ptEncFrame == %p) || (pRetData == %p)", static_cast<void*>(frame), static_cast<void*>(pRetData));
        return -1;
    }
    // Frames must match the opened size and pixel format; no conversion happens here.
    if (frame->width != m_ptCtx->width || frame->height != m_ptCtx->height || frame->format != m_ptCtx->pix_fmt) {
        LOGE("Input format %dx%d-%d is invalid(request: %dx%d-%d)!", frame->width, frame->height, frame->format,
             m_ptCtx->width, m_ptCtx->height, m_ptCtx->pix_fmt);
        return -1;
    }
    const uint32_t now = m_clock.NowMs();
    if (!m_bHaveFirstFrame) {
        m_bHaveFirstFrame = true;
        m_unFirstFrameTime = now;
    }
    // Unsigned subtraction keeps the elapsed time right across a wrap of the 32-bit clock: a first
    // frame at 5000 ms and now 5040 ms give pts 40 plus m_llTsOffset.
    const int64_t pts = static_cast<int64_t>(static_cast<uint32_t>(now - m_unFirstFrameTime)) + m_llTsOffset;
    frame->pts = pts;
    if (pPts1) *pPts1 = pts;
    if (pPts2) *pPts2 = pts;

    // A receiver's key-frame request turns this picture into an I picture, which the encoders
    // are opened to make an IDR; the interval timer restarts with it.
    const bool timerDue = static_cast<uint32_t>(now - m_unLastKeyReset) >=
                          static_cast<uint32_t>(m_nKeyFrameInterval) * 1000u;
    const bool requested = m_bIdrRequest.exchange(0) != 0;
    // With a 10 s interval the timer restarts once 10000 ms have passed; only a request sets
    // pict_type to I.
    if (timerDue || requested) m_unLastKeyReset = now;
    frame->pict_type = requested ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

    int ret = avcodec_send_frame(m_ptCtx, frame);
    if (ret == AVERROR(EAGAIN)) {
        // The encoder still holds an earlier packet: that one goes out and this frame is lost,
        // as a frame the encoder could not take never blocks the encode thread.
        ret = 0;
    } else if (ret < 0) {
        m_pTraits->logEncodeFailure(ret);
        return ret;
    }
    ret = avcodec_receive_packet(m_ptCtx, m_ptPacket);
    // No packet yet, or the encoder is drained: 0 bytes.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) {
        m_pTraits->logEncodeFailure(ret);
        return ret;
    }
    int len = 0;
    // A packet not smaller than capacity gives -1 and a filter failure gives 0; either way the
    // packet is unreferenced for the next receive.
    if (m_ptPacket->size >= capacity) {
        LOGE("Output stream buf is too small:%d (%d)!", capacity, m_ptPacket->size);
        len = -1;
    } else if (!AVCFilterNalUnits(m_ptPacket->data, m_ptPacket->size, pRetData, &len, capacity)) {
        LOGE("AVCFilterNalUnits failed!!");
        len = 0;
    }
    av_packet_unref(m_ptPacket);
    return len;
}

bool CQvFFmpegH264Encoder::Control(int width, int height, int frameRate, int bitRateKbps, int keyIntervalSec) {
    CQvMutex guard(m_pLock);
    if (m_bClosed) {
        LOGE("Already closed then call Control!");
        return false;
    }
    // Rebuilds the whole context with the stored extern params; if the reopen fails the encoder
    // stays closed.
    CloseContext();
    const ExternParams ext = m_tExternParams;
    return OpenInternal(width, height, frameRate, bitRateKbps, keyIntervalSec, &ext);
}

void CQvFFmpegH264Encoder::CloseContext() {
    // Both free calls null their pointer, so closing twice frees nothing more.
    m_bClosed = 1;
    avcodec_free_context(&m_ptCtx);
    av_packet_free(&m_ptPacket);
}

void CQvFFmpegH264Encoder::Close() {
    CQvMutex guard(m_pLock);
    CloseContext();
}

void CQvFFmpegH264Encoder::Reset() {
    CQvMutex guard(m_pLock);
    m_bIdrRequest.store(1);
    m_bHaveFirstFrame = false;
    m_unFirstFrameTime = 0;
}
