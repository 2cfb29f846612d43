// The capture thread: opens a capture stream, takes its packets, collects the converted
// sound in a byte ring and hands it out in fixed-size chunks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AudioCaptureFormat.h"
#include "QvClock.h"
#include "QvEvent.h"
#include "QvNoteLimit.h"
#include "QvPulseLoopback.h"
#include "QvThread.h"

class CQueueBuffer;
class CWSAPICaptureRender;

// A sound device of the server: its id (what a stream is connected to) and the name that
// shows it to a person (its description), as the sound server layer lists it.
using CoreAudioCaptureDevice = QvPulseDevice;

// How the log tells a set-up that keeps failing: the first failure with its reason, then at
// most one line a minute (of the clock) with the number of failures since the last line, and
// one line when a set-up works again.
class CSetupFailureLog {
public:
    static constexpr uint32_t kRepeatMs = 60000;

    explicit CSetupFailureLog(IQvClock& clock) : m_clock(clock), m_note(kRepeatMs) {}
    // what: the failed set-up ("CaptureCreate failed! Render Mode"); reason: its failed step.
    void Failed(const char* what, const std::string& reason);
    // mode: the capture's mode, as in the failure lines.
    void Succeeded(const char* mode);

private:
    IQvClock& m_clock;
    QvNoteLimit m_note;       // the failures of the run of failures, and when they were noted
    uint32_t m_firstMs = 0;   // the first failure of the run
    uint32_t m_notedMs = 0;   // the last line about it
    uint32_t m_notedCount = 0;  // failures in the run when that line was written
};

class CCoreAudioCaptureThread {
public:
    // Back-off after a failed set-up or a failing stream before the next attempt.
    static constexpr unsigned kRetryDelayMs = 300;
    static constexpr uint32_t kRingBytes = 20000;
    // Pieces taken per tick at most (a piece is under 4096 bytes of output, about 23 ms).
    static constexpr int kMaxPiecesPerTick = 256;

    // clock: what the back-off waits on (null: the machine's).
    CCoreAudioCaptureThread(const AudioCaptureFormat& format, AudioCollectCallback callback, void* user,
                            bool microphone, bool loopback, IQvClock* clock = nullptr);
    ~CCoreAudioCaptureThread();
    CCoreAudioCaptureThread(const CCoreAudioCaptureThread&) = delete;
    CCoreAudioCaptureThread& operator=(const CCoreAudioCaptureThread&) = delete;

    bool Start();
    // Clears the run flag: the thread leaves at its next tick or at the end of its back-off.
    void ClearRunFlag();
    // Signals the stop event, which ends the back-off under way (or else the next one); the
    // run flag stays as it is.
    void SignalStopEvent();
    // Stops and joins the thread.
    void CloseThread();
    // Calls the data callback with one chunk of the format's chunk bytes and the user pointer;
    // nothing without a callback.
    void CallCallback(uint8_t* chunk);

    // Replaces `devices` by the server's playback devices (`render`) or its capture devices
    // (the playback devices' monitors included). False, with an empty list and a log line,
    // when the server could not be asked.
    static bool EnumDevices(bool render, std::vector<CoreAudioCaptureDevice>& devices);

    // The thread's stop callback: clears the run flag and signals the stop event, so the
    // thread leaves within one tick, also from a back-off.
    static int ThreadStop(void* user);
    static int ThreadProc(void* user);

private:
    void RunSingle(int type, const char* mode);
    void RunMix();
    void Backoff();
    bool Running() const { return m_bRun.load() != 0; }
    void PushAndDeliver(const uint8_t* data, uint32_t len);

    uint8_t m_bMicrophone;
    uint8_t m_bLoopback;
    std::atomic<uint8_t> m_bRun;
    AudioCollectCallback m_pCallback;
    void* m_pUser;
    IQvClock& m_clock;
    CSetupFailureLog m_setupLog;  // capture thread only
    AudioCaptureFormat m_format;
    CQvEvent m_stopEvent;
    std::unique_ptr<CQueueBuffer> m_pRing;
    CQvThread m_AudioCaptureThread;
};
