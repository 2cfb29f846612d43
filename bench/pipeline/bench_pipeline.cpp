// Connection figures of the media pipeline on loopback, towards sockets that take what comes:
//   bench_pipeline setup WIDTH HEIGHT [ROUNDS]
//     set-up time of a send-only connection (Create) and the heap and resident memory it
//     holds while open, against the pipeline before Create (means, and the first connection
//     of the process);
//   bench_pipeline rounds WIDTH HEIGHT [ROUNDS] [CAST_MS]
//     ROUNDS calls of connect -> CAST_MS of a 1920x1080 screen at 30 pictures a second with
//     its sound -> hang-up; the resident memory after calls 1, 10, 20, 40 (and the last).
#include <arpa/inet.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "MediaProcess.h"
#include "QvOwner.h"

namespace {
using Clock = std::chrono::steady_clock;

long ResidentKb() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
    fclose(f);
    return kb;
}

// Bytes handed out: by the allocator (arenas and its own mappings) and in mappings of their own.
size_t HeapInUse() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd + QvMapAllocated();
}

// Sockets at base, base + 2, base + 3 that take what comes and are never read: the system
// drops what does not fit.
struct Sink {
    QvFd socks[3];
    uint16_t base = 0;
    bool Open() {
        for (uint16_t b = 47000; b < 60000; b += 8) {
            bool ok = true;
            for (int i = 0; i < 3 && ok; ++i) {
                socks[i].Reset(socket(AF_INET, SOCK_DGRAM, 0));
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(uint16_t(b + (i == 0 ? 0 : i + 1)));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ok = socks[i] && bind(socks[i].Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            }
            if (ok) {
                base = b;
                return true;
            }
        }
        return false;
    }
};

int Setup(int w, int h, int rounds, uint16_t base) {
    std::vector<double> ms;
    size_t heapSum = 0;
    long rssSum = 0, rssFirst = 0;
    for (int r = 0; r < rounds; ++r) {
        CTerminal pipe(w, h, 30, 1000, 0, 0);
        const size_t heap0 = HeapInUse();
        const long rss0 = ResidentKb();
        const auto t0 = Clock::now();
        if (pipe.Create("127.0.0.1", "127.0.0.1", base, 0, 30, 22, 0) != 1) {
            fprintf(stderr, "Create failed\n");
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        heapSum += HeapInUse() - heap0;
        rssSum += ResidentKb() - rss0;
        if (r == 0) rssFirst = ResidentKb() - rss0;
        pipe.Close();
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : ms) sum += v;
    printf("setup %dx%d, %d connections: Create mean %.2f ms, median %.2f ms, worst %.2f ms; "
           "heap held while open %.1f MB, resident added %.1f MB (the first connection %.1f MB)\n",
           w, h, rounds, sum / rounds, sorted[sorted.size() / 2], sorted.back(), heapSum / double(rounds) / 1e6,
           rssSum / double(rounds) / 1024.0, rssFirst / 1024.0);
    return 0;
}

int Rounds(int w, int h, int rounds, int castMs, uint16_t base) {
    constexpr int kSw = 1920, kSh = 1080;
    std::vector<uint8_t> screen(size_t(kSw) * kSh * 3, 50);
    std::vector<uint8_t> pcm(AUDIO_CHUNK_BYTES);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 37);
    CTerminal pipe(w, h, 30, 1000, 0, 0);
    printf("rounds %dx%d, %d calls of %d ms:", w, h, rounds, castMs);
    long first = 0;
    for (int r = 1; r <= rounds; ++r) {
        if (pipe.Create("127.0.0.1", "127.0.0.1", base, 0, 30, 22, 0) != 1) {
            fprintf(stderr, "Create failed\n");
            return 1;
        }
        const auto start = Clock::now();
        int chunks = 0;
        for (int i = 0; i * 1000 / 30 < castMs; ++i) {
            // A bar that moves, so that the encoder has work.
            const int x0 = (i * 37) % (kSw - 200);
            for (int y = 0; y < kSh; y += 1) memset(&screen[(size_t(y) * kSw + x0) * 3], 200 + (i & 31), 600);
            pipe.SendVideoData(nullptr, kSw, kSh, uint32_t(screen.size()), screen.data());
            for (; chunks * 1024 <= (i + 1) * 44100 / 30; ++chunks) pipe.SendAudioData(pcm.data(), uint32_t(pcm.size()));
            std::this_thread::sleep_until(start + std::chrono::milliseconds((i + 1) * 1000 / 30));
        }
        pipe.Close();
        const long kb = ResidentKb();
        if (r == 1) first = kb;
        if (r == 1 || r == 10 || r == 20 || r == 40 || r == rounds) printf(" %d: %.1f MB", r, kb / 1024.0);
        fflush(stdout);
    }
    printf("; last / first %.2f\n", ResidentKb() / double(first ? first : 1));
    // The mappings as they stand after the last call, for finding what stays resident.
    if (const char* path = getenv("QV_BENCH_SMAPS")) {
        const std::string cmd = std::string("cp /proc/") + std::to_string(getpid()) + "/smaps " + path;
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not copy the mappings to %s\n", path);
    }
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s setup|rounds WIDTH HEIGHT [ROUNDS] [CAST_MS]\n", argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    const int w = atoi(argv[2]), h = atoi(argv[3]);
    // As the program does: a call's big blocks come from mappings of their own.
    QvSetAllocatorMapThreshold();
    Sink drain;
    if (!drain.Open()) {
        fprintf(stderr, "no free loopback ports\n");
        return 1;
    }
    if (what == "setup") return Setup(w, h, argc > 4 ? atoi(argv[4]) : 20, drain.base);
    if (what == "rounds") return Rounds(w, h, argc > 4 ? atoi(argv[4]) : 40, argc > 5 ? atoi(argv[5]) : 1500, drain.base);
    fprintf(stderr, "unknown measurement %s\n", what.c_str());
    return 2;
}
