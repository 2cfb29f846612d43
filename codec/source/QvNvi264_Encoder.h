// H.264 encoder on NVIDIA NVENC (FFmpeg's h264_nvenc), for lowest latency.
#pragma once

#include <cstdint>

#include "QvFFmpegH264Encoder.h"

class CNvi264_Encoder {
public:
    CNvi264_Encoder();
    virtual ~CNvi264_Encoder();
    CNvi264_Encoder(const CNvi264_Encoder&) = delete;
    CNvi264_Encoder& operator=(const CNvi264_Encoder&) = delete;

    static int IsSupported();
    static const FFmpegH264EncoderTraits* Traits();

    bool Open(int width, int height, int frameRate, int bitRateKbps, const ExternParams* params) {
        return m_enc.Open(width, height, frameRate, bitRateKbps, params);
    }
    bool GetInputFormat(int* pixFmt, int* width, int* height) { return m_enc.GetInputFormat(pixFmt, width, height); }
    int Encode(AVFrame* ptEncFrame, uint8_t* pRetData, int capacity, int64_t* pPts1, int64_t* pPts2) {
        return m_enc.Encode(ptEncFrame, pRetData, capacity, pPts1, pPts2);
    }
    bool Control(int width, int height, int frameRate, int bitRateKbps, int keyIntervalSec) {
        return m_enc.Control(width, height, frameRate, bitRateKbps, keyIntervalSec);
    }
    void Close() { m_enc.Close(); }
    void RequestIdr() { m_enc.RequestIdr(); }
    void Reset() { m_enc.Reset(); }
    bool IsOpen() { return m_enc.IsOpen(); }

private:
    CQvFFmpegH264Encoder m_enc;
};
