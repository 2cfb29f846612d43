/*
 * Tests queues that carry posted byte messages to a worker thread, which hands each one to a
 * callback along with a user pointer. CQvThreadProcessData2 keeps one FIFO ring and drops its
 * oldest entry when full. CQvThreadProcessData reads a fixed header and files each message into a
 * ring chosen by its priority word. CQvRanks and CQvEventGroup are tested directly. The sink
 * structs record what the worker processed under a mutex and can block it on the first message, so
 * later posts pile up in the queue. The entered, release and drained events keep the test thread
 * and the worker in step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "LogCapture.h"
#include "QvMessage.h"

namespace {

// Records what the worker processed; the first message can be held until released.
struct Sink {
    // Guards ids and lengths: Process appends on the worker thread while the test reads after
    // drained.
    std::mutex mutex;
    std::vector<int> ids;
    std::vector<int> lengths;
    // entered is posted once the worker holds the first message, release lets it go on, and
    // drained is posted when the count of processed messages reaches expect.
    CQvEvent entered;
    CQvEvent release;
    CQvEvent drained;
    bool holdFirst = false;
    unsigned holdMs = 0;  // 0: until released
    // The default of -1 never equals a vector size, so drained stays unposted until a test sets a
    // real count.
    int expect = -1;
    Sink() {
        entered.Create();
        release.Create();
        drained.Create();
    }
    ~Sink() {
        entered.Close();
        release.Close();
        drained.Close();
    }
    // Worker callback: the id is the message's first 4 bytes, and a message shorter than 4 bytes
    // is recorded as -1, as for a zero-length post.
    static int Process(int len, unsigned char* data, void* user) {
        auto* s = static_cast<Sink*>(user);
        int id = -1;
        if (len >= 4) memcpy(&id, data, 4);
        bool first;
        {
            std::lock_guard<std::mutex> lk(s->mutex);
            // first is decided under the lock before the push, so only the very first message
            // processed is ever held.
            first = s->ids.empty();
            s->ids.push_back(id);
            s->lengths.push_back(len);
            if (static_cast<int>(s->ids.size()) == s->expect) s->drained.Post();
        }
        // The hold happens after the lock is released, so the test thread can still take the mutex
        // while the worker waits.
        if (first && s->holdFirst) {
            s->entered.Post();
            if (s->holdMs) s->release.WaitTime(s->holdMs);
            else s->release.Wait();
        }
        return 0;
    }
};

// The whole message is the 4-byte id; the result is PostPackMessage's, 1 when accepted and 0 when
// refused in these tests.
int Post(CQvMessage2& m, int id) { return m.PostPackMessage(4, reinterpret_cast<unsigned char*>(&id)); }

}  // namespace

TEST(QvMessage, FullRingDropsTheOldestAndKeepsOrder) {
    LogCapture log;
    Sink sink;
    sink.holdFirst = true;
    // Message 0 plus the 4096 that survive: 4098 ids are posted (0 to 4097) and one is dropped.
    sink.expect = 1 + 4096;
    CQvThreadProcessData2 mt(&Sink::Process, &sink);
    ASSERT_EQ(Post(mt, 0), 1);
    ASSERT_EQ(sink.entered.WaitTime(5000), 1);  // the worker is now blocked in message 0
    // Message 0 has already left the ring for the worker, so these 4096 posts fill it exactly and
    // none is dropped yet.
    for (int i = 1; i <= 4096; ++i) ASSERT_EQ(Post(mt, i), 1) << i;
    EXPECT_EQ(mt.QueuedCount(), 4096);
    EXPECT_EQ(log.Count("Queue(size:4096) is full, just drop the front packs"), 0);
    // Still accepted with 1, yet the count stays 4096 because the oldest queued message makes
    // room.
    EXPECT_EQ(Post(mt, 4097), 1);
    EXPECT_EQ(mt.QueuedCount(), 4096);
    EXPECT_EQ(log.Count("Queue(size:4096) is full, just drop the front packs"), 1);
    sink.release.Post();
    ASSERT_EQ(sink.drained.WaitTime(10000), 1);
    std::lock_guard<std::mutex> lk(sink.mutex);
    ASSERT_EQ(sink.ids.size(), 4097u);
    EXPECT_EQ(sink.ids[0], 0);
    // Message 1 was the one dropped, so the ids run 0, 2, 3, …, 4097; for example ids[1] is 2 and
    // ids[4096] is 4097.
    for (size_t i = 1; i < sink.ids.size(); ++i) EXPECT_EQ(sink.ids[i], static_cast<int>(i) + 1) << i;
}

TEST(QvMessage, EmptyNegativeAndClosedPosts) {
    LogCapture log;
    Sink sink;
    sink.expect = 2;
    CQvThreadProcessData2 mt(&Sink::Process, &sink);
    // An empty post with null data is accepted and delivered with length 0.
    EXPECT_EQ(mt.PostPackMessage(0, nullptr), 1);
    unsigned char big[3000];
    memset(big, 0xAB, sizeof(big));
    EXPECT_EQ(mt.PostPackMessage(sizeof(big), big), 1);
    // A negative length, or a positive one with null data, is refused with 0 and never reaches the
    // worker, so only two deliveries are expected.
    EXPECT_EQ(mt.PostPackMessage(-1, big), 0);
    EXPECT_EQ(mt.PostPackMessage(5, nullptr), 0);
    ASSERT_EQ(sink.drained.WaitTime(5000), 1);
    {
        std::lock_guard<std::mutex> lk(sink.mutex);
        EXPECT_EQ(sink.lengths, (std::vector<int>{0, 3000}));
    }
    mt.Close();
    int before = static_cast<int>(log.Lines().size());
    EXPECT_EQ(Post(mt, 9), 0);
    EXPECT_EQ(static_cast<int>(log.Lines().size()), before);  // silently refused
    // A second Close on a closed object is tolerated.
    mt.Close();
}

TEST(QvMessage, CloseFreesQueuedMessagesUnprocessed) {
    Sink sink;
    sink.holdFirst = true;
    sink.holdMs = 300;  // the worker comes back from message 0 after Close has begun
    CQvThreadProcessData2 mt(&Sink::Process, &sink);
    ASSERT_EQ(Post(mt, 0), 1);
    ASSERT_EQ(sink.entered.WaitTime(5000), 1);
    for (int i = 1; i <= 10; ++i) Post(mt, i);
    mt.Close();  // leak-checked under ASan: the 10 queued blocks are freed
    std::lock_guard<std::mutex> lk(sink.mutex);
    // Only message 0 reached the callback; Close disposed of the ten queued ones without
    // processing them.
    EXPECT_EQ(sink.ids.size(), 1u);
}

// Capacity 3: Pop on an empty ring gives 0, and Push on a full ring gives 0 and leaves the item
// with the caller (hence free(extra)). Three fill-and-drain rounds carry the ring's positions past
// its end.
TEST(QvRanks, PushPopWrapAndFreeOnDestruction) {
    auto* r = new CQvRanks(3);
    void* out = nullptr;
    EXPECT_EQ(r->Pop(&out), 0);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(r->Push(malloc(8)), 1);
        EXPECT_TRUE(r->IsFull());
        void* extra = malloc(8);
        EXPECT_EQ(r->Push(extra), 0);
        free(extra);
        // The last round stays full, so the destructor has items to free.
        if (round < 2) {
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(r->Pop(&out), 1);
                free(out);
            }
        }
    }
    delete r;  // frees the three items still held
}

// Post and WaitTime on an id that was never added fail with 0 and log. After AddEvent each id has
// its own event, so posting 5 leaves 6 unsignalled.
TEST(QvEventGroup, PerIdEvents) {
    LogCapture log;
    CQvEventGroup g;
    EXPECT_EQ(g.Post(5), 0);
    EXPECT_EQ(g.WaitTime(5, 1), 0);
    EXPECT_TRUE(log.Contains("post failed, msgid:5 invalid!"));
    EXPECT_TRUE(log.Contains("waittime failed, msgid:5 invalid!"));
    EXPECT_EQ(g.AddEvent(5), 1);
    EXPECT_EQ(g.AddEvent(6), 1);
    EXPECT_EQ(g.Post(5), 1);
    EXPECT_EQ(g.WaitTime(6, 1), 0);
    EXPECT_EQ(g.WaitTime(5, 1000), 1);
}

namespace {

// Records the ids (header word 0) the priority worker processed; the first message is held
// until released, so the rings fill behind it.
struct PrioritySink {
    std::mutex mutex;
    std::vector<int> ids;
    CQvEvent entered;
    CQvEvent release;
    CQvEvent drained;
    size_t expect = 0;
    PrioritySink() {
        entered.Create();
        release.Create();
        drained.Create();
    }
    ~PrioritySink() {
        entered.Close();
        release.Close();
        drained.Close();
    }
    // The callback receives the header-led message; the id is header word 0.
    static int Process(unsigned char* msg, void* user) {
        auto* s = static_cast<PrioritySink*>(user);
        int id = 0;
        memcpy(&id, msg, 4);
        bool first;
        {
            std::lock_guard<std::mutex> lk(s->mutex);
            first = s->ids.empty();
            s->ids.push_back(id);
            if (s->ids.size() == s->expect) s->drained.Post();
        }
        // Only the first message blocks, with no time limit, so each test posts release before the
        // sink goes away.
        if (first) {
            s->entered.Post();
            s->release.Wait();
        }
        return 0;
    }
};

// Builds a zeroed header with the id at byte 0, the priority word at byte 12 and the data length
// (strlen) at byte 16; the default empty data gives length 0.
int PostPriority(CQvMessage& m, int id, uint32_t priority, const char* data = "") {
    unsigned char head[QV_MSG_HEADER_SIZE] = {};
    int32_t len = static_cast<int32_t>(strlen(data));
    memcpy(head, &id, 4);
    memcpy(head + 12, &priority, 4);
    memcpy(head + 16, &len, 4);
    return m.PostPackMessage(head, reinterpret_cast<const unsigned char*>(data));
}

}  // namespace

TEST(QvPriorityMessage, LowestRingFirstAndFullRingRefused) {
    LogCapture log;
    PrioritySink sink;
    CQvThreadProcessData mt(&PrioritySink::Process, &sink);
    // Message 1 is taken at once and held, so everything posted next waits in the rings.
    ASSERT_EQ(PostPriority(mt, 1, 2), 1);
    ASSERT_EQ(sink.entered.WaitTime(5000), 1);  // the worker holds message 1
    // Priorities above 3 (also a negative word) count as 3.
    EXPECT_EQ(PostPriority(mt, 10, 3, "abc"), 1);
    EXPECT_EQ(PostPriority(mt, 11, 7), 1);
    EXPECT_EQ(PostPriority(mt, 12, 0xFFFFFFFFu), 1);
    EXPECT_EQ(PostPriority(mt, 20, 2), 1);
    EXPECT_EQ(PostPriority(mt, 30, 1), 1);
    EXPECT_EQ(PostPriority(mt, 40, 0), 1);
    EXPECT_EQ(PostPriority(mt, 41, 0), 1);
    // Ring 3 holds 10, 11 and 12, the last two clamped there.
    EXPECT_EQ(mt.QueuedCount(3), 3);
    // Ring 1 takes 100 messages; the 101st is refused and the other rings still take theirs.
    for (int i = 1; i < CQvMessage::PRIORITY_RING_LEN; ++i) ASSERT_EQ(PostPriority(mt, 100 + i, 1), 1) << i;
    EXPECT_EQ(log.Count("PostPackMessage failed, Queue is already full!"), 0);
    EXPECT_EQ(PostPriority(mt, 999, 1), 0);
    EXPECT_EQ(log.Count("PostPackMessage failed, Queue is already full!"), 1);
    EXPECT_EQ(mt.QueuedCount(1), CQvMessage::PRIORITY_RING_LEN);
    // Ring 0 still accepts after ring 1 refused, so fullness is tracked per ring.
    EXPECT_EQ(PostPriority(mt, 42, 0), 1);

    // The held message comes first. Then ring 0, 1, 2 and 3 are drained in that order, each in
    // posting order, because everything was queued before release.
    std::vector<int> want = {1, 40, 41, 42, 30};
    for (int i = 1; i < CQvMessage::PRIORITY_RING_LEN; ++i) want.push_back(100 + i);
    for (int id : {20, 10, 11, 12}) want.push_back(id);
    // Set before release so drained fires only after every expected message has been processed.
    sink.expect = want.size();
    sink.release.Post();
    ASSERT_EQ(sink.drained.WaitTime(10000), 1);
    std::lock_guard<std::mutex> lk(sink.mutex);
    EXPECT_EQ(sink.ids, want);
}

TEST(QvPriorityMessage, RefusalsAndCloseFreeQueued) {
    LogCapture log;
    PrioritySink sink;
    auto* mt = new CQvThreadProcessData(&PrioritySink::Process, &sink);
    unsigned char head[QV_MSG_HEADER_SIZE] = {};
    int32_t len = 8;
    memcpy(head + 16, &len, 4);
    EXPECT_EQ(mt->PostPackMessage(head, nullptr), 0);  // a length without data
    len = -1;
    memcpy(head + 16, &len, 4);
    // A negative length is refused too, and each of the two refusals logs one line.
    EXPECT_EQ(mt->PostPackMessage(head, nullptr), 0);
    EXPECT_EQ(log.Count("PostPackMessage refused, invalid length:"), 2);
    // The constructor has already started the worker, so a further Create returns false and logs.
    EXPECT_FALSE(mt->Create());
    EXPECT_TRUE(log.Contains("CQvMessage::Create failed! is already running!"));

    ASSERT_EQ(PostPriority(*mt, 1, 0, "held"), 1);
    ASSERT_EQ(sink.entered.WaitTime(5000), 1);
    // Priorities 0 to 4 spread the messages over every ring, with 4 clamped to 3.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(PostPriority(*mt, 2 + i, uint32_t(i), "queued data"), 1);
    // The worker must be able to return from message 1 before Close proceeds.
    sink.release.Post();
    mt->Close();  // the queued blocks are freed unprocessed (leak-checked under ASan)
    mt->Close();
    // After Close a post is refused with a log line, unlike CQvThreadProcessData2, which refuses
    // silently.
    EXPECT_EQ(PostPriority(*mt, 9, 0), 0);
    EXPECT_TRUE(log.Contains("PostPackMessage failed, is already closed!"));
    delete mt;
}
