// One capture stream from the sound server: the monitor of the default sink (loopback)
// or the default source (microphone), converted to interleaved 16-bit PCM at the
// requested rate and channel count.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "AudioCaptureFormat.h"
#include "ConversionStreamFFmpeg.h"
#include "QvPulseLoopback.h"

class CWSAPICaptureRender {
public:
    enum { TYPE_MICROPHONE = 0, TYPE_SPEAKER = 1 };
    static constexpr uint32_t kOutputCapacity = 4096;
    // Longest wait for the sound server's answer to one request.
    static constexpr unsigned kServerTimeoutMs = 3000;
    // The fragment the server is asked for, in 100-ns units (10 ms).
    static constexpr int64_t kDefaultDevicePeriod = 100000;

    CWSAPICaptureRender();
    ~CWSAPICaptureRender();
    CWSAPICaptureRender(const CWSAPICaptureRender&) = delete;
    CWSAPICaptureRender& operator=(const CWSAPICaptureRender&) = delete;

    // Every wait of the stream stops early once this flag reads 0.
    void SetKeepGoing(const std::atomic<uint8_t>* flag) { m_pulse.SetKeepGoing(flag); }

    // The set-up: false with the failed step's text in LastError() (not logged here: the
    // capture thread says how often it failed).
    bool GetDefaultDevice(int type);
    bool CaptureCreate(const AudioCaptureFormat& format);
    const std::string& LastError() const { return m_strError; }
    // One tick: waits up to timeoutMs for the server. False when the stream failed.
    bool WaitTick(unsigned timeoutMs);
    // Frames waiting to be taken (those of a packet taken in part included).
    bool GetNextPacketSize(uint32_t& frames);
    // Takes and converts one piece of the next packet into the output buffer. A packet
    // whose conversion would not fit the output buffer is taken in several pieces.
    bool GetBuffer();
    void CaptureClose();

    // Rewrites a server sample format to signed 16-bit; 1 adjusted, 0 refused.
    static int AdjustFormatTo16Bits(QvPulseSampleSpec* spec);

    int m_bType;
    int64_t m_hnsDefaultDevicePeriod;
    uint32_t m_nOutputLen;
    uint8_t* m_pOutputBuf;
    int m_bStarted;
    QvPulseSampleSpec m_mixFormat;
    CConversionStreamFFmpeg m_ConversionStreamFFmpeg;
    uint32_t m_nOutputCapacity;

private:
    uint32_t BlockAlign() const { return m_mixFormat.channels * 2; }
    void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

    CQvPulseLoopback m_pulse;
    bool m_bConnected;
    std::string m_strSource;
    std::string m_strError;  // why the last set-up failed
    // The packet currently held: its data, size and how much of it was converted.
    const uint8_t* m_pPacket;
    size_t m_nPacketBytes;
    size_t m_nPacketDone;
    bool m_bHolding;
};
