// The controller dialog: construction, initialisation, the action dispatcher, the tray icon,
// exit and teardown. The connect road is in AVClientDlgConnect.cpp, the timers and the sound
// in AVClientDlgTimers.cpp.
// Before any Qt header: the transport's headers use a name Qt defines as a keyword.
#include "MediaProcess.h"

#include "AVClientDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "AboutDlg.h"
#include "CoreAudioCapture.h"
#include "EventListener.h"
#include "ExitSignals.h"
#include "FloatDlg.h"
#include "MsgDlg.h"
#include "NoteVideoTape.h"
#include "OnlineUpdate.h"
#include "ProtocolManager.h"
#include "QvCommon.h"
#include "QvIniFile.h"
#include "QvProcess.h"
#include "QvUiThread.h"
#include "SetDlg.h"
#include "log4z.h"

namespace {

// Tray menu commands.
enum { ID_TRAY_SETTINGS = 32774, ID_TRAY_MAIN = 32776, ID_TRAY_ABOUT = 32777, ID_TRAY_EXIT = 32778 };
constexpr int kIconId = 128;
constexpr int kSdlAudioInit = 0x10;  // SDL_INIT_AUDIO

// The size of the skin's cast-code field, which the cast-code box covers.
constexpr int kCastCodeX = 126, kCastCodeY = 165, kCastCodeWidth = 240, kCastCodeHeight = 26;

// Runs a function on the UI thread each time an event is posted to it, from any thread. The
// event carries nothing and is never looked at, and no filter watches this object: the event
// is made on another thread and handed over inside the toolkit, whose locks the thread checker
// cannot see. Events still posted when it is deleted go with it.
class CUiWaker : public QObject {
public:
    CUiWaker(QObject* parent, std::function<void()> fn) : QObject(parent), m_fn(std::move(fn)) {}

protected:
    void customEvent(QEvent*) override { m_fn(); }

private:
    std::function<void()> m_fn;
};

}  // namespace

CAVClientDlg::CAVClientDlg(QWidget* parent, IQvClock* clock) : CAVClientDlg(parent, clock, QvSelfExePath()) {}

CAVClientDlg::CAVClientDlg(QWidget* parent, IQvClock* clock, const std::string& exePath,
                           const AVClientDlgLimits& limits)
    : CBorderlessDlg(parent),
      m_leavingStart(limits.leavingStartMs > 0 ? limits.leavingStartMs : kLeavingStartMs),
      m_leavingStop(limits.leavingStopMs > 0 ? limits.leavingStopMs : kLeavingStopMs),
      m_protocolTimeouts(limits.requests),
      m_updateLimits(UpdateAbandonedWhenLeaving(limits.update)),
      m_pClock(clock),
      m_moduleDir(QvModuleDirOf(exePath)),
      m_settingsPath(QvSettingsPathOf(exePath)) {
    setObjectName(QStringLiteral("CAVClientDlg"));
    m_pEffectWaker = new CUiWaker(this, [this] {
        RunQueuedCalls();
        RunQueuedEffects();
    });
    QvSetProgramWindow(this);
}

CAVClientDlg::~CAVClientDlg() {
    if (m_bInited) OnDestroy();
}

// ------------------------------------------------------------------ initialisation

bool CAVClientDlg::OnInitDialog() {
    m_bInited = true;
    setWindowIcon(QIcon(QvResPixmap(kIconId)));
    if (!CreateFace()) return false;
    CreateCastCodeBox();
    PlaceWindow();
    ChangeConnectState(STATE_IDLE);
    SetTimer(TIMER_MIC_STATUS, kMicStatusMs);
    SetTimer(TIMER_LEVEL_METER, kLevelMeterMs);
    raise();
    activateWindow();
    AddTrayIcon();
    CreateGrabberAndToolbar();
    ReadSettings();
    MakePipeline();
    StartSilenceOutput();
    setWindowTitle(QStringLiteral("桌面共享客户端"));
    return LogInAndStartServices();
}

bool CAVClientDlg::CreateFace() {
    // The skinned face over the whole client area; without it the window cannot be used.
    m_MainDui.Create(this, "主界面", 0x56000000, 0, 0, 0, kWidth, kFullHeight);
    if (!m_MainDui.SkinError().empty()) {
        LOGE("the skin %s cannot be used, the program ends: %s", m_MainDui.SkinPath().c_str(),
             m_MainDui.SkinError().c_str());
        const std::string text = "无法加载界面皮肤 " + m_MainDui.SkinPath() + "，程序将退出。\n\n原因：" +
                                 m_MainDui.SkinError();
        ShowErrorBox(text.c_str(), kErrorTitle);
        EndDialog(EXIT_START_FAILED);
        return false;
    }
    m_MainDui.ShowWindow(true);
    m_MainDui.SetParent(this);
    if (m_MainDui.m_pProMic) {
        m_MainDui.m_pProMic->SetMinValue(0);
        m_MainDui.m_pProMic->SetMaxValue(100);
    }
    return true;
}

void CAVClientDlg::CreateCastCodeBox() {
    // Above the face, over the skin's field.
    m_cbCastCode = new QComboBox(this);
    m_cbCastCode->setObjectName(QStringLiteral("cbCastCode"));
    m_cbCastCode->setEditable(true);
    m_cbCastCode->setInsertPolicy(QComboBox::NoInsert);
    // What is typed is what is called: the history is offered in the list, never completed
    // into the text.
    m_cbCastCode->setCompleter(nullptr);
    m_cbCastCode->setFont(QvDialogFont(14));
    int editHeight = kCastCodeHeight;
    if (m_MainDui.m_pEditPass) {
        DuiLib::RECT rc = m_MainDui.m_pEditPass->GetPos();
        if (rc.bottom > rc.top) editHeight = rc.bottom - rc.top;
    }
    m_cbCastCode->setGeometry(kCastCodeX, kCastCodeY, kCastCodeWidth, editHeight);
    m_cbCastCode->raise();
    m_cbCastCode->show();
    connect(m_cbCastCode, qOverload<int>(&QComboBox::activated), this, &CAVClientDlg::OnHistorySelChange);
}

void CAVClientDlg::PlaceWindow() {
    // Full size, centred, rounded corners (the base class keeps the region), with its shadow.
    resize(kWidth, kFullHeight);
    move(0, 0);
    CenterOnScreen();
    CWndShadow::Initialize();
    m_Shadow.Create(this);
    m_Shadow.SetSize(2);
    m_Shadow.SetPosition(0, 0);
}

void CAVClientDlg::CreateGrabberAndToolbar() {
    if (!m_pVideoTape) m_pVideoTape = new CNoteVideoTape;
    if (!m_pFloatDlg) {
        m_pFloatDlg = new CFloatDlg(this);
        m_pFloatDlg->SetConnectState(m_nConnectState);
        m_pFloatDlg->SetAlpha(255);
        m_pFloatDlg->SetShowOwner([this] {
            ShowNormal();
            if (!LoginWaits()) StartRepaintTimer();
        });
        m_pFloatDlg->show();
    }
}

void CAVClientDlg::ReadSettings() {
    LoadHistory();
    ReadClientSettings(m_settingsPath.c_str(), &m_settings);
    m_nFrameRate = m_settings.nFrameRate;
    m_TransParams = m_settings.trans;
    m_nEncodeLevel = m_settings.nEncodeLevel;
    m_bHWEnable = m_settings.bHWEnable;
    m_bCaptureUpStream = m_settings.bCaptureUpStream;
    snprintf(m_szRemoteIp, sizeof(m_szRemoteIp), "%s", m_settings.szRemoteIp);
    snprintf(m_szTsDir, sizeof(m_szTsDir), "%s", m_settings.szTsDir);
    RegisterScreenCaptureDll();
}

void CAVClientDlg::MakePipeline() {
    const VideoEncodeParams& v = m_settings.video;
    m_pTerminal = new CTerminal(v.nWidth, v.nHeight, v.nFrameRate, v.nBitRate, v.nQuality, v.nHardware, m_pClock);
    g_pTerminal = m_pTerminal;
    // Both picture sources feed this dialog's pipeline.
    m_pVideoTape->SetFrameSink(&CMediaProcess::SendScreenToTerminal, m_pTerminal);
    m_VirtualCamera.SetPipeline(m_pTerminal);
    m_VirtualCamera.SetFrameRate(m_nFrameRate);
}

void CAVClientDlg::StartSilenceOutput() {
    // The program's signals stay its own (SDL would turn SIGINT and SIGTERM into events
    // nobody reads).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(kSdlAudioInit) != 0) {
        LOGE("Could not initialize SDL - %s", SDL_GetError());
    } else {
        m_bSdlAudio = true;
        SDL_AudioSpec want{};
        want.freq = 44100;
        want.format = AUDIO_S16SYS;
        want.channels = 2;
        want.samples = 1024;
        want.callback = &CAVClientDlg::CallBack_AudioPlay;
        want.userdata = this;
        if (SDL_OpenAudio(&want, nullptr) < 0) LOGE("Could not SDL_OpenAudio - %s", SDL_GetError());
        SDL_PauseAudio(0);
    }
}

bool CAVClientDlg::LogInAndStartServices() {
    auto login = std::make_shared<int>(-3);
    return Request(
        kLoginRequest, [login](const ProtocolTimeouts& limits) { *login = getServerAuth(limits); },
        [this, login] { LoggedIn(*login); });
}

void CAVClientDlg::LoggedIn(int login) {
    if (login == -1 || login == -3) {
        Notice(login == -1 ? "设备启动错误,请重启!" : "服务器无法连接,请确认网络是否正常!");
        // The notice may have shown inside a dialog or box opened from the tray or the
        // toolbar meanwhile: they go too (unsaved), else the run would go on behind them.
        // An exit that came while the notice showed has ended the run already.
        if (!m_bDestroying) EndWithOpenWindowsClosed(EXIT_START_FAILED);
        return;
    }
    EventListenerCallbacks callbacks;
    callbacks.onMirrorStart = &CAVClientDlg::OnEventMirrorStart;
    callbacks.onStopByUser = &CAVClientDlg::OnEventStopByUser;
    callbacks.user = this;
    m_bListening = StartEventListener(callbacks);
    SetUpdateHooks(&CAVClientDlg::AskUpdate, &CAVClientDlg::QuitForUpdate, this,
                   &CAVClientDlg::StopAfterTheStartForTheUpdate);
    m_updateThread = std::thread(
        [limits = m_updateLimits, dir = m_moduleDir] { softwareUpdate(nullptr, limits, dir.c_str()); });
    ShowNormal();
}

int CAVClientDlg::DoModal() {
    // The dialog hides into the tray; only EndDialog ends the run.
    if (QvHasUiThread()) QApplication::setQuitOnLastWindowClosed(false);
    std::unique_ptr<CExitSignals> endingSignals;
    if (QvHasUiThread())
        endingSignals = std::make_unique<CExitSignals>([this](int sig) {
            LOGI("signal %d: exit without asking", sig);
            ExitWithoutAsking();
        });
    // The window shows once the login has answered (LoggedIn); the toolbar and the tray
    // are served meanwhile.
    if (OnInitDialog() && !m_bEnded) {
        QEventLoop loop;
        m_pLoop = &loop;
        loop.exec();
        m_pLoop = nullptr;
    }
    OnDestroy();
    return m_nEndCode;
}

void CAVClientDlg::EndDialog(int code) {
    m_bEnded = true;
    m_nEndCode = code;
    if (m_pLoop) m_pLoop->exit(code);
}

// ------------------------------------------------------------------ tray icon

void CAVClientDlg::AddTrayIcon() {
    try {
        m_pTrayMenu = new QMenu(this);
        m_pTrayMenu->setObjectName(QStringLiteral("trayMenu"));
        m_pTrayMenu->setFont(QvDialogFont(13));
        auto add = [this](const char* text, int id, int iconId, void (CAVClientDlg::*slot)()) {
            QAction* a = m_pTrayMenu->addAction(QString::fromUtf8(text));
            a->setData(id);
            if (iconId) a->setIcon(QIcon(QvResPixmap(iconId)));
            connect(a, &QAction::triggered, this, slot);
        };
        add("主界面", ID_TRAY_MAIN, 0, &CAVClientDlg::ShowNormal);
        m_pTrayMenu->addSeparator();
        add("设置", ID_TRAY_SETTINGS, 141, &CAVClientDlg::ShowSettingsDialog);
        m_pTrayMenu->addSeparator();
        add("关于", ID_TRAY_ABOUT, 0, &CAVClientDlg::ShowAboutDialog);
        m_pTrayMenu->addSeparator();
        add("退出", ID_TRAY_EXIT, 142, &CAVClientDlg::OnExitCommand);

        m_pTrayIcon = new QSystemTrayIcon(windowIcon(), this);
        m_pTrayIcon->setToolTip(QStringLiteral("晴岚远帆投屏"));
        m_pTrayIcon->setContextMenu(m_pTrayMenu);
        connect(m_pTrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) ShowNormal();
        });
        m_pTrayIcon->show();
    } catch (...) {
        LOGE("AddTrayIcon failed");
    }
}

void CAVClientDlg::ShowNormal() {
    // Asked for from the tray or the toolbar before the login has answered: the window shows
    // with the answer (LoggedIn), or the program ends with its notice.
    if (LoginWaits()) {
        LOGI("the window shows once the login has answered");
        return;
    }
    showNormal();
    raise();
    activateWindow();
}

void CAVClientDlg::ShowSettingsDialog() {
    CSetDlg dlg(QvOwnerWindow(), QString::fromStdString(m_settingsPath));
    dlg.SetConnectState(&m_nConnectState);
    dlg.exec();
}

void CAVClientDlg::ShowAboutDialog() {
    CAboutDlg dlg(QvOwnerWindow());
    dlg.exec();
}

// ------------------------------------------------------------------ actions

UpdateLimits CAVClientDlg::UpdateAbandonedWhenLeaving(UpdateLimits limits) {
    limits.abandon = &m_bLeaving;
    return limits;
}

void CAVClientDlg::OnDuiAction(int code) {
    if (m_bDestroying) return;
    // One request to the receiver at a time: the actions that would make another one are told
    // (RefusedWhileARequestWaits); disconnect and exit give the request up instead.
    switch (code) {
    case ACTION_HIDE:
        hide();
        break;
    case ACTION_MINIMISE:
        showMinimized();
        break;
    case ACTION_ABOUT:
        ShowAboutDialog();
        break;
    case ACTION_SETTINGS:
        ShowSettingsDialog();
        break;
    case ACTION_START_SHARING:
        StartSharing();
        break;
    case ACTION_STOP_SHARING:
        StopSharing();
        break;
    case ACTION_CONNECT:
        CallRemote();
        break;
    case ACTION_DISCONNECT:
        Disconnect();
        break;
    case ACTION_FULL_SIZE:
        SetCompact(false);
        break;
    case ACTION_COMPACT:
        SetCompact(true);
        break;
    case ACTION_EXIT:
        OnExitCommand();
        break;
    case ACTION_SOUND_ON_OFF: {
        int on = m_bSendAudio.load() ? 0 : 1;
        m_bSendAudio = on;
        QvSetIsSendAudio(on, m_settingsPath.c_str());
        break;
    }
    default:
        break;
    }
}

void CAVClientDlg::SetCompact(bool compact) {
    resize(kWidth, compact ? kCompactHeight : kFullHeight);
    update();
    // Selecting the option notifies once more (ACTION_COMPACT or ACTION_FULL_SIZE), which then
    // changes nothing.
    if (m_MainDui.m_pOptExpand) m_MainDui.m_pOptExpand->Selected(compact);
}

// Also when nothing is being sent: the receiver is told and the state is STATE_CONNECTED.
// A stop the receiver did not answer ends the share here all the same, and stays owed.
void CAVClientDlg::StopSharing() {
    RequestStop(ACTION_STOP_SHARING, [this] { StopSending(kStopSendingLog); });
}

void CAVClientDlg::Disconnect() {
    // The windows offer no disconnect while one waits for the receiver's stop to be answered.
    if (PendingAction() == ACTION_DISCONNECT) {
        LOGI("disconnect ignored: the disconnect waits for the receiver's answer");
        return;
    }
    // A request given up hands what it owes the receiver over (AbandonRequest); HangUp tells
    // a receiver that may still be mirroring.
    AbandonRequest();
    HangUp(true);
}

// ------------------------------------------------------------------ history

void CAVClientDlg::LoadHistory() {
    if (!m_cbCastCode) return;
    m_cbCastCode->clear();
    std::vector<std::string> items = HistoryLoad(m_settingsPath.c_str());
    for (const std::string& s : items) m_cbCastCode->addItem(QString::fromStdString(s));
    if (!items.empty()) m_cbCastCode->addItem(QString::fromUtf8(kClearHistoryItem));
    m_cbCastCode->setCurrentIndex(0);
}

void CAVClientDlg::SaveHistory(const std::string& text) {
    if (!m_cbCastCode || text.empty()) return;
    HistorySave(m_settingsPath.c_str(), text.c_str());
    LoadHistory();
}

void CAVClientDlg::OnHistorySelChange(int index) {
    if (!m_cbCastCode) return;
    m_cbCastCode->setCurrentIndex(index);
    if (m_cbCastCode->currentText() != QString::fromUtf8(kClearHistoryItem)) return;
    m_cbCastCode->clear();
    m_cbCastCode->setEditText(QString());
    HistoryClear(m_settingsPath.c_str());
}

// ------------------------------------------------------------------ window behaviour

bool CAVClientDlg::InDragArea(const QPoint& pos) const {
    const int w = width();
    auto in = [&pos](int l, int t, int r, int b) { return pos.x() >= l && pos.x() < r && pos.y() >= t && pos.y() < b; };
    const bool connectedLayout = (m_MainDui.m_pBtnStart && m_MainDui.m_pBtnStart->IsVisible()) ||
                                 (m_MainDui.m_pBtnStop && m_MainDui.m_pBtnStop->IsVisible());
    if (connectedLayout) return in(0, 0, 200, 100) || in(0, 0, w - 150, 20) || in(330, 30, w, 70);
    return in(0, 0, 360, 80) || in(360, 30, w, 70);
}

void CAVClientDlg::closeEvent(QCloseEvent* e) { e->ignore(); }

void CAVClientDlg::changeEvent(QEvent* e) {
    if (e->type() == QEvent::WindowStateChange && !m_bDestroying &&
        (static_cast<QWindowStateChangeEvent*>(e)->oldState() & Qt::WindowMinimized) && !isMinimized())
        StartRepaintTimer();
    CBorderlessDlg::changeEvent(e);
}

// ------------------------------------------------------------------ exit and teardown

void CAVClientDlg::OnExitCommand() {
    if (m_bDestroying) return;
    if (ShowMsgBox("是否退出软件？", "提示", 1) != CMsgDlg::MSGBOX_OK) return;
    ExitWithoutAsking();
}

void CAVClientDlg::ExitWithoutAsking() {
    if (m_bDestroying) return;
    // Nothing waits for the receiver any more; one that may be mirroring is told to stop,
    // beside the end of the run and with the leaving limits (a request given up hands over
    // what it owes: a start its stop, a stop goes on to its answer).
    Leave();
    AbandonRequest();
    OweTheMirroringReceiverAStop();
    if (m_bSendingVice) StopSending(kStopSendingLog);
    EndWithOpenWindowsClosed(EXIT_NORMAL);
}

void CAVClientDlg::EndWithOpenWindowsClosed(int code) {
    // From here on nothing handed to the UI thread acts any more; boxes other threads have
    // open are closed, and so are dialogs and menus the user has open (unsaved), so the run
    // can end at once and their threads can finish.
    m_bDestroying = true;
    Leave();
    AbandonRequest();
    CloseMessageBoxes();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dlg = qobject_cast<QDialog*>(w); dlg && dlg != this && dlg->isVisible() && dlg->isModal())
            dlg->done(QDialog::Rejected);
    for (int i = 0; i < 16 && QApplication::activePopupWidget(); ++i) QApplication::activePopupWidget()->close();
    EndDialog(code);
}

void CAVClientDlg::Notice(const char* text) {
    RunOnUi([text] { ShowMsgBox(text, "提示", 0); });
}

void CAVClientDlg::RunOnUi(const std::function<void()>& fn) {
    if (m_bDestroying) return;
    QvRunOnUiThread([this, &fn] {
        if (!m_bDestroying) fn();
    });
}

bool CAVClientDlg::AskUpdate(const char* caption, const char* text, void* user) {
    auto* self = static_cast<CAVClientDlg*>(user);
    // The question opens on the UI thread, which goes on serving the user meanwhile (the
    // settings, a notice, a connect), and the answer is awaited here: it comes as soon as it
    // is given, and is No when the dialog goes first. Without a user interface it is logged
    // and answered No at once.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> yes = answer->get_future();
    LOGI("the update asks the user: its question goes to the window");
    self->QueueCall(
        [self, answer, caption = std::string(caption), text = std::string(text)] {
            OpenYesNoBox(text.c_str(), caption.c_str(), [self, answer](bool y) {
                // Yes: the installer starts now, and the call is hung up meanwhile.
                const bool accepted = y && !self->m_bDestroying;
                if (accepted) self->OnUpdateAccepted();
                answer->set_value(y);
                if (accepted && self->m_nConnectState != STATE_IDLE) self->HangUp(false);
            });
        },
        [answer] { answer->set_value(false); });
    return yes.get();
}

void CAVClientDlg::OnUpdateAccepted() {
    // The program is leaving: a request to the receiver under way is given up, so a connect
    // goes no further and nothing of it is kept. The update tells the receiver to stop: that
    // stop is what the call owes, and it comes after the start that holds the debt, which goes
    // on beside when it went out (StopAfterTheStartForTheUpdate, on the update's stop thread,
    // while the installer's half second runs).
    Leave();
    if (m_mayMirror) m_startBeforeTheUpdatesStop = m_mayMirror->start;
    m_mayMirror.reset();
    AbandonRequest();
}

void CAVClientDlg::QuitForUpdate(int exitCode, void* user) {
    auto* self = static_cast<CAVClientDlg*>(user);
    // The installer is running: whatever the user has open is closed and the run ends now.
    self->QueueCall([self, exitCode] { self->EndWithOpenWindowsClosed(exitCode); });
}

void CAVClientDlg::OnDestroy() {
    if (m_bDestroyed) return;
    m_bDestroyed = true;
    m_bDestroying = true;
    // The update's transfers give up now, and what goes on beside within the leaving limits.
    Leave();
    for (auto& [id, timer] : m_timers) timer->stop();
    m_timersByHand.clear();
    // Nothing of the program is clicked any more while its threads are joined below.
    hide();
    if (m_pFloatDlg) m_pFloatDlg->hide();
    if (m_pTrayIcon) m_pTrayIcon->hide();

    // No other thread waits for the UI thread: the event handlers are joined at once, and the
    // effects and calls queued for it are dropped (an update question not opened yet is
    // answered No, and so is one still open); the requests under way give up within 100 ms,
    // and so do the update's transfers. The stop of a program that is leaving goes out before
    // the connection closes.
    if (m_bListening) {
        StopEventListener();
        m_bListening = false;
    }
    std::deque<QueuedCall> calls;
    {
        std::lock_guard<std::mutex> lk(m_effectLock);
        m_effects.clear();
        calls.swap(m_calls);
    }
    for (QueuedCall& call : calls)
        if (call.dropped) call.dropped();
    CloseMessageBoxes();
    // A start that went out still waits for its answer, and then the stop it owes goes out,
    // until the leaving deadlines; then each gives up within 100 ms.
    AbandonRequest();
    JoinThreads(true);
    if (m_updateThread.joinable()) m_updateThread.join();
    SetUpdateHooks(nullptr, nullptr, nullptr);
    JoinConnectThread();

    try {
        CloseAudioCollect();
    } catch (...) {
        LOGE("CloseAudioCollect failed");
    }
    CloseVirtualCamera();
    if (m_pTerminal) {
        CloseMediaConnection();
        // The grabber's grabs go nowhere from now on.
        if (m_pVideoTape) m_pVideoTape->SetFrameSink(nullptr, nullptr);
        if (g_pTerminal == m_pTerminal) g_pTerminal = nullptr;
        delete m_pTerminal;
        m_pTerminal = nullptr;
    }
    delete m_pVideoTape;
    m_pVideoTape = nullptr;
    delete m_pFloatDlg;
    m_pFloatDlg = nullptr;
    if (m_bSdlAudio) {
        SDL_PauseAudio(1);
        SDL_CloseAudio();
        SDL_Quit();
        m_bSdlAudio = false;
    }
    for (auto& [id, timer] : m_timers) delete timer;
    m_timers.clear();
    if (m_pTrayIcon) {
        delete m_pTrayIcon;
        m_pTrayIcon = nullptr;
    }
}
