// The windows as a desktop with a window manager meets them: a private X display with
// Openbox (Debian package openbox) running on it, the windows' states read from the X
// server with xprop and the user's clicks made with xdotool.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "AVClient.h"
#include "BorderlessDlg.h"
#include "DialogTestUtil.h"
#include "FloatDlg.h"
#include "MsgDlg.h"
#include "RunCommand.h"
#include "SetDlg.h"
#include "WaitFor.h"
#include "WndShadow.h"

extern char** environ;

namespace {

pid_t Spawn(std::vector<std::string> args, int outFd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 3);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void End(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// A display of the tests' own with a window manager on it; the tests' application is made
// on it. Without Xvfb or Openbox every test here is skipped, saying which is missing.
class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (RunCommand("command -v Xvfb").empty()) return Missing("Xvfb");
        if (RunCommand("command -v openbox").empty()) return Missing("openbox (Debian package openbox)");
        int fds[2];
        if (pipe(fds) != 0) return Missing("a pipe");
        m_xvfb = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, fds[1]);
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (m_xvfb <= 0 || number.empty()) return Missing("a display from Xvfb");
        setenv("DISPLAY", (":" + number).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        int answers = -1;
        if (!WaitFor([&] { return RunCommand("xdpyinfo >/dev/null 2>&1", &answers), answers == 0; }, 10000))
            return Missing("an answer from the Xvfb display :" + number);
        m_wm = Spawn({"openbox", "--sm-disable"});
        // The window manager is there once it has loaded its theme and published the desktop.
        if (m_wm <= 0 || !WaitFor([] {
                const std::string root = RunCommand("xprop -root _OB_THEME _NET_WORKAREA _NET_CLIENT_LIST_STACKING");
                return root.find("not found") == std::string::npos && root.find("no such") == std::string::npos;
            }, 10000))
            return Missing("a running openbox");
        g_ready = true;
    }
    void TearDown() override {
        End(m_wm);
        End(m_xvfb);
    }
    static bool g_ready;
    static std::string g_missing;

private:
    void Missing(const std::string& what) { g_missing = what; }
    pid_t m_xvfb = -1;
    pid_t m_wm = -1;
};
bool DesktopEnvironment::g_ready = false;
std::string DesktopEnvironment::g_missing;
[[maybe_unused]] auto* const g_desktop = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

std::string Hex(QWidget* w) { return std::to_string(static_cast<unsigned long>(w->winId())); }

// The window's _NET_WM_STATE as xprop prints it.
std::string NetWmState(QWidget* w) { return RunCommand("xprop -id " + Hex(w) + " _NET_WM_STATE"); }

// The window the window manager has made active.
unsigned long ActiveWindow() {
    const std::string out = RunCommand("xprop -root _NET_ACTIVE_WINDOW");
    const size_t at = out.find("0x");
    return at == std::string::npos ? 0 : std::stoul(out.substr(at), nullptr, 16);
}

// Mapped, framed and placed by the window manager (it has written the window's state).
bool Managed(QWidget* w) {
    return QTest::qWaitForWindowExposed(w) &&
           WaitFor([w] { return RunCommand("xprop -id " + Hex(w) + " _NET_FRAME_EXTENTS").find(" = ") != std::string::npos; });
}

class WindowManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DesktopEnvironment::g_ready) GTEST_SKIP() << "no desktop: missing " << DesktopEnvironment::g_missing;
        ASSERT_NE(TestApp(), nullptr);
    }
};

struct NoActions : CDuiActionTarget {
    void OnDuiAction(int) override {}
};

// A person clicks this widget with the real pointer.
bool ClickWithPointer(QWidget* w) {
    const QPoint c = w->mapToGlobal(w->rect().center());
    return Xdo("mousemove --sync " + std::to_string(c.x()) + " " + std::to_string(c.y()) + " click 1");
}

}  // namespace

// One program, one taskbar entry: the shadow and the floating toolbar are listed by neither
// the taskbar nor the pager, also once shown again; the main window is.
TEST_F(WindowManagerTest, ShadowAndToolbarSkipTaskbarAndPager) {
    CBorderlessDlg main;
    main.setWindowTitle(QStringLiteral("main"));
    main.resize(490, 315);
    main.move(200, 200);
    CWndShadow::Initialize();
    CWndShadow shadow;
    main.show();
    ASSERT_TRUE(Managed(&main));
    shadow.Create(&main);
    NoActions actions;
    CFloatDlg bar(&actions);
    bar.show();
    ASSERT_NE(shadow.Window(), nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first showing" : "shown again");
        ASSERT_TRUE(WaitFor([&] { return shadow.Window()->isVisible(); }));
        for (QWidget* w : {shadow.Window(), static_cast<QWidget*>(&bar)}) {
            SCOPED_TRACE(w->objectName().toStdString());
            ASSERT_TRUE(Managed(w));
            EXPECT_TRUE(WaitFor([w] {
                const std::string state = NetWmState(w);
                return state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
                       state.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
            }, 2000)) << NetWmState(w);
        }
        EXPECT_EQ(NetWmState(&main).find("SKIP"), std::string::npos) << NetWmState(&main);
        main.hide();
        bar.hide();
        QTest::qWait(50);
        main.show();
        bar.show();
        ASSERT_TRUE(Managed(&main));
    }
}

// The update question is on top of everything and modal to nothing: whatever the program
// opens modally meanwhile (the settings, a notice), the person can still answer it with a
// click, and the window that was opened works once it is answered.
TEST_F(WindowManagerTest, QuestionStaysAnswerableWhateverOpensAfterIt) {
    struct Case {
        const char* what;
        std::function<void()> open;  // runs modally until closed
    } cases[] = {
        {"settings", [] {
             CSetDlg dlg;
             dlg.exec();
         }},
        {"notice", [] { ShowMsgBox("notice", "提示", 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool openedShown = false, answeredWhileOpen = false;
        QTimer::singleShot(0, [&] {
            OnceShown([] { return VisibleQuestionBox(); }, [&](QMessageBox*) { QTimer::singleShot(0, c.open); });
        });
        // Once the modal window shows over the question: a person clicks No, then closes the
        // window that was opened.
        OnceShown(
            [] {
                QWidget* modal = QApplication::activeModalWidget();
                QMessageBox* q = VisibleQuestionBox();
                return modal && q && modal != q && QTest::qWaitForWindowExposed(modal) ? modal : nullptr;
            },
            [&](QWidget* modal) {
                openedShown = true;
                // What the person sees (kept in the build tree's screenshots/dialogs/).
                const QString shot = QStringLiteral(QV_SCREENSHOT_DEFAULT_DIR "/question-over-%1.png").arg(c.what);
                QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DEFAULT_DIR));
                GrabScreen(QRect(0, 0, 1280, 1024)).save(shot);
                QMessageBox* question = VisibleQuestionBox();
                EXPECT_TRUE(ClickWithPointer(question->button(QMessageBox::No)));
                answeredWhileOpen = WaitFor([] {
                    QCoreApplication::processEvents();
                    return VisibleQuestionBox() == nullptr;
                }, 3000);
                // Never hang the test: a question that did not take the click is closed.
                if (QMessageBox* still = VisibleQuestionBox()) still->done(QMessageBox::Yes);
                if (auto* box = qobject_cast<CMsgDlg*>(modal))
                    EXPECT_TRUE(ClickWithPointer(box->Button(CMsgDlg::IDC_BTN3)));
                else if (auto* set = qobject_cast<CSetDlg*>(modal))
                    EXPECT_TRUE(ClickWithPointer(set->CloseButton()));
            });
        const bool yes = AskYesNoBox("a new version is out; install it?", "update");
        EXPECT_TRUE(openedShown);
        EXPECT_TRUE(answeredWhileOpen) << "the click on No did not reach the question";
        EXPECT_FALSE(yes);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the opened window took its click and closed";
    }
}
