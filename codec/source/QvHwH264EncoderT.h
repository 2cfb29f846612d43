// The face of a hardware H.264 encoder class: the engine with one FFmpeg encoder's
// description. Each instantiation is a class of its own.
#pragma once

#include <cstdint>

#include "QvFFmpegH264Encoder.h"

template <const FFmpegH264EncoderTraits* (*TraitsOf)()>
class CQvHwH264EncoderT {
public:
    explicit CQvHwH264EncoderT(IQvClock* clock = nullptr) : m_enc(TraitsOf(), clock) {}
    virtual ~CQvHwH264EncoderT() = default;
    CQvHwH264EncoderT(const CQvHwH264EncoderT&) = delete;
    CQvHwH264EncoderT& operator=(const CQvHwH264EncoderT&) = delete;

    // Opens and closes a throwaway encoder: 1 when this machine can run it.
    static int IsSupported() { return CQvFFmpegH264Encoder::IsSupported(TraitsOf()); }
    static const FFmpegH264EncoderTraits* Traits() { return TraitsOf(); }

    // Key-frame interval 3 s; bit rate in kbit/s.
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

private:
    CQvFFmpegH264Encoder m_enc;
};
