#include "QvCommon.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <atomic>

QvCriticalSection* QvCreateLock() { return new QvCriticalSection; }

void QvDestroyLock(QvCriticalSection*& lock) {
    if (!lock) return;
    lock->mutex.lock();
    lock->mutex.unlock();
    delete lock;
    lock = nullptr;
}

CQvMutexX::CQvMutexX() : m_pLock(QvCreateLock()) {}
CQvMutexX::~CQvMutexX() { QvDestroyLock(m_pLock); }
void CQvMutexX::Destroy() { QvDestroyLock(m_pLock); }

bool CQvMutexX::Lock() {
    if (!m_pLock) return false;
    m_pLock->mutex.lock();
    return true;
}

bool CQvMutexX::Unlock() {
    if (!m_pLock) return false;
    m_pLock->mutex.unlock();
    return true;
}

namespace {
struct ClockHooks {
    QvTickSource tick;
    QvSleepSink sleep;
    void* user;
};
std::atomic<const ClockHooks*> g_hooks{nullptr};
ClockHooks g_hookStore[2];
int g_hookSlot = 0;
}  // namespace

void QvSetClockHooks(QvTickSource tick, QvSleepSink sleep, void* user) {
    if (!tick && !sleep) {
        g_hooks.store(nullptr);
        return;
    }
    // Two slots so that a reader of the previous hooks never sees a half-written record.
    g_hookSlot ^= 1;
    g_hookStore[g_hookSlot] = ClockHooks{tick, sleep, user};
    g_hooks.store(&g_hookStore[g_hookSlot]);
}

uint32_t QvGetTickCount() {
    const ClockHooks* h = g_hooks.load(std::memory_order_acquire);
    if (h && h->tick) return h->tick(h->user);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void QvSleep(uint32_t ms) {
    const ClockHooks* h = g_hooks.load(std::memory_order_acquire);
    if (h && h->sleep) {
        h->sleep(ms, h->user);
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void QvGetLocalTime(time_t* seconds, int* milliseconds) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The instant itself: rebuilding it from the broken-down local time would be an hour
    // off whenever the daylight-saving flag is guessed wrongly (summer, or the repeated
    // hour in autumn). Callers turn it into local calendar fields with localtime_r.
    if (seconds) *seconds = ts.tv_sec;
    if (milliseconds) *milliseconds = static_cast<int>(ts.tv_nsec / 1000000L);
}

namespace {
std::string g_modulePathForTest;

std::string ModulePath() {
    if (!g_modulePathForTest.empty()) return g_modulePathForTest;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    buf[n] = '\0';
    return std::string(buf);
}

// A path that does not fit the 260-character buffer comes out empty: a cut path would
// name another file, an empty one makes the caller's open fail cleanly.
void CopyOut(char* buffer, const std::string& s) {
    if (s.size() > 259) {
        LOGE("path is too long:%s", s.c_str());
        buffer[0] = '\0';
        return;
    }
    memcpy(buffer, s.data(), s.size());
    buffer[s.size()] = '\0';
}
}  // namespace

void QvSetModulePathForTest(const char* path) { g_modulePathForTest = path ? path : ""; }

char* QvGetModuleDir(char* buffer) {
    std::string p = ModulePath();
    size_t slash = p.find_last_of("/\\");
    CopyOut(buffer, slash == std::string::npos ? std::string() : p.substr(0, slash + 1));
    return buffer;
}

char* QvGetSettingsPath(char* buffer) {
    std::string p = ModulePath();
    size_t slash = p.find_last_of("/\\");
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = p.find_last_of('.');
    if (dot != std::string::npos && dot > nameStart)
        p.erase(dot);
    CopyOut(buffer, p + ".ini");
    return buffer;
}

int QvCreateDir(const char* path) {
    if (!path) return 0;
    if (access(path, F_OK) == 0) return 1;
    if (errno != ENOENT) {
        LOGE("Create Dir:%s failed, error:%d!!!", path, errno);
        return 0;
    }
    if (mkdir(path, 0755) == 0) return 1;
    LOGE("Create Dir:%s failed, error:%d!!!", path, errno);
    return 0;
}

static bool IsDir(const char* p) {
    struct stat st;
    return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

int Qv_CreateRecursionDir(const char* path) {
    if (!path) {
        LOGE("Qv_CreateRecursionDir failed point null!");
        return 0;
    }
    if (!*path) {
        LOGE("Qv_CreateRecursionDir failed path invalid!");
        return 0;
    }
    if (IsDir(path)) return 1;
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.back() != '/') p.push_back('/');
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        std::string prefix = p.substr(0, i);
        if (prefix.empty() || IsDir(prefix.c_str())) continue;
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            LOGE("Qv_CreateRecursionDir:%s failed error:%d!", prefix.c_str(), errno);
            return 0;
        }
    }
    return 1;
}

// ---- 4.3BSD random ----
namespace {
constexpr int kDeg = 31;
constexpr int kSep = 3;
uint32_t g_randtbl[kDeg + 1] = {
    3,  // type
    0x9a319039, 0x32d9c024, 0x9b663182, 0x5da1f342, 0xde3b81e0, 0xdf0a6fb5, 0xf103bc02, 0x48f340fb,
    0x7449e56b, 0xbeb1dbb0, 0xab5c5918, 0x946554fd, 0x8c2e680f, 0xeb3d799f, 0xb11ee0b7, 0x2d436b86,
    0xda672e2a, 0x1588ca88, 0xe369735d, 0x904f35f7, 0xd7158fd6, 0x6fa6f051, 0x616e6b96, 0xac94efdc,
    0x36413f93, 0xc622c298, 0xf5a42ab8, 0x8a88d77b, 0xf5ad9d0e, 0x8999220b, 0x27fb47b9,
};
uint32_t* const g_state = &g_randtbl[1];
uint32_t* g_fptr = &g_randtbl[kSep + 1];
uint32_t* g_rptr = &g_randtbl[1];
uint32_t* const g_end = &g_randtbl[kDeg + 1];
}  // namespace

// The generator is process-wide; the lock keeps concurrent draws from corrupting the
// shared pointers (the sequence is the same as without it).
static std::mutex g_randomMutex;

static int32_t RandomLocked();

void QvSrandom(uint32_t seed) {
    std::lock_guard<std::mutex> lk(g_randomMutex);
    g_state[0] = seed;
    for (int i = 1; i < kDeg; ++i) g_state[i] = 1103515245u * g_state[i - 1] + 12345u;
    g_fptr = &g_state[kSep];
    g_rptr = &g_state[0];
    for (int i = 0; i < 10 * kDeg; ++i) (void)RandomLocked();
}

int32_t QvRandom() {
    std::lock_guard<std::mutex> lk(g_randomMutex);
    return RandomLocked();
}

static int32_t RandomLocked() {
    *g_fptr += *g_rptr;
    uint32_t i = (*g_fptr >> 1) & 0x7fffffff;
    if (++g_fptr >= g_end) {
        g_fptr = g_state;
        ++g_rptr;
    } else if (++g_rptr >= g_end) {
        g_rptr = g_state;
    }
    return static_cast<int32_t>(i);
}

uint32_t QvRandom32() {
    std::lock_guard<std::mutex> lk(g_randomMutex);
    uint32_t d1 = static_cast<uint32_t>(RandomLocked());
    uint32_t d2 = static_cast<uint32_t>(RandomLocked());
    return (((d1 >> 8) & 0xFFFFu) << 16) | ((d2 >> 8) & 0xFFFFu);
}
