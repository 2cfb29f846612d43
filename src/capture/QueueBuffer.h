// A fixed byte ring that keeps the newest bytes when it overflows.
#pragma once

#include <cstdint>

class CQueueBuffer {
public:
    explicit CQueueBuffer(uint32_t capacity = 20000);
    virtual ~CQueueBuffer();
    CQueueBuffer(const CQueueBuffer&) = delete;
    CQueueBuffer& operator=(const CQueueBuffer&) = delete;

    // Appends n bytes; when fewer are free, the oldest bytes are dropped first. Only the
    // newest `capacity` bytes of a longer write are kept.
    void Write(uint32_t n, const uint8_t* src);
    // Copies up to n of the oldest bytes out; returns the count.
    uint32_t Read(uint32_t n, uint8_t* dst);
    uint32_t StoredBytes() const;
    uint32_t FreeBytes() const;

private:
    void Advance(uint8_t*& p, uint32_t n) const;

    uint8_t* m_pStart;
    uint8_t* m_pLast;
    uint32_t m_nCapacity;
    uint8_t* m_pRead;
    uint8_t* m_pWrite;
    uint8_t m_bEmpty;
};
