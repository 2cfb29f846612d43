/*
 * A pool of packet buffers, each one calloc'd as a header followed by its data area, kept on a
 * singly linked free list under the pool's lock. getFreePacketBuffer takes a buffer from the head
 * with a reference count of 1, AddRef and Release change that count, and the last Release puts the
 * buffer back at the tail. Freeing the pool frees the listed buffers at once; if some are still
 * held, the pool stays closing and is destroyed by the Release of the last of them. Unpooled
 * buffers have no owner and stay outside this.
 */
#include "QvPacketBufman.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "log4z.h"

namespace {

const char kPoolName[] = "CQvRTPBase";

PacketBuffer* AllocBuffer(uint32_t capacity) {
    // calloc zeroes the header, so pOwner, pNext and nRef start null or 0; PACKET_BUFFER_SPARE
    // bytes follow the capacity.
    void* p = calloc(1, sizeof(PacketBuffer) + capacity + PACKET_BUFFER_SPARE);
    if (!p) return nullptr;
    PacketBuffer* b = static_cast<PacketBuffer*>(p);
    b->unCapacity = capacity;
    return b;
}

void DestroyPool(PacketBufMan* pool) {
    delete pool->pLock;
    pool->pLock = nullptr;
    delete pool;
}

}  // namespace

// Counts outside the bounds are moved to the nearer bound, so even zero or negative input yields a
// usable count.
int PacketBufMan_ClampCount(int count) {
    if (count < PACKETBUFMAN_MIN_COUNT) return PACKETBUFMAN_MIN_COUNT;
    if (count > PACKETBUFMAN_MAX_COUNT) return PACKETBUFMAN_MAX_COUNT;
    return count;
}

PacketBufMan* PacketBufMan_CreateNew(int count) {
    PacketBufMan* pool = new (std::nothrow) PacketBufMan{};
    if (!pool) {
        LOGE("calloc return null when PacketBufMan_CreateNew!");
        return nullptr;
    }
    if (PacketBufMan_Init(pool, PacketBufMan_ClampCount(count)) != 0) {
        PacketBufMan_Free(pool);
        return nullptr;
    }
    return pool;
}

int PacketBufMan_Init(PacketBufMan* pool, int count) {
    if (!pool || count <= 0) {
        LOGE("PacketBufMan_Init failed for%s!", kPoolName);
        return -1;
    }
    snprintf(pool->szName, sizeof(pool->szName), "%s", kPoolName);
    pool->nCount = count;
    pool->nDataSize = PACKET_BUFFER_DATA_SIZE;
    pool->pHead = pool->pTail = nullptr;
    pool->nFree = 0;
    pool->nPeak = 0;
    pool->nMiss = 0;
    pool->bClosing = false;
    // The lock is created only when missing, so a second Init keeps the existing one.
    if (!pool->pLock) pool->pLock = new (std::nothrow) CQvMutexX;
    for (int i = 0; i < count; ++i) {
        PacketBuffer* b = AllocBuffer(PACKET_BUFFER_DATA_SIZE);
        if (!b) {
            if (i == 0)
                LOGE("calloc the first packetbuffer return null when PacketBufMan_Init:%s!", pool->szName);
            else
                LOGE("calloc the %d packetbuffer return null when PacketBufMan_Init:%s!", i + 1, pool->szName);
            // CreateNew then calls PacketBufMan_Free, which counts the i listed buffers as freed,
            // finds none held and destroys the pool.
            pool->nCount = i;  // what PacketBufMan_Free has to account for
            return -1;
        }
        b->pOwner = pool;
        if (!pool->pHead) {
            pool->pHead = pool->pTail = b;
        } else {
            // New buffers go on at the head; the first one allocated stays the tail.
            b->pNext = pool->pHead;
            pool->pHead = b;
        }
        pool->nFree++;
    }
    if (!pool->pLock) return -1;
    return 0;
}

PacketBuffer* getFreePacketBuffer(PacketBufMan* pool) {
    if (!pool || !pool->pLock) return nullptr;
    pool->pLock->Lock();
    PacketBuffer* b = pool->pHead;
    if (b && !pool->bClosing) {
        pool->pHead = b->pNext;
        if (!pool->pHead) pool->pTail = nullptr;
        b->pNext = nullptr;
        b->nRef = 1;
        b->nDataLen = 0;
        b->nRtpHeadLen = 0;
        // The peak is the number in use, nCount minus free: with 100 buffers and 30 free it is 70.
        int freeNow = pool->nFree.load() - 1;
        pool->nFree = freeNow;
        if (pool->nCount - freeNow > pool->nPeak.load()) pool->nPeak = pool->nCount - freeNow;
        pool->nMiss = 0;
    } else {
        b = nullptr;
        // Logs the first miss of a run and every 300th after it; a successful take resets nMiss.
        if (pool->nMiss % 300 == 0)
            LOGE("Packetbuffer with size %d is exhausted for:%s", pool->nCount, pool->szName);
        pool->nMiss++;
    }
    pool->pLock->Unlock();
    return b;
}

void PacketBuffer_AddRef(PacketBuffer* buf) {
    if (!buf) return;
    PacketBufMan* pool = buf->pOwner;
    if (!pool) return;
    pool->pLock->Lock();
    // A count of 0 marks a free buffer, which AddRef leaves free.
    if (buf->nRef != 0) buf->nRef++;
    pool->pLock->Unlock();
}

void PacketBuffer_Release(PacketBuffer* buf) {
    if (!buf) return;
    PacketBufMan* pool = buf->pOwner;
    if (!pool) return;
    pool->pLock->Lock();
    if (buf->nRef == 0) {  // a second release of a free buffer is ignored
        pool->pLock->Unlock();
        return;
    }
    if (--buf->nRef > 0) {
        pool->pLock->Unlock();
        return;
    }
    if (pool->bClosing) {
        // The pool was freed while this buffer was held: it ends with its last buffer.
        free(buf);
        bool last = --pool->nHeldAtFree == 0;
        pool->pLock->Unlock();
        // The pool is destroyed only after the unlock, because DestroyPool deletes the lock
        // itself.
        if (last) DestroyPool(pool);
        return;
    }
    buf->pNext = nullptr;
    if (pool->pTail)
        pool->pTail->pNext = buf;
    else
        pool->pHead = buf;
    pool->pTail = buf;
    pool->nFree++;
    pool->pLock->Unlock();
}

void PacketBufMan_GetStat(PacketBufMan* pool, int* freeCount, int* peakInUse) {
    if (!pool) return;
    if (freeCount) *freeCount = pool->nFree.load();
    if (peakInUse) *peakInUse = pool->nPeak.load();
}

void PacketBufMan_Free(PacketBufMan* pool) {
    if (!pool) return;
    if (!pool->pLock) {
        DestroyPool(pool);
        return;
    }
    pool->pLock->Lock();
    int freed = 0;
    PacketBuffer* b = pool->pHead;
    while (b) {
        PacketBuffer* next = b->pNext;
        free(b);
        ++freed;
        b = next;
    }
    pool->pHead = pool->pTail = nullptr;
    pool->nFree = 0;
    // Buffers that were allocated at Init but are not on the free list are still held.
    int held = pool->nCount - freed;
    // With nCount 100 and 97 buffers on the list, 3 are held and the pool waits for their
    // releases.
    if (held > 0 && pool->nCount > 0) {
        LOGE("PacketBufMan_Free: %d buffers of %s are still held, the pool ends with the last of them",
             held, pool->szName);
        pool->bClosing = true;
        pool->nHeldAtFree = held;
        pool->pLock->Unlock();
        return;
    }
    pool->pLock->Unlock();
    DestroyPool(pool);
}

PacketBuffer* PacketBuffer_AllocUnpooled(uint32_t capacity) { return AllocBuffer(capacity); }

void PacketBuffer_FreeUnpooled(PacketBuffer* buf) {
    // Buffers with an owner belong to a pool and are left alone here.
    if (buf && !buf->pOwner) free(buf);
}
