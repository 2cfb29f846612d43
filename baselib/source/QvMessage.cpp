#include "QvMessage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log4z.h"

// ---------------------------------------------------------------------------- ring

CQvRanks::CQvRanks(int size)
    : m_nSize(size > 0 ? size : 0), m_nWrite(0), m_nRead(0), m_nCount(0) {
    if (m_nSize > 0) m_ppItems.reset(new (std::nothrow) void*[m_nSize]());
    if (!m_ppItems) m_nSize = 0;
}

CQvRanks::~CQvRanks() {
    void* item = nullptr;
    while (Pop(&item)) free(item);
}

int CQvRanks::Push(void* item) {
    if (m_nCount >= m_nSize) return 0;
    m_ppItems[m_nWrite] = item;
    if (++m_nWrite >= m_nSize) m_nWrite = 0;
    ++m_nCount;
    return 1;
}

int CQvRanks::Pop(void** item) {
    if (m_nCount <= 0) return 0;
    *item = m_ppItems[m_nRead];
    m_ppItems[m_nRead] = nullptr;
    if (++m_nRead >= m_nSize) m_nRead = 0;
    --m_nCount;
    return 1;
}

// ------------------------------------------------------------------ message thread

namespace {

// The worker of both message threads: waits for the first post, then takes one message at
// a time (take() under the owner's lock) and processes it outside the lock, until closed.
// A message taken after the close began is freed unprocessed.
template <typename Take, typename Process>
int QvRunMessageLoop(CQvEvent& wake, std::atomic<int>& closed, Take take, Process process) {
    wake.Wait();
    for (;;) {
        QvMallocPtr<unsigned char> block = take();
        if (block) {
            if (closed.load()) break;
            process(block.get());
            continue;
        }
        if (closed.load()) break;
        wake.Wait();
        if (closed.load()) break;
    }
    return 0;
}

}  // namespace

CQvMessage2::CQvMessage2() : m_pLock(nullptr), m_nClosed(1), m_nCapacity(0) {
    if (!m_wake.Create()) LOGE("CQvMessage::CreateQvEvent failed!");
    m_pLock = QvCreateLock();
}

CQvMessage2::~CQvMessage2() {
    m_nClosed.store(1);
    // A derived class closes first (its ProcessData is gone by now); this only makes sure
    // no worker outlives the object when one did not.
    m_thread.Close();
    m_pRanks.reset();
    if (m_pLock) {
        // Let a poster that is still inside leave before the lock goes.
        { CQvMutex guard(m_pLock); }
        QvDestroyLock(m_pLock);
    }
    m_wake.Close();
}

bool CQvMessage2::Create() {
    if (m_thread.IsRunning()) {
        LOGE("CQvMessage::Create failed! nMsgQueueLen:%d", MSG_QUEUE_LEN);
        return false;
    }
    {
        CQvMutex guard(m_pLock);
        m_pRanks.reset(new (std::nothrow) CQvRanks(MSG_QUEUE_LEN));
        m_nCapacity = MSG_QUEUE_LEN;
    }
    m_wake.Reset();
    m_thread.SetName("CQvThreadProcessData2");
    // Posters are let in only once the worker exists: the worker sleeps on the wake
    // event until the first post, so opening afterwards loses nothing.
    if (!m_thread.Create(&CQvMessage2::WorkerProc, &CQvMessage2::StopProc, this)) {
        LOGE("CQvMessage::CreateThread failed!");
        CQvMutex guard(m_pLock);
        m_nClosed.store(1);
        m_pRanks.reset();
        return false;
    }
    CQvMutex guard(m_pLock);
    m_nClosed.store(0);
    return true;
}

int CQvMessage2::PostPackMessage(int len, const unsigned char* data) {
    // A negative length would turn into a huge copy; a null source has nothing to copy.
    if (len < 0 || (len > 0 && !data)) {
        LOGE("PostPackMessage refused, invalid length:%d!", len);
        return 0;
    }
    if (static_cast<size_t>(len) > SIZE_MAX - MSG_BLOCK_EXTRA) return 0;

    CQvMutex guard(m_pLock);
    if (m_nClosed.load() || !m_pRanks) return 0;

    QvMallocPtr<unsigned char> block(static_cast<unsigned char*>(malloc(static_cast<size_t>(len) + MSG_BLOCK_EXTRA)));
    if (!block) {
        LOGE("malloc is failed with len:%d!!!", len);
        return 0;
    }
    int32_t len32 = len;
    memcpy(block.get(), &len32, sizeof(len32));
    if (len > 0) memcpy(block.get() + sizeof(len32), data, static_cast<size_t>(len));

    if (!m_thread.IsRunning()) return 0;

    int ret = m_pRanks->Push(block.get());
    if (!ret) {
        LOGE("Queue(size:%d) is full, just drop the front packs", m_nCapacity);
        void* oldest = nullptr;
        if (m_pRanks->Pop(&oldest)) free(oldest);
        ret = m_pRanks->Push(block.get());
        if (!ret) LOGE("Drop the front, but the newer still fail to addin!");
    }
    if (ret) block.release();  // the ring holds it now
    m_wake.Post();
    return ret;
}

void CQvMessage2::Close() {
    {
        // Under the lock, so no poster is still between its closed check and its push.
        CQvMutex guard(m_pLock);
        m_nClosed.store(1);
    }
    m_thread.Close();
    CQvMutex guard(m_pLock);
    m_pRanks.reset();  // frees every queued block
}

int CQvMessage2::QueuedCount() {
    CQvMutex guard(m_pLock);
    return m_pRanks ? m_pRanks->Count() : 0;
}

int CQvMessage2::StopProc(void* user) {
    CQvMessage2* self = static_cast<CQvMessage2*>(user);
    self->m_nClosed.store(1);
    self->m_wake.Post();
    return 1;
}

int CQvMessage2::WorkerProc(void* user) { return static_cast<CQvMessage2*>(user)->Work(); }

int CQvMessage2::Work() {
    return QvRunMessageLoop(m_wake, m_nClosed, [this]() {
        QvMallocPtr<unsigned char> block;
        CQvMutex guard(m_pLock);
        void* item = nullptr;
        if (!m_nClosed.load() && m_pRanks && m_pRanks->Pop(&item)) block.reset(static_cast<unsigned char*>(item));
        return block;
    }, [this](unsigned char* block) {
        int32_t len = 0;
        memcpy(&len, block, sizeof(len));
        ProcessData(len, block + sizeof(len));
    });
}

// ------------------------------------------------------------- callback variant

CQvThreadProcessData2::CQvThreadProcessData2(QvProcessDataFunc func, void* user)
    : m_pFunc(nullptr), m_pFuncEx(nullptr), m_pUser(nullptr), m_nExtra(0) {
    // The callback is in place before the worker can see a message.
    m_pFunc = func;
    m_pUser = user;
    if (!Create()) {
        LOGE("CQvThreadProcessData2 create CQvMessage fail..");
        m_pFunc = nullptr;
        m_pUser = nullptr;
    }
}

CQvThreadProcessData2::~CQvThreadProcessData2() { Close(); }

int CQvThreadProcessData2::ProcessData(int len, unsigned char* data) {
    if (m_pFunc) return m_pFunc(len, data, m_pUser);
    if (m_pFuncEx) return m_pFuncEx(len, data, m_pUser, m_nExtra);
    return 0;
}

// ---------------------------------------------------------- priority message thread

CQvMessage::CQvMessage() : m_pLock(nullptr), m_nClosed(1) {
    if (!m_wake.Create()) LOGE("CQvMessage::CreateQvEvent failed!");
    m_pLock = QvCreateLock();
}

CQvMessage::~CQvMessage() {
    m_nClosed.store(1);
    // A derived class closes first; this only makes sure no worker outlives the object.
    m_thread.Close();
    FreeRings();
    if (m_pLock) {
        { CQvMutex guard(m_pLock); }
        QvDestroyLock(m_pLock);
    }
    m_wake.Close();
}

int CQvMessage::PriorityOf(const unsigned char* head) {
    uint32_t priority = 0;
    memcpy(&priority, head + 12, sizeof(priority));
    return priority > PRIORITY_COUNT - 1 ? PRIORITY_COUNT - 1 : static_cast<int>(priority);
}

int32_t CQvMessage::DataLenOf(const unsigned char* head) {
    int32_t len = 0;
    memcpy(&len, head + 16, sizeof(len));
    return len;
}

void CQvMessage::FreeRings() {
    CQvMutex guard(m_pLock);
    for (auto& ring : m_pRanks) ring.reset();  // frees every queued block
}

bool CQvMessage::Create() {
    if (m_thread.IsRunning()) {
        LOGE("CQvMessage::Create failed! is already running!");
        return false;
    }
    {
        CQvMutex guard(m_pLock);
        for (auto& ring : m_pRanks) ring.reset(new (std::nothrow) CQvRanks(PRIORITY_RING_LEN));
    }
    m_wake.Reset();
    m_thread.SetName("ThreadProcessData");
    if (!m_thread.Create(&CQvMessage::WorkerProc, &CQvMessage::StopProc, this)) {
        LOGE("CQvMessage::CreateThread failed!");
        m_nClosed.store(1);
        FreeRings();
        return false;
    }
    CQvMutex guard(m_pLock);
    m_nClosed.store(0);
    return true;
}

int CQvMessage::PostPackMessage(const unsigned char* head, const unsigned char* data) {
    if (!head) return 0;
    int32_t len = DataLenOf(head);
    // A negative length would turn into a huge copy; a null source has nothing to copy.
    if (len < 0 || len > INT32_MAX - HEAD_SIZE || (len > 0 && !data)) {
        LOGE("PostPackMessage refused, invalid length:%d!", len);
        return 0;
    }
    int priority = PriorityOf(head);

    CQvMutex guard(m_pLock);
    if (m_nClosed.load()) {
        LOGE("PostPackMessage failed, is already closed!");
        return 0;
    }
    if (!m_thread.IsRunning()) {
        LOGE("PostPackMessage failed, thread is already run over!");
        return 0;
    }
    CQvRanks* ring = m_pRanks[priority].get();
    if (!ring) {
        LOGE("PostPackMessage failed, Queue is already closed!");
        return 0;
    }
    if (ring->IsFull()) {
        LOGE("PostPackMessage failed, Queue is already full!");
        return 0;
    }
    QvMallocPtr<unsigned char> block(static_cast<unsigned char*>(malloc(static_cast<size_t>(len) + HEAD_SIZE)));
    if (!block) {
        LOGE("malloc is failed with len:%d!!!", len);
        return 0;
    }
    memcpy(block.get(), head, HEAD_SIZE);
    if (len > 0) memcpy(block.get() + HEAD_SIZE, data, static_cast<size_t>(len));
    ring->Push(block.release());  // not full: checked above under the same lock
    m_wake.Post();
    return 1;
}

void CQvMessage::Close() {
    {
        CQvMutex guard(m_pLock);
        m_nClosed.store(1);
    }
    m_thread.Close();
    FreeRings();
}

int CQvMessage::QueuedCount(int priority) {
    if (priority < 0 || priority >= PRIORITY_COUNT) return 0;
    CQvMutex guard(m_pLock);
    return m_pRanks[priority] ? m_pRanks[priority]->Count() : 0;
}

int CQvMessage::StopProc(void* user) {
    CQvMessage* self = static_cast<CQvMessage*>(user);
    self->m_nClosed.store(1);
    if (!self->m_wake.Post()) LOGE("CQvMessage::close thread call post FAILED!");
    return 1;
}

int CQvMessage::WorkerProc(void* user) { return static_cast<CQvMessage*>(user)->Work(); }

int CQvMessage::Work() {
    return QvRunMessageLoop(m_wake, m_nClosed, [this]() {
        QvMallocPtr<unsigned char> block;
        CQvMutex guard(m_pLock);
        if (m_nClosed.load()) return block;
        for (auto& ring : m_pRanks) {
            void* item = nullptr;
            if (ring && ring->Pop(&item)) {
                block.reset(static_cast<unsigned char*>(item));
                break;
            }
        }
        return block;
    }, [this](unsigned char* block) { ProcessMessage(block); });
}

CQvThreadProcessData::CQvThreadProcessData(QvProcessMessageFunc func, void* user) : m_pFunc(func), m_pUser(user) {
    // The callback is in place before the worker can see a message.
    if (!Create()) {
        LOGE("CQvThreadProcessData create CQvMessage fail..");
        m_pFunc = nullptr;
        m_pUser = nullptr;
    }
}

CQvThreadProcessData::~CQvThreadProcessData() { Close(); }

int CQvThreadProcessData::ProcessMessage(unsigned char* msg) { return m_pFunc ? m_pFunc(msg, m_pUser) : 0; }

// ------------------------------------------------------------------- event table

CQvEventGroup::CQvEventGroup() : m_pLock(QvCreateLock()) {}

CQvEventGroup::~CQvEventGroup() {
    for (auto& kv : m_events) kv.second->Close();
    m_events.clear();
    QvDestroyLock(m_pLock);
}

int CQvEventGroup::AddEvent(int msgId) {
    CQvMutex guard(m_pLock);
    if (m_events.count(msgId)) return 1;
    auto ev = std::make_unique<CQvEvent>();
    if (!ev->Create()) return 0;
    m_events[msgId] = std::move(ev);
    return 1;
}

// Events live until the table is destroyed, so a wait may run outside the lock and a
// waiter on one id blocks neither posters nor waiters on other ids.
CQvEvent* CQvEventGroup::Find(int msgId) {
    CQvMutex guard(m_pLock);
    auto it = m_events.find(msgId);
    return it == m_events.end() ? nullptr : it->second.get();
}

int CQvEventGroup::Wait(int msgId) {
    CQvEvent* ev = Find(msgId);
    if (!ev) {
        LOGE("wait failed, msgid:%d invalid!", msgId);
        return 0;
    }
    return ev->Wait();
}

int CQvEventGroup::WaitTime(int msgId, unsigned int ms) {
    CQvEvent* ev = Find(msgId);
    if (!ev) {
        LOGE("waittime failed, msgid:%d invalid!", msgId);
        return 0;
    }
    return ev->WaitTime(ms);
}

int CQvEventGroup::Post(int msgId) {
    CQvEvent* ev = Find(msgId);
    if (!ev) {
        LOGE("post failed, msgid:%d invalid!", msgId);
        return 0;
    }
    return ev->Post();
}
