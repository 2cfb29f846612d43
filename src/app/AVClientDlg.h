// The program's controller: the main dialog under the skinned main window. It owns the media
// pipeline, the sound capture, the desktop grabber, the virtual camera, the floating toolbar,
// the tray icon and the timers, and holds the connection state every window shows:
//
//   STATE_IDLE -> STATE_CALLING (CallRemote: cast code resolved, receiver asked, connect
//   thread started); CALLING -> CONNECTED (the connect wait sees the connection up) or
//   CALLING -> IDLE (it gives up); CONNECTED -> CASTING (the receiver's mirror-start event)
//   and CASTING -> CONNECTED (stop sharing, the stop event); CONNECTED or CASTING -> IDLE
//   (disconnect, or the watchdog once the connection is gone).
//
// Only ChangeConnectState changes the state, and the main window's buttons and the toolbar
// follow from it there. Sending stops on one road (StopSending) and a connection ends on one
// (HangUp, with HangupRemote and CloseMediaConnection below it), whoever asks.
//
// Everything that touches a window runs on the user interface thread; the event handlers,
// the request threads and the connect thread never do, and that thread never waits for the
// network: each request to the receiver or the cloud runs on a thread of its own, one at a
// time, and its answer comes back as an event that takes the next step (Request); an answered
// start sharing waits on for the receiver's mirror start. Meanwhile the windows show it (the
// busy pointer, the pending action on the buttons and the toolbar); disconnect and exit give
// it up at once and go on, while what already reached the receiver goes on beside. The handlers (OnEventMirrorStart, OnEventStopByUser) queue
// their effects (sending started or stopped, the state, notices) and answer the receiver at
// once; the UI thread runs the effects in their order as soon as it is free, and the
// handlers never wait for it, since it may itself be waiting for that receiver. The connect
// thread closes a connection still up, finds the local address, opens the pipeline
// (CreatePipeline: the encoders and the encode thread, the transport's send and receive
// threads and its sockets) and the recording, and sets m_bConnected last, which the connect
// wait polls; when the pipeline does not open it leaves the text the wait shows once it
// gives up.
#pragma once

#include <QPointer>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BorderlessDlg.h"
#include "ClientSettings.h"
#include "DuiActionTarget.h"
#include "MainDui.h"
#include "OnlineUpdate.h"
#include "PcmDump.h"
#include "ProtocolManager.h"
#include "QvClock.h"
#include "QvMediaParams.h"
#include "VirtualCamera.h"
#include "WndShadow.h"

class QComboBox;
class QEventLoop;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class CCoreAudioCapture;
class CFloatDlg;
class CNoteVideoTape;
class CTerminal;

// The time limits of the dialog's requests to the receiver and the cloud service, and of the
// update check it starts: the program's defaults unless given.
struct AVClientDlgLimits {
    ProtocolTimeouts requests;
    UpdateLimits update;
    // Once the program leaves: how long a start sharing under way still has for its answer,
    // and how much longer a stop owed after it has (ms); a value that is not positive stands
    // for the program's own (CAVClientDlg::kLeavingStartMs, kLeavingStopMs).
    int leavingStartMs = 0;
    int leavingStopMs = 0;
};

class CAVClientDlg : public CBorderlessDlg, public CDuiActionTarget {
    Q_OBJECT
public:
    // Timers of the dialog (ids and periods in ms).
    enum {
        TIMER_MIC_STATUS = 345,   // 1000: microphone icon
        TIMER_CALL_WAIT = 346,    // 100: connect wait
        TIMER_WATCHDOG = 347,     // 3000: hang-up once the connection is gone
        TIMER_LEVEL_METER = 349,  // 200: sound level
        TIMER_REPAINT = 350,      // 80, once: repaint after a restore
    };
    static constexpr int kMicStatusMs = 1000;
    static constexpr int kCallWaitMs = 100;
    static constexpr int kWatchdogMs = 3000;
    static constexpr int kLevelMeterMs = 200;
    static constexpr int kRepaintMs = 80;
    // The connect wait gives up on the tick after this many (25 s).
    static constexpr int kCallWaitTicks = 250;
    // A start-sharing request the receiver accepted without posting its mirror start within
    // this long (on the dialog's clock, seen on the watchdog's tick) has failed.
    static constexpr uint32_t kStartWaitMs = 10000;
    // Once the program leaves (exit, an ending signal, Yes to the update): a start sharing
    // that went out has this long to be answered before it is given up, and a stop owed to a
    // receiver this much more, one try with the leaving limits after that start gave up.
    static constexpr int kLeavingStartMs = 300;
    static constexpr int kLeavingStopMs = 100 + kLeavingStopLimits.connectMs + kLeavingStopLimits.replyMs;

    // End codes of the run (DoModal), which become the program's exit status: the exit road,
    // a start that failed (the cloud login, the skin), an accepted update (its installer runs).
    enum { EXIT_NORMAL = 0, EXIT_START_FAILED = 1, EXIT_UPDATE = 2 };
    // The title of the boxes that tell why the program ends.
    static constexpr const char* kErrorTitle = "晴岚远帆投屏";

    // Sizes of the window: full and compact (once connected).
    static constexpr int kWidth = 490;
    static constexpr int kFullHeight = 315;
    static constexpr int kCompactHeight = 100;

    // The pipeline it makes reads the clock (null: the machine's), which outlives the dialog.
    explicit CAVClientDlg(QWidget* parent = nullptr, IQvClock* clock = nullptr);
    // For the program at exePath instead of this process's own executable: the settings
    // file, the recordings and the downloaded installer are those next to that path.
    CAVClientDlg(QWidget* parent, IQvClock* clock, const std::string& exePath,
                 const AVClientDlgLimits& limits = AVClientDlgLimits());
    ~CAVClientDlg() override;

    // Builds the windows, reads the settings, makes the pipeline and asks the cloud service
    // for the login, off the user interface thread. Its answer, once the event loop runs,
    // starts the event listener and the update check and shows the window, or ends the
    // dialog with EXIT_START_FAILED after its notice. False when the dialog ended itself at
    // once with EXIT_START_FAILED: a skin that cannot be used (a box names the file and the
    // reason).
    bool OnInitDialog();
    // OnInitDialog, then shows the dialog and runs until it ends (the exit question, an
    // ending signal, an accepted update), then OnDestroy. The code given to EndDialog.
    // While it runs, SIGTERM and SIGINT take the exit road without the question.
    int DoModal();
    // Ends the run of DoModal with this code (before it runs: DoModal returns at once).
    void EndDialog(int code);
    bool Ended() const { return m_bEnded; }
    // Tears everything down in order; runs once (the destructor runs it when needed).
    void OnDestroy();

    // CDuiActionTarget: the action codes ACTION_HIDE to ACTION_SOUND_ON_OFF; others do
    // nothing. UI thread.
    void OnDuiAction(int code) override;

    // One tick of the timer with this id (what the timer runs when it fires).
    void OnTimer(int id);
    bool IsTimerActive(int id) const;
    // Repaints the whole window once, 80 ms on (timer 350): after a restore from minimised
    // and when the floating toolbar brings the window back.
    void StartRepaintTimer() { SetTimer(TIMER_REPAINT, kRepaintMs); }
    // Tests drive the timers: from now on timers are only marked active and inactive, and
    // ticks happen only through OnTimer.
    void DriveTimersByHand() { m_bTimersByHand = true; }

    // ---- the connect road (AVClientDlgConnect.cpp)
    // ACTION_CONNECT: resolves the typed cast code, asks the cloud when it must and then the
    // receiver, and starts the connect thread; each request's answer takes the next step.
    void CallRemote();
    // Sending starts: the grabber's capture-region frame is switched off (the whole screen is
    // cast), then the virtual camera's push when it delivered, else the desktop grabber (with
    // a notice). False without a media connection. UI thread; tests replace it to fail.
    virtual bool OnSendViceVideo();
    // The picture sources stop: grabber stopped, camera push off. Always true.
    bool OnStopSendViceVideo();
    // Gives up the request under way (AbandonRequest: a start sharing that went out goes on
    // beside and is followed by the stop it owes, a stop goes on to its answer), closes the
    // media connection and the watchdog; STATE_IDLE. Nothing else goes to the receiver.
    void HangupRemote();

    // ---- the event listener's effects (handler threads): queued for the UI thread, and the
    // handler goes on to answer at once. Only events from the receiver of the call act, and a
    // mirror start only once the start-sharing request of this call was sent; others are
    // logged and ignored.
    static void OnEventMirrorStart(void* user, const char* peerIp);
    static void OnEventStopByUser(void* user, const char* peerIp);

    // ---- sound
    // Whether a chunk of sound was seen (while sound sending is on) since the last call; the
    // microphone icon's tick asks it once a second. Any thread.
    bool TestAndClearAudioSeen() { return m_bAudioSeen.exchange(false); }
    // The loopback capture, opened and closed on the UI thread; closing it clears the level.
    int OpenAudioCollect();
    void CloseAudioCollect();
    // The capture's chunks (capture thread): level meter, and to the pipeline while casting
    // with sound sending on.
    static void CallBack_AudioCollect(uint8_t* data, int len, void* user);
    // The silence output's buffers (SDL's audio thread).
    static void CallBack_AudioPlay(void* user, uint8_t* stream, int len);

    // ---- history (the cast-code box)
    void LoadHistory();
    void SaveHistory(const std::string& code);
    void OnHistorySelChange(int index);

    // Exit question; on confirmation the exit road (ExitWithoutAsking).
    void OnExitCommand();
    // The exit road: the receiver is told to stop when casting, the boxes and dialogs open
    // are closed, and the dialog ends (EXIT_NORMAL). Once only.
    void ExitWithoutAsking();

    // ---- state, for the windows and for tests
    int ConnectState() const { return m_nConnectState; }
    // A request to the receiver or the cloud waits for its answer, or an answered start
    // sharing for the receiver's mirror start (UI thread).
    bool RequestUnderWay() const { return m_request != nullptr; }
    // The start sharing request was answered and the receiver's mirror start is awaited
    // (until it comes or the wait of kStartWaitMs ends; UI thread).
    bool AwaitsMirrorStart() const;
    // The action whose request waits (ACTION_CONNECT, ACTION_START_SHARING,
    // ACTION_STOP_SHARING, ACTION_DISCONNECT, kLoginRequest), or -1 (UI thread).
    int PendingAction() const;
    // The request of the start-up login (no action of the windows).
    static constexpr int kLoginRequest = 100;
    bool IsConnected() const { return m_bConnected.load(); }
    bool IsSendingVice() const { return m_bSendingVice.load(); }
    bool IsSendAudio() const { return m_bSendAudio.load() != 0; }
    int AudioLevel() const { return m_nAudioLevel.load(); }
    int CallTicks() const { return m_nCallTicks; }
    std::string CallMessage();
    const char* RemoteIp() const { return m_szRemoteIp; }
    unsigned RemotePort() const { return m_unRemotePort; }
    unsigned RemoteMirrorPort() const { return m_unRemoteMirrorPort; }
    CMainDui& MainDui() { return m_MainDui; }
    QComboBox* CastCodeBox() const { return m_cbCastCode; }
    CFloatDlg* FloatDlg() const { return m_pFloatDlg; }
    QSystemTrayIcon* TrayIcon() const { return m_pTrayIcon; }
    QMenu* TrayMenu() const { return m_pTrayMenu; }
    CTerminal* Terminal() const { return m_pTerminal; }
    CNoteVideoTape* VideoTape() const { return m_pVideoTape; }
    CVirtualCamera& VirtualCamera() { return m_VirtualCamera; }
    CCoreAudioCapture* AudioCapture() const { return m_pAudioCapture; }
    const ClientSettings& Settings() const { return m_settings; }
    // Effects of the receiver's events waiting for the UI thread.
    int PendingEffects();
    // Answers of requests (and other calls) waiting for the UI thread.
    int QueuedCalls();

    // Forwarded to the virtual camera.
    int InitVirtualCamera() { return m_VirtualCamera.InitVirtualCamera(); }
    void CloseVirtualCamera() { m_VirtualCamera.CloseVirtualCamera(); }

protected:
    // Opens the pipeline towards the receiver's mirror port (the connect thread); 1 on
    // success. Tests replace it to hold or fail the connection.
    virtual int CreatePipeline(const char* remoteIp, const char* localIp, uint16_t mirrorPort);

    bool InDragArea(const QPoint& pos) const override;
    void closeEvent(QCloseEvent* e) override;
    // Back from minimised: the repaint timer.
    void changeEvent(QEvent* e) override;

public slots:
    // The dialog never closes by a key or by the window manager; only the exit question
    // ends it.
    void reject() override {}
    void accept() override {}

private:
    // The steps of OnInitDialog, in their order.
    // The skinned face; false (after the box that says why, with EXIT_START_FAILED) when the
    // skin cannot be used.
    bool CreateFace();
    void CreateCastCodeBox();
    // Size, place and shadow of the window.
    void PlaceWindow();
    // The desktop grabber and the floating toolbar, when there are none.
    void CreateGrabberAndToolbar();
    // The history into the cast-code box, the settings file into the members.
    void ReadSettings();
    // The pipeline (nothing opened yet), which both picture sources feed.
    void MakePipeline();
    // Silence played for the whole run, so the sound device keeps running.
    void StartSilenceOutput();
    // The cloud login, a request like the others: its answer takes the next step
    // (LoggedIn). True once asked: it goes on without the window waiting for it.
    bool LogInAndStartServices();
    // The login's answer: refused (-1) or unreachable (-3) ends the run after its notice
    // (EXIT_START_FAILED), closing whatever else is open as the exit does; otherwise the
    // event listener and the update check start and the window shows.
    void LoggedIn(int login);
    // The start-up login waits for its answer: the window is not shown yet (UI thread).
    bool LoginWaits() const { return PendingAction() == kLoginRequest; }

    void SetTimer(int id, int ms);
    void KillTimer(int id);
    void OnCallWaitTick();
    void OnWatchdogTick();
    void CheckStartWait();
    void OnMicStatusTick();
    void OnLevelMeterTick();

    void AddTrayIcon();
    void ShowNormal();
    void ShowSettingsDialog();
    void ShowAboutDialog();
    void SetCompact(bool compact);
    void StopSharing();
    // Gives up a request under way and hangs up; a receiver that may be mirroring is told to
    // stop once (HangUp). Nothing while the disconnect's own stop waits.
    void Disconnect();

    // The one place the connection state changes: the main window's buttons, the cast-code
    // box and the toolbar follow it (ShowState).
    void ChangeConnectState(int state);
    // The windows show the state and the request that waits: STATE_IDLE offers connect;
    // STATE_CALLING shows connect disabled; STATE_CONNECTED offers start sharing and
    // disconnect; STATE_CASTING stop sharing, the sharing mark and disconnect. The cast-code
    // box takes input only when idle. While the connect's requests wait, disconnect stands in
    // connect's place (it gives the connect up); while sharing is asked to start or stop, or
    // the disconnect's stop waits, that button is disabled; the toolbar shows the request that
    // waits.
    void ShowState();
    static constexpr const char* kStopSendingLog = "==Stop Send Vice Video==";
    // The stop-sending road, once the receiver has been told (or need not be): the line
    // logged, the sending flag cleared, the picture sources stopped; STATE_CONNECTED.
    void StopSending(const char* logLine);
    // The hang-up road of disconnect, the watchdog and Yes to the update: with tellReceiver, a
    // receiver that may be mirroring is told to stop, first when casting (a request: the rest
    // follows its answer, and a stop it did not answer stays owed), else beside; without it
    // the debt is dropped (the connection is gone, or the update tells the receiver). Then
    // sending stops (StopSending), the connection closes (HangupRemote, which gives up the
    // request under way: a start that went out still owes its stop then, unless the update's
    // stop stands for it), and the sound capture and the virtual camera close.
    void HangUp(bool tellReceiver);
    void HangUpNow();
    // Closes the media connection when one is up or still opening (also one that came up
    // after the connect wait gave up): the recording, then the pipeline. m_bConnected is
    // clear afterwards. Any thread: the connect thread closes a connection still up with it.
    void CloseMediaConnection();

    void StartGrabber(int frameRate);
    void ConnectThread(std::string remoteIp, uint16_t mirrorPort);
    void JoinConnectThread();
    void CloseUpStreamRecording();
    // The connect road's steps after the cast code was read: the answer for the typed text
    // (a notice ends the call), then the receiver's three requests, each step taken by the
    // answer of the one before, then the connect thread.
    void CallResolved(const std::string& typed, const CastCodeAnswer& target);
    void AskAuthorization(const std::string& typed);
    void SetAuthorization(const std::string& typed, const std::string& token);
    void AskMirrorPort(const std::string& typed);
    void StartConnectThread(const std::string& typed, int mirror);
    // Action 4: the start-sharing request; a failure (no connection, no reply) is told.
    void StartSharing();
    // Whether an event from peerIp comes from the receiver of the call (UI thread).
    bool FromReceiver(const std::string& peerIp, const char* what) const;
    void OnMirrorStartOnUi(const std::string& peerIp);
    void OnStopByUserOnUi(const std::string& peerIp);
    enum EventEffect { EFFECT_MIRROR_START, EFFECT_STOP_BY_USER };
    struct QueuedEffect {
        EventEffect effect;
        std::string peerIp;
    };
    // Queues an event's effect and wakes the UI thread for it (any thread).
    void QueueEffect(EventEffect effect, const char* peerIp);
    // Runs the queued effects in order (UI thread).
    void RunQueuedEffects();

    // ---- requests to the receiver and the cloud (AVClientDlgRequests.cpp)
    class Mark;
    struct BesideRun;
    struct RequestRun;
    struct OwedStop;
    using RequestWork = std::function<void(const ProtocolTimeouts&)>;
    // Starts a request for this action on a thread of its own: work runs there with the
    // dialog's limits and the request's own abandon and sent flags, and must touch nothing of
    // the dialog (it writes its answer into what it shares with then); then runs on the UI
    // thread once work has returned, unless the request was given up first. The windows show
    // the request meanwhile. One at a time: while another waits, the user is told and nothing
    // starts (false). UI thread.
    bool Request(int action, RequestWork work, std::function<void()> then);
    // The same for a request made beforehand (MakeRequest: its action and what it holds).
    bool Request(std::shared_ptr<RequestRun> run, RequestWork work, std::function<void()> then);
    // A request for this action; earlierStart: a start sharing made while the receiver may
    // still be mirroring for an earlier one that went out.
    static std::shared_ptr<RequestRun> MakeRequest(int action, bool earlierStart = false);
    // While a request waits, an action that would make another is refused and the user told
    // (true). Request asks it for every request; an action that changes the dialog before its
    // first request (connect: the call's message; start sharing: the start's flag) asks it
    // first, so a refused one changes nothing of the request that waits. UI thread.
    bool RefusedWhileARequestWaits(int action);
    // Whether the request for this action tells the receiver to stop (stop sharing, the
    // disconnect's stop).
    static bool TellsReceiverToStop(int action);
    // A stop request (stop sharing, the disconnect's stop) to the receiver of the call; then
    // runs once it has ended, whatever the answer: an answered stop settles what is owed,
    // one not answered leaves it owed, tried again beside. False when refused. UI thread.
    bool RequestStop(int action, std::function<void()> then);
    // The start sharing request was answered: it stays the request that waits, shown as such,
    // until the receiver's mirror start comes or its wait ends (EndTheMirrorStartWait), and
    // disconnect and exit give it up as any other. UI thread.
    void AwaitMirrorStart(std::shared_ptr<RequestRun> start);
    void EndTheMirrorStartWait();
    // The start sharing request failed: the receiver is owed a stop unless no start went out
    // to it. UI thread.
    void StartFailed();
    // Gives up the request under way: its next step never runs. A start sharing that went out
    // whole goes on beside to its answer or its reply limit and is followed by the stop it
    // owes (StartOwedStop); a stop goes on beside to its answer, and is tried again when it
    // gets none; the others stop within 100 ms, a start that had not gone out followed by
    // nothing more than an earlier start owes. The action it was for, or -1 when none waited.
    // UI thread.
    int AbandonRequest();
    // The threads beside (requests, owed stops) whose work has returned are joined; with all,
    // every one of them (teardown, once leaving): each still going on is given up at its
    // leaving deadline. UI thread.
    void JoinThreads(bool all);
    // Where a start may have left the receiver mirroring, it is owed a stop: sent on a thread
    // of its own, which nothing waits for but teardown, once the request `after` (when given)
    // has ended and only when that one still leaves it owed; aTryFailed when that request was
    // a stop that got no answer, the first try. A stop not answered is tried again after a
    // pause (kOwedStopTries in all), unless the program leaves. UI thread.
    void StartOwedStop(const std::string& ip, int port, std::shared_ptr<RequestRun> after, bool aTryFailed);
    // The receiver that may be mirroring is owed its stop now (StartOwedStop), and nothing
    // more is owed by this call. UI thread.
    void OweTheMirroringReceiverAStop(bool aTryFailed = false);
    // Whether a stop owed to ip:port has neither been answered nor given up: a connect or a
    // start sharing to that receiver then waits its turn, as a request for that action that
    // ends once the stop has (then takes the step again), so no owed stop lands after a newer
    // start (true). UI thread.
    bool WaitsForAStopOwedTo(const std::string& ip, unsigned port, int action, std::function<void()> then);
    // The program leaves (once): the leaving deadlines start, and the owed stops take their
    // last try. UI thread.
    void Leave();
    // The update's hook before its stop (its stop thread, after Yes, beside the installer's
    // half second): the update's stop stands for what the call owes the receiver, and comes
    // after the start sharing still under way then, which is given up at the leaving deadline.
    static void StopAfterTheStartForTheUpdate(void* user);

    // Hands a call to the UI thread without waiting (any thread): it runs there as soon as
    // that thread is back in an event loop. Once teardown has begun nothing runs: dropped
    // runs instead, at once or at teardown on the UI thread (false when dropped at once).
    bool QueueCall(std::function<void()> run, std::function<void()> dropped = nullptr);
    void RunQueuedCalls();

    // A notice ("提示", type 0) from any thread, shown on the UI thread; nothing once the
    // dialog is being torn down.
    void Notice(const char* text);
    // Runs fn on the UI thread and waits, unless the dialog is being torn down.
    void RunOnUi(const std::function<void()>& fn);
    // The update's limits, with its transfers abandoned once the dialog is leaving.
    UpdateLimits UpdateAbandonedWhenLeaving(UpdateLimits limits);
    // Closes the boxes, dialogs and menus open (none saves) and ends the run with this code
    // as soon as the UI thread is back in the run's loop; nothing queued for the UI thread
    // acts any more.
    void EndWithOpenWindowsClosed(int code);
    // The update thread's hooks: the question opens on the UI thread and its answer is
    // awaited here (No once the dialog goes); the end of the run is asked for without waiting.
    static bool AskUpdate(const char* caption, const char* text, void* user);
    static void QuitForUpdate(int exitCode, void* user);
    // Yes to the update (UI thread): the program is leaving; a request under way is given up,
    // and what the call owes the receiver is the update's stop. The call is hung up once the
    // answer has gone to the update, beside the installer's start.
    void OnUpdateAccepted();

    // Connection and call.
    int m_nConnectState = STATE_IDLE;  // UI thread only, changed by ChangeConnectState
    int m_nCallTicks = 0;
    int m_nCallError = 0;
    std::mutex m_textLock;             // m_szCallMessage, m_szLocalIp
    char m_szCallMessage[1024] = {0};
    int m_nFrameRate = 30;
    char m_szRemoteIp[64] = {0};
    unsigned m_unRemotePort = 0;
    unsigned m_unRemoteMirrorPort = 0;
    // Set once the program is leaving (Leave: Yes to the update, the end of the run): the
    // update's transfers give up (m_updateLimits watches it), and a stop owed to the receiver
    // goes with the leaving limits. Declared before the limits. A request under way does not
    // watch it: AbandonRequest gives it up, and a start or stop that went out goes on beside
    // until its leaving deadline below.
    std::atomic<bool> m_bLeaving{false};
    // Set with it (UI thread): until when a request and an owed stop may still go on, and
    // how long each has from the moment the program leaves.
    std::chrono::steady_clock::time_point m_requestsLeaveBy{}, m_stopsLeaveBy{};
    const std::chrono::milliseconds m_leavingStart, m_leavingStop;
    // Yes to the update: the start sharing the update's stop comes after (set on the UI thread
    // before the answer is handed over, then moved out by the update's stop thread in
    // StopAfterTheStartForTheUpdate).
    std::shared_ptr<RequestRun> m_startBeforeTheUpdatesStop;
    // The limits of each request; each gets its own abandon and sent flags (Request).
    const ProtocolTimeouts m_protocolTimeouts;
    const UpdateLimits m_updateLimits;  // copied to the update thread
    char m_szLocalIp[64] = {0};
    TransParams m_TransParams{};
    ClientSettings m_settings{};

    // Sound.
    std::atomic<bool> m_bAudioSeen{false};
    std::atomic<int> m_nAudioLevel{0};
    CCoreAudioCapture* m_pAudioCapture = nullptr;
    // The debug dump of what the capture delivers (QV_PCM_DUMP_DIR when the dialog is made);
    // written on the capture thread, and it outlives the capture, which OnDestroy closes.
    CPcmDump m_pcmDump{CPcmDump::DirFromEnvironment()};
    bool m_bSdlAudio = false;

    // Pipeline and capture.
    IQvClock* const m_pClock;
    const std::string m_moduleDir;     // the executable's directory, with its trailing '/'
    const std::string m_settingsPath;  // the settings file next to the executable
    CTerminal* m_pTerminal = nullptr;
    CNoteVideoTape* m_pVideoTape = nullptr;
    CVirtualCamera m_VirtualCamera;
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bSendingVice{false};
    std::atomic<int> m_bSendAudio{1};
    int m_nEncodeLevel = 1;
    int m_bHWEnable = 1;
    int m_bCaptureUpStream = 0;
    char m_szTsDir[1024] = {0};

    // Windows.
    CMainDui m_MainDui;
    CWndShadow m_Shadow;
    QComboBox* m_cbCastCode = nullptr;
    CFloatDlg* m_pFloatDlg = nullptr;
    QSystemTrayIcon* m_pTrayIcon = nullptr;
    QMenu* m_pTrayMenu = nullptr;

    // Timers by id.
    std::map<int, QTimer*> m_timers;
    std::map<int, bool> m_timersByHand;
    bool m_bTimersByHand = false;

    // Threads.
    std::thread m_connectThread;
    std::thread m_updateThread;
    // The request under way (UI thread only).
    std::shared_ptr<RequestRun> m_request;
    std::optional<CBusyCursor> m_busy;  // exactly while a request waits
    // The threads beside not joined yet, in the order they started, and the stops owed to
    // receivers not ended yet among them (UI thread only).
    std::vector<std::pair<std::thread, std::shared_ptr<BesideRun>>> m_threads;
    std::vector<std::shared_ptr<OwedStop>> m_owedStops;
    bool m_bListening = false;
    std::mutex m_effectLock;
    std::deque<QueuedEffect> m_effects;  // under m_effectLock
    struct QueuedCall {
        std::function<void()> run;
        std::function<void()> dropped;
    };
    std::deque<QueuedCall> m_calls;  // under m_effectLock
    // The start-sharing request was sent in this call and no mirror start has been taken for
    // it yet, nor its wait ended (UI thread only).
    bool m_bStartRequested = false;
    // The receiver that may be mirroring for this call: from the start sharing request made
    // to it (start: the latest; whether it went out whole is known once it has ended) until
    // a stop it answered, its own stop event, or whatever ends the share hands the debt to
    // an owed stop (UI thread only).
    struct MayMirror {
        std::string ip;
        int port = 0;
        std::shared_ptr<RequestRun> start;
    };
    std::optional<MayMirror> m_mayMirror;
    uint32_t m_startRequestedMs = 0;  // when it was sent, on the dialog's clock (UI thread only)
    bool m_bRunningEffects = false;     // UI thread only
    QObject* m_pEffectWaker = nullptr;  // a child living on the UI thread; runs the effects when poked
    // Set when teardown starts: effects handed to the UI thread from then on are dropped.
    std::atomic<bool> m_bDestroying{false};
    bool m_bDestroyed = false;
    bool m_bInited = false;

    // The run of DoModal.
    QPointer<QEventLoop> m_pLoop;
    bool m_bEnded = false;
    int m_nEndCode = 0;
};
