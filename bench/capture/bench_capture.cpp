// Desktop grab figures on the display named by DISPLAY:
//  1. the grabber's time on the UI thread per tick (wall and CPU), median and p95, over
//     300 ticks of the primary screen;
//  2. the parts of a tick: the shared-memory grab, the cursor, the 24-bit packing.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "NoteVideoTape.h"
#include "QvX11Grab.h"

namespace {

double Now() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Stats {
    std::vector<double> v;
    void Add(double x) { v.push_back(x); }
    double Pct(double p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, (size_t)(p * (v.size() - 1) + 0.5))];
    }
};

void Print(const char* what, Stats& s) { printf("%-34s median %7.2f ms   p95 %7.2f ms\n", what, s.Pct(0.5), s.Pct(0.95)); }

unsigned g_frames = 0;
void Count(void*, const CaptureRoi*, uint32_t, uint32_t, uint32_t, const uint8_t*) { ++g_frames; }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int ticks = 300;

    CNoteVideoTape tape;
    unsigned long desk = tape.GetDesktopWindow();
    if (!desk) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    int w = 0, h = 0;
    tape.GetScreenSize(w, h);
    tape.SetFrameSink(&Count, nullptr);
    tape.Start(desk, nullptr, 30);
    Stats wall, cpu;
    for (int i = 0; i < ticks; ++i) {
        double t0 = Now(), c0 = ThreadCpuMs();
        tape.TimerProc();
        wall.Add(Now() - t0);
        cpu.Add(ThreadCpuMs() - c0);
    }
    tape.Stop();
    printf("screen %dx%d, %u of %d ticks delivered a picture\n", w, h, g_frames, ticks);
    Print("grabber tick, wall", wall);
    Print("grabber tick, CPU of the UI thread", cpu);

    CQvX11ScreenGrab grab;
    grab.Open();
    QvScreenRect r = grab.PrimaryScreen();
    std::vector<uint8_t> out((size_t)((r.width + 7) & ~7) * ((r.height + 7) & ~7) * 3);
    Stats tGrab, tCursor, tPack;
    for (int i = 0; i < ticks; ++i) {
        uint8_t* data = nullptr;
        int stride = 0;
        double t0 = Now();
        if (!grab.Grab(r, &data, &stride)) break;
        double t1 = Now();
        grab.DrawCursor(data, stride, r.width, r.height, r.x, r.y);
        double t2 = Now();
        QvStretchBgrxToBgr24(data, r.width, r.height, stride, out.data(), (r.width + 7) & ~7, (r.height + 7) & ~7);
        double t3 = Now();
        tGrab.Add(t1 - t0);
        tCursor.Add(t2 - t1);
        tPack.Add(t3 - t2);
    }
    printf("shared memory: %s\n", grab.UsesSharedMemory() ? "yes" : "no");
    Print("  screen read", tGrab);
    Print("  cursor", tCursor);
    Print("  packing to 24 bits", tPack);
    return 0;
}
