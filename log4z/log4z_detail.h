// Internals of the logging component that its tests reach: the bounded text writer,
// the throttling rule, the configuration parser and stand-alone managers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "log4z.h"

namespace tavrin {
namespace log4z {

// Writes into [begin, end) without printf. A single character is stored only while more
// than one byte of room is left, a run is cut to the room left, and a number (two digits
// at a time, zero-padded to a minimum width) only while more than 64 bytes are left.
class LogTextWriter {
public:
    LogTextWriter(char* begin, char* end) : m_begin(begin), m_end(end), m_cur(begin) {}
    LogTextWriter& Char(char c);
    LogTextWriter& Text(const char* s);
    LogTextWriter& Text(const char* s, size_t n);
    LogTextWriter& Number(uint64_t v, int width = 0);
    // Writes text with every byte that could break or disguise a line spelled out: CR, LF
    // and tab as \r, \n and \t, other control bytes, C1 controls and bytes that are not
    // well-formed UTF-8 as \xHH. Printable ASCII and other UTF-8 characters stay as they
    // are. Only whole characters and escapes are written; false when the text did not fit.
    // *taken (when given) is how many bytes of s were written.
    bool Escaped(const char* s, size_t n, size_t* taken = nullptr);
    size_t Length() const { return static_cast<size_t>(m_cur - m_begin); }
    char* Cursor() const { return m_cur; }

private:
    size_t Room() const { return static_cast<size_t>(m_end - m_cur); }
    char* m_begin;
    char* m_end;
    char* m_cur;
};

// Length of the leading part of [s, s + n) that a log line can hold as it is (Escaped
// would write it unchanged).
size_t LogTextPlainLength(const char* s, size_t n);

// Delay in ms that a statement may be slowed by with n records queued, and whether a
// draw r (0..99) picks it: 0 when n <= 20000, else min(100, (n - 20000) * 100 / 20000).
int ThrottleDelayMs(uint64_t queued);

struct LoggerConfig {
    std::string key;
    std::string name;
    std::string path = "./log/";
    int level = LOG_DEBUG;
    bool display = true;
    bool outfile = true;
    bool monthdir = false;
    int limitsize = 100;
    bool enable = false;
    bool fileline = true;
    int64_t reserve = 0;
};

// Parses a configuration text; warnings go to standard output as the manager prints them.
std::map<std::string, LoggerConfig> ParseConfigText(const char* text);

// A manager of its own, outside the process-wide one (tests, tools).
ILog4zManager* NewLogManager();
void DeleteLogManager(ILog4zManager* mgr);

}  // namespace log4z
}  // namespace tavrin
