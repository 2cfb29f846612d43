// Start-up: the single instance with real processes, the user interface language, and the
// order in which InitInstance prepares the services before the dialog runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLocale>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "AVClient.h"
#include "QvCommon.h"
#include "QvProcess.h"
#include "WaitFor.h"
#include "log4z.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// A copy of the probe program under a name of the test's choosing, started with its
// output on a pipe.
class Probe {
public:
    ~Probe() { End(); }

    // runtimeDir: the process's XDG_RUNTIME_DIR when not empty (another session's), else the test's.
    bool Start(const std::string& exe, bool ignoreTerm = false, uid_t asUser = static_cast<uid_t>(-1),
               const std::string& runtimeDir = "") {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            if (!runtimeDir.empty()) setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
            if (asUser != static_cast<uid_t>(-1) && (setgid(asUser) != 0 || setuid(asUser) != 0)) _exit(97);
            const char* argv[] = {exe.c_str(), ignoreTerm ? "--ignore-term" : nullptr, nullptr};
            execv(exe.c_str(), const_cast<char**>(argv));
            _exit(98);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return false;
        }
        m_pid = pid;
        m_out = fds[0];
        return true;
    }

    // Reads the output up to the "ready" line (at most 10 s).
    bool WaitReady() {
        fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
        std::string pending;
        bool ended = false;
        return WaitFor(
                   [&] {
                       char buf[1024];
                       ssize_t n;
                       while ((n = read(m_out, buf, sizeof(buf))) > 0) pending.append(buf, static_cast<size_t>(n));
                       if (n == 0) ended = true;
                       for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                           m_lines.push_back(pending.substr(0, nl));
                           pending.erase(0, nl + 1);
                           if (m_lines.back().rfind("ready ", 0) == 0) return true;
                       }
                       return ended;
                   },
                   10000) &&
               !m_lines.empty() && m_lines.back().rfind("ready ", 0) == 0;
    }

    const std::string& ReadyLine() const { return m_lines.back(); }
    // The start was refused: no lock, and the current directory left as it was.
    bool Refused() const { return ReadyLine().rfind("ready 0 0 ", 0) == 0; }
    bool Logged(const std::string& text) const {
        for (const auto& l : m_lines)
            if (l.rfind("log ", 0) == 0 && l.find(text) != std::string::npos) return true;
        return false;
    }
    // What the user would be told of the refused start ("" when not refused).
    std::string Refusal() const {
        for (const auto& l : m_lines)
            if (l.rfind("refusal ", 0) == 0) return l.substr(8);
        return "";
    }
    pid_t Pid() const { return m_pid; }
    bool Alive() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    // The signal that ended the process (waits up to 5 s for it), 0 when it exited otherwise,
    // -1 when it still runs.
    int EndingSignal() {
        int status = 0;
        pid_t done = 0;
        if (m_pid <= 0 || !WaitFor([&] { return (done = waitpid(m_pid, &status, WNOHANG)) != 0; })) return -1;
        m_pid = 0;
        return done == -1 ? 0 : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    void End() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
        if (m_out >= 0) close(m_out);
        m_out = -1;
    }

private:
    pid_t m_pid = 0;
    int m_out = -1;
    std::vector<std::string> m_lines;
};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvstartupXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(dir / "run");
        setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        // Names unique to this test process; 15 characters in common, as the kernel's
        // short process names keep them.
        base = "qvinstanceprobe" + std::to_string(getpid());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string LockPath() const { return (dir / "run" / "MediaPro_辅流发送客户端").string(); }
    // The probe program copied to the test directory as `name`.
    std::string Install(const std::string& name) {
        fs::path p = dir / name;
        fs::remove(p);
        fs::copy_file(QV_INSTANCE_PROBE, p);
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
        return p.string();
    }

    fs::path dir;
    std::string base;
};

}  // namespace

// The second start ends the first (SIGTERM, or SIGKILL when it ignores that), takes the lock
// and runs in the executable's directory; also when the executable file was replaced since
// the first started (an update installed in between).
TEST_F(StartupTest, SecondStartEndsTheFirstAndRuns) {
    struct Case {
        const char* what;
        bool replaceFile;
        bool ignoreTerm;
        int signal;
    } cases[] = {
        {"plain", false, false, SIGTERM},
        {"file replaced", true, false, SIGTERM},
        {"ignores SIGTERM", false, true, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string exe = Install(base);
        Probe first, second;
        ASSERT_TRUE(first.Start(exe, c.ignoreTerm));
        ASSERT_TRUE(first.WaitReady());
        EXPECT_EQ(first.ReadyLine(), "ready 1 1 " + dir.string());
        EXPECT_TRUE(first.Logged("CreateEvent MediaPro_辅流发送客户端 OK."));
        if (c.replaceFile) exe = Install(base);

        ASSERT_TRUE(second.Start(exe));
        ASSERT_TRUE(second.WaitReady());
        EXPECT_EQ(first.EndingSignal(), c.signal);
        EXPECT_EQ(second.ReadyLine(), "ready 1 1 " + dir.string());
        EXPECT_TRUE(second.Logged("CreateEvent MediaPro_辅流发送客户端 ERROR_ALREADY_EXISTS."));
        EXPECT_TRUE(second.Logged("KillProcess nResult = 1, dwCurrentProcessId = " + std::to_string(second.Pid())));
        EXPECT_TRUE(second.Logged("retry CreateEvent MediaPro_辅流发送客户端, m_hAppEvent = "));
        EXPECT_TRUE(second.Logged("GetLastError() = 0"));
        EXPECT_TRUE(second.Alive());
    }
}

// Only the process holding the lock is ended: an instance of the same executable in another
// session (another runtime folder, another lock) keeps running. The new start then holds the
// lock itself.
TEST_F(StartupTest, SecondStartEndsOnlyTheLockHolder) {
    const fs::path otherRun = dir / "other-session";
    fs::create_directory(otherRun);
    const std::string exe = Install(base);
    Probe otherSession, holder, next;
    ASSERT_TRUE(otherSession.Start(exe, false, static_cast<uid_t>(-1), otherRun.string()));
    ASSERT_TRUE(otherSession.WaitReady());
    ASSERT_TRUE(holder.Start(exe));
    ASSERT_TRUE(holder.WaitReady());
    EXPECT_EQ(holder.ReadyLine(), "ready 1 1 " + dir.string());
    EXPECT_EQ(QvLockFileHolder(LockPath().c_str()), holder.Pid());

    ASSERT_TRUE(next.Start(exe));
    ASSERT_TRUE(next.WaitReady());
    EXPECT_EQ(holder.EndingSignal(), SIGTERM);
    EXPECT_EQ(next.ReadyLine(), "ready 1 1 " + dir.string());
    EXPECT_EQ(QvLockFileHolder(LockPath().c_str()), next.Pid());
    EXPECT_TRUE(otherSession.Alive());
    EXPECT_EQ(QvLockFileHolder((otherRun / "MediaPro_辅流发送客户端").c_str()), otherSession.Pid());
}

// The process named as holder by the lock itself is the one ended, never the one the lock
// file's record names: a live copy of this program named there but holding no lock keeps
// running. With another program holding the lock the start is refused and names that one.
TEST_F(StartupTest, OnlyTheProcessReallyHoldingTheLockIsEnded) {
    const fs::path otherRun = dir / "other-session";
    fs::create_directory(otherRun);
    const std::string exe = Install(base);
    Probe bystander;  // a copy of this program that holds another session's lock only
    ASSERT_TRUE(bystander.Start(exe, false, static_cast<uid_t>(-1), otherRun.string()));
    ASSERT_TRUE(bystander.WaitReady());
    const auto writeRecord = [&](const std::string& text) {
        std::ofstream(LockPath(), std::ios::trunc) << text;
    };
    struct Case {
        const char* what;
        bool copyHolds;  // else this test process holds the lock
        std::string record;
    } cases[] = {
        {"another program holds, the record names a copy", false, std::to_string(bystander.Pid()) + "\n"},
        {"a copy holds, the record names another copy", true, std::to_string(bystander.Pid()) + "\n"},
        {"a copy holds, the record is empty", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Probe holder, ours;
        int lock = -1;
        if (c.copyHolds) {
            ASSERT_TRUE(holder.Start(exe));
            ASSERT_TRUE(holder.WaitReady());
            ASSERT_EQ(holder.ReadyLine(), "ready 1 1 " + dir.string());
        } else {
            int error = 0;
            lock = QvTryLockFile(LockPath().c_str(), &error);
            ASSERT_GE(lock, 0) << error;
        }
        writeRecord(c.record);

        ASSERT_TRUE(ours.Start(exe));
        ASSERT_TRUE(ours.WaitReady());
        EXPECT_TRUE(bystander.Alive());
        if (c.copyHolds) {
            EXPECT_EQ(holder.EndingSignal(), SIGTERM);
            EXPECT_EQ(ours.ReadyLine(), "ready 1 1 " + dir.string());
            EXPECT_TRUE(ours.Logged("KillProcess nResult = 1"));
            EXPECT_EQ(QvLockFileHolder(LockPath().c_str()), ours.Pid());
        } else {
            EXPECT_TRUE(ours.Refused()) << ours.ReadyLine();
            EXPECT_TRUE(ours.Logged("KillProcess nResult = 0"));
            EXPECT_EQ(ours.Refusal(), "无法取得实例锁文件 " + LockPath() + "：它由另一个程序的进程 " +
                                          std::to_string(getpid()) + " 持有。");
            QvUnlockFile(lock);
        }
    }
    EXPECT_TRUE(bystander.Alive());
}

// A lock held by anything but this executable of this user is never fought over: its holder
// keeps running and the new start is refused (it never runs without the lock). The holder
// is a program whose name only shares a prefix (and the kernel's 15-character short name)
// with ours, or the lock names a process of another program (this test).
TEST_F(StartupTest, LockHeldByAnotherProgramRefusesTheStart) {
    {
        SCOPED_TRACE("shared name prefix");
        Probe other, ours;
        ASSERT_TRUE(other.Start(Install(base + "_other")));
        ASSERT_TRUE(other.WaitReady());
        EXPECT_EQ(FindOtherProcessByExeName(base.c_str()), 0);

        ASSERT_TRUE(ours.Start(Install(base)));
        ASSERT_TRUE(ours.WaitReady());
        EXPECT_TRUE(ours.Logged("KillProcess nResult = 0"));
        EXPECT_TRUE(ours.Refused()) << ours.ReadyLine();
        EXPECT_TRUE(ours.Logged("not taken")) << "the refusal is logged";
        EXPECT_EQ(ours.Refusal(), "无法取得实例锁文件 " + LockPath() + "：它由另一个程序的进程 " +
                                      std::to_string(other.Pid()) + " 持有。");
        EXPECT_TRUE(other.Alive());
    }
    {
        SCOPED_TRACE("another program's id");
        int error = 0;
        const int lock = QvTryLockFile(LockPath().c_str(), &error);
        ASSERT_GE(lock, 0) << error;
        EXPECT_EQ(QvLockFileHolder(LockPath().c_str()), getpid());
        Probe ours;
        ASSERT_TRUE(ours.Start(Install(base)));
        ASSERT_TRUE(ours.WaitReady());
        EXPECT_TRUE(ours.Logged("KillProcess nResult = 0"));
        EXPECT_TRUE(ours.Refused()) << ours.ReadyLine();
        EXPECT_EQ(ours.Refusal(), "无法取得实例锁文件 " + LockPath() + "：它由另一个程序的进程 " +
                                      std::to_string(getpid()) + " 持有。");
        QvUnlockFile(lock);
        EXPECT_EQ(QvLockFileHolder(LockPath().c_str()), 0) << "the lock is free once given up";
    }
}

// Another user's process of the same executable is neither found nor ended.
TEST_F(StartupTest, AnotherUsersProcessIsNeverEnded) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    fs::permissions(dir / "run", fs::perms::all);
    std::string exe = Install(base);
    Probe theirs, ours;
    ASSERT_TRUE(theirs.Start(exe, false, kNobody));
    ASSERT_TRUE(theirs.WaitReady());
    EXPECT_EQ(FindOtherProcessByExeName(base.c_str()), 0);
    EXPECT_FALSE(QvEndProcess(theirs.Pid(), base.c_str(), 100));

    ASSERT_TRUE(ours.Start(exe));
    ASSERT_TRUE(ours.WaitReady());
    EXPECT_EQ(FindOtherProcessByExeName(base.c_str()), ours.Pid());
    EXPECT_TRUE(ours.Refused()) << ours.ReadyLine();
    EXPECT_EQ(ours.Refusal(), "晴岚远帆投屏已在运行（进程 " + std::to_string(theirs.Pid()) + "），且无法结束它。");
    EXPECT_TRUE(theirs.Alive());
}

// A lock file that cannot be used at all (its folder is missing) is named as such, in the log
// and to the user, never as a lock held by another.
TEST_F(StartupTest, UnusableLockFileIsNamedForWhatHappened) {
    const fs::path missing = dir / "missing";
    Probe ours;
    ASSERT_TRUE(ours.Start(Install(base), false, static_cast<uid_t>(-1), missing.string()));
    ASSERT_TRUE(ours.WaitReady());
    EXPECT_TRUE(ours.Refused()) << ours.ReadyLine();
    EXPECT_TRUE(ours.Logged("CreateEvent MediaPro_辅流发送客户端 failed: No such file or directory (errno 2)."));
    EXPECT_FALSE(ours.Logged("ERROR_ALREADY_EXISTS"));
    EXPECT_EQ(ours.Refusal(), "无法使用实例锁文件 " + (missing / "MediaPro_辅流发送客户端").string() +
                                  "：No such file or directory。");
}

// "Chinese" and "English", exactly, select the locale and Qt's own texts; anything else,
// lower case included, and a missing file leave them.
TEST_F(StartupTest, LanguageFromConfigureIni) {
    static int argc = 1;
    static char name[] = "app_startup_tests";
    static char* argv[] = {name, nullptr};
    QCoreApplication qapp(argc, argv);
    const std::string exe = (dir / "program").string();
    struct Case {
        const char* file;  // null: no configure.ini
        const char* locale;
        const char* cancel;
    } cases[] = {
        {"[Settings]\nlanguage=Chinese\n", "zh_CN", "取消"},
        {"[Settings]\nlanguage=English\n", "en_US", "Cancel"},
        {"[Settings]\nlanguage=chinese\n", "C", "Cancel"},
        {"[Settings]\nlanguage=\n", "C", "Cancel"},
        {"[Other]\nlanguage=Chinese\n", "C", "Cancel"},
        {nullptr, "C", "Cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        fs::remove(dir / "configure.ini");
        if (c.file) std::ofstream(dir / "configure.ini") << c.file;
        QLocale::setDefault(QLocale::c());
        int appArgc = 1;
        CAVClientApp app(appArgc, argv, exe);
        app.LoadUILanguage();
        EXPECT_EQ(QLocale().name().toStdString(), c.locale);
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(), c.cancel);
    }
}

namespace {

// The dialog's run replaced by a look at what start-up prepared before it.
class RecordingApp : public CAVClientApp {
public:
    using CAVClientApp::CAVClientApp;
    int runs = 0;
    int endCode = 0;  // what the dialog's run gives
    bool hadApplication = false, hadLog = false, heldLock = false;
    std::string cwd, locale;

protected:
    int RunMainDialog() override {
        ++runs;
        hadApplication = Application() != nullptr && QCoreApplication::instance() == static_cast<QCoreApplication*>(Application());
        hadLog = CQvLog::IsInited() != 0;
        heldLock = InstanceLock() >= 0;
        char buf[4096] = "";
        cwd = getcwd(buf, sizeof(buf)) ? buf : "";
        locale = QLocale().name().toStdString();
        return endCode;
    }
};

}  // namespace

TEST_F(StartupTest, InitInstancePreparesEverythingBeforeTheDialogRuns) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::ofstream(dir / "configure.ini") << "[Settings]\nlanguage=English\n";
    QLocale::setDefault(QLocale::c());
    static int argc = 1;
    static char name[] = "app_startup_tests";
    static char* argv[] = {name, nullptr};
    RecordingApp app(argc, argv, (dir / "program").string());
    EXPECT_EQ(app.InitInstance(), 0);
    EXPECT_EQ(app.runs, 1);
    EXPECT_TRUE(app.hadApplication);
    EXPECT_TRUE(app.hadLog);
    EXPECT_TRUE(app.heldLock);
    EXPECT_EQ(app.cwd, dir.string());
    EXPECT_EQ(app.locale, "en_US");

    // The lock is given up at the end: the next instance takes it without a fight.
    const std::string lock = (dir / "run" / "MediaPro_辅流发送客户端").string();
    int err = 0;
    EXPECT_EQ(QvTryLockFile(lock.c_str(), &err), -1);
    EXPECT_EQ(err, EWOULDBLOCK);
    app.ExitInstance();
    EXPECT_EQ(app.InstanceLock(), -1);
    int fd = QvTryLockFile(lock.c_str(), &err);
    EXPECT_GE(fd, 0);
    QvUnlockFile(fd);
}

// The dialog's end code is the program's exit status: the exit road, a failed start, an
// accepted update.
TEST_F(StartupTest, ExitStatusIsTheDialogsEndCode) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "app_startup_tests";
    static char* argv[] = {name, nullptr};
    for (int code : {0, 1, 2}) {
        RecordingApp app(argc, argv, (dir / "program").string());
        app.endCode = code;
        EXPECT_EQ(app.InitInstance(), 0);
        EXPECT_EQ(app.runs, 1);
        EXPECT_EQ(app.ExitInstance(), code);
    }
}
