/*
 * Runs the capture on its own thread. ThreadProc makes a byte ring for the run and picks a mode,
 * and each mode loops over capture cycles: set up the stream, wait a tick, drain its packets and
 * push the bytes into the ring, which hands out one fixed-size chunk per push once it holds
 * enough. Stopping works through the atomic run flag, which the capture streams also get, and the
 * stop event. A failed set-up or stream backs off on that event and starts a new cycle, and
 * CSetupFailureLog keeps repeated set-up failures down to a few log lines.
 */
#include "CoreAudioCaptureThread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QueueBuffer.h"
#include "QvOwner.h"
#include "WSAPICaptureRender.h"
#include "log4z.h"

void CSetupFailureLog::Failed(const char* what, const std::string& reason) {
    const uint32_t now = m_clock.NowMs();
    uint32_t total = 0;
    // A false from Count skips the line. total is the run's failure count including this one, so 1
    // opens a new run.
    if (!m_note.Count(now, &total)) return;
    if (total == 1) {
        m_firstMs = m_notedMs = now;
        m_notedCount = total;
        LOGI("%s: %s (retried every %u ms; noted again at most once a minute)", what, reason.c_str(),
             CCoreAudioCaptureThread::kRetryDelayMs);
        return;
    }
    // The line gives the failures since the last line: a total of 5 after a line written at 1
    // reads 'failed again 4 times'.
    LOGI("%s: failed again %u times in the last %u s, the last: %s", what, total - m_notedCount,
         static_cast<unsigned>((now - m_notedMs) / 1000), reason.c_str());
    m_notedMs = now;
    m_notedCount = total;
}

void CSetupFailureLog::Succeeded(const char* mode) {
    const uint32_t failures = m_note.GetCount();
    if (failures == 0) return;
    LOGI("Capture set up again! %s: the sound is back after %u failed set-ups in %u s", mode, failures,
         static_cast<unsigned>((m_clock.NowMs() - m_firstMs) / 1000));
    // Resetting the count makes the next failure open a new run with its full first line.
    m_note.Reset();
}

// m_setupLog is declared after m_clock, so it is bound to the clock already chosen by QvClockOr.
CCoreAudioCaptureThread::CCoreAudioCaptureThread(const AudioCaptureFormat& format, AudioCollectCallback callback,
                                                 void* user, bool microphone, bool loopback, IQvClock* clock)
    : m_bMicrophone(microphone ? 1 : 0),
      m_bLoopback(loopback ? 1 : 0),
      m_bRun(1),
      m_pCallback(callback),
      m_pUser(user),
      m_clock(QvClockOr(clock)),
      m_setupLog(m_clock),
      m_format(format) {
    // The event is made once here and reset by each Start.
    m_stopEvent.SetName("AudioCaptureStop");
    m_stopEvent.Create();
}

CCoreAudioCaptureThread::~CCoreAudioCaptureThread() {
    // The thread is stopped and joined before the stop event it may be waiting on is closed.
    ClearRunFlag();
    SignalStopEvent();
    m_AudioCaptureThread.Close();
    m_stopEvent.Close();
}

bool CCoreAudioCaptureThread::Start() {
    // Raising the flag and resetting the event undo an earlier stop, so an old signal cannot cut
    // short the new run's first back-off.
    m_bRun.store(1);
    m_stopEvent.Reset();
    m_AudioCaptureThread.SetName("AudioCaptureThread");
    // ThreadStop is passed as the thread's stop callback, with this object as its argument.
    if (!m_AudioCaptureThread.Create(&CCoreAudioCaptureThread::ThreadProc, &CCoreAudioCaptureThread::ThreadStop,
                                     this)) {
        LOGI("m_AudioCaptureThread create failed!.");
        return false;
    }
    return true;
}

void CCoreAudioCaptureThread::ClearRunFlag() { m_bRun.store(0); }

void CCoreAudioCaptureThread::SignalStopEvent() { m_stopEvent.Post(); }

void CCoreAudioCaptureThread::CloseThread() { m_AudioCaptureThread.Close(); }

void CCoreAudioCaptureThread::CallCallback(uint8_t* chunk) {
    if (m_pCallback) m_pCallback(chunk, static_cast<int>(m_format.chunkBytes), m_pUser);
}

bool CCoreAudioCaptureThread::EnumDevices(bool render, std::vector<CoreAudioCaptureDevice>& devices) {
    devices.clear();
    CQvPulseLoopback server;
    const int err = server.Connect(CWSAPICaptureRender::kServerTimeoutMs);
    if (err != 0) {
        LOGI("EnumDevices failed! render:%d return:%d", render ? 1 : 0, err);
        return false;
    }
    if (!server.ListDevices(render, devices, CWSAPICaptureRender::kServerTimeoutMs)) {
        LOGI("EnumDevices failed! render:%d: the sound server gave no device list", render ? 1 : 0);
        return false;
    }
    return true;
}

int CCoreAudioCaptureThread::ThreadStop(void* user) {
    if (!user) return 0;
    auto* self = static_cast<CCoreAudioCaptureThread*>(user);
    self->ClearRunFlag();
    self->SignalStopEvent();
    return 0;
}

void CCoreAudioCaptureThread::Backoff() {
    // Waits on the stop event, so a stop during the back-off is not held up by it.
    if (Running()) m_clock.WaitMs(m_stopEvent, kRetryDelayMs);
}

void CCoreAudioCaptureThread::PushAndDeliver(const uint8_t* data, uint32_t len) {
    try {
        if (m_pRing && data && len > 0) m_pRing->Write(len, data);
        const uint32_t chunk = m_format.chunkBytes;
        // At most one chunk leaves per call, even when the ring holds more; the rest waits for the
        // next push. For example, with 3840-byte chunks and 1000-byte pushes, the fourth push
        // delivers the first chunk and leaves 160 bytes.
        if (m_pRing && chunk > 0 && m_pRing->StoredBytes() >= chunk) {
            // Each chunk gets a block of its own, freed on leaving this scope, which is after the
            // callback returns.
            QvMallocPtr<uint8_t> buf(static_cast<uint8_t*>(malloc(chunk)));
            if (!buf) return;
            // The ring holds a chunk: all of it is read.
            if (m_pRing->Read(chunk, buf.get()) == chunk) CallCallback(buf.get());
        }
    } catch (...) {
        // A failing callback costs that chunk only; capture goes on.
    }
}

int CCoreAudioCaptureThread::ThreadProc(void* user) {
    if (!user) {
        LOGI("Point is NULL!");
        return -1;
    }
    auto* self = static_cast<CCoreAudioCaptureThread*>(user);
    // The ring exists only for this run: it is made before either mode and dropped after.
    self->m_pRing = std::make_unique<CQueueBuffer>(kRingBytes);
    // Both flags mix the microphone with playback, and the microphone flag alone captures only the
    // microphone. Any other setting, loopback only included, captures what plays.
    if (self->m_bMicrophone && self->m_bLoopback)
        self->RunMix();
    else if (self->m_bMicrophone)
        self->RunSingle(CWSAPICaptureRender::TYPE_MICROPHONE, "Mic Mode");
    else
        self->RunSingle(CWSAPICaptureRender::TYPE_SPEAKER, "Render Mode");
    self->m_pRing.reset();
    return 0;
}

namespace {
// Half the device period in milliseconds, at least 1.
unsigned TickMs(int64_t period) {
    // The period's low 32 bits are read as signed and divided by 20000. A period of 100000 gives 5
    // ms; one below 20000, or one read as negative, gives 1.
    int32_t ms = (int32_t)(uint32_t)(period & 0xffffffff) / 20000;
    return ms > 0 ? (unsigned)ms : 1u;
}
}  // namespace

void CCoreAudioCaptureThread::RunSingle(int type, const char* mode) {
    CWSAPICaptureRender render;
    render.SetKeepGoing(&m_bRun);
    while (Running()) {
        // One capture cycle. A failed set-up is retried after the back-off, so a capture
        // that was started keeps trying until it is stopped.
        render.m_bType = type;
        if (!render.CaptureCreate(m_format)) {
            m_setupLog.Failed((std::string("CaptureCreate failed! ") + mode).c_str(), render.LastError());
            render.CaptureClose();
            Backoff();
            continue;
        }
        m_setupLog.Succeeded(mode);
        // The wait per tick is half the device period that the set-up chose.
        const unsigned tick = TickMs(render.m_hnsDefaultDevicePeriod);
        while (Running()) {
            if (!render.WaitTick(tick)) {
                LOGI("WaitForMultipleObjects failed! %s, retry", mode);
                Backoff();
                break;
            }
            bool failed = false;
            // Take what arrived, one piece at a time; the bound keeps a stream that
            // reports data it never yields from holding the thread in this loop.
            for (int piece = 0; piece < kMaxPiecesPerTick && Running(); ++piece) {
                uint32_t frames = 0;
                if (!render.GetNextPacketSize(frames)) {
                    LOGI("GetNextPacketSize failed! %s, retry", mode);
                    failed = true;
                    break;
                }
                if (frames == 0) break;
                if (!render.GetBuffer()) {
                    LOGI("GetBuffer failed! %s, retry", mode);
                    failed = true;
                    break;
                }
                // Checked again after the read, so nothing is delivered once a stop was asked for
                // during it.
                if (!Running()) break;
                if (render.m_nOutputLen != 0) PushAndDeliver(render.m_pOutputBuf, render.m_nOutputLen);
            }
            if (failed) {
                Backoff();
                break;
            }
        }
        // Every way out of the inner loop, a stop or a failure after its back-off, closes the
        // stream; while running, the outer loop then sets it up anew.
        render.CaptureClose();
    }
}

void CCoreAudioCaptureThread::RunMix() {
    CWSAPICaptureRender mic, spk;
    mic.SetKeepGoing(&m_bRun);
    spk.SetKeepGoing(&m_bRun);
    std::vector<uint8_t> micOut, spkOut;
    while (Running()) {
        mic.m_bType = CWSAPICaptureRender::TYPE_MICROPHONE;
        spk.m_bType = CWSAPICaptureRender::TYPE_SPEAKER;
        if (!mic.CaptureCreate(m_format)) {
            m_setupLog.Failed("wsapiMic.CaptureCreate failed! Mix Mode", mic.LastError());
            // Only the microphone was set up, so only it is closed; a failed playback set-up below
            // closes both.
            mic.CaptureClose();
            Backoff();
            continue;
        }
        if (!spk.CaptureCreate(m_format)) {
            m_setupLog.Failed("wsapiRender.CaptureCreate failed! Mix Mode", spk.LastError());
            spk.CaptureClose();
            mic.CaptureClose();
            Backoff();
            continue;
        }
        m_setupLog.Succeeded("Mix Mode");
        const unsigned tick = TickMs(mic.m_hnsDefaultDevicePeriod);
        while (Running()) {
            // Both streams have their own connection; wait on the microphone's and give
            // the other a turn without waiting.
            if (!mic.WaitTick(tick) || !spk.WaitTick(0)) {
                LOGI("WaitForMultipleObjects failed! Mix Mode, retry");
                Backoff();
                break;
            }
            uint32_t micFrames = 0, spkFrames = 0;
            if (!mic.GetNextPacketSize(micFrames)) {
                LOGI("wsapiMic GetNextPacketSize failed! Mix Mode, retry");
                Backoff();
                break;
            }
            if (!spk.GetNextPacketSize(spkFrames)) {
                LOGI("wsapiRender GetNextPacketSize failed! Mix Mode, retry");
                Backoff();
                break;
            }
            // With nothing on either stream, the loop waits for the next tick without a back-off.
            if (micFrames == 0 && spkFrames == 0) continue;
            micOut.clear();
            spkOut.clear();
            if (micFrames) {
                if (!mic.GetBuffer()) {
                    LOGI("wsapiMic.GetBuffer failed! Mix Mode, retry");
                    Backoff();
                    break;
                }
                // Copied, so the mix below works on buffers of its own.
                micOut.assign(mic.m_pOutputBuf, mic.m_pOutputBuf + mic.m_nOutputLen);
            }
            if (spkFrames) {
                if (!spk.GetBuffer()) {
                    LOGI("wsapiRender.GetBuffer failed! Mix Mode, retry");
                    Backoff();
                    break;
                }
                spkOut.assign(spk.m_pOutputBuf, spk.m_pOutputBuf + spk.m_nOutputLen);
            }
            if (!Running()) break;
            // Average the two over the shorter run, into the longer one.
            std::vector<uint8_t>& longer = micOut.size() >= spkOut.size() ? micOut : spkOut;
            const std::vector<uint8_t>& shorter = micOut.size() >= spkOut.size() ? spkOut : micOut;
            // n counts the 16-bit samples of the shorter buffer. The longer buffer's tail past
            // them goes out unmixed, and when one stream gave nothing, the other is delivered as
            // it is.
            const size_t n = shorter.size() / 2;
            for (size_t i = 0; i < n; ++i) {
                int16_t a, b;
                memcpy(&a, &longer[i * 2], 2);
                memcpy(&b, &shorter[i * 2], 2);
                // The sum is taken as int, so it cannot overflow: 30000 and 30000 give 30000.
                // Division truncates toward zero, so -3 and 0 give -1.
                int16_t m = (int16_t)(((int)a + (int)b) / 2);
                memcpy(&longer[i * 2], &m, 2);
            }
            if (!longer.empty()) PushAndDeliver(longer.data(), (uint32_t)longer.size());
        }
        // Both streams close on every exit from the inner loop, and the outer loop sets both up
        // again.
        spk.CaptureClose();
        mic.CaptureClose();
    }
}
