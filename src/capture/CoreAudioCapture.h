// Loopback capture of the sound the machine plays, handed out in fixed-size chunks of
// 16-bit stereo PCM on the thread "AudioCaptureThread".
#pragma once

#include <cstdint>
#include <memory>

#include "AudioCaptureFormat.h"
#include "QvCommon.h"

class CCoreAudioCaptureThread;
class IQvClock;

class CCoreAudioCapture {
public:
    // clock: what the capture's back-off after a failed set-up waits on (null: the machine's).
    explicit CCoreAudioCapture(IQvClock* clock = nullptr);
    ~CCoreAudioCapture();
    CCoreAudioCapture(const CCoreAudioCapture&) = delete;
    CCoreAudioCapture& operator=(const CCoreAudioCapture&) = delete;

    // 1 on success, 0 on failure. Every chunk goes to `callback` with `user`.
    int Create(const AudioCaptureFormat& format, void* user, AudioCollectCallback callback);
    void StartAudio();
    // Stops the thread; a stopped capture starts again only after Close and Create.
    void StopAudio();
    void Close();

    bool IsClosed() const { return m_bClosed != 0; }
    bool IsStarted() const { return m_bStarted != 0; }

private:
    IQvClock* m_pClock;
    std::unique_ptr<CCoreAudioCaptureThread> m_pThread;
    QvCriticalSection* m_pLock;
    uint8_t m_bClosed;
    uint8_t m_bStarted;
};
