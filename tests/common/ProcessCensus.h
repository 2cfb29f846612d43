// What the test process holds right now: open descriptors and running threads. A failed
// opening that released what it made leaves both as they were before it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

inline int CountDirEntries(const char* path) {
    int n = 0;
    if (DIR* d = opendir(path)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

inline int OpenFdCount() { return CountDirEntries("/proc/self/fd"); }
inline int ThreadCount() { return CountDirEntries("/proc/self/task"); }

// The counts when it is made, to compare with later. A thread is started and joined first:
// a runtime that adds a helper thread of its own with the first thread of the process (the
// thread sanitizer does) has done so by then.
struct ProcessCensus {
    ProcessCensus() {
        std::thread([] {}).join();
        fds = OpenFdCount();
        threads = ThreadCount();
    }
    int fds = 0;
    int threads = 0;
};

// An IPv4 address of the documentation range that no interface of the test machine carries,
// so binding to it fails; null when this machine binds it all the same (non-local binds on).
inline const char* UnbindableLocalAddress() {
    static const char* kAddress = "192.0.2.1";
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kAddress, &a.sin_addr);
    bool bound = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (s >= 0) close(s);
    return bound ? nullptr : kAddress;
}
