// The logging component: a process-wide manager of up to 20 loggers, a pool of
// fixed-size records, a queue of filled records and one writer thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

enum ENUM_LOG_LEVEL {
    LOG_TRACE = 0,
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_WARN = 3,
    LOG_ERROR = 4,
    LOG_ALARM = 5,
    LOG_FATAL = 6,
};

namespace tavrin {
namespace log4z {

constexpr int LOGGER_MAX = 20;
constexpr int LOG4Z_LOG_BUF_SIZE = 8192;
constexpr int LOG4Z_MAIN_LOGGER_ID = 0;

struct LogRecord {
    int32_t _id;        // logger id
    int32_t _type;      // 0 text, 1..10 setting change
    int32_t _typeval;   // value of a setting change
    int32_t _level;
    int64_t _time;      // seconds since 1970 UTC
    int32_t _precise;   // milliseconds within the second
    uint32_t _threadID;
    int32_t _contentLen;
    char _content[LOG4Z_LOG_BUF_SIZE + 3];
};

class ILog4zManager {
public:
    virtual ~ILog4zManager() = default;

    virtual bool Config(const char* configPath) = 0;
    virtual bool ConfigFromString(const char* configContent) = 0;
    virtual int CreateLogger(const char* key) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual int FindLogger(const char* key) = 0;
    virtual bool AcceptsLog(int id, int level) = 0;
    virtual bool PushLog(LogRecord* log, const char* file, int line) = 0;
    virtual bool EnableLogger(int id, bool enable) = 0;
    virtual bool SetLoggerName(int id, const char* name) = 0;
    virtual bool SetLoggerPath(int id, const char* path) = 0;
    virtual bool SetLoggerLevel(int id, int level) = 0;
    virtual bool SetLoggerFileLine(int id, bool enable) = 0;
    virtual bool SetLoggerDisplay(int id, bool enable) = 0;
    virtual bool SetLoggerOutFile(int id, bool enable) = 0;
    virtual bool SetLoggerLimitSize(int id, int limitsize) = 0;
    virtual bool SetLoggerMonthDir(int id, bool enable) = 0;
    virtual bool SetLoggerReserveTime(int id, int64_t sec) = 0;
    virtual bool SetAutoUpdate(int interval) = 0;
    virtual bool UpdateConfig() = 0;
    virtual bool IsLoggerEnabled(int id) = 0;
    virtual uint64_t GetTotalWriteCount() = 0;
    virtual uint64_t GetTotalWriteBytes() = 0;
    virtual uint64_t GetTotalPushCount() = 0;
    virtual uint64_t GetTotalPopCount() = 0;
    virtual int GetActiveLoggerCount() = 0;
    virtual LogRecord* AllocLogRecord(int id, int level) = 0;
    virtual void FreeLogRecord(LogRecord* log) = 0;

    static ILog4zManager* GetInstance();
};

// Observer of finished lines, for tests and diagnostics. While one is installed every
// statement is accepted and each finished line (prefix, text and file suffix, without
// the CR LF) is handed to it on the logging thread, besides the normal queueing. Once
// SetLogObserver returns, the observer it replaced is no longer running on any thread.
typedef void (*LogObserver)(int level, const char* line, void* user);
void SetLogObserver(LogObserver observer, void* user);

// A secret the program was handed (the password of a proxy or a server it was given), kept
// for the run: no line shows it. Anywhere in a line one of 4 bytes or more is written "***";
// a line cut inside any known secret, however short, shows none of it. Thread-safe.
void AddLogSecret(const char* secret, size_t n);

// Registers the password of an address text ("[scheme://]user:password@host...", as a proxy
// variable or a server setting holds it) as a secret: blanks and quotes around the text are
// dropped, a scheme counts only when what stands before "://" is one, the user name runs to
// its first ':', the password to the last '@' (and, as another form, to the first), each as
// it stands and %-decoded. A text without a password registers nothing.
void AddLogSecretsOfAddress(const char* address);

// text with every known secret of 4 bytes or more written "***". When the text was cut (a
// buffer filled to its end), its end that begins a known secret is written "***" too. For a
// text that is cut, or spelled out in a form of its own, before it goes into a line.
std::string MaskLogSecrets(const char* text, size_t n, bool cut);

// Formats one accepted statement into a record and pushes it. `source` is the
// statement's file as the compiler names it; its directory and extension are dropped.
// No line, in a file or to the observer, holds a password: the known secrets (above) are
// written "***" wherever they stand, and so is the password of every "user:password@host" in
// the user information of an address, both before a message too long for the record is cut;
// a line cut inside a known secret shows none of it.
void FormatAndPush(ILog4zManager* mgr, int level, const char* source, int line,
                   const char* fmt, ...) __attribute__((format(printf, 5, 6)));

}  // namespace log4z
}  // namespace tavrin

// The log front the application initialises at start-up: it makes sure the manager
// exists and turns the main logger off (nothing starts the writer in normal runs).
class CQvLog {
public:
    virtual ~CQvLog() = default;
    static int Init(const char* configPath);
    static void Uninit();
    static int IsInited();
};

// The source a log line names: the statement's own file, unless the file defines
// QV_LOG_SOURCE before its includes (the files of one class that spans several then
// all log under the class's name).
#ifndef QV_LOG_SOURCE
#define QV_LOG_SOURCE __FILE__
#endif

// The log statement: one level, a printf-style format and its arguments. Nothing is
// formatted unless the main logger accepts the level.
#define QV_LOG(level, fmt, ...)                                                          \
    do {                                                                                 \
        ::tavrin::log4z::ILog4zManager* qv_log_mgr_ = ::tavrin::log4z::ILog4zManager::GetInstance(); \
        if (qv_log_mgr_->AcceptsLog(::tavrin::log4z::LOG4Z_MAIN_LOGGER_ID, (level)))      \
            ::tavrin::log4z::FormatAndPush(qv_log_mgr_, (level), QV_LOG_SOURCE, __LINE__, fmt, ##__VA_ARGS__); \
    } while (0)

#define LOGT(fmt, ...) QV_LOG(LOG_TRACE, fmt, ##__VA_ARGS__)
#define LOGD(fmt, ...) QV_LOG(LOG_DEBUG, fmt, ##__VA_ARGS__)
#define LOGI(fmt, ...) QV_LOG(LOG_INFO, fmt, ##__VA_ARGS__)
#define LOGW(fmt, ...) QV_LOG(LOG_WARN, fmt, ##__VA_ARGS__)
#define LOGE(fmt, ...) QV_LOG(LOG_ERROR, fmt, ##__VA_ARGS__)
#define LOGA(fmt, ...) QV_LOG(LOG_ALARM, fmt, ##__VA_ARGS__)
#define LOGF(fmt, ...) QV_LOG(LOG_FATAL, fmt, ##__VA_ARGS__)
