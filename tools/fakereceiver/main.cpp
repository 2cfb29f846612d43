// fakereceiver: runs one of the loopback peers of the control protocols by hand.
//   fakereceiver cloud   [--port N] [--mode ok|refuse|malformed|silent] [--ip A] [--rport P]
//   fakereceiver control [--port N] [--mirror-port P] [--token T] [--event-order reply-first|event-first]
//                        (SIGUSR1: post the stop event)
//   fakereceiver update  [--port N] --dir DIR
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <pthread.h>
#include <unistd.h>

#include "FakeServers.h"

namespace {
volatile sig_atomic_t g_quit = 0;
volatile sig_atomic_t g_postStop = 0;
void OnSignal(int) { g_quit = 1; }
void OnUser1(int) { g_postStop = 1; }

int Usage() {
    fprintf(stderr,
            "usage: fakereceiver cloud   [--port N] [--mode ok|refuse|malformed|silent] [--ip A] [--rport P]\n"
            "       fakereceiver control [--port N] [--mirror-port P] [--token T]\n"
            "                            [--event-order reply-first|event-first]  (SIGUSR1: post /eventStopByUser)\n"
            "       fakereceiver update  [--port N] --dir DIR\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string kind = argv[1];
    uint16_t port = 0;
    std::string mode = "ok", ip = "127.0.0.1", rport = "49160", mirror = "5000", token = "a1b2c3d4", dir;
    std::string eventOrder = "reply-first";
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port") port = static_cast<uint16_t>(atoi(v.c_str()));
        else if (k == "--mode") mode = v;
        else if (k == "--ip") ip = v;
        else if (k == "--rport") rport = v;
        else if (k == "--mirror-port") mirror = v;
        else if (k == "--token") token = v;
        else if (k == "--dir") dir = v;
        else if (k == "--event-order" && (v == "reply-first" || v == "event-first")) eventOrder = v;
        else return Usage();
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGUSR1, OnUser1);
    // The signals are blocked but while the main thread's sigsuspend waits (the servers'
    // threads inherit the mask), so one that comes between the look at the flags and the
    // wait is taken by the wait, never missed.
    sigset_t ours, others;
    sigemptyset(&ours);
    sigaddset(&ours, SIGINT);
    sigaddset(&ours, SIGTERM);
    sigaddset(&ours, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &ours, &others);
    sigdelset(&others, SIGINT);
    sigdelset(&others, SIGTERM);
    sigdelset(&others, SIGUSR1);

    fakes::FakeCloud cloud;
    fakes::FakeControl control;
    fakes::FakeUpdateServer update;
    uint16_t bound = 0;
    if (kind == "cloud") {
        fakes::CloudConfig c;
        c.mode = mode == "refuse" ? fakes::CloudConfig::REFUSE
               : mode == "malformed" ? fakes::CloudConfig::MALFORMED
               : mode == "silent" ? fakes::CloudConfig::SILENT
               : fakes::CloudConfig::OK;
        c.ip = ip;
        c.port = rport;
        cloud.Set(c);
        if (!cloud.Start(port)) return 1;
        bound = cloud.Port();
        printf("fake cloud on 127.0.0.1:%u (QV_CLOUD_HOST=127.0.0.1:%u)\n", bound, bound);
    } else if (kind == "control") {
        fakes::ControlConfig c;
        c.mirrorPortText = mirror;
        c.token = token;
        c.eventFirst = eventOrder == "event-first";
        control.Set(c);
        if (!control.Start(port)) return 1;
        bound = control.Port();
        printf("fake receiver control on 127.0.0.1:%u (cast code 127.0.0.1:%u)\n", bound, bound);
    } else if (kind == "update") {
        if (dir.empty() || !update.LoadDir(dir)) return Usage();
        if (!update.Start(port)) return 1;
        bound = update.Port();
        printf("fake update server on 127.0.0.1:%u (QV_UPDATE_SERVER=127.0.0.1:%u)\n", bound, bound);
    } else {
        return Usage();
    }
    fflush(stdout);
    while (!g_quit) {
        if (!g_postStop) sigsuspend(&others);
        if (!g_postStop) continue;
        g_postStop = 0;
        if (kind == "control") {
            std::string answer = control.PostEvent("/eventStopByUser");
            printf("posted /eventStopByUser to %s: %s\n", control.Announced().c_str(),
                   answer.empty() ? "(no answer)" : answer.c_str());
            fflush(stdout);
        }
    }
    cloud.Stop();
    control.Stop();
    update.Stop();
    return 0;
}
