// The built program as a process on the test display, driven with xdotool against the fakes
// on loopback: how it ends on a signal (the exit road: the receiver told to stop, then the
// normal teardown) and how a start that fails tells the user and ends with a non-zero status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "FakeServers.h"
#include "LoopbackPorts.h"
#include "QvProcess.h"
#include "RunCommand.h"
#include "TestSkin.h"
#include "WaitFor.h"

namespace {

using Clock = std::chrono::steady_clock;

// The second a second start grants the program to end on SIGTERM before it forces the end. A
// sanitizer build's own work at the end (the leak check, its bookkeeping), slowed further on a
// busy machine, is no part of the program's: there it is asked only to end normally.
#ifdef QV_SANITIZED
constexpr int kEndAfterSignalMs = kPatientWaitMs;
#else
constexpr int kEndAfterSignalMs = 1000;
#endif

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The program run from a folder of its own (its settings file beside it) with a private
// runtime folder, its log kept there. Ended with SIGKILL when a test leaves it running.
class Sender {
public:
    Sender() {
        m_run = m_folder.Path("run");
        mkdir(m_run.c_str(), 0700);
        std::filesystem::copy_file(QV_BUILD_DIR "/src/castsender", m_folder.Path("castsender"));
    }
    ~Sender() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const SkinFolder& Folder() const { return m_folder; }
    std::string RuntimeDir() const { return m_run; }
    void CopySkin() const { std::filesystem::copy_file(QV_BUILD_DIR "/src/skin.dll", m_folder.Path("skin.dll")); }

    bool Start(const std::string& cloudHost) {
        std::vector<std::string> env = {"QV_CLOUD_HOST=" + cloudHost, "QV_UPDATE_SERVER=127.0.0.1:1",
                                        "XDG_RUNTIME_DIR=" + m_run, "SDL_AUDIODRIVER=dummy"};
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        for (std::string& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = m_folder.Path("castsender"), logFlag = "--log", log = m_folder.Path("castsender.log");
        char* argv[] = {exe.data(), logFlag.data(), log.data(), nullptr};
        return posix_spawn(&m_pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) == 0;
    }
    pid_t Pid() const { return m_pid; }

    // The exit status once the program has ended (waits up to ms); -1 while it runs,
    // 128 + n when signal n ended it.
    int WaitExit(int ms) {
        int status = 0;
        pid_t done = 0;
        WaitFor([&] { return (done = waitpid(m_pid, &status, WNOHANG)) != 0; }, ms);
        if (done != m_pid) return -1;
        m_pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string Log() const {
        std::ifstream f(m_folder.Path("castsender.log"));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool WaitLog(const std::string& text, int ms = 10000) const {
        return WaitFor([&] { return Log().find(text) != std::string::npos; }, ms);
    }

    // A shown window of the program of this size ("WxH"), or with this title ("=title");
    // "" when none shows within ms.
    std::string Window(const std::string& which, int ms = 10000) const {
        const std::string pid = std::to_string(m_pid);
        const std::string match = which[0] == '='
                                      ? "[ \"$(xdotool getwindowname $w)\" = '" + which.substr(1) + "' ]"
                                      : "eval \"$(xdotool getwindowgeometry --shell $w)\"; [ \"${WIDTH}x${HEIGHT}\" = '" +
                                            which + "' ]";
        const std::string cmd = "for w in $(xdotool search --onlyvisible --name '' 2>/dev/null); do "
                                "[ \"$(xdotool getwindowpid $w 2>/dev/null)\" = " + pid + " ] || continue; " + match +
                                " && echo $w && break; done";
        std::string id;
        WaitFor([&] { return !(id = RunCommand(cmd)).empty(); }, ms);
        if (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    }
    static void Click(const std::string& window, int x, int y, int button = 1) {
        RunCommand("eval \"$(xdotool getwindowgeometry --shell " + window + ")\"; xdotool mousemove $((X + " +
                   std::to_string(x) + ")) $((Y + " + std::to_string(y) + ")) click " + std::to_string(button));
    }
    // The shown windows of the program other than this one (a menu, a box), as "id WxH" lines.
    std::string OtherWindows(const std::string& but) const {
        return RunCommand("for w in $(xdotool search --onlyvisible --name '' 2>/dev/null); do "
                          "[ \"$(xdotool getwindowpid $w 2>/dev/null)\" = " + std::to_string(m_pid) + " ] || continue; "
                          "[ $w = '" + but + "' ] && continue; "
                          "eval \"$(xdotool getwindowgeometry --shell $w)\"; echo \"$w ${WIDTH}x${HEIGHT}\"; done");
    }
    // Presses Return in a box until it has closed: a box that has just shown may not take
    // keys yet. A box with the focus gets the key through the server, and once the box is
    // gone xdotool fails before it lets the key go: it is let go here, else it stays down
    // for every later window.
    static void PressReturn(const std::string& window) {
        for (int i = 0; i < 10; ++i) {
            RunCommand("xdotool key --window " + window + " Return 2>/dev/null; xdotool keyup Return");
            if (WaitFor([&] { return RunCommand("xwininfo -id " + window + " 2>/dev/null | grep -c IsViewable") != "1\n"; }, 500))
                return;
        }
    }

    // The program's icon in the tray host's panel at the top of the screen; "" when none
    // shows within ms.
    std::string TrayIcon(int ms = 10000) const {
        const std::string cmd = "for w in $(xdotool search --onlyvisible --pid " + std::to_string(m_pid) +
                                " 2>/dev/null); do eval \"$(xdotool getwindowgeometry --shell $w)\"; "
                                "[ \"$Y\" -lt 28 ] && [ \"$HEIGHT\" -le 28 ] && echo $w && break; done";
        std::string id;
        WaitFor([&] { return !(id = RunCommand(cmd)).empty(); }, ms);
        if (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    }

private:
    SkinFolder m_folder;
    std::string m_run;
    pid_t m_pid = 0;
};

// A tray host (trayer) on the display while it lives: a panel at the top right of the screen
// that the program's tray icon goes into.
class TrayHost {
public:
    TrayHost() {
        std::vector<std::string> args = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                         "--width", "120", "--heighttype", "pixel", "--height", "28",
                                         "--SetDockType", "true", "--expand", "false"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, "trayer", nullptr, nullptr, argv.data(), environ) != 0) m_pid = 0;
        m_up = m_pid > 0 && WaitFor([] { return !RunCommand("xdotool search --class trayer 2>/dev/null").empty(); },
                                    kPatientWaitMs);
    }
    ~TrayHost() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    bool Up() const { return m_up; }

private:
    pid_t m_pid = 0;
    bool m_up = false;
};

}  // namespace

// SIGTERM (logout, shutdown, a second start) and SIGINT while casting take the exit road
// without its question: the receiver gets Stop, then the program tears down and ends
// normally.
TEST(CastSenderProcess, EndingSignalWhileCastingStopsTheReceiver) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    fakes::FakeCloud cloud;
    ASSERT_TRUE(cloud.Start());
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        fakes::FakeControl control;
        fakes::ControlConfig config;
        config.mirrorPortText = std::to_string(FreeMediaBasePort(46000));
        control.Set(config);
        ASSERT_TRUE(control.Start());
        Sender sender;
        sender.CopySkin();
        // The cast code is the history's first: it stands in the box at start.
        sender.Folder().WriteFile("castsender.ini", "[History]\nCount=1\nHis_1=127.0.0.1:" +
                                                        std::to_string(control.Port()) + "\n");
        ASSERT_TRUE(sender.Start(cloud.HostSpec()));

        const std::string main = sender.Window("490x315", 20000);
        ASSERT_FALSE(main.empty()) << sender.Log();
        Sender::Click(main, 246, 235);
        ASSERT_TRUE(sender.WaitLog("User Call Remote Success")) << sender.Log();
        Sender::Click(sender.Window("490x100"), 265, 50);
        ASSERT_TRUE(sender.WaitLog("VIDEO: Will use")) << sender.Log();
        // Before the screen input has pictures the desktop grabber casts, after a notice.
        if (sender.Log().find("ourself gdi") != std::string::npos) Sender::Click(sender.Window("412x162"), 205, 122);
        // Casting: the window has gone to the tray.
        ASSERT_TRUE(WaitFor([&] { return sender.Window("490x100", 0).empty(); }, kPatientWaitMs));
        ASSERT_EQ(control.Actions().back(), "SetAVTransportURI");

        const auto signalled = Clock::now();
        ASSERT_EQ(kill(sender.Pid(), sig), 0);
        long long stopMs = -1;
        if (WaitFor([&] { return control.Actions().back() == "Stop"; }, kPatientWaitMs)) stopMs = MsSince(signalled);
        const int status = sender.WaitExit(20000);
        const long long endMs = MsSince(signalled);
        EXPECT_EQ(status, 0) << sender.Log();
        EXPECT_EQ(control.Actions().back(), "Stop") << sender.Log();
        EXPECT_NE(sender.Log().find("exit without asking"), std::string::npos) << "no question";
        printf("stop request %lld ms, end %lld ms after the signal\n", stopMs, endMs);
        control.Stop();
    }
    cloud.Stop();
}

// The program ends on SIGTERM well within the second a second start grants it before it
// forces the end: idle, the exit road has nobody to tell and the teardown is quick.
TEST(CastSenderProcess, EndsOnSigterm) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    fakes::FakeCloud cloud;
    ASSERT_TRUE(cloud.Start());
    Sender sender;
    sender.CopySkin();
    ASSERT_TRUE(sender.Start(cloud.HostSpec()));
    // Up and running once it has logged in.
    ASSERT_TRUE(WaitFor([&] { return !cloud.Requests().empty(); }, kPatientWaitMs));
    ASSERT_FALSE(sender.Window("490x315").empty());
    ASSERT_EQ(kill(sender.Pid(), SIGTERM), 0);
    const auto signalled = Clock::now();
    EXPECT_EQ(sender.WaitExit(kEndAfterSignalMs), 0) << "not ended normally in time after SIGTERM\n" << sender.Log();
    printf("end %lld ms after the signal\n", MsSince(signalled));
    // The log's lines end with a line feed alone.
    const std::string log = sender.Log();
    EXPECT_NE(log.find("]\n["), std::string::npos) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos);
    cloud.Stop();
}

// The log holds receiver addresses and cast codes: a log file the program makes is its user's
// alone, even under the usual file-creation mask; one that exists keeps its mode and what it
// held, and the run's lines follow.
TEST(CastSenderProcess, ANewLogIsTheUsersAloneAndAnOldOneKeepsItsMode) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    fakes::FakeCloud cloud;
    ASSERT_TRUE(cloud.Start());
    const mode_t oldMask = umask(022);
    const struct {
        const char* what;
        const char* before;  // the file's text before the run; nullptr: no file
        mode_t mode;         // the file's mode before the run, and after it
    } cases[] = {{"no log yet", nullptr, 0600}, {"a log the user opened to others", "an earlier run\n", 0644}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sender sender;
        sender.CopySkin();
        const std::string log = sender.Folder().Path("castsender.log");
        if (c.before) {
            sender.Folder().WriteFile("castsender.log", c.before);
            ASSERT_EQ(chmod(log.c_str(), c.mode), 0);
        }
        const size_t logins = cloud.Requests().size();
        ASSERT_TRUE(sender.Start(cloud.HostSpec()));
        // Up and running once it has logged in; its first lines are written.
        ASSERT_TRUE(WaitFor([&] { return cloud.Requests().size() > logins; }, kPatientWaitMs));
        ASSERT_FALSE(sender.Window("490x315").empty()) << sender.Log();
        ASSERT_TRUE(sender.WaitLog("Bitrate:", kPatientWaitMs)) << sender.Log();
        ASSERT_EQ(kill(sender.Pid(), SIGTERM), 0);
        EXPECT_EQ(sender.WaitExit(20000), 0) << sender.Log();
        struct stat st {};
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (c.before) {
            EXPECT_EQ(sender.Log().rfind(c.before, 0), 0u) << sender.Log();
        }
    }
    umask(oldMask);
    cloud.Stop();
}

// The login waits for the cloud beside the toolbar: while a cloud that took the login sends
// nothing back, the toolbar's menu opens to the real pointer, offering no connect, and the
// window does not show; an ending signal then ends the program at once.
TEST(CastSenderProcess, TheToolbarIsServedWhileTheLoginWaitsAndASignalEndsIt) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    fakes::FakeCloud cloud;
    ASSERT_TRUE(cloud.Start());
    fakes::CloudConfig silent;
    silent.mode = fakes::CloudConfig::SILENT;
    cloud.Set(silent);
    Sender sender;
    sender.CopySkin();
    ASSERT_TRUE(sender.Start(cloud.HostSpec()));
    ASSERT_TRUE(WaitFor([&] { return !cloud.Requests().empty(); }, kPatientWaitMs)) << "no login asked";
    const std::string toolbar = sender.Window("60x60");
    ASSERT_FALSE(toolbar.empty()) << sender.Log();
    const auto clicked = Clock::now();
    Sender::Click(toolbar, 30, 30, 3);
    // Within the program's 5 s reply limit, after which its notice would show instead.
    std::string menu;
    WaitFor([&] { return !(menu = sender.OtherWindows(toolbar)).empty(); }, 3000);
    const long long menuMs = MsSince(clicked);
    EXPECT_NE(menu, "") << "the toolbar's menu did not open while the login waited";
    EXPECT_EQ(menu.find("490x315"), std::string::npos) << "the window showed before the login answered";
    EXPECT_EQ(menu.find("412x162"), std::string::npos) << "the login had answered already";
    // It offers no connect, as the window does not: its first item, clicked, does nothing
    // (no box to say a receiver is waited for).
    const std::string menuWindow = menu.substr(0, menu.find(' '));
    Sender::Click(menuWindow, 40, 14);
    EXPECT_EQ(sender.Window("412x162", 1500), "") << "the toolbar's connect was taken while the login waited";
    RunCommand("xdotool key Escape");
    const auto signalled = Clock::now();
    ASSERT_EQ(kill(sender.Pid(), SIGTERM), 0);
    EXPECT_EQ(sender.WaitExit(kEndAfterSignalMs), 0) << "not ended in time after SIGTERM\n" << sender.Log();
    printf("menu %lld ms after the click, end %lld ms after the signal\n", menuMs, MsSince(signalled));
    cloud.Stop();
}

// A start that cannot go on tells the user why (a box: the program's notice, or the system's
// error box naming the file and the reason, as the log does) and, once the box is closed,
// ends with status 1, whatever was opened from the tray meanwhile. The main window never shows.
TEST(CastSenderProcess, FailedStartTellsWhyAndEndsWithStatusOne) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    TrayHost tray;
    ASSERT_TRUE(tray.Up()) << "trayer did not start";
    fakes::FakeCloud cloud;
    ASSERT_TRUE(cloud.Start());
    const std::string full(32u << 20, 's');
    int heldLock = -1;
    auto silentCloud = [&](Sender& s) {
        s.CopySkin();
        fakes::CloudConfig c;
        c.mode = fakes::CloudConfig::SILENT;
        cloud.Set(c);
    };
    struct Case {
        const char* what;
        std::function<void(Sender&)> setup;
        const char* box;     // the program's notice (its size), or the error box ("=" and its title)
        const char* file;    // the file the error names, in the program's folder or runtime folder
        const char* reason;  // in the log
        bool traySettings;   // the tray's settings opened while the login waits
    } cases[] = {
        {"cloud refuses the login",
         [&](Sender& s) {
             s.CopySkin();
             fakes::CloudConfig c;
             c.mode = fakes::CloudConfig::REFUSE;
             cloud.Set(c);
         },
         "412x162", "", "cloud login failed: HTTP/1.1 400 Bad Request", false},
        // Told as a service that cannot be reached, once the reply limit has passed.
        {"cloud takes the login and never answers", silentCloud, "412x162", "", "cloud reply: time-out after 0 bytes",
         false},
        // The notice shows over the settings; once it is closed, the settings go too.
        {"cloud never answers, the tray's settings open meanwhile", silentCloud, "412x162", "",
         "cloud reply: time-out after 0 bytes", true},
        {"skin missing", [](Sender&) {}, "=晴岚远帆投屏", "skin.dll", "skin.dll\" does not exist", false},
        {"skin too large in all",
         [&](Sender& s) { s.Folder().WriteZip("skin.dll", {{"a", full}, {"b", full}, {"main.xml", "<Window/>"}}); },
         "=晴岚远帆投屏", "skin.dll", "is too large: its entries add up to more than 64 MiB", false},
        // Held by this test, another program: never ended, never shared.
        {"instance lock held by another program",
         [&](Sender& s) {
             s.CopySkin();
             int error = 0;
             heldLock = QvTryLockFile((s.RuntimeDir() + "/MediaPro_辅流发送客户端").c_str(), &error);
         },
         "=晴岚远帆投屏", "run/MediaPro_辅流发送客户端", "not taken", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sender sender;
        c.setup(sender);
        ASSERT_TRUE(sender.Start(cloud.HostSpec()));
        if (c.traySettings) {
            const std::string icon = sender.TrayIcon();
            ASSERT_FALSE(icon.empty()) << "the tray icon is not shown\n" << sender.Log();
            // The tray's menu: the window, then the settings (the separators are passed over).
            Sender::Click(icon, 10, 10, 3);
            ASSERT_TRUE(WaitFor([&] { return !sender.OtherWindows(icon).empty(); }, kPatientWaitMs));
            RunCommand("xdotool key Down Down Return");
            ASSERT_FALSE(sender.Window("360x292").empty()) << "the settings did not open\n" << sender.Log();
        }
        const std::string box = sender.Window(c.box, 20000);
        ASSERT_FALSE(box.empty()) << sender.Log();
        EXPECT_EQ(sender.WaitExit(0), -1) << "waits for the box";
        // The log's writer thread may lag behind the box.
        if (*c.file) {
            EXPECT_TRUE(sender.WaitLog(sender.Folder().Path(c.file))) << sender.Log();
        }
        EXPECT_TRUE(sender.WaitLog(c.reason)) << sender.Log();
        EXPECT_EQ(sender.Window("490x315", 0), "");
        if (c.box[0] == '=')
            Sender::PressReturn(box);
        else
            Sender::Click(box, 205, 122);
        EXPECT_EQ(sender.WaitExit(10000), 1) << sender.Log();
        cloud.Set(fakes::CloudConfig());
        QvUnlockFile(heldLock);
        heldLock = -1;
    }
    cloud.Stop();
}
