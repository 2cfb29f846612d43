// The dialog's timers (microphone icon, level meter, connect wait, watchdog, repaint) and
// the sound: the loopback capture, its level, and the silence output.
// Before any Qt header: the transport's headers use a name Qt defines as a keyword.
#include "MediaProcess.h"

#include <QTimer>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "AVClientDlg.h"
#include "AVClientHelpers.h"
#include "CoreAudioCapture.h"
#include "log4z.h"

// ------------------------------------------------------------------ timers

void CAVClientDlg::SetTimer(int id, int ms) {
    // While m_bTimersByHand is set, no QTimer is started: the id is only recorded, and
    // IsTimerActive reports it as active.
    if (m_bTimersByHand) {
        m_timersByHand[id] = true;
        return;
    }
    // There is one QTimer per id. It is created on first use and connected once to OnTimer with
    // its id; later calls reuse it, and start restarts a running timer with the new interval.
    QTimer*& timer = m_timers[id];
    if (!timer) {
        timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, this, [this, id] { OnTimer(id); });
    }
    timer->start(ms);
}

// Clears both the recorded entry and the QTimer, so an id set either way reads inactive
// afterwards. An id that was never set is ignored.
void CAVClientDlg::KillTimer(int id) {
    m_timersByHand.erase(id);
    auto it = m_timers.find(id);
    if (it != m_timers.end()) it->second->stop();
}

bool CAVClientDlg::IsTimerActive(int id) const {
    if (m_timersByHand.count(id)) return true;
    auto it = m_timers.find(id);
    return it != m_timers.end() && it->second->isActive();
}

void CAVClientDlg::OnTimer(int id) {
    if (m_bDestroying) return;
    switch (id) {
    case TIMER_MIC_STATUS:
        OnMicStatusTick();
        break;
    case TIMER_CALL_WAIT:
        OnCallWaitTick();
        break;
    case TIMER_WATCHDOG:
        OnWatchdogTick();
        break;
    case TIMER_LEVEL_METER:
        OnLevelMeterTick();
        break;
    case TIMER_REPAINT:
        // The repaint timer acts once: it repaints and then stops itself, so each
        // SetTimer(TIMER_REPAINT, ...) gives a single update.
        update();
        KillTimer(TIMER_REPAINT);
        break;
    default:
        break;
    }
}

void CAVClientDlg::OnMicStatusTick() {
    DuiLib::CButtonUI* mic = m_MainDui.m_pBtnMicStatus;
    if (!mic) return;
    if (m_bSendAudio) {
        // Only CallBack_AudioCollect sets m_bAudioSeen, and only while m_bSendAudio is on. The
        // tested value picks the normal icon or the no-capture icon.
        const bool seen = TestAndClearAudioSeen();
        mic->SetNormalImage(seen ? "mic.png" : "mic_dis.png");
        mic->SetToolTip(seen ? "音频采集正常" : "音频未采集");
    } else {
        mic->SetNormalImage("mic_disabled.png");
        mic->SetToolTip("已禁用音频采集");
    }
}

void CAVClientDlg::OnLevelMeterTick() {
    // With sending off, the meter shows 0 whatever level the capture callback last stored.
    if (m_MainDui.m_pProMic) m_MainDui.m_pProMic->SetValue(m_bSendAudio ? m_nAudioLevel.load() : 0);
}

void CAVClientDlg::OnCallWaitTick() {
    // A tick that leaves the counter at zero or below does nothing. A counter started at -2, for
    // example, skips two ticks before checking.
    if (++m_nCallTicks <= 0) return;
    // On success the wait timer stops, the watchdog takes over, and then audio capture and the
    // virtual camera open. A failed capture only warns the user.
    if (m_bConnected) {
        LOGI("=================User Call Remote Success =============");
        KillTimer(TIMER_CALL_WAIT);
        SetTimer(TIMER_WATCHDOG, kWatchdogMs);
        ChangeConnectState(STATE_CONNECTED);
        if (m_MainDui.m_pOptExpand) m_MainDui.m_pOptExpand->Selected(true);  // compact window
        if (!OpenAudioCollect()) Notice("扬声器打开失败，将影响音频功能，请检查是否被占用");
        InitVirtualCamera();
        // A connection seen on the last tick is kept: the wait is over.
        return;
    }
    // Failure comes once the counter passes kCallWaitTicks. Starting from 0, that is tick
    // kCallWaitTicks + 1.
    if (m_nCallTicks > kCallWaitTicks) {
        m_bConnected = false;
        ChangeConnectState(STATE_IDLE);
        if (m_MainDui.m_pOptExpand) m_MainDui.m_pOptExpand->Selected(false);
        KillTimer(TIMER_CALL_WAIT);
        std::string message = CallMessage();
        // With no text from CallMessage, the error code is shown instead. The 64-byte buffer cuts
        // off anything longer.
        if (message.empty()) {
            char text[64];
            snprintf(text, sizeof(text), "呼叫失败，错误码:%d", m_nCallError);
            message = text;
        }
        Notice(message.c_str());
    }
}

void CAVClientDlg::OnWatchdogTick() {
    // A receiver that has been reporting and then sends nothing at all is gone.
    if (m_bConnected && m_pTerminal && m_pTerminal->Terminal()->IsReceiverLost()) {
        LOGI("Nothing from the receiver for %d s, the connection is lost!", int(QV_RECEIVER_SILENCE_MS / 1000));
        m_bConnected = false;
    }
    // While still connected, the watchdog keeps running and only calls CheckStartWait. Otherwise
    // the call is hung up and the user is told why.
    if (m_bConnected) {
        CheckStartWait();
        return;
    }
    LOGI("==被动下会==");
    HangUp(false);
    std::string message = CallMessage();
    Notice(message.empty() ? "与服务器断开连接" : message.c_str());
}

// ------------------------------------------------------------------ sound

int CAVClientDlg::OpenAudioCollect() {
    // Any capture already open is stopped and freed first, so repeated calls never leave two
    // captures feeding the callback.
    CloseAudioCollect();
    m_pAudioCapture = new CCoreAudioCapture(m_pClock);
    AudioCaptureFormat format;
    // 44100 Hz, 16-bit stereo gives 4 bytes per frame. SoundLevel relies on this layout when it
    // reads the first sample of every 16 bytes.
    format.sampleRate = 44100;
    format.bitsPerSample = 16;
    format.channels = 2;
    format.chunkBytes = AUDIO_CHUNK_BYTES;
    if (m_pAudioCapture->Create(format, this, &CAVClientDlg::CallBack_AudioCollect) == 1) {
        m_pAudioCapture->StartAudio();
        return 1;
    }
    LOGI("OpenAudioCollect failed!!!!!!!!!!!!!");
    return 0;
}

void CAVClientDlg::CloseAudioCollect() {
    if (m_pAudioCapture) {
        m_pAudioCapture->StopAudio();
        m_pAudioCapture->Close();
        delete m_pAudioCapture;
        m_pAudioCapture = nullptr;
    }
    // No capture, no level: the meter and the microphone icon say so from now on.
    m_bAudioSeen = false;
    m_nAudioLevel = 0;
    if (m_MainDui.m_pProMic) m_MainDui.m_pProMic->SetValue(0);
}

void CAVClientDlg::CallBack_AudioCollect(uint8_t* data, int len, void* user) {
    // Logs once per process, not once per capture: the static flag survives CloseAudioCollect.
    static std::atomic<bool> s_firstCall{true};
    if (s_firstCall.exchange(false))
        LOGI("CallBack_AudioCollect first call with len=%d data=%d", len,
             static_cast<int>(reinterpret_cast<intptr_t>(data)));
    auto* self = static_cast<CAVClientDlg*>(user);
    if (!self) return;
    // The dump comes before the send check, so it receives every chunk even while sending is off.
    self->m_pcmDump.Write(data, len);  // only where QV_PCM_DUMP_DIR named a folder
    if (!self->m_bSendAudio) return;
    self->m_nAudioLevel = SoundLevel(data, len);
    self->m_bAudioSeen = true;
    // Chunks go to the terminal only while m_bSendingVice is set and len is positive. The level
    // and the seen flag update without it.
    if (self->m_bSendingVice && self->m_pTerminal && len > 0)
        self->m_pTerminal->SendAudioData(data, static_cast<uint32_t>(len));
}

void CAVClientDlg::CallBack_AudioPlay(void*, uint8_t* stream, int len) {
    // The whole buffer is filled with zero bytes, so the output never carries anything else.
    if (stream && len > 0) memset(stream, 0, static_cast<size_t>(len));
}
