// Minimal manager: statement path (accept, stamp, push) and the observer.
// The configuration, the queue and the writer thread come with the full manager.
#include "log4z.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace tavrin {
namespace log4z {

namespace {
std::atomic<LogObserver> g_observer{nullptr};
std::atomic<void*> g_observerUser{nullptr};

const char* const kLevelNames[] = {"LOG_TRACE", "LOG_DEBUG", "LOG_INFO", "LOG_WARN",
                                   "LOG_ERROR", "LOG_ALARM", "LOG_FATAL"};

class LogerManager final : public ILog4zManager {
public:
    bool Config(const char*) override { return false; }
    bool ConfigFromString(const char*) override { return false; }
    int CreateLogger(const char*) override { return -1; }
    bool Start() override { return false; }
    bool Stop() override { return false; }
    int FindLogger(const char* key) override { return key && strcmp(key, "Debug") == 0 ? 0 : -1; }
    bool AcceptsLog(int id, int level) override {
        if (g_observer.load(std::memory_order_relaxed)) return true;
        return id == 0 && m_running && m_enable && level >= m_level;
    }
    bool PushLog(LogRecord* log, const char* file, int line) override {
        if (file) {
            const char* base = file;
            for (const char* p = file; *p; ++p)
                if (*p == '/' || *p == '\\') base = p + 1;
            int room = LOG4Z_LOG_BUF_SIZE - log->_contentLen;
            if (room > 0) {
                int n = snprintf(log->_content + log->_contentLen, room, " [%s:%d]", base, line);
                log->_contentLen += n < 0 ? 0 : (n >= room ? room - 1 : n);
            }
        }
        if (log->_contentLen + 3 > LOG4Z_LOG_BUF_SIZE) log->_contentLen = LOG4Z_LOG_BUF_SIZE - 3;
        log->_content[log->_contentLen] = '\0';
        LogObserver obs = g_observer.load();
        if (obs) obs(log->_level, log->_content, g_observerUser.load());
        memcpy(log->_content + log->_contentLen, "\r\n", 3);
        log->_contentLen += 2;
        FreeLogRecord(log);
        return true;
    }
    bool EnableLogger(int id, bool enable) override {
        if (id != 0) return false;
        m_enable = enable;
        return true;
    }
    bool SetLoggerName(int, const char*) override { return false; }
    bool SetLoggerPath(int, const char*) override { return false; }
    bool SetLoggerLevel(int id, int level) override {
        if (id != 0) return false;
        m_level = level;
        return true;
    }
    bool SetLoggerFileLine(int, bool) override { return false; }
    bool SetLoggerDisplay(int, bool) override { return false; }
    bool SetLoggerOutFile(int, bool) override { return false; }
    bool SetLoggerLimitSize(int, int) override { return false; }
    bool SetLoggerMonthDir(int, bool) override { return false; }
    bool SetLoggerReserveTime(int, int64_t) override { return false; }
    bool SetAutoUpdate(int) override { return true; }
    bool UpdateConfig() override { return false; }
    bool IsLoggerEnabled(int id) override { return id == 0 && m_enable; }
    uint64_t GetTotalWriteCount() override { return 0; }
    uint64_t GetTotalWriteBytes() override { return 0; }
    uint64_t GetTotalPushCount() override { return 0; }
    uint64_t GetTotalPopCount() override { return 0; }
    int GetActiveLoggerCount() override { return m_enable ? 1 : 0; }
    LogRecord* AllocLogRecord(int id, int level) override {
        LogRecord* r = new LogRecord;
        r->_id = id;
        r->_type = 0;
        r->_typeval = 0;
        r->_level = level;
        timeval tv;
        gettimeofday(&tv, nullptr);
        r->_time = tv.tv_sec;
        r->_precise = static_cast<int32_t>(tv.tv_usec / 1000);
        r->_threadID = static_cast<uint32_t>(syscall(SYS_gettid));
        time_t t = static_cast<time_t>(r->_time);
        tm lt;
        localtime_r(&t, &lt);
        int n = snprintf(r->_content, sizeof(r->_content), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [%04u] [%s] ",
                         lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                         r->_precise, r->_threadID, kLevelNames[level < 0 || level > 6 ? 0 : level]);
        r->_contentLen = n;
        return r;
    }
    void FreeLogRecord(LogRecord* log) override { delete log; }

private:
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_enable{true};
    std::atomic<int> m_level{LOG_DEBUG};
};
}  // namespace

ILog4zManager* ILog4zManager::GetInstance() {
    static LogerManager manager;
    return &manager;
}

void SetLogObserver(LogObserver observer, void* user) {
    g_observerUser.store(user);
    g_observer.store(observer);
}

void FormatAndPush(ILog4zManager* mgr, int level, const char* source, int line, const char* fmt, ...) {
    LogRecord* rec = mgr->AllocLogRecord(LOG4Z_MAIN_LOGGER_ID, level);
    if (!rec) return;
    // "dir/name.cpp" -> "name": the file suffix of a line names the source without extension.
    char src[128];
    const char* base = source;
    for (const char* p = source; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    size_t n = strlen(base);
    const char* dot = strrchr(base, '.');
    if (dot) n = static_cast<size_t>(dot - base);
    if (n >= sizeof(src)) n = sizeof(src) - 1;
    memcpy(src, base, n);
    src[n] = '\0';

    int room = LOG4Z_LOG_BUF_SIZE - rec->_contentLen;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(rec->_content + rec->_contentLen, room > 0 ? room : 0, fmt, ap);
    va_end(ap);
    if (w < 0 || w >= room) w = room > 0 ? room - 1 : 0;
    rec->_contentLen += w;
    mgr->PushLog(rec, src, line);
}

}  // namespace log4z
}  // namespace tavrin
