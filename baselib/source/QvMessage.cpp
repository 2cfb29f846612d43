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

// ------------------------------------------------------------------ message worker

CQvMessageWorker::CQvMessageWorker(int ringCount, int ringLen, const char* threadName, DeliverFunc deliver,
                                   void* owner)
    : m_pLock(nullptr),
      m_nClosed(1),
      m_rings(static_cast<size_t>(ringCount > 0 ? ringCount : 0)),
      m_nRingLen(ringLen),
      m_pThreadName(threadName),
      m_deliver(deliver),
      m_pOwner(owner) {
    if (!m_wake.Create()) LOGE("CQvMessage::CreateQvEvent failed!");
    m_pLock = QvCreateLock();
}

CQvMessageWorker::~CQvMessageWorker() {
    m_nClosed.store(1);
    // The owner closes first (its processing is gone by now); this only makes sure no
    // worker outlives the object when it did not.
    m_thread.Close();
    FreeRings();
    if (m_pLock) {
        // Let a poster that is still inside leave before the lock goes.
        { CQvMutex guard(m_pLock); }
        QvDestroyLock(m_pLock);
    }
    m_wake.Close();
}

void CQvMessageWorker::FreeRings() {
    CQvMutex guard(m_pLock);
    for (auto& ring : m_rings) ring.reset();  // frees every queued block
}

CQvMessageWorker::StartResult CQvMessageWorker::Start() {
    if (m_thread.IsRunning()) return ALREADY_RUNNING;
    {
        CQvMutex guard(m_pLock);
        for (auto& ring : m_rings) ring.reset(new (std::nothrow) CQvRanks(m_nRingLen));
    }
    m_wake.Reset();
    m_thread.SetName(m_pThreadName);
    // Posters are let in only once the worker exists: the worker sleeps on the wake
    // event until the first post, so opening afterwards loses nothing.
    if (!m_thread.Create(&CQvMessageWorker::WorkerProc, &CQvMessageWorker::StopProc, this)) {
        LOGE("CQvMessage::CreateThread failed!");
        m_nClosed.store(1);
        FreeRings();
        return THREAD_FAILED;
    }
    CQvMutex guard(m_pLock);
    m_nClosed.store(0);
    return STARTED;
}

CQvMessageWorker::PostResult CQvMessageWorker::Post(int ring, const void* head, size_t headLen,
                                                    const unsigned char* data, size_t dataLen, size_t spare,
                                                    bool dropOldest) {
    CQvMutex guard(m_pLock);
    if (m_nClosed.load()) return CLOSED;
    if (!m_thread.IsRunning()) return NOT_RUNNING;
    CQvRanks* ranks = ring >= 0 && ring < static_cast<int>(m_rings.size()) ? m_rings[ring].get() : nullptr;
    if (!ranks) return NO_RING;
    if (ranks->IsFull() && !dropOldest) return RING_FULL;

    QvMallocPtr<unsigned char> block(static_cast<unsigned char*>(malloc(headLen + dataLen + spare)));
    if (!block) return NO_MEMORY;
    if (headLen) memcpy(block.get(), head, headLen);
    if (dataLen) memcpy(block.get() + headLen, data, dataLen);

    PostResult result = POSTED;
    if (ranks->IsFull()) {
        void* oldest = nullptr;
        if (ranks->Pop(&oldest)) free(oldest);  // exactly one message gives way per post
        result = POSTED_DROPPING_OLDEST;
    }
    if (ranks->Push(block.get())) block.release();  // the ring holds it now
    else result = STILL_FULL;
    m_wake.Post();
    return result;
}

void CQvMessageWorker::Close() {
    {
        // Under the lock, so no poster is still between its closed check and its push.
        CQvMutex guard(m_pLock);
        m_nClosed.store(1);
    }
    m_thread.Close();
    FreeRings();
}

int CQvMessageWorker::QueuedCount(int ring) {
    if (ring < 0 || ring >= static_cast<int>(m_rings.size())) return 0;
    CQvMutex guard(m_pLock);
    return m_rings[ring] ? m_rings[ring]->Count() : 0;
}

int CQvMessageWorker::StopProc(void* user) {
    auto* self = static_cast<CQvMessageWorker*>(user);
    self->m_nClosed.store(1);
    if (!self->m_wake.Post()) LOGE("CQvMessage::close thread call post FAILED!");
    return 1;
}

int CQvMessageWorker::WorkerProc(void* user) { return static_cast<CQvMessageWorker*>(user)->Work(); }

// The oldest block of the lowest-numbered ring that holds one; none once closed.
QvMallocPtr<unsigned char> CQvMessageWorker::Take() {
    QvMallocPtr<unsigned char> block;
    CQvMutex guard(m_pLock);
    if (m_nClosed.load()) return block;
    for (auto& ring : m_rings) {
        void* item = nullptr;
        if (ring && ring->Pop(&item)) {
            block.reset(static_cast<unsigned char*>(item));
            break;
        }
    }
    return block;
}

// Waits for the first post, then processes one block at a time outside the lock until
// closed. A block taken after the close began is freed unprocessed.
int CQvMessageWorker::Work() {
    m_wake.Wait();
    for (;;) {
        QvMallocPtr<unsigned char> block = Take();
        if (block) {
            if (m_nClosed.load()) break;
            m_deliver(block.get(), m_pOwner);
            continue;
        }
        if (m_nClosed.load()) break;
        m_wake.Wait();
        if (m_nClosed.load()) break;
    }
    return 0;
}

// ------------------------------------------------------------------ message thread

CQvMessage2::CQvMessage2()
    : m_worker(1, MSG_QUEUE_LEN, "CQvThreadProcessData2", &CQvMessage2::Deliver, this) {}

CQvMessage2::~CQvMessage2() = default;

bool CQvMessage2::Create() {
    switch (m_worker.Start()) {
    case CQvMessageWorker::STARTED: return true;
    case CQvMessageWorker::ALREADY_RUNNING:
        LOGE("CQvMessage::Create failed! nMsgQueueLen:%d", MSG_QUEUE_LEN);
        return false;
    default: return false;
    }
}

int CQvMessage2::PostPackMessage(int len, const unsigned char* data) {
    // A negative length would turn into a huge copy; a null source has nothing to copy.
    if (len < 0 || (len > 0 && !data)) {
        LOGE("PostPackMessage refused, invalid length:%d!", len);
        return 0;
    }
    if (static_cast<size_t>(len) > SIZE_MAX - MSG_BLOCK_EXTRA) return 0;
    // The block is the length, the data and room to spare: MSG_BLOCK_EXTRA bytes in all.
    int32_t len32 = len;
    switch (m_worker.Post(0, &len32, sizeof(len32), data, static_cast<size_t>(len),
                          MSG_BLOCK_EXTRA - sizeof(len32), true)) {
    case CQvMessageWorker::POSTED: return 1;
    case CQvMessageWorker::POSTED_DROPPING_OLDEST:
        LOGE("Queue(size:%d) is full, just drop the front packs", MSG_QUEUE_LEN);
        return 1;
    case CQvMessageWorker::STILL_FULL:
        LOGE("Queue(size:%d) is full, just drop the front packs", MSG_QUEUE_LEN);
        LOGE("Drop the front, but the newer still fail to addin!");
        return 0;
    case CQvMessageWorker::NO_MEMORY: LOGE("malloc is failed with len:%d!!!", len); return 0;
    default: return 0;  // closed or never created: refused without a word
    }
}

void CQvMessage2::Close() { m_worker.Close(); }

int CQvMessage2::QueuedCount() { return m_worker.QueuedCount(0); }

void CQvMessage2::Deliver(unsigned char* block, void* self) {
    int32_t len = 0;
    memcpy(&len, block, sizeof(len));
    static_cast<CQvMessage2*>(self)->ProcessData(len, block + sizeof(len));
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

CQvMessage::CQvMessage()
    : m_worker(PRIORITY_COUNT, PRIORITY_RING_LEN, "ThreadProcessData", &CQvMessage::Deliver, this) {}

CQvMessage::~CQvMessage() = default;

int CQvMessage::PriorityOf(const unsigned char* head) {
    uint32_t priority = 0;
    memcpy(&priority, head + 12, sizeof(priority));
    return priority > PRIORITY_COUNT - 1 ? PRIORITY_COUNT - 1 : static_cast<int>(priority);
}

bool CQvMessage::Create() {
    switch (m_worker.Start()) {
    case CQvMessageWorker::STARTED: return true;
    case CQvMessageWorker::ALREADY_RUNNING: LOGE("CQvMessage::Create failed! is already running!"); return false;
    default: return false;
    }
}

int CQvMessage::PostPackMessage(const unsigned char* head, const unsigned char* data) {
    if (!head) return 0;
    int32_t len = QvMsgDataLen(head);
    // A negative length would turn into a huge copy; a null source has nothing to copy.
    if (len < 0 || len > INT32_MAX - QV_MSG_HEADER_SIZE || (len > 0 && !data)) {
        LOGE("PostPackMessage refused, invalid length:%d!", len);
        return 0;
    }
    switch (m_worker.Post(PriorityOf(head), head, QV_MSG_HEADER_SIZE, data, static_cast<size_t>(len), 0, false)) {
    case CQvMessageWorker::POSTED: return 1;
    case CQvMessageWorker::CLOSED: LOGE("PostPackMessage failed, is already closed!"); return 0;
    case CQvMessageWorker::NOT_RUNNING: LOGE("PostPackMessage failed, thread is already run over!"); return 0;
    case CQvMessageWorker::NO_RING: LOGE("PostPackMessage failed, Queue is already closed!"); return 0;
    case CQvMessageWorker::RING_FULL: LOGE("PostPackMessage failed, Queue is already full!"); return 0;
    case CQvMessageWorker::NO_MEMORY: LOGE("malloc is failed with len:%d!!!", len); return 0;
    default: return 0;
    }
}

void CQvMessage::Close() { m_worker.Close(); }

int CQvMessage::QueuedCount(int priority) { return m_worker.QueuedCount(priority); }

void CQvMessage::Deliver(unsigned char* block, void* self) { static_cast<CQvMessage*>(self)->ProcessMessage(block); }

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
