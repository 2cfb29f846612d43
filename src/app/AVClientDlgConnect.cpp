// The connect road and the hang-up: from the typed cast code to a running media connection
// and back, and the effects of the receiver's mirror events on the dialog.
// Before any Qt header: the transport's headers use a name Qt defines as a keyword.
#include "MediaProcess.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "AVClientDlg.h"
#include "AVClientHelpers.h"
#include "FloatDlg.h"
#include "NoteVideoTape.h"
#include "ProtocolManager.h"
#include "QvClock.h"
#include "QvCommon.h"
#include "QvNet.h"
#include "QvUiThread.h"
#include "log4z.h"

std::string CAVClientDlg::CallMessage() {
    std::lock_guard<std::mutex> lk(m_textLock);
    return m_szCallMessage;
}

void CAVClientDlg::CallRemote() {
    // Before anything of the call changes: the message and error belong to the one that waits.
    if (RefusedWhileARequestWaits(ACTION_CONNECT)) return;
    LOGI("=================User Call Remote Start=============");
    {
        std::lock_guard<std::mutex> lk(m_textLock);
        m_szCallMessage[0] = '\0';
    }
    m_nCallError = 0;

    const std::string typed = TrimCastCode(m_cbCastCode ? m_cbCastCode->currentText().toStdString() : std::string());
    LOGI("GetDlgItemText ip/port: %s!", typed.c_str());
    const CastCodeAnswer target = ResolveCastCode(typed);
    if (target.kind != CastCodeAnswer::ASK_CLOUD) {
        CallResolved(typed, target);
        return;
    }
    struct Lookup {
        int result = -1;
        char address[64] = {0};
    };
    auto lookup = std::make_shared<Lookup>();
    Request(
        ACTION_CONNECT,
        [code = target.code, lookup](const ProtocolTimeouts& limits) {
            lookup->result = getIPPortByScreenCode(code.c_str(), lookup->address, limits);
        },
        [this, typed, lookup] { CallResolved(typed, CloudCastCodeAnswer(lookup->result, lookup->address)); });
}

void CAVClientDlg::CallResolved(const std::string& typed, const CastCodeAnswer& target) {
    if (target.kind == CastCodeAnswer::SCREEN_CODE)
        LOGI("conver screen code IP/port: [%s]:[%d]!", target.address.c_str(), target.port);
    else if (target.kind == CastCodeAnswer::ADDRESS)
        LOGI("Remote IP/port: [%s]:[%d]!", target.address.c_str(), target.port);
    if (target.notice) {
        Notice(target.notice);
        return;
    }
    if (WaitsForAStopOwedTo(target.address, static_cast<unsigned>(target.port), ACTION_CONNECT,
                            [this, typed, target] { CallResolved(typed, target); }))
        return;
    snprintf(m_szRemoteIp, sizeof(m_szRemoteIp), "%s", target.address.c_str());
    m_unRemotePort = static_cast<unsigned>(target.port);
    SetLastRemote(m_szRemoteIp, m_unRemotePort);
    AskAuthorization(typed);
}

void CAVClientDlg::AskAuthorization(const std::string& typed) {
    struct Answer {
        int result = -1;
        char token[40] = {0};
    };
    auto answer = std::make_shared<Answer>();
    Request(
        ACTION_CONNECT,
        [ip = std::string(m_szRemoteIp), port = static_cast<int>(m_unRemotePort), answer](const ProtocolTimeouts& limits) {
            answer->result = UpnpGetAuthorization(ip.c_str(), port, answer->token, limits);
        },
        [this, typed, answer] {
            if (answer->result != 0) {
                Notice("网络不通! 请确认是否在同一网络下!");
                return;
            }
            SetAuthorization(typed, answer->token);
        });
}

void CAVClientDlg::SetAuthorization(const std::string& typed, const std::string& token) {
    auto result = std::make_shared<int>(-1);
    Request(
        ACTION_CONNECT,
        [ip = std::string(m_szRemoteIp), port = static_cast<int>(m_unRemotePort), token, result](const ProtocolTimeouts& limits) {
            *result = UpnpSetAuthorization(ip.c_str(), port, token.c_str(), limits);
        },
        [this, typed, result] {
            if (*result != 0) {
                Notice("设置认证失败！");
                return;
            }
            AskMirrorPort(typed);
        });
}

void CAVClientDlg::AskMirrorPort(const std::string& typed) {
    auto mirror = std::make_shared<int>(0);
    Request(
        ACTION_CONNECT,
        [ip = std::string(m_szRemoteIp), port = static_cast<int>(m_unRemotePort), mirror](const ProtocolTimeouts& limits) {
            *mirror = UpnpGetMirrorPort(ip.c_str(), port, limits);
        },
        [this, typed, mirror] { StartConnectThread(typed, *mirror); });
}

void CAVClientDlg::StartConnectThread(const std::string& typed, int mirror) {
    LOGI("m_unRemoteMirrorPort: %d!", mirror);
    // A reply without a port gives 0: there is nothing to connect to.
    if (mirror <= 0) {
        Notice("获取镜像端口失败！");
        return;
    }
    m_unRemoteMirrorPort = static_cast<unsigned>(mirror);
    LOGI("Call Remote ip/port: %s!", typed.c_str());

    // The previous connect thread has done its work (or does it now): one at a time.
    JoinConnectThread();
    m_bStartRequested = false;
    m_connectThread = std::thread(&CAVClientDlg::ConnectThread, this, std::string(m_szRemoteIp),
                                  static_cast<uint16_t>(m_unRemoteMirrorPort));
    ChangeConnectState(STATE_CALLING);
    m_nCallTicks = 0;
    SetTimer(TIMER_CALL_WAIT, kCallWaitMs);
    SaveHistory(typed);
}

int CAVClientDlg::CreatePipeline(const char* remoteIp, const char* localIp, uint16_t mirrorPort) {
    return m_pTerminal->Create(remoteIp, localIp, mirrorPort, m_TransParams.nFecMethod, m_TransParams.nFecRatio,
                               m_TransParams.nFecGroup, m_TransParams.bNack);
}

void CAVClientDlg::ConnectThread(std::string remoteIp, uint16_t mirrorPort) {
    // A connection still up is closed before the new one opens.
    CloseMediaConnection();

    char localIp[64] = {0};
    {
        std::lock_guard<std::mutex> lk(m_textLock);
        if (const char* ip = single_GetExportIp(remoteIp.c_str())) {
            snprintf(m_szLocalIp, sizeof(m_szLocalIp), "%s", ip);
            SetLocalIp(ip);
        } else {
            memset(m_szLocalIp, 0, sizeof(m_szLocalIp));
        }
        memcpy(localIp, m_szLocalIp, sizeof(localIp));
    }
    if (CreatePipeline(remoteIp.c_str(), localIp, mirrorPort) != 1) {
        std::lock_guard<std::mutex> lk(m_textLock);
        snprintf(m_szCallMessage, sizeof(m_szCallMessage), "%s", "连接远端失败, 原因见日志");
        return;
    }
    if (m_bCaptureUpStream) {
        time_t now = 0;
        int ms = 0;
        QvGetLocalTime(&now, &ms);
        std::string path = std::string(m_szTsDir) + RecordingFileName(now);
        m_pTerminal->StartCapUpStream(path.c_str());
    }
    // Last: the connect wait sees the flag only once everything above is done.
    m_bConnected = true;
}

void CAVClientDlg::JoinConnectThread() {
    if (m_connectThread.joinable()) m_connectThread.join();
}

void CAVClientDlg::CloseUpStreamRecording() {
    if (m_pTerminal) m_pTerminal->StopCapUpStream();
}

void CAVClientDlg::StartGrabber(int frameRate) {
    if (!m_pVideoTape) return;
    int w = 0, h = 0;
    m_pVideoTape->GetScreenSize(w, h);
    MarkRect rect;
    rect.right = w;
    rect.bottom = h;
    m_pVideoTape->Start(m_pVideoTape->GetDesktopWindow(), &rect, frameRate);
}

bool CAVClientDlg::OnSendViceVideo() {
    if (!m_bConnected) {
        LOGI("connect remote status is failed when calling send vice video");
        return false;
    }
    // The capture-region frame stays hidden: the whole screen is cast.
    if (m_pVideoTape) m_pVideoTape->SetShowFrame(0);
    if (m_VirtualCamera.IsVirtualCameraData()) {
        LOGI("VIDEO: Will use thirdpart direct screen capture!!!!");
        m_VirtualCamera.SetPushVirtualCamera();
    } else {
        LOGI("VIDEO: Will use ourself gdi screen capture!!!!");
        StartGrabber(m_nFrameRate);
        Notice("采集驱动注册失败，将使用低性能模式!");
    }
    return true;
}

bool CAVClientDlg::OnStopSendViceVideo() {
    if (m_pVideoTape) m_pVideoTape->Stop();
    m_VirtualCamera.ClearPushVirtualCamera();
    return true;
}

// ------------------------------------------------------------------ the state, stop and hang-up

void CAVClientDlg::ChangeConnectState(int state) {
    m_nConnectState = state;
    ShowState();
}

void CAVClientDlg::ShowState() {
    const int state = m_nConnectState;
    const int pending = PendingAction();
    const bool idle = state == STATE_IDLE;
    const bool connected = state == STATE_CONNECTED || state == STATE_CASTING;
    // As on the toolbar: while the disconnect's stop waits, sharing is no longer offered.
    const bool disconnecting = pending == ACTION_DISCONNECT;
    // Disconnect stands in connect's place while the connect's requests wait: it gives them up.
    const bool connecting = idle && pending == ACTION_CONNECT;
    auto show = [](DuiLib::CControlUI* c, bool shown) {
        if (c) c->SetVisible(shown);
    };
    auto enable = [](DuiLib::CControlUI* c, bool enabled) {
        if (c) c->SetEnabled(enabled);
    };
    show(m_MainDui.m_pBtnStart, state == STATE_CONNECTED);
    enable(m_MainDui.m_pBtnStart, pending != ACTION_START_SHARING);
    show(m_MainDui.m_pBtnStop, state == STATE_CASTING);
    enable(m_MainDui.m_pBtnStop, pending != ACTION_STOP_SHARING && !disconnecting);
    show(m_MainDui.m_pBtnSearch, state == STATE_CASTING);
    enable(m_MainDui.m_pBtnSearch, !disconnecting);
    enable(m_MainDui.m_pBtnConnect, idle && pending < 0);
    show(m_MainDui.m_pBtnConnect, !connected && !connecting);
    show(m_MainDui.m_pBtnDisConnect, connected || connecting);
    // As on the toolbar: a disconnect that waits for the receiver's answer is not asked again.
    enable(m_MainDui.m_pBtnDisConnect, !disconnecting);
    const bool typing = idle && pending < 0;
    if (m_cbCastCode) m_cbCastCode->setEnabled(typing);
    enable(m_MainDui.m_pEditPass, typing);
    if (m_pFloatDlg) {
        m_pFloatDlg->SetConnectState(state);
        // The login is none of its items: it offers exit alone meanwhile, as the window
        // offers no connect.
        m_pFloatDlg->SetPendingAction(pending);
    }
}

void CAVClientDlg::StopSending(const char* logLine) {
    try {
        LOGI("%s", logLine);
        m_bSendingVice = false;
        OnStopSendViceVideo();
        ChangeConnectState(STATE_CONNECTED);
    } catch (...) {
        LOGE("OnStopSendViceVideo failed");
    }
}

void CAVClientDlg::HangUp(bool tellReceiver) {
    if (tellReceiver && m_bSendingVice && m_mayMirror && RequestStop(ACTION_DISCONNECT, [this] { HangUpNow(); }))
        return;
    if (tellReceiver) OweTheMirroringReceiverAStop();
    HangUpNow();
    // What is left of the debt is dropped: the watchdog's connection is gone, and at Yes to the
    // update its own stop stands for it (handed over before). A start sharing the watchdog's
    // hang-up gave up (HangupRemote) is still followed by the stop it owes.
    m_mayMirror.reset();
}

void CAVClientDlg::HangUpNow() {
    if (m_bSendingVice) StopSending(kStopSendingLog);
    HangupRemote();
    CloseAudioCollect();
    CloseVirtualCamera();
    // Back to the full window with the cast-code box, whoever hung up.
    SetCompact(false);
}

void CAVClientDlg::HangupRemote() {
    LOGI("-------------------User Hangup Remote---------------");
    KillTimer(TIMER_WATCHDOG);
    // Whatever still waits for the receiver is of no use any more.
    AbandonRequest();
    CloseMediaConnection();
    m_bStartRequested = false;
    ChangeConnectState(STATE_IDLE);
}

void CAVClientDlg::CloseMediaConnection() {
    const bool wasConnected = m_bConnected.exchange(false);
    if (!m_pTerminal || (!wasConnected && m_pTerminal->IsClosed())) return;
    if (m_bCaptureUpStream) CloseUpStreamRecording();
    m_pTerminal->Close();
}

// ------------------------------------------------------------------ the receiver's events

void CAVClientDlg::OnEventMirrorStart(void* user, const char* peerIp) {
    static_cast<CAVClientDlg*>(user)->QueueEffect(EFFECT_MIRROR_START, peerIp);
}

void CAVClientDlg::OnEventStopByUser(void* user, const char* peerIp) {
    static_cast<CAVClientDlg*>(user)->QueueEffect(EFFECT_STOP_BY_USER, peerIp);
}

void CAVClientDlg::QueueEffect(EventEffect effect, const char* peerIp) {
    {
        std::lock_guard<std::mutex> lk(m_effectLock);
        if (m_bDestroying) return;
        m_effects.push_back(QueuedEffect{effect, peerIp ? peerIp : ""});
    }
    // Posted, never waited for: the UI thread may be busy, even waiting for the receiver that
    // sent this event and now waits for its answer. The teardown joins the handlers before the
    // dialog goes, and the waker, the dialog's child, takes its posted events with it.
    QCoreApplication::postEvent(m_pEffectWaker, new QEvent(QEvent::User));
}

void CAVClientDlg::RunQueuedEffects() {
    // An effect that shows a notice serves events until the notice is closed: effects that
    // come meanwhile wait for it, so each runs after the ones before it have finished.
    if (m_bRunningEffects) return;
    m_bRunningEffects = true;
    for (;;) {
        QueuedEffect queued;
        {
            std::lock_guard<std::mutex> lk(m_effectLock);
            if (m_bDestroying) m_effects.clear();
            if (m_effects.empty()) break;
            queued = std::move(m_effects.front());
            m_effects.pop_front();
        }
        if (queued.effect == EFFECT_MIRROR_START)
            OnMirrorStartOnUi(queued.peerIp);
        else
            OnStopByUserOnUi(queued.peerIp);
    }
    m_bRunningEffects = false;
}

int CAVClientDlg::PendingEffects() {
    std::lock_guard<std::mutex> lk(m_effectLock);
    return static_cast<int>(m_effects.size());
}

int CAVClientDlg::QueuedCalls() {
    std::lock_guard<std::mutex> lk(m_effectLock);
    return static_cast<int>(m_calls.size());
}

void CAVClientDlg::StartSharing() {
    // Before the flag is set: a start refused while the first one waits leaves that one's flag.
    if (m_bDestroying || RefusedWhileARequestWaits(ACTION_START_SHARING) ||
        WaitsForAStopOwedTo(m_szRemoteIp, m_unRemotePort, ACTION_START_SHARING, [this] { StartSharing(); }))
        return;
    // Set before the request: some receivers post the event before they answer it.
    m_bStartRequested = true;
    m_startRequestedMs = QvClockOr(m_pClock).NowMs();
    // The receiver may be mirroring from the moment the request goes out until it is told to
    // stop: this start holds that debt from now on, and with it any earlier one's.
    std::shared_ptr<RequestRun> run = MakeRequest(ACTION_START_SHARING, m_mayMirror.has_value());
    auto result = std::make_shared<int>(-1);
    const bool asked = Request(
        run,
        [ip = std::string(m_szRemoteIp), port = static_cast<int>(m_unRemotePort), result](const ProtocolTimeouts& limits) {
            *result = UpnpSetAVTransportURI(ip.c_str(), port, limits);
        },
        [this, run, result] {
            if (*result == 0) {
                // Shown as waiting until the mirror start comes (or came first) or its wait ends.
                if (m_bStartRequested) AwaitMirrorStart(run);
                return;
            }
            if (!m_bStartRequested) {
                // Its mirror start came before this answer (the receiver acted on the start:
                // sharing runs), or the wait for it ended and told the failure already.
                LOGI("start sharing request to %s:%u failed after its mirror start came or its wait ended: "
                     "nothing more to do",
                     m_szRemoteIp, m_unRemotePort);
                return;
            }
            LOGI("start sharing request to %s:%u failed", m_szRemoteIp, m_unRemotePort);
            m_bStartRequested = false;
            StartFailed();
            Notice("发送辅流失败!");
        });
    if (!asked) {
        m_bStartRequested = false;
        return;
    }
    m_mayMirror = MayMirror{m_szRemoteIp, static_cast<int>(m_unRemotePort), run};
}

bool CAVClientDlg::FromReceiver(const std::string& peerIp, const char* what) const {
    if (m_nConnectState != STATE_IDLE && peerIp == m_szRemoteIp) return true;
    LOGI("%s from %s ignored: it is not the receiver of the call (%s)", what, peerIp.empty() ? "?" : peerIp.c_str(),
         m_nConnectState == STATE_IDLE ? "none" : m_szRemoteIp);
    return false;
}

void CAVClientDlg::OnMirrorStartOnUi(const std::string& peerIp) {
    if (!m_bStartRequested) {
        LOGI("mirror start from %s ignored: sharing was not asked for", peerIp.empty() ? "?" : peerIp.c_str());
        return;
    }
    if (!FromReceiver(peerIp, "mirror start")) return;
    // One mirror start per request: a repeated event starts nothing twice.
    m_bStartRequested = false;
    EndTheMirrorStartWait();
    if (!OnSendViceVideo()) {
        LOGI("== Send mirror Failed!!! =");
        // The receiver mirrors a stream that never comes: it is told to stop.
        OweTheMirroringReceiverAStop();
        Notice("发送辅流失败!");
        return;
    }
    if (m_bDestroying) return;
    // Hung up while the grabber's notice was open: what was started stops again.
    if (!m_bConnected) {
        OnStopSendViceVideo();
        return;
    }
    ChangeConnectState(STATE_CASTING);
    OnDuiAction(ACTION_HIDE);
    m_bSendingVice = true;
}

void CAVClientDlg::OnStopByUserOnUi(const std::string& peerIp) {
    if (!m_bSendingVice) {
        LOGI("stop by user from %s ignored: nothing is being shared", peerIp.empty() ? "?" : peerIp.c_str());
        return;
    }
    if (!FromReceiver(peerIp, "stop by user")) return;
    // The receiver stopped by itself: it is owed nothing.
    m_mayMirror.reset();
    StopSending("==eventStopByUser Stop Send mirror==");
}

void CAVClientDlg::CheckStartWait() {
    if (!m_bStartRequested || m_nConnectState != STATE_CONNECTED) return;
    if (QvClockOr(m_pClock).NowMs() - m_startRequestedMs < kStartWaitMs) return;
    // Told once, as a start that failed; a mirror start that still comes starts nothing.
    m_bStartRequested = false;
    EndTheMirrorStartWait();
    LOGI("no mirror start from %s %u s after the start sharing request: sharing failed", m_szRemoteIp,
         static_cast<unsigned>(kStartWaitMs / 1000));
    // It may still start mirroring: it is told to stop.
    OweTheMirroringReceiverAStop();
    Notice("发送辅流失败!");
}
