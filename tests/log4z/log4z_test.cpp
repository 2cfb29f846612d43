#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LogCapture.h"
#include "log4z.h"
#include "log4z_detail.h"
#include "TestFiles.h"

using namespace tavrin::log4z;

namespace {

struct ManagerDeleter {
    void operator()(ILog4zManager* m) const { DeleteLogManager(m); }
};
using ManagerPtr = std::unique_ptr<ILog4zManager, ManagerDeleter>;

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A started manager whose main logger writes only to files under a fresh directory.
ManagerPtr StartedFileManager(const std::string& dir, int limitMiB = 100) {
    ManagerPtr mgr(NewLogManager());
    EXPECT_TRUE(mgr->SetLoggerPath(0, dir.c_str()));
    EXPECT_TRUE(mgr->SetLoggerDisplay(0, false));
    EXPECT_TRUE(mgr->SetLoggerLimitSize(0, limitMiB));
    EXPECT_TRUE(mgr->Start());
    return mgr;
}

// The usual file-creation mask while it lives, whatever the test run was started with: a
// file created with the default 0666 would then be readable by everyone.
class UsualUmask {
public:
    UsualUmask() : m_old(umask(022)) {}
    ~UsualUmask() { umask(m_old); }

private:
    mode_t m_old;
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(Log4z, PrefixMatchesRecordTimeThreadAndLevel) {
    ManagerPtr mgr(NewLogManager());
    LogRecord* rec = mgr->AllocLogRecord(0, LOG_ERROR);
    ASSERT_NE(rec, nullptr);
    std::string prefix(rec->_content, rec->_contentLen);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m,
                                 std::regex(R"(\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\] \[(\d{4,})\] \[LOG_ERROR\] )")))
        << prefix;
    time_t t = static_cast<time_t>(rec->_time);
    tm lt{};
    localtime_r(&t, &lt);
    EXPECT_EQ(std::stoi(m[1]), lt.tm_year + 1900);
    EXPECT_EQ(std::stoi(m[2]), lt.tm_mon + 1);
    EXPECT_EQ(std::stoi(m[3]), lt.tm_mday);
    EXPECT_EQ(std::stoi(m[4]), lt.tm_hour);
    EXPECT_EQ(std::stoi(m[6]), lt.tm_sec);
    EXPECT_EQ(std::stoi(m[7]), rec->_precise);
    EXPECT_EQ(std::stoul(m[8]), rec->_threadID);
    mgr->FreeLogRecord(rec);
}

TEST(Log4z, TextWriterBoundsAndPadding) {
    char buf[80];
    LogTextWriter w(buf, buf + sizeof(buf));
    w.Number(7, 3).Char('|').Number(420, 4).Char('|').Number(123456789012ull);
    EXPECT_EQ(std::string(buf, w.Length()), "007|0420|123456789012");
    // Numbers need more than 64 bytes of room; single characters more than one.
    char small[66];
    LogTextWriter s(small, small + sizeof(small));
    s.Text(std::string(2, 'x').c_str()).Number(5);
    EXPECT_EQ(s.Length(), 2u);
    s.Text(std::string(100, 'y').c_str());
    EXPECT_EQ(s.Length(), 66u);
    s.Char('z');
    EXPECT_EQ(s.Length(), 66u);
}

TEST(Log4z, FinishedLineSuffixAndTruncation) {
    LogCapture log;
    ManagerPtr mgr(NewLogManager());
    std::string base = "log4z_test";

    FormatAndPush(mgr.get(), LOG_WARN, "/x/y/log4z_test.cpp", 42, "hello %d", 5);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(std::regex_match(log.Lines()[0], std::regex(R"(\[.*\] \[\d+\] \[LOG_WARN\] hello 5 \[log4z_test:42\])")))
        << log.Lines()[0];

    // A message that fills the record: 8189 text bytes (the line ending always fits).
    std::string huge(9000, 'a');
    FormatAndPush(mgr.get(), LOG_INFO, "f.cpp", 1, "%s", huge.c_str());
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[1].size(), 8189u);

    // 30 bytes of room where the line number would go: the number is left out.
    LogRecord* probe = mgr->AllocLogRecord(0, LOG_INFO);
    int prefix = probe->_contentLen;
    mgr->FreeLogRecord(probe);
    int msgLen = LOG4Z_LOG_BUF_SIZE - 30 - prefix - 2 - static_cast<int>(base.size()) - 1;
    std::string msg(static_cast<size_t>(msgLen), 'b');
    FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1234, "%s", msg.c_str());
    ASSERT_EQ(log.Lines().size(), 3u);
    std::string line = log.Lines()[2];
    EXPECT_TRUE(line.ends_with("b [log4z_test:]")) << line.substr(line.size() - 40);
}

namespace {

// The message part of a captured line: after the level, before the file suffix (if any).
std::string MessageOf(const std::string& line) {
    const std::string level = "[LOG_INFO] ";
    size_t begin = line.find(level);
    if (begin == std::string::npos) return "<no level>";
    begin += level.size();
    size_t end = line.rfind(" [log4z_test:");
    return line.substr(begin, end == std::string::npos || end < begin ? std::string::npos : end - begin);
}

// A text logged as one line, and the message that line shows.
struct LoggedText {
    const char* name;
    const char* text;
    const char* logged;  // null: as it is
};

template <size_t N>
void ExpectEachLogged(const LoggedText (&cases)[N]) {
    ManagerPtr mgr(NewLogManager());
    for (const LoggedText& c : cases) {
        LogCapture log;
        FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "%s", c.text);
        ASSERT_EQ(log.Lines().size(), 1u) << c.name;
        EXPECT_EQ(MessageOf(log.Lines()[0]), c.logged ? c.logged : c.text) << c.name;
    }
}

bool HasRawControlByte(const std::string& line) {
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

TEST(Log4z, ControlBytesAndBrokenCharactersAreSpelledOut) {
    struct Case {
        const char* name;
        std::string value;
        std::string logged;
    } cases[] = {
        {"printable ASCII, backslash kept", "a\\b c~", "a\\b c~"},
        {"stray line end", "FrameRate:30!\n", "FrameRate:30!\\n"},
        {"CR, LF and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
        {"terminal escape", "\x1B[31mred", "\\x1B[31mred"},
        {"bell and DEL", "\x07\x7F", "\\x07\\x7F"},
        {"Chinese", "晴岚远帆投屏-发现新版本", "晴岚远帆投屏-发现新版本"},
        {"Latin-1 letter and a 4-byte character", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"C1 control", "\xC2\x9B" "2J", "\\xC2\\x9B2J"},
        {"lone continuation byte", "a\x80" "b", "a\\x80b"},
        {"bytes never in UTF-8", "\xFF\xFE", "\\xFF\\xFE"},
        {"character cut short", "\xE6\x99" "x", "\\xE6\\x99x"},
        {"character cut at the end", "x\xE6\x99", "x\\xE6\\x99"},
        {"overlong encoding", "\xC0\xAF\xE0\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF"},
        {"UTF-16 surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    };
    ManagerPtr mgr(NewLogManager());
    for (const auto& c : cases) {
        LogCapture log;
        FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "v=%s|", c.value.c_str());
        ASSERT_EQ(log.Lines().size(), 1u) << c.name;
        std::string line = log.Lines()[0];
        EXPECT_EQ(MessageOf(line), "v=" + c.logged + "|") << c.name;
        EXPECT_TRUE(line.ends_with(" [log4z_test:1]")) << c.name;
    }
    LogCapture log;
    FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "a%cb", 0);
    EXPECT_EQ(MessageOf(log.Lines().at(0)), "a\\x00b");
}

TEST(Log4z, LongMessagesAreCutAtWholeCharactersAndEscapes) {
    ManagerPtr mgr(NewLogManager());
    LogCapture log;
    std::string chinese;
    for (int i = 0; i < 3000; ++i) chinese += "屏";  // 9000 bytes
    FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "%s", chinese.c_str());
    std::string control(3000, '\x01');  // 12000 bytes once spelled out
    FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "%s", control.c_str());
    std::string mixed = std::string(8000, 'a') + "\n" + chinese;  // fits raw, not escaped
    FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "%s", mixed.c_str());
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), 8189u);
        EXPECT_GE(line.size(), 8186u);
        EXPECT_FALSE(HasRawControlByte(line));
        EXPECT_EQ(LogTextPlainLength(line.data(), line.size()), line.size());  // no half character
        EXPECT_EQ(line.find("[log4z_test"), std::string::npos);  // a cut message has no suffix
    }
    std::string m = MessageOf(lines[1]);
    EXPECT_EQ(m.size() % 4, 0u);
    EXPECT_EQ(m.substr(m.size() - 8), "\\x01\\x01");
    EXPECT_NE(MessageOf(lines[2]).find("aaa\\n屏屏"), std::string::npos);
}

TEST(Log4z, NotRunningAcceptsNothingAndWritesNothing) {
    ManagerPtr mgr(NewLogManager());
    EXPECT_FALSE(mgr->AcceptsLog(0, LOG_FATAL));
    EXPECT_TRUE(mgr->IsLoggerEnabled(0));
    EXPECT_FALSE(mgr->AcceptsLog(25, LOG_FATAL));

    // The log front turns the main logger of the process-wide manager off.
    EXPECT_EQ(CQvLog::Init("ignored.ini"), 1);
    ILog4zManager* g = ILog4zManager::GetInstance();
    EXPECT_FALSE(g->IsLoggerEnabled(0));
    EXPECT_FALSE(g->AcceptsLog(0, LOG_FATAL));
    g->EnableLogger(0, true);
}

TEST(Log4z, CreateLoggerStopsAtTwenty) {
    ManagerPtr mgr(NewLogManager());
    EXPECT_EQ(mgr->FindLogger("Debug"), 0);
    for (int i = 1; i < LOGGER_MAX; ++i) EXPECT_EQ(mgr->CreateLogger(("L" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(mgr->CreateLogger("one too many"), -1);
    EXPECT_EQ(mgr->CreateLogger(" L7 "), 7);  // trimmed like a configuration key
    EXPECT_EQ(mgr->CreateLogger(nullptr), -1);
    EXPECT_EQ(mgr->GetActiveLoggerCount(), LOGGER_MAX);
    EXPECT_FALSE(mgr->SetLoggerName(3, ""));
    EXPECT_FALSE(mgr->SetLoggerPath(LOGGER_MAX, "/tmp"));
}

TEST(Log4z, ConfigurationTextParsing) {
    const char* text =
        "\xEF\xBB\xBF# comment\r\n"
        "orphan=1\n"
        "[debug]\n"
        " path = ./logs/Here \n"
        "level=Info\n"
        "display=false\n"
        "monthdir=TRUE\n"
        "limitsize=50\n"
        "name=Main Name\n"
        "[net]\r\n"
        "level=bogus\n"
        "enable=0\n"
        "reserve=3600\n"
        "[net]\n";
    testing::internal::CaptureStdout();
    auto cfg = ParseConfigText(text);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not found current logger name:[] at line:3, key=orphan, value=1"), std::string::npos) << out;
    EXPECT_NE(out.find("duplicate logger key:[net] at line: 16"), std::string::npos) << out;
    ASSERT_EQ(cfg.size(), 2u);
    const LoggerConfig& d = cfg.at("Debug");
    EXPECT_EQ(d.path, "./logs/Here");
    EXPECT_EQ(d.name, "Main Name");
    EXPECT_EQ(d.level, LOG_INFO);
    EXPECT_FALSE(d.display);
    EXPECT_TRUE(d.monthdir);
    EXPECT_EQ(d.limitsize, 50);
    EXPECT_TRUE(d.enable);
    const LoggerConfig& n = cfg.at("net");
    EXPECT_EQ(n.level, LOG_DEBUG);
    EXPECT_FALSE(n.enable);
    EXPECT_EQ(n.reserve, 3600);
}

TEST(Log4z, SameConfigurationIsAppliedOnce) {
    ManagerPtr mgr(NewLogManager());
    const char* text = "[net]\nenable=false\n";
    ASSERT_TRUE(mgr->ConfigFromString(text));
    int id = mgr->FindLogger("net");
    ASSERT_EQ(id, 1);
    EXPECT_FALSE(mgr->IsLoggerEnabled(id));
    mgr->EnableLogger(id, true);
    ASSERT_TRUE(mgr->ConfigFromString(text));
    EXPECT_TRUE(mgr->IsLoggerEnabled(id));
    EXPECT_FALSE(mgr->Config("/nonexistent/log.cfg"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(mgr->Config("/nonexistent/other.cfg"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("too many calls to Config"), std::string::npos);
}

TEST(Log4z, ThrottlingDelayTable) {
    struct Case {
        uint64_t queued;
        int ms;
    } cases[] = {{0, 0}, {20000, 0}, {20001, 0}, {20200, 1}, {30000, 50}, {39999, 99}, {40000, 100}, {1000000, 100}};
    for (const auto& c : cases) EXPECT_EQ(ThrottleDelayMs(c.queued), c.ms) << c.queued;
}

TEST(Log4z, WriterWritesDatedFileAndDrainsOnStop) {
    UsualUmask mask;
    std::string dir = MakeTempDir();
    ManagerPtr mgr = StartedFileManager(dir);
    ASSERT_TRUE(mgr->AcceptsLog(0, LOG_INFO));
    FormatAndPush(mgr.get(), LOG_INFO, "src/Writer.cpp", 7, "first %s", "line");
    FormatAndPush(mgr.get(), LOG_ERROR, "src/Writer.cpp", 8, "second");
    // Disabling is queued behind the lines already pushed: they are still written.
    EXPECT_TRUE(mgr->EnableLogger(0, false));
    EXPECT_TRUE(mgr->Stop());
    EXPECT_EQ(mgr->GetTotalPushCount(), 2u);
    EXPECT_EQ(mgr->GetTotalWriteCount(), 2u);

    auto files = ListDir(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(.+_Debug_\d{12}_\d{6,}_000\.log)"))) << files[0];
    // The lines may hold addresses: a new log file is its user's alone.
    EXPECT_EQ(ModeOf(dir + files[0]), 0600u);
    std::string content = ReadText(dir + files[0]);
    // Lines end with a line feed alone, as text files do here.
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(\[[^\]]+\] \[\d+\] \[LOG_INFO\] first line \[Writer:7\]\n)"
                                                     R"(\[[^\]]+\] \[\d+\] \[LOG_ERROR\] second \[Writer:8\]\n)")))
        << content;
}

TEST(Log4z, WriterRollsOverByDayAndBySize) {
    std::string dir = MakeTempDir();
    ManagerPtr mgr = StartedFileManager(dir, 1);
    // Records stamped yesterday and today go to files of their own day, both index 000.
    LogRecord* old = mgr->AllocLogRecord(0, LOG_INFO);
    old->_time -= 86400;
    ASSERT_TRUE(mgr->PushLog(old, "a.cpp", 1));
    std::string chunk(8000, 'c');
    // Today: just over 1 MiB, so the last line opens index 001.
    for (int i = 0; i < 132; ++i) FormatAndPush(mgr.get(), LOG_INFO, "a.cpp", 2, "%s", chunk.c_str());
    EXPECT_TRUE(mgr->Stop());

    auto files = ListDir(dir);
    ASSERT_EQ(files.size(), 3u) << (files.empty() ? "" : files[0]);
    EXPECT_NE(files[0].substr(0, files[0].size() - 8), files[1].substr(0, files[1].size() - 8));
    EXPECT_TRUE(files[0].ends_with("_000.log"));
    EXPECT_TRUE(files[1].ends_with("_000.log"));
    EXPECT_TRUE(files[2].ends_with("_001.log"));
    struct stat st {};
    ASSERT_EQ(stat((dir + files[1]).c_str(), &st), 0);
    EXPECT_GT(st.st_size, 1048576);
    ASSERT_EQ(stat((dir + files[2]).c_str(), &st), 0);
    EXPECT_LT(st.st_size, 9000);
}

TEST(Log4z, ReopenedFileIsAppendedAndMonthFoldersAreMade) {
    UsualUmask mask;
    std::string dir = MakeTempDir();
    // Two runs that log at the same (fixed) minute write the same file name.
    const int64_t fixed = time(nullptr) - 3 * 86400;
    time_t t = static_cast<time_t>(fixed);
    tm lt{};
    localtime_r(&t, &lt);
    char month[32];
    snprintf(month, sizeof(month), "%04d_%02d/", lt.tm_year + 1900, lt.tm_mon + 1);
    for (const char* text : {"run one", "run two"}) {
        // The user opened the first run's file to others: the second run keeps that.
        for (const std::string& f : ListDir(dir + month)) chmod((dir + month + f).c_str(), 0644);
        ManagerPtr mgr = StartedFileManager(dir);
        ASSERT_TRUE(mgr->SetLoggerMonthDir(0, true));
        LogRecord* rec = mgr->AllocLogRecord(0, LOG_WARN);
        rec->_time = fixed;
        LogTextWriter w(rec->_content + rec->_contentLen, rec->_content + LOG4Z_LOG_BUF_SIZE);
        w.Text(text);
        rec->_contentLen += static_cast<int32_t>(w.Length());
        ASSERT_TRUE(mgr->PushLog(rec, "source\\m", 3));
        EXPECT_TRUE(mgr->Stop());
    }
    auto files = ListDir(dir + month);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ModeOf(dir + month + files[0]), 0644u);
    std::string content = ReadText(dir + month + files[0]);
    EXPECT_NE(content.find("run one [m:3]\n"), std::string::npos) << content;
    EXPECT_NE(content.find("run two [m:3]\n"), std::string::npos) << content;
    EXPECT_EQ(content.find('\r'), std::string::npos) << content;
}

// While another thread logs all the time, an observer taken away is never called once
// SetLogObserver has returned: its owner may go right after.
TEST(Log4z, ObserverTakenAwayIsNotCalledAfterwards) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> lines{0};
    std::thread writer([&] {
        while (!stop.load()) {
            LOGD("observed from another thread");
            ++lines;
        }
    });
    struct Owner {
        std::atomic<int> calls{0};
        std::atomic<bool> gone{false};
        std::atomic<int> late{0};
    };
    auto observe = [](int, const char*, void* user) {
        auto* o = static_cast<Owner*>(user);
        if (o->gone.load()) ++o->late;
        ++o->calls;
    };
    int late = 0;
    for (int round = 0; round < 300 && late == 0; ++round) {
        auto owner = std::make_unique<Owner>();
        SetLogObserver(observe, owner.get());
        ASSERT_TRUE(WaitFor([&] { return owner->calls.load() > 0; }));
        SetLogObserver(nullptr, nullptr);
        owner->gone = true;
        // Two more lines finished: a call that was under way when the observer went is over.
        const uint64_t seen = lines.load();
        ASSERT_TRUE(WaitFor([&] { return lines.load() > seen + 1; }));
        late = owner->late.load();
    }
    stop = true;
    writer.join();
    EXPECT_EQ(late, 0);
}

// Whatever a statement is given (a URL, a proxy setting, libcurl's account of a failure that
// quotes what it refused), the password in the user information of an address is written
// "user:***@", the user name and the rest kept. Lines without one (an '@' in a path, a query,
// markup or after a blank) are left as they are.
TEST(Log4z, NoLineCarriesAPassword) {
    const LoggedText cases[] = {
        {"a refused scheme, as libcurl quotes it", "(Unsupported proxy scheme for 'ftp://alice:S3CRET@127.0.0.2:8080')",
         "(Unsupported proxy scheme for 'ftp://alice:***@127.0.0.2:8080')"},
        {"a port out of range", "http://alice:S3CRET@127.0.0.2:99999", "http://alice:***@127.0.0.2:99999"},
        {"without a scheme", "proxy alice:S3CRET@127.0.0.2:3128", "proxy alice:***@127.0.0.2:3128"},
        {"a blank in the host", "'http://alice:S3CRET@127.0 .0.2:8080'", "'http://alice:***@127.0 .0.2:8080'"},
        {"an unclosed bracket", "'http://alice:S3CRET@[::1:8080'", "'http://alice:***@[::1:8080'"},
        {"an IPv6 host in brackets", "http://alice:S3CRET@[::1]:8080/x", "http://alice:***@[::1]:8080/x"},
        {"a percent-escaped password", "http://alice:S3%43R%40ET@h:1", "http://alice:***@h:1"},
        {"a password holding ':'", "http://alice:S3:CR:ET@h:1", "http://alice:***@h:1"},
        {"a password holding '@', as a whole", "http://alice:S3@CR@ET@h:1/a@b", "http://alice:***@h:1/a@b"},
        {"SOCKS proxies, several in a line", "socks4://a:S3@h1 socks5://b:CR@h2:1 socks5h://c:ET@[::1]:3",
         "socks4://a:***@h1 socks5://b:***@h2:1 socks5h://c:***@[::1]:3"},
        {"two URLs in one word", "http://a:S3@h1,socks5://b:CRET@h2", "http://a:***@h1,socks5://b:***@h2"},
        {"a one-letter password", "u:p@h", "u:***@h"},
        {"no user name", "http://:S3CRET@h", "http://:***@h"},
        {"an empty password", "http://alice:@h", nullptr},
        {"already masked", "http://alice:***@h", nullptr},
        {"an e-mail address", "write to bob@example.com or bob@[::1]", nullptr},
        {"a user without a password", "ssh user@host:22", nullptr},
        {"IPv6 addresses", "connect [fe80::1%eth0]:8080 and http://[::1]:8080/x failed", nullptr},
        {"':' without '@'", "a:b c:d FrameRate:30", nullptr},
        {"an '@' in a path after a port", "http://h:80/ and bob@x", nullptr},
        {"an apostrophe and a colon before an e-mail", "it's: bob@x", nullptr},
        {"a line end between the ':' and the '@'", "a:b\nc@d", "a:b\\nc@d"},
        {"a quoted user information keeps its quotes", "'alice:S3CRET'@host", "'alice:***'@host"},
        // An '@' that no user information of an address comes before.
        {"an e-mail address in a query", "http://192.168.1.20:49152/path?mail=bob@example.com", nullptr},
        {"an '@' in the path after an IPv6 host", "http://[2001:db8::1]:8080/dev@x/", nullptr},
        {"the same with a zone", "http://[fe80::1%eth0]:80/a@b", nullptr},
        {"an e-mail address in markup", "<u:Set xmlns:u=\"urn:schemas-upnp-org:service:1\"><Name>bob@example.com</Name>",
         nullptr},
        {"a colon and a blank before an e-mail address", "'Room 2: bob@example.com'", nullptr},
        {"an '@' followed by no host", "from 192.168.1.5:5000@t=3", nullptr},
    };
    ExpectEachLogged(cases);
}

// A message too long for a line is cut after its passwords are masked: a cut inside a
// password shows none of it, and a password masked at the very end of a full line still
// leaves a well-formed line.
TEST(Log4z, ALongMessageIsMaskedBeforeItIsCut) {
    ManagerPtr mgr(NewLogManager());
    LogCapture log;
    std::string password;
    for (int i = 0; i < 40; ++i) password += "Qx7Kp";
    // The cut comes inside the password, its '@' beyond it.
    FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "%s http://alice:%s@h:1/x", std::string(8100, 'a').c_str(),
                  password.c_str());
    // A one-letter password that grows by masking, at and around the end of a full line (the
    // prefix takes some 46 bytes of the 8189).
    for (int fill = 8120; fill < 8150; ++fill)
        FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "%s u:p@h", std::string(static_cast<size_t>(fill), 'b').c_str());
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_EQ(lines[0].find("Qx7Kp"), std::string::npos) << lines[0].substr(8000);
    EXPECT_NE(lines[0].find(" http://alice:"), std::string::npos);
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), 8189u);
        EXPECT_EQ(LogTextPlainLength(line.data(), line.size()), line.size());
        EXPECT_EQ(line.find("u:p@"), std::string::npos) << line.substr(8000);
    }
}

// The log file gets the very line the observer sees, the passwords masked in both (one by
// its pattern, one, holding a blank, as a known secret).
TEST(Log4z, TheFileAndTheObserverSeeTheSameMaskedLine) {
    std::string dir = MakeTempDir();
    ManagerPtr mgr = StartedFileManager(dir);
    AddLogSecretsOfAddress("socks5h://bob:S3 CRET@[::1");
    LogCapture log;
    FormatAndPush(mgr.get(), LOG_INFO, "src/Update.cpp", 7, "cannot be checked: %s (Unsupported proxy syntax in '%s')",
                  "http://alice:S3CRET@update.test/pelvane/v.ini", "socks5h://bob:S3 CRET@[::1");
    EXPECT_TRUE(mgr->Stop());
    ASSERT_EQ(log.Lines().size(), 1u);
    const std::string seen = log.Lines()[0];
    EXPECT_NE(seen.find("http://alice:***@update.test/pelvane/v.ini (Unsupported proxy syntax in "
                        "'socks5h://bob:***@[::1')"),
              std::string::npos)
        << seen;
    auto files = ListDir(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadText(dir + files[0]), seen + "\n");
}

// The secrets the program was handed are masked wherever they stand in a line, whatever they
// hold, before control bytes are spelled out; shorter than 4 bytes they are left where they
// stand whole (they would spoil every line).
TEST(Log4z, KnownSecretsAreMaskedAnywhere) {
    for (const char* secret : {"S3/CRET", "S3'CRET", "S3 CRET-a", "Xy://S3CRET", "Lf\nCR\rTab\tK", "Жэ-пароль", "Zq9"})
        AddLogSecret(secret, strlen(secret));
    const LoggedText cases[] = {
        {"a password holding '/'", "http://alice:S3/CRET@h:1/x", "http://alice:***@h:1/x"},
        {"a password holding a quote", "'http://alice:S3'CRET@h'", "'http://alice:***@h'"},
        {"a password holding a blank, quoted", "in 'http://alice:S3 CRET-a@h:1')", "in 'http://alice:***@h:1')"},
        {"the same without a scheme", "in \"alice:S3 CRET-a@h:1\"", "in \"alice:***@h:1\""},
        {"the same in a URL", "http://alice:S3 CRET-a@h:1/pelvane/x: failed", "http://alice:***@h:1/pelvane/x: failed"},
        {"a password holding \"://\"", "http://alice:Xy://S3CRET@h", "http://alice:***@h"},
        {"the same without a scheme", "alice:Xy://S3CRET@h", "alice:***@h"},
        {"not in an address", "token Xy://S3CRET.", "token ***."},
        {"control bytes", "'http://alice:Lf\nCR\rTab\tK@h'", "'http://alice:***@h'"},
        {"UTF-8", "pw=Жэ-пароль;", "pw=***;"},
        {"twice, side by side", "S3/CRETS3/CRET", "***"},
        {"a short one stays", "Zq9 Zq9x", nullptr},
    };
    ExpectEachLogged(cases);
    // A text cut elsewhere (a buffer filled to its end) hides the end that begins a secret,
    // however short; the same end of a whole text is left.
    EXPECT_EQ(MaskLogSecrets("in 'ftp://alice:Xy://S3", 23, true), "in 'ftp://alice:***");
    EXPECT_EQ(MaskLogSecrets("a S3/CRET b Zq", 14, true), "a *** b ***");
    EXPECT_EQ(MaskLogSecrets("a S3/CRET b Zq", 14, false), "a *** b Zq");
}

// The password of an address text is registered in the forms it may be written in: as
// given and %-decoded, up to the last '@' and the first, after blanks, quotes and a scheme
// (only when what stands before "://" is one) are dropped. A text with no password registers
// nothing.
TEST(Log4z, TheSecretsOfAnAddressText) {
    struct Case {
        const char* address;
        std::vector<std::string> masked;  // each written "***" once registered
        std::vector<std::string> kept;
    } cases[] = {
        {"http://alice:Pw1-a@h:8080", {"Pw1-a"}, {"alice"}},
        {"  'http://alice:Pw2-a@127.0.0.2:99999'\t", {"Pw2-a"}, {}},
        {"\"alice:Pw3 a@h\"", {"Pw3 a"}, {}},
        {"alice:Pw4://S3@h", {"Pw4://S3"}, {}},
        {"http://alice:Pw5://S3@h", {"Pw5://S3"}, {}},
        {"socks5h://alice:Pw6-a@x@y@h", {"Pw6-a@x@y", "Pw6-a"}, {}},
        {"http://alice:Pw7%2F%40x@h", {"Pw7%2F%40x", "Pw7/@x"}, {}},
        {"http://alice:Pw8:x/y#z@[::1]:80", {"Pw8:x/y#z"}, {}},
        {"ftp://alice:Pw9\nx@h", {"Pw9\nx"}, {}},
        {"http://tok10-a@h", {}, {"tok10-a"}},
        {"http://alice:Pw11-a", {}, {"Pw11-a"}},
        {"h:80/Pw12-a", {}, {"Pw12-a"}},
    };
    ManagerPtr mgr(NewLogManager());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        AddLogSecretsOfAddress(c.address);
        for (const auto& form : c.masked) {
            LogCapture log;
            FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "[%s]", form.c_str());
            EXPECT_EQ(MessageOf(log.Lines().at(0)), "[***]") << form;
        }
        for (const auto& form : c.kept) {
            LogCapture log;
            FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "[%s]", form.c_str());
            EXPECT_EQ(MessageOf(log.Lines().at(0)), "[" + form + "]");
        }
    }
}

// A line cut at its limit inside a known secret shows none of it, wherever the cut falls in
// the secret and whether its characters are plain or spelled out; the line stays well formed.
TEST(Log4z, ALineCutInsideAKnownSecretShowsNoneOfIt) {
    std::string secret;
    for (int i = 0; i < 60; ++i) secret += "Vq8Jm";
    secret += "\t\t\t\t";  // spelled out: the cut may fall inside an escape's room
    AddLogSecret(secret.data(), secret.size());
    const std::string shortSecret = "Kw";
    AddLogSecret(shortSecret.data(), shortSecret.size());
    ManagerPtr mgr(NewLogManager());
    LogCapture log;
    // No '@' anywhere: the pattern does not help. The prefix takes some 46 bytes of the 8189.
    for (int fill = 7800; fill < 8160; fill += 7)
        FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "%s token=%s%s", std::string(static_cast<size_t>(fill), 'b').c_str(),
                      secret.c_str(), std::string(400, 'c').c_str());
    for (int fill = 8130; fill < 8150; ++fill)
        FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "%s %s%s", std::string(static_cast<size_t>(fill), 'b').c_str(),
                      shortSecret.c_str(), std::string(400, 'c').c_str());
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 52u + 20u);
    int masked = 0;
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), 8189u);
        EXPECT_EQ(LogTextPlainLength(line.data(), line.size()), line.size());
        for (size_t i = 0; i + 4 <= secret.size(); ++i)
            if (line.find(secret.substr(i, 4), 7700) != std::string::npos) {
                ADD_FAILURE() << "4 bytes of the secret: " << line.substr(7700);
                break;
            }
        EXPECT_FALSE(line.ends_with(" K") || line.ends_with(" Kw")) << line.substr(8000);
        if (line.ends_with("***")) ++masked;
    }
    EXPECT_GT(masked, 0);
}

// Secrets registered while other threads log: a line formatted after a secret was registered
// never shows it.
TEST(Log4z, SecretsRegisteredWhileOthersLog) {
    constexpr int kSecrets = 200;
    auto secret = [](int i) { return "Tq" + std::to_string(i) + "-Wx"; };
    std::atomic<int> registered{0};
    std::atomic<bool> stop{false};
    LogCapture log;
    ManagerPtr mgr(NewLogManager());
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&] {
            while (!stop.load()) {
                const int known = registered.load();
                if (known > 0) FormatAndPush(mgr.get(), LOG_INFO, "log4z_test.cpp", 1, "p=%s", secret(known - 1).c_str());
            }
        });
    for (int i = 0; i < kSecrets; ++i) {
        const std::string s = secret(i);
        AddLogSecret(s.data(), s.size());
        registered = i + 1;
    }
    ASSERT_TRUE(WaitFor([&] { return log.Lines().size() > 10; }));
    stop = true;
    for (auto& w : writers) w.join();
    for (const auto& line : log.Lines()) ASSERT_EQ(line.find("Tq"), std::string::npos) << line;
}
