// qv_testreceiver: receives the sender's media flows on a mirror port and prints a summary.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "TestReceiver.h"

// Set by the SIGINT/SIGTERM handler and polled by the main loop every 10 ms; sig_atomic_t keeps
// the write from the handler well defined.
static volatile std::sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

static void Usage() {
    fprintf(stderr,
            "usage: qv_testreceiver --port N [--bind IP] [--drop F] [--seed S] [--loss L] [--nack]\n"
            "       [--video out.h264] [--audio out.aac] [--seconds T] [--idr-every MS]\n"
            "       [--feedback IP:PORT] [--move video|feedback|both@SECONDS]\n");
}

int main(int argc, char** argv) {
    testrx::Config cfg;
    double seconds = 0;
    int idrEvery = 0;
    std::string fbIp;
    int fbPort = 0;
    // Sockets to move to new ports once, and when (ms into the run; -1: never).
    std::vector<int> moveFlows;
    int moveAtMs = -1;
    for (int i = 1; i < argc; ++i) {
        // Matches only when a value follows, so a flag given last without its value falls through
        // to the usage error.
        auto arg = [&](const char* name) { return strcmp(argv[i], name) == 0 && i + 1 < argc; };
        if (arg("--port")) cfg.basePort = uint16_t(atoi(argv[++i]));
        else if (arg("--bind")) cfg.bindIp = argv[++i];
        else if (arg("--drop")) cfg.dropFraction = atof(argv[++i]);
        else if (arg("--seed")) cfg.seed = uint32_t(strtoul(argv[++i], nullptr, 10));
        else if (arg("--loss")) cfg.reportLoss = uint32_t(atoi(argv[++i]));
        else if (arg("--video")) cfg.videoOut = argv[++i];
        else if (arg("--audio")) cfg.audioOut = argv[++i];
        else if (arg("--seconds")) seconds = atof(argv[++i]);
        else if (arg("--idr-every")) idrEvery = atoi(argv[++i]);
        else if (arg("--feedback")) {
            std::string v = argv[++i];
            auto c = v.rfind(':');
            if (c == std::string::npos) return Usage(), 2;
            fbIp = v.substr(0, c);
            fbPort = atoi(v.c_str() + c + 1);
        } else if (arg("--move")) {
            std::string v = argv[++i];
            auto at = v.find('@');
            if (at == std::string::npos) return Usage(), 2;
            const std::string which = v.substr(0, at);
            // With "both", video moves before feedback, and that is also the order of the printed
            // lines.
            if (which == "video" || which == "both") moveFlows.push_back(1);
            if (which == "feedback" || which == "both") moveFlows.push_back(2);
            if (moveFlows.empty()) return Usage(), 2;
            moveAtMs = int(atof(v.c_str() + at + 1) * 1000);
        } else if (strcmp(argv[i], "--nack") == 0) cfg.autoNack = true;
        else return Usage(), 2;
    }
    // A base port is required, and a non-numeric value also parses to 0 and ends here.
    if (cfg.basePort == 0) return Usage(), 2;
    testrx::Receiver rx(cfg);
    if (!rx.Start()) {
        fprintf(stderr, "cannot bind %s ports %d, %d, %d\n", cfg.bindIp.c_str(), cfg.basePort, cfg.basePort + 2,
                cfg.basePort + 3);
        return 1;
    }
    if (!fbIp.empty()) rx.SetFeedbackTarget(fbIp, uint16_t(fbPort));
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    int elapsed = 0;
    // Elapsed time counts the 10 ms sleeps, not the wall clock, and a value of 0 or less for
    // --seconds runs until a signal.
    while (!g_stop && (seconds <= 0 || elapsed < seconds * 1000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        elapsed += 10;
        // Fires only when elapsed is a multiple of idrEvery: since elapsed steps by 10, an
        // interval of 25 fires every 50 ms.
        if (idrEvery > 0 && elapsed % idrEvery == 0) rx.SendIdrRequest();
        if (moveAtMs >= 0 && elapsed >= moveAtMs) {
            // Cleared before moving so that each listed flow moves only once.
            moveAtMs = -1;
            for (int flow : moveFlows) {
                const uint16_t port = rx.MoveFlow(flow);
                fprintf(stderr, "%s socket moved to port %d\n", flow == 1 ? "video" : "feedback", int(port));
            }
        }
    }
    // Stop has to come first so that the remaining frames are counted and the files closed before
    // the summary is read.
    rx.Stop();
    fputs(rx.GetSummary().ToString().c_str(), stdout);
    return 0;
}
