// A mutex-protected FIFO of buffer pointers, and the dual (free/full) queue over a fixed
// pool of equal 8-aligned buffers.
#pragma once

#include <cstdint>
#include <memory>

// Pack message codes in the first word of every dual-queue buffer.
enum {
    PACK_RECYCLE = 10001,
    PACK_VIDEO_DATA = 10002,
    PACK_AUDIO_DATA = 10003,
    PACK_QUIT = 10004,
};

struct QvQueueRecord;
typedef QvQueueRecord* QueId;

QueId CreateQueue(int iPackNumber);
int DeleteQueue(QueId* pQueId);
// 0 when queued, -1 when the queue is null or the pointer could not be stored
// (the caller keeps the buffer then).
int PushQueue(QueId ptQueId, unsigned char* pucPack);
unsigned char* PopQueue(QueId ptQueId);
unsigned char* FrontQueue(QueId ptQueId);
bool IsQueueEmpty(QueId ptQueId);
int CurrentSize(QueId ptQueId);
void SetQueuePreBuffer(QueId ptQueId, int count);

struct QvDualQueueRecord;
typedef QvDualQueueRecord* DualQueue;

DualQueue CreateDualQueue(int count, int size);
int DestroyDualQueue(DualQueue* pDualQueue);
// A dual queue that is destroyed with its owner.
struct QvDualQueueDelete {
    void operator()(QvDualQueueRecord* dq) const { DestroyDualQueue(&dq); }
};
using QvDualQueuePtr = std::unique_ptr<QvDualQueueRecord, QvDualQueueDelete>;
unsigned char* GetEmptyPack(DualQueue dq);
int PutFullPack(unsigned char* pack, DualQueue dq);
unsigned char* GetFullPack(DualQueue dq);
int PutEmptyPack(unsigned char* pack, DualQueue dq);
bool IsFullQueueEmpty(DualQueue dq);
int FullQueueSize(DualQueue dq);
unsigned char* FrontFullPack(DualQueue dq);
void SetFullQueuePreBuffer(int count, DualQueue dq);
// The free side and the full side, for users that write the hand-over out in place.
QueId DualQueueFreeSide(DualQueue dq);
QueId DualQueueFullSide(DualQueue dq);
