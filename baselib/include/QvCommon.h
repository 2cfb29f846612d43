// Locks, the millisecond clock, local time, paths and the process-wide random generator.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

#include "log4z.h"

// A re-entrant lock, as the heap locks of the system are used: the owner allocates one
// when it creates itself (QvCreateLock) and tears it down when it closes (QvDestroyLock).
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
// compare with unsigned differences).
uint32_t QvGetTickCount();
void QvSleep(uint32_t ms);

// Test hooks: replace the clock and the sleep (null restores the real ones).
typedef uint32_t (*QvTickSource)(void* user);
typedef void (*QvSleepSink)(uint32_t ms, void* user);
void QvSetClockHooks(QvTickSource tick, QvSleepSink sleep, void* user);

// Local calendar time as seconds since 1970 and the millisecond field.
void QvGetLocalTime(time_t* seconds, int* milliseconds);

// The executable's directory with its trailing '/', into a buffer of 260 characters.
char* QvGetModuleDir(char* buffer);
// The settings file: the executable's path with its file name's extension replaced by
// ".ini" (or ".ini" appended when the file name has none). Buffer of 260 characters.
char* QvGetSettingsPath(char* buffer);
// Test hook: pretend the executable is at this path (null restores /proc/self/exe).
void QvSetModulePathForTest(const char* path);

// Creates one directory when missing; 1 on success (or when the path exists), 0 on failure.
int QvCreateDir(const char* path);
// Creates every missing directory of a path; 1 on success, 0 on failure.
int Qv_CreateRecursionDir(const char* path);

// The 4.3BSD additive-feedback generator (type 3, degree 31, separation 3).
void QvSrandom(uint32_t seed);
int32_t QvRandom();
uint32_t QvRandom32();
