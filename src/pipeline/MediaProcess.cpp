/*
 * Runs the send side of one call. Create opens x264 (plus a hardware H.264 encoder when one opens
 * and is allowed), an AAC encoder, a queue of picture elements and an encode thread, then puts the
 * terminal online; Close takes it all down. Video callers scale each picture into a free queue
 * element under m_lockVideo and post it, and the encode thread encodes it and hands the access
 * unit to the terminal and the optional TS recording. Audio is encoded and sent on the caller's
 * thread under m_lockAudio. m_bClosed gates the entry points, and Create and Close serialise on
 * m_lockCreate.
 */
#include "MediaProcess.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <time.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include "Letterbox.h"
#include "QvAudioFdkAac.h"
#include "QvFfmpegLog.h"
#include "QvNvi264_Encoder.h"
#include "QvQsv264_Encoder.h"
#include "QvX264_Decoder.h"
#include "QvX264_Encoder.h"
#include "log4z.h"

// Cleared by the CTerminal destructor when it names the object being destroyed.
CTerminal* g_pTerminal = nullptr;

namespace {
// An element is a VideoFramePack header, then the picture data from VIDEO_FRAME_PACK_HEADER bytes
// on.
inline VideoFramePack* AsPack(unsigned char* p) { return reinterpret_cast<VideoFramePack*>(p); }
inline uint8_t* PackData(unsigned char* p) { return p + VIDEO_FRAME_PACK_HEADER; }
// The planes of a picture in this format moved to the pixel (x, y) (even for subsampled
// formats).
void OffsetPlanes(uint8_t* const planes[4], const int strides[4], int format, uint32_t x, uint32_t y,
                  uint8_t* out[4]) {
    // Each plane's byte step comes from the format's descriptor. For non-RGB formats, the planes
    // holding components 1 and 2 are chroma and their offsets shrink by the subsampling: I420 at
    // (190, 40) moves plane 0 by 40 rows and 190 bytes, and planes 1 and 2 by 20 rows and 95
    // bytes.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    int steps[4] = {0, 0, 0, 0};
    av_image_fill_max_pixsteps(steps, nullptr, desc);
    for (int i = 0; i < 4; ++i) {
        out[i] = planes[i];
        if (!planes[i]) continue;
        bool chroma = false;
        if (!(desc->flags & AV_PIX_FMT_FLAG_RGB))
            for (int c = 1; c <= 2 && c < desc->nb_components; ++c) chroma = chroma || desc->comp[c].plane == i;
        const uint32_t cx = chroma ? x >> desc->log2_chroma_w : x, cy = chroma ? y >> desc->log2_chroma_h : y;
        out[i] += static_cast<size_t>(cy) * static_cast<size_t>(strides[i]) + static_cast<size_t>(cx) * steps[i];
    }
}
// CLOCK_MONOTONIC in microseconds, unaffected by changes to the wall clock.
inline uint64_t MonotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

// Stamps count in 90 kHz units from the anchor plus all samples stamped since, so rounding never
// adds up. At 44100 Hz with 1024-sample frames, the second stamp is anchor + 2089 and the third
// anchor + 4179. When unanchored, or more than RESYNC_MS away from the elapsed time, counting
// restarts from the elapsed time.
uint32_t QvRecordAudioClock::Stamp(int64_t elapsedMs, uint32_t frameSamples, uint32_t sampleRate) {
    if (sampleRate == 0) sampleRate = 44100;
    if (elapsedMs < 0) elapsedMs = 0;
    int64_t ts = m_llAnchorMs * 90 + static_cast<int64_t>(m_ullSamples * 90000u / sampleRate);
    const int64_t clock = elapsedMs * 90;
    if (!m_bAnchored || ts - clock > RESYNC_MS * 90 || clock - ts > RESYNC_MS * 90) {
        m_llAnchorMs = elapsedMs;
        m_ullSamples = 0;
        ts = clock;
    }
    uint32_t stamp = static_cast<uint32_t>(ts);
    // This compares with wrap-around taken into account: a stamp not after the last one becomes
    // last + 1, so stamps keep rising even after a resync backwards.
    if (m_bAnchored && static_cast<int32_t>(stamp - m_unLast) <= 0) stamp = m_unLast + 1;
    m_bAnchored = true;
    m_unLast = stamp;
    m_ullSamples += frameSamples;
    return stamp;
}

// Nothing is opened here. m_bClosed starts at 1 so the first Create is allowed, and a frame rate
// below 1 becomes 1.
CMediaProcess::CMediaProcess(int width, int height, int frameRate, int bitRate, int quality, int hardware,
                             IQvClock* clock)
    : m_clock(QvClockOr(clock)),
      m_pTerminal(nullptr),
      m_nRunning(1),
      m_pFrameQueue(nullptr),
      m_nQuality(quality),
      m_nHardware(hardware),
      m_nWidth(width),
      m_nHeight(height),
      m_nBitRate(bitRate),
      m_nFrameRate(frameRate < 1 ? 1 : frameRate),
      m_nKeyInterval(5),
      m_unZoomSrcWidth(0),
      m_unZoomSrcHeight(0),
      m_nZoomSrcFormat(-1),
      m_unZoomDstWidth(0),
      m_unZoomDstHeight(0),
      m_pRoiCanvas(nullptr),
      m_unRoiWidth(0),
      m_unRoiHeight(0),
      m_unCanvasWidth(0),
      m_unCanvasHeight(0),
      m_pVideoStreamBuf(nullptr),
      m_unVideoStreamBufSize(0),
      m_pAudioStreamBuf(nullptr),
      m_pX264(nullptr),
      m_bX264Open(0),
      m_bHardwareInUse(0),
      m_pQsv(nullptr),
      m_bQsvOpen(0),
      m_pNvi(nullptr),
      m_bNviOpen(0),
      m_nHwFrameSize(0),
      m_nHwPixFormat(-1),
      m_pHwFrame(nullptr),
      m_bAacOpen{},
      m_nVideoRecvState{},
      m_nAudioRecvState{},
      m_bVideoDecOpen{},
      m_unAudioDecFill{},
      m_llLastAudioPts{},
      m_lockCreate(QvCreateLock()),
      m_bClosed(1),
      m_lockAudio(QvCreateLock()),
      m_lockVideo(QvCreateLock()),
      m_bRecordUp(0),
      m_tsUpStream(&m_clock),
      m_unFrameSkip(0),
      m_unFrameCount(0),
      m_llFirstRecordVideoTime(0) {
    QvRouteFfmpegLog();
    m_evFrameQueued.Create();
    for (int i = 0; i < MAX_RECV_STREAMS; ++i) {
        m_nDecWidth[i] = 0;
        m_nDecHeight[i] = 0;
        m_nDecodeAllowed[i] = 1;
        m_bRecordDown[i] = 0;
        m_llLastDownVideoTs[i] = -1;
        m_bDownAudioClockReset[i] = true;
    }
    // The terminal is made last, once every other member holds its value.
    m_pTerminal = std::make_unique<CQvTerminal>(this, &m_clock);
}

CMediaProcess::~CMediaProcess() {
    // The owner closes first; closing again here is harmless and keeps no thread alive.
    Close();
    // Released after Close, which still takes the terminal's online lock.
    m_pTerminal.reset();
    QvDestroyLock(m_lockCreate);
    QvDestroyLock(m_lockAudio);
    QvDestroyLock(m_lockVideo);
    m_evFrameQueued.Close();
}

CTerminal::~CTerminal() {
    if (g_pTerminal == this) g_pTerminal = nullptr;
}

// In software, this is I420 at the transmission size: 1280 x 720 gives 1382400 bytes.
uint32_t CMediaProcess::PictureBytes() const {
    if (m_bHardwareInUse) return static_cast<uint32_t>(m_nHwFrameSize);
    return static_cast<uint32_t>(m_nWidth) * static_cast<uint32_t>(m_nHeight) * 3u / 2u;
}

int CMediaProcess::Create(const char* remoteIp, const char* localIp, uint16_t remotePort, int fecMethod,
                          int fecRatio, int fecGroup, uint8_t nack) {
    // m_bClosed keeps producers out until every step below has succeeded.
    CQvMutex guard(m_lockCreate);
    // A refused second Create must leave the running pipeline exactly as it is.
    if (m_bClosed.load() == 0) {
        LOGI("MediaProcess create failed, should close:%d first!", m_bClosed.load());
        return 0;
    }
    ResetCallState();
    LOGI("MediaProcess create with VideoQuality:%s JittBuff:%d Fec:%s RedunRatio:%d Group:%d Nack:%d",
         QvX264PresetName(m_nQuality), 0, fecMethod ? "fix" : "auto", fecRatio, fecGroup, nack);
    // Checked before the release guard exists, as nothing has been made yet.
    if (!TransSizeInRange()) return 0;

    // From here a step that fails logs its line and returns: this guard then releases what
    // the steps before it made, as Close does.
    QvScopeGuard release([this] { ReleaseAll(); });
    if (!AllocateStreamBuffers()) return 0;
    if (!OpenVideoEncoders()) return 0;
    if (!OpenSoundEncoder()) return 0;
    if (!CreateFrameQueue()) return 0;
    if (!StartEncodeThread()) return 0;
    PrepareReceiveSide();
    if (!GoOnline(remoteIp, localIp, remotePort, fecMethod, fecRatio, fecGroup, nack)) return 0;
    // Only from here do the entry points that test m_bClosed start working.
    release.Dismiss();
    m_bClosed = 0;
    return 1;
}

// What each call starts afresh: frame skipping, the recordings' state and the scaler's
// source.
void CMediaProcess::ResetCallState() {
    m_unFrameSkip = 0;
    m_unFrameCount = 0;
    m_llFirstRecordVideoTime = 0;
    m_bRecordUp = 0;
    for (int i = 0; i < MAX_RECV_STREAMS; ++i) {
        m_nDecodeAllowed[i] = 1;
        m_bRecordDown[i] = 0;
    }
    // Clearing the scaler's source and the canvas makes the call's first picture create both anew.
    m_unZoomSrcWidth = 0;
    m_unZoomSrcHeight = 0;
    m_nZoomSrcFormat = -1;
    m_pRoiCanvas.reset();
    m_unRoiWidth = 0;
    m_unRoiHeight = 0;
    m_unCanvasWidth = 0;
    m_unCanvasHeight = 0;
}

// Requires both sides to be at least 16, within the maxima and even, for the half-size chroma
// planes: 1366 x 768 passes, 1365 x 768 fails.
bool CMediaProcess::TransSizeInRange() const {
    if (m_nWidth < 16 || m_nHeight < 16 || m_nWidth > MAX_TRANS_WIDTH || m_nHeight > MAX_TRANS_HEIGHT ||
        (m_nWidth & 1) || (m_nHeight & 1)) {
        LOGE("MediaProcess create failed, transmission size %dx%d is out of range!", m_nWidth, m_nHeight);
        return false;
    }
    return true;
}

// The encoders' output buffers: one access unit of the transmission size, one AAC burst.
bool CMediaProcess::AllocateStreamBuffers() {
    // Three bytes per pixel, twice an I420 picture: 2764800 bytes at 1280 x 720.
    m_unVideoStreamBufSize = static_cast<uint32_t>(m_nWidth) * static_cast<uint32_t>(m_nHeight) * 3u;
    m_pVideoStreamBuf = QvMapAllocPtr<uint8_t>(m_unVideoStreamBufSize);
    if (!m_pVideoStreamBuf) {
        LOGI("m_pVideoStreamBuf calloc failed");
        return false;
    }
    m_pAudioStreamBuf = QvCallocPtr<uint8_t>(AUDIO_STREAM_BUF_SIZE);
    if (!m_pAudioStreamBuf) {
        LOGI("m_pAudioStreamBuf calloc failed");
        return false;
    }
    return true;
}

// AAC object 0, which encodes the outgoing sound (and decodes received stream 0 on a
// connection that receives).
bool CMediaProcess::OpenSoundEncoder() {
    // The flag is cleared before the encoder is made, so a failed open leaves ReleaseAll an
    // unopened object.
    m_bAacOpen[0] = 0;
    m_pAac[0] = std::make_unique<CQvAudioFdkAac>();
    if (m_pAac[0]->Open() != 1) {
        LOGI("CQvAudioFdkAac:%d open fail...", 0);
        return false;
    }
    m_bAacOpen[0] = 1;
    m_llLastAudioPts[0] = 0;
    return true;
}

bool CMediaProcess::StartEncodeThread() {
    // The run flag returns to 1 first, as an earlier Close left it at 0 and the loop would end at
    // once.
    m_nRunning = 1;
    m_thVideoEncode.SetName("VideoEncodeThr");
    if (!m_thVideoEncode.Create(&CMediaProcess::VideoEncodeThrProc, &CMediaProcess::VideoEncodeThrStop, this)) {
        LOGI("VideoEncodeThread create failed!.");
        return false;
    }
    return true;
}

// The transport's parameters and pacing, then the connection itself; false (logged) when it
// cannot be opened.
bool CMediaProcess::GoOnline(const char* remoteIp, const char* localIp, uint16_t remotePort, int fecMethod,
                             int fecRatio, int fecGroup, uint8_t nack) {
    // Transport parameters and the smoother's frame rate are set before the connection opens; a
    // non-zero result from IFace_OnlineUser counts as a failure.
    m_pTerminal->IFace_SetTransParams(fecMethod, fecRatio, fecGroup, nack);
    m_pTerminal->SetVideoFrameRateForSmoother(static_cast<uint32_t>(m_nFrameRate));
    int ret = m_pTerminal->IFace_OnlineUser(remoteIp, localIp, remotePort);
    if (ret != 0) {
        LOGE("IFace_OnlineUser failed with type:%d  Local ip:%s port:%d  Remote ip:%s port:%d!", 3,
             localIp ? localIp : "null", 0, remoteIp ? remoteIp : "null", remotePort);
        return false;
    }
    LOGI("IFace_OnlineUser success with type:%d  Local ip:%s port:%d  Remote ip:%s port:%d!", 3,
         localIp ? localIp : "null", 0, remoteIp ? remoteIp : "null", remotePort);
    return true;
}

// x264, which always opens (it is the fallback and receives the key-frame requests), then
// the first hardware encoder that opens, unless hardware encoding is switched off. False
// (logged) when x264 does not open.
bool CMediaProcess::OpenVideoEncoders() {
    ExternParams params;
    QvMakeExternParams(&params, m_nQuality, false);
    m_pX264 = std::make_unique<CX264_Encoder>(&m_clock);
    // A failure here fails Create; x264 also gets the key-frame interval of 5 set by the
    // constructor.
    if (!m_pX264->Open(m_nWidth, m_nHeight, m_nFrameRate, m_nBitRate, m_nKeyInterval, &params)) {
        LOGI("X264 Enc open failed!");
        return false;
    }
    m_bX264Open = 1;
    m_bHardwareInUse = 0;

    ExternParams hwParams;
    QvMakeExternParams(&hwParams, m_nQuality, true);
    if (CQsv264_Encoder::IsSupported() == 1 && !m_bHardwareInUse) {
        LOGI("Qsv Hardware Encode is support by this machine!");
        m_nHwFrameSize = 0;
        OpenHardwareEncoder(m_pQsv, m_bQsvOpen, hwParams, "QsvH264 Enc open failed, will use other enc!",
                            "QsvH264 av_frame_alloc failed!, use other enc!",
                            "QsvH264 Enc open success!, support qsv hardware enc!");
    } else if (!m_bHardwareInUse) {
        LOGI("Qsv Hardware Encode is Not support by this machine!");
    }
    // The second probe runs even when the first encoder is in use.
    int nviSupported = CNvi264_Encoder::IsSupported();
    // Opens only when no hardware encoder is in use, so at most one hardware encoder is open.
    if (nviSupported == 1 && !m_bHardwareInUse) {
        OpenHardwareEncoder(m_pNvi, m_bNviOpen, hwParams, "NviH264 Enc not support, will use other enc!",
                            "NviH264 av_frame_alloc failed!, use other enc!",
                            "NviH264 Enc open success!, support nvi hardware enc!");
    } else if (nviSupported != 1 && !m_bHardwareInUse) {
        LOGI("Nvi Hardware Encode is Not support by this machine!");
    }

    // A hardware encoder opened above stays open until ReleaseAll, but with the flag cleared every
    // picture goes to x264 and the queue is sized for I420.
    if (m_nHardware == 0) {
        LOGI("Hardware encode is disable! use x264 enc!");
        m_bHardwareInUse = 0;
    }
    return true;
}

// The frame queue holds pictures of the transmission size in the encoder's input format.
// False (logged) when it cannot be made.
bool CMediaProcess::CreateFrameQueue() {
    // Restarts the throttled "queue full" note for the new call.
    m_frameQueueFullNote.Reset();
    if (m_bHardwareInUse) {
        int fmt = -1, w = 0, h = 0;
        if (m_pQsv && m_bQsvOpen) m_pQsv->GetInputFormat(&fmt, &w, &h);
        if (m_pNvi && m_bNviOpen) m_pNvi->GetInputFormat(&fmt, &w, &h);
        m_nHwPixFormat = fmt;
        // The element holds the encoder's input picture with 16-byte plane alignment, plus the
        // fixed extra passed to CreateDualQueue.
        int size = fmt < 0 ? -1 : av_image_get_buffer_size(static_cast<AVPixelFormat>(fmt), w, h, 16);
        m_nHwFrameSize = size;
        if (size < 0 || fmt == -1) {
            LOGE("av_image_get_buffer_size failed:%d! format:%d", size, fmt);
            return false;
        }
        m_pFrameQueue.reset(CreateDualQueue(VIDEO_FRAME_QUEUE_LEN, size + 1064));
        if (!m_pFrameQueue) {
            LOGE("MsgQCreate for video hw encode failed, size:%d!", size);
            return false;
        }
        return true;
    }
    // A software element holds the header, one I420 picture and 4 spare bytes.
    m_pFrameQueue.reset(
        CreateDualQueue(VIDEO_FRAME_QUEUE_LEN, static_cast<int>(VIDEO_FRAME_PACK_HEADER + PictureBytes() + 4)));
    if (!m_pFrameQueue) {
        LOGI("MsgQCreate for video encode failed!");
        return false;
    }
    return true;
}

void CMediaProcess::FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

template <typename Encoder>
void CMediaProcess::OpenHardwareEncoder(std::unique_ptr<Encoder>& enc, uint8_t& openFlag, const ExternParams& params,
                                        const char* openFailed, const char* frameFailed, const char* opened) {
    // If the open fails, the encoder is dropped and m_bHardwareInUse keeps its value; only a
    // failed frame allocation clears it, after closing the encoder.
    openFlag = 0;
    enc = std::make_unique<Encoder>(&m_clock);
    if (!enc->Open(m_nWidth, m_nHeight, m_nFrameRate, m_nBitRate, &params)) {
        LOGE("%s", openFailed);
        enc.reset();
        return;
    }
    // Whichever hardware encoder opens shares this one AVFrame, which the encode thread points at
    // each element's data.
    m_pHwFrame.reset(av_frame_alloc());
    if (!m_pHwFrame) {
        enc->Close();
        enc.reset();
        LOGE("%s", frameFailed);
        m_bHardwareInUse = 0;
        return;
    }
    LOGI("%s", opened);
    openFlag = 1;
    m_bHardwareInUse = 1;
}

// Hands a filled element to the encode thread and wakes it.
void CMediaProcess::PostFullElement(unsigned char* p) {
    // An element the queue refuses goes back to the free list instead of being lost, and the
    // thread is not woken.
    if (PutFullPack(p, m_pFrameQueue.get()) != 0) {
        PutEmptyPack(p, m_pFrameQueue.get());
        return;
    }
    m_evFrameQueued.Post();
}

void CMediaProcess::PostQuit() {
    if (!m_pFrameQueue) return;
    // With every element in flight there is no free one for the quit message; the cleared
    // run flag ends the thread then.
    unsigned char* p = GetEmptyPack(m_pFrameQueue.get());
    if (p) {
        AsPack(p)->unMsgCode = PACK_QUIT;
        AsPack(p)->unDataLen = 0;
        PostFullElement(p);
    }
}

// Everything Create makes, released in order; also the body of Close below the front.
void CMediaProcess::ReleaseAll() {
    // The quit message and the cleared run flag come first, so the encode thread is stopped before
    // the queue, buffers and encoders it uses are freed. Create's guard also runs this after a
    // failed step, when later members were never made.
    PostQuit();
    m_nRunning = 0;
    m_thVideoEncode.Close();
    m_pFrameQueue.reset();

    m_pVideoStreamBuf.reset();
    m_unVideoStreamBufSize = 0;
    m_pAudioStreamBuf.reset();
    m_pRoiCanvas.reset();
    m_unRoiWidth = m_unRoiHeight = m_unCanvasWidth = m_unCanvasHeight = 0;

    QvCloseAndFree(m_pX264, m_bX264Open);
    QvCloseAndFree(m_pQsv, m_bQsvOpen);
    QvCloseAndFree(m_pNvi, m_bNviOpen);
    m_bHardwareInUse = 0;
    m_pHwFrame.reset();
    m_nHwPixFormat = -1;
    m_nHwFrameSize = 0;
    QvCloseAndFree(m_pAac[0], m_bAacOpen[0]);
    ReleaseReceiveSide();
}

void CMediaProcess::Close() {
    // All three locks are held, so no Create, audio send or video send is inside the pipeline
    // while it is freed. The early return makes a second Close do nothing.
    CQvMutex createGuard(m_lockCreate);
    CQvMutex audioGuard(m_lockAudio);
    CQvMutex videoGuard(m_lockVideo);
    if (m_bClosed.load() == 1) return;
    m_bClosed = 1;
    {
        // The terminal goes offline under its own online lock before anything is released.
        CQvMutex onlineGuard(m_pTerminal->GetOnlineLock());
        m_pTerminal->IFace_OfflineUser();
    }
    ReleaseAll();
    m_tsUpStream.CloseTsFile();
    m_bRecordUp = 0;
    for (int i = 0; i < MAX_RECV_STREAMS; ++i) {
        m_bRecordDown[i] = 0;
        if (m_pTsDownStream[i]) m_pTsDownStream[i]->CloseTsFile();
    }
    // The scaler is destroyed here and not in ReleaseAll; its source is cleared so the next call
    // makes it anew.
    m_zoom.Destroy();
    m_unZoomSrcWidth = m_unZoomSrcHeight = 0;
    m_nZoomSrcFormat = -1;
    m_llFirstRecordVideoTime = 0;
    // Our big buffers were unmapped as they went; what the codecs and the transport freed
    // the allocator would keep resident for its arenas: the call's memory goes back now.
    QvReturnFreedMemory();
}

// ---- audio road ----

void CMediaProcess::SendAudioData(const uint8_t* pcm, uint32_t len) {
    CQvMutex guard(m_lockAudio);
    // Ignored without a log while closed or before the AAC encoder opened; only bad arguments are
    // logged.
    if (!m_pAac[0] || !m_bAacOpen[0] || m_bClosed.load()) return;
    if (len < 1 || !pcm) {
        LOGE("unLen:%d, buf:%d!", static_cast<int>(len), pcm ? 1 : 0);
        return;
    }
    EncodeAndSendAudio(pcm, len);
}

void CMediaProcess::EncodeAndSendAudio(const uint8_t* pcm, uint32_t len) {
    int outLen = 0;
    uint8_t* const encoded = m_pAudioStreamBuf.get();
    // The output is a run of records, each a 2-byte little-endian length followed by that many
    // bytes of one AAC frame.
    int frames = m_pAac[0]->Encode(pcm, static_cast<int>(len), encoded, AUDIO_STREAM_BUF_SIZE, &outLen);
    if (frames <= 0 || outLen <= 0) return;
    uint8_t frame[AUDIO_STREAM_BUF_SIZE];
    int rate = 0, bits = 0, channels = 0;
    m_pAac[0]->GetFormat(&rate, &bits, &channels);
    // Bytes per sample frame, 4 when the format reports none. With 2 channels of 16 bits, a
    // FrameBytes of 4096 gives 1024 samples a frame for the recording clock.
    const uint32_t sampleBytes = static_cast<uint32_t>(channels > 0 && bits > 0 ? channels * bits / 8 : 4);
    const uint32_t frameSamples = m_pAac[0]->FrameBytes() / sampleBytes;
    uint32_t offset = 0;
    const uint32_t total = static_cast<uint32_t>(outLen);
    // With outLen 300 and a first length of 0x012A (298), the payload fills the rest and offset
    // ends at 300. A length running past the output stops the whole burst.
    while (offset + 2 <= total) {
        uint16_t l = static_cast<uint16_t>(encoded[offset] | (encoded[offset + 1] << 8));
        if (l > total - offset - 2) {
            LOGE("Audio send failed! data len:%d invalid!!", l);
            return;
        }
        if (l > 0) {
            memcpy(frame, encoded + offset + 2, l);
            int64_t first = m_llFirstRecordVideoTime.load();
            // Audio is recorded only after the first video picture has set the recording's origin,
            // so both streams count from the same time.
            if (m_bRecordUp.load() && first != 0) {
                // A new recording origin (a new connection) starts the count again.
                if (first != m_llRecordAudioOrigin) {
                    m_recordAudioClock.Reset();
                    m_llRecordAudioOrigin = first;
                }
                uint32_t ts = m_recordAudioClock.Stamp(static_cast<int64_t>(m_clock.NowMs()) - first, frameSamples,
                                                       static_cast<uint32_t>(rate));
                m_tsUpStream.PutAudioEsPacket(ts, frame, l);
            }
            // Sent under the terminal's audio lock, only while online and not receive-only;
            // recording does not depend on this.
            CQvMutex frontGuard(m_pTerminal->GetAudioLock());
            if (m_pTerminal->IsOnline() && m_pTerminal->GetType() != AV_MODE_RECV_ONLY)
                m_pTerminal->SendAudioStreamData(l, frame);
        }
        offset += static_cast<uint32_t>(l) + 2;
    }
}

// ---- video road, producer side ----

bool CMediaProcess::FrameSkipped() {
    // n = 0 never drops. n = 3 drops pictures 0, 3, 6 and so on, one in three, starting with the
    // first.
    uint32_t n = m_unFrameSkip.load();
    bool drop = n != 0 && m_unFrameCount % n == 0;
    ++m_unFrameCount;
    return drop;
}

// The destination is the full transmission size, so the picture is stretched to fill it.
bool CMediaProcess::EnsureScaler(uint32_t srcWidth, uint32_t srcHeight, int srcFormat, bool screenForm) {
    return EnsureScaler(srcWidth, srcHeight, srcFormat, static_cast<uint32_t>(m_nWidth),
                        static_cast<uint32_t>(m_nHeight), screenForm);
}

bool CMediaProcess::EnsureScaler(uint32_t srcWidth, uint32_t srcHeight, int srcFormat, uint32_t dstWidth,
                                 uint32_t dstHeight, bool screenForm) {
    // Reused while all six parameters match; any change destroys and remakes it.
    if (m_zoom.IsCreated() && srcWidth == m_unZoomSrcWidth && srcHeight == m_unZoomSrcHeight &&
        srcFormat == m_nZoomSrcFormat && dstWidth == m_unZoomDstWidth && dstHeight == m_unZoomDstHeight)
        return true;
    m_unZoomSrcWidth = srcWidth;
    m_unZoomSrcHeight = srcHeight;
    m_nZoomSrcFormat = srcFormat;
    m_unZoomDstWidth = dstWidth;
    m_unZoomDstHeight = dstHeight;
    m_zoom.Destroy();
    // The output is in the same format the frame queue was sized for.
    int dstFormat = m_bHardwareInUse ? m_nHwPixFormat : AV_PIX_FMT_YUV420P;
    if (!m_zoom.Create(static_cast<int>(srcWidth), static_cast<int>(srcHeight), srcFormat, static_cast<int>(dstWidth),
                       static_cast<int>(dstHeight), dstFormat, screenForm)) {
        if (m_bHardwareInUse)
            LOGE("BmpZoom create failed with input:%dx%d format:%d output:%dx%d format:%d!", srcWidth, srcHeight,
                 srcFormat, dstWidth, dstHeight, dstFormat);
        else if (screenForm)
            LOGE("BmpZoom create failed with input:%dx%d output:%dx%d!", srcWidth, srcHeight, dstWidth, dstHeight);
        else
            LOGE("BmpZoom create failed with input:%dx%d format:%d output:%dx%d yuv420p!", srcWidth, srcHeight,
                 srcFormat, dstWidth, dstHeight);
        // Clearing the source size makes the next picture try again instead of matching the failed
        // setup.
        m_unZoomSrcWidth = m_unZoomSrcHeight = 0;
        return false;
    }
    return true;
}

// The region scaled straight into its place in the I420 picture, the bands around it black:
// the same picture as scaling the letterboxed canvas, without copying the region into the
// canvas and without filtering the canvas's black bands.
bool CMediaProcess::QueueRegionDirect(const uint8_t* image, uint32_t width, const CaptureRoi& roi, uint32_t cw,
                                      uint32_t ch) {
    // Returns false only when the region has no place, which sends the caller to the canvas path.
    // A picture dropped later still returns true, so it is never queued twice.
    PicturePlace place;
    if (!LetterboxPlace(roi.width, roi.height, cw, ch, static_cast<uint32_t>(m_nWidth),
                        static_cast<uint32_t>(m_nHeight), &place))
        return false;
    // The scaler is keyed on the place size, so switching to and from the full-picture path
    // remakes it.
    if (!EnsureScaler(roi.width, roi.height, AV_PIX_FMT_BGR24, place.w, place.h, true)) return true;  // logged; dropped

    uint8_t* dst[4];
    int dstStride[4];
    unsigned char* p = TakeBandedElement(place.x, place.y, place.w, place.h, dst, dstStride);
    if (!p) return true;
    // The region's top-left in the BGR24 image, whose rows are width * 3 bytes apart.
    const uint8_t* src = image + (static_cast<size_t>(roi.y) * width + roi.x) * 3;
    if (!m_zoom.ZoomStrided(src, static_cast<int>(width) * 3, dst, dstStride)) {
        LOGE("BmpZoom process failed!");
        // A failed scale still posts the element, marked for recycling; the encode thread then
        // returns it unencoded.
        AsPack(p)->unMsgCode = PACK_RECYCLE;
    }
    PostFullElement(p);
    return true;
}

// A free picture element whose bands around the place (x, y, w, h) are black; dst receives
// the planes moved to the place.
unsigned char* CMediaProcess::TakeBandedElement(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* dst[4],
                                                int dstStride[4]) {
    unsigned char* p = TakePictureElement();
    if (!p) return nullptr;
    const int W = m_nWidth, H = m_nHeight;
    const int format = m_bHardwareInUse ? m_nHwPixFormat : AV_PIX_FMT_YUV420P;
    uint8_t* planes[4];
    // Plane pointers and strides cover the element's data with no row alignment, matching the size
    // the element was given.
    if (av_image_fill_arrays(planes, dstStride, PackData(p), static_cast<AVPixelFormat>(format), W, H, 1) < 0) {
        LOGE("av_image_fill_arrays failed with format:%d!", format);
        AsPack(p)->unMsgCode = PACK_RECYCLE;
        PostFullElement(p);
        return nullptr;
    }
    const ptrdiff_t lines[4] = {dstStride[0], dstStride[1], dstStride[2], dstStride[3]};
    auto black = [&](uint32_t bx, uint32_t by, uint32_t bw, uint32_t bh) {
        if (bw == 0 || bh == 0) return;
        uint8_t* at[4];
        OffsetPlanes(planes, dstStride, format, bx, by, at);
        // Fills black in limited (MPEG) range.
        av_image_fill_black(at, lines, static_cast<AVPixelFormat>(format), AVCOL_RANGE_MPEG, static_cast<int>(bw),
                            static_cast<int>(bh));
    };
    // Top and bottom bands span the full width, and the left and right bands cover only the
    // place's rows. The place (190, 0, 898, 720) in 1280 x 720 gives no top or bottom band (zero
    // height is skipped), a 190-wide left band and a 192-wide right band.
    black(0, 0, static_cast<uint32_t>(W), y);
    black(0, y + h, static_cast<uint32_t>(W), static_cast<uint32_t>(H) - y - h);
    black(0, y, x, h);
    black(x + w, y, static_cast<uint32_t>(W) - x - w, h);
    // dst now addresses the place's top-left, where the scaler writes.
    OffsetPlanes(planes, dstStride, format, x, y, dst);
    return p;
}

// A free element marked as a picture of the transmission size, stamped with its arrival.
unsigned char* CMediaProcess::TakePictureElement() {
    // No free element means the encoder is behind: the picture is dropped and only counted.
    unsigned char* p = GetEmptyPack(m_pFrameQueue.get());
    const uint32_t tick = m_clock.NowMs();
    if (!p) {
        uint32_t dropped = 0;
        if (m_frameQueueFullNote.Count(tick, &dropped))
            LOGI("Empty pack is exhaust when call SendVideoData! (%u picture%s dropped so far, noted at most once a "
                 "second)",
                 dropped, dropped == 1 ? "" : "s");
        return nullptr;
    }
    VideoFramePack* pack = AsPack(p);
    pack->unMsgCode = PACK_VIDEO_DATA;
    pack->unReserved = 0;
    pack->unDataLen = PictureBytes();
    // Capture time is stored in two 32-bit halves for the send observer, and the clock's
    // milliseconds are kept for the recording's timestamps.
    uint64_t now = MonotonicUs();
    pack->unPictureUs[0] = static_cast<uint32_t>(now);
    pack->unPictureUs[1] = static_cast<uint32_t>(now >> 32);
    pack->unPictureTick = tick;
    return p;
}

void CMediaProcess::QueuePicture(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight) {
    unsigned char* p = TakePictureElement();
    if (!p) return;
    VideoFramePack* pack = AsPack(p);
    // The scaler must already match this source, since callers run EnsureScaler first; it fills
    // the whole transmission picture.
    if (!m_zoom.Zoom(src, PackData(p), static_cast<int>(srcWidth), static_cast<int>(srcHeight), m_nWidth, m_nHeight)) {
        LOGE("BmpZoom process failed!");
        pack->unMsgCode = PACK_RECYCLE;
    }
    PostFullElement(p);
}

bool CMediaProcess::CopyRoi(const uint8_t* image, uint32_t iw, uint32_t ih, uint32_t x, uint32_t y, uint32_t w,
                            uint32_t h, uint8_t* canvas, uint32_t cw, uint32_t ch) {
    // The region is centred in the canvas, and bytes around it are not written here. A 1000-wide
    // region in a 1424-wide canvas starts (1424 - 1000) / 2 = 212 pixels, or 636 bytes, in.
    if (cw < w || ch < h) {
        LOGE("ROI width:%d, height:%d! DST width:%d, height:%d", w, h, cw, ch);
        return false;
    }
    // The region must lie inside the picture in both directions; checked in 64-bit sizes
    // before any pointer is formed.
    if (w == 0 || h == 0 || static_cast<uint64_t>(x) + w > iw || static_cast<uint64_t>(y) + h > ih) {
        LOGE("ROI width:%d, height:%d, X:%d, Y:%d! SRC width:%d, height:%d", w, h, x, y, iw, ih);
        return false;
    }
    const size_t srcStride = static_cast<size_t>(iw) * 3;
    const size_t dstStride = static_cast<size_t>(cw) * 3;
    const uint8_t* s = image + static_cast<size_t>(y) * srcStride + static_cast<size_t>(x) * 3;
    uint8_t* d = canvas + static_cast<size_t>((ch - h) / 2) * dstStride + static_cast<size_t>((cw - w) / 2) * 3;
    for (uint32_t r = 0; r < h; ++r) memcpy(d + r * dstStride, s + r * srcStride, static_cast<size_t>(w) * 3);
    return true;
}

void CMediaProcess::SendVideoData(const CaptureRoi* roi, uint32_t width, uint32_t height, uint32_t len,
                                  const uint8_t* image) {
    CQvMutex guard(m_lockVideo);
    if (!m_bX264Open || m_bClosed.load()) return;
    if (len == 0 || !image || width == 0 || height == 0) {
        LOGE("unLen:%d, buf:%d, unWidth:%d, unHeight:%d!", len, image ? 1 : 0, width, height);
        return;
    }
    // BGR24 needs width * height * 3 bytes, computed in 64 bits: 1920 x 1080 needs 6220800.
    if (static_cast<uint64_t>(width) * height * 3 > len) {
        LOGE("unLen:%d is shorter than a picture of %dx%d!", len, width, height);
        return;
    }
    // Every picture reaching this point advances the skip count, whether dropped or not.
    if (FrameSkipped()) return;

    if (!roi) {
        // Without a region, the whole image is stretched to the transmission size, whatever its
        // aspect.
        if (!EnsureScaler(width, height, AV_PIX_FMT_BGR24, true)) return;
        QueuePicture(image, width, height);
        return;
    }

    uint32_t cw = 0, ch = 0;
    QvRoiCanvasSize(roi->width, roi->height, static_cast<uint32_t>(m_nWidth), static_cast<uint32_t>(m_nHeight), &cw, &ch);
    // A region of zero width and height gives a zero canvas.
    if (cw == 0 || ch == 0) {
        LOGE("ROI width:%d, height:%d! DST width:%d, height:%d", roi->width, roi->height, cw, ch);
        return;
    }
    // A region inside the picture goes to the I420 encoder without the canvas.
    if (!m_bHardwareInUse && roi->width > 0 && roi->height > 0 &&
        static_cast<uint64_t>(roi->x) + roi->width <= width && static_cast<uint64_t>(roi->y) + roi->height <= height &&
        QueueRegionDirect(image, width, *roi, cw, ch))
        return;
    // The canvas is kept while the region's size stays the same; only a new size reallocates it.
    if (!m_pRoiCanvas || roi->width != m_unRoiWidth || roi->height != m_unRoiHeight) {
        m_unRoiWidth = roi->width;
        m_unRoiHeight = roi->height;
        m_pRoiCanvas = QvMapAllocPtr<uint8_t>(static_cast<size_t>(cw) * ch, 3);
        if (!m_pRoiCanvas) {
            LOGI("Video ROI Memory alloc failed!!!!!!!!!!!!!!!!!");
            // Cleared so the next picture tries the allocation again.
            m_unRoiWidth = m_unRoiHeight = 0;
            return;
        }
        m_unCanvasWidth = cw;
        m_unCanvasHeight = ch;
        LOGI("Cap ROI Width:%d Height:%d, Extern Width:%d  Height:%d, Trans Width:%d Trans Height:%d!", roi->width,
             roi->height, cw, ch, m_nWidth, m_nHeight);
    }
    CopyRoi(image, width, height, roi->x, roi->y, roi->width, roi->height, m_pRoiCanvas.get(), m_unCanvasWidth,
            m_unCanvasHeight);
    // The canvas already has the transmission aspect, so scaling it adds no further distortion.
    if (!EnsureScaler(m_unCanvasWidth, m_unCanvasHeight, AV_PIX_FMT_BGR24, true)) return;
    QueuePicture(m_pRoiCanvas.get(), m_unCanvasWidth, m_unCanvasHeight);
}

// A decoded screen picture, letterboxed into the transmission picture as the grabber's are:
// scaled at its own aspect into the middle, black bands around it.
void CMediaProcess::SendVideoData(int pixFormat, const AVFrame* frame) {
    // Same locks and gates as the BGR24 overload; the frame's own format is the scaler's source,
    // with screenForm false.
    CQvMutex guard(m_lockVideo);
    if (!m_bX264Open || m_bClosed.load()) return;
    if (FrameSkipped()) return;
    if (!frame) {
        LOGE("Point is NULL!! %d", 0);
        return;
    }
    if (frame->width <= 0 || frame->height <= 0 || !m_pFrameQueue) return;
    const uint32_t fw = static_cast<uint32_t>(frame->width), fh = static_cast<uint32_t>(frame->height);
    uint32_t cw = 0, ch = 0;
    QvRoiCanvasSize(fw, fh, static_cast<uint32_t>(m_nWidth), static_cast<uint32_t>(m_nHeight), &cw, &ch);
    PicturePlace place;
    // A 1000 x 800 frame into 1280 x 720 gets a 1424 x 800 canvas and the place (190, 0, 898,
    // 720).
    if (!LetterboxPlace(fw, fh, cw, ch, static_cast<uint32_t>(m_nWidth), static_cast<uint32_t>(m_nHeight), &place)) {
        LOGE("Picture width:%d, height:%d has no place in %dx%d!", fw, fh, m_nWidth, m_nHeight);
        return;
    }
    if (!EnsureScaler(fw, fh, pixFormat, place.w, place.h, false)) return;
    uint8_t* dst[4];
    int dstStride[4];
    unsigned char* p = TakeBandedElement(place.x, place.y, place.w, place.h, dst, dstStride);
    if (!p) return;
    if (!m_zoom.ZoomFrameStrided(frame, dst, dstStride)) {
        LOGE("BmpZoom process failed!");
        AsPack(p)->unMsgCode = PACK_RECYCLE;
    }
    PostFullElement(p);
}

void CMediaProcess::SendScreenToTerminal(void* user, const CaptureRoi* roi, uint32_t width, uint32_t height,
                                         uint32_t len, const uint8_t* image) {
    // A capture callback: user carries the CMediaProcess registered with it.
    if (user) static_cast<CMediaProcess*>(user)->SendVideoData(roi, width, height, len, image);
}

// ---- video road, encode thread ----

int CMediaProcess::VideoEncodeThrProc(void* user) {
    if (!user) {
        LOGI("Point is NULL!");
        return -1;
    }
    return static_cast<CMediaProcess*>(user)->VideoEncodeLoop();
}

int CMediaProcess::VideoEncodeThrStop(void* user) {
    if (user) {
        // Clears the run flag and posts the event, so a loop waiting for pictures wakes and ends
        // at once.
        static_cast<CMediaProcess*>(user)->m_nRunning = 0;
        static_cast<CMediaProcess*>(user)->m_evFrameQueued.Post();
    }
    return 0;
}

void CMediaProcess::RecordAndSend(const uint8_t* au, int len, const VideoFramePack* pack) {
    if (m_bRecordUp.load()) {
        // Pictures are stamped with their capture time, so that a backlog drained by the
        // encoder keeps the spacing at which the pictures were taken.
        int64_t now = pack->unPictureTick;
        int64_t first = m_llFirstRecordVideoTime.load();
        uint32_t ts;
        if (first == 0) {
            // 0 means "nothing recorded yet", so a clock reading of 0 is stored as 1 ms.
            first = now == 0 ? 1 : now;
            m_llFirstRecordVideoTime = first;
            ts = 0;
        } else {
            // The first picture, at tick 5000, is stamped 0; one at 5033 gets 33 * 90 = 2970 in 90
            // kHz units. A tick before the origin counts as 0.
            ts = static_cast<uint32_t>((now > first ? now - first : 0) * 90);
            // Two pictures taken within one millisecond would share a timestamp, which a
            // player reads as time standing still: keep the recording's timestamps rising.
            if (static_cast<int32_t>(ts - m_unLastRecordVideoTs) <= 0) ts = m_unLastRecordVideoTs + 1;
        }
        m_unLastRecordVideoTs = ts;
        m_tsUpStream.PutVideoEsPacket(au, static_cast<uint32_t>(len), ts);
    }
    // Sent whether or not recording, after any recording write.
    m_pTerminal->IFace_SendVideoData(au, static_cast<uint32_t>(len));
    // When set, the observer gets the capture time and the send time, both in monotonic
    // microseconds, plus the access unit's size.
    if (VideoSendObserver obs = m_pSendObserver.load()) {
        uint64_t pictureUs = (static_cast<uint64_t>(pack->unPictureUs[1]) << 32) | pack->unPictureUs[0];
        obs(m_pSendObserverUser, pictureUs, MonotonicUs(), len);
    }
}

int CMediaProcess::VideoEncodeLoop() {
    int nalSizes[CX264_Encoder::MAX_NAL_COUNT];
    // Ends when the run flag drops or a quit element arrives.
    while (m_nRunning.load() == 1 && m_pFrameQueue) {
        unsigned char* p = GetFullPack(m_pFrameQueue.get());
        if (!p) {
            // Producers post the event with every element, so the wait ends as soon as one
            // arrives; the time-out only bounds how late a missed wake-up is noticed.
            m_evFrameQueued.WaitTime(20);
            continue;
        }
        // An element taken after a stop request goes back unused.
        if (m_nRunning.load() == 0) {
            PutEmptyPack(p, m_pFrameQueue.get());
            return 0;
        }
        VideoFramePack* pack = AsPack(p);
        if (pack->unMsgCode == PACK_VIDEO_DATA && !m_bHardwareInUse) {
            memset(nalSizes, 0, sizeof(nalSizes));
            int n = m_pX264->Encode(PackData(p), m_pVideoStreamBuf.get(), static_cast<int>(m_unVideoStreamBufSize), nalSizes);
            // The header is copied and the element freed before sending, so producers can refill
            // it while the network send runs.
            VideoFramePack header = *pack;
            PutEmptyPack(p, m_pFrameQueue.get());
            if (n >= 1) RecordAndSend(m_pVideoStreamBuf.get(), n, &header);
        } else if (pack->unMsgCode == PACK_VIDEO_DATA) {
            // The hardware frame points into the element, so the element goes back only after
            // encoding.
            int r = av_image_fill_arrays(m_pHwFrame->data, m_pHwFrame->linesize, PackData(p),
                                         static_cast<AVPixelFormat>(m_nHwPixFormat), m_nWidth, m_nHeight, 1);
            if (r < 1) {
                LOGE("av_image_fill_arrays failed:%d!!!!", r);
            } else {
                m_pHwFrame->width = m_nWidth;
                m_pHwFrame->height = m_nHeight;
                m_pHwFrame->format = m_nHwPixFormat;
                int n = 0;
                if (m_pQsv && m_bQsvOpen)
                    n = m_pQsv->Encode(m_pHwFrame.get(), m_pVideoStreamBuf.get(), static_cast<int>(m_unVideoStreamBufSize), nullptr, nullptr);
                if (m_pNvi && m_bNviOpen)
                    n = m_pNvi->Encode(m_pHwFrame.get(), m_pVideoStreamBuf.get(), static_cast<int>(m_unVideoStreamBufSize), nullptr, nullptr);
                if (n > 0) RecordAndSend(m_pVideoStreamBuf.get(), n, pack);
            }
            PutEmptyPack(p, m_pFrameQueue.get());
        } else if (pack->unMsgCode == PACK_QUIT) {
            PutEmptyPack(p, m_pFrameQueue.get());
            return 0;
        } else {
            // Recycled elements, from failed scaling, return to the free list unencoded.
            PutEmptyPack(p, m_pFrameQueue.get());
        }
    }
    return 0;
}

// ---- upcalls and recording ----

int CMediaProcess::SetFrameSkip(int interval) {
    // Refused while closed; a negative interval switches skipping off.
    if (m_bClosed.load() == 1 || !m_bX264Open) return 0;
    m_unFrameSkip = static_cast<uint32_t>(interval < 0 ? 0 : interval);
    return 1;
}

void CMediaProcess::ForceKeyFrame() {
    if (m_bClosed.load() == 1 || !m_bX264Open || !m_pX264) return;
    // The key-frame request goes to the encoder that pictures currently go to.
    if (m_bHardwareInUse) {
        if (m_pQsv && m_bQsvOpen) m_pQsv->RequestIdr();
        if (m_pNvi && m_bNviOpen) m_pNvi->RequestIdr();
    } else {
        m_pX264->RequestIdr();
    }
}

int CMediaProcess::StartCapUpStream(const char* path) {
    // Recording stops first, so neither road writes while the file is reopened. It resumes only on
    // success, and an empty path leaves it off.
    m_bRecordUp = 0;
    if (!path || !*path) return 0;
    if (!m_tsUpStream.OpenTsFile(path)) {
        LOGI("Create up TS MUX:%s failed", path);
        return 0;
    }
    LOGI("Create up TS MUX:%s success!", path);
    m_bRecordUp = 1;
    return 1;
}

void CMediaProcess::StopCapUpStream() {
    // The flag is cleared before the file closes, in the same order as StartCapUpStream.
    m_bRecordUp = 0;
    m_tsUpStream.CloseTsFile();
}
