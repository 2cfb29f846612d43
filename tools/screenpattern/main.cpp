// qv_screenpattern: covers the X display ($DISPLAY) with four coloured quarters (red, green /
// blue, orange-brown) until SIGTERM or SIGINT. Prints "ready" once the pattern shows.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "ScreenPattern.h"

namespace {
volatile sig_atomic_t g_quit = 0;
void OnSignal(int) { g_quit = 1; }
}  // namespace

int main() {
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    ScreenPattern pattern;
    if (!pattern.Ok()) {
        fprintf(stderr, "qv_screenpattern: cannot open the X display\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    while (!g_quit) pause();
    return 0;
}
