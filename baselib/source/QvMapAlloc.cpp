#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdint>
#include <mutex>

#include "QvOwner.h"

namespace {
// In front of the room: the mapping's length, padded so that the room stays 64-byte aligned.
constexpr size_t kHeader = 64;
std::atomic<size_t> g_mapped{0};
}  // namespace

void* QvMapAlloc(size_t size) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    const size_t length = size + kHeader;
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    *static_cast<size_t*>(base) = length;
    g_mapped += length;
    return static_cast<uint8_t*>(base) + kHeader;
}

void QvMapFree(void* p) {
    if (!p) return;
    uint8_t* base = static_cast<uint8_t*>(p) - kHeader;
    const size_t length = *reinterpret_cast<size_t*>(base);
    g_mapped -= length;
    munmap(base, length);
}

size_t QvMapAllocated() { return g_mapped.load(); }

void QvReturnFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void QvSetAllocatorMapThreshold() {
#if defined(__GLIBC__)
    // The allocator raises its mapping threshold whenever a mapped block is freed, so that the
    // next call's big blocks come from its arenas and stay resident once freed; and the
    // encoder asks for huge pages on its big blocks, which the system fills back in on the
    // arena's pages after they were given back. A fixed threshold keeps those blocks mapped.
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, static_cast<int>(QV_MAP_THRESHOLD)); });
#endif
}
