// qv_screenpattern: covers the X display ($DISPLAY) with four coloured quarters (red, green /
// blue, orange-brown) until SIGTERM or SIGINT. Prints "ready" once the pattern shows.
//   qv_screenpattern [--plain RRGGBB]   one colour alone: a plain desktop
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ScreenPattern.h"

namespace {
volatile sig_atomic_t g_quit = 0;
void OnSignal(int) { g_quit = 1; }
}  // namespace

int main(int argc, char** argv) {
    long plain = ScreenPattern::kPattern;
    if (argc == 3 && strcmp(argv[1], "--plain") == 0 && strlen(argv[2]) == 6 &&
        strspn(argv[2], "0123456789abcdefABCDEF") == 6) {
        plain = strtol(argv[2], nullptr, 16);
    } else if (argc != 1) {
        fprintf(stderr, "usage: qv_screenpattern [--plain RRGGBB]\n");
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    ScreenPattern pattern(plain);
    if (!pattern.Ok()) {
        fprintf(stderr, "qv_screenpattern: cannot open the X display\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    while (!g_quit) pause();
    return 0;
}
