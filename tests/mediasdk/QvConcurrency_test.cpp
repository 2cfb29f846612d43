// The parts of the core that threads share: the packet pool (receive threads, queue threads
// and the decoder take and release buffers) and the FEC encoder (sending threads encode,
// the feedback thread queues requests, the report thread changes the redundancy).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CoreTestUtil.h"

// Four threads each hold at most one buffer at a time from a pool of 200, and each take is matched
// by an AddRef and two Releases, so once all join every buffer must be back free.
TEST(Concurrency, PoolTakeAndReleaseFromManyThreads) {
    PacketBufMan* pool = PacketBufMan_CreateNew(200);
    std::atomic<int> got{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                PacketBuffer* b = getFreePacketBuffer(pool);
                // An empty pool gives null; the thread skips that round instead of waiting.
                if (!b) continue;
                got++;
                PacketBuffer_AddRef(b);
                b->Data()[0] = uint8_t(i);
                PacketBuffer_Release(b);
                PacketBuffer_Release(b);
            }
        });
    for (auto& t : ts) t.join();
    int freeCount = 0, peak = 0;
    PacketBufMan_GetStat(pool, &freeCount, &peak);
    EXPECT_EQ(200, freeCount);
    EXPECT_GT(got.load(), 0);
    // With one buffer per thread at a time, no more than four can be out at once.
    EXPECT_LE(peak, 4);
    PacketBufMan_Free(pool);
}

TEST(Concurrency, EncoderWithRequestsAndRedundancyChanges) {
    TestSender tx;
    std::atomic<bool> stop{false};
    std::thread requests([&] {
        uint32_t counter = 1;
        while (!stop.load()) {
            // A braced list is evaluated left to right, so the type and range use the counter
            // after its increment: every fifth value asks for type 1.
            QvNackRequest q{FEC_REQUEST_MAGIC, counter++, counter % 5 == 0 ? 1u : 0u, 1, uint16_t(counter * 7),
                            uint16_t(counter * 7 + 3)};
            uint8_t rec[FEC_REQUEST_LEN];
            QvNackRequest_Write(&q, rec);
            FecEncode_OnRemoteRequest(rec, &tx);
            std::this_thread::yield();
        }
    });
    std::thread reports([&] {
        uint8_t r = 10;
        while (!stop.load()) {
            FecEncode_SetParam(&r, &tx, FEC_PARAM_REDUNDANCY);
            // Redundancy cycles 10, 20, ... 100, then back to 10.
            r = uint8_t(r >= 100 ? 10 : r + 10);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 6000; ++i) tx.Send(Payload(300, uint32_t(i)));
    stop = true;
    requests.join();
    reports.join();
    uint32_t nack = 0, idr = 0;
    tx.GetRequestCounts(&nack, &idr);
    EXPECT_GT(nack + idr, 0u);
    // At least, not exactly: parity packets also land in sent.
    EXPECT_GE(tx.sent.size(), 6000u);
}
