/*
 * Process-wide helpers that the other modules share. They cover locks drained before deletion, a
 * monotonic millisecond tick and sleep, wall-clock and local-calendar texts, module-directory and
 * settings paths, directory creation, and a temporary file beside a target. There is also an
 * additive-feedback random generator whose state can be swapped, dotted-address texts and message
 * records. Every random function serialises on one mutex around a single global state; QvInitState
 * and QvSetState repoint that state at caller buffers whose first word records type and rear
 * position. Message records carry a 16-bit id at offset 8, the value 2 at offset 12 and the body
 * length at offset 16, in host order.
 */
#include "QvCommon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <mutex>

#include "QvProcess.h"

QvCriticalSection* QvCreateLock() { return new QvCriticalSection; }

// Locking and unlocking once before delete waits for any thread that holds the section at that
// moment to leave it. The caller's pointer is nulled, so a second destroy, such as CQvMutexX's
// destructor after Destroy, does nothing.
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

// Lock and Unlock return false once Destroy has run, and then touch no mutex.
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

// Milliseconds of the monotonic clock cut to 32 bits, so the value wraps about every 49.7 days;
// differences taken in unsigned 32-bit arithmetic stay right across the wrap.
uint32_t QvGetTickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// When a signal interrupts nanosleep, it writes the time still left into ts, so the loop sleeps on
// for only the rest. For example, 1500 ms becomes {1 s, 500000000 ns}.
void QvSleep(uint32_t ms) {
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
// A null exePath falls back to the running program's own path.
std::string ModulePath(const char* exePath) { return exePath ? std::string(exePath) : QvSelfExePath(); }

// A path that does not fit the 260-character buffer comes out empty: a cut path would
// name another file, an empty one makes the caller's open fail cleanly.
void CopyOut(char* buffer, const std::string& s) {
    // 259 characters plus the terminator fill the 260-byte buffer exactly.
    if (s.size() > 259) {
        LOGE("path is too long:%s", s.c_str());
        buffer[0] = '\0';
        return;
    }
    memcpy(buffer, s.data(), s.size());
    buffer[s.size()] = '\0';
}
}  // namespace

// Keeps the trailing separator, so "/opt/app/bin/run" gives "/opt/app/bin/". A bare name without
// any separator gives an empty directory.
std::string QvModuleDirOf(const std::string& exePath) {
    const size_t slash = exePath.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : exePath.substr(0, slash + 1);
}

// The extension is swapped for .ini only when the dot lies inside the file name. "/x/run.exe"
// gives "/x/run.ini", "/a.b/run" gives "/a.b/run.ini", and "/x/.cfg" keeps its leading dot and
// gives "/x/.cfg.ini".
std::string QvSettingsPathOf(const std::string& exePath) {
    std::string p = exePath;
    size_t slash = p.find_last_of("/\\");
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = p.find_last_of('.');
    if (dot != std::string::npos && dot > nameStart) p.erase(dot);
    return p + ".ini";
}

char* QvGetModuleDir(char* buffer, const char* exePath) {
    CopyOut(buffer, QvModuleDirOf(ModulePath(exePath)));
    return buffer;
}

char* QvGetSettingsPath(char* buffer, const char* exePath) {
    CopyOut(buffer, QvSettingsPathOf(ModulePath(exePath)));
    return buffer;
}

// Returns 1 when the path already exists, whatever it is, or when mkdir made it. An access error
// other than absence is logged and gives 0 without trying mkdir. Only the last component is made.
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

// mkstemp replaces the six X's in place and creates the file exclusively, so tmpPath then names
// the file it made; fchmod widens mkstemp's owner-only mode to 0644. If fdopen fails, the
// descriptor is closed, the file removed and null returned.
FILE* QvCreateBeside(const char* target, std::string* tmpPath) {
    *tmpPath = std::string(target) + ".XXXXXX";
    int fd = mkstemp(tmpPath->data());
    if (fd < 0) return nullptr;
    fchmod(fd, 0644);
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(tmpPath->c_str());
    }
    return f;
}

static bool IsDir(const char* p) {
    struct stat st;
    return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

// Backslashes become slashes and a slash is appended, so every component, the last one included,
// ends at a slash. Each prefix up to a slash that is not yet a directory is made in turn, so
// "a/b\c" gives "a", "a/b", "a/b/c". The empty prefix before a leading slash is skipped, and
// EEXIST from a concurrent maker is tolerated.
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
// State of the default generator: word 0 holds the saved type and rear position, and the 31 words
// after it hold the additive state.
uint32_t g_randtbl[32] = {
    3,  // type
    0x9a319039, 0x32d9c024, 0x9b663182, 0x5da1f342, 0xde3b81e0, 0xdf0a6fb5, 0xf103bc02, 0x48f340fb,
    0x7449e56b, 0xbeb1dbb0, 0xab5c5918, 0x946554fd, 0x8c2e680f, 0xeb3d799f, 0xb11ee0b7, 0x2d436b86,
    0xda672e2a, 0x1588ca88, 0xe369735d, 0x904f35f7, 0xd7158fd6, 0x6fa6f051, 0x616e6b96, 0xac94efdc,
    0x36413f93, 0xc622c298, 0xf5a42ab8, 0x8a88d77b, 0xf5ad9d0e, 0x8999220b, 0x27fb47b9,
};

// Types 0 to 4: degree and separation of each state size.
const int kDegrees[5] = {0, 7, 15, 31, 63};
const int kSeps[5] = {0, 3, 1, 3, 1};

// The live generator: deg state words run from state to end. The front pointer fptr starts sep
// words ahead of the rear pointer rptr; both advance one word per draw and wrap to state at end.
struct RandomState {
    int type = 3;
    int deg = 31;
    int sep = 3;
    uint32_t* state = &g_randtbl[1];
    uint32_t* fptr = &g_randtbl[4];
    uint32_t* rptr = &g_randtbl[1];
    uint32_t* end = &g_randtbl[32];
} g_rs;

// The generator is process-wide; the lock keeps concurrent draws from corrupting the
// shared pointers (the sequence is the same as without it).
std::mutex g_randomMutex;

// Type 0 takes a linear congruential step on one word. Any other type adds the rear word into the
// front word and returns that sum shifted right one bit, which leaves 31 bits. Only one pointer is
// tested for wrapping per draw, because the two stay sep apart and never reach end on the same
// draw.
int32_t RandomLocked() {
    if (g_rs.type == 0) {
        g_rs.state[0] = (1103515245u * g_rs.state[0] + 12345u) & 0x7fffffffu;
        return static_cast<int32_t>(g_rs.state[0]);
    }
    *g_rs.fptr += *g_rs.rptr;
    uint32_t i = (*g_rs.fptr >> 1) & 0x7fffffff;
    if (++g_rs.fptr >= g_rs.end) {
        g_rs.fptr = g_rs.state;
        ++g_rs.rptr;
    } else if (++g_rs.rptr >= g_rs.end) {
        g_rs.rptr = g_rs.state;
    }
    return static_cast<int32_t>(i);
}

// Fills the state from the seed with the same congruential step, places the pointers sep words
// apart, and discards 10 x deg draws (310 for the default degree of 31) before any is handed out.
void SrandomLocked(uint32_t seed) {
    g_rs.state[0] = seed;
    if (g_rs.type == 0) return;
    for (int i = 1; i < g_rs.deg; ++i) g_rs.state[i] = 1103515245u * g_rs.state[i - 1] + 12345u;
    g_rs.fptr = &g_rs.state[g_rs.sep];
    g_rs.rptr = &g_rs.state[0];
    for (int i = 0; i < 10 * g_rs.deg; ++i) (void)RandomLocked();
}

// The word in front of a state remembers its type and rear position.
void SaveStateWord() {
    // Stores 5 x rear index + type, so rear 7 in a type-3 state becomes 38; QvSetState splits it
    // back with % 5 and / 5.
    g_rs.state[-1] = g_rs.type == 0 ? 0u : static_cast<uint32_t>(5 * (g_rs.rptr - g_rs.state) + g_rs.type);
}
}  // namespace

void QvSrandom(uint32_t seed) {
    std::lock_guard<std::mutex> lk(g_randomMutex);
    SrandomLocked(seed);
}

int32_t QvRandom() {
    std::lock_guard<std::mutex> lk(g_randomMutex);
    return RandomLocked();
}

// Bits 8 to 23 of two successive draws become the high and low halves, because a single draw gives
// only 31 bits.
uint32_t QvRandom32() {
    std::lock_guard<std::mutex> lk(g_randomMutex);
    uint32_t d1 = static_cast<uint32_t>(RandomLocked());
    uint32_t d2 = static_cast<uint32_t>(RandomLocked());
    return (((d1 >> 8) & 0xFFFFu) << 16) | ((d2 >> 8) & 0xFFFFu);
}

// The buffer size picks the type: 8..31 bytes give type 0, 32..63 type 1, and so on up to 256
// bytes or more for type 4 with 63 words. The buffer's first word is reserved for the saved type
// and position. The current state's word is saved first, so the old buffer returned here can be
// handed back to QvSetState.
char* QvInitState(uint32_t seed, char* state, size_t n) {
    if (!state || n < 8 || reinterpret_cast<uintptr_t>(state) % alignof(uint32_t) != 0) return nullptr;
    std::lock_guard<std::mutex> lk(g_randomMutex);
    SaveStateWord();
    char* old = reinterpret_cast<char*>(g_rs.state - 1);
    int type = n < 32 ? 0 : n < 64 ? 1 : n < 128 ? 2 : n < 256 ? 3 : 4;
    g_rs.type = type;
    g_rs.deg = kDegrees[type];
    g_rs.sep = kSeps[type];
    g_rs.state = reinterpret_cast<uint32_t*>(state) + 1;
    g_rs.end = g_rs.state + g_rs.deg;
    g_rs.fptr = g_rs.state + g_rs.sep;
    g_rs.rptr = g_rs.state;
    SrandomLocked(seed);
    SaveStateWord();
    return old;
}

// Reads type and rear from the word in front of the state and refuses a rear beyond the type's
// degree before taking the lock. The front pointer goes sep words past the rear and wraps, so rear
// 29 of degree 31 with sep 3 gives front 1.
char* QvSetState(char* state) {
    if (!state || reinterpret_cast<uintptr_t>(state) % alignof(uint32_t) != 0) return nullptr;
    uint32_t* words = reinterpret_cast<uint32_t*>(state) + 1;
    int type = static_cast<int>(words[-1] % 5);
    int rear = static_cast<int>(words[-1] / 5);
    if (type != 0 && rear >= kDegrees[type]) return nullptr;  // not a saved state
    std::lock_guard<std::mutex> lk(g_randomMutex);
    SaveStateWord();
    char* old = reinterpret_cast<char*>(g_rs.state - 1);
    g_rs.type = type;
    g_rs.deg = kDegrees[type];
    g_rs.sep = kSeps[type];
    g_rs.state = words;
    g_rs.end = words + g_rs.deg;
    if (type != 0) {
        g_rs.rptr = words + rear;
        g_rs.fptr = words + (rear + g_rs.sep) % g_rs.deg;
    }
    return old;
}

// ---- version, address and time texts, message records, folders ----

int QvGetLibVersion() { return 2018053001; }

// The address is in host order, and its most significant byte is printed first.
char* QvAddrToText(uint32_t hostOrderAddr, char* buffer) {
    sprintf(buffer, "%d.%d.%d.%d", static_cast<int>((hostOrderAddr >> 24) & 0xFF),
            static_cast<int>((hostOrderAddr >> 16) & 0xFF), static_cast<int>((hostOrderAddr >> 8) & 0xFF),
            static_cast<int>(hostOrderAddr & 0xFF));
    return buffer;
}

// Each field is masked to its low byte. Fields that sscanf could not read stay 0, and a null text
// gives 0.
uint32_t QvTextToAddr(const char* text) {
    int a = 0, b = 0, c = 0, d = 0;
    if (text) sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d);
    return (static_cast<uint32_t>(a & 0xFF) << 24) | (static_cast<uint32_t>(b & 0xFF) << 16) |
           (static_cast<uint32_t>(c & 0xFF) << 8) | static_cast<uint32_t>(d & 0xFF);
}

// A null record gives -1, as a failing mktime does; mktime also normalises out-of-range fields, so
// day 32 rolls into the next month.
time_t QvSystemTimeToTime(const QvSystemTime* st) {
    if (!st) return static_cast<time_t>(-1);
    tm t{};
    t.tm_year = st->year - 1900;
    t.tm_mon = st->month - 1;
    t.tm_mday = st->day;
    t.tm_hour = st->hour;
    t.tm_min = st->minute;
    t.tm_sec = st->second;
    t.tm_isdst = -1;  // the library knows whether daylight-saving time applies
    return mktime(&t);
}

namespace {
tm LocalTm(time_t t) {
    tm lt{};
    localtime_r(&t, &lt);
    return lt;
}
}  // namespace

// The milliseconds fill the last field with at least two digits, so 7 gives ":07" and 123 gives
// ":123".
char* QvTimeToText(time_t seconds, int milliseconds, char* buffer) {
    tm lt = LocalTm(seconds);
    sprintf(buffer, "%04d-%02d-%02d %02d:%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
            lt.tm_min, lt.tm_sec, milliseconds);
    return buffer;
}

char* QvGetNowText(char* buffer) {
    time_t sec = 0;
    int ms = 0;
    QvGetLocalTime(&sec, &ms);
    return QvTimeToText(sec, ms, buffer);
}

// All seven numbers must be read, or the result is 0 and the outputs stay untouched. The
// milliseconds are handed back as they were read.
int QvTextToTime(const char* text, time_t* seconds, int* milliseconds) {
    QvSystemTime st{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (!text || sscanf(text, "%d-%d-%d %d:%d:%d:%d", &y, &mo, &d, &h, &mi, &s, &ms) != 7) return 0;
    st.year = static_cast<uint16_t>(y);
    st.month = static_cast<uint16_t>(mo);
    st.day = static_cast<uint16_t>(d);
    st.hour = static_cast<uint16_t>(h);
    st.minute = static_cast<uint16_t>(mi);
    st.second = static_cast<uint16_t>(s);
    if (seconds) *seconds = QvSystemTimeToTime(&st);
    if (milliseconds) *milliseconds = ms;
    return 1;
}

char* QvTimeToDateText(time_t seconds, char* buffer) {
    tm lt = LocalTm(seconds);
    sprintf(buffer, "%04d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    return buffer;
}

char* QvGetTodayText(char* buffer) { return QvTimeToDateText(time(nullptr), buffer); }

// Negative once the instant has passed. A target 2 s and 100 ms ahead of a now at 900 ms gives
// 2000 + 100 - 900 = 1200.
int64_t QvMillisUntil(time_t seconds, int milliseconds) {
    time_t now = 0;
    int nowMs = 0;
    QvGetLocalTime(&now, &nowMs);
    return (static_cast<int64_t>(seconds) - now) * 1000 + milliseconds - nowMs;
}

namespace {
// memcpy puts the id's low 16 bits at offset 8, the constant 2 at 12 and the body length at 16, so
// msg needs no alignment.
void PutMsgHeader(unsigned char* msg, int code, int32_t bodyLen) {
    uint16_t code16 = static_cast<uint16_t>(code);
    int32_t two = 2;
    memcpy(msg + 8, &code16, sizeof(code16));
    memcpy(msg + 12, &two, sizeof(two));
    memcpy(msg + 16, &bodyLen, sizeof(bodyLen));
}
}  // namespace

uint16_t QvMsgId(const unsigned char* msg) {
    uint16_t id;
    memcpy(&id, msg + 8, sizeof(id));
    return id;
}

int32_t QvMsgDataLen(const unsigned char* msg) {
    int32_t len;
    memcpy(&len, msg + 16, sizeof(len));
    return len;
}

// The header's length decides the copy: a negative length or one above QV_MSG_BODY_MAX gives null,
// and otherwise header plus body are copied.
unsigned char* QvCopyMsg(const unsigned char* msg) {
    if (!msg) return nullptr;
    int32_t len = QvMsgDataLen(msg);
    if (len < 0 || len > QV_MSG_BODY_MAX) return nullptr;
    auto* copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(len) + QV_MSG_HEADER_SIZE));
    if (copy) memcpy(copy, msg, static_cast<size_t>(len) + QV_MSG_HEADER_SIZE);
    return copy;
}

void QvFreeMsg(unsigned char* msg) { free(msg); }

// The record is zero-filled, and a reply gets the id 10000 + n, the reply id that CQvSocket waits
// for.
unsigned char* QvCreateMsg(int bodyLen, int n, bool reply) {
    if (bodyLen < 0 || bodyLen > QV_MSG_BODY_MAX) return nullptr;
    auto* msg = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(bodyLen) + QV_MSG_HEADER_SIZE));
    if (msg) PutMsgHeader(msg, reply ? 10000 + n : n, bodyLen);
    return msg;
}

// There is room for a 1 MiB body, yet the header announces a body length of 0.
unsigned char* QvCreateBigMsg(int n, bool reply) {
    auto* msg = static_cast<unsigned char*>(calloc(1, 1024 * 1024 + QV_MSG_HEADER_SIZE));
    if (msg) PutMsgHeader(msg, reply ? 10000 + n : n, 0);
    return msg;
}

bool QvIsDirectory(const char* path) { return path && IsDir(path); }

// tm_gmtoff counts seconds east of UTC, so negating its minutes gives minutes west; UTC+2 (7200)
// gives -120. The result is always 0.
int QvGetTimeOfDay(struct timeval* tv, int* minutesWest, int* dstFlag) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    if (minutesWest || dstFlag) {
        tm lt = LocalTm(ts.tv_sec);
        if (minutesWest) *minutesWest = static_cast<int>(-lt.tm_gmtoff / 60);
        if (dstFlag) *dstFlag = lt.tm_isdst > 0 ? 1 : 0;
    }
    return 0;
}
