// The engine of the hardware H.264 encoders: one FFmpeg encoder context driven for lowest
// latency, one picture in and one filtered Annex-B access unit out. Each hardware encoder
// class embeds one, with a description of its FFmpeg encoder (name, options, messages).
#pragma once

#include <atomic>
#include <cstdint>

#include "QvClock.h"
#include "QvCommon.h"
#include "QvMediaParams.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

struct FFmpegH264EncoderTraits {
    const char* codecName;      // FFmpeg encoder name
    const char* probeSupported; // probe messages (info)
    const char* probeUnsupported;
    const char* findFailed;     // open messages (error)
    const char* openFailed;     // "%d %s": FFmpeg's code and text
    bool zeroMaxRate;           // sets the context's maximum rate to 0
    // Private options of the throwaway probe encoder.
    void (*setProbeOptions)(AVCodecContext* ctx);
    // Private options of the real encoder.
    void (*setOpenOptions)(AVCodecContext* ctx, const ExternParams& params, int bitRateKbps, int frameRate);
    // Logs a failed encode call.
    void (*logEncodeFailure)(int ret);
};

// Sets private options of an encoder context from (key, value) pairs; results ignored.
struct QvOption {
    const char* key;
    const char* value;
};
void QvSetPrivateOptions(AVCodecContext* ctx, const QvOption* options, int count);

// Text of an FFmpeg error code.
const char* QvAvErrorText(int err, char* buf, int size);

class CQvFFmpegH264Encoder {
public:
    enum { HW_KEY_INTERVAL_SEC = 3 };

    // The key-frame timer and the picture stamps read the clock (null: the machine's).
    explicit CQvFFmpegH264Encoder(const FFmpegH264EncoderTraits* traits, IQvClock* clock = nullptr);
    ~CQvFFmpegH264Encoder();
    CQvFFmpegH264Encoder(const CQvFFmpegH264Encoder&) = delete;
    CQvFFmpegH264Encoder& operator=(const CQvFFmpegH264Encoder&) = delete;

    // Opens and closes a throwaway encoder; 1 when this machine can run it.
    static int IsSupported(const FFmpegH264EncoderTraits* traits);
    // The context as Open sets it up, not yet opened (null when the encoder is missing).
    static AVCodecContext* BuildContext(const FFmpegH264EncoderTraits* traits, int width, int height,
                                        int frameRate, int bitRateKbps, int keyIntervalSec,
                                        const ExternParams* params);

    bool Open(int width, int height, int frameRate, int bitRateKbps, const ExternParams* params);
    bool GetInputFormat(int* pixFmt, int* width, int* height);
    // Encodes one frame of the open size and format into pRetData (capacity bytes). Length of
    // the filtered access unit, 0 when nothing came out, -1 on a refused call, or FFmpeg's
    // negative code when encoding failed.
    int Encode(AVFrame* ptEncFrame, uint8_t* pRetData, int capacity, int64_t* pPts1, int64_t* pPts2);
    bool Control(int width, int height, int frameRate, int bitRateKbps, int keyIntervalSec);
    void Close();
    void RequestIdr() { m_bIdrRequest.store(1); }
    void Reset();
    bool IdrRequested() const { return m_bIdrRequest.load() != 0; }

private:
    bool OpenInternal(int width, int height, int frameRate, int bitRateKbps, int keyIntervalSec,
                      const ExternParams* params);
    void CloseContext();

    const FFmpegH264EncoderTraits* m_pTraits;
    IQvClock& m_clock;
    uint8_t m_bClosed;
    QvCriticalSection* m_pLock;
    AVCodecContext* m_ptCtx;
    AVPacket* m_ptPacket;
    int64_t m_llTsOffset;
    bool m_bHaveFirstFrame;
    uint32_t m_unFirstFrameTime;
    int m_nKeyFrameInterval;
    int m_nPixFmt;
    int m_nWidth;
    int m_nHeight;
    uint32_t m_unLastKeyReset;
    ExternParams m_tExternParams;
    int m_nFrameRate;
    int m_nBitRate;
    std::atomic<uint8_t> m_bIdrRequest;
};
