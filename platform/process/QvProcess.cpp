#include "QvProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
#include <thread>

namespace {

constexpr const char kDeletedSuffix[] = " (deleted)";

std::string ProcPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// A process that has exited, reaped or not.
bool IsGone(pid_t pid) {
    FILE* f = fopen(ProcPath(pid, "stat").c_str(), "r");
    if (!f) return true;
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    // "pid (comm) S ...": the name may hold anything, the state follows its last ')'.
    const char* close = strrchr(buf, ')');
    return !close || close[1] != ' ' || close[2] == 'Z' || close[2] == 'X';
}

// Whether the process still runs the named executable as this user.
bool RunsAsUs(pid_t pid, const char* exeName) {
    uid_t uid = 0;
    return QvProcessRealUid(pid, &uid) && uid == getuid() && QvFileNameOfPath(QvProcessExePath(pid)) == exeName;
}

// Waits until the process has gone: on its pidfd when there is one, else by looking.
bool WaitGone(int pidfd, pid_t pid, int ms) {
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        return r > 0 || IsGone(pid);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (IsGone(pid)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Empties a file (a partial record is worse than none).
void ClearFile(int fd) { [[maybe_unused]] int rc = ftruncate(fd, 0); }

int Signal(int pidfd, pid_t pid, int sig) {
    if (pidfd >= 0) return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
    return kill(pid, sig);
}

}  // namespace

std::string QvProcessExePath(pid_t pid) {
    char buf[4096];
    ssize_t n = readlink(ProcPath(pid, "exe").c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    const size_t suffix = sizeof(kDeletedSuffix) - 1;
    if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeletedSuffix) == 0)
        path.erase(path.size() - suffix);
    return path;
}

std::string QvSelfExePath() { return QvProcessExePath(getpid()); }

pid_t QvSpawnProcess(const char* path, int* error) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(path), nullptr};
    int rc = posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
    if (rc != 0) {
        if (error) *error = rc;
        return -1;
    }
    return pid;
}

std::string QvFileNameOfPath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool QvProcessRealUid(pid_t pid, uid_t* uid) {
    FILE* f = fopen(ProcPath(pid, "status").c_str(), "r");
    if (!f) return false;
    char line[256];
    bool found = false;
    while (fgets(line, sizeof(line), f)) {
        unsigned long real = 0;
        if (sscanf(line, "Uid: %lu", &real) == 1) {
            *uid = static_cast<uid_t>(real);
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

pid_t QvFindProcessByExeName(const char* exeName) {
    if (!exeName || !*exeName) return 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    const pid_t self = getpid();
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0 || pid == self) continue;
        if (RunsAsUs(static_cast<pid_t>(pid), exeName)) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

bool QvEndProcess(pid_t pid, const char* exeName, int graceMs, const char* heldLock) {
    if (pid <= 0 || pid == getpid() || !exeName) return false;
    // The pidfd pins the process: once it is checked, the signals cannot reach another
    // process that took the id over.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool gone = false;
    if (RunsAsUs(pid, exeName) && (!heldLock || QvLockFileHolder(heldLock) == pid) &&
        Signal(pidfd, pid, SIGTERM) == 0) {
        gone = WaitGone(pidfd, pid, graceMs);
        if (!gone && Signal(pidfd, pid, SIGKILL) == 0) gone = WaitGone(pidfd, pid, 1000);
    }
    if (pidfd >= 0) close(pidfd);
    return gone;
}

std::string QvRuntimeDir() {
    const char* dir = getenv("XDG_RUNTIME_DIR");
    return dir && *dir ? dir : "/tmp";
}

int QvTryLockFile(const char* path, int* error) {
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = errno;
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (error) *error = errno;
        close(fd);
        return -1;
    }
    // Without the record (a full disk) the lock still holds; a later start then cannot tell
    // whom to end.
    const std::string id = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0 && pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
        ClearFile(fd);
    if (error) *error = 0;
    return fd;
}

namespace {

// Whether the process has an open descriptor on the file with this device and inode.
bool HasFileOpen(pid_t pid, dev_t dev, ino_t ino) {
    const std::string fdDir = ProcPath(pid, "fd");
    DIR* d = opendir(fdDir.c_str());
    if (!d) return false;
    bool open = false;
    while (dirent* e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] != '.' && stat((fdDir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == dev &&
            st.st_ino == ino) {
            open = true;
            break;
        }
    }
    closedir(d);
    return open;
}

}  // namespace

pid_t QvLockFileHolder(const char* path) {
    struct stat lockFile;
    if (lstat(path, &lockFile) != 0) return 0;
    FILE* f = fopen("/proc/locks", "re");
    if (!f) return 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiter's line reads "1: -> FLOCK ...".
    // The device is the file system's own, which may differ from what stat reports for the
    // file (a subvolume), so the inode is matched here and the device by the open file.
    // An open-file-description lock shows -1 and a holder outside this view 0: unknown.
    char line[256];
    pid_t holder = 0;
    while (!holder && fgets(line, sizeof(line), f)) {
        char kind[16] = "", mode[16] = "", access[16] = "";
        long pid = 0;
        unsigned long long ino = 0;
        if (sscanf(line, "%*d: %15s %15s %15s %ld %*x:%*x:%llu", kind, mode, access, &pid, &ino) != 5)
            continue;
        if (strcmp(kind, "FLOCK") != 0 || pid <= 0 || ino != static_cast<unsigned long long>(lockFile.st_ino))
            continue;
        if (HasFileOpen(static_cast<pid_t>(pid), lockFile.st_dev, lockFile.st_ino)) holder = static_cast<pid_t>(pid);
    }
    fclose(f);
    return holder;
}

void QvUnlockFile(int fd) {
    if (fd < 0) return;
    // A holder that ended without this leaves its id behind; the next holder overwrites it.
    ClearFile(fd);
    close(fd);
}
