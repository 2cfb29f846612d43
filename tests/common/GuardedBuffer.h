// A buffer whose last byte is the last readable byte before an inaccessible page: any read
// past its end crashes at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_mapped = (bytes + page - 1) / page * page + page;
        void* base = mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return;
        m_base = static_cast<uint8_t*>(base);
        if (mprotect(m_base + m_mapped - page, page, PROT_NONE) != 0) return;
        m_data = m_base + m_mapped - page - bytes;
    }
    ~GuardedBuffer() {
        if (m_base) munmap(m_base, m_mapped);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    // Null when the mapping could not be made.
    uint8_t* data() const { return m_data; }

private:
    uint8_t* m_base = nullptr;
    uint8_t* m_data = nullptr;
    size_t m_mapped = 0;
};
