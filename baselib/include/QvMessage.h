// Message threads: a worker thread fed by a bounded ring of copied (length, data)
// messages. Producers on any thread post; the worker hands each message, in arrival
// order, to ProcessData. A full ring drops its oldest message, so a poster never waits.
// The priority variant (CQvMessage) keeps four rings instead and refuses a message whose
// ring is full. Both run on one CQvMessageWorker.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "QvCommon.h"
#include "QvEvent.h"
#include "QvOwner.h"
#include "QvThread.h"

// A bounded FIFO ring of untyped pointers. It takes no lock (its owner serialises
// access) and owns what it still holds at destruction: each item is released with free().
class CQvRanks {
public:
    explicit CQvRanks(int size);
    virtual ~CQvRanks();
    CQvRanks(const CQvRanks&) = delete;
    CQvRanks& operator=(const CQvRanks&) = delete;

    // 1 when stored, 0 when the ring is full.
    int Push(void* item);
    // 1 with the oldest item in *item, 0 when the ring is empty.
    int Pop(void** item);
    bool IsFull() const { return m_nCount >= m_nSize; }
    int Count() const { return m_nCount; }

private:
    int m_nSize;
    int m_nWrite;
    int m_nRead;
    int m_nCount;
    std::unique_ptr<void*[]> m_ppItems;
};

// The machinery both message threads run on: a worker thread, its wake event, one lock
// and a set of rings of copied message blocks. The worker serves the lowest-numbered ring
// that holds a block, one block at a time, and hands it to the deliver function outside the
// lock; a block taken after the close began, and every block still queued at Close, is
// freed unprocessed.
class CQvMessageWorker {
public:
    typedef void (*DeliverFunc)(unsigned char* block, void* owner);
    enum StartResult { STARTED, ALREADY_RUNNING, THREAD_FAILED };
    enum PostResult { POSTED, POSTED_DROPPING_OLDEST, CLOSED, NOT_RUNNING, NO_RING, RING_FULL, NO_MEMORY, STILL_FULL };

    CQvMessageWorker(int ringCount, int ringLen, const char* threadName, DeliverFunc deliver, void* owner);
    ~CQvMessageWorker();
    CQvMessageWorker(const CQvMessageWorker&) = delete;
    CQvMessageWorker& operator=(const CQvMessageWorker&) = delete;

    // Fresh rings and a started worker; posts are let in only once the worker exists.
    StartResult Start();
    // Copies head and data into one block (spare bytes more) and queues it on the ring.
    // A full ring drops its oldest block when dropOldest is set, else refuses the new one.
    PostResult Post(int ring, const void* head, size_t headLen, const unsigned char* data, size_t dataLen,
                    size_t spare, bool dropOldest);
    // Stops the worker and frees every queued block unprocessed. Safe to repeat.
    void Close();
    int QueuedCount(int ring);

private:
    static int WorkerProc(void* user);
    static int StopProc(void* user);
    int Work();
    QvMallocPtr<unsigned char> Take();
    void FreeRings();

    CQvThread m_thread;
    CQvEvent m_wake;
    QvCriticalSection* m_pLock;
    std::atomic<int> m_nClosed;
    std::vector<std::unique_ptr<CQvRanks>> m_rings;
    const int m_nRingLen;
    const char* const m_pThreadName;
    const DeliverFunc m_deliver;
    void* const m_pOwner;
};

// A message thread of one ring of 4096 (length, data) messages; a full ring drops its
// oldest message.
class CQvMessage2 {
public:
    enum { MSG_QUEUE_LEN = 4096, MSG_BLOCK_EXTRA = 136 };

    CQvMessage2();
    virtual ~CQvMessage2();
    CQvMessage2(const CQvMessage2&) = delete;
    CQvMessage2& operator=(const CQvMessage2&) = delete;

    // Called on the worker thread once per message, one at a time.
    virtual int ProcessData(int len, unsigned char* data) = 0;

    bool Create();
    // 1 when the message was copied and queued, 0 otherwise (closed, not running, a
    // negative length or a null pointer with a length, or no memory).
    int PostPackMessage(int len, const unsigned char* data);
    // Stops the worker and frees every queued message unprocessed. Safe to repeat.
    void Close();
    // Messages waiting in the ring (for diagnostics and tests).
    int QueuedCount();

private:
    static void Deliver(unsigned char* block, void* self);

    CQvMessageWorker m_worker;
};

typedef int (*QvProcessDataFunc)(int len, unsigned char* data, void* user);
typedef int (*QvProcessDataFuncEx)(int len, unsigned char* data, void* user, int extra);

// A message thread whose processing is a plain callback; created (started) at construction.
class CQvThreadProcessData2 : public CQvMessage2 {
public:
    CQvThreadProcessData2(QvProcessDataFunc func, void* user);
    ~CQvThreadProcessData2() override;
    int ProcessData(int len, unsigned char* data) override;

private:
    QvProcessDataFunc m_pFunc;
    QvProcessDataFuncEx m_pFuncEx;
    void* m_pUser;
    int m_nExtra;
};

// A message thread with four priority rings of 100 messages each. A message is a message
// record (QvCommon.h): the header, whose word at byte 12 is its priority (0 highest, above
// 3 counted as 3) and whose word at byte 16 is its data length, followed by the data. The
// worker always serves the lowest-numbered ring that holds a message and hands
// ProcessMessage the whole block. A full ring refuses the message.
class CQvMessage {
public:
    enum { PRIORITY_COUNT = 4, PRIORITY_RING_LEN = 100 };

    CQvMessage();
    virtual ~CQvMessage();
    CQvMessage(const CQvMessage&) = delete;
    CQvMessage& operator=(const CQvMessage&) = delete;

    // Called on the worker thread once per message with header and data in one block.
    virtual int ProcessMessage(unsigned char* msg) = 0;

    bool Create();
    // Copies the header and the data length of the header's bytes from data into one
    // block and queues it by its priority; 1 when queued, 0 when refused.
    int PostPackMessage(const unsigned char* head, const unsigned char* data);
    // Stops the worker and frees every queued message unprocessed. Safe to repeat.
    void Close();
    // Messages waiting in the ring of a priority (for diagnostics and tests).
    int QueuedCount(int priority);

    // The ring a header goes to.
    static int PriorityOf(const unsigned char* head);

private:
    static void Deliver(unsigned char* block, void* self);

    CQvMessageWorker m_worker;
};

typedef int (*QvProcessMessageFunc)(unsigned char* msg, void* user);

// A priority message thread whose processing is a plain callback; created at construction.
class CQvThreadProcessData : public CQvMessage {
public:
    CQvThreadProcessData(QvProcessMessageFunc func, void* user);
    ~CQvThreadProcessData() override;
    int ProcessMessage(unsigned char* msg) override;

private:
    QvProcessMessageFunc m_pFunc;
    void* m_pUser;
};

// A table of events keyed by an integer message id.
class CQvEventGroup {
public:
    CQvEventGroup();
    virtual ~CQvEventGroup();
    CQvEventGroup(const CQvEventGroup&) = delete;
    CQvEventGroup& operator=(const CQvEventGroup&) = delete;

    // 1 when the id has an event afterwards.
    int AddEvent(int msgId);
    int Wait(int msgId);
    int WaitTime(int msgId, unsigned int ms);
    int Post(int msgId);

private:
    CQvEvent* Find(int msgId);
    QvCriticalSection* m_pLock;
    std::map<int, std::unique_ptr<CQvEvent>> m_events;
};
