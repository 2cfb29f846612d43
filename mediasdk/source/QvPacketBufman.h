// Fixed pool of reference-counted packet buffers. Every received RTP packet and every
// packet the FEC decoder rebuilds lives in one; the same layout, without a pool, is the
// send side's working buffer and the FEC coder's scratch buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "QvCommon.h"

enum {
    PACKET_BUFFER_HEADROOM = 48,      // room for an RTP header in front of the data area
    PACKET_BUFFER_DATA_SIZE = 2048,   // data area of a pooled buffer
    PACKET_BUFFER_SPARE = 3,          // spare bytes behind the data area
    PACKETBUFMAN_DEFAULT_COUNT = 600,
    PACKETBUFMAN_MIN_COUNT = 200,
    PACKETBUFMAN_MAX_COUNT = 3000,
};

struct PacketBufMan;

// One heap block: these fields, the headroom, then the data area (capacity bytes + spare).
// The headroom ends exactly where the data area begins, so an RTP header written into it
// and the payload form one contiguous datagram.
struct PacketBuffer {
    uint32_t unCapacity;        // bytes of the data area
    PacketBufMan* pOwner;       // null for a buffer that belongs to no pool
    PacketBuffer* pNext;        // free-list link
    int32_t nRef;               // 0 while free, >= 1 while held
    int32_t nDataLen;           // bytes of RTP payload in the data area
    int32_t nRtpHeadLen;        // RTP header length (the header lies in the headroom)
    uint16_t usDataLen;
    uint16_t usSeq;
    uint32_t unTimestamp;
    uint8_t ucPayloadType;
    uint8_t ucMarker;
    uint8_t ucFecGroup;         // FEC extension: group number
    uint8_t ucFecSize;          // FEC extension: group size k, or parity count m
    uint8_t ucFecPos;           // FEC extension: position in the group
    uint8_t ucPad[7];
    uint8_t headroom[PACKET_BUFFER_HEADROOM];

    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + sizeof(PacketBuffer); }
    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(PacketBuffer); }
    // The RTP header in front of the data area (valid when nRtpHeadLen is set).
    uint8_t* RtpHeader() { return Data() - nRtpHeadLen; }
};
static_assert(offsetof(PacketBuffer, headroom) + PACKET_BUFFER_HEADROOM == sizeof(PacketBuffer),
              "the headroom must end where the data area begins");

struct PacketBufMan {
    int32_t nCount;                  // N
    int32_t nDataSize;               // data area of each buffer
    PacketBuffer* pHead;             // free list: taken at the head, returned at the tail
    PacketBuffer* pTail;
    std::atomic<int32_t> nFree;      // read without the lock by PacketBufMan_GetStat
    std::atomic<int32_t> nPeak;      // largest N - free seen
    CQvMutexX* pLock;
    char szName[64];
    int32_t nMiss;                   // consecutive misses, for the exhaustion log cadence
    int32_t nHeldAtFree;             // buffers still held when PacketBufMan_Free ran
    bool bClosing;                   // freed while buffers were held: the last release ends it
};

// Clamps a requested pool size to 200..3000.
int PacketBufMan_ClampCount(int count);

// Creates a pool of N buffers (N clamped to 200..3000); null on failure.
PacketBufMan* PacketBufMan_CreateNew(int count);
// Fills a zeroed pool record with N buffers (N taken as given); 0 or -1.
int PacketBufMan_Init(PacketBufMan* pool, int count);
// A free buffer with one reference, or null when the pool is empty.
PacketBuffer* getFreePacketBuffer(PacketBufMan* pool);
void PacketBuffer_AddRef(PacketBuffer* buf);
// Drops one reference; the last one returns a pooled buffer to its pool. An unpooled
// buffer is left alone (its allocator frees it with PacketBuffer_FreeUnpooled).
void PacketBuffer_Release(PacketBuffer* buf);
void PacketBufMan_GetStat(PacketBufMan* pool, int* freeCount, int* peakInUse);
// Frees the pool. Buffers still held elsewhere are not freed under their holders: the pool
// logs them and lives on until the last of them is released.
void PacketBufMan_Free(PacketBufMan* pool);

// A zero-filled buffer outside any pool with the given data capacity; null on failure.
PacketBuffer* PacketBuffer_AllocUnpooled(uint32_t capacity);
void PacketBuffer_FreeUnpooled(PacketBuffer* buf);
