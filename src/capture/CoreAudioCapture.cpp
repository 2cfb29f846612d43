/*
 * Guards one loopback capture thread with a lock and two flags. Create checks the format and
 * builds the thread, and StartAudio runs it. StopAudio joins the thread but leaves the started
 * flag set, so a later StartAudio is refused. Close joins and drops the thread, after which Create
 * may run again.
 */
#include "CoreAudioCapture.h"

#include "CoreAudioCaptureThread.h"
#include "log4z.h"

CCoreAudioCapture::CCoreAudioCapture(IQvClock* clock)
    : m_pClock(clock), m_pLock(QvCreateLock()), m_bClosed(1), m_bStarted(0) {}

CCoreAudioCapture::~CCoreAudioCapture() {
    Close();
    QvDestroyLock(m_pLock);
}

int CCoreAudioCapture::Create(const AudioCaptureFormat& format, void* user, AudioCollectCallback callback) {
    CQvMutex guard(m_pLock);
    if (!m_bClosed) {
        LOGI("CCoreAudioCapture create failed, close first!");
        return 0;
    }
    if (format.bitsPerSample != 16 || format.channels != 2) {
        LOGI("CCoreAudioCapture create failed, bit per sample:%d channels:%d not support now!",
             (int)format.bitsPerSample, (int)format.channels);
        return 0;
    }
    // Microphone off and loopback on: the thread captures what the machine plays.
    m_pThread = std::make_unique<CCoreAudioCaptureThread>(format, callback, user, false, true, m_pClock);
    m_bClosed = 0;
    m_bStarted = 0;
    return 1;
}

void CCoreAudioCapture::StartAudio() {
    CQvMutex guard(m_pLock);
    if (!m_pThread || m_bClosed || m_bStarted) {
        LOGI("CCoreAudioCapture StartAudio failed, m_bClosed:%d  m_bStarted:%d!", m_bClosed, m_bStarted);
        return;
    }
    if (!m_pThread->Start()) {
        LOGI("CCoreAudioCapture StartAudio failed!");
        return;
    }
    m_bStarted = 1;
}

void CCoreAudioCapture::StopAudio() {
    CQvMutex guard(m_pLock);
    if (!m_pThread || m_bClosed || m_bStarted != 1) {
        LOGI("CCoreAudioCapture StopAudio failed, m_bClosed:%d  m_bStarted:%d!", m_bClosed, m_bStarted);
        return;
    }
    // Clearing the run flag before the join lets the capture loop end at its next check.
    m_pThread->ClearRunFlag();
    m_pThread->CloseThread();
}

void CCoreAudioCapture::Close() {
    CQvMutex guard(m_pLock);
    if (m_bClosed) return;
    m_bClosed = 1;
    m_bStarted = 0;
    if (m_pThread) {
        m_pThread->ClearRunFlag();
        m_pThread->CloseThread();
        m_pThread.reset();
    }
}
