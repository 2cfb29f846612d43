// The windows as a desktop with a window manager meets them: a private X display with
// Openbox (Debian package openbox) running on it, the windows' states read from the X
// server with xprop and the user's clicks made with xdotool.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "AVClient.h"
#include "AVClientDlg.h"
#include "BorderlessDlg.h"
#include "DialogTestUtil.h"
#include "FakeServers.h"
#include "FloatDlg.h"
#include "LogCapture.h"
#include "MsgDlg.h"
#include "OnlineUpdate.h"
#include "RunCommand.h"
#include "SetDlg.h"
#include "WaitFor.h"
#include "WindowManagerSync.h"
#include "WndShadow.h"

namespace {

// Started as a child that ends with the test program, however that ends: no display or
// window manager of the tests' is left behind.
pid_t Spawn(std::vector<std::string> args, int outFd = -1) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        if (outFd >= 0) dup2(outFd, 3);
        execvp(argv[0], argv.data());
        _exit(127);
    }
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
        m_xvfb = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-noreset", "-nolisten", "tcp"}, fds[1]);
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (m_xvfb <= 0 || number.empty()) return Missing("a display from Xvfb");
        setenv("DISPLAY", (":" + number).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        int answers = -1;
        if (!WaitFor([&] { return RunCommand("xdpyinfo >/dev/null 2>&1", &answers), answers == 0; }, kPatientWaitMs))
            return Missing("an answer from the Xvfb display :" + number);
        m_wm = Spawn({"openbox", "--sm-disable"});
        // The window manager is there once it has loaded its theme and published the desktop.
        if (m_wm <= 0 || !WaitFor([] {
                const std::string root = RunCommand("xprop -root _OB_THEME _NET_WORKAREA _NET_CLIENT_LIST_STACKING");
                return root.find("not found") == std::string::npos && root.find("no such") == std::string::npos;
            }, kPatientWaitMs))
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

// The window as xprop and xdotool take it.
std::string WinIdArg(QWidget* w) { return std::to_string(static_cast<unsigned long>(w->winId())); }

// The window's _NET_WM_STATE as xprop prints it.
std::string NetWmState(QWidget* w) { return RunCommand("xprop -id " + WinIdArg(w) + " _NET_WM_STATE"); }

// The window the window manager has made active.
unsigned long ActiveWindow() {
    const std::string out = RunCommand("xprop -root _NET_ACTIVE_WINDOW");
    const size_t at = out.find("0x");
    return at == std::string::npos ? 0 : std::stoul(out.substr(at), nullptr, 16);
}

// Mapped, framed and placed by the window manager (it has written the window's state).
bool Managed(QWidget* w) {
    return QTest::qWaitForWindowExposed(w) &&
           WaitFor([w] { return RunCommand("xprop -id " + WinIdArg(w) + " _NET_FRAME_EXTENTS").find(" = ") != std::string::npos; });
}

// Shown and managed as the program's main window, which the dialogs belong to.
bool ShowAsTheProgramWindow(CBorderlessDlg& program) {
    program.setWindowTitle(QStringLiteral("program"));
    program.resize(490, 315);
    program.move(100, 100);
    program.show();
    if (!Managed(&program)) return false;
    QvSetProgramWindow(&program);
    return true;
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
            }, kPatientWaitMs)) << NetWmState(w);
        }
        EXPECT_EQ(NetWmState(&main).find("SKIP"), std::string::npos) << NetWmState(&main);
        main.hide();
        bar.hide();
        // Shown again only once the window manager has let them go.
        ASSERT_TRUE(WindowManagerRoundTrip(kPatientWaitMs));
        main.show();
        bar.show();
        ASSERT_TRUE(Managed(&main));
    }
}

// The update question is on top of everything and modal to nothing: whatever the program
// opens modally meanwhile (the settings, a notice), the person can still answer it with a
// click.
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
        // Once the modal window shows over the question: a person clicks No; then the window
        // that was opened is closed.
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
                }, kPatientWaitMs);
                // Never hang the test: a question that did not take the click is closed.
                if (QMessageBox* still = VisibleQuestionBox()) still->done(QMessageBox::Yes);
                static_cast<QDialog*>(modal)->reject();
            });
        const int yes = AskAndWait("a new version is out; install it?", "update");
        EXPECT_TRUE(openedShown);
        EXPECT_TRUE(answeredWhileOpen) << "the click on No did not reach the question";
        EXPECT_EQ(yes, 0);
    }
}

// The same when the modal window was open before the question came: the question belongs to
// the program's window, which that modal window blocks, and still takes a person's click and
// Enter, whichever answer it is given (Yes and Enter once it has stood there a moment, with
// the focus for Enter).
TEST_F(WindowManagerTest, QuestionStaysAnswerableWhateverWasOpenBeforeIt) {
    CBorderlessDlg program;
    ASSERT_TRUE(ShowAsTheProgramWindow(program));
    QuestionClock clock;
    struct Case {
        const char* what;
        std::function<void()> open;  // runs modally until closed
        const char* answer;          // "yes", "no" (clicked) or "enter"
        int expected;
    } cases[] = {
        {"settings, Yes clicked", [&] {
             CSetDlg dlg(&program);
             dlg.exec();
         }, "yes", 1},
        {"notice, No clicked", [] { ShowMsgBox("notice", "提示", 0); }, "no", 0},
        {"notice, Enter", [] { ShowMsgBox("notice", "提示", 0); }, "enter", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = std::make_shared<int>(-1);
        bool asked = false, answeredWhileOpen = false;
        // Once the modal window shows, the question comes; once that shows, the person answers.
        OnceShown(
            [] {
                QWidget* modal = QApplication::activeModalWidget();
                return modal && QTest::qWaitForWindowExposed(modal) ? modal : nullptr;
            },
            [&](QWidget* modal) {
                asked = true;
                OpenYesNoBox("a new version is out; install it?", "update", [answer](bool yes) { *answer = yes ? 1 : 0; });
                QMessageBox* question = VisibleQuestionBox();
                ASSERT_NE(question, nullptr);
                ASSERT_TRUE(Managed(question));
                ASSERT_TRUE(WindowManagerRoundTrip(kPatientWaitMs));
                if (std::string(c.answer) == "enter") {
                    EXPECT_TRUE(Xdo("windowactivate --sync " + WinIdArg(question)));
                    EXPECT_TRUE(QTest::qWaitFor([&] { return question->isActiveWindow(); }, kPatientWaitMs));
                    clock.Advance(kQuestionSteadyMs);
                    EXPECT_TRUE(Xdo("key --window " + WinIdArg(question) + " Return"));
                } else {
                    clock.Advance(kQuestionSteadyMs);
                    QWidget* button = question->button(std::string(c.answer) == "yes" ? QMessageBox::Yes : QMessageBox::No);
                    EXPECT_TRUE(ClickWithPointer(button));
                }
                answeredWhileOpen = QTest::qWaitFor([&] { return *answer >= 0; }, kPatientWaitMs);
                // Never hang the test: a question that did not take the answer is closed.
                if (QMessageBox* still = VisibleQuestionBox()) still->done(QMessageBox::No);
                static_cast<QDialog*>(modal)->reject();
            });
        c.open();
        EXPECT_TRUE(asked);
        EXPECT_TRUE(answeredWhileOpen) << "the answer did not reach the question";
        EXPECT_EQ(*answer, answeredWhileOpen ? c.expected : 0);
        ASSERT_TRUE(QTest::qWaitFor([] { return VisibleQuestionBox() == nullptr; }, kPatientWaitMs));
    }
    QvSetProgramWindow(nullptr);
}

// The question comes while the person types into a box of the program's that has the focus:
// it does not take the focus from that box, so the key the person meant for the box goes
// there, whichever key would answer the question (its default Yes takes Enter and Space, its
// Yes takes Y); the question waits, and is answered once the person turns to it.
TEST_F(WindowManagerTest, AKeyMeantForTheBoxTypedInDoesNotAnswerTheQuestion) {
    CBorderlessDlg program;
    ASSERT_TRUE(ShowAsTheProgramWindow(program));
    struct Case {
        const char* key;    // as xdotool names it
        const char* typed;  // what the box's field holds after it
        int returns;        // Enter pressed in the field
    } cases[] = {{"y", "y", 0}, {"Return", "", 1}, {"space", " ", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        LogCapture log;
        QDialog box(&program);
        box.setWindowTitle(QStringLiteral("typing"));
        auto* field = new QLineEdit(&box);
        int returns = 0;
        QObject::connect(field, &QLineEdit::returnPressed, [&] { ++returns; });
        auto answer = std::make_shared<int>(-1);
        bool keyWentToTheBox = false, answeredByTheKey = false, answeredLater = false;
        OnceShown(
            [&]() -> QDialog* {
                return box.isVisible() && Managed(&box) && Xdo("windowactivate --sync " + WinIdArg(&box)) &&
                               WaitFor([&] { return ActiveWindow() == box.winId(); })
                           ? &box
                           : nullptr;
            },
            [&](QDialog*) {
                field->setFocus();
                OpenYesNoBox("a new version is out; install it?", "update", [answer](bool yes) { *answer = yes ? 1 : 0; });
                QMessageBox* question = VisibleQuestionBox();
                ASSERT_NE(question, nullptr);
                ASSERT_TRUE(Managed(question));
                ASSERT_TRUE(WindowManagerRoundTrip(kPatientWaitMs));
                // Typed to whatever has the focus, as a person's keyboard does.
                EXPECT_TRUE(Xdo(std::string("key ") + c.key));
                keyWentToTheBox = QTest::qWaitFor(
                    [&] { return *answer >= 0 || (field->text() == c.typed && returns == c.returns); },
                    kPatientWaitMs) && *answer < 0;
                answeredByTheKey = *answer >= 0;
                // The person turns to the question and answers it (the pointer comes from
                // elsewhere: xdotool waits for a move to a place it is at already).
                Xdo("mousemove 0 0");
                if (!answeredByTheKey && ClickWithPointer(question->button(QMessageBox::No)))
                    answeredLater = QTest::qWaitFor([&] { return *answer >= 0; }, kPatientWaitMs);
                if (QMessageBox* still = VisibleQuestionBox()) still->done(QMessageBox::No);
                box.reject();
            });
        box.exec();
        EXPECT_FALSE(answeredByTheKey) << "the key answered the question " << (*answer == 1 ? "Yes" : "No");
        EXPECT_TRUE(keyWentToTheBox) << "the field holds \"" << field->text().toStdString() << "\"";
        EXPECT_TRUE(answeredLater);
        EXPECT_EQ(*answer, 0);
        // The log tells what answered it, and that no key had reached it.
        EXPECT_EQ(log.Count("answered No by a click on No"), 1) << ::testing::PrintToString(log.Lines());
        ASSERT_TRUE(QTest::qWaitFor([] { return VisibleQuestionBox() == nullptr; }, kPatientWaitMs));
    }
    QvSetProgramWindow(nullptr);
}

namespace {

// The windows from the bottom of the stack to its top, as the window manager has them.
std::vector<unsigned long> Stacking() {
    std::vector<unsigned long> ids;
    const std::string out = RunCommand("xprop -root _NET_CLIENT_LIST_STACKING");
    for (size_t at = out.find("0x"); at != std::string::npos; at = out.find("0x", at + 2))
        ids.push_back(std::stoul(out.substr(at), nullptr, 16));
    return ids;
}

bool Above(QWidget* upper, QWidget* lower) {
    const std::vector<unsigned long> s = Stacking();
    auto u = std::find(s.begin(), s.end(), static_cast<unsigned long>(upper->winId()));
    auto l = std::find(s.begin(), s.end(), static_cast<unsigned long>(lower->winId()));
    return u != s.end() && l != s.end() && u > l;
}

// A plain window of the program at this place, shown, managed and made active.
std::unique_ptr<QWidget> ActiveWindowAt(QRect geometry) {
    auto w = std::make_unique<QWidget>();
    w->setWindowTitle(QStringLiteral("active"));
    w->setGeometry(geometry);
    w->show();
    if (!Managed(w.get()) || !Xdo("windowactivate --sync " + WinIdArg(w.get())) ||
        !WaitFor([&] { return ActiveWindow() == w->winId(); }))
        return nullptr;
    return w;
}

}  // namespace

// Shown and made topmost where it stands, at its size, and the active window stays active:
// a window not shown yet, and one shown below the active window.
TEST_F(WindowManagerTest, ShowTopmostNeitherMovesSizesNorActivates) {
    for (bool shownBefore : {false, true}) {
        SCOPED_TRACE(shownBefore ? "shown before" : "hidden before");
        auto active = ActiveWindowAt(QRect(100, 100, 500, 400));
        ASSERT_NE(active, nullptr);
        QWidget w;
        w.setWindowTitle(QStringLiteral("topmost"));
        w.setGeometry(300, 250, 240, 160);
        if (shownBefore) {
            w.show();
            ASSERT_TRUE(Managed(&w));
            ASSERT_TRUE(Xdo("windowactivate --sync " + WinIdArg(active.get())));
            ASSERT_TRUE(WaitFor([&] { return ActiveWindow() == active->winId() && Above(active.get(), &w); }));
        }
        const QRect before = w.geometry();
        QvShowTopmost(&w);
        ASSERT_TRUE(Managed(&w));
        EXPECT_TRUE(WaitFor([&] { return NetWmState(&w).find("_NET_WM_STATE_ABOVE") != std::string::npos; }))
            << NetWmState(&w);
        EXPECT_TRUE(WaitFor([&] { return Above(&w, active.get()); }));
        ASSERT_TRUE(WindowManagerRoundTrip(kPatientWaitMs)) << "the window manager's answers to the showing";
        EXPECT_EQ(w.geometry(), before);
        EXPECT_EQ(ActiveWindow(), active->winId());
        EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    }
}

// A window minimised, or only behind another, comes back in its normal size, on top and
// active.
TEST_F(WindowManagerTest, BringWindowToFrontRaisesAndActivates) {
    for (bool minimised : {true, false}) {
        SCOPED_TRACE(minimised ? "minimised" : "behind another");
        QWidget own;
        own.setWindowTitle(QStringLiteral("own"));
        own.setGeometry(200, 200, 300, 200);
        own.show();
        ASSERT_TRUE(Managed(&own));
        auto other = ActiveWindowAt(QRect(150, 150, 500, 400));
        ASSERT_NE(other, nullptr);
        if (minimised) {
            own.showMinimized();
            ASSERT_TRUE(WaitFor([&] { return NetWmState(&own).find("_NET_WM_STATE_HIDDEN") != std::string::npos; }));
        }
        BringWindowToFront(&own);
        // Each of these comes in on its own: the window manager activates, raises and
        // deiconifies the window in an order of its own, and Qt takes the window's state
        // from the window manager's property changes once it reads them (before that it
        // may still hold the minimised state it read while the window was iconic).
        auto settles = [](const std::function<bool()>& pred) { return QTest::qWaitFor(pred, kPatientWaitMs); };
        EXPECT_TRUE(settles([&] { return ActiveWindow() == own.winId(); })) << "active: " << ActiveWindow();
        EXPECT_TRUE(settles([&] { return Above(&own, other.get()); }));
        EXPECT_TRUE(settles([&] { return !own.isMinimized(); })) << "Qt keeps the window minimised";
        EXPECT_TRUE(settles([&] { return NetWmState(&own).find("_NET_WM_STATE_HIDDEN") == std::string::npos; }))
            << NetWmState(&own);
    }
}

namespace {

// One property of the window as xprop prints it (at most its first 64 bytes).
std::string Prop(QWidget* w, const char* name) {
    return RunCommand("xprop -len 64 -f _NET_WM_ICON 32c -id " + WinIdArg(w) + " " + name);
}

std::string Hex(unsigned long id) {
    char text[32];
    snprintf(text, sizeof(text), "0x%lx", id);
    return text;
}

}  // namespace

// A notice, the settings dialog and the update question belong to the program's window while
// it is shown: each is transient for it and has no taskbar entry of its own. With no window of
// the program shown (all in the tray) each stands alone with the program's icon on its entry,
// and the program's title (the question keeps its caption, which names the program).
TEST_F(WindowManagerTest, NoticesAndSettingsBelongToTheProgramsWindow) {
    char dir[] = "/tmp/qv-wm-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    CAVClientDlg program(nullptr, nullptr, std::string(dir) + "/castsender");
    program.setWindowTitle(QStringLiteral("Desktop sharing"));
    program.setWindowIcon(QIcon(QvResPixmap(128)));
    program.setGeometry(150, 150, 490, 315);
    const char* kCaption = "晴岚远帆投屏-发现新版本";
    auto question = [&] { AskAndWait("a new version is out; install it?", kCaption); };
    struct Case {
        const char* what;
        bool programShown;
        std::function<void()> open;  // runs (modally) until closed
        const char* dialog;
        const char* aloneTitle;  // the title it shows when it stands alone
    } cases[] = {
        {"notice, window shown", true, [] { ShowMsgBox("notice", "提示", 0); }, "CMsgDlg", ""},
        {"settings, window shown", true, [&] { program.OnDuiAction(CAVClientDlg::ACTION_SETTINGS); }, "CSetDlg", ""},
        {"update question, window shown", true, question, "QMessageBox", ""},
        {"notice, in the tray", false, [] { ShowMsgBox("notice", "提示", 0); }, "CMsgDlg", "Desktop sharing"},
        {"settings, in the tray", false, [&] { program.OnDuiAction(CAVClientDlg::ACTION_SETTINGS); }, "CSetDlg",
         "Desktop sharing"},
        {"update question, in the tray", false, question, "QMessageBox", kCaption},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.programShown) {
            program.show();
            ASSERT_TRUE(Managed(&program));
        } else {
            program.hide();
        }
        std::string shown, transientFor, name, state, icon;
        OnceShown(
            [] {
                QWidget* modal = QApplication::activeModalWidget();
                if (!modal) modal = VisibleQuestionBox();
                return modal && Managed(modal) ? modal : nullptr;
            },
            [&](QWidget* modal) {
                shown = modal->metaObject()->className();
                // The window manager has taken the state the window asked for.
                WaitFor([&] { return !c.programShown || Prop(modal, "_NET_WM_STATE").find("SKIP_TASKBAR") != std::string::npos; });
                transientFor = Prop(modal, "WM_TRANSIENT_FOR");
                name = Prop(modal, "_NET_WM_NAME");
                state = Prop(modal, "_NET_WM_STATE");
                icon = Prop(modal, "_NET_WM_ICON");
                QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DEFAULT_DIR));
                GrabScreen(QRect(0, 0, 1280, 1024))
                    .save(QStringLiteral(QV_SCREENSHOT_DEFAULT_DIR "/owner-%1.png").arg(QString::fromUtf8(c.what).replace(' ', '-').remove(',')));
                static_cast<QDialog*>(modal)->done(QMessageBox::No);
            });
        c.open();
        EXPECT_EQ(shown, c.dialog);
        const bool transientForProgram = transientFor.find(Hex(program.winId())) != std::string::npos;
        const bool skipsTaskbar = state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
        if (c.programShown) {
            EXPECT_TRUE(transientForProgram) << transientFor << " program " << Hex(program.winId());
            EXPECT_TRUE(skipsTaskbar) << state;
        } else {
            EXPECT_FALSE(transientForProgram) << transientFor;
            EXPECT_FALSE(skipsTaskbar) << state;
            EXPECT_NE(name.find("\"" + std::string(c.aloneTitle) + "\""), std::string::npos) << name;
            const std::string programIcon = Prop(&program, "_NET_WM_ICON");
            EXPECT_EQ(icon.substr(icon.find('=') + 1), programIcon.substr(programIcon.find('=') + 1)) << icon;
        }
    }
    std::filesystem::remove_all(dir);
}

namespace {

// The program as a person meets it: the controller dialog with its skin, logged in by the
// fake cloud, and the fake update server offering a newer version whose installer leaves a
// mark when it runs. The update question times its answers on the test's clock, which stands
// still until the test moves it on: what a person does on it happens at once after it came.
class UpdateQuestionTest : public WindowManagerTest {
protected:
    void SetUp() override {
        WindowManagerTest::SetUp();
        if (IsSkipped()) return;
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(m_cloud.Start());
        setenv("QV_CLOUD_HOST", m_cloud.HostSpec().c_str(), 1);
        ASSERT_TRUE(m_update.Start());
        setenv("QV_UPDATE_SERVER", m_update.HostSpec().c_str(), 1);
        m_update.SetFile(kUpdateVersionFile, "999.0");
        m_update.SetFile(kUpdateInfoFile, "1. 连接更快\r\n2. 画面更清晰\r\n3. 修正了断开连接后的提示");
        char dir[] = "/tmp/qv-wm-update-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_update.SetFile(kUpdateInstallerFile, "#!/bin/sh\necho ran > '" + Installed() + "'\n");
    }
    void TearDown() override {
        m_update.Stop();
        m_cloud.Stop();
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }

    std::string Installed() const { return m_dir + "/installer-ran"; }
    // The program started: logged in, its window shown and managed.
    std::unique_ptr<CAVClientDlg> Start() {
        auto dlg = std::make_unique<CAVClientDlg>(nullptr, nullptr, m_dir + "/castsender");
        dlg->DriveTimersByHand();
        if (!dlg->OnInitDialog() || !QTest::qWaitFor([&] { return dlg->isVisible(); }, kPatientWaitMs)) return nullptr;
        return dlg;
    }
    // The update question once it shows, managed, with whatever the window manager did to it
    // taken in; null when it does not come.
    static QMessageBox* QuestionShown() {
        QMessageBox* question = nullptr;
        if (!QTest::qWaitFor([&] { return (question = VisibleQuestionBox()) != nullptr; }, kPatientWaitMs) ||
            !Managed(question) || !WindowManagerRoundTrip(kPatientWaitMs))
            return nullptr;
        return question;
    }
    // What the screen shows now, kept in the build tree's screenshots/dialogs/.
    static void Keep(const char* name) {
        QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DEFAULT_DIR));
        GrabScreen(QRect(0, 0, 1280, 1024)).save(QStringLiteral(QV_SCREENSHOT_DEFAULT_DIR "/%1.png").arg(name));
    }
    // The update's answer as the update thread logs it.
    static bool UpdateEnded(LogCapture& log, int code) {
        return QTest::qWaitFor([&] { return log.Count("softwareUpdate.ret=" + std::to_string(code)) == 1; }, kPatientWaitMs);
    }

    fakes::FakeCloud m_cloud;
    fakes::FakeUpdateServer m_update;
    QuestionClock m_clock;
    std::string m_dir;
};

}  // namespace

// The question comes centred over the window, its Yes where the cast-code box is, the first
// place a new user clicks: a click meant for the box as the question appears never answers
// it, however it is made; the program goes on, and a click on No answers at once.
TEST_F(UpdateQuestionTest, AClickMeantForTheCastCodeBoxDoesNotAnswerIt) {
    struct Case {
        const char* what;
        const char* act;  // xdotool, the pointer on the cast-code box
    } cases[] = {
        {"a click", "click 1"},
        {"a double click", "click --repeat 2 --delay 80 1"},
        {"a click, then Return", "click 1 key Return"},
    };
    int answered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto dlg = Start();
        ASSERT_NE(dlg, nullptr);
        QMessageBox* question = QuestionShown();
        ASSERT_NE(question, nullptr);
        const QPoint box = dlg->CastCodeBox()->mapToGlobal(dlg->CastCodeBox()->rect().center());
        QWidget* yes = question->button(QMessageBox::Yes);
        const QRect yesRect(yes->mapToGlobal(QPoint(0, 0)), yes->size());
        ASSERT_TRUE(yesRect.contains(box)) << "Yes at " << yesRect.x() << "," << yesRect.y() << " " << yesRect.width() << "x"
                                           << yesRect.height() << ", the box's middle at " << box.x() << "," << box.y();
        if (std::string(c.what) == "a click") Keep("update-question-over-the-window");
        // The pointer comes from elsewhere: xdotool waits for a move to a place it is at already.
        Xdo("mousemove 0 0");
        ASSERT_TRUE(Xdo("mousemove --sync " + std::to_string(box.x()) + " " + std::to_string(box.y()) + " " + c.act));
        // What reached the question was turned away, and nothing answered it.
        QPointer<QMessageBox> still(question);
        EXPECT_TRUE(QTest::qWaitFor([&] { return log.Count("takes no answer from a click on Yes") >= 1 || !still; },
                                    kPatientWaitMs));
        ASSERT_TRUE(WindowManagerRoundTrip(kPatientWaitMs));
        QTest::qWait(0);
        if (log.Count("is answered") > 0) {
            ++answered;
            ADD_FAILURE() << ::testing::PrintToString(log.Lines());
            continue;
        }
        EXPECT_EQ(VisibleQuestionBox(), question);
        EXPECT_FALSE(dlg->Ended()) << "the program goes on";
        EXPECT_TRUE(dlg->isVisible());
        // No answers at once, and the program goes on without the update.
        Xdo("mousemove 0 0");
        ASSERT_TRUE(ClickWithPointer(question->button(QMessageBox::No)));
        EXPECT_TRUE(UpdateEnded(log, UPDATE_DECLINED)) << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(log.Count("is answered No by a click on No"), 1) << ::testing::PrintToString(log.Lines());
        EXPECT_FALSE(dlg->Ended());
        EXPECT_FALSE(std::filesystem::exists(Installed()));
        dlg.reset();
    }
    printf("premature clicks answered: %d of %zu\n", answered, std::size(cases));
    EXPECT_EQ(answered, 0);
}

// With the window in the tray the question comes; the user picks exit on the toolbar and then
// No in the exit question, whose closing hands the keyboard focus to the update question:
// Return, typed at once, does not answer it. A click on Yes once it has stood there a moment
// does: the installer runs and the program ends.
TEST_F(UpdateQuestionTest, TheFocusHandedOverByAClosingBoxTakesNoKey) {
    // Notes of one line: the question leaves the exit question's buttons free. The version
    // comes slowly: the window is in the tray before the question.
    m_update.SetFile(kUpdateInfoFile, "1. 连接更快");
    fakes::UpdateDelivery slow;
    slow.pieceBytes = 1;
    slow.pauseMs = 300;
    m_update.SetDelivery(kUpdateVersionFile, slow);
    LogCapture log;
    auto dlg = Start();
    ASSERT_NE(dlg, nullptr);
    dlg->OnDuiAction(CAVClientDlg::ACTION_HIDE);
    QMessageBox* question = QuestionShown();
    ASSERT_NE(question, nullptr);
    ASSERT_FALSE(dlg->isVisible()) << "the window went to the tray after the question came";
    bool exitAsked = false, exitAnsweredNo = false, focusHandedOver = false, keyTurnedAway = false;
    OnceShown(
        [] {
            CMsgDlg* box = VisibleMsgBox();
            return box && Managed(box) && WindowManagerRoundTrip(kPatientWaitMs) ? box : nullptr;
        },
        [&](CMsgDlg* exitBox) {
            exitAsked = true;
            Keep("update-question-and-the-exit-question");
            // Never hang the test: an exit question the click misses is closed later.
            QTimer::singleShot(kPatientWaitMs, exitBox, [exitBox] { exitBox->done(CMsgDlg::MSGBOX_CANCEL); });
            // At the button's place in the window as the X server has it.
            const QPoint no = exitBox->Button(CMsgDlg::IDC_BTN2)->geometry().center();
            Xdo("mousemove 0 0");
            exitAnsweredNo = Xdo("mousemove --window " + WinIdArg(exitBox) + " --sync " + std::to_string(no.x()) + " " +
                                 std::to_string(no.y()) + " click 1");
        });
    QTimer::singleShot(0, dlg.get(), [&] { dlg->OnDuiAction(CAVClientDlg::ACTION_EXIT); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return exitAsked && VisibleMsgBox() == nullptr; }, kPatientWaitMs));
    ASSERT_TRUE(exitAnsweredNo);
    EXPECT_FALSE(dlg->Ended()) << "the exit question was answered No";
    focusHandedOver = QTest::qWaitFor([&] { return ActiveWindow() == question->winId() && question->isActiveWindow(); },
                                      kPatientWaitMs);
    EXPECT_TRUE(focusHandedOver) << "active: " << Hex(ActiveWindow());
    ASSERT_TRUE(WindowManagerRoundTrip(kPatientWaitMs));
    QPointer<QMessageBox> still(question);
    EXPECT_TRUE(Xdo("key Return"));
    keyTurnedAway = QTest::qWaitFor([&] { return log.Count("takes no answer from the key Return") == 1 || !still; },
                                    kPatientWaitMs);
    EXPECT_TRUE(keyTurnedAway) << ::testing::PrintToString(log.Lines());
    ASSERT_EQ(log.Count("is answered"), 0) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(VisibleQuestionBox(), question);
    // The user reads it and clicks Yes 1.5 s after it came.
    m_clock.Advance(1500);
    ASSERT_TRUE(ClickWithPointer(question->button(QMessageBox::Yes)));
    EXPECT_TRUE(UpdateEnded(log, UPDATE_ACCEPTED)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("is answered Yes by a click on Yes"), 1) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->Ended(); }, kPatientWaitMs));
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(Installed()); }, kPatientWaitMs)) << "the installer ran";
}

namespace {

// Moves the question's clock on by `ms` as the first click's release reaches its Yes: the
// second click of a double click then comes that long after the first.
class SecondClickLater : public QObject {
public:
    SecondClickLater(QWidget* yes, QuestionClock& clock, uint32_t ms) : m_clock(clock), m_ms(ms) {
        yes->installEventFilter(this);  // the last filter installed sees the event first
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonRelease && !m_done) {
            m_done = true;
            m_clock.Advance(m_ms);
        }
        return false;
    }

private:
    QuestionClock& m_clock;
    const uint32_t m_ms;
    bool m_done = false;
};

}  // namespace

// A double click on Yes whose first click comes late in the question's first second and whose
// second lands after it: the first was turned away, and with it the whole gesture, so the
// second is turned away too and Yes stays grey; the program goes on. Yes comes alive a second
// after the last click it turned away, and a click then answers: the installer runs and the
// program ends.
TEST_F(UpdateQuestionTest, ADoubleClickAcrossTheMarkDoesNotAnswerIt) {
    LogCapture log;
    auto dlg = Start();
    ASSERT_NE(dlg, nullptr);
    QMessageBox* question = QuestionShown();
    ASSERT_NE(question, nullptr);
    QWidget* yes = question->button(QMessageBox::Yes);
    EXPECT_FALSE(yes->isEnabled()) << "Yes as the question comes";
    Keep("update-question-yes-greyed");
    // The first click 900 ms after the question came, the second 300 ms after it.
    m_clock.Advance(kQuestionSteadyMs - 100);
    SecondClickLater later(yes, m_clock, 300);
    const QPoint at = yes->mapToGlobal(yes->rect().center());
    Xdo("mousemove 0 0");
    ASSERT_TRUE(Xdo("mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                    " click --repeat 2 --delay 300 1"));
    QPointer<QMessageBox> still(question);
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.Count("takes no answer from a click on Yes: it has stood still 300 ms") >= 1 ||
                                             log.Count("is answered") > 0 || !still; },
                                kPatientWaitMs))
        << ::testing::PrintToString(log.Lines());
    ASSERT_TRUE(WindowManagerRoundTrip(kPatientWaitMs));
    QTest::qWait(0);
    ASSERT_EQ(log.Count("is answered"), 0) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("takes no answer from a click on Yes: it has stood still 900 ms"), 1)
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(VisibleQuestionBox(), question);
    EXPECT_FALSE(yes->isEnabled()) << "Yes after the clicks it turned away";
    EXPECT_FALSE(dlg->Ended()) << "the program goes on";
    // A second after the last click it turned away, Yes is alive and a click answers it.
    m_clock.Advance(kQuestionSteadyMs);
    EXPECT_TRUE(QTest::qWaitFor([&] { return yes->isEnabled(); }, kPatientWaitMs)) << "Yes comes alive";
    Keep("update-question-yes-alive");
    Xdo("mousemove 0 0");
    ASSERT_TRUE(ClickWithPointer(yes));
    EXPECT_TRUE(UpdateEnded(log, UPDATE_ACCEPTED)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("is answered Yes by a click on Yes"), 1) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->Ended(); }, kPatientWaitMs));
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(Installed()); }, kPatientWaitMs)) << "the installer ran";
}
