// Collects the log lines written while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "WaitFor.h"
#include "log4z.h"

class LogCapture {
public:
    LogCapture() { tavrin::log4z::SetLogObserver(&LogCapture::Observe, this); }
    ~LogCapture() { tavrin::log4z::SetLogObserver(nullptr, nullptr); }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_lines;
    }
    // Number of lines that contain the text.
    int Count(const std::string& text) {
        std::lock_guard<std::mutex> lk(m_mutex);
        int n = 0;
        for (const auto& l : m_lines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    bool Contains(const std::string& text) { return Count(text) > 0; }
    // Number of lines of the level or above (LOG_INFO ...) that contain the text: what a log
    // kept at that level shows.
    int CountAtLeast(int level, const std::string& text) {
        std::lock_guard<std::mutex> lk(m_mutex);
        int n = 0;
        for (size_t i = 0; i < m_lines.size(); ++i)
            if (m_levels[i] >= level && m_lines[i].find(text) != std::string::npos) ++n;
        return n;
    }

private:
    static void Observe(int level, const char* line, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> lk(self->m_mutex);
        self->m_lines.emplace_back(line);
        self->m_levels.push_back(level);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<int> m_levels;  // of each line
};

// Log lines may be written on another thread: waits until count lines contain the text.
inline bool WaitForLog(LogCapture& log, const std::string& text, int count = 1, int ms = kPatientWaitMs) {
    return WaitFor([&] { return log.Count(text) >= count; }, ms);
}
