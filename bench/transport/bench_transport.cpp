// Send-road figures on loopback:
//  1. datagrams per second for 900-byte chunks (queue hop, channel, FEC, RTP, sendto);
//  2. CPU per video frame of 40 chunks from IFace_SendVideoData to the last datagram,
//     pacing off (so no pacing sleeps are in it), minus the drain thread's own CPU;
//  3. the spread of a frame's packets over the frame interval at 30 fps for frames of
//     10, 40 and 200 chunks, as the test receiver sees them;
//  4. a storm of requests' reports on one channel (5 a millisecond for 30 s of a clock of its
//     own): the bytes the channel takes, with the send times it keeps to judge echoes, the CPU
//     of a report, and of judging an echo (the last report's, one from 25 s before, a wrong
//     one).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "QvClock.h"
#include "QvRTPComm.h"
#include "QvTerminal.h"
#include "TestReceiver.h"

namespace {
double CpuSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class NullOwner : public CQvTermCmdIFace {
public:
    void OnRecvVideo(int, uint8_t*, int, int64_t, QvVideoFrameInfo) override {}
    void OnRecvAudio(int, uint8_t*, int, int64_t, QvAudioFrameInfo) override {}
};

// Four sockets at base..base+3 that count and discard what arrives.
struct Drain {
    int socks[4] = {-1, -1, -1, -1};
    uint16_t base = 0;
    std::atomic<uint64_t> video{0};
    std::atomic<bool> run{true};
    std::atomic<double> cpu{0};
    std::thread th;
    bool Open() {
        std::mt19937 rng(uint32_t(time(nullptr)));
        for (int attempt = 0; attempt < 100; ++attempt) {
            base = uint16_t(20000 + rng() % 40000);
            bool ok = true;
            for (int i = 0; i < 4 && ok; ++i) {
                socks[i] = socket(AF_INET, SOCK_DGRAM, 0);
                int sz = 8 << 20;
                setsockopt(socks[i], SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(uint16_t(base + i));
                inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
                ok = bind(socks[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            }
            if (ok) break;
            for (int& s : socks) {
                if (s >= 0) close(s);
                s = -1;
            }
        }
        if (socks[2] < 0) return false;
        timeval tv{0, 20000};
        setsockopt(socks[2], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        th = std::thread([this] {
            uint8_t buf[4096];
            while (run) {
                if (recv(socks[2], buf, sizeof(buf), 0) > 0) ++video;
            }
            cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        });
        return true;
    }
    ~Drain() {
        run = false;
        if (th.joinable()) th.join();
        for (int s : socks)
            if (s >= 0) close(s);
    }
};

void Throughput() {
    Drain d;
    if (!d.Open()) return (void)puts("no ports");
    NullOwner owner;
    CQvTerminal term(&owner);
    term.IFace_SetTransParams(FEC_METHOD_FIX, 30, 22, 0);
    term.SetVideoFrameRateForSmoother(1000);  // 1 ms interval: pacing off
    term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", d.base);
    std::vector<uint8_t> frame(40 * 900, 0x42);
    const int frames = 3000;
    double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        term.IFace_SendVideoData(frame.data(), uint32_t(frame.size()));
        // Keep the 1000-chunk send queue from overflowing: wait while far behind.
        while (d.video.load() + 600 < uint64_t(i + 1) * 40) std::this_thread::yield();
    }
    // 40 chunks per frame plus 30 % parity.
    uint64_t expect = uint64_t(frames) * 40;
    while (d.video.load() < expect && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t1 = std::chrono::steady_clock::now();
    double secs = std::chrono::duration<double>(t1 - t0).count();
    {
        CQvMutex g(term.GetOnlineLock());
        term.IFace_OfflineUser();
    }
    d.run = false;
    d.th.join();
    double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - d.cpu.load();
    uint64_t got = d.video.load();
    printf("send road, 900-byte chunks, FEC 30%%: %.0f datagrams/s (%llu video datagrams incl. parity in %.2f s)\n",
           double(got) / secs, (unsigned long long)got, secs);
    printf("CPU per 40-chunk video frame (IFace_SendVideoData to last datagram, no pacing, drain excluded): %.1f us\n",
           cpu / frames * 1e6);
}

void Spread() {
    for (uint32_t chunks : {10u, 40u, 200u}) {
        testrx::Config cfg;
        std::unique_ptr<testrx::Receiver> rx;
        std::mt19937 rng(chunks * 7919u + uint32_t(time(nullptr)));
        for (int a = 0; a < 100 && !rx; ++a) {
            cfg.basePort = uint16_t(20000 + rng() % 40000);
            rx = std::make_unique<testrx::Receiver>(cfg);
            if (!rx->Start()) rx.reset();
        }
        if (!rx) return (void)puts("no ports");
        NullOwner owner;
        CQvTerminal term(&owner);
        term.IFace_SetTransParams(FEC_METHOD_AUTO, 30, 22, 0);
        term.SetVideoFrameRateForSmoother(30);
        term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", rx->Port(0));
        std::vector<uint8_t> frame(chunks * 900, 0x17);
        auto start = std::chrono::steady_clock::now();
        const int n = 60;
        for (int i = 0; i < n; ++i) {
            term.IFace_SendVideoData(frame.data(), uint32_t(frame.size()));
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i + 1) * 1000000 / 30));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        {
            CQvMutex g(term.GetOnlineLock());
            term.IFace_OfflineUser();
        }
        rx->Stop();
        std::vector<double> s;
        for (auto& f : rx->VideoFrames()) s.push_back(f.lastMs - f.firstMs);
        if (s.empty()) continue;
        std::sort(s.begin(), s.end());
        printf("30 fps (33 ms), %3u chunks/frame, step %2u: spread of a frame's packets min %.1f median %.1f max %.1f ms"
               " (%zu frames)\n",
               chunks, QvPacingStep(chunks, 33, 0), s.front(), s[s.size() / 2], s.back(), s.size());
    }
}
// The last datagram a channel sent, with the echo words of its report (5 and 6, outside the
// block's CRC) made the send time given.
struct LastDatagram {
    std::vector<uint8_t> bytes;
    static void Send(int len, const void* d, void* user, int) {
        auto* self = static_cast<LastDatagram*>(user);
        self->bytes.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + len);
    }
    std::vector<uint8_t> Echoing(uint32_t sec, uint32_t usec) const {
        std::vector<uint8_t> d = bytes;
        QvPutLe32(d.data() + 20 + 16 + 20, sec);
        QvPutLe32(d.data() + 20 + 16 + 24, usec);
        return d;
    }
};

void ReportStorm() {
    class StepClock : public IQvClock {
    public:
        uint32_t NowMs() override { return now; }
        int WaitMs(CQvEvent& event, uint32_t ms) override { return event.WaitTime(ms); }
        uint32_t now = 100000;
    } clock;
    struct NoSink : CQvCommReciveProcess {
        void OnRecvData(int, const uint8_t*) override {}
        int OnOther() override { return 0; }
    } sink;
    LastDatagram last;
    auto ch = std::make_unique<CQvRTPSliceCommn>(0, 14, "Video", &clock);
    if (!ch->Create(0, &sink, nullptr, LastDatagram::Send, &last)) return (void)puts("no channel");
    constexpr uint32_t kMs = 30000, kPerMs = 5;
    uint32_t earlySec = 0, earlyUsec = 0;
    double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (uint32_t t = 0; t < kMs; ++t, ++clock.now) {
        for (uint32_t i = 0; i < kPerMs; ++i) ch->SendReport();
        if (t == kMs - 25000) ch->LastReportSendTime(&earlySec, &earlyUsec);
    }
    const double perReport = (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) / (kMs * kPerMs);
    uint32_t sec = 0, usec = 0;
    ch->LastReportSendTime(&sec, &usec);
    const std::vector<uint8_t> echoes[] = {last.Echoing(sec, usec), last.Echoing(earlySec, earlyUsec),
                                           last.Echoing(sec, usec ^ 1)};
    const char* names[] = {"the last report", "a report 25 s old", "no report (a microsecond off the last)"};
    // While a call is up a channel is its object and the send times' room; at rest only the object.
    printf("request storm, %u reports a ms for %u s: %zu bytes per channel in a call (%zu at rest); %.2f us per "
           "report\n",
           kPerMs, kMs / 1000, sizeof(CQvRTPSliceCommn) + QV_REPORT_SENT_BYTES,
           sizeof(CQvRTPSliceCommn), perReport * 1e6);
    for (int k = 0; k < 3; ++k) {
        constexpr int kTimes = 200000;
        int recognised = 0;
        cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < kTimes; ++i)
            recognised += ch->ReadReportEcho(echoes[k].data(), int(echoes[k].size()), clock.now) == ReportEcho::kRecent;
        printf("  an echo of %s: %.3f us to judge (recognised %d of %d)\n", names[k],
               (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) / kTimes * 1e6, recognised, kTimes);
    }
    ch->Stop();
}
}  // namespace

int main() {
    Throughput();
    Spread();
    ReportStorm();
    return 0;
}
