#include <sys/mman.h>

#include <cstdint>

#include "QvOwner.h"

namespace {
// In front of the room: the mapping's length, padded so that the room stays 64-byte aligned.
constexpr size_t kHeader = 64;
}  // namespace

void* QvMapAlloc(size_t size) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    const size_t length = size + kHeader;
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    *static_cast<size_t*>(base) = length;
    return static_cast<uint8_t*>(base) + kHeader;
}

void QvMapFree(void* p) {
    if (!p) return;
    uint8_t* base = static_cast<uint8_t*>(p) - kHeader;
    munmap(base, *reinterpret_cast<size_t*>(base));
}
