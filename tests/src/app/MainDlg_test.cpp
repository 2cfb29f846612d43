// The controller dialog in process on the test display, with the fake cloud service, the fake
// receiver's control side and the test receiver on loopback: the connect road and its notices,
// the connect wait, the receiver's mirror events in either order, disconnect and the watchdog,
// the sound level, keys, the tray menu and its dialogs, the history box, exit, the recording,
// and teardown while the events' effects are under way.
#include <gtest/gtest.h>

// Before any Qt header: the transport's headers use a name Qt defines as a keyword.
#include "MediaProcess.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "AVClientDlg.h"
#include "AboutDlg.h"
#include "ClientSettings.h"
#include "CoreAudioCapture.h"
#include "DialogTestUtil.h"
#include "FakeServers.h"
#include "FloatDlg.h"
#include "LogCapture.h"
#include "LoopbackPorts.h"
#include "MsgDlg.h"
#include "NoteVideoTape.h"
#include "PointerPicture.h"
#include "RecordingMarkDlg.h"
#include "OnlineUpdate.h"
#include "PcmDump.h"
#include "NameLookup.h"
#include "ProtocolManager.h"
#include "QvCommon.h"
#include "QvIniFile.h"
#include "SetDlg.h"
#include "SimClock.h"
#include "TestReceiver.h"
#include "TonePlayer.h"
#include "AVClientHelpers.h"
#include "WaitFor.h"

namespace {

// How soon what must not wait for the receiver or a transfer is done (the exit gone, the
// disconnect taken, the run ended on a signal): within a second in the normal build. A
// sanitizer build on a machine with every core busy gets a patient bound; the receivers and
// limits the window must not wait for are scaled with it, so a window that waited still shows.
#ifdef QV_SANITIZED
constexpr int kAtOnceMs = 5000;
#else
constexpr int kAtOnceMs = 1000;
#endif
// The leaving times (a start sharing's, an owed stop's after it) for tests that check what
// goes out in them: the program's own, and in a sanitizer build, where a thread on a loaded
// machine may wait longer than that for the CPU, three times as long (2.4 s, within kAtOnceMs).
#ifdef QV_SANITIZED
constexpr std::pair<int, int> kPatientLeaving{3 * CAVClientDlg::kLeavingStartMs, 3 * CAVClientDlg::kLeavingStopMs};
#else
constexpr std::pair<int, int> kPatientLeaving{0, 0};
#endif
// A slow receiver holds each answer beyond kAtOnceMs.
constexpr int kSlowReceiverMs = kAtOnceMs * 3 / 2;
// Request limits that outlast a slow receiver's hold (and the system's second try of a
// handshake): a request given up is given up by the window, not by its limit.
constexpr ProtocolTimeouts kOutlastsSlowReceiver{kAtOnceMs * 3, kAtOnceMs * 3};
// The limits of the requests a silent receiver fails, where that failure is what is tested:
// half a second to connect, 1.5 s for the reply.
constexpr ProtocolTimeouts kSilentLimits{500, 1500};
// Limits for requests a fake on loopback answers, where the limits are not what is tested:
// long enough for a sanitizer build on a machine with every core busy.
constexpr ProtocolTimeouts kAnsweredLimits{10000, 20000};

// A dialog whose connect thread can be held before it opens the pipeline, or made to fail.
class TestDlg : public CAVClientDlg {
public:
    // Receivers that stay silent fail the requests at kSilentLimits. The update
    // server of the tests always answers; its files get the time a loaded machine needs, and
    // a transfer the program leaves outlasts kAtOnceMs.
    // The leaving times are the program's unless given (leaving).
    explicit TestDlg(const std::string& exePath, IQvClock* clock = nullptr,
                     ProtocolTimeouts requests = kSilentLimits, std::pair<int, int> leaving = {0, 0})
        : CAVClientDlg(nullptr, clock, exePath,
                       AVClientDlgLimits{requests, UpdateLimits{3 * kAtOnceMs, 5 * kAtOnceMs, 5 * kAtOnceMs / 1000},
                                         leaving.first, leaving.second}) {}
    enum Mode { PASS, HOLD, FAIL };
    std::atomic<int> mode{PASS};
    std::atomic<int> creates{0};
    // Set: sending cannot start when the mirror start comes (the grabber fails).
    bool failSending = false;
    bool OnSendViceVideo() override { return !failSending && CAVClientDlg::OnSendViceVideo(); }

    // Lets a held connect thread go on (to open the pipeline, or to fail).
    void Release(bool fail) {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_released = true;
        m_fail = fail;
        m_cv.notify_all();
    }

protected:
    int CreatePipeline(const char* remoteIp, const char* localIp, uint16_t mirrorPort) override {
        ++creates;
        bool fail = mode == FAIL;
        if (mode == HOLD) {
            std::unique_lock<std::mutex> lk(m_mutex);
            m_cv.wait(lk, [this] { return m_released; });
            m_released = false;
            fail = m_fail;
        }
        if (fail) return 0;
        return CAVClientDlg::CreatePipeline(remoteIp, localIp, mirrorPort);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    bool m_fail = false;
};

// Shut until opened: a receiver holds its answer on it (for at most half a minute).
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_open = true;
        m_cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lk(m_lock);
        m_cv.wait_for(lk, std::chrono::seconds(30), [this] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_open = false;
};

// When the watched window was last hidden.
class WindowGone : public QObject {
public:
    std::chrono::steady_clock::time_point at{};

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Hide) at = std::chrono::steady_clock::now();
        return false;
    }
};

// Answers every message box that shows while it lives (a notice with its OK button, a
// question with the given button), and keeps what the boxes said.
class BoxAnswerer {
public:
    explicit BoxAnswerer(int questionButton = CMsgDlg::IDC_BTN1) : m_button(questionButton) {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<CMsgDlg*>(w);
                if (!box || !box->isVisible() || box->property("answered").toBool()) continue;
                box->setProperty("answered", true);
                texts.push_back(box->Text().toStdString());
                types.push_back(box->Type());
                QTest::mouseClick(box->Button(box->Type() == 0 ? CMsgDlg::IDC_BTN3 : m_button), Qt::LeftButton);
                return;
            }
        });
        m_timer.start();
    }
    std::vector<std::string> texts;
    std::vector<int> types;

private:
    int m_button;
    QTimer m_timer;
};

// The texts of the message boxes that fn shows, each answered; a question's text is marked
// " [question]".
using Texts = std::vector<std::string>;
Texts BoxesDuring(const std::function<void()>& fn, int questionButton = CMsgDlg::IDC_BTN1) {
    BoxAnswerer boxes(questionButton);
    fn();
    Texts texts = boxes.texts;
    for (size_t i = 0; i < texts.size(); ++i)
        if (boxes.types[i] != 0) texts[i] += " [question]";
    return texts;
}

// WaitFor that serves the UI thread's events meanwhile.
bool PumpUntil(const std::function<bool()>& pred, int ms = kPatientWaitMs) { return QTest::qWaitFor(pred, ms); }

// The event listener's address, where a receiver posts its events.
std::string EventAddress() { return "127.0.0.1:" + std::to_string(g_unEventPort); }

// The first item of the floating toolbar's menu, which follows the dialog's state.
std::string ToolbarOffers(CAVClientDlg& d) {
    return d.FloatDlg()->PrepareMenu()->actions().value(0)->text().toStdString();
}

std::string ReadIni(const std::string& path, const char* section, const char* key) {
    CQvIniFile ini;
    QvIniLoad(&ini, path.c_str());
    char value[256] = {0};
    QvGetProfileString(&ini, section, key, value, sizeof(value));
    return value;
}

class MainDlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(TestApp(), nullptr);
        // The silence output plays nowhere: closing a sound server's stream waits for what it
        // buffered, a second per dialog.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        s_cloud = new fakes::FakeCloud;
        ASSERT_TRUE(s_cloud->Start());
        setenv("QV_CLOUD_HOST", s_cloud->HostSpec().c_str(), 1);
        s_update = new fakes::FakeUpdateServer;  // serves nothing: no update
        ASSERT_TRUE(s_update->Start());
        setenv("QV_UPDATE_SERVER", s_update->HostSpec().c_str(), 1);
    }
    static void TearDownTestSuite() {
        s_cloud->Stop();
        s_update->Stop();
        delete s_cloud;
        delete s_update;
    }

    void SetUp() override {
        char dir[] = "/tmp/qv-maindlg-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // The settings file, the recordings and the installer go beside this pretended executable.
        m_exe = m_dir + "/castsender";
        m_base = FreeMediaBasePort(45000);
        ASSERT_NE(m_base, 0);
        fakes::ControlConfig c;
        c.mirrorPortText = std::to_string(m_base);
        m_control.Set(c);
        ASSERT_TRUE(m_control.Start());
        fakes::CloudConfig cloud;
        cloud.port = std::to_string(m_control.Port());
        s_cloud->Set(cloud);
        // A notice runs its own event loop until it is answered: one that shows where the test
        // expects none would hold it for good. Left open that long, it fails the test, named.
        m_strayBoxes.setInterval(1000);
        m_strayBoxesClock.start();
        QObject::connect(&m_strayBoxes, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<CMsgDlg*>(w);
                if (!box || !box->isVisible()) continue;
                const QVariant since = box->property("strayCheckSince");
                if (!since.isValid()) {
                    box->setProperty("strayCheckSince", m_strayBoxesClock.elapsed());
                } else if (m_strayBoxesClock.elapsed() - since.toLongLong() > kPatientWaitMs) {
                    ADD_FAILURE() << "a notice nobody answered: " << box->Text().toStdString();
                    box->done(CMsgDlg::MSGBOX_CANCEL);
                }
            }
        });
        m_strayBoxes.start();
    }
    void TearDown() override {
        m_strayBoxes.stop();
        m_control.Stop();
        std::filesystem::remove_all(m_dir);
    }

    std::string Settings() const { return m_exe + ".ini"; }
    // The test receiver on the mirror port the fake receiver hands out.
    testrx::Config ReceiverConfig() const {
        testrx::Config cfg;
        cfg.basePort = m_base;
        return cfg;
    }
    std::string ControlCode() const { return "127.0.0.1:" + std::to_string(m_control.Port()); }

    std::unique_ptr<TestDlg> MakeDlg(IQvClock* clock = nullptr, ProtocolTimeouts requests = kAnsweredLimits,
                                     std::pair<int, int> leaving = {0, 0}) {
        auto dlg = std::make_unique<TestDlg>(m_exe, clock, requests, leaving);
        dlg->DriveTimersByHand();
        EXPECT_TRUE(dlg->OnInitDialog());
        // The login's answer is the next step: the event listener and the update check start.
        EXPECT_TRUE(PumpUntil([&] { return !dlg->RequestUnderWay(); }));
        dlg->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
        return dlg;
    }
    static void Type(CAVClientDlg& d, const std::string& code) {
        d.CastCodeBox()->setEditText(QString::fromStdString(code));
    }
    // An action through the window, and what comes of it: requests to the receiver it makes
    // are answered (or given up) and their next steps taken.
    static void Act(CAVClientDlg& d, int action) {
        d.OnDuiAction(action);
        EXPECT_TRUE(PumpUntil([&] { return !d.RequestUnderWay(); }));
    }
    // Calls the fake receiver through the window: on to the connect wait.
    void Call(TestDlg& d) {
        Type(d, ControlCode());
        Act(d, CAVClientDlg::ACTION_CONNECT);
        ASSERT_EQ(d.ConnectState(), 1);
        EXPECT_EQ(ToolbarOffers(d), "正在连接……");
    }
    // Calls the fake receiver and runs the connect wait until it sees the connection.
    void Connect(TestDlg& d) {
        ASSERT_NO_FATAL_FAILURE(Call(d));
        ASSERT_TRUE(WaitFor([&] { return d.IsConnected(); }));
        d.OnTimer(CAVClientDlg::TIMER_CALL_WAIT);
        ASSERT_EQ(d.ConnectState(), 2);
    }
    // Start sharing through the window: the fake receiver posts the mirror-start event.
    void StartSharing(TestDlg& d) {
        // The camera has delivered by then, as it has a moment after connecting.
        ASSERT_TRUE(WaitFor([&] { return d.VirtualCamera().IsVirtualCameraData(); }));
        d.OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
        ASSERT_TRUE(PumpUntil([&] { return d.ConnectState() == 3 && !d.RequestUnderWay(); }));
    }

    // Posts an event to the listener (from the given loopback address, else from the
    // receiver's) and runs what it queued: once it is answered its effect waits in the dialog's
    // queue, and this (the UI) thread runs it. The answer.
    static std::string PostAndRun(TestDlg& d, const char* path, const std::string& from = "") {
        std::string answer = fakes::PostEventTo(EventAddress(), path, from);
        EXPECT_TRUE(PumpUntil([&] { return d.PendingEffects() == 0; }));
        return answer;
    }

    // The starts and stops the receiver took from the `from`th action on, in their order.
    std::vector<std::string> StartsAndStops(size_t from) {
        std::vector<std::string> all = m_control.Actions(), got;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i] == "SetAVTransportURI" || all[i] == "Stop") got.push_back(all[i]);
        return got;
    }
    // Triggers the toolbar's menu item with this text.
    static void ToolbarItem(CAVClientDlg& d, const char* text) {
        for (QAction* a : d.FloatDlg()->PrepareMenu()->actions())
            if (a->text() == QString::fromUtf8(text)) {
                EXPECT_TRUE(a->isEnabled()) << text;
                a->trigger();
                return;
            }
        ADD_FAILURE() << "no toolbar item " << text;
    }

    // Start sharing through the window with a receiver that answers and posts nothing: the
    // test posts the receiver's events itself. The answered start waits for the mirror start.
    void AskSharingQuietly(TestDlg& d) {
        fakes::ControlConfig c;
        c.mirrorPortText = std::to_string(m_base);
        c.postMirrorStart = false;
        m_control.Set(c);
        d.OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
        EXPECT_TRUE(PumpUntil([&] { return d.AwaitsMirrorStart(); }));
    }

    // The program asks `update` from now on (until StopServing): it offers version 999.0 with
    // these notes, and its installer writes InstallerMarker() when it runs.
    void ServeNewVersion(fakes::FakeUpdateServer& update, const std::string& notes) {
        ASSERT_TRUE(update.Start());
        setenv("QV_UPDATE_SERVER", update.HostSpec().c_str(), 1);
        update.SetFile(kUpdateVersionFile, "999.0");
        update.SetFile(kUpdateInfoFile, notes);
        update.SetFile(kUpdateInstallerFile, "#!/bin/sh\necho ran > '" + InstallerMarker() + "'\n");
    }
    std::string InstallerMarker() const { return m_dir + "/installer-ran"; }
    static void StopServing(fakes::FakeUpdateServer& update) {
        setenv("QV_UPDATE_SERVER", s_update->HostSpec().c_str(), 1);
        update.Stop();
    }

    static fakes::FakeCloud* s_cloud;
    static fakes::FakeUpdateServer* s_update;
    std::string m_dir, m_exe;
    uint16_t m_base = 0;
    fakes::FakeControl m_control;
    QTimer m_strayBoxes;
    QElapsedTimer m_strayBoxesClock;
};

fakes::FakeCloud* MainDlgTest::s_cloud = nullptr;
fakes::FakeUpdateServer* MainDlgTest::s_update = nullptr;

bool Shown(DuiLib::CControlUI* c) { return c && c->IsVisible(); }

}  // namespace

// What the dialog does with each kind of answer for the typed code (the answers themselves are
// the cast-code tests' table): a notice ends the call untaken, six digits ask the cloud, an
// address goes through the receiver's requests and each of their notices; failing calls leave
// state 0 with the controls as they were and no thread running.
TEST_F(MainDlgTest, CastCodesAndTheirNotices) {
    auto dlg = MakeDlg(nullptr, kSilentLimits);
    struct Case {
        const char* what;
        std::string code;
        std::function<void()> setup;
        const char* notice;  // null: the call goes on to state 1
        bool controlTraffic;
        bool cloudAsked;
        std::string ip;
        unsigned port;
    };
    const std::string controlPort = std::to_string(m_control.Port());
    std::vector<Case> cases = {
        // The answer holds an address, and its notice: the address is not taken.
        {"port 0", "127.0.0.2:0", nullptr, "请输入合法投屏码！", false, false, "", 0},
        {"cloud code refused", "123456",
         [] {
             fakes::CloudConfig c;
             c.mode = fakes::CloudConfig::REFUSE;
             s_cloud->Set(c);
         },
         "无法获取接收端IP,请检查投屏码是否正确!", false, true, "", 0},
        {"cloud unreachable", "123456", [] { setenv("QV_CLOUD_HOST", "127.0.0.1:1", 1); },
         "服务器无法连接,请确认网络是否正常!", false, false, "", 0},
        {"nothing listens", "127.0.0.1:1", nullptr, "网络不通! 请确认是否在同一网络下!", false, false, "127.0.0.1", 1},
        {"authorization not enabled", ControlCode(),
         [this] {
             fakes::ControlConfig c;
             c.mirrorPortText = std::to_string(m_base);
             c.silentAction = "SetAuthorization";
             m_control.Set(c);
         },
         "设置认证失败！", true, false, "127.0.0.1", m_control.Port()},
        {"no mirror port in the reply", ControlCode(),
         [this] {
             fakes::ControlConfig c;
             c.mirrorPortText = "";
             m_control.Set(c);
         },
         "获取镜像端口失败！", true, false, "127.0.0.1", m_control.Port()},
        {"address and port", ControlCode(), nullptr, nullptr, true, false, "127.0.0.1", m_control.Port()},
        {"cloud code", "123456", nullptr, nullptr, true, true, "127.0.0.1", m_control.Port()},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::CloudConfig cloud;
        cloud.port = controlPort;
        s_cloud->Set(cloud);
        setenv("QV_CLOUD_HOST", s_cloud->HostSpec().c_str(), 1);
        fakes::ControlConfig control;
        control.mirrorPortText = std::to_string(m_base);
        m_control.Set(control);
        if (c.setup) c.setup();
        const size_t actionsBefore = m_control.Actions().size();
        const size_t cloudBefore = s_cloud->Requests().size();
        const std::string remoteBefore = dlg->RemoteIp();
        std::string lastBefore;
        GetLastRemote(&lastBefore, nullptr);

        Type(*dlg, c.code);
        EXPECT_EQ(BoxesDuring([&] { Act(*dlg, CAVClientDlg::ACTION_CONNECT); }), c.notice ? Texts{c.notice} : Texts{});
        EXPECT_EQ(m_control.Actions().size() > actionsBefore, c.controlTraffic);
        EXPECT_EQ(s_cloud->Requests().size() > cloudBefore, c.cloudAsked) << "the cloud is asked for six digits only";
        if (!c.ip.empty()) {
            EXPECT_STREQ(dlg->RemoteIp(), c.ip.c_str());
            EXPECT_EQ(dlg->RemotePort(), c.port);
            std::string lastIp;
            unsigned lastPort = 0;
            GetLastRemote(&lastIp, &lastPort);
            EXPECT_EQ(lastIp, c.ip);
            EXPECT_EQ(lastPort, c.port);
        } else {
            std::string lastIp;
            GetLastRemote(&lastIp, nullptr);
            EXPECT_STREQ(dlg->RemoteIp(), remoteBefore.c_str());
            EXPECT_EQ(lastIp, lastBefore);
        }
        if (c.notice) {
            EXPECT_EQ(dlg->ConnectState(), 0);
            EXPECT_FALSE(dlg->IsTimerActive(CAVClientDlg::TIMER_CALL_WAIT));
            EXPECT_TRUE(dlg->CastCodeBox()->isEnabled());
            EXPECT_TRUE(dlg->MainDui().m_pBtnConnect->IsEnabled());
            continue;
        }
        // On to the connect wait; then back to idle for the next case.
        EXPECT_EQ(dlg->ConnectState(), 1);
        EXPECT_EQ(dlg->RemoteMirrorPort(), m_base);
        EXPECT_TRUE(dlg->IsTimerActive(CAVClientDlg::TIMER_CALL_WAIT));
        EXPECT_FALSE(dlg->CastCodeBox()->isEnabled());
        EXPECT_FALSE(dlg->MainDui().m_pBtnConnect->IsEnabled());
        const std::vector<std::string> expected = {"GetAuthorization", "SetAuthorization", "SetGeneralAction"};
        std::vector<std::string> actions = m_control.Actions();
        EXPECT_EQ(std::vector<std::string>(actions.begin() + static_cast<long>(actionsBefore), actions.end()), expected);
        ASSERT_TRUE(WaitFor([&] { return dlg->IsConnected(); }));
        dlg->OnTimer(CAVClientDlg::TIMER_CALL_WAIT);
        ASSERT_EQ(dlg->ConnectState(), 2);
        Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
        ASSERT_EQ(dlg->ConnectState(), 0);
    }
    setenv("QV_CLOUD_HOST", s_cloud->HostSpec().c_str(), 1);
}

// Blanks around a typed code are not part of it: the code without them is resolved and saved,
// so a blank before an address still reaches the receiver and one after a code adds no second
// history entry. A text of blanks only is an empty box.
TEST_F(MainDlgTest, BlanksAroundACastCodeAreLeftOut) {
    auto dlg = MakeDlg();
    struct Case {
        const char* what;
        std::string code;
        const char* notice;  // null: the call goes on
        bool cloudAsked;
    } cases[] = {
        {"address", ControlCode(), nullptr, false},
        {"blank before the address", " " + ControlCode(), nullptr, false},
        {"blank after the address", ControlCode() + " ", nullptr, false},
        {"blanks around six digits", " \t123456  ", nullptr, true},
        {"blanks only", "   ", "请输入投屏码！", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t cloudBefore = s_cloud->Requests().size();
        Type(*dlg, c.code);
        EXPECT_EQ(BoxesDuring([&] { Act(*dlg, CAVClientDlg::ACTION_CONNECT); }), c.notice ? Texts{c.notice} : Texts{});
        EXPECT_EQ(s_cloud->Requests().size() > cloudBefore, c.cloudAsked);
        if (c.notice) {
            EXPECT_EQ(dlg->ConnectState(), 0);
            continue;
        }
        EXPECT_EQ(dlg->ConnectState(), 1);
        if (dlg->ConnectState() != 1) continue;
        EXPECT_STREQ(dlg->RemoteIp(), "127.0.0.1");
        EXPECT_EQ(dlg->RemotePort(), m_control.Port());
        ASSERT_TRUE(WaitFor([&] { return dlg->IsConnected(); }));
        dlg->OnTimer(CAVClientDlg::TIMER_CALL_WAIT);
        ASSERT_EQ(dlg->ConnectState(), 2);
        Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
        ASSERT_EQ(dlg->ConnectState(), 0);
    }
    EXPECT_EQ(HistoryLoad(Settings().c_str()), (Texts{"123456", ControlCode()}));
}

// The connect wait polls the connect thread's flag every tick: a connection that comes up on
// tick 200 is taken on that tick; the wait itself gives up only on tick 251.
TEST_F(MainDlgTest, ConnectWaitTakesTheConnectionOnTheTickItCameUp) {
    auto dlg = MakeDlg();
    dlg->mode = TestDlg::HOLD;
    ASSERT_NO_FATAL_FAILURE(Call(*dlg));
    for (int i = 1; i < 200; ++i) dlg->OnTimer(CAVClientDlg::TIMER_CALL_WAIT);
    EXPECT_EQ(dlg->ConnectState(), 1);
    EXPECT_EQ(dlg->CallTicks(), 199);
    dlg->Release(false);
    ASSERT_TRUE(WaitFor([&] { return dlg->IsConnected(); }));
    dlg->OnTimer(CAVClientDlg::TIMER_CALL_WAIT);
    EXPECT_EQ(dlg->ConnectState(), 2);
    EXPECT_FALSE(dlg->IsTimerActive(CAVClientDlg::TIMER_CALL_WAIT));
    EXPECT_TRUE(dlg->IsTimerActive(CAVClientDlg::TIMER_WATCHDOG));
    CMainDui& ui = dlg->MainDui();
    EXPECT_TRUE(Shown(ui.m_pBtnStart));
    EXPECT_FALSE(Shown(ui.m_pBtnStop));
    EXPECT_FALSE(Shown(ui.m_pBtnConnect));
    EXPECT_TRUE(Shown(ui.m_pBtnDisConnect));
    EXPECT_TRUE(ui.m_pOptExpand->IsSelected());
    EXPECT_EQ(dlg->size(), QSize(490, 100));
    EXPECT_NE(dlg->AudioCapture(), nullptr) << "the sound capture opens with the connection";
    EXPECT_TRUE(dlg->VirtualCamera().IsOpen()) << "the virtual camera opens with the connection";
    // The code that led to the call is the newest history entry.
    EXPECT_EQ(ReadIni(Settings(), "History", "His_1"), ControlCode());
    ASSERT_EQ(dlg->CastCodeBox()->count(), 2);
    EXPECT_EQ(dlg->CastCodeBox()->itemText(1).toStdString(), kClearHistoryItem);
}

TEST_F(MainDlgTest, ConnectWaitGivesUpOnTick251WithTheConnectThreadsText) {
    auto dlg = MakeDlg();
    dlg->mode = TestDlg::FAIL;
    ASSERT_NO_FATAL_FAILURE(Call(*dlg));
    ASSERT_TRUE(WaitFor([&] { return !dlg->CallMessage().empty(); }));
    for (int i = 1; i <= 250; ++i) dlg->OnTimer(CAVClientDlg::TIMER_CALL_WAIT);
    EXPECT_EQ(dlg->ConnectState(), 1);
    EXPECT_EQ(BoxesDuring([&] { dlg->OnTimer(CAVClientDlg::TIMER_CALL_WAIT); }), Texts{"连接远端失败, 原因见日志"});
    EXPECT_EQ(dlg->ConnectState(), 0);
    EXPECT_FALSE(dlg->IsTimerActive(CAVClientDlg::TIMER_CALL_WAIT));
    EXPECT_TRUE(Shown(dlg->MainDui().m_pBtnConnect));
    EXPECT_TRUE(dlg->MainDui().m_pBtnConnect->IsEnabled());
    EXPECT_TRUE(dlg->CastCodeBox()->isEnabled());
}

// The receiver's events: mirror start 2 -> 3 (the window hides into the tray, the camera's
// pictures reach the receiver), stop 3 -> 2; a stop while only connected changes nothing.
// Mirror starts and stops while idle, which nothing asked for, are answered and logged, and
// none acts or opens a box, however many come.
TEST_F(MainDlgTest, MirrorEventsMoveBetweenConnectedAndCasting) {
    testrx::Receiver rx(ReceiverConfig());
    ASSERT_TRUE(rx.Start());
    auto dlg = MakeDlg();

    for (const char* path : {"/eventMirrorStart", "/eventStopByUser"}) {
        SCOPED_TRACE(path);
        LogCapture log;
        Texts answers;
        EXPECT_EQ(BoxesDuring([&] {
                      for (int i = 0; i < 10; ++i) answers.push_back(PostAndRun(*dlg, path));
                  }),
                  Texts{});
        EXPECT_EQ(answers, Texts(10, "HTTP/1.1 200 OK"));
        EXPECT_EQ(dlg->ConnectState(), 0);
        const std::string what = path == std::string("/eventMirrorStart") ? "mirror start" : "stop by user";
        EXPECT_EQ(log.CountAtLeast(LOG_INFO, what + " from 127.0.0.1 ignored"), 10);
    }

    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    // Stop while only connected: answered, nothing changes.
    EXPECT_EQ(PostAndRun(*dlg, "/eventStopByUser"), "HTTP/1.1 200 OK");
    EXPECT_EQ(dlg->ConnectState(), 2);

    EXPECT_EQ(ToolbarOffers(*dlg), "开始屏幕共享");
    ASSERT_NO_FATAL_FAILURE(StartSharing(*dlg));
    EXPECT_TRUE(dlg->IsSendingVice());
    EXPECT_FALSE(dlg->isVisible()) << "the window hides into the tray";
    EXPECT_EQ(ToolbarOffers(*dlg), "停止屏幕共享");
    EXPECT_TRUE(dlg->VirtualCamera().IsPushing());
    CMainDui& ui = dlg->MainDui();
    EXPECT_FALSE(Shown(ui.m_pBtnStart));
    EXPECT_TRUE(Shown(ui.m_pBtnStop));
    EXPECT_TRUE(Shown(ui.m_pBtnSearch));
    EXPECT_TRUE(PumpUntil([&] { return rx.VideoFrames().size() >= 10; })) << rx.GetSummary().ToString();

    EXPECT_EQ(PostAndRun(*dlg, "/eventStopByUser"), "HTTP/1.1 200 OK");
    EXPECT_EQ(dlg->ConnectState(), 2);
    EXPECT_EQ(ToolbarOffers(*dlg), "开始屏幕共享");
    EXPECT_FALSE(dlg->IsSendingVice());
    EXPECT_FALSE(dlg->VirtualCamera().IsPushing());
    EXPECT_TRUE(Shown(ui.m_pBtnStart));
    EXPECT_FALSE(Shown(ui.m_pBtnStop));
    EXPECT_FALSE(Shown(ui.m_pBtnSearch));
    EXPECT_TRUE(dlg->IsConnected());
    rx.Stop();
}

// While connected, only the receiver of the call is obeyed, and a mirror start only after the
// start-sharing request of this call: another device's mirror start or stop, and the receiver's
// own mirror start before sharing was asked for, are answered and change nothing.
TEST_F(MainDlgTest, OnlyTheReceiverOfTheCallStartsAndStopsSharing) {
    testrx::Receiver rx(ReceiverConfig());
    ASSERT_TRUE(rx.Start());
    auto dlg = MakeDlg();
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    ASSERT_TRUE(WaitFor([&] { return dlg->VirtualCamera().IsVirtualCameraData(); }));
    struct Stray {
        const char* what;
        const char* from;  // "": the receiver's address
    } strays[] = {{"another device", "127.0.0.2"}, {"the receiver, sharing not asked for", ""}};
    for (const Stray& st : strays) {
        SCOPED_TRACE(st.what);
        EXPECT_EQ(BoxesDuring([&] { EXPECT_EQ(PostAndRun(*dlg, "/eventMirrorStart", st.from), "HTTP/1.1 200 OK"); }),
                  Texts{});
        EXPECT_EQ(dlg->ConnectState(), 2) << rx.GetSummary().ToString();
        EXPECT_FALSE(dlg->IsSendingVice());
        EXPECT_FALSE(dlg->VirtualCamera().IsPushing());
        EXPECT_FALSE(dlg->VideoTape()->TimerActive());
    }

    ASSERT_NO_FATAL_FAILURE(StartSharing(*dlg));
    EXPECT_EQ(PostAndRun(*dlg, "/eventStopByUser", "127.0.0.2"), "HTTP/1.1 200 OK");
    EXPECT_EQ(dlg->ConnectState(), 3) << "another device cannot stop the cast";
    EXPECT_TRUE(dlg->IsSendingVice());
    EXPECT_EQ(PostAndRun(*dlg, "/eventStopByUser"), "HTTP/1.1 200 OK");
    EXPECT_EQ(dlg->ConnectState(), 2);
    EXPECT_FALSE(dlg->IsSendingVice());
    // The mirror start that answered the request was taken; a late copy of it starts nothing.
    EXPECT_EQ(PostAndRun(*dlg, "/eventMirrorStart"), "HTTP/1.1 200 OK");
    EXPECT_EQ(dlg->ConnectState(), 2);
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
}

// A control request holds the window until the receiver answers (up to its time limit): while
// it waits, the pointer over the program's window is the busy one; once the action is over
// the normal one is back, whether the receiver answered or never did.
TEST_F(MainDlgTest, BusyPointerWhileAControlRequestWaits) {
    auto dlg = MakeDlg(nullptr, kSilentLimits);
    const QPoint over = dlg->mapToGlobal(QPoint(40, 40));
    QCursor::setPos(over);
    ASSERT_TRUE(PumpUntil([&] { return QCursor::pos() == over; }));
    // The display takes a pointer change when it gets to it: the picture is read until two
    // looks in a row agree, or until it is the one expected.
    auto settledPicture = [] {
        std::string last, now;
        PumpUntil([&] {
            last = std::exchange(now, PointerPicture());
            return !now.empty() && now == last;
        });
        return now;
    };
    auto pointerBecomes = [](const std::string& want) { return PumpUntil([&] { return PointerPicture() == want; }); };
    const std::string normal = settledPicture();
    ASSERT_FALSE(normal.empty()) << "no pointer picture from the display";
    // The busy pointer is animated: every picture it goes through, taken until a hundred
    // looks in a row bring nothing new.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    ASSERT_TRUE(PumpUntil([&] { return PointerPicture() != normal; }));
    std::set<std::string> busy;
    for (int sinceNew = 0, looks = 0; sinceNew < 100 && looks < 2000; ++looks) {
        QTest::qWait(5);
        sinceNew = busy.insert(PointerPicture()).second ? 0 : sinceNew + 1;
    }
    QGuiApplication::restoreOverrideCursor();
    ASSERT_EQ(busy.count(normal), 0u);
    ASSERT_TRUE(pointerBecomes(normal));

    // What the pointer looked like while each request waited for its answer.
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> seen;
    auto watch = [&](const char* silentAction) {
        fakes::ControlConfig c;
        c.mirrorPortText = std::to_string(m_base);
        c.postMirrorStart = false;
        if (silentAction) c.silentAction = silentAction;
        c.beforeAnswer = [&](const std::string& action) {
            const std::string picture = PointerPicture();
            std::lock_guard<std::mutex> lk(lock);
            seen.emplace_back(action, busy.count(picture) ? "busy" : picture == normal ? "normal" : picture);
        };
        m_control.Set(c);
        std::lock_guard<std::mutex> lk(lock);
        seen.clear();
    };
    using Seen = std::vector<std::pair<std::string, std::string>>;
    auto seenNow = [&] {
        std::lock_guard<std::mutex> lk(lock);
        return seen;
    };

    watch(nullptr);
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    EXPECT_EQ(seenNow(), (Seen{{"GetAuthorization", "busy"}, {"SetAuthorization", "busy"}, {"SetGeneralAction", "busy"}}));
    EXPECT_TRUE(pointerBecomes(normal)) << "after the connect";

    watch("SetAVTransportURI");  // the start-sharing request is never answered
    EXPECT_EQ(BoxesDuring([&] { Act(*dlg, CAVClientDlg::ACTION_START_SHARING); }), Texts{"发送辅流失败!"});
    // It went out whole: the receiver is told to stop beside, with nothing waiting.
    ASSERT_TRUE(WaitFor([&] { return seenNow().size() == 2; }));
    EXPECT_EQ(seenNow().front(), (std::pair<std::string, std::string>{"SetAVTransportURI", "busy"}));
    EXPECT_EQ(seenNow().back().first, "Stop");
    EXPECT_TRUE(pointerBecomes(normal)) << "after the failed request";

    watch(nullptr);
    Act(*dlg, CAVClientDlg::ACTION_STOP_SHARING);
    EXPECT_EQ(seenNow(), (Seen{{"Stop", "busy"}}));
    EXPECT_TRUE(pointerBecomes(normal)) << "after stop sharing";

    // A notice opened while a request waits, and the request ending while it is open: busy
    // exactly while the request waits, the notice's lifetime apart. The receiver answers the
    // connect's requests once the test has looked; their limits outlast the looks.
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
    dlg.reset();
    dlg = MakeDlg(nullptr, ProtocolTimeouts{500, 300000});
    QCursor::setPos(dlg->mapToGlobal(QPoint(40, 40)));
    ASSERT_TRUE(pointerBecomes(normal));
    std::atomic<bool> answer{false};
    fakes::ControlConfig held;
    held.mirrorPortText = std::to_string(m_base);
    held.postMirrorStart = false;
    held.beforeAnswer = [&](const std::string&) {
        while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    m_control.Set(held);
    Type(*dlg, ControlCode());
    dlg->OnDuiAction(CAVClientDlg::ACTION_CONNECT);
    ASSERT_TRUE(dlg->RequestUnderWay());
    bool busyWhileWaiting = false, normalOnceAnswered = false;
    OnceShown(&VisibleMsgBox, [&](CMsgDlg* box) {
        busyWhileWaiting = PumpUntil([&] { return busy.count(PointerPicture()) > 0; });
        answer = true;
        if (PumpUntil([&] { return !dlg->RequestUnderWay(); })) normalOnceAnswered = pointerBecomes(normal);
        QTest::mouseClick(box->Button(CMsgDlg::IDC_BTN3), Qt::LeftButton);
    });
    dlg->OnDuiAction(CAVClientDlg::ACTION_CONNECT);  // told to wait, in a notice
    answer = true;
    EXPECT_TRUE(busyWhileWaiting) << "the notice showed the normal pointer while the request waited";
    EXPECT_TRUE(normalOnceAnswered) << "the busy pointer stayed over the notice once nothing waited";
    EXPECT_TRUE(pointerBecomes(normal)) << "after the notice";
    // The connection the connect opens comes up first: its thread is done with the dialog.
    ASSERT_TRUE(WaitFor([&] { return dlg->IsConnected(); }));
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
}

// The window never waits for the receiver: whatever the receiver does with a request (holds
// each connection 1.2 s, is paused, or accepts and never answers), while each request waits
// (connect, start sharing, stop sharing, disconnect while casting) the window's events are
// served at once (a 20 ms timer keeps its pace), the toolbar names what waits, and once the
// answer or the limit comes the next step is taken.
TEST_F(MainDlgTest, TheWindowIsServedWhileEachRequestWaits) {
    // A holding receiver, before each answer, and the reply limit for the paused and the silent
    // one: long enough beside kAtOnceMs that a window waiting with them shows on a busy machine.
    static constexpr qint64 kHoldMs = kAtOnceMs * 6 / 5;
    static constexpr qint64 kReplyLimitMs = kAtOnceMs * 3 / 2;
    testrx::Receiver rx(ReceiverConfig());
    ASSERT_TRUE(rx.Start());
    enum Receiver { HOLDS, PAUSED, SILENT };
    struct Action {
        int code;
        int stateBefore;
        const char* toolbarWaiting;  // the toolbar's first item while it waits
        int stateAfter;              // once the answer or the limit came
    } actions[] = {
        {CAVClientDlg::ACTION_CONNECT, 0, "正在连接……", -1},
        {CAVClientDlg::ACTION_START_SHARING, 2, "正在开始屏幕共享……", 2},
        {CAVClientDlg::ACTION_STOP_SHARING, 3, "正在停止屏幕共享……", 2},
        {CAVClientDlg::ACTION_DISCONNECT, 3, "正在断开连接……", 0},
    };
    auto dlg = MakeDlg(nullptr, ProtocolTimeouts{500, static_cast<int>(kReplyLimitMs)});
    for (Receiver r : {HOLDS, PAUSED, SILENT}) {
        for (const Action& a : actions) {
            SCOPED_TRACE(std::string(r == HOLDS ? "holds" : r == PAUSED ? "paused" : "silent") + ", action " +
                         std::to_string(a.code));
            // The state the action starts from, with a prompt receiver. What a paused receiver
            // took in meanwhile is served first, and posts nothing.
            fakes::ControlConfig prompt;
            prompt.mirrorPortText = std::to_string(m_base);
            prompt.postMirrorStart = false;
            m_control.Set(prompt);
            m_control.Pause(false);
            ASSERT_TRUE(WaitFor([&] { return m_control.Idle(); }));
            prompt.postMirrorStart = true;
            m_control.Set(prompt);
            if (dlg->ConnectState() == 1) {
                ASSERT_TRUE(WaitFor([&] { return dlg->IsConnected(); }));
                dlg->OnTimer(CAVClientDlg::TIMER_CALL_WAIT);
            }
            // An answered start waits for the receiver's mirror start.
            if (dlg->AwaitsMirrorStart()) {
                EXPECT_EQ(PostAndRun(*dlg, "/eventMirrorStart"), "HTTP/1.1 200 OK");
            }
            if (dlg->ConnectState() != 0 && a.stateBefore == 0) Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
            if (dlg->ConnectState() == 0 && a.stateBefore >= 2) {
                ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
            }
            if (dlg->ConnectState() == 3 && a.stateBefore == 2) Act(*dlg, CAVClientDlg::ACTION_STOP_SHARING);
            if (dlg->ConnectState() == 2 && a.stateBefore == 3) {
                ASSERT_NO_FATAL_FAILURE(StartSharing(*dlg));
            }
            ASSERT_EQ(dlg->ConnectState(), a.stateBefore);
            if (a.code == CAVClientDlg::ACTION_CONNECT) Type(*dlg, ControlCode());

            fakes::ControlConfig c = prompt;
            c.postMirrorStart = false;
            c.silent = r == SILENT;
            if (r == HOLDS)
                c.beforeAnswer = [](const std::string&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
                };
            m_control.Set(c);
            m_control.Pause(r == PAUSED);
            // The window's pace: the longest a 20 ms timer came late while the request waited.
            QElapsedTimer since;
            qint64 latest = 0;
            QTimer pace;
            pace.setInterval(20);
            QObject::connect(&pace, &QTimer::timeout, [&] {
                const qint64 late = since.restart() - 20;
                if (dlg->RequestUnderWay()) latest = std::max(latest, late);
            });
            BoxAnswerer boxes;
            since.start();
            pace.start();
            QElapsedTimer waited;
            waited.start();
            dlg->OnDuiAction(a.code);
            EXPECT_TRUE(dlg->RequestUnderWay());
            EXPECT_EQ(dlg->PendingAction(), a.code);
            EXPECT_EQ(ToolbarOffers(*dlg), a.toolbarWaiting);
            if (a.code == CAVClientDlg::ACTION_DISCONNECT) {
                // Not asked again while it waits, in the window as on the toolbar, and sharing
                // is no longer offered: stop sharing and the sharing mark are greyed.
                EXPECT_FALSE(dlg->MainDui().m_pBtnDisConnect->IsEnabled());
                EXPECT_FALSE(dlg->MainDui().m_pBtnStop->IsEnabled());
                EXPECT_FALSE(dlg->MainDui().m_pBtnSearch->IsEnabled());
                dlg->OnDuiAction(CAVClientDlg::ACTION_DISCONNECT);
                EXPECT_EQ(dlg->PendingAction(), CAVClientDlg::ACTION_DISCONNECT);
            }
            EXPECT_TRUE(PumpUntil([&] { return !dlg->RequestUnderWay() || dlg->AwaitsMirrorStart(); }));
            pace.stop();
            // Each request waited a whole hold or reply limit for the receiver: a window that
            // waited with it would have come late by as much. A busy machine (and, while
            // connected, the encoders beside it) delays a tick by a fraction of that.
            const qint64 oneWait = r == HOLDS ? kHoldMs : kReplyLimitMs;
            EXPECT_GE(waited.elapsed(), oneWait - 20) << "the request did not wait for the receiver";
            EXPECT_LT(latest, oneWait / 2) << "the window waited for the receiver";
            if (a.code == CAVClientDlg::ACTION_DISCONNECT) {
                EXPECT_TRUE(Shown(dlg->MainDui().m_pBtnConnect) && dlg->MainDui().m_pBtnConnect->IsEnabled());
            }
            if (a.stateAfter >= 0) {
                EXPECT_EQ(dlg->ConnectState(), a.stateAfter);
            }
        }
    }
    m_control.Pause(false);
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
    rx.Stop();
}

// While the connect's requests wait, the window takes the user's other steps: a dialog opened
// meanwhile holds nothing up (the call goes on while it is open), disconnect gives the connect
// up at once (nothing of it is kept: no history, no connection), and so does the exit, like the
// exit during start sharing; an action that would make another request is told, not dropped.
TEST_F(MainDlgTest, DialogsDisconnectAndExitWhileARequestWaits) {
    auto holdEach = [this](int ms) {
        fakes::ControlConfig c;
        c.mirrorPortText = std::to_string(m_base);
        c.postMirrorStart = false;
        c.beforeAnswer = [ms](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        m_control.Set(c);
    };
    {
        SCOPED_TRACE("a dialog opened during a connect");
        auto dlg = MakeDlg();
        holdEach(300);
        Type(*dlg, ControlCode());
        dlg->OnDuiAction(CAVClientDlg::ACTION_CONNECT);
        bool calledWhileOpen = false;
        OnceShown([] { return qobject_cast<CSetDlg*>(QApplication::activeModalWidget()); },
                  [&](CSetDlg* set) {
                      calledWhileOpen = PumpUntil([&] { return dlg->ConnectState() == 1; });
                      set->reject();
                  });
        dlg->OnDuiAction(CAVClientDlg::ACTION_SETTINGS);
        EXPECT_TRUE(calledWhileOpen) << "the dialog held the connect up";
        ASSERT_TRUE(WaitFor([&] { return dlg->IsConnected(); }));
        dlg->OnTimer(CAVClientDlg::TIMER_CALL_WAIT);
        EXPECT_EQ(dlg->ConnectState(), 2);

        // Another request while one waits is told.
        holdEach(300);
        dlg->OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
        ASSERT_TRUE(dlg->RequestUnderWay());
        EXPECT_EQ(BoxesDuring([&] { dlg->OnDuiAction(CAVClientDlg::ACTION_START_SHARING); }),
                  Texts{"正在等待接收端应答，请稍后再试！"});
        EXPECT_TRUE(PumpUntil([&] { return dlg->AwaitsMirrorStart(); }));
        // The first start stands: the receiver's mirror start that follows it starts sending.
        ASSERT_TRUE(WaitFor([&] { return dlg->VirtualCamera().IsVirtualCameraData(); }));
        EXPECT_EQ(PostAndRun(*dlg, "/eventMirrorStart"), "HTTP/1.1 200 OK");
        EXPECT_TRUE(dlg->IsSendingVice());
        Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
    }
    {
        SCOPED_TRACE("disconnect during a connect");
        auto dlg = MakeDlg(nullptr, kOutlastsSlowReceiver);
        const Texts history = HistoryLoad(Settings().c_str());
        fakes::ControlConfig silent;
        silent.silent = true;
        m_control.Set(silent);
        Type(*dlg, ControlCode());
        dlg->OnDuiAction(CAVClientDlg::ACTION_CONNECT);
        ASSERT_TRUE(dlg->RequestUnderWay());
        EXPECT_TRUE(Shown(dlg->MainDui().m_pBtnDisConnect)) << "disconnect stands in connect's place";
        EXPECT_FALSE(dlg->CastCodeBox()->isEnabled());
        QElapsedTimer took;
        took.start();
        dlg->OnDuiAction(CAVClientDlg::ACTION_DISCONNECT);
        EXPECT_LT(took.elapsed(), kAtOnceMs);
        EXPECT_FALSE(dlg->RequestUnderWay());
        EXPECT_EQ(dlg->ConnectState(), 0);
        EXPECT_TRUE(Shown(dlg->MainDui().m_pBtnConnect));
        EXPECT_TRUE(dlg->CastCodeBox()->isEnabled());
        EXPECT_EQ(HistoryLoad(Settings().c_str()), history) << "nothing of the connect is kept";
        EXPECT_EQ(dlg->FloatDlg()->PendingAction(), -1);
        dlg.reset();
        EXPECT_LT(took.elapsed(), kAtOnceMs) << "the request given up still held the teardown";
    }
    {
        SCOPED_TRACE("exit during start sharing");
        auto dlg = MakeDlg(nullptr, kOutlastsSlowReceiver);
        holdEach(0);
        ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
        fakes::ControlConfig silent;
        silent.silent = true;
        m_control.Set(silent);
        dlg->OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
        ASSERT_TRUE(dlg->RequestUnderWay());
        QElapsedTimer took;
        took.start();
        EXPECT_EQ(BoxesDuring([&] { dlg->OnExitCommand(); }), Texts{"是否退出软件？ [question]"});
        EXPECT_TRUE(dlg->Ended());
        dlg.reset();
        EXPECT_LT(took.elapsed(), kAtOnceMs);
    }
}

// A start or a stop sharing given up (disconnect, exit) while the receiver holds it may still
// be in the receiver's hands: the receiver gets one stop after it, whatever gave it up. The
// window waits for none of it: disconnect is at once, the exit ends within a second. A stop
// given up before its connection was made is sent again.
TEST_F(MainDlgTest, ARequestGivenUpIsFollowedByTheReceiversStop) {
    struct Case {
        const char* what;
        int action;
        bool exit;
        bool neverConnected;  // the control port's queue is full: the request never goes out
    } cases[] = {
        {"start sharing, disconnect", CAVClientDlg::ACTION_START_SHARING, false, false},
        {"start sharing, exit", CAVClientDlg::ACTION_START_SHARING, true, false},
        {"stop sharing, disconnect", CAVClientDlg::ACTION_STOP_SHARING, false, false},
        {"stop sharing, exit", CAVClientDlg::ACTION_STOP_SHARING, true, false},
        {"stop sharing never sent, disconnect", CAVClientDlg::ACTION_STOP_SHARING, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dlg = MakeDlg(nullptr, kOutlastsSlowReceiver);
        ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
        if (c.action == CAVClientDlg::ACTION_STOP_SHARING) {
            ASSERT_NO_FATAL_FAILURE(StartSharing(*dlg));
        }
        const size_t before = m_control.Actions().size();
        const char* asked = c.action == CAVClientDlg::ACTION_START_SHARING ? "SetAVTransportURI" : "Stop";
        // What the receiver was asked from here on.
        auto actions = [&] {
            std::vector<std::string> all = m_control.Actions();
            std::vector<std::string> since(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
            since.erase(std::remove(since.begin(), since.end(), std::string()), since.end());  // the fillers
            return since;
        };
        auto stopAfterTheRequest = [&] {
            const std::vector<std::string> a = actions();
            auto first = std::find(a.begin(), a.end(), asked);
            return first != a.end() && std::count(first + (c.action == CAVClientDlg::ACTION_STOP_SHARING ? 0 : 1), a.end(), "Stop") >= 1;
        };
        fakes::ControlConfig hold;
        hold.mirrorPortText = std::to_string(m_base);
        hold.beforeAnswer = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(kSlowReceiverMs)); };
        m_control.Set(hold);
        std::vector<int> fillers;
        if (c.neverConnected) {
            m_control.Pause(true);
            fillers = FillListenQueue(m_control.Port());
            ASSERT_FALSE(fillers.empty());
        }
        dlg->OnDuiAction(c.action);
        ASSERT_TRUE(dlg->RequestUnderWay());
        if (!c.neverConnected) {
            ASSERT_TRUE(WaitFor([&] { return !actions().empty(); })) << "the request reached the receiver";
        }
        QElapsedTimer took;
        took.start();
        if (c.exit) {
            EXPECT_EQ(BoxesDuring([&] { dlg->OnExitCommand(); }), Texts{"是否退出软件？ [question]"});
            EXPECT_TRUE(dlg->Ended());
            dlg.reset();
            EXPECT_LT(took.elapsed(), kAtOnceMs) << "the exit waited";
        } else {
            dlg->OnDuiAction(CAVClientDlg::ACTION_DISCONNECT);
            EXPECT_LT(took.elapsed(), kAtOnceMs) << "the disconnect waited";
            EXPECT_EQ(dlg->ConnectState(), 0);
            EXPECT_FALSE(dlg->RequestUnderWay());
        }
        if (c.neverConnected) {
            EXPECT_TRUE(actions().empty()) << "the request went out";
            for (int f : fillers) close(f);
            m_control.Pause(false);
        }
        EXPECT_TRUE(WaitFor(stopAfterTheRequest)) << ::testing::PrintToString(actions());
        // Nothing more once the dialog is gone (its teardown joins what it still sends).
        dlg.reset();
        const std::vector<std::string> a = actions();
        if (!c.neverConnected) {
            EXPECT_EQ(a.front(), asked) << ::testing::PrintToString(a);
        }
        EXPECT_EQ(std::count(a.begin(), a.end(), "Stop"), 1) << ::testing::PrintToString(a);
        m_control.Set(fakes::ControlConfig());
        ASSERT_TRUE(WaitFor([&] { return m_control.Idle(); }));
    }
}

// Whatever ends a share, in whatever state it is (the start waiting for the receiver's answer,
// answered with the receiver's mirror start still to come, mirroring), the receiver gets
// exactly one stop, after the start; where no start went out, none. A stop that does not
// reach the receiver stays owed and is sent again once the receiver takes connections.
TEST_F(MainDlgTest, EveryEndOfAShareTellsTheReceiverOnceToStop) {
    enum End { DISCONNECT, TOOLBAR_DISCONNECT, EXIT, SIGNAL, START_LIMIT, START_WAIT, GRABBER, STOP_UNREACHED,
               DISCONNECT_UNREACHED };
    // NOT_SENT: the start waits for a connection the receiver never takes.
    enum Share { WAITING, ANSWERED, MIRRORING, NOT_SENT };
    struct Case {
        const char* what;
        End end;
        Share share;
        Texts notices;
    };
    const Texts failed{"发送辅流失败!"};
    const Case cases[] = {
        {"disconnect, start waiting", DISCONNECT, WAITING, {}},
        {"disconnect, mirror start to come", DISCONNECT, ANSWERED, {}},
        {"disconnect, mirroring", DISCONNECT, MIRRORING, {}},
        {"toolbar disconnect, start waiting", TOOLBAR_DISCONNECT, WAITING, {}},
        {"toolbar disconnect, mirror start to come", TOOLBAR_DISCONNECT, ANSWERED, {}},
        {"toolbar disconnect, mirroring", TOOLBAR_DISCONNECT, MIRRORING, {}},
        {"exit, start waiting", EXIT, WAITING, {"是否退出软件？"}},
        {"exit, mirror start to come", EXIT, ANSWERED, {"是否退出软件？"}},
        {"exit, mirroring", EXIT, MIRRORING, {"是否退出软件？"}},
        {"SIGTERM, start waiting", SIGNAL, WAITING, {}},
        {"SIGTERM, mirror start to come", SIGNAL, ANSWERED, {}},
        {"SIGTERM, mirroring", SIGNAL, MIRRORING, {}},
        {"start failed by its reply limit", START_LIMIT, WAITING, failed},
        {"no mirror start within 10 s", START_WAIT, ANSWERED, failed},
        {"the grabber cannot start", GRABBER, ANSWERED, failed},
        {"stop sharing not taken", STOP_UNREACHED, MIRRORING, {}},
        {"disconnect's stop not taken", DISCONNECT_UNREACHED, MIRRORING, {}},
        {"disconnect, no start went out", DISCONNECT, NOT_SENT, {}},
        {"exit, no start went out", EXIT, NOT_SENT, {"是否退出软件？"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimClock clock;
        auto gate = std::make_shared<Gate>();
        fakes::ControlConfig rx;
        rx.mirrorPortText = std::to_string(m_base);
        m_control.Set(rx);
        size_t from = 0;
        std::vector<int> fillers;
        auto stopTakingConnections = [&] {
            m_control.Pause(true);
            fillers = FillListenQueue(m_control.Port());
            ASSERT_FALSE(fillers.empty());
        };
        auto takeConnectionsAgain = [&] {
            for (int f : std::exchange(fillers, {})) close(f);
            m_control.Pause(false);
        };
        Texts notices;
        // Connects and brings the share into its state (on the run's loop for the signal).
        auto setUp = [&](TestDlg& d) {
            ASSERT_NO_FATAL_FAILURE(Connect(d));
            ASSERT_TRUE(WaitFor([&] { return d.VirtualCamera().IsVirtualCameraData(); }));
            d.failSending = c.end == GRABBER;
            rx.postMirrorStart = c.share == MIRRORING || c.end == GRABBER;
            if (c.share == WAITING)
                rx.beforeAnswer = [gate](const std::string& action) {
                    if (action == "SetAVTransportURI") gate->Wait();
                };
            m_control.Set(rx);
            from = m_control.Actions().size();
            if (c.share == NOT_SENT) {
                ASSERT_NO_FATAL_FAILURE(stopTakingConnections());
            }
            BoxAnswerer boxes;
            d.OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
            if (c.share == WAITING) {
                ASSERT_TRUE(WaitFor([&] { return !StartsAndStops(from).empty(); })) << "the start went out";
            } else if (c.share == ANSWERED) {
                ASSERT_TRUE(PumpUntil([&] {
                    return (c.end == GRABBER ? !d.RequestUnderWay() : d.AwaitsMirrorStart()) && m_control.Idle();
                }));
                if (c.end == GRABBER) {
                    ASSERT_TRUE(PumpUntil([&] { return boxes.texts == failed; }));
                }
                EXPECT_EQ(d.ConnectState(), 2);
            } else if (c.share == MIRRORING) {
                ASSERT_TRUE(PumpUntil([&] { return d.ConnectState() == 3 && !d.RequestUnderWay(); }));
            }
            notices.insert(notices.end(), boxes.texts.begin(), boxes.texts.end());
        };
        std::unique_ptr<TestDlg> dlg;
        if (c.end == SIGNAL) {
            dlg = std::make_unique<TestDlg>(m_exe, &clock);
            dlg->DriveTimersByHand();
            bool signalled = false;
            QTimer::singleShot(0, dlg.get(), [&] {
                if (PumpUntil([&] { return !dlg->RequestUnderWay(); })) setUp(*dlg);
                if (::testing::Test::HasFatalFailure()) {
                    dlg->EndDialog(-1);
                    return;
                }
                signalled = true;
                raise(SIGTERM);
            });
            EXPECT_EQ(dlg->DoModal(), CAVClientDlg::EXIT_NORMAL);
            ASSERT_TRUE(signalled);
            dlg.reset();
        } else {
            dlg = MakeDlg(&clock, kSilentLimits);
            setUp(*dlg);
            if (::testing::Test::HasFatalFailure()) return;
        }
        {
            BoxAnswerer boxes;
            switch (c.end) {
            case DISCONNECT:
                dlg->OnDuiAction(CAVClientDlg::ACTION_DISCONNECT);
                break;
            case TOOLBAR_DISCONNECT:
                ToolbarItem(*dlg, "断开连接");
                break;
            case EXIT:
                dlg->OnExitCommand();
                EXPECT_TRUE(dlg->Ended());
                dlg.reset();
                break;
            case START_LIMIT:
                EXPECT_TRUE(PumpUntil([&] { return !dlg->RequestUnderWay(); }));
                break;
            case START_WAIT:
                clock.Advance(CAVClientDlg::kStartWaitMs);
                dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG);
                break;
            case STOP_UNREACHED:
            case DISCONNECT_UNREACHED:
                ASSERT_NO_FATAL_FAILURE(stopTakingConnections());
                Act(*dlg, c.end == STOP_UNREACHED ? CAVClientDlg::ACTION_STOP_SHARING : CAVClientDlg::ACTION_DISCONNECT);
                // The share ends here all the same.
                EXPECT_EQ(dlg->ConnectState(), c.end == STOP_UNREACHED ? 2 : 0);
                EXPECT_FALSE(dlg->IsSendingVice());
                EXPECT_TRUE(StartsAndStops(from) == Texts{"SetAVTransportURI"}) << "the stop was taken";
                break;
            default:
                break;
            }
            if (dlg) {
                EXPECT_TRUE(PumpUntil(
                    [&] { return !dlg->RequestUnderWay() && notices.size() + boxes.texts.size() >= c.notices.size(); }));
            }
            notices.insert(notices.end(), boxes.texts.begin(), boxes.texts.end());
        }
        takeConnectionsAgain();
        gate->Open();
        EXPECT_EQ(notices, c.notices);
        const Texts told = c.share == NOT_SENT ? Texts{} : Texts{"SetAVTransportURI", "Stop"};
        if (!told.empty()) {
            EXPECT_TRUE(WaitFor([&] { return StartsAndStops(from).size() >= told.size(); }))
                << ::testing::PrintToString(StartsAndStops(from));
        }
        // Nothing more once the dialog is gone: its teardown joins what it still sends.
        dlg.reset();
        ASSERT_TRUE(WaitFor([&] { return m_control.Idle(); }));
        EXPECT_EQ(StartsAndStops(from), told);
    }
}

// An owed stop reaches the receiver before any newer start to it, even when the receiver
// holds the stop's connection while it takes later ones: a connect or a start sharing to that
// receiver waits its turn, shown as waiting, until the stop is answered.
TEST_F(MainDlgTest, AnOwedStopComesBeforeANewerStart) {
    struct Case {
        const char* what;
        bool disconnect;  // else stop sharing that the receiver does not take at first
    } cases[] = {{"disconnect while the start waits, then connect and start again", true},
                 {"stop sharing not taken, then start again", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoxAnswerer boxes;
        // A reply limit that outlasts the receiver's hold of the stop.
        auto dlg = MakeDlg(nullptr, ProtocolTimeouts{500, 5000});
        ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
        ASSERT_TRUE(WaitFor([&] { return dlg->VirtualCamera().IsVirtualCameraData(); }));
        const size_t from = m_control.Actions().size();
        auto gate = std::make_shared<Gate>();
        auto stopsHeld = std::make_shared<std::atomic<int>>(0);
        fakes::ControlConfig rx;
        rx.mirrorPortText = std::to_string(m_base);
        // The first start is held until the test goes on, the first stop's connection for
        // 1.5 s while later connections are taken.
        rx.beforeAnswer = [gate, first = std::make_shared<std::atomic<bool>>(true)](const std::string& action) {
            if (action == "SetAVTransportURI" && first->exchange(false)) gate->Wait();
        };
        rx.beforeTaking = [stopsHeld](const std::string& action) {
            if (action == "Stop" && (*stopsHeld)++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        };
        rx.postMirrorStart = !c.disconnect;
        m_control.Set(rx);
        if (c.disconnect) {
            dlg->OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
            ASSERT_TRUE(WaitFor([&] { return m_control.Actions().size() > from; })) << "the start went out";
            dlg->OnDuiAction(CAVClientDlg::ACTION_DISCONNECT);
            EXPECT_EQ(dlg->ConnectState(), 0);
            ASSERT_TRUE(WaitFor([&] { return *stopsHeld == 1; })) << "the owed stop went out";
            Type(*dlg, ControlCode());
            dlg->OnDuiAction(CAVClientDlg::ACTION_CONNECT);
            EXPECT_EQ(dlg->PendingAction(), CAVClientDlg::ACTION_CONNECT);
            EXPECT_EQ(ToolbarOffers(*dlg), "正在连接……");
            ASSERT_TRUE(PumpUntil([&] { return dlg->ConnectState() == 1 && !dlg->RequestUnderWay(); }));
            ASSERT_TRUE(WaitFor([&] { return dlg->IsConnected(); }));
            dlg->OnTimer(CAVClientDlg::TIMER_CALL_WAIT);
            ASSERT_EQ(dlg->ConnectState(), 2);
            gate->Open();
            // The hang-up closed the camera and the new call opened it again: the start below is
            // meant for it, so its first picture comes first (without it sharing takes the
            // grabber, with its notice).
            ASSERT_TRUE(WaitFor([&] { return dlg->VirtualCamera().IsVirtualCameraData(); }));
        } else {
            gate->Open();
            ASSERT_NO_FATAL_FAILURE(StartSharing(*dlg));
            m_control.Pause(true);
            std::vector<int> fillers = FillListenQueue(m_control.Port());
            ASSERT_FALSE(fillers.empty());
            Act(*dlg, CAVClientDlg::ACTION_STOP_SHARING);
            EXPECT_EQ(dlg->ConnectState(), 2);
            for (int f : fillers) close(f);
            m_control.Pause(false);
            // Once the receiver has taken those in its queue (all but the last, which waited),
            // the queue takes a new connection at once.
            ASSERT_TRUE(WaitFor([&] {
                const Texts a = m_control.Actions();
                return std::count(a.begin() + static_cast<long>(from), a.end(), "") + 1 >= static_cast<long>(fillers.size());
            }));
        }
        // The new start waits for the owed stop's answer before it goes.
        dlg->OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
        EXPECT_EQ(dlg->PendingAction(), CAVClientDlg::ACTION_START_SHARING);
        EXPECT_EQ(ToolbarOffers(*dlg), "正在开始屏幕共享……");
        fakes::ControlConfig prompt;
        prompt.mirrorPortText = std::to_string(m_base);
        m_control.Set(prompt);
        ASSERT_TRUE(PumpUntil([&] { return dlg->ConnectState() == 3 && !dlg->RequestUnderWay(); }))
            << "state " << dlg->ConnectState() << ", the receiver took " << ::testing::PrintToString(StartsAndStops(from))
            << ", notices " << ::testing::PrintToString(boxes.texts);
        ASSERT_TRUE(WaitFor([&] { return m_control.Idle(); }));
        EXPECT_EQ(StartsAndStops(from), (Texts{"SetAVTransportURI", "Stop", "SetAVTransportURI"}));
        Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
        EXPECT_EQ(StartsAndStops(from), (Texts{"SetAVTransportURI", "Stop", "SetAVTransportURI", "Stop"}));
        EXPECT_EQ(boxes.texts, Texts{});
    }
}

// A start sharing that went out whole is never cut off. Given up while the receiver holds it
// (disconnect from the window or the toolbar, exit, an ending signal, Yes to the update), it
// goes on beside to its answer, and only then does the stop it owes go out (at Yes, the
// update's stop, the only one). A receiver that serves each connection on a thread of its own
// and acts on the start only when it lets it go, at three moments after the give-up within the
// leaving time, takes the start and then one stop; the window waits for none of it, and an exit
// is gone within a second.
TEST_F(MainDlgTest, AGivenUpStartIsTakenBeforeItsStop) {
    enum Way { DISCONNECT, TOOLBAR_DISCONNECT, EXIT, SIGNAL, UPDATE_YES };
    const struct {
        const char* what;
        Way way;
    } ways[] = {{"disconnect", DISCONNECT},
                {"toolbar disconnect", TOOLBAR_DISCONNECT},
                {"exit", EXIT},
                {"SIGTERM", SIGNAL},
                {"Yes to the update", UPDATE_YES}};
    // How long the receiver still holds the start once it is given up, counted from the moment
    // the test begins to give it up: the leaving time starts no sooner, however long the
    // window then takes over the hang-up.
    static_assert(200 < CAVClientDlg::kLeavingStartMs);
    // The user reads the update's question for a moment before answering it.
    QuestionClock questionClock;
    for (const auto& w : ways) {
        for (int holdMs : {0, 100, 200}) {
            SCOPED_TRACE(std::string(w.what) + ", the start let go " + std::to_string(holdMs) + " ms after");
            std::unique_ptr<fakes::FakeUpdateServer> update;
            if (w.way == UPDATE_YES) {
                update = std::make_unique<fakes::FakeUpdateServer>();
                ASSERT_NO_FATAL_FAILURE(ServeNewVersion(*update, "1. 连接更快"));
            }
            auto gate = std::make_shared<Gate>();
            auto held = std::make_shared<std::atomic<bool>>(false);
            // Set before the gate opens, read once it has.
            auto letGoAt = std::make_shared<std::chrono::steady_clock::time_point>();
            fakes::ControlConfig rx;
            rx.mirrorPortText = std::to_string(m_base);
            rx.postMirrorStart = false;
            rx.beforeTaking = [gate, held, letGoAt](const std::string& action) {
                if (action != "SetAVTransportURI") return;
                *held = true;
                gate->Wait();
                std::this_thread::sleep_until(*letGoAt);
            };
            size_t from = 0;
            QElapsedTimer took;
            // Connects, asks for sharing, and gives the start up once the receiver holds it.
            auto giveUp = [&](TestDlg& d) {
                ASSERT_NO_FATAL_FAILURE(Connect(d));
                if (w.way == UPDATE_YES) {
                    ASSERT_TRUE(PumpUntil([] { return VisibleQuestionBox() != nullptr; })) << "the update's question";
                }
                m_control.Set(rx);
                from = m_control.Actions().size();
                d.OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
                ASSERT_TRUE(PumpUntil([&] { return held->load(); })) << "the start went out";
                took.start();
                *letGoAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
                switch (w.way) {
                case DISCONNECT:
                    d.OnDuiAction(CAVClientDlg::ACTION_DISCONNECT);
                    break;
                case TOOLBAR_DISCONNECT:
                    ToolbarItem(d, "断开连接");
                    break;
                case EXIT:
                    EXPECT_EQ(BoxesDuring([&] { d.OnExitCommand(); }), Texts{"是否退出软件？ [question]"});
                    break;
                case SIGNAL:
                    raise(SIGTERM);
                    break;
                case UPDATE_YES:
                    questionClock.Advance(kQuestionSteadyMs);
                    QTest::mouseClick(VisibleQuestionBox()->button(QMessageBox::Yes), Qt::LeftButton);
                    break;
                }
                gate->Open();
                if (w.way == DISCONNECT || w.way == TOOLBAR_DISCONNECT) {
                    EXPECT_LT(took.elapsed(), kAtOnceMs) << "the disconnect waited";
                    EXPECT_EQ(d.ConnectState(), 0);
                    EXPECT_FALSE(d.RequestUnderWay());
                }
            };
            std::unique_ptr<TestDlg> dlg;
            if (w.way == SIGNAL) {
                dlg = std::make_unique<TestDlg>(m_exe);
                dlg->DriveTimersByHand();
                QTimer::singleShot(0, dlg.get(), [&] {
                    if (PumpUntil([&] { return !dlg->RequestUnderWay(); })) giveUp(*dlg);
                    if (::testing::Test::HasFatalFailure()) dlg->EndDialog(-1);
                });
                EXPECT_EQ(dlg->DoModal(), CAVClientDlg::EXIT_NORMAL);
            } else {
                dlg = MakeDlg();
                giveUp(*dlg);
            }
            gate->Open();
            if (::testing::Test::HasFatalFailure()) return;
            if (w.way == UPDATE_YES) {
                // The run ends half a second after Yes, as the installer starts.
                EXPECT_TRUE(PumpUntil([&] { return dlg->Ended(); }));
            }
            if (w.way != DISCONNECT && w.way != TOOLBAR_DISCONNECT) {
                dlg.reset();
                if (w.way != UPDATE_YES) {
                    EXPECT_LT(took.elapsed(), kAtOnceMs) << "the program was not gone within a second";
                }
            }
            EXPECT_TRUE(WaitFor([&] { return StartsAndStops(from).size() >= 2; }))
                << ::testing::PrintToString(StartsAndStops(from));
            // Nothing more once the dialog is gone: its teardown joins what it still sends.
            dlg.reset();
            if (update) StopServing(*update);
            ASSERT_TRUE(WaitFor([&] { return m_control.Idle(); }));
            EXPECT_EQ(StartsAndStops(from), (Texts{"SetAVTransportURI", "Stop"}));
        }
    }
}

// From the receiver's answer to start sharing until its mirror start comes (here 5 s later on
// the dialog's clock), start sharing is shown as waiting as the other requests are: the busy
// pointer, the toolbar's calling picture and its menu naming it, the window's start sharing
// greyed. Asked again from the window it is told to wait, and the toolbar does not offer it:
// the receiver takes one start.
TEST_F(MainDlgTest, AnAnsweredStartWaitsForTheMirrorStart) {
    SimClock clock;
    auto dlg = MakeDlg(&clock);
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    ASSERT_TRUE(WaitFor([&] { return dlg->VirtualCamera().IsVirtualCameraData(); }));
    auto mirror = std::make_shared<Gate>();
    fakes::ControlConfig rx;
    rx.mirrorPortText = std::to_string(m_base);
    rx.beforeMirrorStart = [mirror] { mirror->Wait(); };
    m_control.Set(rx);
    const size_t from = m_control.Actions().size();
    dlg->OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
    ASSERT_TRUE(PumpUntil([&] { return dlg->AwaitsMirrorStart(); })) << "the start was answered";
    clock.Advance(5000);
    dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG);
    EXPECT_TRUE(dlg->AwaitsMirrorStart()) << "the wait ended before its 10 s";
    EXPECT_EQ(dlg->PendingAction(), CAVClientDlg::ACTION_START_SHARING);
    const QCursor* pointer = QGuiApplication::overrideCursor();
    EXPECT_TRUE(pointer && pointer->shape() == Qt::WaitCursor) << "no busy pointer";
    EXPECT_TRUE(Shown(dlg->MainDui().m_pBtnStart));
    EXPECT_FALSE(dlg->MainDui().m_pBtnStart->IsEnabled());
    dlg->FloatDlg()->Redraw();
    EXPECT_GE(dlg->FloatDlg()->CurrentPicture(), CFloatDlg::PIC_CALLING);
    EXPECT_LT(dlg->FloatDlg()->CurrentPicture(), CFloatDlg::PIC_CALLING + 4);
    EXPECT_EQ(ToolbarOffers(*dlg), "正在开始屏幕共享……");
    EXPECT_EQ(BoxesDuring([&] { dlg->OnDuiAction(CAVClientDlg::ACTION_START_SHARING); }),
              Texts{"正在等待接收端应答，请稍后再试！"});
    for (QAction* a : dlg->FloatDlg()->PrepareMenu()->actions())
        if (a->text() == QStringLiteral("开始屏幕共享")) {
            EXPECT_FALSE(a->isEnabled()) << "the toolbar offers start sharing";
            if (a->isEnabled()) a->trigger();
        }
    mirror->Open();
    ASSERT_TRUE(PumpUntil([&] { return dlg->ConnectState() == 3 && !dlg->RequestUnderWay(); }));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return m_control.Idle(); }));
    EXPECT_EQ(StartsAndStops(from), Texts{"SetAVTransportURI"});
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
}

// The start-up login is a request like the others: while it waits the toolbar and the tray
// are served and shown and the window is not; the toolbar offers what the window offers (exit,
// no connect), and the window asked for from the tray or the toolbar shows with the login's
// answer. A cloud that never answers is told as one that cannot be reached, and the failed
// start ends the run with the dialog opened from the tray meanwhile closed; an ending signal
// while it waits ends the run at once.
TEST_F(MainDlgTest, TheLoginWaitsBesideTheToolbarAndTheTray) {
    static std::atomic<bool> nameServiceAnswers{true};
    ProtocolSetResolver([](const std::string&, std::vector<std::string>* addresses) {
        while (!nameServiceAnswers) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        *addresses = {"127.0.0.1"};
        return 0;
    });
    setenv("QV_CLOUD_HOST", ("cloud.test:" + std::to_string(s_cloud->Port())).c_str(), 1);
    enum Tray { NONE = -1, SETTINGS = 2, ABOUT = 4 };
    struct Case {
        const char* what;
        bool nameAnswers;
        fakes::CloudConfig::Mode cloud;
        Tray opened;      // the tray's dialog opened while the login waits
        int answerAt;     // the name service answers on this tick (0: as nameAnswers says)
        bool signal;
        int endCode;
        Texts notices;
    } cases[] = {
        {"the name service never answers", false, fakes::CloudConfig::OK, SETTINGS, 0, false,
         CAVClientDlg::EXIT_START_FAILED, {"服务器无法连接,请确认网络是否正常!"}},
        {"the cloud takes the login and never answers", true, fakes::CloudConfig::SILENT, ABOUT, 0, false,
         CAVClientDlg::EXIT_START_FAILED, {"服务器无法连接,请确认网络是否正常!"}},
        {"an ending signal while it waits", false, fakes::CloudConfig::OK, SETTINGS, 0, true, CAVClientDlg::EXIT_NORMAL,
         {}},
        {"the login answers once the window was asked for", false, fakes::CloudConfig::OK, NONE, 15, false,
         CAVClientDlg::EXIT_NORMAL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nameServiceAnswers = c.nameAnswers;
        fakes::CloudConfig cloud;
        cloud.mode = c.cloud;
        s_cloud->Set(cloud);
        // The signal's case has limits that would hold a waiting run well beyond kAtOnceMs. The
        // others' limits end the login: they leave the toolbar time for its ticks, and a window
        // that waited would come late by a whole limit.
        const ProtocolTimeouts limits =
            c.signal ? ProtocolTimeouts{4 * kAtOnceMs, 4 * kAtOnceMs} : ProtocolTimeouts{kAtOnceMs, 3 * kAtOnceMs / 2};
        TestDlg dlg(m_exe, nullptr, limits);
        dlg.DriveTimersByHand();
        int servedWhileWaiting = 0;
        qint64 latest = 0;
        bool toolbarAndTrayShown = true, shownWhileWaiting = false, shownOnceAnswered = false, signalled = false;
        bool connectOffered = false, dialogOpened = false, leftOpen = false;
        QElapsedTimer since, fromSignal;
        since.start();
        QTimer pace;
        pace.setInterval(20);
        QObject::connect(&pace, &QTimer::timeout, [&] {
            const qint64 late = since.restart() - 20;
            // A dialog still open once the run has ended keeps it going: closed here, noted.
            QWidget* modal = QApplication::activeModalWidget();
            if (dlg.Ended() && (qobject_cast<CSetDlg*>(modal) || qobject_cast<CAboutDlg*>(modal))) {
                leftOpen = true;
                static_cast<QDialog*>(modal)->done(QDialog::Rejected);
            }
            if (!dlg.RequestUnderWay()) {
                if (!dlg.Ended() && dlg.isVisible() && !shownOnceAnswered) {
                    shownOnceAnswered = true;
                    dlg.ExitWithoutAsking();
                }
                return;
            }
            shownWhileWaiting = shownWhileWaiting || dlg.isVisible();
            // The first tick comes once the run's loop runs, however long the set-up before it.
            if (servedWhileWaiting++ > 0) latest = std::max(latest, late);
            toolbarAndTrayShown = toolbarAndTrayShown && dlg.FloatDlg() && dlg.FloatDlg()->isVisible() &&
                                  dlg.TrayIcon() && dlg.TrayIcon()->isVisible();
            if (servedWhileWaiting == 3) {
                // The toolbar's connect is not offered, and picked anyway it does nothing.
                CFloatDlg* bar = dlg.FloatDlg();
                EXPECT_EQ(ToolbarOffers(dlg), "连接");
                connectOffered = bar->Menu()->actions().value(0)->isEnabled();
                bar->OnMenuCommand(CFloatDlg::ID_ITEM_CONNECT);
                // The window asked for from the tray's item, its icon and the toolbar.
                dlg.TrayMenu()->actions().value(0)->trigger();
                emit dlg.TrayIcon()->activated(QSystemTrayIcon::Trigger);
                SendMouse(bar, QEvent::MouseButtonPress, {30, 30}, Qt::LeftButton, Qt::LeftButton);
                SendMouse(bar, QEvent::MouseButtonRelease, {30, 30}, Qt::LeftButton, Qt::NoButton);
                SendMouse(bar, QEvent::MouseButtonDblClick, {30, 30}, Qt::LeftButton, Qt::LeftButton);
                SendMouse(bar, QEvent::MouseButtonRelease, {30, 30}, Qt::LeftButton, Qt::NoButton);
                shownWhileWaiting = shownWhileWaiting || dlg.isVisible();
            }
            // The tray's dialog runs until it is closed: opened from a call of its own.
            if (servedWhileWaiting == 5 && c.opened != NONE)
                QTimer::singleShot(0, [&] {
                    dialogOpened = true;
                    dlg.TrayMenu()->actions().value(c.opened)->trigger();
                });
            if (c.answerAt && servedWhileWaiting == c.answerAt) nameServiceAnswers = true;
            if (c.signal && !signalled && servedWhileWaiting == 10) {
                signalled = true;
                fromSignal.start();
                raise(SIGTERM);
            }
        });
        pace.start();
        Texts notices;
        int end = -1;
        notices = BoxesDuring([&] { end = dlg.DoModal(); });
        pace.stop();
        EXPECT_EQ(end, c.endCode);
        EXPECT_EQ(notices, c.notices);
        EXPECT_GE(servedWhileWaiting, 10) << "the toolbar was not served while the login waited";
        EXPECT_LT(latest, kAtOnceMs / 2) << "the toolbar waited with the login";
        EXPECT_TRUE(toolbarAndTrayShown);
        EXPECT_FALSE(connectOffered) << "the toolbar offered connect while the login waited";
        EXPECT_FALSE(shownWhileWaiting) << "the window shows only once logged in";
        EXPECT_EQ(shownOnceAnswered, c.answerAt != 0) << "the window asked for did not show with the answer";
        EXPECT_EQ(dialogOpened, c.opened != NONE);
        EXPECT_FALSE(leftOpen) << "the run went on behind the dialog opened from the tray";
        if (c.signal) {
            EXPECT_TRUE(signalled);
            EXPECT_LT(fromSignal.elapsed(), kAtOnceMs) << "the run did not end at once";
        }
    }
    nameServiceAnswers = true;  // the look-ups still hanging end
    ProtocolSetResolver(nullptr);
    setenv("QV_CLOUD_HOST", s_cloud->HostSpec().c_str(), 1);
    s_cloud->Set(fakes::CloudConfig());
}

// A start-sharing request that fails, for want of a connection or of a reply, is told as the
// other requests' failures are; the dialog stays connected and offers sharing again.
TEST_F(MainDlgTest, StartSharingThatFailsTellsTheUser) {
    auto dlg = MakeDlg(nullptr, kSilentLimits);
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    struct Case {
        const char* what;
        std::function<void()> setup;
    } cases[] = {
        {"no reply",
         [this] {
             fakes::ControlConfig c;
             c.mirrorPortText = std::to_string(m_base);
             c.silentAction = "SetAVTransportURI";
             m_control.Set(c);
         }},
        {"no connection", [this] { m_control.Stop(); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        EXPECT_EQ(BoxesDuring([&] {
                      dlg->OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
                      // Its failure waits for the UI thread: until that takes it, the start is
                      // the request under way, not an answered one that waits for its mirror.
                      ASSERT_TRUE(WaitFor([&] { return dlg->QueuedCalls() > 0; }));
                      EXPECT_EQ(dlg->PendingAction(), CAVClientDlg::ACTION_START_SHARING);
                      EXPECT_FALSE(dlg->AwaitsMirrorStart());
                      EXPECT_TRUE(PumpUntil([&] { return !dlg->RequestUnderWay(); }));
                  }),
                  Texts{"发送辅流失败!"});
        EXPECT_EQ(dlg->ConnectState(), 2);
        EXPECT_FALSE(dlg->IsSendingVice());
        EXPECT_TRUE(Shown(dlg->MainDui().m_pBtnStart));
        EXPECT_EQ(ToolbarOffers(*dlg), "开始屏幕共享");
    }
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
}

// Without pictures from the camera, sharing takes the desktop grabber and says so; the grabs go
// to this dialog's own pipeline, whatever the application's pipeline pointer holds.
TEST_F(MainDlgTest, WithoutCameraPicturesSharingUsesTheGrabberWithANotice) {
    testrx::Receiver rx(ReceiverConfig());
    ASSERT_TRUE(rx.Start());
    auto dlg = MakeDlg();
    ASSERT_EQ(g_pTerminal, dlg->Terminal());
    g_pTerminal = nullptr;
    dlg->VirtualCamera().SetSource("no-such-input", "", 0, 0);
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    EXPECT_FALSE(dlg->VirtualCamera().IsOpen());
    // Left on from before, the capture-region frame would show and only its part be cast.
    dlg->VideoTape()->SetShowFrame(1);
    BoxAnswerer boxes;
    Act(*dlg, CAVClientDlg::ACTION_START_SHARING);
    ASSERT_TRUE(PumpUntil([&] { return dlg->ConnectState() == 3; }));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "采集驱动注册失败，将使用低性能模式!");
    EXPECT_TRUE(dlg->VideoTape()->TimerActive());
    EXPECT_EQ(dlg->VideoTape()->TimerInterval(), 1000 / 30);
    EXPECT_TRUE(PumpUntil([&] { return rx.VideoFrames().size() >= 10; })) << rx.GetSummary().ToString();
    ASSERT_NE(dlg->VideoTape()->FrameWindow(), nullptr);
    EXPECT_FALSE(dlg->VideoTape()->FrameWindow()->isVisible()) << "the whole screen is cast, the frame stays hidden";
    Act(*dlg, CAVClientDlg::ACTION_STOP_SHARING);
    EXPECT_EQ(dlg->ConnectState(), 2);
    EXPECT_FALSE(dlg->VideoTape()->TimerActive());
    std::vector<std::string> actions = m_control.Actions();
    EXPECT_EQ(actions.back(), "Stop");
}

// Receivers differ in what they do first on the start-sharing request: answer it and then post
// the mirror-start event, or post the event and answer the request only once the event is
// answered. Either way casting starts at once, the event is answered and the request's reply
// is read. A receiver whose mirror start came has acted on the start: a reply lost after it
// tells no failure and brings no stop.
TEST_F(MainDlgTest, SharingStartsWhicheverTheReceiverAnswersFirst) {
    // A start whose reply were not read would wait for its reply limit, beyond kAtOnceMs.
    auto dlg = MakeDlg(nullptr, kOutlastsSlowReceiver);
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    ASSERT_TRUE(WaitFor([&] { return dlg->VirtualCamera().IsVirtualCameraData(); }));
    struct Row {
        const char* what;
        bool eventFirst;
        bool replyLost;  // the connection closes without a reply once the event is answered
    } rows[] = {{"reply first", false, false}, {"event first", true, false}, {"event first, no reply", true, true}};
    // Set by the UI thread once the dialog casts: the fake's thread reads nothing of the dialog.
    std::atomic<bool> casting{false};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        casting = false;
        fakes::ControlConfig c;
        c.mirrorPortText = std::to_string(m_base);
        c.eventFirst = row.eventFirst;
        if (row.replyLost) {
            c.rawPieces = {""};
            // Lost once the sender is casting.
            c.afterEventFirst = [&casting] { WaitFor([&] { return casting.load(); }); };
        }
        m_control.Set(c);
        const size_t answered = m_control.EventAnswers(0, 0).size();
        const size_t actions = m_control.Actions().size();
        LogCapture log;
        const auto clicked = std::chrono::steady_clock::now();
        EXPECT_EQ(BoxesDuring([&] {
                      dlg->OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
                      ASSERT_TRUE(PumpUntil([&] {
                          casting = dlg->IsSendingVice();
                          return dlg->ConnectState() == 3 && !dlg->RequestUnderWay();
                      }));
                  }),
                  Texts{});
        EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::milliseconds(kAtOnceMs));
        const std::vector<std::string> answers = m_control.EventAnswers(answered + 1, kPatientWaitMs);
        ASSERT_EQ(answers.size(), answered + 1);
        EXPECT_EQ(answers.back(), "HTTP/1.1 200 OK");
        if (!row.replyLost) {
            EXPECT_FALSE(log.Contains("receiver sent no reply")) << "the start-sharing request's reply was read";
        }
        EXPECT_TRUE(dlg->IsSendingVice());
        EXPECT_EQ(StartsAndStops(actions), std::vector<std::string>{"SetAVTransportURI"});
        Act(*dlg, CAVClientDlg::ACTION_STOP_SHARING);
        ASSERT_EQ(dlg->ConnectState(), 2);
    }
}

// The receiver's events are answered at once, whatever the UI thread is doing; their effects
// run on the UI thread once it is free, in the order the events came. A start then a stop
// leave the dialog connected, also when the stop comes while the start's notice is open.
TEST_F(MainDlgTest, EventEffectsRunInTheirOrderOnceTheUiThreadIsFree) {
    for (bool grabber : {false, true}) {
        SCOPED_TRACE(grabber ? "stop while the grabber's notice is open" : "both while the UI thread is busy");
        auto dlg = MakeDlg();
        if (grabber) dlg->VirtualCamera().SetSource("no-such-input", "", 0, 0);
        ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
        if (!grabber) {
            ASSERT_TRUE(WaitFor([&] { return dlg->VirtualCamera().IsVirtualCameraData(); }));
        }
        AskSharingQuietly(*dlg);
        LogCapture log;
        Texts answers, notices;
        QTimer script;
        script.setInterval(10);
        QObject::connect(&script, &QTimer::timeout, [&] {
            CMsgDlg* box = VisibleMsgBox();
            if (!box || box->property("answered").toBool()) return;
            box->setProperty("answered", true);
            notices.push_back(box->Text().toStdString());
            // Posted from inside the start's effect, which waits for this box.
            answers.push_back(fakes::PostEventTo(EventAddress(), "/eventStopByUser"));
            QTest::mouseClick(box->Button(CMsgDlg::IDC_BTN3), Qt::LeftButton);
        });
        script.start();
        // Posted from this (the UI) thread, which serves no events meanwhile.
        answers.push_back(fakes::PostEventTo(EventAddress(), "/eventMirrorStart"));
        if (!grabber) answers.push_back(fakes::PostEventTo(EventAddress(), "/eventStopByUser"));
        EXPECT_EQ(dlg->ConnectState(), 2) << "nothing acts before the UI thread is free";
        // The stop acts only on a running cast: the start ran before it.
        EXPECT_TRUE(PumpUntil([&] { return log.Contains("==eventStopByUser Stop Send mirror=="); }));
        script.stop();
        EXPECT_EQ(answers, Texts(2, "HTTP/1.1 200 OK"));
        EXPECT_EQ(notices, grabber ? Texts{"采集驱动注册失败，将使用低性能模式!"} : Texts{});
        EXPECT_EQ(dlg->ConnectState(), 2);
        EXPECT_FALSE(dlg->IsSendingVice());
        EXPECT_FALSE(dlg->VirtualCamera().IsPushing());
        EXPECT_FALSE(dlg->VideoTape()->TimerActive());
        EXPECT_TRUE(Shown(dlg->MainDui().m_pBtnStart));
        EXPECT_FALSE(Shown(dlg->MainDui().m_pBtnStop));
    }
}

// Disconnect while casting tells the receiver, closes everything and goes back to idle.
TEST_F(MainDlgTest, DisconnectWhileCastingReturnsToIdle) {
    auto dlg = MakeDlg();
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    ASSERT_NO_FATAL_FAILURE(StartSharing(*dlg));
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
    EXPECT_EQ(dlg->ConnectState(), 0);
    EXPECT_FALSE(dlg->IsConnected());
    EXPECT_FALSE(dlg->IsSendingVice());
    EXPECT_TRUE(dlg->Terminal()->IsClosed());
    EXPECT_EQ(dlg->AudioCapture(), nullptr);
    EXPECT_FALSE(dlg->VirtualCamera().IsOpen());
    EXPECT_FALSE(dlg->IsTimerActive(CAVClientDlg::TIMER_WATCHDOG));
    EXPECT_EQ(dlg->size(), QSize(490, 315));
    EXPECT_TRUE(Shown(dlg->MainDui().m_pBtnConnect));
    EXPECT_FALSE(Shown(dlg->MainDui().m_pBtnDisConnect));
    EXPECT_FALSE(Shown(dlg->MainDui().m_pBtnStop));
    EXPECT_TRUE(dlg->CastCodeBox()->isEnabled());
    EXPECT_EQ(ToolbarOffers(*dlg), "连接");
    EXPECT_EQ(m_control.Actions().back(), "Stop");
}

// A second connect while one is up closes the first pipeline before the new one opens; the
// watchdog then sees the connection gone and hangs up, telling the user.
TEST_F(MainDlgTest, SecondConnectClosesTheFirstAndTheWatchdogHangsUp) {
    auto dlg = MakeDlg();
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG);
    EXPECT_EQ(dlg->ConnectState(), 2) << "nothing while connected";

    dlg->mode = TestDlg::HOLD;
    ASSERT_NO_FATAL_FAILURE(Call(*dlg));
    ASSERT_TRUE(WaitFor([&] { return dlg->creates.load() == 2; }));
    EXPECT_FALSE(dlg->IsConnected());
    EXPECT_TRUE(dlg->Terminal()->IsClosed()) << "the first pipeline closed before the second opens";
    EXPECT_EQ(BoxesDuring([&] { dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG); }), Texts{"与服务器断开连接"});
    EXPECT_EQ(dlg->ConnectState(), 0);
    EXPECT_FALSE(dlg->IsTimerActive(CAVClientDlg::TIMER_WATCHDOG));
    EXPECT_EQ(dlg->AudioCapture(), nullptr);
    EXPECT_FALSE(dlg->VirtualCamera().IsOpen());
    dlg->Release(false);
    // The held connection comes up after all: the teardown closes it.
    ASSERT_TRUE(WaitFor([&] { return dlg->IsConnected(); }));
    dlg->OnDestroy();
    EXPECT_EQ(dlg->Terminal(), nullptr);
}

// A receiver that stops mid-cast: once it has reported, 15 s of the clock without a datagram
// from it make the watchdog hang up as for a lost connection, telling the user; before that
// the cast goes on. A connection whose receiver never reported is kept however long it is
// silent.
TEST_F(MainDlgTest, WatchdogHangsUpWhenAReceiverThatReportedFallsSilent) {
    SimClock clock;
    testrx::Receiver rx(ReceiverConfig());
    ASSERT_TRUE(rx.Start());
    auto dlg = MakeDlg(&clock);
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    ASSERT_NO_FATAL_FAILURE(StartSharing(*dlg));
    // Its reports have arrived once the loss they carry (0) has replaced the initial 100.
    ASSERT_TRUE(PumpUntil([&] { return dlg->Terminal()->Terminal()->Avcom().VideoChannel().GetRemoteLoss() == 0; }));
    rx.Stop();
    // A datagram from another address on each socket after the receiver's last: once all
    // three are counted, nothing the receiver sent is still waiting to be read.
    CQvTerminal& front = *dlg->Terminal()->Terminal();
    const uint32_t foreign = front.GetForeignDatagrams();
    BoundSocket other("127.0.0.2");
    ASSERT_TRUE(other.ok);
    for (int flow = 0; flow < 3; ++flow) SendUdp(front.GetBoundPort(flow), std::vector<uint8_t>(20, 0x5a), other.fd);
    ASSERT_TRUE(PumpUntil([&] { return front.GetForeignDatagrams() == foreign + 3; }));
    clock.Advance(13000);
    EXPECT_EQ(BoxesDuring([&] { dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG); }), Texts{});
    EXPECT_EQ(dlg->ConnectState(), 3);
    EXPECT_TRUE(dlg->IsSendingVice());
    clock.Advance(2000);
    EXPECT_EQ(BoxesDuring([&] { dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG); }), Texts{"与服务器断开连接"});
    ASSERT_EQ(dlg->ConnectState(), 0);
    EXPECT_FALSE(dlg->IsConnected());
    EXPECT_FALSE(dlg->IsSendingVice());
    EXPECT_TRUE(dlg->Terminal()->IsClosed());
    EXPECT_FALSE(dlg->VirtualCamera().IsPushing());
    EXPECT_EQ(dlg->AudioCapture(), nullptr);
    EXPECT_FALSE(dlg->VirtualCamera().IsOpen());
    EXPECT_FALSE(dlg->IsTimerActive(CAVClientDlg::TIMER_WATCHDOG));
    EXPECT_TRUE(Shown(dlg->MainDui().m_pBtnConnect));
    EXPECT_FALSE(Shown(dlg->MainDui().m_pBtnStop));
    EXPECT_EQ(ToolbarOffers(*dlg), "连接");
    // The window comes back as after a disconnect: full size, with the cast-code box.
    EXPECT_EQ(dlg->size(), QSize(490, 315));
    EXPECT_FALSE(dlg->MainDui().m_pOptExpand->IsSelected());

    // No receiver on the media ports this time: nothing ever reports.
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    for (int i = 0; i < 3; ++i) {
        clock.Advance(30000);
        dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG);
    }
    EXPECT_EQ(dlg->ConnectState(), 2);
    EXPECT_TRUE(dlg->IsConnected());
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
}

// A receiver that accepts the start-sharing request and never posts its mirror start: 10 s of
// the dialog's clock later the watchdog's tick tells the user as a failed start does, once, and
// sharing is offered again; a mirror start after that starts nothing, a new request does.
TEST_F(MainDlgTest, StartThatTheReceiverNeverPostsIsToldAfterTenSeconds) {
    SimClock clock;
    auto dlg = MakeDlg(&clock);
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    ASSERT_TRUE(WaitFor([&] { return dlg->VirtualCamera().IsVirtualCameraData(); }));
    LogCapture log;
    EXPECT_EQ(BoxesDuring([&] { AskSharingQuietly(*dlg); }), Texts{});
    ASSERT_TRUE(WaitFor([&] { return m_control.Idle(); }));
    clock.Advance(9999);
    EXPECT_EQ(BoxesDuring([&] { dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG); }), Texts{});
    clock.Advance(1);
    EXPECT_EQ(BoxesDuring([&] { dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG); }), Texts{"发送辅流失败!"});
    EXPECT_EQ(log.CountAtLeast(LOG_INFO, "no mirror start from 127.0.0.1"), 1);
    clock.Advance(3000);
    EXPECT_EQ(BoxesDuring([&] { dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG); }), Texts{}) << "told once";
    EXPECT_EQ(dlg->ConnectState(), 2);
    EXPECT_TRUE(Shown(dlg->MainDui().m_pBtnStart));
    EXPECT_EQ(ToolbarOffers(*dlg), "开始屏幕共享");

    EXPECT_EQ(PostAndRun(*dlg, "/eventMirrorStart"), "HTTP/1.1 200 OK");
    EXPECT_EQ(dlg->ConnectState(), 2) << "a late mirror start starts nothing";
    fakes::ControlConfig c;
    c.mirrorPortText = std::to_string(m_base);
    m_control.Set(c);
    ASSERT_NO_FATAL_FAILURE(StartSharing(*dlg));
    clock.Advance(20000);
    EXPECT_EQ(BoxesDuring([&] { dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG); }), Texts{});
    EXPECT_EQ(dlg->ConnectState(), 3);
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
}

// A receiver that answers the control requests and never posts the mirror event leaves the
// dialog connected and usable: the start waits for the event, told as waiting when asked again,
// and disconnect ends it.
TEST_F(MainDlgTest, ReceiverThatNeverPostsTheMirrorEventLeavesTheDialogUsable) {
    fakes::ControlConfig c;
    c.mirrorPortText = std::to_string(m_base);
    c.postMirrorStart = false;
    m_control.Set(c);
    auto dlg = MakeDlg();
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    dlg->OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
    ASSERT_TRUE(PumpUntil([&] { return dlg->AwaitsMirrorStart(); }));
    // Once the receiver is done with the request, anything it posted has been answered; an
    // event behind it that changes nothing marks that everything before has been handled.
    ASSERT_TRUE(WaitFor([&] { return m_control.Idle(); }));
    EXPECT_EQ(PostAndRun(*dlg, "/eventStopByUser"), "HTTP/1.1 200 OK");
    for (int i = 0; i < 3; ++i) dlg->OnTimer(CAVClientDlg::TIMER_WATCHDOG);
    EXPECT_EQ(dlg->ConnectState(), 2);
    EXPECT_TRUE(dlg->IsConnected());
    EXPECT_EQ(BoxesDuring([&] { dlg->OnDuiAction(CAVClientDlg::ACTION_START_SHARING); }),
              Texts{"正在等待接收端应答，请稍后再试！"});
    EXPECT_TRUE(dlg->AwaitsMirrorStart());
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
    EXPECT_EQ(dlg->ConnectState(), 0);
}

// The microphone button switches sound sending: off, the meter shows 0, the icon says so,
// and no sound reaches the pipeline even while casting; on again, it does.
TEST_F(MainDlgTest, SoundSendingOffKeepsSoundFromThePipeline) {
    testrx::Receiver rx(ReceiverConfig());
    ASSERT_TRUE(rx.Start());
    auto dlg = MakeDlg();
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    // The chunks the test hands on stand for the capture's.
    dlg->CloseAudioCollect();

    std::vector<int16_t> square(2048);
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 64) % 2 ? 32767 : -32768;
    auto feed = [&](int chunks) {
        for (int i = 0; i < chunks; ++i)
            CAVClientDlg::CallBack_AudioCollect(reinterpret_cast<uint8_t*>(square.data()), 4096, dlg.get());
    };
    DuiLib::CButtonUI* mic = dlg->MainDui().m_pBtnMicStatus;

    dlg->OnTimer(CAVClientDlg::TIMER_MIC_STATUS);
    EXPECT_EQ(mic->GetNormalImage().Str(), "mic_dis.png") << "no sound seen yet";
    feed(1);
    dlg->OnTimer(CAVClientDlg::TIMER_LEVEL_METER);
    EXPECT_EQ(dlg->MainDui().m_pProMic->GetValue(), 90);
    dlg->OnTimer(CAVClientDlg::TIMER_MIC_STATUS);
    EXPECT_EQ(mic->GetNormalImage().Str(), "mic.png");
    EXPECT_EQ(mic->GetToolTip().Str(), "音频采集正常");
    // Each tick takes what was seen since the one before.
    dlg->OnTimer(CAVClientDlg::TIMER_MIC_STATUS);
    EXPECT_EQ(mic->GetNormalImage().Str(), "mic_dis.png") << "nothing since the last tick";
    feed(1);
    EXPECT_TRUE(dlg->TestAndClearAudioSeen());
    EXPECT_FALSE(dlg->TestAndClearAudioSeen());

    dlg->OnDuiAction(CAVClientDlg::ACTION_SOUND_ON_OFF);
    EXPECT_FALSE(dlg->IsSendAudio());
    EXPECT_EQ(ReadIni(Settings(), "Config", "IsSendAudio"), "0");
    ASSERT_NO_FATAL_FAILURE(StartSharing(*dlg));
    feed(40);
    dlg->OnTimer(CAVClientDlg::TIMER_LEVEL_METER);
    EXPECT_EQ(dlg->MainDui().m_pProMic->GetValue(), 0);
    dlg->OnTimer(CAVClientDlg::TIMER_MIC_STATUS);
    EXPECT_EQ(mic->GetNormalImage().Str(), "mic_disabled.png");
    EXPECT_EQ(mic->GetToolTip().Str(), "已禁用音频采集");
    // Datagrams of the sound flow other than the transport's reports.
    auto soundDatagrams = [&] {
        testrx::Summary sum = rx.GetSummary();
        return sum.datagrams[0] - sum.reportsIn[0];
    };
    // Whatever the chunks gave has left the pipeline and been read by the receiver.
    ASSERT_TRUE(WaitFor([&] { return dlg->Terminal()->Terminal()->SendQueuesIdle(); }));
    rx.Sync();
    EXPECT_EQ(soundDatagrams(), 0u) << "no sound sent";

    dlg->OnDuiAction(CAVClientDlg::ACTION_SOUND_ON_OFF);
    EXPECT_EQ(ReadIni(Settings(), "Config", "IsSendAudio"), "1");
    feed(40);
    EXPECT_TRUE(PumpUntil([&] { return soundDatagrams() > 0; }, kPatientWaitMs));
    rx.Stop();
    EXPECT_GT(rx.GetSummary().audioFramesWritten, 0u);
}

// The sound dump belongs to the dialog whose capture delivers the chunks: the folder
// QV_PCM_DUMP_DIR names when the dialog is made gets them all in back.pcm, started anew by the
// next dialog; a dialog made without the variable dumps nothing, whatever another one does.
TEST_F(MainDlgTest, SoundDumpBelongsToTheDialogOfTheCapture) {
    const std::string dir = m_dir + "/dump/";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const std::string file = dir + "back.pcm";
    std::vector<uint8_t> chunk(4096);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    const auto feed = [&](CAVClientDlg& d, int chunks) {
        for (int i = 0; i < chunks; ++i) CAVClientDlg::CallBack_AudioCollect(chunk.data(), 4096, &d);
    };
    setenv(CPcmDump::kDirVariable, dir.c_str(), 1);
    auto dumping = MakeDlg();
    unsetenv(CPcmDump::kDirVariable);
    auto quiet = MakeDlg();
    feed(*dumping, 2);
    feed(*quiet, 3);
    EXPECT_EQ(std::filesystem::file_size(file), 2u * 4096);
    dumping.reset();
    quiet.reset();

    setenv(CPcmDump::kDirVariable, dir.c_str(), 1);
    auto next = MakeDlg();
    unsetenv(CPcmDump::kDirVariable);
    feed(*next, 1);
    EXPECT_EQ(std::filesystem::file_size(file), 4096u) << "the next dialog's dump starts the file anew";
}

// The level meter follows the capture: a tone played into the sink shows on it, and once a
// disconnect closes the capture the meter falls to 0 with the microphone showing no capture.
TEST_F(MainDlgTest, DisconnectClearsTheLevelMeter) {
    auto dlg = MakeDlg();
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    TonePlayer tone(1000);
    ASSERT_TRUE(tone.Playing());
    auto meter = [&] {
        dlg->OnTimer(CAVClientDlg::TIMER_LEVEL_METER);
        return dlg->MainDui().m_pProMic->GetValue();
    };
    EXPECT_TRUE(PumpUntil([&] { return meter() > 50; })) << meter();
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
    EXPECT_EQ(dlg->AudioCapture(), nullptr);
    EXPECT_EQ(dlg->MainDui().m_pProMic->GetValue(), 0) << "cleared as the capture closes";
    EXPECT_EQ(dlg->AudioLevel(), 0);
    EXPECT_EQ(meter(), 0) << "and it stays so";
    dlg->OnTimer(CAVClientDlg::TIMER_MIC_STATUS);
    EXPECT_EQ(dlg->MainDui().m_pBtnMicStatus->GetNormalImage().Str(), "mic_dis.png");
}

// Right after start, on a desktop without a compositing manager, the floating toolbar shows
// only its round picture: the desktop shows in its corners.
TEST_F(MainDlgTest, FloatingToolbarIsRoundRightAfterStart) {
    const QColor desktopColour(40, 160, 90);
    auto desktop = ShowDesktop(desktopColour);
    ASSERT_NE(desktop, nullptr);
    auto dlg = MakeDlg();
    ASSERT_NE(dlg->FloatDlg(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg->FloatDlg()));
    const QImage shot = GrabScreenOnceDrawnOver(dlg->FloatDlg()->geometry(), desktopColour);
    EXPECT_FALSE(MiddleShows(shot, desktopColour)) << "the toolbar is drawn";
    EXPECT_EQ(CornersNotOfColour(shot, desktopColour), "");
}

// A newer version on the update server: the question shows the whole text up to the notes'
// last line, leaves the program's windows usable, and its answer decides. No: the program
// goes on (here until the user leaves it). Yes: the installer runs and the run ends with 2.
TEST_F(MainDlgTest, UpdateQuestionShowsTheNotesAndTheAnswerDecides) {
    fakes::FakeUpdateServer update;
    ASSERT_NO_FATAL_FAILURE(ServeNewVersion(update, "1. 连接更快\r\n2. 画面更清晰\r\n3. 修正了断开连接后的提示"));
    const std::string marker = InstallerMarker();
    struct Case {
        QMessageBox::StandardButton answer;
        int endCode;
        bool installed;
    } cases[] = {{QMessageBox::No, QDialog::Rejected, false}, {QMessageBox::Yes, 2, true}};
    // The user reads the question for a moment before answering it.
    QuestionClock questionClock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installed ? "yes" : "no");
        std::filesystem::remove(marker);
        LogCapture log;
        auto dlg = std::make_unique<TestDlg>(m_exe);
        dlg->DriveTimersByHand();
        BoxAnswerer exitQuestion;  // confirms the exit
        auto seen = AnswerNextQuestion([&](QMessageBox* box) {
            questionClock.Advance(kQuestionSteadyMs);
            QTest::mouseClick(box->button(c.answer), Qt::LeftButton);
            if (!c.installed) QTimer::singleShot(0, dlg.get(), [&] { dlg->OnDuiAction(CAVClientDlg::ACTION_EXIT); });
        });
        // Never hang the test: a question that never shows ends the run, and the test fails.
        QTimer::singleShot(60000, dlg.get(), [&] {
            if (!seen->answered) dlg->EndDialog(-1);
        });
        EXPECT_EQ(dlg->DoModal(), c.endCode);
        ASSERT_TRUE(seen->answered);
        EXPECT_EQ(seen->title.toStdString(), "晴岚远帆投屏-发现新版本");
        EXPECT_EQ(seen->text.toStdString(),
                  "晴岚远帆投屏有新的版本，是否进行升级？\n晴岚远帆投屏windows版 v999.0\n\n更新内容如下：\n"
                  "1. 连接更快\n2. 画面更清晰\n3. 修正了断开连接后的提示");
        EXPECT_GE(seen->label.height(), seen->labelNeeds);
        EXPECT_TRUE(seen->window.contains(seen->label));
        EXPECT_FALSE(seen->blocksOtherWindows);
        EXPECT_EQ(VisibleQuestionBox(), nullptr);
        if (c.installed) {
            EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); })) << "the installer ran";
        } else {
            // The update's check ends with the answer, declined, before it would start the
            // installer; the dialog's teardown waits for it.
            dlg.reset();
            EXPECT_TRUE(log.Contains("softwareUpdate.ret=" + std::to_string(UPDATE_DECLINED))) << "the update was declined";
            EXPECT_FALSE(std::filesystem::exists(marker)) << "the installer ran";
        }
    }
    StopServing(update);
}

// The program ends at once while the update is under way: the download, however slowly the
// server sends, and a request a proxy holds unanswered give up as the program leaves, and
// nothing of the installer is kept.
TEST_F(MainDlgTest, ExitDuringTheUpdateEndsAtOnce) {
    fakes::FakeUpdateServer update;
    ASSERT_NO_FATAL_FAILURE(ServeNewVersion(update, "1. 连接更快"));
    // 2 KB every 100 ms: a megabyte would take 50 s.
    update.SetFile(kUpdateInstallerFile, std::string(1024 * 1024, 'i'));
    fakes::UpdateDelivery slow;
    slow.pieceBytes = 2048;
    slow.pauseMs = 100;
    update.SetDelivery(kUpdateInstallerFile, slow);
    auto installerAsked = [&] {
        for (const std::string& p : update.Paths())
            if (p.find(kUpdateInstallerFile) != std::string::npos) return true;
        return false;
    };
    // A proxy that takes the update's request and never answers it.
    fakes::FakeHttpServer silentProxy;
    ASSERT_TRUE(silentProxy.Start(0, [](int, const std::string&) { return false; }));
    struct Case {
        const char* what;
        const char* proxy;  // http_proxy, null: none
        std::function<bool()> underWay;
    } cases[] = {
        {"during the installer's download", nullptr, installerAsked},
        {"while a proxy holds the request", "http://", [&] { return silentProxy.RequestCount() > 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.proxy) setenv("http_proxy", (c.proxy + silentProxy.HostSpec()).c_str(), 1);
        auto dlg = MakeDlg();
        ASSERT_TRUE(PumpUntil(c.underWay));
        QElapsedTimer took;
        took.start();
        dlg->ExitWithoutAsking();
        dlg.reset();
        unsetenv("http_proxy");
        EXPECT_LT(took.elapsed(), kAtOnceMs) << "the run ended only with the update's transfer";
        for (const auto& e : std::filesystem::directory_iterator(m_dir))
            EXPECT_EQ(e.path().filename().string().find(kUpdateInstallerFile), std::string::npos) << e.path();
    }
    silentProxy.Stop();
    StopServing(update);
}

// Yes to the update ends the program within a second whatever is open and whatever the
// receiver does: with the settings dialog or a notice open (each runs its own event loop), also
// during a call with a receiver that answers at once, one that holds each control connection
// beyond kAtOnceMs, one that never answers and one that takes its connections only after the
// program has gone, while a connect to a receiver holding each connection is under way, and
// while a start sharing the receiver holds past the leaving time is. The open window is closed
// unsaved and the connect abandoned (the settings file stays byte for byte as it was, no
// connection opens), the receiver of the call is told to stop, the installer runs. At idle in
// a fresh run there is no receiver: no stop goes anywhere. The time runs from the click on Yes
// to the return of the run (DoModal), teardown included; the window goes with the installer's
// half second, what the call owes the receiver going beside it rather than before it.
TEST_F(MainDlgTest, UpdateYesEndsTheProgramWhateverIsOpen) {
    fakes::FakeUpdateServer update;
    ASSERT_NO_FATAL_FAILURE(ServeNewVersion(update, "1. 连接更快"));
    const std::string marker = InstallerMarker();
    ASSERT_TRUE(HistorySave(Settings().c_str(), "127.0.0.1:5000"));
    auto settingsBytes = [this] {
        std::ifstream in(Settings(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto count = [this](const char* action) {
        std::vector<std::string> a = m_control.Actions();
        return std::count(a.begin(), a.end(), action);
    };
    enum Receiver { PROMPT, HOLDS, SILENT, HOLDS_START, PAUSED };
    // Shut until the run has ended: the receiver holds the start sharing on it.
    std::shared_ptr<Gate> startHeld;
    auto receiver = [this, &startHeld](Receiver r) {
        fakes::ControlConfig c;
        c.mirrorPortText = std::to_string(m_base);
        c.silent = r == SILENT;
        // Its process stopped: connections complete and wait, unread, until the test resumes it.
        m_control.Pause(r == PAUSED);
        // Held beyond kAtOnceMs and within the dialog's reply limit: a connect left alone would succeed.
        if (r == HOLDS)
            c.beforeAnswer = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(kSlowReceiverMs)); };
        // The start sharing is held beyond the leaving time; everything else is answered at once.
        if (r == HOLDS_START) {
            c.postMirrorStart = false;
            c.beforeAnswer = [gate = startHeld](const std::string& action) {
                if (action == "SetAVTransportURI") gate->Wait();
            };
        }
        m_control.Set(c);
    };
    auto settings = [](TestDlg& d) { d.OnDuiAction(CAVClientDlg::ACTION_SETTINGS); };
    auto notice = [](TestDlg&) { ShowMsgBox("notice", "提示", 0); };
    auto modalShown = [] {
        QWidget* modal = QApplication::activeModalWidget();
        return modal && modal->isVisible() && modal != VisibleQuestionBox();
    };
    long authBefore = 0;  // the receiver's authorization requests before the window opens
    long startsBefore = 0;  // and its start sharing requests
    struct Case {
        const char* what;
        bool inCall;  // connected before the window opens
        Receiver during;
        std::function<void(TestDlg&)> open;  // runs (modally) until closed or ended
        std::function<bool()> yesNow;        // when the user answers Yes
        const char* shown;                   // the window open at that moment, if any
    } cases[] = {
        // First, while the settings file does not hold the code yet.
        {"a connect under way, the receiver holds each connection", false, HOLDS,
         [this](TestDlg& d) {
             Type(d, ControlCode());
             d.OnDuiAction(CAVClientDlg::ACTION_CONNECT);
         },
         [&] { return count("GetAuthorization") > authBefore; }, ""},
        {"settings dialog", false, PROMPT, settings, modalShown, "CSetDlg"},
        {"notice", false, PROMPT, notice, modalShown, "CMsgDlg"},
        {"settings dialog during a call", true, PROMPT, settings, modalShown, "CSetDlg"},
        {"notice during a call, the receiver holds each connection", true, HOLDS, notice, modalShown, "CMsgDlg"},
        {"notice during a call, the receiver never answers", true, SILENT, notice, modalShown, "CMsgDlg"},
        {"notice during a call, the receiver takes its connections only after the end", true, PAUSED, notice,
         modalShown, "CMsgDlg"},
        {"a start sharing under way, the receiver holds it past the leaving time", true, HOLDS_START,
         [](TestDlg& d) { d.OnDuiAction(CAVClientDlg::ACTION_START_SHARING); },
         [&] { return count("SetAVTransportURI") > startsBefore; }, ""},
    };
    // The user reads the question for a moment before answering it.
    QuestionClock questionClock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(marker);
        SetLastRemote("", 49152);  // as in a fresh run: no receiver yet
        startHeld = std::make_shared<Gate>();
        receiver(PROMPT);
        long stopsBefore = 0;
        int createsBefore = 0;
        std::string before;
        // A loaded sanitizer build gets the patient leaving time: the window's bound below
        // follows it, so a late UI thread cannot pass for a window that waited for the start.
        TestDlg dlg(m_exe, nullptr, kOutlastsSlowReceiver, kPatientLeaving);
        dlg.DriveTimersByHand();
        LogCapture log;
        // The question shows; the window opens over it (a call first, when the case has one);
        // then the user answers Yes.
        auto seen = AnswerNextQuestion([&](QMessageBox*) {
            QTimer::singleShot(0, &dlg, [&] {
                if (c.inCall) Connect(dlg);
                before = settingsBytes();
                authBefore = count("GetAuthorization");
                startsBefore = count("SetAVTransportURI");
                stopsBefore = count("Stop");
                createsBefore = dlg.creates;
                receiver(c.during);
                c.open(dlg);
            });
        });
        std::string opened;
        std::chrono::steady_clock::time_point yesAt{};
        bool yesGiven = false, stuck = false;
        QElapsedTimer sinceStart;
        sinceStart.start();
        // The window goes as the run ends, before the teardown.
        WindowGone gone;
        dlg.installEventFilter(&gone);
        QTimer script;
        script.setInterval(10);
        QObject::connect(&script, &QTimer::timeout, [&] {
            QMessageBox* question = VisibleQuestionBox();
            if (!yesGiven && question && c.yesNow()) {
                yesGiven = true;
                QWidget* modal = QApplication::activeModalWidget();
                opened = modal && modal != question ? modal->metaObject()->className() : "";
                yesAt = std::chrono::steady_clock::now();
                questionClock.Advance(kQuestionSteadyMs);
                QTest::mouseClick(question->button(QMessageBox::Yes), Qt::LeftButton);
            } else if (sinceStart.elapsed() > 60000) {
                // Never hang the test: whatever is still open is closed and the run ended.
                stuck = true;
                if (auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget())) open->done(0);
                dlg.EndDialog(-1);
            }
        });
        script.start();
        EXPECT_EQ(dlg.DoModal(), CAVClientDlg::EXIT_UPDATE);
        const auto endedAt = std::chrono::steady_clock::now();
        startHeld->Open();
        m_control.Pause(false);
        script.stop();
        ASSERT_TRUE(yesGiven);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - yesAt).count();
        const long long goneMs = std::chrono::duration_cast<std::chrono::milliseconds>(gone.at - yesAt).count();
        printf("window gone %lld ms, run ended %lld ms after Yes: %s\n", goneMs, ms, c.what);
        EXPECT_LE(ms, kAtOnceMs) << "from Yes to the end of the run";
        // What the call owes the receiver goes beside the installer's half second, not before it.
        const int leavingStartMs = kPatientLeaving.first > 0 ? kPatientLeaving.first : CAVClientDlg::kLeavingStartMs;
        EXPECT_LT(goneMs, static_cast<long long>(kInstallerStartMs) + leavingStartMs) << "from Yes to the window going";
        EXPECT_FALSE(stuck);
        EXPECT_TRUE(seen->answered);
        EXPECT_EQ(opened, c.shown);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); })) << "the installer ran";
        EXPECT_EQ(settingsBytes(), before);
        EXPECT_FALSE(dlg.IsConnected());
        EXPECT_EQ(dlg.creates, createsBefore) << "no connection opens after Yes";
        const bool receiverKnown = c.inCall || count("GetAuthorization") > authBefore;
        // The stop went out whole before the end; the receiver may take it later (on a loaded
        // machine, or its process stopped until now): what it took is counted once it has.
        if (receiverKnown) {
            EXPECT_TRUE(WaitFor([&] { return count("Stop") > stopsBefore; })) << "the receiver was not told to stop";
        }
        // Its held answers end too, before the next case sets it anew.
        ASSERT_TRUE(WaitFor([&] { return m_control.Idle(); }));
        EXPECT_EQ(count("Stop") - stopsBefore, receiverKnown ? 1 : 0) << "the receiver of the call is told to stop";
        if (!receiverKnown) {
            EXPECT_EQ(log.Count("connectSocket"), 0) << "no request goes anywhere";
        }
    }
    StopServing(update);
}

// Enter and Esc, wherever the focus is, and a close by the window manager leave the dialog.
TEST_F(MainDlgTest, EnterEscapeAndCloseDoNotEndTheDialog) {
    auto dlg = MakeDlg();
    for (QWidget* target : {static_cast<QWidget*>(dlg.get()), static_cast<QWidget*>(dlg->CastCodeBox())})
        for (Qt::Key k : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(target, k);
    dlg->close();
    // Whatever the close posted runs before an event posted after it.
    bool marker = false;
    QMetaObject::invokeMethod(dlg.get(), [&] { marker = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(PumpUntil([&] { return marker; }));
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_FALSE(dlg->Ended());
}

// The tray icon: its tip, and its menu with the main window, settings, about and exit.
TEST_F(MainDlgTest, TrayMenuOffersTheWindowSettingsAboutAndExit) {
    auto dlg = MakeDlg();
    ASSERT_NE(dlg->TrayIcon(), nullptr);
    EXPECT_EQ(dlg->TrayIcon()->toolTip().toStdString(), "晴岚远帆投屏");
    std::vector<std::string> items;
    for (QAction* a : dlg->TrayMenu()->actions()) items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"主界面", "-", "设置", "-", "关于", "-", "退出"}));
    QList<QAction*> actions = dlg->TrayMenu()->actions();
    EXPECT_FALSE(actions[2]->icon().isNull());
    EXPECT_FALSE(actions[6]->icon().isNull());

    dlg->OnDuiAction(CAVClientDlg::ACTION_HIDE);
    EXPECT_FALSE(dlg->isVisible());
    actions[0]->trigger();
    EXPECT_TRUE(dlg->isVisible());
    // Exit asks first; cancelled, the dialog goes on.
    EXPECT_EQ(BoxesDuring([&] { actions[6]->trigger(); }, CMsgDlg::IDC_BTN2), Texts{"是否退出软件？ [question]"});
    EXPECT_FALSE(dlg->Ended());
    EXPECT_EQ(BoxesDuring([&] { actions[6]->trigger(); }, CMsgDlg::IDC_BTN1), Texts{"是否退出软件？ [question]"});
    EXPECT_TRUE(dlg->Ended());
}

// Minimise; the about and settings actions and the tray's about and settings open those dialogs,
// modal over the main dialog until they are closed.
TEST_F(MainDlgTest, MinimiseAndTheAboutAndSettingsDialogs) {
    auto dlg = MakeDlg();
    QList<QAction*> tray = dlg->TrayMenu()->actions();
    dlg->OnDuiAction(CAVClientDlg::ACTION_MINIMISE);
    EXPECT_TRUE(dlg->isMinimized());
    EXPECT_FALSE(dlg->IsTimerActive(CAVClientDlg::TIMER_REPAINT));
    tray[0]->trigger();
    EXPECT_FALSE(dlg->isMinimized());
    EXPECT_TRUE(dlg->isVisible());
    // Back from minimised, the window is repainted once, 80 ms on.
    EXPECT_TRUE(dlg->IsTimerActive(CAVClientDlg::TIMER_REPAINT));
    dlg->OnTimer(CAVClientDlg::TIMER_REPAINT);
    EXPECT_FALSE(dlg->IsTimerActive(CAVClientDlg::TIMER_REPAINT));

    struct Case {
        const char* what;
        std::function<void()> open;
        std::string dialog;
    } cases[] = {
        {"about action", [&] { dlg->OnDuiAction(CAVClientDlg::ACTION_ABOUT); }, "CAboutDlg"},
        {"settings action", [&] { dlg->OnDuiAction(CAVClientDlg::ACTION_SETTINGS); }, "CSetDlg"},
        {"tray about", [&] { tray[4]->trigger(); }, "CAboutDlg"},
        {"tray settings", [&] { tray[2]->trigger(); }, "CSetDlg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string shown;
        QWidget* parent = nullptr;
        QTimer closer;
        closer.setInterval(10);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            QWidget* w = QApplication::activeModalWidget();
            if (!w || !w->isVisible() || !shown.empty()) return;
            shown = w->metaObject()->className();
            parent = w->parentWidget();
            if (auto* about = qobject_cast<CAboutDlg*>(w)) QTest::mouseClick(about->CloseButton(), Qt::LeftButton);
            else if (auto* set = qobject_cast<CSetDlg*>(w)) QTest::mouseClick(set->CloseButton(), Qt::LeftButton);
            else w->close();
        });
        closer.start();
        c.open();  // returns once the dialog is closed
        EXPECT_EQ(shown, c.dialog);
        EXPECT_EQ(parent, dlg.get());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// Picking a code from the box's list puts it into the box; picking the last item clears the
// history, in the box and in the settings file.
TEST_F(MainDlgTest, ClearingTheHistoryThroughTheBox) {
    ASSERT_TRUE(HistorySave(Settings().c_str(), "123456"));
    ASSERT_TRUE(HistorySave(Settings().c_str(), "127.0.0.1:5000"));
    auto dlg = MakeDlg();
    QComboBox* box = dlg->CastCodeBox();
    auto items = [box] {
        Texts t;
        for (int i = 0; i < box->count(); ++i) t.push_back(box->itemText(i).toStdString());
        return t;
    };
    // As the user does: the list opens and an item is clicked.
    auto pick = [box](int index) {
        box->showPopup();
        QAbstractItemView* view = box->view();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
        const QRect r = view->visualRect(box->model()->index(index, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
        ASSERT_TRUE(PumpUntil([view] { return !view->isVisible(); }));
    };
    ASSERT_EQ(items(), (Texts{"127.0.0.1:5000", "123456", kClearHistoryItem}));
    ASSERT_NO_FATAL_FAILURE(pick(1));
    EXPECT_EQ(box->currentText().toStdString(), "123456");
    EXPECT_EQ(items().size(), 3u);
    EXPECT_EQ(HistoryLoad(Settings().c_str()).size(), 2u);

    ASSERT_NO_FATAL_FAILURE(pick(2));
    EXPECT_EQ(items(), Texts{});
    EXPECT_EQ(box->currentText().toStdString(), "");
    EXPECT_EQ(HistoryLoad(Settings().c_str()), Texts{});
    EXPECT_EQ(ReadIni(Settings(), "History", "His_1"), "");
    dlg.reset();
    EXPECT_EQ(MakeDlg()->CastCodeBox()->count(), 0) << "the next start shows no history";
}

// What a person types into the cast-code box is what is called: the box completes nothing
// from the history (which stays in its list), and a box of blanks only is an empty one.
TEST_F(MainDlgTest, TheCastCodeBoxCallsWhatWasTyped) {
    const std::string longer = ControlCode() + ":9";  // the same receiver, another text
    ASSERT_TRUE(HistorySave(Settings().c_str(), longer.c_str()));
    auto dlg = MakeDlg();
    QComboBox* box = dlg->CastCodeBox();
    struct Case {
        const char* what;
        std::string typed;
        Texts notices;
        std::string newest;  // the history's newest entry afterwards
    } cases[] = {
        {"the start of a history entry", ControlCode(), {}, ControlCode()},
        {"blanks only", "   ", {"请输入投屏码！"}, ControlCode()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // As a person does: the box's text is selected and typed over on the keyboard.
        ASSERT_TRUE(Xdo("windowfocus --sync " + std::to_string(static_cast<unsigned long>(dlg->winId()))));
        ASSERT_TRUE(PumpUntil([&] { return dlg->isActiveWindow(); }));
        box->setFocus();
        box->lineEdit()->selectAll();
        ASSERT_TRUE(PumpUntil([box] { return box->lineEdit()->hasFocus(); }));
        ASSERT_TRUE(Xdo("type --delay 20 '" + c.typed + "'"));
        ASSERT_TRUE(PumpUntil([&] { return box->currentText().toStdString() == c.typed; }))
            << "the box shows " << box->currentText().toStdString();
        EXPECT_EQ(BoxesDuring([&] { Act(*dlg, CAVClientDlg::ACTION_CONNECT); }), c.notices);
        EXPECT_EQ(HistoryLoad(Settings().c_str()).front(), c.newest);
        if (dlg->ConnectState() == 0) continue;
        EXPECT_EQ(dlg->RemotePort(), m_control.Port());
        ASSERT_TRUE(WaitFor([&] { return dlg->IsConnected(); }));
        dlg->OnTimer(CAVClientDlg::TIMER_CALL_WAIT);
        Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
        ASSERT_EQ(dlg->ConnectState(), 0);
    }
    EXPECT_EQ(HistoryLoad(Settings().c_str()), (Texts{ControlCode(), longer}));
}

// Exit asks first. Confirmed while casting, the receiver is told to stop before the
// connection closes; cancelled, the cast goes on; confirmed while only connected, nothing is
// sent. A stop the receiver does not answer (held 3 s, or never) is tried once: leaving, its
// failed try ends it, and the program is gone within a second.
TEST_F(MainDlgTest, ExitTellsTheReceiverToStopWhenCasting) {
    enum StopAnswer { ANSWERED, HELD, NEVER };
    struct Case {
        const char* what;
        bool casting;
        int button;
        bool stopSent;
        bool ended;
        StopAnswer stop;
    } cases[] = {
        {"casting, cancelled", true, CMsgDlg::IDC_BTN2, false, false, ANSWERED},
        {"casting, confirmed", true, CMsgDlg::IDC_BTN1, true, true, ANSWERED},
        {"connected, confirmed", false, CMsgDlg::IDC_BTN1, false, true, ANSWERED},
        {"casting, confirmed, the stop held 3 s", true, CMsgDlg::IDC_BTN1, true, true, HELD},
        {"casting, confirmed, the stop never answered", true, CMsgDlg::IDC_BTN1, true, true, NEVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::ControlConfig prompt;
        prompt.mirrorPortText = std::to_string(m_base);
        m_control.Set(prompt);
        // A stop left to its reply limit would hold the end beyond kAtOnceMs. The owed stop
        // has the leaving time to go out: a loaded sanitizer build may not give its thread
        // the CPU within the program's own, so there it gets a patient one, still within
        // kAtOnceMs.
        auto dlg = MakeDlg(nullptr, kOutlastsSlowReceiver, kPatientLeaving);
        ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
        if (c.casting) {
            ASSERT_NO_FATAL_FAILURE(StartSharing(*dlg));
        }
        fakes::ControlConfig rx;
        rx.mirrorPortText = std::to_string(m_base);
        if (c.stop == NEVER) rx.silentAction = "Stop";
        if (c.stop == HELD)
            rx.beforeAnswer = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(3 * kAtOnceMs)); };
        m_control.Set(rx);
        LogCapture log;
        QElapsedTimer took;
        took.start();
        auto stops = [this] {
            std::vector<std::string> a = m_control.Actions();
            return std::count(a.begin(), a.end(), "Stop");
        };
        const auto before = stops();
        EXPECT_EQ(BoxesDuring([&] { dlg->OnExitCommand(); }, c.button), Texts{"是否退出软件？ [question]"});
        EXPECT_EQ(dlg->Ended(), c.ended);
        // The stop goes beside the end of the run; the teardown waits for it. The receiver
        // may read what was sent after the sender has given up waiting for the answer: what
        // it took is counted once it is done with every request.
        dlg.reset();
        const qint64 gone = took.elapsed();
        if (c.stopSent) {
            EXPECT_TRUE(WaitFor([&] { return stops() - before >= 1; }))
                << "the receiver was not told to stop; the log: " << ::testing::PrintToString(log.Lines());
        }
        ASSERT_TRUE(WaitFor([&] { return m_control.Idle(); }));
        EXPECT_EQ(stops() - before, c.stopSent ? 1 : 0);
        if (c.stop != ANSWERED) {
            printf("gone %lld ms after the exit: %s\n", static_cast<long long>(gone), c.what);
            EXPECT_LT(gone, kAtOnceMs);
            EXPECT_EQ(log.Count("is told to stop"), 1);
            EXPECT_TRUE(log.Contains("is not tried again: the program leaves"));
        }
        ASSERT_TRUE(WaitFor([&] { return m_control.Idle(); }));
    }
}

// An ending signal while the user has a box or a dialog open (each runs its own event loop)
// closes it and takes the exit road without asking: the run ends with the exit road's code.
TEST_F(MainDlgTest, EndingSignalClosesWhatIsOpenAndEnds) {
    struct Case {
        const char* what;
        int action;
        int sig;
    } cases[] = {{"exit question", CAVClientDlg::ACTION_EXIT, SIGTERM}, {"settings dialog", CAVClientDlg::ACTION_SETTINGS, SIGINT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDlg dlg(m_exe);
        dlg.DriveTimersByHand();
        bool opened = false, signalled = false, stuck = false;
        int ticksSince = 0;
        QTimer script;
        script.setInterval(10);
        QObject::connect(&script, &QTimer::timeout, [&] {
            if (!opened && dlg.isVisible()) {
                opened = true;
                QTimer::singleShot(0, &dlg, [&] { dlg.OnDuiAction(c.action); });
            } else if (!signalled && QApplication::activeModalWidget()) {
                signalled = true;
                raise(c.sig);
            } else if (signalled && ++ticksSince == 500) {
                // Still running 5 s on: ended here, so the test fails instead of hanging.
                stuck = true;
                if (auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget())) open->done(0);
                dlg.EndDialog(-1);
            }
        });
        script.start();
        EXPECT_EQ(dlg.DoModal(), CAVClientDlg::EXIT_NORMAL);
        script.stop();
        EXPECT_TRUE(signalled);
        EXPECT_FALSE(stuck);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// With recording on, the connection opens a file in "ts/" beside the executable, named by the
// moment it came up.
TEST_F(MainDlgTest, ConnectionRecordsIntoAFileNamedByItsTime) {
    {
        CQvIniFile ini;
        QvIniLoad(&ini, Settings().c_str());
        QvWriteProfileInt(&ini, "Config", "CaptureUpStream", 1);
        ASSERT_EQ(QvIniSave(Settings().c_str(), &ini), 0);
    }
    auto dlg = MakeDlg();
    const time_t before = time(nullptr);
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    const time_t after = time(nullptr);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(m_dir + "/ts")) files.push_back(e.path().filename());
    ASSERT_EQ(files.size(), 1u);
    bool named = false;
    for (time_t t = before; t <= after; ++t) named = named || files[0] == RecordingFileName(t);
    EXPECT_TRUE(named) << files[0];
    Act(*dlg, CAVClientDlg::ACTION_DISCONNECT);
}

// Teardown while an event's effect waits for the UI thread: the event was answered, the effect
// is dropped, and nothing runs on the dialog once it is torn down or deleted.
TEST_F(MainDlgTest, TeardownDropsEffectsStillWaitingForTheUiThread) {
    for (bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "dialog deleted" : "dialog torn down");
        auto dlg = MakeDlg();
        ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
        ASSERT_TRUE(WaitFor([&] { return dlg->VirtualCamera().IsVirtualCameraData(); }));
        AskSharingQuietly(*dlg);
        LogCapture log;
        // This (the UI) thread serves no events meanwhile: the effect waits.
        EXPECT_EQ(fakes::PostEventTo(EventAddress(), "/eventMirrorStart"), "HTTP/1.1 200 OK");
        EXPECT_EQ(dlg->PendingEffects(), 1);
        if (deleted) {
            dlg.reset();
        } else {
            dlg->OnDestroy();
            EXPECT_EQ(dlg->ConnectState(), 2) << "the mirror start came too late to act";
            EXPECT_EQ(dlg->PendingEffects(), 0);
            EXPECT_EQ(dlg->Terminal(), nullptr);
        }
        // The UI thread is free again: whatever was left behind would run now.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_FALSE(log.Contains("VIDEO: Will use"));
        EXPECT_FALSE(log.Contains("Send mirror Failed"));
    }
}

// Exit chosen while the notice of a mirror event's effect is open (the grabber's, for want of
// camera pictures): the notice closes, the run ends, and the event has been answered.
TEST_F(MainDlgTest, ExitWhileAMirrorEventsNoticeIsOpen) {
    TestDlg dlg(m_exe);
    dlg.DriveTimersByHand();
    dlg.VirtualCamera().SetSource("no-such-input", "", 0, 0);
    bool called = false, shared = false, exitAsked = false;
    QTimer script;
    script.setInterval(10);
    QObject::connect(&script, &QTimer::timeout, [&] {
        if (!dlg.isVisible()) return;
        if (!called) {
            called = true;
            Type(dlg, ControlCode());
            dlg.OnDuiAction(CAVClientDlg::ACTION_CONNECT);
            return;
        }
        if (dlg.ConnectState() == 1) {
            if (dlg.IsConnected()) dlg.OnTimer(CAVClientDlg::TIMER_CALL_WAIT);
            return;
        }
        if (dlg.ConnectState() == 2 && !shared) {
            shared = true;
            dlg.OnDuiAction(CAVClientDlg::ACTION_START_SHARING);
            return;
        }
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<CMsgDlg*>(w);
            if (!box || !box->isVisible()) continue;
            if (box->Text() == QStringLiteral("是否退出软件？")) {
                QTest::mouseClick(box->Button(CMsgDlg::IDC_BTN1), Qt::LeftButton);
                return;
            }
            if (!exitAsked && box->Text() == QStringLiteral("采集驱动注册失败，将使用低性能模式!")) {
                exitAsked = true;
                // From the tray or the toolbar, while the notice waits for its answer.
                QTimer::singleShot(0, &dlg, [&] { dlg.OnDuiAction(CAVClientDlg::ACTION_EXIT); });
                return;
            }
        }
    });
    script.start();
    dlg.DoModal();
    script.stop();
    EXPECT_TRUE(exitAsked);
    EXPECT_TRUE(dlg.Ended());
    EXPECT_EQ(m_control.EventAnswers(1, kPatientWaitMs), Texts{"HTTP/1.1 200 OK"});
    EXPECT_EQ(VisibleMsgBox(), nullptr);
}

// A failed cloud login at start tells the user and ends the dialog.
TEST_F(MainDlgTest, FailedCloudLoginEndsTheDialog) {
    struct Case {
        std::function<void()> setup;
        const char* notice;
    } cases[] = {
        {[] {
             fakes::CloudConfig c;
             c.mode = fakes::CloudConfig::REFUSE;
             s_cloud->Set(c);
         },
         "设备启动错误,请重启!"},
        {[] { setenv("QV_CLOUD_HOST", "127.0.0.1:1", 1); }, "服务器无法连接,请确认网络是否正常!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        c.setup();
        TestDlg dlg(m_exe);
        dlg.DriveTimersByHand();
        EXPECT_EQ(BoxesDuring([&] {
                      EXPECT_TRUE(dlg.OnInitDialog());
                      EXPECT_TRUE(PumpUntil([&] { return dlg.Ended(); }));
                  }),
                  Texts{c.notice});
        EXPECT_FALSE(dlg.isVisible()) << "the window shows only once logged in";
        setenv("QV_CLOUD_HOST", s_cloud->HostSpec().c_str(), 1);
        s_cloud->Set(fakes::CloudConfig());
    }
}

// The window drags by its free areas with the real pointer (the press lands on the skinned
// face first): in the idle layout the band left of the buttons; once connected, the band's
// left part and top edge. A press on a button does not drag.
TEST_F(MainDlgTest, DragsByTheFreeAreasOfEitherLayout) {
    auto dlg = MakeDlg();
    auto drag = [&](QPoint from, QPoint by) {
        const QPoint g = dlg->mapToGlobal(from);
        const QPoint before = dlg->pos();
        Xdo("mousemove --sync " + std::to_string(g.x()) + " " + std::to_string(g.y()) + " mousedown 1");
        EXPECT_TRUE(PumpUntil([] { return QGuiApplication::mouseButtons() == Qt::LeftButton; })) << "the press";
        for (int i = 1; i <= 4; ++i) {
            const QPoint at = g + by * i / 4;
            Xdo("mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()));
        }
        Xdo("mouseup 1");
        // Qt has taken the release, and with it every move that came before it; a window that
        // follows the pointer has been moved by then.
        EXPECT_TRUE(PumpUntil([] { return QGuiApplication::mouseButtons() == Qt::NoButton; })) << "the release";
        return dlg->pos() - before;
    };
    EXPECT_EQ(drag({100, 70}, {40, 30}), QPoint(40, 30)) << "idle: the band's left part";
    EXPECT_EQ(drag({400, 50}, {-30, 20}), QPoint(-30, 20)) << "idle: the band right of it";
    EXPECT_EQ(drag({246, 235}, {30, 30}), QPoint(0, 0)) << "the connect button";
    ASSERT_NO_FATAL_FAILURE(Connect(*dlg));
    EXPECT_EQ(drag({100, 90}, {20, -20}), QPoint(20, -20)) << "connected: the band's left part";
    EXPECT_EQ(drag({300, 10}, {-20, 20}), QPoint(-20, 20)) << "connected: the top edge";
    EXPECT_EQ(drag({265, 50}, {30, 30}), QPoint(0, 0)) << "the start-sharing button";
}
