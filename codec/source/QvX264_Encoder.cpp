/*
 * Encodes I420 pictures to H.264 with x264, with every public call serialised on m_pLock. Open
 * checks its arguments and hands over to OpenInternal, which builds x264 parameters from the
 * preset, profile and rate settings and opens the encoder. Encode points x264's picture at the
 * caller's buffer and stamps a timestamp from the clock's milliseconds since the first picture. It
 * forces an IDR by timer or on request, then copies the NAL units into the caller's buffer.
 * Control reopens with new settings using the stored ExternParams, and Reset asks for an IDR and
 * restarts the timestamp origin.
 */
#include "QvX264_Encoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "log4z.h"

namespace {

// x264's own warnings and errors go to the log instead of stderr.
void X264Log(void*, int level, const char* fmt, va_list args) {
    // Longer messages are cut to 511 characters, and one trailing newline is removed.
    char line[512];
    vsnprintf(line, sizeof(line), fmt, args);
    const size_t n = strlen(line);
    if (n && line[n - 1] == '\n') line[n - 1] = '\0';
    // In x264, lower levels are more severe, so errors map to LOGE and everything else that passes
    // i_log_level maps to LOGW.
    if (level <= X264_LOG_ERROR)
        LOGE("x264: %s", line);
    else
        LOGW("x264: %s", line);
}

}  // namespace

// The context is owned through a unique_ptr, and picIn is reused for every Encode call.
struct X264Context {
    x264_t* x264;
    x264_picture_t picIn;
    x264_param_t param;
};

// The encoder starts out closed, and the key-frame timer defaults to 10 seconds until the first
// Open.
CX264_Encoder::CX264_Encoder(IQvClock* clock)
    : m_clock(QvClockOr(clock)),
      m_bClosed(1),
      m_pLock(QvCreateLock()),
      m_ptCtx(std::make_unique<X264Context>()),
      m_llTsOffset(0),
      m_bHaveFirstFrame(false),
      m_unFirstFrameTime(0),
      m_nKeyFrameInterval(10),
      m_unLastIdrTime(0),
      m_tExternParams(),
      m_bKeepStartCodes(1),
      m_b90kHz(0),
      m_bIdrRequest(0) {
    QvDefaultExternParams(&m_tExternParams);
}

CX264_Encoder::~CX264_Encoder() {
    // An owner that forgot to close must not leak the encoder and its threads.
    CloseHandle();
    // The context is released before the lock is destroyed, and the destructor calls CloseHandle
    // without taking the lock.
    m_ptCtx.reset();
    QvDestroyLock(m_pLock);
}

bool CX264_Encoder::Open(int width, int height, int frameRate, int bitRate, int keyIntervalSec,
                         const ExternParams* params) {
    CQvMutex guard(m_pLock);
    if (!QvCheckEncoderOpen(m_bClosed != 0, params)) return false;
    // The timestamp origin restarts on Open only. Control reaches OpenInternal directly, so it
    // keeps the origin.
    m_bHaveFirstFrame = false;
    m_unFirstFrameTime = 0;
    return OpenInternal(width, height, frameRate, bitRate, keyIntervalSec, params);
}

bool CX264_Encoder::OpenInternal(int width, int height, int frameRate, int bitRate,
                                 int keyIntervalSec, const ExternParams* params) {
    // Width and height must be even because the I420 chroma planes are half size in each
    // direction.
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1) || frameRate <= 0 || bitRate <= 0) {
        LOGE("x264 open with invalid size:%dx%d fps:%d bitrate:%d!", width, height, frameRate, bitRate);
        return false;
    }
    x264_param_t* p = &m_ptCtx->param;
    const int gop = QvClampGop(frameRate, keyIntervalSec);
    // The raw seconds are kept for Encode's wall-clock timer, while gop from QvClampGop becomes
    // x264's i_keyint_max.
    m_nKeyFrameInterval = keyIntervalSec;

    ExternParams ext = *params;
    // The copied preset is forced to end in a terminator, and an empty preset falls back to
    // "slow".
    ext.szPreset[sizeof(ext.szPreset) - 1] = '\0';
    const char* preset = ext.szPreset[0] ? ext.szPreset : "slow";
    if (x264_param_default_preset(p, preset, "zerolatency") < 0) {
        LOGE("x264_param_default_preset failed with preset:%s!", preset);
        return false;
    }
    p->pf_log = X264Log;
    p->i_log_level = X264_LOG_WARNING;
    p->i_level_idc = ext.nLevel;
    if (ext.nProfile == H264_PROFILE_BASELINE) {
        x264_param_apply_profile(p, "baseline");
        p->i_frame_reference = 1;
    } else {
        x264_param_apply_profile(p, "high");
        p->analyse.b_transform_8x8 = 1;
        p->b_cabac = 1;
        p->i_bframe = 0;
        p->i_frame_reference = 2;
    }
    // When B-frames remain enabled, 1000 is added to every pts. Otherwise the offset is 0.
    m_llTsOffset = p->i_bframe ? 1000 : 0;
    if (ext.nVbv) {
        p->rc.f_rate_tolerance = 0.1f;
        // The VBV cap is 95% of the target, so a bitRate of 2000 gives 1900 for both the maximum
        // rate and the buffer size.
        const int vbv = static_cast<int>(static_cast<float>(bitRate) * 0.95f);
        p->rc.i_vbv_max_bitrate = vbv;
        p->rc.i_vbv_buffer_size = vbv;
        p->rc.f_vbv_buffer_init = 0.5f;
        p->rc.f_ip_factor = 1.0f;
    }
    p->i_threads = 1;
    p->b_sliced_threads = 0;
    p->i_width = width;
    p->i_height = height;
    p->i_csp = X264_CSP_I420;
    p->i_fps_num = static_cast<uint32_t>(frameRate);
    p->i_fps_den = 1;
    p->i_keyint_min = 4;
    p->i_keyint_max = gop;
    p->analyse.intra = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16 |
                       X264_ANALYSE_PSUB8x8 | X264_ANALYSE_BSUB16x16;
    p->i_slice_max_size = SLICE_MAX_SIZE;
    // SPS and PPS are repeated with each key frame, so a receiver can start decoding at any IDR.
    p->b_repeat_headers = 1;
    p->analyse.i_weighted_pred = 0;
    p->rc.i_lookahead = 0;
    p->rc.b_stat_read = 0;
    p->rc.b_stat_write = 0;
    p->rc.i_bitrate = bitRate;
    p->rc.i_rc_method = X264_RC_ABR;
    p->rc.i_qp_min = 15;
    p->rc.i_qp_max = 45;
    // With scene-cut detection off, IDRs come only from the GOP limit, the timer or a request.
    p->i_scenecut_threshold = 0;

    // These parameters are stored so that Control can reopen with them.
    m_tExternParams = ext;

    m_ptCtx->x264 = x264_encoder_open(p);
    if (!m_ptCtx->x264) {
        LOGE("x264_encoder_open failed!");
        return false;
    }
    x264_picture_init(&m_ptCtx->picIn);
    m_ptCtx->picIn.img.i_csp = X264_CSP_I420;
    m_ptCtx->picIn.img.i_plane = 3;
    m_bKeepStartCodes = 1;
    m_b90kHz = 0;
    // m_bClosed is cleared only after x264_encoder_open succeeds, so a failed open leaves Encode
    // returning 0.
    m_bClosed = 0;
    m_unLastIdrTime = 0;
    m_bIdrRequest.store(0);
    return true;
}

int CX264_Encoder::Encode(const uint8_t* data, uint8_t* pRetData, int nRetCapacity, int* pNalSizes,
                          int64_t* pOutPts, int64_t* pOutDts) {
    CQvMutex guard(m_pLock);
    if (m_bClosed || !m_ptCtx->x264) return 0;
    if (!data || !pRetData) {
        LOGE(" (data == %p) || (pRetData == %p)", static_cast<const void*>(data),
             static_cast<void*>(pRetData));
        return -1;
    }
    const int w = m_ptCtx->param.i_width;
    const int h = m_ptCtx->param.i_height;
    x264_picture_t* pic = &m_ptCtx->picIn;
    // The buffer is read as packed I420. For 640x480, Y occupies 307200 bytes, U starts at 307200,
    // V starts at 384000, and the frame totals 460800 bytes.
    pic->img.plane[0] = const_cast<uint8_t*>(data);
    pic->img.plane[1] = const_cast<uint8_t*>(data) + w * h;
    pic->img.plane[2] = const_cast<uint8_t*>(data) + w * h * 5 / 4;
    pic->img.i_stride[0] = w;
    pic->img.i_stride[1] = w / 2;
    pic->img.i_stride[2] = w / 2;
    // When given, pNalSizes must hold MAX_NAL_COUNT ints.
    if (pNalSizes) std::memset(pNalSizes, 0, sizeof(int) * MAX_NAL_COUNT);

    const uint32_t now = m_clock.NowMs();
    // The first picture after Open or Reset sets the origin, so its pts is just m_llTsOffset.
    if (!m_bHaveFirstFrame) {
        m_bHaveFirstFrame = true;
        m_unFirstFrameTime = now;
    }
    pic->i_pts = PtsAt(now);

    // Besides x264's own GOP limit, a key frame is forced every interval of wall-clock time
    // so that a receiver joining late never waits long when the frame rate sags.
    const bool timerDue = static_cast<uint32_t>(now - m_unLastIdrTime) >=
                          static_cast<uint32_t>(m_nKeyFrameInterval) * 1000u;
    // Any forced IDR answers a pending request too: the request is taken whatever forces it,
    // or the next picture would be a second IDR.
    const bool requested = m_bIdrRequest.exchange(0) != 0;
    if (timerDue || requested) {
        m_unLastIdrTime = now;
        pic->i_type = X264_TYPE_IDR;
    } else {
        pic->i_type = X264_TYPE_AUTO;
    }

    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t picOut;
    const int ret = x264_encoder_encode(m_ptCtx->x264, &nals, &nalCount, pic, &picOut);
    if (ret < 0) {
        LOGE("x264_encoder_encode failed return:%d", ret);
        return -1;
    }
    // x264 starts an IDR on its own when its GOP limit is reached (the first picture, and
    // every frame rate x interval pictures): that IDR restarts the timer as well, or at
    // about the frame rate the two would fall due on neighbouring pictures.
    if (ret > 0 && picOut.b_keyframe) m_unLastIdrTime = now;
    // A picture can produce no NAL units, and that case returns 0.
    if (nalCount <= 0 || !nals) return 0;
    if (nalCount > MAX_NAL_COUNT) {
        LOGE("More than unMaxBlkCnt:%d num of NALUs:%d \t\t\t\tgenerated by encoder!", MAX_NAL_COUNT,
             nalCount);
        // NAL units beyond MAX_NAL_COUNT are dropped.
        nalCount = MAX_NAL_COUNT;
    }

    int total = 0;
    for (int i = 0; i < nalCount; ++i) {
        const uint8_t* payload = nals[i].p_payload;
        int len = nals[i].i_payload;
        // OpenInternal sets m_bKeepStartCodes to 1, so payloads keep their start codes. Otherwise
        // the start code is stripped, and a NAL without one is skipped, leaving its size entry at
        // 0.
        if (!m_bKeepStartCodes) {
            if (len >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1) {
                payload += 4;
                len -= 4;
            } else if (len >= 3 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1) {
                payload += 3;
                len -= 3;
            } else {
                LOGE("Invalid NALU was found!!!!!!!!!!!!!!");
                continue;
            }
        }
        // A buffer that is too small fails the whole call with -1, even though earlier NAL units
        // were already copied.
        if (len > nRetCapacity - total) {
            LOGE("Output stream buf is too small:%d (%d)!", nRetCapacity, total + len);
            return -1;
        }
        std::memcpy(pRetData + total, payload, static_cast<size_t>(len));
        if (pNalSizes) pNalSizes[i] = len;
        total += len;
    }
    // These are the output picture's timestamps from x264, in the units PtsAt produced.
    if (pOutPts && pOutDts) {
        *pOutPts = picOut.i_pts;
        *pOutDts = picOut.i_dts;
    }
    return total;
}

bool CX264_Encoder::Control(int width, int height, int frameRate, int bitRate, int keyIntervalSec) {
    CQvMutex guard(m_pLock);
    if (m_bClosed) {
        LOGE("Already closed then call Control!");
        return false;
    }
    if (!m_ptCtx) {
        LOGE("m_ptCtx == NULL!");
        return false;
    }
    if (!m_ptCtx->x264) {
        LOGE("m_ptCtx->x264 == NULL!");
        return false;
    }
    // If reopening fails, the encoder stays closed and Encode returns 0 until Open succeeds.
    CloseHandle();
    const ExternParams ext = m_tExternParams;
    return OpenInternal(width, height, frameRate, bitRate, keyIntervalSec, &ext);
}

void CX264_Encoder::CloseHandle() {
    // The flag is set before x264 is closed, so it holds even when no encoder exists.
    m_bClosed = 1;
    if (m_ptCtx && m_ptCtx->x264) {
        x264_encoder_close(m_ptCtx->x264);
        m_ptCtx->x264 = nullptr;
    }
}

void CX264_Encoder::Close() {
    CQvMutex guard(m_pLock);
    CloseHandle();
}

void CX264_Encoder::Reset() {
    CQvMutex guard(m_pLock);
    // The next Encode takes this request and forces an IDR, and the timestamp origin restarts at
    // that picture.
    m_bIdrRequest.store(1);
    m_bHaveFirstFrame = false;
    m_unFirstFrameTime = 0;
}

int64_t CX264_Encoder::PtsAt(uint32_t now) const {
    // Unsigned subtraction survives a 32-bit millisecond wrap. For example, a first frame at
    // 4294967000 and now at 200 give 496.
    const int64_t elapsed = static_cast<uint32_t>(now - m_unFirstFrameTime);
    return (m_b90kHz ? elapsed * 90 : elapsed) + m_llTsOffset;
}

int64_t CX264_Encoder::GetTimestamp() {
    CQvMutex guard(m_pLock);
    // Before the first picture, the timestamp is just the offset.
    if (!m_bHaveFirstFrame) return m_llTsOffset;
    return PtsAt(m_clock.NowMs());
}
