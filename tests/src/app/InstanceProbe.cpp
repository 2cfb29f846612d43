// A program that runs the start-up's single-instance control and then waits to be ended.
// Prints the control's log lines, the text the user would be told when the start is refused
// ("refusal <text>"), then "ready <result> <holds lock> <current directory>".
// With --ignore-term it ignores SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "AVClient.h"
#include "log4z.h"

namespace {
void PrintLine(int, const char* line, void*) {
    printf("log %s\n", line);
    fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--ignore-term") == 0) signal(SIGTERM, SIG_IGN);
    tavrin::log4z::SetLogObserver(&PrintLine, nullptr);
    CAVClientApp app(argc, argv);
    int ok = app.RegClassAndSingleInstanceCtrl();
    char cwd[4096] = "";
    if (!getcwd(cwd, sizeof(cwd))) cwd[0] = 0;
    if (!app.LockError().empty()) printf("refusal %s\n", app.LockError().c_str());
    printf("ready %d %d %s\n", ok, app.InstanceLock() >= 0 ? 1 : 0, cwd);
    fflush(stdout);
    for (;;) pause();
}
