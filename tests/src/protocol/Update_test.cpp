#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include <curl/curl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "FakeServers.h"
#include "OwnNames.h"
#include "LogCapture.h"
#include "OnlineUpdate.h"
#include "ProtocolManager.h"
#include "ProtocolTestUtil.h"
#include "QvCommon.h"
#include "QvVersion.h"
#include "TestFiles.h"
#include "WaitFor.h"

namespace {

// The version the program pretends to carry in the checks below.
const std::string kOwnVersion = "1.0.2.7";

TEST(UpdateVersion, CompareVersion) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"1.0.3", "1.0.2.7", 1},   {"1.0.2.7", "1.0.3", -1},   {"1.2", "1.2.0.0", 0},  {"1.10", "1.9", 1},
        {"..1..2", "1.2", 0},      {"1.x.3", "1.0.3", 0},       {"1.2.3.4.5", "1.0", -21}, {"...", "1.0", -21},
        {"", "1.0", -21},          {"1.0", "1.2.3.4.5", -22},   {"1.0", "", -22},       {"99999999999", "2147483647", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdateVersion, OwnVersionText) {
    EXPECT_EQ(FormatFileVersion((1u << 16) | 2u, 0), "1.2");
    EXPECT_EQ(FormatFileVersion((1u << 16) | 0u, (2u << 16) | 7u), "1.0.2.7");
    EXPECT_EQ(FormatFileVersion(0, 0), "");
    EXPECT_EQ(GetOwnFileVersion("/nonexistent/program"), "");
    // The build's project version.
    EXPECT_EQ(GetOwnFileVersion(GetModulePath().c_str()), QV_VERSION_STRING);
}

// The variables libcurl takes a proxy from.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// What the line that says why the update cannot be checked tells of the check's result, with
// its code: offline (1), or a way out found but the file not had (2).
std::string ResultWords(int result) {
    return result == UPDATE_OFFLINE ? "(1: offline, no way out of the machine to the update server)"
                                    : "(2: a way out was found, but the update server's file could not be had)";
}

// Lines that say why the update cannot be checked, with the reason and the result's words.
int WhyLines(LogCapture& log, const std::string& why, int result) {
    int n = 0;
    for (const std::string& line : log.Lines())
        if (line.find("the update cannot be checked") != std::string::npos && line.find(why) != std::string::npos &&
            line.find(ResultWords(result)) != std::string::npos)
            ++n;
    return n;
}

class Update : public ::testing::Test {
protected:
    void SetUp() override {
        // The transfers go straight to the test's servers, whatever the machine's settings.
        for (const char* v : kProxyVariables) unsetenv(v);
        char tmpl[] = "/tmp/qvupdateXXXXXX";
        m_dir = mkdtemp(tmpl);
        ASSERT_TRUE(m_server.Start());
        setenv("QV_UPDATE_SERVER", m_server.HostSpec().c_str(), 1);
        m_server.SetFile(kUpdateVersionFile, "1.0.3");
        m_server.SetFile(kUpdateInfoFile, "fixes");
        m_marker = m_dir + "/ran";
        m_server.SetFile(kUpdateInstallerFile, "#!/bin/sh\necho ran > '" + m_marker + "'\n");
        SetUpdateHooks(&Update::Ask, &Update::Quit, this);
    }
    void TearDown() override {
        SetUpdateHooks(nullptr, nullptr, nullptr);
        m_server.Stop();
        unsetenv("QV_UPDATE_SERVER");
        for (const char* v : kProxyVariables) unsetenv(v);
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static bool Ask(const char* caption, const char* text, void* user) {
        auto* self = static_cast<Update*>(user);
        self->m_caption = caption;
        self->m_text = text;
        self->m_asked++;
        return self->m_answer;
    }
    static void Quit(int code, void* user) { static_cast<Update*>(user)->m_quitCode = code; }
    static void BeforeStop(void* user) { static_cast<Update*>(user)->m_beforeStop(); }
    // The check with the installer downloaded into the test's folder.
    int Check(const std::string& own) { return CheckForUpdateAgainst(own, m_limits, (m_dir + "/").c_str()); }
    // The check, given up abandonAfterMs after its start when that is not negative; *ms is the
    // time it took from its start, or from the moment it was given up.
    int CheckAbandonedAfter(int abandonAfterMs, long long* ms) {
        std::atomic<bool> leaving{false};
        m_limits.abandon = &leaving;
        std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now();
        std::thread leaver;
        if (abandonAfterMs >= 0)
            leaver = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(abandonAfterMs));
                from = std::chrono::steady_clock::now();
                leaving = true;
            });
        const int result = Check(kOwnVersion);
        if (leaver.joinable()) leaver.join();
        *ms = prototest::MsSince(from);
        m_limits.abandon = nullptr;
        return result;
    }
    std::string Installer() const { return m_dir + "/" + kUpdateInstallerFile; }
    // The names in the directory (a partial download would show here).
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_dir)) names.push_back(e.path().filename());
        return names;
    }
    bool InstallerRequested() { return InstallerRequests() > 0; }
    size_t InstallerRequests() {
        size_t n = 0;
        for (const auto& p : m_server.Paths())
            if (p.find(kUpdateInstallerFile) != std::string::npos) ++n;
        return n;
    }

    std::string m_dir, m_marker, m_caption, m_text;
    fakes::FakeUpdateServer m_server;
    // Shorter than the program's: connecting 1 s, a text file 2 s, a stall 2 s.
    UpdateLimits m_limits{1000, 2000, 2};
    bool m_answer = false;
    int m_asked = 0;
    int m_quitCode = -1;
    std::function<void()> m_beforeStop;
};

TEST_F(Update, NotNewerDownloadsNothing) {
    for (const char* v : {"1.0.2.7", "1.0.2", "1.0.2.7.1", "..."}) {
        m_server.SetFile(kUpdateVersionFile, v);
        EXPECT_EQ(Check(kOwnVersion), UPDATE_NOT_REQUIRED) << v;
    }
    // Without a version of its own the program cannot tell either.
    EXPECT_EQ(Check(""), UPDATE_NO_OWN_VERSION);
    EXPECT_FALSE(InstallerRequested());
    EXPECT_EQ(m_asked, 0);
}

TEST_F(Update, DeclinedLeavesTheInstaller) {
    EXPECT_EQ(Check(kOwnVersion), UPDATE_DECLINED);
    EXPECT_EQ(m_asked, 1);
    EXPECT_EQ(m_caption, "晴岚远帆投屏-发现新版本");
    EXPECT_EQ(m_text, "晴岚远帆投屏有新的版本，是否进行升级？\r\n晴岚远帆投屏windows版 v1.0.3\r\n\r\n更新内容如下：\r\nfixes");
    EXPECT_EQ(access(Installer().c_str(), X_OK), 0);
    EXPECT_EQ(m_quitCode, -1);
    // Without a question hook nobody can agree.
    SetUpdateHooks(nullptr, nullptr, nullptr);
    EXPECT_EQ(Check(kOwnVersion), UPDATE_DECLINED);
}

TEST_F(Update, AcceptedStopsTheReceiverLaunchesAndQuits) {
    fakes::FakeControl control;
    ASSERT_TRUE(control.Start());
    SetLastRemote("127.0.0.1", control.Port());
    m_answer = true;
    EXPECT_EQ(Check(kOwnVersion), UPDATE_ACCEPTED);
    EXPECT_EQ(m_quitCode, 2);
    EXPECT_EQ(g_strUpdateInstallerPath, Installer());
    // The stop went out whole; the receiver may take it after its short reply limit.
    EXPECT_TRUE(WaitFor([&] { return !control.Actions().empty(); }));
    EXPECT_TRUE(WaitFor([&] { return control.Idle(); }));
    EXPECT_EQ(control.Actions(), std::vector<std::string>{"Stop"});
    // The installer runs as its own process.
    EXPECT_TRUE(WaitFor([&] { return access(m_marker.c_str(), F_OK) == 0; }));
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    control.Stop();
    SetLastRemote("", 49152);
}

// The program holds the stop until what it sent the receiver before has ended (its hook before
// the stop); the installer does not wait for that: it runs while the stop is held.
TEST_F(Update, AcceptedStopWaitsForTheProgramBesideTheInstaller) {
    fakes::FakeControl control;
    std::atomic<bool> released{false}, stopBeforeRelease{false};
    fakes::ControlConfig rx;
    rx.beforeTaking = [&](const std::string&) {
        if (!released) stopBeforeRelease = true;
    };
    control.Set(rx);
    ASSERT_TRUE(control.Start());
    SetLastRemote("127.0.0.1", control.Port());
    SetUpdateHooks(&Update::Ask, &Update::Quit, this, &Update::BeforeStop);
    m_answer = true;
    bool installerRanWhileHeld = false;
    m_beforeStop = [&] {
        installerRanWhileHeld = WaitFor([&] { return access(m_marker.c_str(), F_OK) == 0; });
        released = true;
    };
    EXPECT_EQ(Check(kOwnVersion), UPDATE_ACCEPTED);
    EXPECT_TRUE(installerRanWhileHeld);
    EXPECT_EQ(m_quitCode, 2);
    EXPECT_TRUE(WaitFor([&] { return !control.Actions().empty(); }));
    EXPECT_TRUE(WaitFor([&] { return control.Idle(); }));
    EXPECT_EQ(control.Actions(), std::vector<std::string>{"Stop"});
    EXPECT_FALSE(stopBeforeRelease) << "the stop went before the program let it";
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    control.Stop();
    SetLastRemote("", 49152);
}

TEST_F(Update, ResultCodes) {
    m_server.SetFile(kUpdateInfoFile, "");
    EXPECT_EQ(Check(kOwnVersion), UPDATE_EMPTY_FILE);
    m_server.SetFile(kUpdateInfoFile, "fixes");
    m_server.SetStatus(kUpdateVersionFile, 404);
    EXPECT_EQ(Check(kOwnVersion), UPDATE_OPEN_FAILED);
    m_server.SetStatus(kUpdateVersionFile, 200);
    // A reply cut inside its header is no file; a whole reply with no bytes is an empty one.
    m_server.SetCut(kUpdateVersionFile, fakes::FakeUpdateServer::Cut::IN_HEADER);
    EXPECT_EQ(Check(kOwnVersion), UPDATE_OPEN_FAILED);
    m_server.SetCut(kUpdateVersionFile, fakes::FakeUpdateServer::Cut::EMPTY_WITHOUT_LENGTH);
    EXPECT_EQ(Check(kOwnVersion), UPDATE_EMPTY_FILE);
    m_server.SetCut(kUpdateVersionFile, fakes::FakeUpdateServer::Cut::NONE);
    m_server.SetFile(kUpdateVersionFile, "");
    EXPECT_EQ(Check(kOwnVersion), UPDATE_EMPTY_FILE);
    m_server.SetFile(kUpdateVersionFile, "1.0.3");
    m_server.SetStatus(kUpdateInstallerFile, 404);
    EXPECT_EQ(Check(kOwnVersion), UPDATE_DOWNLOAD_FAILED);
    EXPECT_NE(access(Installer().c_str(), F_OK), 0);
    EXPECT_EQ(m_asked, 0);
}

TEST_F(Update, InstallerReplyCutShortOrRefusedIsNeverLaunched) {
    using Cut = fakes::FakeUpdateServer::Cut;
    struct Case {
        const char* name;
        Cut cut;
        int status;
        const char* logged;
    } cases[] = {
        {"cut inside the header", Cut::IN_HEADER, 200, "the reply's header is incomplete"},
        {"cut inside the body", Cut::IN_BODY, 200, "Transferred a partial file"},
        {"no length and an empty body", Cut::EMPTY_WITHOUT_LENGTH, 200, "an empty body without a length"},
        {"server error with a page", Cut::NONE, 500, "status 500"},
        {"moved elsewhere", Cut::NONE, 301, "status 301"},
    };
    m_answer = true;
    for (const auto& c : cases) {
        m_server.SetCut(kUpdateInstallerFile, c.cut);
        m_server.SetStatus(kUpdateInstallerFile, c.status);
        LogCapture log;
        EXPECT_FALSE(DownloadToFile(UpdateFileUrl(kUpdateInstallerFile), Installer().c_str(), m_limits)) << c.name;
        EXPECT_EQ(Check(kOwnVersion), UPDATE_DOWNLOAD_FAILED) << c.name;
        EXPECT_TRUE(log.Contains(std::string("download ") + UpdateFileUrl(kUpdateInstallerFile) + " failed: " +
                                 c.logged))
            << c.name;
        EXPECT_TRUE(Files().empty()) << c.name;
    }
    EXPECT_EQ(m_asked, 0);
    EXPECT_NE(access(m_marker.c_str(), F_OK), 0);
    // The same file whole, and an announced empty one, are taken.
    m_server.SetCut(kUpdateInstallerFile, Cut::NONE);
    m_server.SetStatus(kUpdateInstallerFile, 200);
    EXPECT_TRUE(DownloadToFile(UpdateFileUrl(kUpdateInstallerFile), Installer().c_str(), m_limits));
    EXPECT_EQ(ReadText(Installer()), "#!/bin/sh\necho ran > '" + m_marker + "'\n");
    m_server.SetFile(kUpdateInstallerFile, "");
    EXPECT_TRUE(DownloadToFile(UpdateFileUrl(kUpdateInstallerFile), Installer().c_str(), m_limits));
    EXPECT_EQ(ReadText(Installer()), "");
}

TEST_F(Update, OversizeInstallerIsRefusedAndLeavesNothing) {
    m_answer = true;
    m_limits.installerMaxBytes = 64 * 1024;
    m_server.SetFile(kUpdateInstallerFile, std::string(1024 * 1024, 'z'));
    for (bool announced : {true, false}) {
        fakes::UpdateDelivery d;
        d.announceLength = announced;
        m_server.SetDelivery(kUpdateInstallerFile, d);
        LogCapture log;
        EXPECT_EQ(Check(kOwnVersion), UPDATE_DOWNLOAD_FAILED) << announced;
        EXPECT_TRUE(log.Contains("larger than the installer cap")) << announced;
        EXPECT_TRUE(Files().empty()) << announced;
    }
    // Up to the cap it is taken, with or without a length.
    m_answer = false;
    m_server.SetFile(kUpdateInstallerFile, std::string(64 * 1024, 'z'));
    EXPECT_EQ(Check(kOwnVersion), UPDATE_DECLINED);
    EXPECT_EQ(Files(), std::vector<std::string>{kUpdateInstallerFile});
    EXPECT_EQ(m_asked, 1);
}

TEST_F(Update, StalledDownloadIsAbandonedAndLeavesNothing) {
    m_answer = true;
    m_limits.stallSeconds = 1;
    // 2 bytes every 200 ms: 10 bytes per second against a floor of 1024 for 1 s. Whole,
    // it would take 20 s.
    m_server.SetFile(kUpdateInstallerFile, std::string(200, 't'));
    fakes::UpdateDelivery d;
    d.pieceBytes = 2;
    d.pauseMs = 200;
    m_server.SetDelivery(kUpdateInstallerFile, d);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Check(kOwnVersion), UPDATE_DOWNLOAD_FAILED);
    EXPECT_LT(prototest::MsSince(t0), 10000);
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(m_asked, 0);
}

// A download that keeps going above the stall floor still ends: at its overall limit, and
// within a fraction of a second once the program leaves (the abandon flag), however slowly
// the server sends or whether it sends at all; nothing half-written is kept, nothing asked.
TEST_F(Update, SlowDownloadEndsAtItsLimitOrOnceAbandoned) {
    struct Case {
        const char* what;
        int pauseMs;       // between the server's 2 KB pieces
        long long limitMs;  // of the whole download
        int abandonAfterMs;  // -1: never
    } cases[] = {
        {"trickle at 20 KB/s past the download limit", 100, 1500, -1},
        {"trickle abandoned", 100, 0, 300},
        {"silent server abandoned", 4000, 0, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_answer = true;
        m_asked = 0;
        std::atomic<bool> leaving{false};
        // The texts before the installer are not what is tested: limits a loaded sanitizer
        // build meets.
        m_limits = UpdateLimits{10000, 20000, 30};
        m_limits.downloadMs = c.limitMs;
        m_limits.abandon = &leaving;
        // 2 KB a piece: 200 KB take 10 s at the fast pace; the silent server's second piece
        // comes 4 s after the first.
        m_server.SetFile(kUpdateInstallerFile, std::string(200 * 1024, 't'));
        fakes::UpdateDelivery d;
        d.pieceBytes = 2048;
        d.pauseMs = c.pauseMs;
        m_server.SetDelivery(kUpdateInstallerFile, d);
        std::chrono::steady_clock::time_point abandonedAt{};
        std::thread leaver;
        // Given up once this case's installer download is under way (the server keeps the
        // requests of the cases before).
        const size_t requestsBefore = InstallerRequests();
        if (c.abandonAfterMs >= 0)
            leaver = std::thread([&] {
                EXPECT_TRUE(WaitFor([&] { return InstallerRequests() > requestsBefore; }));
                std::this_thread::sleep_for(std::chrono::milliseconds(c.abandonAfterMs));
                abandonedAt = std::chrono::steady_clock::now();
                leaving = true;
            });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Check(kOwnVersion), UPDATE_DOWNLOAD_FAILED);
        const long long tookMs = prototest::MsSince(t0);
        if (leaver.joinable()) {
            leaver.join();
            // Given up within a fraction of a second (the loop looks every 100 ms), well before
            // the transfer would have ended.
            EXPECT_LT(prototest::MsSince(abandonedAt), 1000);
        } else {
            EXPECT_GE(tookMs, c.limitMs);
            EXPECT_LT(tookMs, 8000);
        }
        EXPECT_TRUE(Files().empty());
        EXPECT_EQ(m_asked, 0);
    }
}

// Runs body on a thread that sees names as the test's own name service gives them (see
// OwnNames); the test is skipped where no thread can have names of its own.
#define RUN_WITH_NAMES(names, body)                     \
    do {                                                \
        if (!(names).Run(body)) GTEST_SKIP() << (names).Why(); \
    } while (0)

// The server's name is libcurl's to look up, within the connect limit, and given up at once when
// the program leaves, whatever the name service does; the same limit holds the connection.
TEST_F(Update, ServerNameLookUpKeepsToTheConnectLimitAndTheAbandonFlag) {
    prototest::NeverAccepting never;
    ASSERT_TRUE(never.Ready());
    struct Case {
        const char* what;
        bool nameAnswers;  // false: the name service never answers
        uint16_t port;
        int abandonAfterMs;  // -1: never
        int result;
        long long atLeastMs, underMs;  // from the start, or from the abandon
    } cases[] = {
        {"the name answered", true, m_server.Port(), -1, UPDATE_DECLINED, 0, 8000},
        {"no answer within the limit", false, m_server.Port(), -1, UPDATE_OPEN_FAILED, 950, 3000},
        {"no answer, abandoned", false, m_server.Port(), 200, UPDATE_OPEN_FAILED, 0, 1000},
        {"the name answered, a port that never accepts", true, never.Port(), -1, UPDATE_OPEN_FAILED, 950, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("QV_UPDATE_SERVER", ("update.test:" + std::to_string(c.port)).c_str(), 1);
        prototest::OwnNames names = c.nameAnswers ? prototest::OwnNames::Knowing({{"update.test", {"127.0.0.1"}}})
                                                  : prototest::OwnNames::Hanging();
        LogCapture log;
        RUN_WITH_NAMES(names, [&] {
            long long ms = 0;
            EXPECT_EQ(CheckAbandonedAfter(c.abandonAfterMs, &ms), c.result);
            EXPECT_GE(ms, c.atLeastMs) << ::testing::PrintToString(log.Lines());
            EXPECT_LT(ms, c.underMs);
        });
    }
}

// Where a request for the update server goes (the server itself, the proxy, or nowhere) is
// what libcurl itself decides for a plain transfer of the same address in the same environment:
// http_proxy (never HTTP_PROXY), all_proxy, and the exceptions of no_proxy in every form
// libcurl reads (blank- or comma-separated names, subdomains, case, addresses and address
// ranges of either family).
TEST_F(Update, ProxyAndNoProxyAreLibcurlsOwn) {
    fakes::FakeHttpServer proxy;
    ASSERT_TRUE(proxy.Start(0, [](int sock, const std::string&) {
        const std::string body = "1.0.3";
        fakes::SendPieces(sock, {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body});
        return true;
    }));
    const bool v6 = prototest::Ipv6LoopbackWorks();
    fakes::FakeUpdateServer server6;
    if (v6) {
        ASSERT_TRUE(server6.Start(0, "::1"));
        server6.SetFile(kUpdateVersionFile, "1.0.3");
    }
    enum Landing { SERVER, PROXY, NOWHERE };
    // The place the last transfer went, from the requests each peer got meanwhile.
    size_t seenServer = 0, seenProxy = 0;
    auto landing = [&] {
        const size_t server = m_server.Requests().size() + (v6 ? server6.Requests().size() : 0);
        const size_t proxied = proxy.RequestCount();
        const Landing where = proxied > seenProxy ? PROXY : server > seenServer ? SERVER : NOWHERE;
        seenServer = server;
        seenProxy = proxied;
        return where;
    };
    const char* const kWhere[] = {"the server", "the proxy", "nowhere"};
    // "$P" stands for the proxy's "address:port".
    const std::string P = "$P";
    struct Case {
        const char* host;  // "name", "sub", "v4" or "v6"
        std::map<std::string, std::string> env;
    } cases[] = {
        {"name", {}},
        {"name", {{"http_proxy", "http://$P"}}},
        {"name", {{"HTTP_PROXY", "http://$P"}}},
        {"name", {{"https_proxy", "http://$P"}}},
        {"name", {{"all_proxy", "$P"}}},
        {"name", {{"ALL_PROXY", "http://$P"}}},
        {"name", {{"http_proxy", ""}, {"ALL_PROXY", "http://$P"}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", "*"}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", "localhost upd.example"}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", "localhost\tupd.example"}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", "localhost,upd.example"}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", " other.test , upd.example "}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", "other.test upd.examplex"}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", "UPD.Example"}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", ".upd.example"}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", "upd.example."}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", "pd.example"}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", "example"}}},
        {"sub", {{"http_proxy", "http://$P"}, {"no_proxy", "upd.example"}}},
        {"sub", {{"http_proxy", "http://$P"}, {"no_proxy", ".upd.example"}}},
        {"name", {{"http_proxy", "http://$P"}, {"NO_PROXY", "upd.example"}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", ""}, {"NO_PROXY", "upd.example"}}},
        {"name", {{"http_proxy", "http://$P"}, {"no_proxy", "127.0.0.1"}}},
        {"v4", {{"http_proxy", "http://$P"}, {"no_proxy", "127.0.0.1"}}},
        {"v4", {{"http_proxy", "http://$P"}, {"no_proxy", "127.0.0.0/8"}}},
        {"v4", {{"http_proxy", "http://$P"}, {"no_proxy", "127.0.0.1/32 10.0.0.0/8"}}},
        {"v4", {{"http_proxy", "http://$P"}, {"no_proxy", "10.0.0.0/8"}}},
        {"v4", {{"http_proxy", "http://$P"}, {"no_proxy", "localhost"}}},
        {"v6", {{"http_proxy", "http://$P"}}},
        {"v6", {{"http_proxy", "http://$P"}, {"no_proxy", "::1"}}},
        {"v6", {{"http_proxy", "http://$P"}, {"no_proxy", "[::1]"}}},
        {"v6", {{"http_proxy", "http://$P"}, {"no_proxy", "::1/128"}}},
        {"v6", {{"http_proxy", "http://$P"}, {"no_proxy", "0:0:0:0:0:0:0:1"}}},
        {"v6", {{"http_proxy", "http://$P"}, {"no_proxy", "fe80::/10"}}},
        {"v6", {{"http_proxy", "http://$P"}, {"no_proxy", "::/0"}}},
    };
    auto names = prototest::OwnNames::Knowing({{"upd.example", {"127.0.0.1"}}, {"sub.upd.example", {"127.0.0.1"}}});
    int differ = 0;
    std::set<Landing> seen;
    RUN_WITH_NAMES(names, [&] {
        for (const Case& c : cases) {
            const std::string kind = c.host;
            if (kind == "v6" && !v6) continue;
            const std::string host = kind == "name" ? "upd.example:" + std::to_string(m_server.Port())
                                     : kind == "sub" ? "sub.upd.example:" + std::to_string(m_server.Port())
                                     : kind == "v4"  ? "127.0.0.1:" + std::to_string(m_server.Port())
                                                     : "[::1]:" + std::to_string(server6.Port());
            std::string shown;
            for (const char* v : kProxyVariables) unsetenv(v);
            for (auto [name, value] : c.env) {
                if (const size_t at = value.find(P); at != std::string::npos) value.replace(at, P.size(), proxy.HostSpec());
                setenv(name.c_str(), value.c_str(), 1);
                shown += name + "=\"" + value + "\" ";
            }
            SCOPED_TRACE(shown + "-> " + host);
            setenv("QV_UPDATE_SERVER", host.c_str(), 1);
            const std::string url = UpdateFileUrl(kUpdateVersionFile);
            landing();
            std::string text;
            ReadUpdateText(url, &text, m_limits);
            const Landing program = landing();
            // A transfer with libcurl's defaults only.
            CURL* plain = curl_easy_init();
            curl_easy_setopt(plain, CURLOPT_URL, url.c_str());
            curl_easy_setopt(plain, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(plain, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
            curl_easy_setopt(plain, CURLOPT_TIMEOUT_MS, 10000L);
            curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
            curl_easy_perform(plain);
            curl_easy_cleanup(plain);
            const Landing libcurl = landing();
            EXPECT_EQ(kWhere[program], std::string(kWhere[libcurl]));
            EXPECT_NE(libcurl, NOWHERE) << "every name of the table is known";
            if (program != libcurl) ++differ;
            seen.insert(libcurl);
        }
    });
    EXPECT_EQ(differ, 0) << "requests that went elsewhere than libcurl sends them";
    EXPECT_EQ(seen, (std::set<Landing>{SERVER, PROXY})) << "the table goes both ways";
    if (v6) server6.Stop();
    proxy.Stop();
}

// Through a proxy the server's name is the proxy's to look up, even one this host cannot look
// up. The proxy is reached within the connect limit (its name's look-up included) and given up
// at once when the program leaves; why the update could not be checked is said once a check at
// the info level, a proxy's password never.
TEST_F(Update, AProxyFromTheEnvironmentTakesTheServersName) {
    fakes::FakeHttpServer proxy, wantsPassword;
    ASSERT_TRUE(proxy.Start(0, [](int sock, const std::string&) {
        const std::string body = kOwnVersion;
        fakes::SendPieces(sock, {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body});
        return true;
    }));
    ASSERT_TRUE(wantsPassword.Start(0, [](int sock, const std::string&) {
        fakes::SendPieces(sock, {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                                 "realm=\"p\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
        return true;
    }));
    prototest::NeverAccepting never;
    ASSERT_TRUE(never.Ready());
    const std::string proxyUrl = "http://" + proxy.HostSpec();
    const std::string silentProxy = "127.0.0.1:" + std::to_string(never.Port());
    const std::string refusingProxy = "127.0.0.1:" + std::to_string(prototest::FreePort());
    const std::string namedProxy = "http://proxy.test:" + std::to_string(proxy.Port());
    const std::string passwordProxy = "http://someone:s3cret-pw@" + wantsPassword.HostSpec();
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        bool namesHang;      // the name service answers no look-up
        int abandonAfterMs;  // -1: never
        int result;
        size_t proxied;   // requests the proxy got
        const char* why;  // said once at the info level, null when the check went through
        long long atLeastMs, underMs;  // from the start, or from the abandon
    } cases[] = {
        {"http_proxy", {{"http_proxy", proxyUrl}}, false, -1, UPDATE_NOT_REQUIRED, 2, nullptr, 0, 8000},
        {"all_proxy, without a scheme", {{"ALL_PROXY", proxy.HostSpec()}}, false, -1, UPDATE_NOT_REQUIRED, 2, nullptr,
         0, 8000},
        {"a proxy by its name", {{"http_proxy", namedProxy}}, false, -1, UPDATE_NOT_REQUIRED, 2, nullptr, 0, 8000},
        {"no_proxy names the server", {{"http_proxy", proxyUrl}, {"no_proxy", "invalid"}}, false, -1,
         UPDATE_OFFLINE, 0, "Could not resolve host: update.invalid", 0, 8000},
        {"a proxy that refuses", {{"http_proxy", refusingProxy}}, false, -1, UPDATE_OPEN_FAILED, 0,
         "Failed to connect to 127.0.0.1 port", 0, 8000},
        {"a proxy that wants a password", {{"http_proxy", passwordProxy}}, false, -1, UPDATE_OPEN_FAILED, 0,
         "status 407", 0, 8000},
        {"a proxy that never accepts", {{"http_proxy", silentProxy}}, false, -1, UPDATE_OPEN_FAILED, 0, "Timeout was reached",
         950, 3000},
        {"a proxy that never accepts, abandoned", {{"http_proxy", silentProxy}}, false, 200, UPDATE_OPEN_FAILED, 0,
         "abandoned", 0, 1000},
        {"a proxy whose name never resolves", {{"http_proxy", namedProxy}}, true, -1, UPDATE_OPEN_FAILED, 0,
         "Timeout was reached", 950, 3000},
        {"a proxy whose name never resolves, abandoned", {{"http_proxy", namedProxy}}, true, 200, UPDATE_OPEN_FAILED,
         0, "abandoned", 0, 1000},
    };
    setenv("QV_UPDATE_SERVER", "update.invalid", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* v : kProxyVariables) unsetenv(v);
        for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
        prototest::OwnNames names =
            c.namesHang ? prototest::OwnNames::Hanging() : prototest::OwnNames::Knowing({{"proxy.test", {"127.0.0.1"}}});
        const size_t proxiedBefore = proxy.RequestCount();
        LogCapture log;
        RUN_WITH_NAMES(names, [&] {
            long long ms = 0;
            EXPECT_EQ(CheckAbandonedAfter(c.abandonAfterMs, &ms), c.result);
            EXPECT_GE(ms, c.atLeastMs);
            EXPECT_LT(ms, c.underMs);
        });
        const std::vector<std::string> requests = proxy.Requests();
        EXPECT_EQ(requests.size() - proxiedBefore, c.proxied);
        if (c.proxied && requests.size() > proxiedBefore) {
            EXPECT_EQ(requests[proxiedBefore].substr(0, requests[proxiedBefore].find("\r\n")),
                      "GET http://update.invalid/pelvane/" + std::string(kUpdateVersionFile) + " HTTP/1.1");
        }
        names.Release();
        EXPECT_EQ(log.CountAtLeast(LOG_INFO, "the update cannot be checked"), c.why ? 1 : 0)
            << ::testing::PrintToString(log.Lines());
        if (c.why) {
            EXPECT_EQ(log.CountAtLeast(LOG_INFO, c.why), 1) << ::testing::PrintToString(log.Lines());
            EXPECT_EQ(WhyLines(log, c.why, c.result), 1) << ::testing::PrintToString(log.Lines());
        }
        EXPECT_EQ(log.Count("s3cret-pw"), 0);
    }
    EXPECT_GE(wantsPassword.RequestCount(), 1u);
    proxy.Stop();
    wantsPassword.Stop();
}

// The two pieces of the password below: no log line may hold either.
const char* const kPasswordPieces[] = {"Qx7Kp", "Zr4Wm"};

// The lines that hold a piece of the password.
std::vector<std::string> LinesWithThePassword(LogCapture& log) {
    std::vector<std::string> found;
    for (const std::string& line : log.Lines())
        for (const char* piece : kPasswordPieces)
            if (line.find(piece) != std::string::npos) {
                found.push_back(line);
                break;
            }
    return found;
}

// A proxy setting or an update address with a password, whatever libcurl makes of it (a scheme
// or a syntax it refuses and quotes back, a proxy it cannot reach, a server that has not the
// file): no log line, debug ones included, holds any piece of the password, however it is
// written, and the info line still says why the update could not be checked, with the user name.
TEST_F(Update, NoPasswordOfAProxyOrTheUpdateServerReachesTheLog) {
    const std::string refusing = "127.0.0.1:" + std::to_string(prototest::FreePort());
    m_server.SetStatus(kUpdateVersionFile, 404);
    // "$S" stands for the update server's "address:port".
    struct Case {
        const char* what;
        const char* variable;
        std::string value;
        const char* why;    // in the info line
        const char* shown;  // the masked credential as the info line shows it, null: not shown
    } cases[] = {
        {"a scheme libcurl refuses", "http_proxy", "ftp://alice:Qx7KpZr4Wm@127.0.0.2:8080", "Unsupported proxy scheme",
         "ftp://alice:***@127.0.0.2:8080"},
        {"another, in all_proxy", "ALL_PROXY", "gopher://alice:Qx7KpZr4Wm@127.0.0.2", "Unsupported proxy scheme",
         "gopher://alice:***@127.0.0.2"},
        {"a port out of range", "http_proxy", "http://alice:Qx7KpZr4Wm@127.0.0.2:99999", "Unsupported proxy syntax",
         "http://alice:***@127.0.0.2:99999"},
        {"a blank in the host", "http_proxy", "http://alice:Qx7KpZr4Wm@127.0 .0.2:8080", "Unsupported proxy syntax",
         "http://alice:***@127.0 .0.2:8080"},
        {"an unclosed bracket", "http_proxy", "http://alice:Qx7KpZr4Wm@[::1:8080", "Unsupported proxy syntax",
         "http://alice:***@[::1:8080"},
        {"an IPv6 address in brackets", "http_proxy", "http://alice:Qx7KpZr4Wm@[::1]:99999", "Unsupported proxy syntax",
         "http://alice:***@[::1]:99999"},
        {"without a scheme", "http_proxy", "alice:Qx7KpZr4Wm@127.0.0.2:99999", "Unsupported proxy syntax",
         "'alice:***@127.0.0.2:99999'"},
        {"without a scheme, a blank in the host", "all_proxy", "alice:Qx7KpZr4Wm@127.0 .0.2", "Unsupported proxy syntax",
         "'alice:***@127.0 .0.2'"},
        {"a percent-escaped password", "http_proxy", "http://alice:Qx7Kp%2FZr4Wm@127.0.0.2:99999",
         "Unsupported proxy syntax", "http://alice:***@127.0.0.2:99999"},
        {"SOCKS4", "http_proxy", "socks4://alice:Qx7KpZr4Wm@127.0.0.2:99999", "Unsupported proxy syntax",
         "socks4://alice:***@127.0.0.2:99999"},
        {"SOCKS5", "http_proxy", "socks5://alice:Qx7KpZr4Wm@[::1", "Unsupported proxy syntax", "socks5://alice:***@[::1"},
        {"SOCKS5, the proxy looking names up", "all_proxy", "socks5h://alice:Qx7KpZr4Wm@127.0.0.2:99999",
         "Unsupported proxy syntax", "socks5h://alice:***@127.0.0.2:99999"},
        {"a password holding ':'", "http_proxy", "http://alice:Qx7Kp:Zr4Wm@127.0.0.2:99999", "Unsupported proxy syntax",
         "http://alice:***@127.0.0.2:99999"},
        {"a password holding '@'", "http_proxy", "http://alice:Qx7Kp@Zr4Wm@127.0.0.2:99999", "Unsupported proxy syntax",
         "http://alice:***@127.0.0.2:99999"},
        {"a password holding '/'", "http_proxy", "http://alice:Qx7Kp/Zr4Wm@127.0.0.2:99999", "Unsupported proxy syntax",
         "http://alice:***@127.0.0.2:99999"},
        {"a password holding a blank", "http_proxy", "http://alice:Qx7Kp Zr4Wm@127.0.0.2:8080",
         "Unsupported proxy syntax", "http://alice:***@127.0.0.2:8080"},
        {"a password holding a blank, without a scheme", "http_proxy", "alice:Qx7Kp Zr4Wm@127.0.0.2:8080",
         "Unsupported proxy syntax", "'alice:***@127.0.0.2:8080'"},
        {"a password holding a quote", "http_proxy", "http://alice:Qx7Kp'Zr4Wm@127.0.0.2:99999",
         "Unsupported proxy syntax", "http://alice:***@127.0.0.2:99999"},
        {"a proxy that refuses", "http_proxy", "http://alice:Qx7KpZr4Wm@" + refusing, "Failed to connect", nullptr},
        {"the update server's address", "QV_UPDATE_SERVER", "alice:Qx7KpZr4Wm@$S", "status 404", "http://alice:***@$S/"},
        {"the update server's address, a blank in the password", "QV_UPDATE_SERVER", "alice:Qx7Kp Zr4Wm@$S",
         "URL using bad/illegal format", "http://alice:***@$S/"},
    };
    int leaked = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string value = c.value, shown = c.shown ? c.shown : "";
        for (std::string* text : {&value, &shown})
            if (const size_t at = text->find("$S"); at != std::string::npos) text->replace(at, 2, m_server.HostSpec());
        setenv("QV_UPDATE_SERVER", m_server.HostSpec().c_str(), 1);
        for (const char* v : kProxyVariables) unsetenv(v);
        setenv(c.variable, value.c_str(), 1);
        LogCapture log;
        EXPECT_NE(Check(kOwnVersion), UPDATE_DECLINED);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_EQ(log.CountAtLeast(LOG_INFO, "the update cannot be checked"), 1) << ::testing::PrintToString(lines);
        EXPECT_EQ(log.CountAtLeast(LOG_INFO, c.why), 1) << ::testing::PrintToString(lines);
        if (c.shown) {
            EXPECT_EQ(log.CountAtLeast(LOG_INFO, shown), 1) << ::testing::PrintToString(lines);
        }
        const std::vector<std::string> withPassword = LinesWithThePassword(log);
        EXPECT_TRUE(withPassword.empty()) << ::testing::PrintToString(withPassword);
        if (!withPassword.empty()) ++leaked;
    }
    EXPECT_EQ(leaked, 0) << "of " << std::size(cases) << " settings";
}

// A password of n characters from letters the program's own lines never put four of in a row,
// so that any 4 of them in a row in a line are the password's.
std::string RareLetters(size_t n, uint32_t seed) {
    static const char kLetters[] = "QXZKJWVqxzjwv";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s += kLetters[(seed >> 16) % (sizeof(kLetters) - 1)];
    }
    return s;
}

// The %-escapes of text decoded (a broken one kept as it is).
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The first line that holds 4 bytes in a row of the password (as given or %-decoded), with
// those 4; empty when none does.
std::string LineWithFourBytesOf(const std::vector<std::string>& lines, const std::string& password) {
    std::set<std::string> fours;
    for (const std::string& form : {password, PercentDecoded(password)})
        for (size_t i = 0; i + 4 <= form.size(); ++i) fours.insert(form.substr(i, 4));
    for (const std::string& line : lines)
        for (size_t i = 0; i + 4 <= line.size(); ++i)
            if (fours.count(line.substr(i, 4))) return "[" + line.substr(i, 4) + "] in " + line;
    return std::string();
}

// Through libcurl as the update runs it: a proxy setting (in a form libcurl refuses and quotes
// back in its 256-byte account of the failure, cut when the setting is long) or an update
// address whose password is long, or holds "://", '@', ':', '/', '#', a line end, a tab, UTF-8
// or %-escapes. No line, debug ones included, holds any 4 bytes in a row of the password, and the
// info line still says why the update could not be checked.
TEST_F(Update, NoFourBytesOfAPasswordReachTheLogWhateverItHolds) {
    m_server.SetStatus(kUpdateVersionFile, 404);
    const std::string user = "alice";
    struct Password {
        const char* what;
        std::string user, password;
    } passwords[] = {
        {"10 characters", user, RareLetters(10, 1)},
        {"200 characters", user, RareLetters(200, 2)},
        {"212 characters", user, RareLetters(212, 3)},
        {"300 characters", user, RareLetters(300, 4)},
        {"9,000 characters", user, RareLetters(9000, 5)},
        {"10 characters behind a user name of 210", std::string(210, 'u'), RareLetters(10, 6)},
        {"holding ://", user, RareLetters(6, 7) + "://" + RareLetters(6, 8)},
        {"holding @", user, RareLetters(6, 9) + "@" + RareLetters(6, 10)},
        {"holding :", user, RareLetters(6, 11) + ":" + RareLetters(6, 12)},
        {"holding /", user, RareLetters(6, 13) + "/" + RareLetters(6, 14)},
        {"holding #", user, RareLetters(6, 15) + "#" + RareLetters(6, 16)},
        {"holding a line feed", user, RareLetters(6, 17) + "\n" + RareLetters(6, 18)},
        {"holding a carriage return", user, RareLetters(6, 19) + "\r" + RareLetters(6, 20)},
        {"holding a tab", user, RareLetters(6, 21) + "\t" + RareLetters(6, 22)},
        {"holding a blank", user, RareLetters(6, 23) + " " + RareLetters(6, 24)},
        {"holding UTF-8", user, RareLetters(6, 25) + "Жэ" + RareLetters(6, 26)},
        {"holding %-escapes", user, RareLetters(6, 27) + "%2F%40%0A" + RareLetters(6, 28)},
    };
    // "U:P" stands for the user name and the password: forms libcurl refuses.
    const char* const shapes[] = {
        "ftp://U:P@127.0.0.2:8080",     "gopher://U:P@127.0.0.2",       "http://U:P@127.0.0.2:99999",
        "http://U:P@127.0 .0.2:8080",   "http://U:P@127.0.0.2\t:8080", "http://U:P@[::1:8080",
        "http://U:P@:8080",             "'http://U:P@127.0.0.2:99999'", "  U:P@127.0.0.2:99999  ",
        "socks5h://U:P@127.0.0.2:99999",
    };
    // libcurl takes the update's proxy (its address is http://) from these only.
    const std::set<std::string> read = {"http_proxy", "all_proxy", "ALL_PROXY"};
    int rows = 0, leaked = 0;
    for (const Password& p : passwords) {
        struct Row {
            std::string variable, value;
        };
        std::vector<Row> rowsOfP;
        for (const char* variable : kProxyVariables) {
            if (strstr(variable, "no_proxy") || strstr(variable, "NO_PROXY")) continue;
            for (const char* shape : shapes) {
                std::string value = shape;
                value.replace(value.find("U:P"), 3, p.user + ":" + p.password);
                rowsOfP.push_back({variable, value});
            }
        }
        rowsOfP.push_back({"QV_UPDATE_SERVER", p.user + ":" + p.password + "@" + m_server.HostSpec()});
        for (const Row& r : rowsOfP) {
            SCOPED_TRACE(std::string(p.what) + ", " + r.variable + "=" + r.value.substr(0, 120));
            setenv("QV_UPDATE_SERVER", m_server.HostSpec().c_str(), 1);
            for (const char* v : kProxyVariables) unsetenv(v);
            setenv(r.variable.c_str(), r.value.c_str(), 1);
            LogCapture log;
            EXPECT_NE(Check(kOwnVersion), UPDATE_DECLINED);
            const std::vector<std::string> lines = log.Lines();
            ++rows;
            const std::string found = LineWithFourBytesOf(lines, p.password);
            EXPECT_EQ(found, "");
            if (!found.empty()) ++leaked;
            ASSERT_EQ(log.CountAtLeast(LOG_INFO, "the update cannot be checked: "), 1) << ::testing::PrintToString(lines);
            if (read.count(r.variable)) {
                EXPECT_EQ(log.CountAtLeast(LOG_INFO, "Unsupported proxy"), 1) << ::testing::PrintToString(lines);
            } else if (r.variable != "QV_UPDATE_SERVER") {
                EXPECT_EQ(log.CountAtLeast(LOG_INFO, "status 404"), 1) << ::testing::PrintToString(lines);
            } else {
                // The address, then why: what libcurl said of it.
                EXPECT_EQ(log.CountAtLeast(LOG_INFO, std::string(kUpdateVersionFile) + ": "), 1)
                    << ::testing::PrintToString(lines);
            }
        }
    }
    EXPECT_EQ(leaked, 0) << "of " << rows << " rows";
}

// Every line the update's transfers write about an address with a password (a file it cannot
// read, an installer it cannot download, a server it cannot reach) masks the password.
TEST_F(Update, EveryUpdateLineMasksThePasswordOfItsAddress) {
    setenv("QV_UPDATE_SERVER", ("alice:Qx7Kp:Zr4Wm@" + m_server.HostSpec()).c_str(), 1);
    const std::string masked = "http://alice:***@" + m_server.HostSpec() + "/";
    const std::string name = "chunks.bin";
    m_server.SetFile(name, std::string(3000, 'c'));
    LogCapture log;
    m_server.SetStatus(kUpdateInstallerFile, 404);
    EXPECT_EQ(Check(kOwnVersion), UPDATE_DOWNLOAD_FAILED);
    EXPECT_TRUE(log.Contains("download " + masked)) << ::testing::PrintToString(log.Lines());
    m_server.SetStatus(kUpdateVersionFile, 404);
    EXPECT_EQ(Check(kOwnVersion), UPDATE_OPEN_FAILED);
    EXPECT_EQ(log.CountAtLeast(LOG_INFO, "the update cannot be checked: " + masked), 1);
    m_server.SetStatus(name, 404);
    EXPECT_EQ(OpenUpdateUrl(UpdateFileUrl(name.c_str()), m_limits), nullptr);
    EXPECT_TRUE(log.Contains("open " + masked));
    m_server.SetStatus(name, 200);
    m_server.SetCut(name, fakes::FakeUpdateServer::Cut::IN_BODY);
    UpdateUrl* url = OpenUpdateUrl(UpdateFileUrl(name.c_str()), m_limits);
    ASSERT_NE(url, nullptr);
    char buf[kUrlChunkBytes];
    size_t n = 0;
    while (ReadUrlChunk(url, buf, &n)) {
    }
    CloseUpdateUrl(url);
    EXPECT_TRUE(log.Contains("read " + masked));
    setenv("QV_UPDATE_SERVER", ("alice:Qx7Kp:Zr4Wm@127.0.0.1:" + std::to_string(prototest::FreePort())).c_str(), 1);
    EXPECT_FALSE(IsInternetConnected(m_limits));
    EXPECT_TRUE(log.Contains("http://alice:***@127.0.0.1:"));
    EXPECT_EQ(LinesWithThePassword(log), std::vector<std::string>{});
}

// The check is offline (1) when its first request finds no way out of the machine: no address
// for the server's name or the proxy's, no route to the server or the proxy, a proxy setting
// libcurl cannot use. Once anything answered (a refusal, a status, a file), or when the limit
// ran out, or the second request fails, a file could not be had (2). Why is said at the info
// level either way, on a line that says which of the two it is.
TEST_F(Update, NoWayOutOnTheFirstRequestIsOffline) {
    const uint16_t refusingPort = prototest::FreePort();
    // Serves the version file, then forgets the server's name (when told the names to forget it
    // in): the next request finds no address.
    std::atomic<const prototest::OwnNames*> forgetIn{nullptr};
    fakes::FakeHttpServer forgetful;
    ASSERT_TRUE(forgetful.Start(0, [&](int sock, const std::string& request) {
        const bool version = request.find(kUpdateVersionFile) != std::string::npos;
        if (const prototest::OwnNames* names = forgetIn.load(); version && names) names->Know({});
        const std::string body = version ? "1.0.3" : "fixes";
        fakes::SendPieces(sock, {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body});
        return true;
    }));
    struct Case {
        const char* what;
        std::string server;  // QV_UPDATE_SERVER; "$S" the update server's "address:port"
        std::string proxy;   // http_proxy
        bool noNetwork;      // a machine with loopback only
        int result;
        const char* why;
    } cases[] = {
        {"a name with no address", "update.invalid", "", false, UPDATE_OFFLINE, "Could not resolve host: update.invalid"},
        {"an address with no route (multicast)", "224.0.0.1:8080", "", false, UPDATE_OFFLINE,
         "Failed to connect to 224.0.0.1"},
        {"no network: an address", "192.0.2.7:8080", "", true, UPDATE_OFFLINE, "Failed to connect to 192.0.2.7"},
        {"no network: a name", "update.example.com", "", true, UPDATE_OFFLINE,
         "Could not resolve host: update.example.com"},
        {"no network: an IPv6 address", "[2001:db8::7]:8080", "", true, UPDATE_OFFLINE, "Failed to connect to 2001:db8::7"},
        {"a proxy's name with no address", "update.invalid", "http://proxy.invalid:3128", false, UPDATE_OFFLINE,
         "Could not resolve proxy: proxy.invalid"},
        {"no network: a proxy's address", "update.invalid", "http://10.0.0.7:3128", true, UPDATE_OFFLINE,
         "Failed to connect to 10.0.0.7"},
        {"a proxy scheme libcurl refuses", "update.invalid", "ftp://127.0.0.1:3128", false, UPDATE_OFFLINE,
         "Unsupported proxy scheme"},
        {"a proxy syntax libcurl refuses", "update.invalid", "http://127.0.0.1:99999", false, UPDATE_OFFLINE,
         "Unsupported proxy syntax"},
        {"a refusing port", "127.0.0.1:" + std::to_string(refusingPort), "", false, UPDATE_OPEN_FAILED,
         "Failed to connect to 127.0.0.1"},
        {"no network: a refusing port on loopback", "127.0.0.1:" + std::to_string(refusingPort), "", true,
         UPDATE_OPEN_FAILED, "Failed to connect to 127.0.0.1"},
        {"a proxy that refuses", "update.invalid", "http://127.0.0.1:" + std::to_string(refusingPort), false,
         UPDATE_OPEN_FAILED, "Failed to connect to 127.0.0.1"},
        {"a server without the file", "$S", "", false, UPDATE_OPEN_FAILED, "status 404"},
        {"the name lost after the first request", "forgetful.test:" + std::to_string(forgetful.Port()), "", false,
         UPDATE_OPEN_FAILED, "Could not resolve host: forgetful.test"},
    };
    m_server.SetStatus(kUpdateVersionFile, 404);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (const size_t at = c.server.find("$S"); at != std::string::npos) c.server.replace(at, 2, m_server.HostSpec());
        setenv("QV_UPDATE_SERVER", c.server.c_str(), 1);
        for (const char* v : kProxyVariables) unsetenv(v);
        if (!c.proxy.empty()) setenv("http_proxy", c.proxy.c_str(), 1);
        const prototest::NameTable known = {{"forgetful.test", {"127.0.0.1"}}};
        prototest::OwnNames names = c.noNetwork ? prototest::OwnNames::KnowingWithoutNetwork(known)
                                                : prototest::OwnNames::Knowing(known);
        forgetIn = &names;
        LogCapture log;
        RUN_WITH_NAMES(names, [&] { EXPECT_EQ(Check(kOwnVersion), c.result); });
        forgetIn = nullptr;
        EXPECT_EQ(log.CountAtLeast(LOG_INFO, "the update cannot be checked"), 1) << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(log.CountAtLeast(LOG_INFO, c.why), 1) << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(WhyLines(log, c.why, c.result), 1) << ::testing::PrintToString(log.Lines());
    }
    forgetful.Stop();
}

// Every address the server's name has is tried in turn within the one connect limit, of
// either family: an IPv6-only server is reached, and so is one whose first address refuses
// or never answers.
TEST_F(Update, EveryAddressOfTheServersNameIsTriedInTurn) {
    if (!prototest::Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback (::1) on this system";
    fakes::FakeUpdateServer v6, second;
    ASSERT_TRUE(v6.Start(0, "::1"));
    prototest::NeverAccepting never;
    ASSERT_TRUE(never.Ready());
    // The same port as the address that never answers, on the next address.
    ASSERT_TRUE(second.Start(never.Port(), "127.0.0.2"));
    for (fakes::FakeUpdateServer* s : {&v6, &second}) {
        s->SetFile(kUpdateVersionFile, "1.0.3");
        s->SetFile(kUpdateInfoFile, "fixes");
        s->SetFile(kUpdateInstallerFile, "#!/bin/sh\n");
    }
    // Limits a loaded sanitizer build keeps: the address that never answers has half of them.
    m_limits.connectMs = 4000;
    m_limits.textMs = 8000;
    auto names = prototest::OwnNames::Knowing(prototest::AddressesTriedInTurn::Names());
    RUN_WITH_NAMES(names, [&] {
        for (const auto& c : prototest::AddressesTriedInTurn::Cases(v6.Port(), m_server.Port(), never.Port())) {
            SCOPED_TRACE(c.what);
            setenv("QV_UPDATE_SERVER", c.host.c_str(), 1);
            m_asked = 0;
            EXPECT_EQ(Check(kOwnVersion), UPDATE_DECLINED);
            EXPECT_EQ(m_asked, 1);
        }
    });
    v6.Stop();
    second.Stop();
}

// An internationalised server name is reached where the name service knows only its ASCII
// form, as DNS does, whatever the locale the program was started in (here the C locale's ASCII):
// libcurl converts the UTF-8 name.
TEST_F(Update, AnInternationalisedNameIsLookedUpInItsAsciiForm) {
    auto names = prototest::OwnNames::Knowing({{"xn--bcher-kva.test", {"127.0.0.1"}}});
    setenv("QV_UPDATE_SERVER", ("b\xc3\xbc" "cher.test:" + std::to_string(m_server.Port())).c_str(), 1);
    RUN_WITH_NAMES(names, [&] { EXPECT_EQ(Check(kOwnVersion), UPDATE_DECLINED); });
    EXPECT_EQ(m_asked, 1);
}

TEST_F(Update, ServerDownGivesOpenFailed) {
    setenv("QV_UPDATE_SERVER", ("127.0.0.1:" + std::to_string(prototest::FreePort())).c_str(), 1);
    EXPECT_EQ(Check(kOwnVersion), UPDATE_OPEN_FAILED);
}

TEST_F(Update, TextFilesAreCutTo4095Bytes) {
    m_server.SetFile(kUpdateInfoFile, std::string(5000, 'i'));
    std::string text;
    ASSERT_TRUE(ReadUpdateText(UpdateFileUrl(kUpdateInfoFile), &text, m_limits));
    EXPECT_EQ(text.size(), 4095u);
    EXPECT_EQ(Check(kOwnVersion), UPDATE_DECLINED);
    EXPECT_NE(m_text.find(std::string(4095, 'i')), std::string::npos);
    EXPECT_EQ(m_text.find(std::string(4096, 'i')), std::string::npos);
}

TEST_F(Update, ReachableOnlyWhileTheServerListens) {
    EXPECT_TRUE(IsInternetConnected(m_limits));
    setenv("QV_UPDATE_SERVER", ("127.0.0.1:" + std::to_string(prototest::FreePort())).c_str(), 1);
    EXPECT_FALSE(IsInternetConnected(m_limits));
}

TEST_F(Update, UrlIsReadInChunksOfAtMost4096Bytes) {
    std::string body;
    for (int i = 0; i < 10000; ++i) body.push_back(static_cast<char>(i * 7 % 251));
    struct Case {
        const char* name;
        std::string content;
        fakes::UpdateDelivery delivery;  // length announced, bytes per piece, pause
    } cases[] = {
        {"at once", body, {true, 0, 0}},
        {"without a length", body, {false, 0, 0}},
        {"in pieces across chunk bounds", body, {true, 1500, 5}},
        {"one chunk exactly", body.substr(0, 4096), {true, 0, 0}},
        {"empty", "", {true, 0, 0}},
    };
    const std::string name = "chunks.bin";
    for (const auto& c : cases) {
        m_server.SetFile(name, c.content);
        m_server.SetDelivery(name, c.delivery);
        UpdateUrl* url = OpenUpdateUrl(UpdateFileUrl(name.c_str()), m_limits);
        ASSERT_NE(url, nullptr) << c.name;
        char buf[kUrlChunkBytes + 64];
        std::string got;
        size_t n = 0, reads = 0;
        while (ReadUrlChunk(url, buf, &n)) {
            EXPECT_GT(n, 0u) << c.name;
            EXPECT_LE(n, kUrlChunkBytes) << c.name;
            got.append(buf, n);
            ++reads;
        }
        EXPECT_EQ(n, 0u) << c.name;
        EXPECT_EQ(got, c.content) << c.name;
        EXPECT_GE(reads, (c.content.size() + kUrlChunkBytes - 1) / kUrlChunkBytes) << c.name;
        EXPECT_FALSE(ReadUrlChunk(url, buf, &n)) << c.name;  // it stays at the end
        CloseUpdateUrl(url);
    }
}

TEST_F(Update, UrlThatCannotBeReadWholeSaysSo) {
    using Cut = fakes::FakeUpdateServer::Cut;
    const std::string name = "chunks.bin";
    m_server.SetFile(name, std::string(3000, 'c'));
    LogCapture log;
    m_server.SetCut(name, Cut::IN_HEADER);
    EXPECT_EQ(OpenUpdateUrl(UpdateFileUrl(name.c_str()), m_limits), nullptr);
    EXPECT_TRUE(log.Contains("the reply's header is incomplete"));
    m_server.SetCut(name, Cut::NONE);
    m_server.SetStatus(name, 404);
    EXPECT_EQ(OpenUpdateUrl(UpdateFileUrl(name.c_str()), m_limits), nullptr);
    EXPECT_TRUE(log.Contains("failed: status 404"));
    m_server.SetStatus(name, 200);
    // Cut inside the body: what came is read, then the end says the transfer failed.
    m_server.SetCut(name, Cut::IN_BODY);
    UpdateUrl* url = OpenUpdateUrl(UpdateFileUrl(name.c_str()), m_limits);
    ASSERT_NE(url, nullptr);
    char buf[kUrlChunkBytes];
    size_t n = 0, total = 0;
    while (ReadUrlChunk(url, buf, &n)) total += n;
    EXPECT_EQ(total, 3000u);
    EXPECT_TRUE(log.Contains("read " + UpdateFileUrl(name.c_str()) + " failed: Transferred a partial file"));
    CloseUpdateUrl(url);
    setenv("QV_UPDATE_SERVER", ("127.0.0.1:" + std::to_string(prototest::FreePort())).c_str(), 1);
    EXPECT_EQ(OpenUpdateUrl(UpdateFileUrl(name.c_str()), m_limits), nullptr);
    EXPECT_EQ(ReadUrlChunk(nullptr, buf, &n), false);
}

TEST(UpdatePump, DispatchesPendingEventsAndReportsAQuit) {
    static int argc = 1;
    static char name[] = "protocol_tests";
    static char* argv[] = {name, nullptr};
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) app = new QCoreApplication(argc, argv);
    int ran = 0;
    EXPECT_TRUE(PumpMessages());  // nothing pending
    QMetaObject::invokeMethod(app, [&] { ++ran; }, Qt::QueuedConnection);
    EXPECT_TRUE(PumpMessages());
    EXPECT_EQ(ran, 1);
    QMetaObject::invokeMethod(app, [&] { ++ran; }, Qt::QueuedConnection);
    QCoreApplication::postEvent(app, new QEvent(QEvent::Quit));
    EXPECT_FALSE(PumpMessages());
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(PumpMessages());  // the quit was taken once
}

TEST_F(Update, ThreadProcedureLogsTheResult) {
    m_server.SetFile(kUpdateVersionFile, "0.9");
    LogCapture log;
    EXPECT_EQ(softwareUpdate(nullptr), 0);
    EXPECT_TRUE(log.Contains("softwareUpdate.ret=6"));
    EXPECT_TRUE(log.Contains(std::string("CheckForUpdate.updateVersion[0.9],fileVersion[") + QV_VERSION_STRING + "]"));
    // Offline: the server's address has no route.
    setenv("QV_UPDATE_SERVER", "224.0.0.1:8080", 1);
    EXPECT_EQ(softwareUpdate(nullptr), 0);
    EXPECT_TRUE(log.Contains("softwareUpdate.ret=1"));
}

}  // namespace
