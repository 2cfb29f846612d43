/*
 * Read and write pointers advance modulo the capacity, and m_bEmpty tells a full ring from an
 * empty one, since both have the pointers equal. Write first moves the read pointer past as many
 * of the oldest bytes as it lacks room for, then copies in at most two pieces, the second wrapping
 * to the block start; Read copies out the same way and sets m_bEmpty when it reaches the writer.
 */
#include "QueueBuffer.h"

#include <cstdlib>
#include <cstring>

// A zero capacity becomes 1, keeping the modulo valid; a failed allocation leaves capacity 0, and
// every method then does nothing or returns 0.
CQueueBuffer::CQueueBuffer(uint32_t capacity) : m_nCapacity(capacity ? capacity : 1), m_bEmpty(1) {
    m_pStart = static_cast<uint8_t*>(calloc(m_nCapacity, 1));
    if (!m_pStart) m_nCapacity = 0;
    m_pLast = m_pStart ? m_pStart + m_nCapacity - 1 : nullptr;
    m_pRead = m_pStart;
    m_pWrite = m_pStart;
}

CQueueBuffer::~CQueueBuffer() { free(m_pStart); }

uint32_t CQueueBuffer::StoredBytes() const {
    if (!m_pStart) return 0;
    uint32_t w = (uint32_t)(m_pWrite - m_pStart), r = (uint32_t)(m_pRead - m_pStart);
    // Capacity 10, read at 7, write at 2: (2 + 10 - 7) % 10 = 5 bytes, those at 7-9 and 0-1.
    uint32_t n = (w + m_nCapacity - r) % m_nCapacity;
    if (n == 0 && !m_bEmpty) return m_nCapacity;
    return n;
}

uint32_t CQueueBuffer::FreeBytes() const { return m_nCapacity - StoredBytes(); }

void CQueueBuffer::Advance(uint8_t*& p, uint32_t n) const {
    uint32_t pos = (uint32_t)(p - m_pStart);
    p = m_pStart + (pos + n) % m_nCapacity;
}

void CQueueBuffer::Write(uint32_t n, const uint8_t* src) {
    if (!m_pStart || !src || n == 0) return;
    if (n > m_nCapacity) {
        // Only the newest bytes can be kept.
        src += n - m_nCapacity;
        n = m_nCapacity;
    }
    uint32_t freeBytes = FreeBytes();
    if (freeBytes < n) Advance(m_pRead, n - freeBytes);

    uint32_t first = (uint32_t)(m_pLast - m_pWrite + 1);
    if (first > n) first = n;
    memcpy(m_pWrite, src, first);
    if (n > first) memcpy(m_pStart, src + first, n - first);
    Advance(m_pWrite, n);
    m_bEmpty = 0;
}

uint32_t CQueueBuffer::Read(uint32_t n, uint8_t* dst) {
    if (!m_pStart || !dst) return 0;
    uint32_t stored = StoredBytes();
    if (stored == 0) return 0;
    if (n > stored) n = stored;
    uint32_t first = (uint32_t)(m_pLast - m_pRead + 1);
    if (first > n) first = n;
    memcpy(dst, m_pRead, first);
    if (n > first) memcpy(dst + first, m_pStart, n - first);
    Advance(m_pRead, n);
    if (m_pRead == m_pWrite) m_bEmpty = 1;
    return n;
}
