/*
 * Lets threads block until another thread posts, using a mutex, a condition variable and a
 * signalled flag held in a heap-allocated State. Create must succeed first: without a handle,
 * Wait, WaitTime and Post return 0 and Reset does nothing. Post sets the flag and wakes every
 * waiter. The first waiter to get the lock clears the flag, so the others keep waiting. A post
 * made before anyone waits is kept until the next wait takes it.
 */
#include "QvEvent.h"

#include <chrono>
#include <cstring>

#include "log4z.h"

// Copies at most 63 characters plus the terminator. For example, a 70-character name keeps its
// first 63. A null name leaves dst as it was.
void QvCopyObjectName(char (&dst)[64], const char* name) {
    if (!name) return;
    size_t n = strlen(name);
    if (n < 64) {
        memcpy(dst, name, n + 1);
    } else {
        memcpy(dst, name, 63);
        dst[63] = '\0';
    }
}

CQvEvent::CQvEvent() { strcpy(m_szName, "DefaultName"); }

CQvEvent::~CQvEvent() {}

void CQvEvent::SetName(const char* name) { QvCopyObjectName(m_szName, name); }

int CQvEvent::Create() {
    if (m_pHandle) return 1;
    m_pHandle.reset(new (std::nothrow) State);
    if (!m_pHandle) {
        LOGE("QvEvent:%s create failed!", m_szName);
        return 0;
    }
    return 1;
}

void CQvEvent::Close() {
    m_pHandle.reset();
}

void CQvEvent::Reset() {
    if (!m_pHandle) return;
    std::lock_guard<std::mutex> lk(m_pHandle->mutex);
    m_pHandle->signalled = false;
}

int CQvEvent::Wait() {
    if (!m_pHandle) return 0;
    std::unique_lock<std::mutex> lk(m_pHandle->mutex);
    // The predicate covers spurious wakeups. It also returns at once when a post arrived before
    // this wait began.
    m_pHandle->cond.wait(lk, [this] { return m_pHandle->signalled; });
    m_pHandle->signalled = false;
    return 1;
}

int CQvEvent::WaitTime(unsigned int ms) {
    if (!m_pHandle) return 0;
    std::unique_lock<std::mutex> lk(m_pHandle->mutex);
    // wait_for returns the predicate's last value, so a post that lands just as the time runs out
    // still counts as signalled. The flag is cleared either way.
    bool got = m_pHandle->cond.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_pHandle->signalled; });
    m_pHandle->signalled = false;
    return got ? 1 : 0;
}

int CQvEvent::Post() {
    if (!m_pHandle) {
        LOGE("QvEvent:%s post failed point is null!!", m_szName);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(m_pHandle->mutex);
        m_pHandle->signalled = true;
    }
    // Each woken waiter checks the flag again under the lock, and only the first one finds it set.
    m_pHandle->cond.notify_all();
    return 1;
}
