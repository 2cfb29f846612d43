#include "QvQueue.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "QvOwner.h"
#include "log4z.h"

struct QvQueueRecord {
    std::deque<unsigned char*> queue;
    int maxLength = 0;
    std::mutex lock;
    int preBuffer = 0;
};

QueId CreateQueue(int iPackNumber) {
    QueId q = new (std::nothrow) QvQueueRecord;
    if (!q) {
        LOGE("Create Mutex Error at Queue CreateQueue!");
        return nullptr;
    }
    q->maxLength = iPackNumber;
    return q;
}

int DeleteQueue(QueId* pQueId) {
    if (!pQueId || !*pQueId) return -1;
    delete *pQueId;
    *pQueId = nullptr;
    return 0;
}

int PushQueue(QueId q, unsigned char* pucPack) {
    if (!q) return -1;
    try {
        std::lock_guard<std::mutex> lk(q->lock);
        q->queue.push_back(pucPack);
        return 0;
    } catch (...) {
        LOGE("PushQueue failed!");
        return -1;
    }
}

unsigned char* PopQueue(QueId q) {
    if (!q) return nullptr;
    std::lock_guard<std::mutex> lk(q->lock);
    if (q->preBuffer != 0) {
        if (static_cast<int>(q->queue.size()) < q->preBuffer) return nullptr;
        q->preBuffer = 0;
    }
    if (q->queue.empty()) return nullptr;
    unsigned char* p = q->queue.front();
    q->queue.pop_front();
    return p;
}

unsigned char* FrontQueue(QueId q) {
    if (!q) return nullptr;
    std::lock_guard<std::mutex> lk(q->lock);
    return q->queue.empty() ? nullptr : q->queue.front();
}

bool IsQueueEmpty(QueId q) {
    if (!q) return true;
    std::lock_guard<std::mutex> lk(q->lock);
    return q->queue.empty();
}

int CurrentSize(QueId q) {
    if (!q) return 0;
    std::lock_guard<std::mutex> lk(q->lock);
    return static_cast<int>(q->queue.size());
}

void SetQueuePreBuffer(QueId q, int count) {
    if (!q) return;
    std::lock_guard<std::mutex> lk(q->lock);
    q->preBuffer = count;
}

struct QvDualQueueRecord {
    QueId freeSide = nullptr;
    QueId fullSide = nullptr;
    int count = 0;
    std::atomic<int> freeCount{0};
    unsigned char* pool = nullptr;

    // Releases whatever part of the record exists, so a half-built one goes as a whole one.
    ~QvDualQueueRecord() {
        QvMapFree(pool);
        DeleteQueue(&freeSide);
        DeleteQueue(&fullSide);
    }
};

DualQueue CreateDualQueue(int count, int size) {
    if (count <= 0 || size < 0) {
        LOGE("Memory allocation failed!");
        return nullptr;
    }
    // The smallest multiple of 8 above the element size.
    size_t stride = (static_cast<size_t>(size) + 8) & ~static_cast<size_t>(7);
    if (stride > SIZE_MAX / static_cast<size_t>(count)) {
        LOGE("Memory allocation failed!");
        return nullptr;
    }
    std::unique_ptr<QvDualQueueRecord> dq(new (std::nothrow) QvDualQueueRecord);
    if (!dq) {
        LOGE("Memory allocation failed!");
        return nullptr;
    }
    dq->count = count;
    dq->freeCount = count;
    dq->freeSide = CreateQueue(count);
    if (!dq->freeSide) {
        LOGE("Create free queue failed!");
        return nullptr;
    }
    dq->fullSide = CreateQueue(count);
    if (!dq->fullSide) {
        LOGE("Create full queue failed!");
        return nullptr;
    }
    // The pool is the big part (a frame queue holds sixty pictures): a mapping of its own,
    // given back whole when the queue goes.
    dq->pool = static_cast<unsigned char*>(QvMapAlloc(stride * static_cast<size_t>(count)));
    if (!dq->pool) {
        LOGE("Memory allocation failed!");
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        if (PushQueue(dq->freeSide, dq->pool + static_cast<size_t>(i) * stride) != 0) {
            LOGE("Memory allocation failed!");
            return nullptr;
        }
    }
    return dq.release();
}

int DestroyDualQueue(DualQueue* pdq) {
    if (!pdq || !*pdq) return -1;
    delete *pdq;
    *pdq = nullptr;
    return 0;
}

unsigned char* GetEmptyPack(DualQueue dq) {
    if (!dq) return nullptr;
    unsigned char* p = PopQueue(dq->freeSide);
    if (p) --dq->freeCount;
    return p;
}

int PutFullPack(unsigned char* pack, DualQueue dq) {
    if (!pack || !dq) return -1;
    return PushQueue(dq->fullSide, pack);
}

unsigned char* GetFullPack(DualQueue dq) { return dq ? PopQueue(dq->fullSide) : nullptr; }

int PutEmptyPack(unsigned char* pack, DualQueue dq) {
    if (!pack || !dq) return -1;
    if (PushQueue(dq->freeSide, pack) != 0) return -1;
    ++dq->freeCount;
    return 0;
}

bool IsFullQueueEmpty(DualQueue dq) { return dq ? IsQueueEmpty(dq->fullSide) : true; }
int FullQueueSize(DualQueue dq) { return dq ? CurrentSize(dq->fullSide) : 0; }
unsigned char* FrontFullPack(DualQueue dq) { return dq ? FrontQueue(dq->fullSide) : nullptr; }
void SetFullQueuePreBuffer(int count, DualQueue dq) {
    if (dq) SetQueuePreBuffer(dq->fullSide, count);
}
QueId DualQueueFreeSide(DualQueue dq) { return dq ? dq->freeSide : nullptr; }
QueId DualQueueFullSide(DualQueue dq) { return dq ? dq->fullSide : nullptr; }
