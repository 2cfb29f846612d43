// Locks, the millisecond clock, local time, paths and the process-wide random generator.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <mutex>

#include "log4z.h"

// A re-entrant lock on the heap: its owner allocates one when it creates itself
// (QvCreateLock) and tears it down when it closes (QvDestroyLock).
struct QvCriticalSection {
    std::recursive_mutex mutex;
};

QvCriticalSection* QvCreateLock();
// Enters and leaves once (so a thread still inside finishes first), frees, nulls the pointer.
void QvDestroyLock(QvCriticalSection*& lock);

// Scoped guard over a caller-owned lock; a null lock is neither entered nor left.
class CQvMutex {
public:
    explicit CQvMutex(QvCriticalSection* lock) : m_pLock(lock) {
        if (m_pLock) m_pLock->mutex.lock();
    }
    virtual ~CQvMutex() {
        if (m_pLock) m_pLock->mutex.unlock();
    }
    CQvMutex(const CQvMutex&) = delete;
    CQvMutex& operator=(const CQvMutex&) = delete;

private:
    QvCriticalSection* m_pLock;
};

// A lock that owns its section.
class CQvMutexX {
public:
    CQvMutexX();
    virtual ~CQvMutexX();
    CQvMutexX(const CQvMutexX&) = delete;
    CQvMutexX& operator=(const CQvMutexX&) = delete;
    bool Lock();
    bool Unlock();
    // Tears the section down early (what the destructor does); later Lock/Unlock give false.
    void Destroy();

private:
    QvCriticalSection* m_pLock;
};

// Milliseconds of the monotonic clock as an unsigned 32-bit value (wraps after 49.7 days;
// compare with unsigned differences). Objects that time something read the clock they were
// given instead (QvClock.h), which is this one unless a test gave them another.
uint32_t QvGetTickCount();
void QvSleep(uint32_t ms);

// Local calendar time as seconds since 1970 and the millisecond field.
void QvGetLocalTime(time_t* seconds, int* milliseconds);

// The executable's directory with its trailing '/', into a buffer of 260 characters.
// exePath names the executable (null: this program's own).
char* QvGetModuleDir(char* buffer, const char* exePath = nullptr);
// The settings file: the executable's path with its file name's extension replaced by
// ".ini" (or ".ini" appended when the file name has none). Buffer of 260 characters.
char* QvGetSettingsPath(char* buffer, const char* exePath = nullptr);
// The same two for an executable at this path: its directory with the trailing '/' ("" for
// a path without one), and its settings file.
std::string QvModuleDirOf(const std::string& exePath);
std::string QvSettingsPathOf(const std::string& exePath);

// Creates one directory when missing; 1 on success (or when the path exists), 0 on failure.
int QvCreateDir(const char* path);
// Creates every missing directory of a path; 1 on success, 0 on failure.
int Qv_CreateRecursionDir(const char* path);
// A new file beside target ("<target>.XXXXXX", mode 0644) open for writing, for content
// that takes target's name by rename once whole; its path goes to *tmpPath. Null when
// it cannot be made (nothing is left behind).
FILE* QvCreateBeside(const char* target, std::string* tmpPath);

// The 4.3BSD additive-feedback generator (type 3, degree 31, separation 3).
void QvSrandom(uint32_t seed);
int32_t QvRandom();
uint32_t QvRandom32();
// Other state sizes, as the 4.3BSD generator offers them: n bytes of 4-aligned state
// select types 0 to 4 (8, 32, 64, 128, 256 bytes or more); fewer than 8 are refused
// (null). Both return the previous state.
char* QvInitState(uint32_t seed, char* state, size_t n);
char* QvSetState(char* state);

// The library's version number, address and time texts, message records, folders.
int QvGetLibVersion();
// Host-order IPv4 address (first octet most significant) <-> "%d.%d.%d.%d".
char* QvAddrToText(uint32_t hostOrderAddr, char* buffer);
uint32_t QvTextToAddr(const char* text);

struct QvSystemTime {
    uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};
time_t QvSystemTimeToTime(const QvSystemTime* st);
// "%04d-%02d-%02d %02d:%02d:%02d:%02d" (the last field the milliseconds); buffers of 32.
char* QvGetNowText(char* buffer);
char* QvTimeToText(time_t seconds, int milliseconds, char* buffer);
int QvTextToTime(const char* text, time_t* seconds, int* milliseconds);
// "%04d-%02d-%02d"; buffers of 16.
char* QvGetTodayText(char* buffer);
char* QvTimeToDateText(time_t seconds, char* buffer);
// (seconds - now) x 1000 + milliseconds - now's milliseconds.
int64_t QvMillisUntil(time_t seconds, int milliseconds);

// Message records, as the TCP message channel and the priority message thread carry them:
// a 40-byte header (16-bit id at byte 8, the priority word at byte 12, 2 in the records
// made here, the 32-bit body length at byte 16) followed by the body.
enum { QV_MSG_HEADER_SIZE = 40, QV_MSG_BODY_MAX = 16 * 1024 * 1024 };
uint16_t QvMsgId(const unsigned char* msg);
int32_t QvMsgDataLen(const unsigned char* msg);
unsigned char* QvCopyMsg(const unsigned char* msg);
void QvFreeMsg(unsigned char* msg);
// Zero-filled, with code 10000 + n for a reply or n; null for a length beyond the cap.
unsigned char* QvCreateMsg(int bodyLen, int n, bool reply);
// A 1 MiB body; the length word is left 0.
unsigned char* QvCreateBigMsg(int n, bool reply);

bool QvIsDirectory(const char* path);
// Seconds and microseconds since 1970; optionally minutes west of UTC and the DST flag.
int QvGetTimeOfDay(struct timeval* tv, int* minutesWest, int* dstFlag);
