// Fuzzes the settings and history loader on any file: the settings come out within their
// ranges, the history within its bounds, and a history save loses nothing that was read:
// the settings read after it equal those read before it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ClientSettings.h"
#include "QvSocket.h"

namespace {

char g_dir[64];

// A private directory for the file, removed when the fuzzer ends.
std::string Dir() {
    if (!g_dir[0]) {
        snprintf(g_dir, sizeof(g_dir), "/dev/shm/qvfuzzsettingsXXXXXX");
        if (!mkdtemp(g_dir)) {
            snprintf(g_dir, sizeof(g_dir), "/tmp/qvfuzzsettingsXXXXXX");
            if (!mkdtemp(g_dir)) abort();
        }
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_dir, ec);
        });
    }
    return g_dir;
}

bool InRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

void Check(const ClientSettings& s) {
    const VideoEncodeParams& v = s.video;
    if (!InRange(v.nWidth, 176, 1920) || !InRange(v.nHeight, 144, 1080) || !InRange(v.nBitRate, 50, 8000) ||
        !InRange(v.nFrameRate, 1, 30) || !InRange(v.nQuality, 0, 7) || !InRange(v.nHardware, 0, 1))
        __builtin_trap();
    if (s.trans.nFecRatio != 0 && !InRange(s.trans.nFecRatio, 10, 100)) __builtin_trap();
    if (!InRange(s.trans.nFecGroup, 8, 76)) __builtin_trap();
    if (strnlen(s.szRemoteIp, sizeof(s.szRemoteIp)) >= sizeof(s.szRemoteIp)) __builtin_trap();
    if (s.szRemoteIp[0] && !single_IsAddress(s.szRemoteIp)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = Dir() + "/caster.ini";  // a recording directory goes beside it
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);

    ClientSettings before;
    ReadClientSettings(path.c_str(), &before);
    Check(before);
    std::vector<std::string> history = HistoryLoad(path.c_str());
    if (history.size() > static_cast<size_t>(kHistoryCountMax)) __builtin_trap();
    for (const auto& h : history)
        if (h.size() > 255) __builtin_trap();

    if (!HistorySave(path.c_str(), "fuzzcd")) __builtin_trap();
    ClientSettings after;
    ReadClientSettings(path.c_str(), &after);
    if (memcmp(&before, &after, sizeof(before)) != 0) __builtin_trap();
    history = HistoryLoad(path.c_str());
    if (history.empty() || history.size() > static_cast<size_t>(kHistorySaveMax) || history[0] != "fuzzcd")
        __builtin_trap();

    if (!HistoryClear(path.c_str()) || !HistoryLoad(path.c_str()).empty()) __builtin_trap();
    ClientSettings cleared;
    ReadClientSettings(path.c_str(), &cleared);
    if (memcmp(&before, &cleared, sizeof(before)) != 0) __builtin_trap();
    return 0;
}
