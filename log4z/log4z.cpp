// The logging manager: loggers and their settings, the record pool, the shared queue
// with throttling, configuration texts, and the writer thread with its log files.
#include "log4z.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "QvProcess.h"
#include "log4z_detail.h"

namespace tavrin {
namespace log4z {

namespace {

// The observer runs under a shared hold of the lock; SetLogObserver takes the lock whole, so
// that once it returns no call to the observer it replaced is still running.
std::shared_mutex g_observerLock;
LogObserver g_observer = nullptr;  // under g_observerLock
void* g_observerUser = nullptr;    // under g_observerLock
std::atomic<bool> g_observed{false};

const char* const kLevelNames[] = {"LOG_TRACE", "LOG_DEBUG", "LOG_INFO", "LOG_WARN",
                                   "LOG_ERROR", "LOG_ALARM", "LOG_FATAL"};
// Terminal colours of the levels (cyan, yellow, red, green, magenta from LOG_INFO on).
const char* const kLevelColours[] = {nullptr, nullptr, "\033[36m", "\033[33m", "\033[31m", "\033[32m", "\033[35m"};

const char* LevelName(int level) { return kLevelNames[level < 0 || level > 6 ? 0 : level]; }

const int kPoolMax = 200;
const uint64_t kThrottleStart = 20000;

enum LoggerChange {
    CHANGE_ENABLE = 1,
    CHANGE_NAME = 2,
    CHANGE_PATH = 3,
    CHANGE_LEVEL = 4,
    CHANGE_FILELINE = 5,
    CHANGE_DISPLAY = 6,
    CHANGE_OUTFILE = 7,
    CHANGE_LIMITSIZE = 8,
    CHANGE_MONTHDIR = 9,
    CHANGE_RESERVE = 10,
};

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Leading byte-order mark, then CR, LF, tab and blank at both ends.
std::string TrimConfig(std::string s) {
    if (s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xEF && static_cast<unsigned char>(s[1]) == 0xBB &&
        static_cast<unsigned char>(s[2]) == 0xBF)
        s.erase(0, 3);
    const char* blanks = "\r\n\t ";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool ConfigBool(const std::string& v) { return !(v == "false" || v == "0"); }

int64_t WallMillis() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Local midnight of a day, letting the C library decide on daylight saving time.
time_t LocalMidnight(time_t t, tm* out) {
    tm lt{};
    localtime_r(&t, &lt);
    lt.tm_hour = 0;
    lt.tm_min = 0;
    lt.tm_sec = 0;
    lt.tm_isdst = -1;
    if (out) *out = lt;
    return mktime(&lt);
}

// Each thread caches its current local day for the line prefix.
struct DayCache {
    bool valid = false;
    int year = 0, month = 0, day = 0;
    int64_t midnight = 0;
};
thread_local DayCache t_day;

struct Logger {
    // Read by any thread that logs.
    std::atomic<bool> enable{false};
    std::atomic<int> level{LOG_DEBUG};
    std::atomic<bool> fileline{true};
    // Read and written by the writer while it runs, by the caller otherwise.
    std::string key;
    std::string name;
    std::string path = "./log/";
    bool display = true;
    bool outfile = true;
    bool monthdir = false;
    int limitsize = 100;
    int64_t reserve = 0;
    // File state, writer only.
    int64_t fileOpenTime = 0;
    int64_t dayStart = 0;
    unsigned fileIndex = 0;
    uint64_t written = 0;
    FILE* file = nullptr;
    std::list<std::pair<int64_t, std::string>> history;
    int flushCount = 0;
};

class LogerManager final : public ILog4zManager {
public:
    LogerManager();
    ~LogerManager() override;

    bool Config(const char* configPath) override;
    bool ConfigFromString(const char* configContent) override;
    int CreateLogger(const char* key) override;
    bool Start() override;
    bool Stop() override;
    int FindLogger(const char* key) override;
    bool AcceptsLog(int id, int level) override;
    bool PushLog(LogRecord* log, const char* file, int line) override;
    bool EnableLogger(int id, bool enable) override;
    bool SetLoggerName(int id, const char* name) override;
    bool SetLoggerPath(int id, const char* path) override;
    bool SetLoggerLevel(int id, int level) override;
    bool SetLoggerFileLine(int id, bool enable) override;
    bool SetLoggerDisplay(int id, bool enable) override;
    bool SetLoggerOutFile(int id, bool enable) override;
    bool SetLoggerLimitSize(int id, int limitsize) override;
    bool SetLoggerMonthDir(int id, bool enable) override;
    bool SetLoggerReserveTime(int id, int64_t sec) override;
    bool SetAutoUpdate(int interval) override;
    bool UpdateConfig() override;
    bool IsLoggerEnabled(int id) override;
    uint64_t GetTotalWriteCount() override { return m_writeCount.load(); }
    uint64_t GetTotalWriteBytes() override { return m_writeBytes.load(); }
    uint64_t GetTotalPushCount() override { return m_pushCount.load(); }
    uint64_t GetTotalPopCount() override { return m_popCount.load(); }
    int GetActiveLoggerCount() override;
    LogRecord* AllocLogRecord(int id, int level) override;
    void FreeLogRecord(LogRecord* log) override;

private:
    bool ValidId(int id) const { return id >= 0 && id <= m_lastId.load(); }
    bool QueueLoggerChange(int id, int kind, int value, const char* text);
    bool ApplyLoggerChange(int id, int kind, int value, const char* text);
    bool ApplyConfigText(const std::string& text, bool update);
    bool ReadConfigFile(const std::string& path, std::string* text);
    void Run();
    LogRecord* PopLog();
    bool OpenLogger(LogRecord* rec);
    bool CloseLogger(int id);
    void CloseFile(Logger& lg);
    void ShowConsoleText(const char* text, int level);

    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_started{false};
    std::atomic<int> m_hotUpdate{0};
    uint32_t m_checksum = 0;
    char m_pid[16];
    std::string m_processName;
    std::string m_configPath;
    std::mutex m_configMutex;  // the key map, logger creation and configuration
    std::map<std::string, int> m_keys;
    std::atomic<int> m_lastId{0};
    Logger m_loggers[LOGGER_MAX];

    std::mutex m_queueMutex;
    std::deque<LogRecord*> m_queue;
    std::atomic<uint64_t> m_queued{0};
    std::atomic<uint64_t> m_pushCount{0};

    std::mutex m_poolMutex;
    std::vector<LogRecord*> m_pool;
    std::atomic<size_t> m_poolSize{0};

    std::mutex m_consoleMutex;
    std::deque<LogRecord*> m_own;  // writer only
    std::atomic<uint64_t> m_popCount{0};
    std::atomic<uint64_t> m_writeCount{0};
    std::atomic<uint64_t> m_writeBytes{0};
};

LogerManager::LogerManager() {
    snprintf(m_pid, sizeof(m_pid), "%06u", static_cast<unsigned>(getpid()));
    std::string base = QvSelfExePath();
    if (!base.empty()) {
        size_t slash = base.find_last_of('/');
        if (slash != std::string::npos) base.erase(0, slash + 1);
        size_t dot = base.find_last_of('.');
        if (dot != std::string::npos) base.erase(dot);
        m_processName = base.empty() ? "process" : base;
    } else {
        m_processName = "process";
    }
    m_loggers[0].key = "Debug";
    m_loggers[0].name = "Debug";
    m_loggers[0].enable.store(true);
    m_keys["Debug"] = 0;
}

LogerManager::~LogerManager() {
    Stop();
    for (auto& lg : m_loggers) CloseFile(lg);
    for (LogRecord* r : m_queue) delete r;
    for (LogRecord* r : m_own) delete r;
    for (LogRecord* r : m_pool) delete r;
}

// ------------------------------------------------------------------------ loggers

int LogerManager::FindLogger(const char* key) {
    if (!key) return -1;
    std::lock_guard<std::mutex> lk(m_configMutex);
    auto it = m_keys.find(key);
    return it == m_keys.end() ? -1 : it->second;
}

int LogerManager::CreateLogger(const char* rawKey) {
    if (!rawKey) return -1;
    std::string key = TrimConfig(rawKey);
    std::lock_guard<std::mutex> lk(m_configMutex);
    auto it = m_keys.find(key);
    if (it != m_keys.end()) return it->second;
    int id = m_lastId.load() + 1;
    if (id >= LOGGER_MAX) {
        ShowConsoleText("log4z: CreateLogger can not create|writeover, because loggerid need < LOGGER_MAX! \n",
                        LOG_FATAL);
        return -1;
    }
    Logger& lg = m_loggers[id];
    lg.key = key;
    lg.name = key;
    lg.enable.store(true);
    m_keys[key] = id;
    m_lastId.store(id);
    return id;
}

bool LogerManager::IsLoggerEnabled(int id) { return ValidId(id) && m_loggers[id].enable.load(); }

int LogerManager::GetActiveLoggerCount() {
    int n = 0;
    for (int i = 0; i <= m_lastId.load(); ++i)
        if (m_loggers[i].enable.load()) ++n;
    return n;
}

bool LogerManager::QueueLoggerChange(int id, int kind, int value, const char* text) {
    if (!ValidId(id)) return false;
    size_t len = text ? strlen(text) : 0;
    if (len >= static_cast<size_t>(LOG4Z_LOG_BUF_SIZE)) return false;
    if (!m_running.load()) return ApplyLoggerChange(id, kind, value, text);
    LogRecord* rec = AllocLogRecord(id, LOG_DEBUG);
    if (!rec) return false;
    rec->_type = kind;
    rec->_typeval = value;
    if (len) memcpy(rec->_content, text, len);
    rec->_content[len] = '\0';
    rec->_contentLen = static_cast<int32_t>(len);
    std::lock_guard<std::mutex> lk(m_queueMutex);
    m_queue.push_back(rec);
    m_queued.store(m_queue.size());
    return true;
}

bool LogerManager::ApplyLoggerChange(int id, int kind, int value, const char* text) {
    if (!ValidId(id)) return false;
    Logger& lg = m_loggers[id];
    switch (kind) {
        case CHANGE_ENABLE: lg.enable.store(value != 0); break;
        case CHANGE_NAME: lg.name = text ? text : ""; break;
        case CHANGE_PATH: lg.path = text ? text : ""; break;
        case CHANGE_LEVEL: lg.level.store(value); break;
        case CHANGE_FILELINE: lg.fileline.store(value != 0); break;
        case CHANGE_DISPLAY: lg.display = value != 0; break;
        case CHANGE_OUTFILE: lg.outfile = value != 0; break;
        case CHANGE_LIMITSIZE: lg.limitsize = value == 0 ? -1 : value; break;
        case CHANGE_MONTHDIR: lg.monthdir = value != 0; break;
        case CHANGE_RESERVE: lg.reserve = value < 0 ? 0 : value; break;
        default: return false;
    }
    return true;
}

bool LogerManager::EnableLogger(int id, bool enable) {
    if (!ValidId(id)) return false;
    if (enable) {
        // Takes effect for the very next statement.
        m_loggers[id].enable.store(true);
        return true;
    }
    // Records already queued are still written under the old setting.
    return QueueLoggerChange(id, CHANGE_ENABLE, 0, nullptr);
}

bool LogerManager::SetLoggerName(int id, const char* name) {
    if (!name || !*name) return false;
    return QueueLoggerChange(id, CHANGE_NAME, 0, name);
}

bool LogerManager::SetLoggerPath(int id, const char* path) {
    if (!path || !*path) return false;
    std::string p(path);
    if (p.back() != '/' && p.back() != '\\') p += '/';
    return QueueLoggerChange(id, CHANGE_PATH, 0, p.c_str());
}

bool LogerManager::SetLoggerLevel(int id, int level) {
    if (!ValidId(id)) return false;
    if (level <= m_loggers[id].level.load()) {
        m_loggers[id].level.store(level);
        return true;
    }
    return QueueLoggerChange(id, CHANGE_LEVEL, level, nullptr);
}

bool LogerManager::SetLoggerFileLine(int id, bool enable) { return QueueLoggerChange(id, CHANGE_FILELINE, enable, nullptr); }
bool LogerManager::SetLoggerDisplay(int id, bool enable) { return QueueLoggerChange(id, CHANGE_DISPLAY, enable, nullptr); }
bool LogerManager::SetLoggerOutFile(int id, bool enable) { return QueueLoggerChange(id, CHANGE_OUTFILE, enable, nullptr); }
bool LogerManager::SetLoggerMonthDir(int id, bool enable) { return QueueLoggerChange(id, CHANGE_MONTHDIR, enable, nullptr); }

bool LogerManager::SetLoggerLimitSize(int id, int limitsize) {
    return QueueLoggerChange(id, CHANGE_LIMITSIZE, limitsize == 0 ? -1 : limitsize, nullptr);
}

bool LogerManager::SetLoggerReserveTime(int id, int64_t sec) {
    if (sec < 0) sec = 0;
    if (sec > INT32_MAX) sec = INT32_MAX;
    return QueueLoggerChange(id, CHANGE_RESERVE, static_cast<int>(sec), nullptr);
}

bool LogerManager::SetAutoUpdate(int interval) {
    m_hotUpdate.store(interval);
    return true;
}

// ------------------------------------------------------------------ configuration

bool LogerManager::ReadConfigFile(const std::string& path, std::string* text) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        printf(" !!! !!! !!! !!!\n");
        printf(" !!! !!! log4z load config file error. filename=%s  !!! !!! \n", path.c_str());
        printf(" !!! !!! !!! !!!\n");
        return false;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text->append(buf, n);
        if (n < sizeof(buf)) break;
    }
    fclose(f);
    return true;
}

bool LogerManager::Config(const char* configPath) {
    if (!configPath) return false;
    {
        std::lock_guard<std::mutex> lk(m_configMutex);
        if (!m_configPath.empty()) {
            printf(" !!! !!! !!! !!!\n");
            printf(" !!! !!! log4z configure error: too many calls to Config. the old config file=%s,  the new "
                   "config file=%s !!! !!! \n",
                   m_configPath.c_str(), configPath);
            printf(" !!! !!! !!! !!!\n");
            return false;
        }
        m_configPath = configPath;
    }
    std::string text;
    if (!ReadConfigFile(configPath, &text)) return false;
    return ApplyConfigText(text, false);
}

bool LogerManager::ConfigFromString(const char* configContent) {
    if (!configContent) return false;
    return ApplyConfigText(configContent, false);
}

bool LogerManager::UpdateConfig() {
    std::string path;
    {
        std::lock_guard<std::mutex> lk(m_configMutex);
        path = m_configPath;
    }
    if (path.empty()) return false;
    std::string text;
    if (!ReadConfigFile(path, &text)) return false;
    return ApplyConfigText(text, true);
}

bool LogerManager::ApplyConfigText(const std::string& text, bool update) {
    uint32_t sum = 0;
    for (unsigned char c : text) sum += c;
    {
        std::lock_guard<std::mutex> lk(m_configMutex);
        if (sum == m_checksum) return true;
        m_checksum = sum;
    }
    std::map<std::string, LoggerConfig> parsed = ParseConfigText(text.c_str());
    for (const auto& kv : parsed) {
        const LoggerConfig& c = kv.second;
        int id = FindLogger(kv.first.c_str());
        if (id < 0) {
            if (update) continue;
            id = CreateLogger(kv.first.c_str());
            if (id < 0) continue;
        }
        EnableLogger(id, c.enable);
        SetLoggerName(id, c.name.c_str());
        SetLoggerPath(id, c.path.c_str());
        SetLoggerLevel(id, c.level);
        SetLoggerFileLine(id, c.fileline);
        SetLoggerDisplay(id, c.display);
        SetLoggerOutFile(id, c.outfile);
        SetLoggerLimitSize(id, c.limitsize);
        SetLoggerMonthDir(id, c.monthdir);
        SetLoggerReserveTime(id, c.reserve);
    }
    return true;
}

// --------------------------------------------------------------- statement path

bool LogerManager::AcceptsLog(int id, int level) {
    if (g_observed.load(std::memory_order_relaxed)) return true;
    if (!ValidId(id) || !m_running.load(std::memory_order_relaxed)) return false;
    const Logger& lg = m_loggers[id];
    if (!lg.enable.load(std::memory_order_relaxed) || level < lg.level.load(std::memory_order_relaxed)) return false;

    uint64_t n = m_queued.load(std::memory_order_relaxed);
    int ms = ThrottleDelayMs(n);
    if (ms == 0) return true;
    if (rand() % 100 >= ms) return true;
    if (ms > 50) {
        {
            std::lock_guard<std::mutex> lk(m_queueMutex);
            n = m_queue.size();
        }
        if (n > kThrottleStart) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return true;
}

LogRecord* LogerManager::AllocLogRecord(int id, int level) {
    LogRecord* rec = nullptr;
    if (m_poolSize.load(std::memory_order_relaxed) > 0) {
        std::lock_guard<std::mutex> lk(m_poolMutex);
        if (!m_pool.empty()) {
            rec = m_pool.back();
            m_pool.pop_back();
            m_poolSize.store(m_pool.size());
        }
    }
    if (!rec) rec = new (std::nothrow) LogRecord;
    if (!rec) return nullptr;

    rec->_id = id;
    rec->_type = 0;
    rec->_typeval = 0;
    rec->_level = level;
    rec->_contentLen = 0;
    int64_t ms = WallMillis();
    rec->_time = ms / 1000;
    rec->_precise = static_cast<int32_t>(ms % 1000);
    rec->_threadID = static_cast<uint32_t>(syscall(SYS_gettid));

    if (!t_day.valid || rec->_time < t_day.midnight || rec->_time >= t_day.midnight + 86400) {
        tm lt{};
        t_day.midnight = LocalMidnight(static_cast<time_t>(rec->_time), &lt);
        t_day.year = lt.tm_year + 1900;
        t_day.month = lt.tm_mon + 1;
        t_day.day = lt.tm_mday;
        t_day.valid = true;
    }
    int64_t since = rec->_time - t_day.midnight;
    int hour = static_cast<int>(since / 3600);
    int minute = static_cast<int>((since - hour * 3600) / 60);
    int second = static_cast<int>(since % 60);

    LogTextWriter w(rec->_content, rec->_content + LOG4Z_LOG_BUF_SIZE);
    w.Char('[').Number(t_day.year, 4).Char('-').Number(t_day.month, 2).Char('-').Number(t_day.day, 2);
    w.Char(' ').Number(hour, 2).Char(':').Number(minute, 2).Char(':').Number(second, 2);
    w.Char('.').Number(rec->_precise, 3).Text("] [").Number(rec->_threadID, 4).Text("] [");
    w.Text(LevelName(level)).Text("] ");
    rec->_contentLen = static_cast<int32_t>(w.Length());
    rec->_content[rec->_contentLen] = '\0';
    return rec;
}

void LogerManager::FreeLogRecord(LogRecord* log) {
    if (!log) return;
    std::lock_guard<std::mutex> lk(m_poolMutex);
    if (m_pool.size() >= static_cast<size_t>(kPoolMax)) {
        delete log;
        return;
    }
    m_pool.push_back(log);
    m_poolSize.store(m_pool.size());
}

bool LogerManager::PushLog(LogRecord* log, const char* file, int line) {
    if (!log) return false;
    int id = log->_id;
    bool valid = ValidId(id);
    if (log->_contentLen < 0) log->_contentLen = 0;
    if (log->_contentLen > LOG4Z_LOG_BUF_SIZE) log->_contentLen = LOG4Z_LOG_BUF_SIZE;

    if (file && (!valid || m_loggers[id].fileline.load())) {
        const char* base = file;
        for (const char* p = file; *p; ++p)
            if (*p == '/' || *p == '\\') base = p + 1;
        LogTextWriter w(log->_content + log->_contentLen, log->_content + LOG4Z_LOG_BUF_SIZE);
        w.Text(" [").Text(base).Char(':').Number(static_cast<uint64_t>(line < 0 ? 0 : line)).Char(']');
        log->_contentLen += static_cast<int32_t>(w.Length());
    }
    if (log->_contentLen + 3 > LOG4Z_LOG_BUF_SIZE) log->_contentLen = LOG4Z_LOG_BUF_SIZE - 3;
    log->_content[log->_contentLen] = '\0';

    if (g_observed.load()) {
        std::shared_lock<std::shared_mutex> lk(g_observerLock);
        if (g_observer) g_observer(log->_level, log->_content, g_observerUser);
    }

    // The line ends with a line feed alone, as text lines do on this system.
    memcpy(log->_content + log->_contentLen, "\n", 2);
    log->_contentLen += 1;

    if (!valid || !m_running.load() || !m_loggers[id].enable.load() || log->_level < m_loggers[id].level.load()) {
        FreeLogRecord(log);
        return false;
    }
    std::lock_guard<std::mutex> lk(m_queueMutex);
    m_queue.push_back(log);
    m_queued.store(m_queue.size());
    m_pushCount.fetch_add(1);
    return true;
}

// ------------------------------------------------------------------------ writer

void LogerManager::ShowConsoleText(const char* text, int level) {
    std::lock_guard<std::mutex> lk(m_consoleMutex);
    const char* colour = (level >= LOG_INFO && level <= LOG_FATAL) ? kLevelColours[level] : nullptr;
    if (colour && isatty(STDOUT_FILENO)) {
        fputs(colour, stdout);
        fputs(text, stdout);
        fputs("\033[0m", stdout);
    } else {
        fputs(text, stdout);
    }
    fflush(stdout);
}

bool LogerManager::Start() {
    if (m_running.load() || m_started.load()) {
        ShowConsoleText("log4z already start \n", LOG_FATAL);
        return false;
    }
    // The start handshake outlives a caller that gave up waiting.
    struct Handshake {
        std::mutex mutex;
        std::condition_variable cond;
        bool posted = false;
    };
    auto hs = std::make_shared<Handshake>();
    try {
        m_thread = std::thread([this, hs] {
            m_running.store(true);
            {
                std::lock_guard<std::mutex> lk(hs->mutex);
                hs->posted = true;
            }
            hs->cond.notify_all();
            Run();
        });
    } catch (...) {
        printf("log4z: create log4z thread error! \n");
        return false;
    }
    m_started.store(true);
    std::unique_lock<std::mutex> lk(hs->mutex);
    return hs->cond.wait_for(lk, std::chrono::milliseconds(3000), [&] { return hs->posted; });
}

bool LogerManager::Stop() {
    if (!m_started.load()) return false;
    if (m_running.load()) ShowConsoleText("log4z stopping \n", LOG_FATAL);
    m_running.store(false);
    if (m_thread.joinable()) m_thread.join();
    m_started.store(false);
    std::lock_guard<std::mutex> lk(m_poolMutex);
    for (LogRecord* r : m_pool) delete r;
    m_pool.clear();
    m_poolSize.store(0);
    return true;
}

LogRecord* LogerManager::PopLog() {
    if (m_own.empty() && m_queued.load() > 0) {
        std::lock_guard<std::mutex> lk(m_queueMutex);
        m_own.swap(m_queue);
        m_queued.store(m_queue.size());
    }
    if (m_own.empty()) return nullptr;
    LogRecord* r = m_own.front();
    m_own.pop_front();
    return r;
}

void LogerManager::CloseFile(Logger& lg) {
    if (lg.file) {
        fclose(lg.file);
        lg.file = nullptr;
    }
}

bool LogerManager::CloseLogger(int id) {
    if (!ValidId(id)) {
        ShowConsoleText("log4z: closeLogger can not close, invalide logger id! \n", LOG_FATAL);
        return false;
    }
    bool wasOpen = m_loggers[id].file != nullptr;
    CloseFile(m_loggers[id]);
    return wasOpen;
}

// Creates every missing directory of a path ('\' taken as '/').
static bool MakeDirs(std::string path) {
    for (auto& c : path)
        if (c == '\\') c = '/';
    if (path.empty() || path.back() != '/') path += '/';
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string prefix = path.substr(0, pos);
        struct stat st{};
        if (stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool LogerManager::OpenLogger(LogRecord* rec) {
    int id = rec->_id;
    if (!ValidId(id)) {
        ShowConsoleText("log4z: openLogger can not open, invalide logger id! \n", LOG_FATAL);
        return false;
    }
    Logger& lg = m_loggers[id];
    if (!lg.enable.load() || !lg.outfile || rec->_level < lg.level.load()) return false;

    bool sameDay = lg.dayStart <= rec->_time && rec->_time < lg.dayStart + 86400;
    // The limit in 64 bits: a limit of 4096 MiB or more must not wrap to a tiny one.
    uint64_t limit = lg.limitsize <= 0 ? UINT64_MAX : static_cast<uint64_t>(lg.limitsize) * 1048576u;
    bool overSize = lg.written > limit;
    if (!sameDay) {
        lg.fileIndex = 0;
        CloseFile(lg);
    } else if (overSize) {
        lg.fileIndex++;
        CloseFile(lg);
    }
    if (lg.file) return true;

    lg.fileOpenTime = rec->_time;
    lg.written = 0;
    tm lt{};
    lg.dayStart = LocalMidnight(static_cast<time_t>(rec->_time), nullptr);
    time_t t = static_cast<time_t>(rec->_time);
    localtime_r(&t, &lt);

    std::string dir = lg.path;
    if (lg.monthdir) {
        char month[32];
        snprintf(month, sizeof(month), "%04d_%02d/", lt.tm_year + 1900, lt.tm_mon + 1);
        dir += month;
    }
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) MakeDirs(dir);

    char name[1024];
    snprintf(name, sizeof(name), "%s_%s_%04d%02d%02d%02d%02d_%s_%03u.log", m_processName.c_str(), lg.name.c_str(),
             lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, m_pid, lg.fileIndex);
    std::string full = dir + name;
    // A new log file is its user's alone (the lines may hold addresses); one that exists keeps its mode.
    int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    lg.file = fd >= 0 ? fdopen(fd, "ab") : nullptr;
    if (!lg.file && fd >= 0) close(fd);
    if (!lg.file) {
        ShowConsoleText("!!!!!!!!!!!!!!!!!!!!!!!!!! \n", LOG_FATAL);
        std::string msg = "log4z: can not open log file " + full + ". \n";
        ShowConsoleText(msg.c_str(), LOG_FATAL);
        ShowConsoleText("!!!!!!!!!!!!!!!!!!!!!!!!!! \n", LOG_FATAL);
        lg.outfile = false;
        return false;
    }
    // A reopened file is appended to and its size counts against the limit.
    fseeko(lg.file, 0, SEEK_END);
    off_t size = ftello(lg.file);
    lg.written = size > 0 ? static_cast<uint64_t>(size) : 0;

    if (lg.reserve > 0 && lg.history.size() > 7) {
        int64_t now = time(nullptr);
        while (!lg.history.empty() && lg.history.front().first < now - lg.reserve) {
            remove(lg.history.front().second.c_str());
            lg.history.pop_front();
        }
    }
    if (lg.history.empty() || lg.history.back().second != full) lg.history.emplace_back(time(nullptr), full);
    return true;
}

void LogerManager::Run() {
    int64_t lastCheck = time(nullptr);
    for (;;) {
        while (LogRecord* rec = PopLog()) {
            int id = rec->_id;
            if (!ValidId(id)) {
                FreeLogRecord(rec);
                continue;
            }
            Logger& lg = m_loggers[id];
            if (rec->_type >= CHANGE_ENABLE && rec->_type <= CHANGE_RESERVE) {
                ApplyLoggerChange(id, rec->_type, rec->_typeval, rec->_content);
                CloseLogger(id);  // the next line reopens under the new settings
                FreeLogRecord(rec);
                continue;
            }
            m_popCount.fetch_add(1);
            if (lg.enable.load() && rec->_level >= lg.level.load()) {
                if (lg.display) ShowConsoleText(rec->_content, rec->_level);
                // This platform has no debugger output channel; the console and the file
                // carry the line.
                if (lg.outfile) {
                    if (!OpenLogger(rec)) {
                        FreeLogRecord(rec);
                        continue;
                    }
                    size_t len = static_cast<size_t>(rec->_contentLen);
                    if (fwrite(rec->_content, 1, len, lg.file) < len) CloseFile(lg);
                    lg.written += len;
                    lg.flushCount++;
                }
                m_writeCount.fetch_add(1);
                m_writeBytes.fetch_add(static_cast<uint64_t>(rec->_contentLen));
            }
            FreeLogRecord(rec);
        }
        for (int i = 0; i <= m_lastId.load(); ++i) {
            Logger& lg = m_loggers[i];
            if (lg.enable.load()) {
                if (lg.flushCount > 0) {
                    if (lg.file) fflush(lg.file);
                    lg.flushCount = 0;
                }
            } else {
                CloseFile(lg);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!m_running.load() && m_queued.load() == 0 && m_own.empty()) {
            for (int i = 0; i <= m_lastId.load(); ++i) {
                if (m_loggers[i].enable.load()) {
                    m_loggers[i].enable.store(false);
                    CloseFile(m_loggers[i]);
                }
            }
            break;
        }
        int interval = m_hotUpdate.load();
        if (interval != 0 && time(nullptr) - lastCheck > interval) {
            UpdateConfig();
            lastCheck = time(nullptr);
        }
    }
}

// The process-wide manager lives until the very end: objects destroyed at exit may still
// log. Its writer is stopped at exit so that queued lines reach their files.
struct ManagerExit {
    LogerManager* mgr = nullptr;
    ~ManagerExit() {
        if (mgr) mgr->Stop();
    }
};

}  // namespace

// ----------------------------------------------------------------- text writer

LogTextWriter& LogTextWriter::Char(char c) {
    if (Room() > 1) *m_cur++ = c;
    return *this;
}

LogTextWriter& LogTextWriter::Text(const char* s) { return s ? Text(s, strlen(s)) : *this; }

LogTextWriter& LogTextWriter::Text(const char* s, size_t n) {
    if (!s) return *this;
    if (n > Room()) n = Room();
    memcpy(m_cur, s, n);
    m_cur += n;
    return *this;
}

LogTextWriter& LogTextWriter::Number(uint64_t v, int width) {
    if (Room() <= 64) return *this;
    char buf[32];
    char* p = buf + sizeof(buf);
    while (v >= 100) {
        unsigned pair = static_cast<unsigned>(v % 100);
        v /= 100;
        p -= 2;
        memcpy(p, kDigitPairs + pair * 2, 2);
    }
    if (v >= 10) {
        p -= 2;
        memcpy(p, kDigitPairs + v * 2, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    int digits = static_cast<int>(buf + sizeof(buf) - p);
    if (width > 24) width = 24;
    while (digits < width) {
        *--p = '0';
        ++digits;
    }
    memcpy(m_cur, p, static_cast<size_t>(digits));
    m_cur += digits;
    return *this;
}

namespace {

// Length of the well-formed UTF-8 character at s that a log line keeps as it is (not a C1
// control character), or 0.
size_t Utf8CharLength(const unsigned char* s, size_t n) {
    unsigned char c = s[0];
    size_t len;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    else return 0;
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i)
        if ((s[i] & 0xC0) != 0x80) return 0;
    if (c == 0xC2 && s[1] < 0xA0) return 0;  // U+0080..U+009F, the C1 controls
    if (c == 0xE0 && s[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && s[1] > 0x9F) return 0;  // UTF-16 surrogates
    if (c == 0xF0 && s[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && s[1] > 0x8F) return 0;  // beyond U+10FFFF
    return len;
}

// Length of the character at s when a log line keeps it as it is, else 0.
size_t PlainCharLength(const unsigned char* s, size_t n) {
    if (s[0] >= 0x20 && s[0] < 0x7F) return 1;
    return s[0] >= 0x80 ? Utf8CharLength(s, n) : 0;
}

}  // namespace

size_t LogTextPlainLength(const char* s, size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        size_t len = PlainCharLength(p + i, n - i);
        if (len == 0) break;
        i += len;
    }
    return i;
}

bool LogTextWriter::Escaped(const char* s, size_t n, size_t* taken) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        char esc[4];
        const char* out = reinterpret_cast<const char*>(p + i);
        size_t len = PlainCharLength(p + i, n - i);
        size_t outLen = len;
        if (len == 0) {
            len = 1;
            esc[0] = '\\';
            switch (p[i]) {
                case '\n': esc[1] = 'n'; outLen = 2; break;
                case '\r': esc[1] = 'r'; outLen = 2; break;
                case '\t': esc[1] = 't'; outLen = 2; break;
                default:
                    esc[1] = 'x';
                    esc[2] = "0123456789ABCDEF"[p[i] >> 4];
                    esc[3] = "0123456789ABCDEF"[p[i] & 0xF];
                    outLen = 4;
            }
            out = esc;
        }
        if (outLen > Room()) {
            if (taken) *taken = i;
            return false;
        }
        memcpy(m_cur, out, outLen);
        m_cur += outLen;
        i += len;
    }
    if (taken) *taken = n;
    return true;
}

// ------------------------------------------------------------------------ passwords

namespace {

constexpr size_t kNowhere = SIZE_MAX;
// Shorter known secrets are not looked for everywhere in a line: they would spoil every one.
constexpr size_t kSecretMinAnywhere = 4;
const char kMask[] = "***";
constexpr size_t kMaskLength = sizeof(kMask) - 1;

// The secrets the program was handed, kept for the run. Never destroyed: a line may be
// written while the program ends.
struct KnownSecrets {
    std::shared_mutex lock;
    std::vector<std::string> list;  // under lock: distinct, none empty
    std::atomic<bool> any{false};   // list is not empty
};

KnownSecrets& Secrets() {
    static KnownSecrets* const secrets = new KnownSecrets;
    return *secrets;
}

// Adds [begin, end) of every known secret of kSecretMinAnywhere bytes or more in s to *ranges.
void FindSecrets(const std::vector<std::string>& list, const char* s, size_t n,
                 std::vector<std::pair<size_t, size_t>>* ranges) {
    for (const std::string& secret : list) {
        if (secret.size() < kSecretMinAnywhere || secret.size() > n) continue;
        for (size_t from = 0; from + secret.size() <= n;) {
            const void* hit = memmem(s + from, n - from, secret.data(), secret.size());
            if (!hit) break;
            const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - s);
            ranges->emplace_back(at, at + secret.size());
            from = at + 1;
        }
    }
}

// Length of the longest end of s[0, n) that begins a known secret, whatever its length; 0
// when none does. That end covers every secret the end of s cuts.
size_t SecretTail(const std::vector<std::string>& list, const char* s, size_t n) {
    size_t longest = 0;
    for (const std::string& secret : list) {
        for (size_t len = std::min(secret.size(), n); len > longest; --len) {
            const char* at = s + n - len;
            if (*at == secret[0] && memcmp(at, secret.data(), len) == 0) {
                longest = len;
                break;
            }
        }
    }
    return longest;
}

// Writes s into *out with every known secret of 4 bytes or more as "***", and, when s was
// cut, its end that begins any known secret; false, and *out untouched, when there is none.
// Without known secrets this is one atomic load.
bool MaskKnownSecrets(const char* s, size_t n, bool cut, std::string* out) {
    KnownSecrets& known = Secrets();
    if (n == 0 || !known.any.load(std::memory_order_acquire)) return false;
    std::vector<std::pair<size_t, size_t>> ranges;
    {
        std::shared_lock<std::shared_mutex> lk(known.lock);
        FindSecrets(known.list, s, n, &ranges);
        if (cut)
            if (const size_t tail = SecretTail(known.list, s, n)) ranges.emplace_back(n - tail, n);
    }
    if (ranges.empty()) return false;
    std::sort(ranges.begin(), ranges.end());
    std::string masked;
    masked.reserve(n);
    size_t copied = 0;
    for (size_t i = 0; i < ranges.size();) {
        const size_t begin = ranges[i].first;
        size_t end = ranges[i].second;
        for (++i; i < ranges.size() && ranges[i].first <= end; ++i) end = std::max(end, ranges[i].second);
        masked.append(s + copied, begin - copied).append(kMask);
        copied = end;
    }
    masked.append(s + copied, n - copied);
    out->swap(masked);
    return true;
}

// Length of the end of s[0, n) that begins a known secret (see SecretTail).
size_t KnownSecretTail(const char* s, size_t n) {
    KnownSecrets& known = Secrets();
    if (n == 0 || !known.any.load(std::memory_order_acquire)) return 0;
    std::shared_lock<std::shared_mutex> lk(known.lock);
    return SecretTail(known.list, s, n);
}

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsQuote(unsigned char c) { return c == '\'' || c == '"'; }
// What parts words: blanks and other control bytes, quotes, markup.
bool PartsWords(unsigned char c) { return c <= ' ' || c == 0x7F || IsQuote(c) || c == '<' || c == '>'; }
// What a URL's user information never holds: what parts words, where a path, a query or a
// fragment begins, the brackets of an address.
bool EndsCredential(unsigned char c) {
    return PartsWords(c) || c == '/' || c == '?' || c == '#' || c == '[' || c == ']';
}
bool IsHostChar(unsigned char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c >= 0x80;
}
// What may follow a host: its port, a path, a query, a fragment, what parts words, and the
// marks that end it in a list or a sentence.
bool EndsHost(unsigned char c) {
    return c == ':' || c == '/' || c == '?' || c == '#' || PartsWords(c) || c == ',' || c == ';' || c == ')';
}
bool IsSchemeChar(unsigned char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.'; }

// Whether s[at, n) begins with what looks like a host: a name, or an address in brackets.
bool LooksLikeHost(const char* s, size_t n, size_t at) {
    if (at < n && s[at] == '[') return true;
    size_t i = at;
    while (i < n && IsHostChar(static_cast<unsigned char>(s[i]))) ++i;
    return i > at && (i == n || EndsHost(static_cast<unsigned char>(s[i])));
}

// Whether s[0, colon) ends with a scheme (a letter, then letters, digits, '+', '-', '.').
bool SchemeEndsAt(const char* s, size_t colon) {
    size_t b = colon;
    while (b > 0 && IsSchemeChar(static_cast<unsigned char>(s[b - 1]))) --b;
    return b < colon && IsAsciiLetter(static_cast<unsigned char>(s[b]));
}

// Writes text into *out with the password of every "user:password@host" in it as "***"; false,
// and *out untouched, when there is none. A text without '@' is not looked at beyond a memchr.
//
// Only the user information of an address counts: it begins after a "scheme://" or at the
// start of a word (after a blank, a quote or markup), holds no blank, quote, markup, bracket,
// '/', '?' or '#', and its '@' is followed by what looks like a host (a name of letters,
// digits, '-', '.', '_' and UTF-8 up to its port, a path, a query, a fragment or the end of
// the word, or an address in brackets). The user name runs to its first ':' (with none there
// is no password: an e-mail address), the password to the last such '@' of the word, so a
// password holding '@' or ':' is masked whole. A user information in quotes
// ('user:password'@host) keeps its quotes. Passwords outside these bounds are the known
// secrets' to mask.
bool MaskPasswords(const char* s, size_t n, std::string* out) {
    if (n == 0 || !memchr(s, '@', n)) return false;
    auto at = [s](size_t i) { return static_cast<unsigned char>(s[i]); };
    std::string masked;
    size_t copied = 0;  // of s, written to masked
    size_t done = 0;    // s[0, done) has been looked at: each byte is looked at a few times at most
    while (done < n) {
        const void* hit = memchr(s + done, '@', n - done);
        if (!hit) break;
        const size_t sign = static_cast<size_t>(static_cast<const char*>(hit) - s);
        // The run of what a user information may hold around this '@'.
        size_t begin = sign, end = sign;
        while (begin > done && !EndsCredential(at(begin - 1))) --begin;
        while (end < n && !EndsCredential(at(end))) ++end;
        size_t colon = kNowhere, chosen = kNowhere, credentialEnd = kNowhere;
        if (begin == sign && sign > done && IsQuote(at(sign - 1))) {
            // 'user:password'@host: the run inside the quotes.
            const size_t close = sign - 1;
            size_t open = close;
            while (open > done && !EndsCredential(at(open - 1))) --open;
            if (open > 0 && at(open - 1) == at(close) && LooksLikeHost(s, n, sign + 1)) {
                if (const void* c = memchr(s + open, ':', close - open)) {
                    colon = static_cast<size_t>(static_cast<const char*>(c) - s);
                    chosen = sign;
                    credentialEnd = close;
                }
            }
            end = sign + 1;
        } else {
            const bool afterScheme = begin >= 3 && s[begin - 1] == '/' && s[begin - 2] == '/' && s[begin - 3] == ':' &&
                                     SchemeEndsAt(s, begin - 3);
            const bool startsWord = begin == 0 || PartsWords(at(begin - 1));
            const void* c = afterScheme || startsWord ? memchr(s + begin, ':', end - begin) : nullptr;
            if (c) {
                colon = static_cast<size_t>(static_cast<const char*>(c) - s);
                // The '@' before the host: the last of the run that a host follows.
                for (size_t i = colon + 1; i < end; ++i)
                    if (s[i] == '@' && LooksLikeHost(s, n, i + 1)) chosen = i;
                credentialEnd = chosen;
            }
        }
        done = end;
        if (chosen == kNowhere || credentialEnd <= colon + 1) continue;  // none, or an empty password
        masked.append(s + copied, colon + 1 - copied).append(kMask);
        copied = credentialEnd;
    }
    if (copied == 0) return false;
    out->swap(masked);
    out->append(s + copied, n - copied);
    return true;
}

std::string PercentDecoded(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

void AddLogSecret(const char* secret, size_t n) {
    if (!secret || n == 0) return;
    KnownSecrets& known = Secrets();
    const std::string_view given(secret, n);
    {
        std::shared_lock<std::shared_mutex> lk(known.lock);
        for (const std::string& s : known.list)
            if (s == given) return;
    }
    std::unique_lock<std::shared_mutex> lk(known.lock);
    for (const std::string& s : known.list)
        if (s == given) return;
    known.list.emplace_back(given);
    known.any.store(true, std::memory_order_release);
}

void AddLogSecretsOfAddress(const char* address) {
    if (!address) return;
    std::string_view v(address);
    auto around = [](char c) { return IsQuote(static_cast<unsigned char>(c)) || (c > 0 && c <= ' '); };
    while (!v.empty() && around(v.front())) v.remove_prefix(1);
    while (!v.empty() && around(v.back())) v.remove_suffix(1);
    const size_t sep = v.find("://");
    if (sep != std::string_view::npos && sep > 0 && IsAsciiLetter(static_cast<unsigned char>(v[0])) &&
        std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(sep),
                    [](char c) { return IsSchemeChar(static_cast<unsigned char>(c)); }))
        v.remove_prefix(sep + 3);
    const size_t last = v.rfind('@');
    const size_t colon = v.find(':');
    if (last == std::string_view::npos || colon == std::string_view::npos || colon > last) return;
    // The password up to the last '@', as the program reads it, and up to the first, as a
    // URL parser may.
    const size_t first = v.find('@', colon);
    for (const size_t sign : {last, first}) {
        const std::string_view password = v.substr(colon + 1, sign - colon - 1);
        AddLogSecret(password.data(), password.size());
        const std::string decoded = PercentDecoded(password);
        AddLogSecret(decoded.data(), decoded.size());
    }
}

std::string MaskLogSecrets(const char* text, size_t n, bool cut) {
    std::string masked;
    if (!text) return masked;
    if (!MaskKnownSecrets(text, n, cut, &masked)) masked.assign(text, n);
    return masked;
}

int ThrottleDelayMs(uint64_t queued) {
    if (queued <= kThrottleStart) return 0;
    uint64_t ms = (queued - kThrottleStart) * 100 / kThrottleStart;
    return ms > 100 ? 100 : static_cast<int>(ms);
}

std::map<std::string, LoggerConfig> ParseConfigText(const char* text) {
    std::map<std::string, LoggerConfig> out;
    if (!text) return out;
    std::string key;
    int lineNo = 0;
    const char* p = text;
    for (;;) {
        const char* e = p;
        while (*e && *e != '\r' && *e != '\n') ++e;
        std::string line(p, e);
        ++lineNo;
        if (!line.empty()) {
            size_t eq = line.find('=');
            std::string k = TrimConfig(eq == std::string::npos ? line : line.substr(0, eq));
            std::string v = TrimConfig(eq == std::string::npos ? std::string() : line.substr(eq + 1));
            if (!k.empty() && k[0] != '#') {
                if (k[0] == '[') {
                    size_t b = k.find_first_not_of('[');
                    size_t last = k.find_last_not_of(']');
                    key = (b == std::string::npos || last == std::string::npos || last < b) ? std::string()
                                                                                          : k.substr(b, last - b + 1);
                    if (Lower(key) == "debug") key = "Debug";
                    if (out.count(key)) {
                        printf("log4z configure warning: duplicate logger key:[%s] at line: %d \n", key.c_str(), lineNo);
                    } else {
                        LoggerConfig c;
                        c.key = key;
                        c.name = key;
                        c.enable = true;
                        out[key] = c;
                    }
                } else {
                    auto it = out.find(key);
                    if (it == out.end()) {
                        printf("log4z configure warning: not found current logger name:[%s] at line:%d, key=%s, "
                               "value=%s \n",
                               key.c_str(), lineNo, k.c_str(), v.c_str());
                    } else {
                        LoggerConfig& c = it->second;
                        std::string lk = Lower(k);
                        std::string lv = (lk == "path" || lk == "name") ? v : Lower(v);
                        if (lk == "path") c.path = lv;
                        else if (lk == "name") c.name = lv;
                        else if (lk == "level") {
                            if (lv == "trace" || lv == "all") c.level = LOG_TRACE;
                            else if (lv == "debug") c.level = LOG_DEBUG;
                            else if (lv == "info") c.level = LOG_INFO;
                            else if (lv == "warn" || lv == "warning") c.level = LOG_WARN;
                            else if (lv == "error") c.level = LOG_ERROR;
                            else if (lv == "alarm") c.level = LOG_ALARM;
                            else if (lv == "fatal") c.level = LOG_FATAL;
                        } else if (lk == "display") c.display = ConfigBool(lv);
                        else if (lk == "outfile") c.outfile = ConfigBool(lv);
                        else if (lk == "monthdir") c.monthdir = ConfigBool(lv);
                        else if (lk == "limitsize") c.limitsize = atoi(lv.c_str());
                        else if (lk == "fileline") c.fileline = ConfigBool(lv);
                        else if (lk == "enable") c.enable = ConfigBool(lv);
                        else if (lk == "reserve") c.reserve = atoi(lv.c_str());
                    }
                }
            }
        }
        if (!*e) break;
        p = e + 1;
    }
    return out;
}

ILog4zManager* NewLogManager() { return new (std::nothrow) LogerManager; }

void DeleteLogManager(ILog4zManager* mgr) { delete mgr; }

ILog4zManager* ILog4zManager::GetInstance() {
    static LogerManager* manager = new LogerManager;
    static ManagerExit exitHook{manager};
    return manager;
}

void SetLogObserver(LogObserver observer, void* user) {
    std::unique_lock<std::shared_mutex> lk(g_observerLock);
    g_observer = observer;
    g_observerUser = user;
    g_observed = observer != nullptr;
}

void FormatAndPush(ILog4zManager* mgr, int level, const char* source, int line, const char* fmt, ...) {
    LogRecord* rec = mgr->AllocLogRecord(LOG4Z_MAIN_LOGGER_ID, level);
    // Without a record the statement is dropped; logging never fails its caller.
    if (!rec) return;
    // "dir/name.cpp" -> "name": the file suffix of a line names the source without extension.
    char src[128];
    const char* base = source ? source : "";
    for (const char* p = base; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    size_t n = strlen(base);
    const char* dot = strrchr(base, '.');
    if (dot) n = static_cast<size_t>(dot - base);
    if (n >= sizeof(src)) n = sizeof(src) - 1;
    memcpy(src, base, n);
    src[n] = '\0';

    bool whole = true;
    int room = LOG4Z_LOG_BUF_SIZE - rec->_contentLen;
    if (room > 0) {
        char* msg = rec->_content + rec->_contentLen;
        const size_t kept = static_cast<size_t>(room) - 1;
        va_list ap, again;
        va_start(ap, fmt);
        va_copy(again, ap);
        int w = vsnprintf(msg, static_cast<size_t>(room), fmt, ap);
        va_end(ap);
        size_t total = w < 0 ? 0 : static_cast<size_t>(w);
        // No line carries a password. The whole message is masked before it is cut, so that
        // a cut leaves no part of a password whose '@' fell beyond it, and before control
        // bytes are spelled out, so that a secret holding one is still found.
        std::string full, known, masked;
        if (total > kept) {
            full.resize(total + 1);
            vsnprintf(full.data(), full.size(), fmt, again);
            full.resize(total);
        }
        va_end(again);
        const char* text = total > kept ? full.data() : msg;
        if (MaskKnownSecrets(text, total, false, &known)) {
            text = known.data();
            total = known.size();
        }
        if (MaskPasswords(text, total, &masked)) {
            text = masked.data();
            total = masked.size();
        }
        // The text of a line ends where its line ending must still fit.
        int textRoom = LOG4Z_LOG_BUF_SIZE - 3 - rec->_contentLen;
        size_t limit = textRoom > 0 ? static_cast<size_t>(textRoom) : 0;
        size_t n = total;
        if (total <= limit && LogTextPlainLength(text, total) == total) {
            if (text != msg) memcpy(msg, text, total);
        } else {
            // Control bytes and broken characters (a value read from a damaged file, a stray
            // line end) are spelled out, so that one statement stays one line; a message too
            // long is cut before the character that crosses the limit.
            if (text == msg) {
                full.assign(msg, total);
                text = full.data();
            }
            LogTextWriter out(msg, msg + limit);
            size_t taken = 0;
            if (!out.Escaped(text, total, &taken)) {
                whole = false;
                // A line cut inside a known secret shows none of it: the secret's start is
                // dropped and "***" stands in its place, the text cut further back to make room.
                if (size_t keep = taken - KnownSecretTail(text, taken); keep < taken) {
                    LogTextWriter shorter(msg, msg + (limit > kMaskLength ? limit - kMaskLength : 0));
                    size_t fits = 0;
                    if (!shorter.Escaped(text, keep, &fits)) keep = fits - KnownSecretTail(text, fits);
                    out = LogTextWriter(msg, msg + limit);
                    out.Escaped(text, keep);
                    out.Text(kMask);
                }
            }
            n = out.Length();
        }
        rec->_contentLen += static_cast<int32_t>(n);
        rec->_content[rec->_contentLen] = '\0';
    }
    // A cut message leaves no room for the file suffix.
    mgr->PushLog(rec, whole ? src : nullptr, line);
}

}  // namespace log4z
}  // namespace tavrin

// ------------------------------------------------------------------- log front

namespace {
std::atomic<int> g_logInited{0};
}

int CQvLog::Init(const char* /*configPath*/) {
    tavrin::log4z::ILog4zManager::GetInstance()->EnableLogger(tavrin::log4z::LOG4Z_MAIN_LOGGER_ID, false);
    g_logInited.store(1);
    return 1;
}

void CQvLog::Uninit() { g_logInited.store(0); }

int CQvLog::IsInited() { return g_logInited.load(); }
