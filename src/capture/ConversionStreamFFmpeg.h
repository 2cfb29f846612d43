// Converts blocks of interleaved signed 16-bit PCM between channel counts and sample rates.
#pragma once

#include <cstdint>

struct SwrContext;
struct AVFrame;

class CConversionStreamFFmpeg {
public:
    CConversionStreamFFmpeg();
    ~CConversionStreamFFmpeg();
    CConversionStreamFFmpeg(const CConversionStreamFFmpeg&) = delete;
    CConversionStreamFFmpeg& operator=(const CConversionStreamFFmpeg&) = delete;

    // Opening an open converter closes it first (with a log line) and opens it again.
    bool OpenStream(int inChannels, int inRate, int outChannels, int outRate);
    // Converts nInBytes of input into pOut. outBytes carries the room of pOut in and the
    // bytes produced out; on failure it is left as it came in. The room must exceed the
    // largest output the block can give.
    bool ReSample(int nInBytes, const uint8_t* pIn, uint8_t* pOut, unsigned int& outBytes);
    // 0 on success, -1 on failure.
    int TransSample(AVFrame* frame, uint8_t* pOut, unsigned int& outBytes);
    void Close();
    // Whether the converter is open (a failed open leaves it closed).
    bool IsOpened() const { return m_bInit != 0; }

    // The largest number of input frames whose output, with what the resampler holds
    // back, stays strictly below roomBytes; lets a caller cut a long block into pieces.
    int MaxInputFrames(unsigned int roomBytes) const;

private:
    int64_t OutputBound(int64_t inFrames) const;

    SwrContext* m_pSwrCtx;
    int32_t m_nInChannels;
    int32_t m_nInRate;
    int32_t m_nInSampleFmt;
    int32_t m_nOutChannels;
    int32_t m_nOutRate;
    int32_t m_nOutSampleFmt;
    uint8_t m_bInit;
};
