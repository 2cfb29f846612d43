// Low-latency single-threaded H.264 encoder over libx264 for the screen picture.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "QvClock.h"
#include "QvCommon.h"
#include "QvMediaParams.h"

struct X264Context;

class CX264_Encoder {
public:
    enum { MAX_NAL_COUNT = 1024, SLICE_MAX_SIZE = 900 };

    // The key-frame timer and the picture stamps read the clock (null: the machine's).
    explicit CX264_Encoder(IQvClock* clock = nullptr);
    virtual ~CX264_Encoder();
    CX264_Encoder(const CX264_Encoder&) = delete;
    CX264_Encoder& operator=(const CX264_Encoder&) = delete;

    // Opens for I420 pictures of the given size; bit rate in kbit/s, key-frame interval in
    // seconds. Keeps start codes and stamps pictures in milliseconds.
    bool Open(int width, int height, int frameRate, int bitRate, int keyIntervalSec,
              const ExternParams* params);
    // Encodes one tightly packed I420 picture of the opened size into pRetData (capacity
    // nRetCapacity bytes) as one Annex-B access unit. pNalSizes (MAX_NAL_COUNT entries)
    // receives each NAL unit's length. Length written, 0 when closed or nothing came out,
    // -1 on error (including an access unit larger than the output buffer).
    int Encode(const uint8_t* data, uint8_t* pRetData, int nRetCapacity, int* pNalSizes,
               int64_t* pOutPts = nullptr, int64_t* pOutDts = nullptr);
    // Re-applies the parameter set with a new size and rate, keeping the stored record.
    bool Control(int width, int height, int frameRate, int bitRate, int keyIntervalSec);
    void Close();

    // Asks for an IDR picture at the next Encode; safe from any thread.
    void RequestIdr() { m_bIdrRequest.store(1); }
    void Reset();
    // Time since the first picture: milliseconds, or 90 kHz ticks with the 90 kHz flag,
    // plus the timestamp offset; the offset alone before the first picture.
    int64_t GetTimestamp();

private:
    bool OpenInternal(int width, int height, int frameRate, int bitRate, int keyIntervalSec,
                      const ExternParams* params);
    void CloseHandle();
    // The stamp of a picture taken at `now` (under the lock, after the first picture).
    int64_t PtsAt(uint32_t now) const;

    IQvClock& m_clock;
    uint8_t m_bClosed;
    QvCriticalSection* m_pLock;
    std::unique_ptr<X264Context> m_ptCtx;
    int64_t m_llTsOffset;
    bool m_bHaveFirstFrame;
    uint32_t m_unFirstFrameTime;
    int m_nKeyFrameInterval;
    uint32_t m_unLastIdrTime;
    ExternParams m_tExternParams;
    uint8_t m_bKeepStartCodes;
    uint8_t m_b90kHz;
    std::atomic<uint8_t> m_bIdrRequest;
};
