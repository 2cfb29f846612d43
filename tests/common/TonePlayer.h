// Plays a sine into the test sound server's sink from a separate player process.
#pragma once

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// Plays a sine into the sink "castsink" from a separate player process (ten seconds of
// it, or until stopped), so that no sound-server client but the capture's runs here.
class TonePlayer {
public:
    explicit TonePlayer(double hz) {
        char path[] = "/tmp/qv-tone-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return;
        m_path = path;
        const uint32_t rate = 44100, frames = rate * 10, bytes = frames * 4;
        std::vector<uint8_t> wav(44 + (size_t)bytes);
        auto put32 = [&](size_t at, uint32_t v) { memcpy(&wav[at], &v, 4); };
        auto put16 = [&](size_t at, uint16_t v) { memcpy(&wav[at], &v, 2); };
        memcpy(&wav[0], "RIFF", 4);
        put32(4, 36 + bytes);
        memcpy(&wav[8], "WAVEfmt ", 8);
        put32(16, 16);
        put16(20, 1);
        put16(22, 2);
        put32(24, rate);
        put32(28, rate * 4);
        put16(32, 4);
        put16(34, 16);
        memcpy(&wav[36], "data", 4);
        put32(40, bytes);
        for (uint32_t i = 0; i < frames; ++i) {
            int16_t v = (int16_t)(10000 * std::sin(2 * M_PI * hz * i / rate));
            put16(44 + (size_t)i * 4, (uint16_t)v);
            put16(46 + (size_t)i * 4, (uint16_t)v);
        }
        bool written = write(fd, wav.data(), wav.size()) == (ssize_t)wav.size();
        close(fd);
        if (!written) return;
        char* argv[] = {(char*)"paplay", (char*)"-d", (char*)"castsink", m_path.data(), nullptr};
        if (posix_spawnp(&m_pid, "paplay", nullptr, nullptr, argv, environ) != 0) m_pid = 0;
    }
    ~TonePlayer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_path.empty()) unlink(m_path.c_str());
    }
    bool Playing() const { return m_pid > 0; }

private:
    std::string m_path;
    pid_t m_pid = 0;
};
