// The sender's media engine: encodes the desktop picture to H.264 and the captured sound to
// AAC, hands the encoded frames to the terminal front, and can record the outgoing stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "CaptureRoi.h"
#include "QvBmpZoom.h"
#include "QvClock.h"
#include "QvCommon.h"
#include "QvMediaParams.h"
#include "QvNoteLimit.h"
#include "QvStreamParams.h"
#include "QvOwner.h"
#include "QvQueue.h"
#include "QvTerminal.h"
#include "QvThread.h"
#include "QvTsMux.h"

class CX264_Encoder;
class CX264_Decoder;
class CQsv264_Encoder;
class CNvi264_Encoder;
class CQvAudioFdkAac;
struct AVFrame;

// Element of the frame queue: nine 32-bit header words, then one picture of the
// transmission size in the encoder's input format, rows without padding.
struct VideoFramePack {
    uint32_t unMsgCode;   // PACK_VIDEO_DATA, PACK_RECYCLE or PACK_QUIT
    uint32_t unDataLen;   // bytes of picture data
    uint32_t unReserved;  // 0
    uint32_t unPictureUs[2];  // monotonic microseconds of the picture's arrival, low word first
    uint32_t unPictureTick;   // the millisecond clock at the picture's arrival
    uint32_t unUnused[3];
    uint8_t aData[4];     // picture data runs on past the declared array
};
constexpr uint32_t VIDEO_FRAME_PACK_HEADER = 36;
constexpr int VIDEO_FRAME_QUEUE_LEN = 60;
constexpr int MAX_TRANS_WIDTH = 1920;
constexpr int MAX_TRANS_HEIGHT = 1080;
constexpr uint32_t AUDIO_STREAM_BUF_SIZE = 2048;
constexpr uint32_t AUDIO_CHUNK_BYTES = 4096;  // 1024 stereo 16-bit sample frames at 44100 Hz
// Received streams: up to six of each kind, each with its decoder, its recorder and its
// output buffers.
constexpr int MAX_RECV_STREAMS = 6;
constexpr uint32_t VIDEO_DEC_OUT_SIZE = MAX_TRANS_WIDTH * MAX_TRANS_HEIGHT * 3;
constexpr uint32_t AUDIO_DEC_OUT_SIZE = 2 * AUDIO_CHUNK_BYTES;

// 90 kHz timestamps of recorded audio frames, counted in samples from an anchor on the
// recording's clock, so that frames encoded together still step by their duration. When the
// count strays from the clock by more than RESYNC_MS (sound paused or switched off, a sound
// clock that drifts) the anchor moves to the clock; the timestamps rise strictly throughout.
class QvRecordAudioClock {
public:
    static constexpr int64_t RESYNC_MS = 500;
    void Reset() { m_bAnchored = false; }
    // elapsedMs: the recording's clock now; the frame holds frameSamples at sampleRate.
    uint32_t Stamp(int64_t elapsedMs, uint32_t frameSamples, uint32_t sampleRate);

private:
    bool m_bAnchored = false;
    int64_t m_llAnchorMs = 0;
    uint64_t m_ullSamples = 0;
    uint32_t m_unLast = 0;
};

// A codec is closed when it was opened, then freed.
template <typename Codec>
void QvCloseAndFree(std::unique_ptr<Codec>& codec, uint8_t& openFlag) {
    if (codec && openFlag) codec->Close();
    codec.reset();
    openFlag = 0;
}

class CMediaProcess : public CQvTermCmdIFace {
public:
    // Everything the pipeline times (the encoders' key-frame timer, picture stamps, the
    // recording, the transport) reads the clock (null: the machine's), which outlives it.
    CMediaProcess(int width, int height, int frameRate, int bitRate, int quality, int hardware,
                  IQvClock* clock = nullptr);
    ~CMediaProcess() override;
    CMediaProcess(const CMediaProcess&) = delete;
    CMediaProcess& operator=(const CMediaProcess&) = delete;

    // Opens encoders, the frame queue, the encode thread and the connection towards the
    // receiver's mirror port (in the mode the terminal front's SetConnectionMode chose; only a
    // mode that receives decodes received streams). 1 on success; a failure releases
    // everything it made.
    int Create(const char* remoteIp, const char* localIp, uint16_t remotePort, int fecMethod, int fecRatio,
               int fecGroup, uint8_t nack);
    void Close();
    bool IsClosed() const { return m_bClosed.load() != 0; }

    // One 4096-byte chunk of interleaved 16-bit stereo PCM at 44100 Hz.
    void SendAudioData(const uint8_t* pcm, uint32_t len);
    // A screen picture (B, G, R bytes, rows top-down), optionally cut to a region.
    void SendVideoData(const CaptureRoi* roi, uint32_t width, uint32_t height, uint32_t len, const uint8_t* image);
    // A decoded picture in the given FFmpeg pixel format, letterboxed at its aspect.
    void SendVideoData(int pixFormat, const AVFrame* frame);
    // The grabber's hand-over to the pipeline given as user (without one the picture goes
    // nowhere).
    static void SendScreenToTerminal(void* user, const CaptureRoi* roi, uint32_t width, uint32_t height,
                                     uint32_t len, const uint8_t* image);

    // Copies the region into the middle of the canvas; false (logged) when it does not fit.
    static bool CopyRoi(const uint8_t* image, uint32_t imageWidth, uint32_t imageHeight, uint32_t x, uint32_t y,
                        uint32_t w, uint32_t h, uint8_t* canvas, uint32_t canvasWidth, uint32_t canvasHeight);

    int StartCapUpStream(const char* path);
    void StopCapUpStream();
    CTsMux& UpStreamRecorder() { return m_tsUpStream; }

    // Upcalls from the terminal front.
    void OnRecvVideo(int stream, uint8_t* buf, int len, int64_t pts, QvVideoFrameInfo info) override;
    void OnRecvAudio(int stream, uint8_t* buf, int len, int64_t pts, QvAudioFrameInfo info) override;
    int SetFrameSkip(int interval) override;
    void ForceKeyFrame() override;

    // Received media, for a subclass: a decoded picture of stream 0..5 (I420 planes, tightly
    // packed) and 4096 bytes of decoded 16-bit stereo PCM with the pts of its frame. The
    // pipeline itself drops both. They run on the transport's output threads, which Close
    // stops while it holds the pipeline's locks: they must not call GetTransStat or
    // SendAudioData.
    virtual void OnVideoDecoded(int stream, const uint8_t* picture, int width, int height, int64_t pts,
                                int reserved) {}
    virtual void OnAudioDecoded(int stream, const uint8_t* pcm, int len, int64_t pts) {}
    // A hook with two words of argument that the pipeline never calls.
    virtual void OnReservedEvent(int a, int b) {}

    // PCM from a stream's AAC decoder, handed on in blocks of 4096 bytes.
    void OnAudioDecodeOut(int stream, const uint8_t* pcm, int len);
    // Records received stream 0..5 to a TS file; 1 when the file is open.
    int StartCapDownStream(int stream, const char* path);
    void StopCapDownStream(int stream);
    // The size of the last picture decoded from the stream; 0 and 0 when none.
    void GetDecodedVideoSize(int stream, int* width, int* height) const;
    // The transport's loss figures (video remote, video local, audio remote, audio local);
    // all 0 while offline.
    void GetTransStat(float* videoRemoteLoss, float* videoLocalLoss, float* audioRemoteLoss,
                      float* audioLocalLoss);
    // Received streams whose decoder is open (a picture stream's H.264 decoder with its
    // picture buffer, a sound stream's AAC decoder): none on a connection that does not
    // receive; on one that does, the streams seen so far.
    int ReceiveStreamsOpen() const { return m_nRecvStreams.load(); }

    // Observer of every access unit handed to the transport, with the monotonic times (in
    // microseconds) of its picture's arrival and of the hand-over; for measurements.
    typedef void (*VideoSendObserver)(void* user, uint64_t pictureUs, uint64_t sentUs, int len);
    void SetVideoSendObserver(VideoSendObserver observer, void* user) {
        m_pSendObserverUser = user;
        m_pSendObserver = observer;
    }

    CQvTerminal* Terminal() { return m_pTerminal.get(); }
    bool HardwareInUse() const { return m_bHardwareInUse != 0; }
    uint32_t FrameSkip() const { return m_unFrameSkip.load(); }

protected:
    // When on, a damaged received picture stops the decoding of its stream until an intact
    // key frame arrives (off unless a subclass turns it on).
    void SetDropUntilKeyFrame(int on) { m_nDropUntilKey = on; }

private:
    static int VideoEncodeThrProc(void* user);
    static int VideoEncodeThrStop(void* user);
    int VideoEncodeLoop();
    bool FrameSkipped();
    // The scaler for the source and destination, made anew when either changed. A screen
    // picture (screenForm) is scaled in high quality, a decoded frame fast; a scaler that
    // cannot be made is logged in the words of the form.
    bool EnsureScaler(uint32_t srcWidth, uint32_t srcHeight, int srcFormat, bool screenForm);
    bool EnsureScaler(uint32_t srcWidth, uint32_t srcHeight, int srcFormat, uint32_t dstWidth, uint32_t dstHeight,
                      bool screenForm);
    bool QueueRegionDirect(const uint8_t* image, uint32_t width, const CaptureRoi& roi, uint32_t canvasWidth,
                           uint32_t canvasHeight);
    unsigned char* TakePictureElement();
    unsigned char* TakeBandedElement(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* dst[4],
                                     int dstStride[4]);
    void QueuePicture(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight);
    void RecordAndSend(const uint8_t* au, int len, const VideoFramePack* pack);
    void EncodeAndSendAudio(const uint8_t* pcm, uint32_t len);
    bool OpenVideoEncoders();
    bool CreateFrameQueue();
    bool GoOnline(const char* remoteIp, const char* localIp, uint16_t remotePort, int fecMethod, int fecRatio,
                  int fecGroup, uint8_t nack);
    void ResetCallState();
    bool TransSizeInRange() const;
    bool AllocateStreamBuffers();
    bool OpenSoundEncoder();
    bool StartEncodeThread();
    void ReleaseAll();
    // The receive side (MediaProcessReceive.cpp): prepared at Create for a connection that
    // receives, each stream's objects opened when the stream is first seen, all released
    // once the transport's output threads have stopped.
    void PrepareReceiveSide();
    bool FirstOpenOfStream(int8_t& state, const char* kind, int stream);
    bool EnsureVideoDecoder(int stream);
    bool EnsureAudioDecoder(int stream);
    uint8_t* AudioGatherBuffer(int stream);
    void ReleaseReceiveSide();
    static void AudioDecodeOut(void* owner, int stream, const uint8_t* pcm, int len);
    template <typename Encoder>
    void OpenHardwareEncoder(std::unique_ptr<Encoder>& enc, uint8_t& openFlag, const ExternParams& params,
                             const char* openFailed, const char* frameFailed, const char* opened);
    void PostQuit();
    void PostFullElement(unsigned char* p);
    uint32_t PictureBytes() const;

    struct FrameFree {
        void operator()(AVFrame* frame) const;
    };

    IQvClock& m_clock;
    std::unique_ptr<CQvTerminal> m_pTerminal;
    CQvThread m_thVideoEncode;
    std::atomic<int> m_nRunning;
    CQvEvent m_evFrameQueued;  // posted with every element put on the full side
    QvDualQueuePtr m_pFrameQueue;
    // Pictures dropped because the frame queue was full (counted under m_lockVideo), written at
    // most once a second with the count so far.
    QvNoteLimit m_frameQueueFullNote;
    CQvBmpZoom m_zoom;

    int m_nQuality;
    int m_nHardware;
    int m_nWidth;
    int m_nHeight;
    int m_nBitRate;
    int m_nFrameRate;
    int m_nKeyInterval;

    uint32_t m_unZoomSrcWidth;
    uint32_t m_unZoomSrcHeight;
    int m_nZoomSrcFormat;
    uint32_t m_unZoomDstWidth;
    uint32_t m_unZoomDstHeight;
    QvMapPtr<uint8_t> m_pRoiCanvas;
    uint32_t m_unRoiWidth;
    uint32_t m_unRoiHeight;
    uint32_t m_unCanvasWidth;
    uint32_t m_unCanvasHeight;

    QvMapPtr<uint8_t> m_pVideoStreamBuf;
    uint32_t m_unVideoStreamBufSize;
    QvMallocPtr<uint8_t> m_pAudioStreamBuf;

    std::unique_ptr<CX264_Encoder> m_pX264;
    uint8_t m_bX264Open;
    uint8_t m_bHardwareInUse;
    std::unique_ptr<CQsv264_Encoder> m_pQsv;
    uint8_t m_bQsvOpen;
    std::unique_ptr<CNvi264_Encoder> m_pNvi;
    uint8_t m_bNviOpen;
    int m_nHwFrameSize;
    int m_nHwPixFormat;
    std::unique_ptr<AVFrame, FrameFree> m_pHwFrame;

    // Object 0 encodes the outgoing sound and decodes received stream 0; the others decode
    // their received streams.
    std::unique_ptr<CQvAudioFdkAac> m_pAac[MAX_RECV_STREAMS];
    uint8_t m_bAacOpen[MAX_RECV_STREAMS];

    // Receive side: what the stream's output thread of the transport delivers, one thread
    // for the pictures and one for the sound. Nothing of it exists unless the connection
    // receives; a stream's objects are made by its output thread when its first frame comes
    // and freed by Close after going offline.
    std::atomic<bool> m_bReceiving{false};
    std::atomic<int> m_nRecvStreams{0};
    // Per stream: 0 not seen yet, 1 open, -1 could not be opened (not tried again until the
    // next connection).
    int8_t m_nVideoRecvState[MAX_RECV_STREAMS];
    int8_t m_nAudioRecvState[MAX_RECV_STREAMS];
    std::unique_ptr<CX264_Decoder> m_pVideoDec[MAX_RECV_STREAMS];
    uint8_t m_bVideoDecOpen[MAX_RECV_STREAMS];
    QvMapPtr<uint8_t> m_pVideoDecOut[MAX_RECV_STREAMS];
    QvMallocPtr<uint8_t> m_pAudioDecOut[MAX_RECV_STREAMS];
    uint32_t m_unAudioDecFill[MAX_RECV_STREAMS];
    std::atomic<int> m_nDecWidth[MAX_RECV_STREAMS];
    std::atomic<int> m_nDecHeight[MAX_RECV_STREAMS];
    int64_t m_llLastAudioPts[MAX_RECV_STREAMS];
    int m_nDecodeAllowed[MAX_RECV_STREAMS];
    std::atomic<int> m_nDropUntilKey{0};
    std::atomic<int> m_bRecordDown[MAX_RECV_STREAMS];
    std::unique_ptr<CTsMux> m_pTsDownStream[MAX_RECV_STREAMS];  // made by the first recording
    // The last 90 kHz timestamp recorded for each received stream's pictures, -1 when none yet.
    std::atomic<int64_t> m_llLastDownVideoTs[MAX_RECV_STREAMS];
    // Received sound is stamped from its sample count, as the outgoing recording's is: the
    // sender's pts tell when a frame was sent, and frames go out in bursts. The clocks belong
    // to the streams' output threads; a new recording asks for a reset.
    QvRecordAudioClock m_downAudioClock[MAX_RECV_STREAMS];
    std::atomic<bool> m_bDownAudioClockReset[MAX_RECV_STREAMS];

    QvCriticalSection* m_lockCreate;
    std::atomic<uint8_t> m_bClosed;
    QvCriticalSection* m_lockAudio;
    QvCriticalSection* m_lockVideo;

    std::atomic<int> m_bRecordUp;
    CTsMux m_tsUpStream;
    std::atomic<uint32_t> m_unFrameSkip;
    uint32_t m_unFrameCount;
    std::atomic<int64_t> m_llFirstRecordVideoTime;  // 0 = nothing recorded yet
    uint32_t m_unLastRecordVideoTs = 0;              // encode thread only
    QvRecordAudioClock m_recordAudioClock;           // audio road only (under the audio lock)
    int64_t m_llRecordAudioOrigin = 0;               // the origin that clock was anchored against
    std::atomic<VideoSendObserver> m_pSendObserver{nullptr};
    void* m_pSendObserverUser = nullptr;
};

// The application's pipeline: adds nothing but its destructor.
class CTerminal : public CMediaProcess {
public:
    using CMediaProcess::CMediaProcess;
    ~CTerminal() override;
};

// The application's one pipeline, set once at start-up.
extern CTerminal* g_pTerminal;
