#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "QvOwner.h"
#include "QvQueue.h"

namespace {
// Whether the page holding p is mapped in this process.
bool Mapped(const void* p) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char vec = 0;
    errno = 0;
    const int r = mincore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1)), 1, &vec);
    return r == 0 || errno != ENOMEM;
}
}  // namespace

// Room from a mapping of its own: zero-filled, 64-byte aligned, counted while held, unmapped
// when freed; a size that overflows gives none.
TEST(QvMapAlloc, RoomIsZeroedAlignedCountedAndUnmappedWhenFreed) {
    const size_t before = QvMapAllocated();
    constexpr size_t kSize = 5u << 20;
    auto room = QvMapAllocPtr<uint8_t>(kSize);
    ASSERT_TRUE(room);
    uint8_t* p = room.get();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    for (size_t i = 0; i < kSize; i += 4093) ASSERT_EQ(p[i], 0) << i;
    memset(p, 0xA5, kSize);
    EXPECT_GE(QvMapAllocated(), before + kSize);
    room.reset();
    EXPECT_EQ(QvMapAllocated(), before);
    EXPECT_FALSE(Mapped(p));
    EXPECT_FALSE(Mapped(p + kSize - 1));

    EXPECT_FALSE(QvMapAllocPtr<uint64_t>(SIZE_MAX / 4));
    EXPECT_EQ(QvMapAlloc(SIZE_MAX), nullptr);
    EXPECT_EQ(QvMapAllocated(), before);
    QvMapFree(nullptr);

    // A dual queue's pool is such room.
    DualQueue dq = CreateDualQueue(60, 100000);
    ASSERT_NE(dq, nullptr);
    EXPECT_GE(QvMapAllocated(), before + 60u * 100000u);
    unsigned char* element = GetEmptyPack(dq);
    ASSERT_NE(element, nullptr);
    ASSERT_EQ(PutEmptyPack(element, dq), 0);
    DestroyDualQueue(&dq);
    EXPECT_EQ(QvMapAllocated(), before);
    EXPECT_FALSE(Mapped(element));
}

// Once the allocator's mapping threshold is set, a big block that any code frees is unmapped every
// time, not only the first: the allocator does not start keeping such blocks after one was
// freed.
TEST(QvMapAlloc, LargeBlocksOfAnyCodeAreUnmappedWhenFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator has thresholds of its own";
#endif
    QvSetAllocatorMapThreshold();
    for (size_t size : {QV_MAP_THRESHOLD, size_t(1) << 20, size_t(6) << 20, size_t(1) << 20}) {
        for (int round = 0; round < 3; ++round) {
            void* block = malloc(size);
            ASSERT_NE(block, nullptr);
            memset(block, 1, size);
            free(block);
            EXPECT_FALSE(Mapped(block)) << size << " bytes, round " << round;
        }
    }
}
