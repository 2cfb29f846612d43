/*
 * Exercises a FIFO of buffer pointers and a dual queue that owns a fixed pool of equally spaced
 * packs, which move from an empty side to a full side and back. Calls return 0 on success and -1
 * on a null handle or element, and pops on an empty side give nullptr. Delete and destroy null the
 * handle, so a second call fails with -1.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "QvQueue.h"

TEST(QvQueue, FifoPopNeverWaitsAndPreBuffer) {
    QueId q = CreateQueue(10);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(PopQueue(q), nullptr);
    EXPECT_TRUE(IsQueueEmpty(q));
    unsigned char bufs[5];
    // With a pre-buffer of 3, pops give nullptr until three elements have been queued.
    SetQueuePreBuffer(q, 3);
    EXPECT_EQ(PushQueue(q, &bufs[0]), 0);
    EXPECT_EQ(PushQueue(q, &bufs[1]), 0);
    EXPECT_EQ(PopQueue(q), nullptr);  // held back until three are queued
    EXPECT_EQ(CurrentSize(q), 2);
    EXPECT_EQ(PushQueue(q, &bufs[2]), 0);
    EXPECT_EQ(FrontQueue(q), &bufs[0]);
    EXPECT_EQ(PopQueue(q), &bufs[0]);
    EXPECT_EQ(PopQueue(q), &bufs[1]);  // the rule is off once reached
    EXPECT_EQ(PopQueue(q), &bufs[2]);
    EXPECT_EQ(PopQueue(q), nullptr);
    EXPECT_EQ(PushQueue(nullptr, &bufs[3]), -1);
    EXPECT_EQ(DeleteQueue(&q), 0);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(DeleteQueue(&q), -1);
}

TEST(QvDualQueue, SpacingAlignmentAndExhaustion) {
    // 1000 packs of 2104 bytes, which the loop below expects 2112 bytes apart.
    DualQueue dq = CreateDualQueue(1000, 2104);
    ASSERT_NE(dq, nullptr);
    std::vector<unsigned char*> taken;
    for (int i = 0; i < 1000; ++i) {
        unsigned char* p = GetEmptyPack(dq);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        if (i > 0) {
            EXPECT_EQ(p - taken.back(), 2112);  // address order, 2112 apart
        }
        taken.push_back(p);
    }
    // The pool does not grow: after all 1000 packs are taken, the empty side gives nullptr.
    EXPECT_EQ(GetEmptyPack(dq), nullptr);

    // Full side carries elements in order; the free side returns them in return order.
    EXPECT_EQ(PutFullPack(taken[5], dq), 0);
    EXPECT_EQ(PutFullPack(taken[2], dq), 0);
    EXPECT_EQ(FullQueueSize(dq), 2);
    EXPECT_EQ(FrontFullPack(dq), taken[5]);
    EXPECT_EQ(GetFullPack(dq), taken[5]);
    EXPECT_EQ(GetFullPack(dq), taken[2]);
    EXPECT_TRUE(IsFullQueueEmpty(dq));
    EXPECT_EQ(PutEmptyPack(taken[7], dq), 0);
    EXPECT_EQ(PutEmptyPack(taken[3], dq), 0);
    // Returned packs come back in the order they were returned, not in address order.
    EXPECT_EQ(GetEmptyPack(dq), taken[7]);
    EXPECT_EQ(GetEmptyPack(dq), taken[3]);
    EXPECT_EQ(PutFullPack(nullptr, dq), -1);
    EXPECT_EQ(PutEmptyPack(taken[0], nullptr), -1);

    EXPECT_EQ(DestroyDualQueue(&dq), 0);
    EXPECT_EQ(dq, nullptr);
    EXPECT_EQ(DestroyDualQueue(&dq), -1);
    EXPECT_EQ(DestroyDualQueue(nullptr), -1);
}

TEST(QvDualQueue, BadSizesAreRefusedAndEmptyElementsAreEightApart) {
    // A zero count or a negative size is refused; a size of 0 is accepted, with packs 8 bytes
    // apart.
    EXPECT_EQ(CreateDualQueue(0, 100), nullptr);
    EXPECT_EQ(CreateDualQueue(10, -1), nullptr);
    DualQueue tiny = CreateDualQueue(3, 0);
    ASSERT_NE(tiny, nullptr);
    unsigned char* a = GetEmptyPack(tiny);
    unsigned char* b = GetEmptyPack(tiny);
    EXPECT_EQ(b - a, 8);
    DestroyDualQueue(&tiny);
}
