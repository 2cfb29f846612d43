// Times the base library's hot paths: a log statement nobody accepts, a line formatted (with
// and without a password to mask, and with a known secret to look for), a message-thread post
// with its delivery (the plain and the priority thread), a dual-queue hand-over, and a
// settings-file load and a save with a change that keeps the user's comment lines.
//   bench_baselib [--quick]   (--quick: a thousandth of the rounds, to see that it runs)
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "QvIniFile.h"
#include "QvMessage.h"
#include "QvQueue.h"
#include "log4z.h"
#include "log4z_detail.h"

namespace {

using Clock = std::chrono::steady_clock;

void Report(const char* what, Clock::time_point t0, long n) {
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
    printf("%-44s %10.1f ns/op  (%ld ops)\n", what, ns, n);
}

std::atomic<long> g_delivered{0};
int Count(int, unsigned char*, void*) {
    g_delivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
std::atomic<long> g_prioDelivered{0};
int CountPriority(unsigned char*, void*) {
    g_prioDelivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long kShare = argc > 1 && strcmp(argv[1], "--quick") == 0 ? 1000 : 1;
    CQvLog::Init(nullptr);
    const long kLogs = 20000000 / kShare;
    auto t0 = Clock::now();
    for (long i = 0; i < kLogs; ++i) LOGE("never formatted %ld %s", i, "text");
    Report("rejected log statement", t0, kLogs);

    {
        // Formatting a line (into a manager of its own that writes nothing out): a line with
        // an address, and the same address with a password to mask.
        tavrin::log4z::ILog4zManager* mgr = tavrin::log4z::NewLogManager();
        const long kLines = 2000000 / kShare;
        for (const char* url : {"http://update.example.com/pelvane/v.ini", "http://alice:S3CRET@update.example.com/pelvane/v.ini"}) {
            t0 = Clock::now();
            for (long i = 0; i < kLines; ++i)
                tavrin::log4z::FormatAndPush(mgr, LOG_INFO, "bench.cpp", 1, "the update cannot be checked: %s: %s", url,
                                             "status 404");
            Report(strchr(url, '@') ? "formatted log line, a password masked" : "formatted log line", t0, kLines);
        }
        // The same line once the program was handed a proxy password (looked for in every line).
        tavrin::log4z::AddLogSecretsOfAddress("http://alice:Qx7KpZr4Wm@proxy.example.com:3128");
        t0 = Clock::now();
        for (long i = 0; i < kLines; ++i)
            tavrin::log4z::FormatAndPush(mgr, LOG_INFO, "bench.cpp", 1, "the update cannot be checked: %s: %s",
                                         "http://update.example.com/pelvane/v.ini", "status 404");
        Report("formatted log line, a known secret looked for", t0, kLines);
        tavrin::log4z::DeleteLogManager(mgr);
    }

    {
        CQvThreadProcessData2 mt(&Count, nullptr);
        unsigned char payload[1000] = {};
        const long kPosts = 1000000 / kShare;
        t0 = Clock::now();
        for (long i = 0; i < kPosts; ++i) {
            while (mt.QueuedCount() > 3000) usleep(50);  // stay below the ring's drop point
            mt.PostPackMessage(sizeof(payload), payload);
        }
        while (g_delivered.load() < kPosts) usleep(100);
        Report("message thread post + delivery (1000 B)", t0, kPosts);
    }

    {
        CQvThreadProcessData mt(&CountPriority, nullptr);
        unsigned char head[QV_MSG_HEADER_SIZE] = {};
        unsigned char payload[1000] = {};
        const int32_t len = sizeof(payload);
        memcpy(head + 16, &len, sizeof(len));  // fifth word: the data length; priority 0
        const long kPosts = 1000000 / kShare;
        t0 = Clock::now();
        for (long i = 0; i < kPosts; ++i) {
            while (!mt.PostPackMessage(head, payload)) usleep(50);  // a full ring refuses
        }
        while (g_prioDelivered.load() < kPosts) usleep(100);
        Report("priority message thread post + delivery", t0, kPosts);
    }

    {
        DualQueue dq = CreateDualQueue(1000, 2104);
        const long kRounds = 5000000 / kShare;
        t0 = Clock::now();
        for (long i = 0; i < kRounds; ++i) {
            unsigned char* p = GetEmptyPack(dq);
            PutFullPack(p, dq);
            PutEmptyPack(GetFullPack(dq), dq);
        }
        Report("dual queue take/post/take/return", t0, kRounds);
        DestroyDualQueue(&dq);
    }

    {
        char path[] = "/tmp/qvbenchXXXXXX";
        int fd = mkstemp(path);
        std::string text = "[Config]\r\n";
        for (int i = 0; i < 20; ++i) text += "Key" + std::to_string(i) + "=" + std::to_string(i * 37) + "\r\n";
        text += "[History]\r\n";
        for (int i = 0; i < 10; ++i) text += "ip" + std::to_string(i) + "=192.168.1." + std::to_string(i) + "\r\n";
        write(fd, text.data(), text.size());
        close(fd);
        const long kLoads = 100000 / kShare;
        t0 = Clock::now();
        for (long i = 0; i < kLoads; ++i) {
            CQvIniFile ini;
            QvIniLoad(&ini, path);
            QvGetProfileInt(&ini, "Config", "Key19", 0);
        }
        Report("settings file load + lookup (30 entries)", t0, kLoads);

        std::string noted = "; written by hand\n\n" + text;
        const long kSaves = 20000 / kShare;
        t0 = Clock::now();
        for (long i = 0; i < kSaves; ++i) {
            fd = open(path, O_WRONLY | O_TRUNC);
            write(fd, noted.data(), noted.size());
            close(fd);
            CQvIniFile ini;
            QvIniLoad(&ini, path);
            QvWriteProfileInt(&ini, "Config", "Key7", int(i));
            QvIniSave(path, &ini);
        }
        Report("settings file write + load + change + save", t0, kSaves);
        unlink(path);
    }
    return 0;
}
