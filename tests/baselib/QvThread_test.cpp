/*
 * Tests the CQvThread lifecycle: Create takes a procedure, a stop callback and a user pointer, and
 * Close calls the stop, waits for the thread to end and allows another Create. Other tests cover
 * refused creates, name truncation, the forced path when the procedure ignores its stop, and a
 * Close made from the thread's own procedure. One test checks that a CQvEvent post made before the
 * wait is still seen by it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "LogCapture.h"
#include "QvThread.h"

namespace {

// Proc loops while run is set, waiting 5 ms per pass on an event nobody posts; stops counts the
// calls of either stop callback.
struct Worker {
    std::atomic<bool> run{true};
    std::atomic<int> stops{0};
    CQvEvent done;
    static int Proc(void* u) {
        auto* w = static_cast<Worker*>(u);
        while (w->run.load()) w->done.WaitTime(5);
        return 7;
    }
    static int ReturnAtOnce(void*) { return 0; }
    static int Stop(void* u) {
        auto* w = static_cast<Worker*>(u);
        w->stops.fetch_add(1);
        w->run.store(false);
        return 1;
    }
    static int IgnoreStop(void* u) {
        static_cast<Worker*>(u)->stops.fetch_add(1);
        return 1;
    }
};

}  // namespace

TEST(QvThread, CloseStopsACooperatingThreadAndAllowsRestart) {
    Worker w;
    w.done.Create();
    CQvThread th;
    th.SetName("Coop");
    // Create gives 1 on success and the thread runs until its stop clears run.
    ASSERT_EQ(th.Create(&Worker::Proc, &Worker::Stop, &w), 1);
    EXPECT_TRUE(th.IsRunning());
    EXPECT_EQ(th.Close(), 1);
    EXPECT_EQ(w.stops.load(), 1);
    EXPECT_FALSE(th.IsRunning());
    EXPECT_STREQ(th.GetName(), "Coop");

    // A procedure that returns at once: Close finds it stopped and still calls the stop.
    ASSERT_EQ(th.Create(&Worker::ReturnAtOnce, &Worker::Stop, &w), 1);
    // Close still calls the stop callback when the procedure has already returned.
    EXPECT_EQ(th.Close(), 1);
    EXPECT_EQ(w.stops.load(), 2);
    // A second Close without a new Create neither calls the stop nor fails.
    EXPECT_EQ(th.Close(), 1);  // never started again: nothing to do
    EXPECT_EQ(w.stops.load(), 2);
    w.done.Close();
}

TEST(QvThread, CreateRefusals) {
    LogCapture log;
    Worker w;
    w.done.Create();
    CQvThread th;
    th.SetName("Refused");
    EXPECT_EQ(th.Create(nullptr, &Worker::Stop, &w), 0);
    EXPECT_EQ(th.Create(&Worker::Proc, nullptr, &w), 0);
    // A null procedure or a null stop is refused with 0 and logs status 2 once per refusal.
    EXPECT_EQ(log.Count("CreateThread:Refused failed, status:2!"), 2);
    ASSERT_EQ(th.Create(&Worker::Proc, &Worker::Stop, &w), 1);
    // Create on a thread that is still running is refused with 0.
    EXPECT_EQ(th.Create(&Worker::Proc, &Worker::Stop, &w), 0);
    EXPECT_EQ(th.Close(), 1);
    w.done.Close();
}

TEST(QvThread, NameIsCutToSixtyThreeCharacters) {
    CQvThread th;
    EXPECT_STREQ(th.GetName(), "DefaultName");
    std::string longName(70, 'n');
    th.SetName(longName.c_str());
    // Names are cut to 63 characters, and a null name keeps the previous one.
    EXPECT_EQ(std::string(th.GetName()), longName.substr(0, 63));
    th.SetName(nullptr);
    EXPECT_EQ(std::string(th.GetName()), longName.substr(0, 63));
}

// Waits the full 8 x 200 ms once: a thread that ignores its stop is reported and joined.
TEST(QvThread, CloseOnThreadIgnoringStopLogsFatalAndJoins) {
    LogCapture log;
    Worker w;
    w.done.Create();
    CQvThread th;
    th.SetName("Deaf");
    ASSERT_EQ(th.Create(&Worker::Proc, &Worker::IgnoreStop, &w), 1);
    // The thread leaves only once the test lets it, after Close has given up waiting.
    std::thread release([&] {
        // Waits up to 60 s for the force-close log, then clears run so Proc ends and the join
        // inside Close can finish.
        WaitForLog(log, "Thread:Deaf force close is call", 1, 60000);
        w.run.store(false);
    });
    auto t0 = std::chrono::steady_clock::now();
    // On the forced path Close gives 0, though the thread is joined and no longer running
    // afterwards.
    EXPECT_EQ(th.Close(), 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    release.join();
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_EQ(w.stops.load(), 1);
    EXPECT_FALSE(th.IsRunning());
    EXPECT_EQ(log.Count("Thread:Deaf force close is call,force the running thread out!"), 1);
    w.done.Close();
}

TEST(QvEvent, WaitKeepsAPostMadeBeforeItAcrossThreads) {
    CQvEvent ev;
    ASSERT_EQ(ev.Create(), 1);
    std::atomic<int> got{-1};
    // Whether the waiter starts before or after Post, WaitTime gives 1, because the post is kept
    // until a wait consumes it.
    std::thread waiter([&] { got = ev.WaitTime(5000); });
    EXPECT_EQ(ev.Post(), 1);
    waiter.join();
    EXPECT_EQ(got.load(), 1);
    // One wait consumes the post, so an immediate second wait gives 0.
    EXPECT_EQ(ev.WaitTime(0), 0);
    ev.Close();
}

namespace {
struct SelfCloser {
    CQvThread th;
    std::atomic<int> result{-1};
    static int Proc(void* u) {
        auto* s = static_cast<SelfCloser*>(u);
        // Close called from the thread's own procedure gives 0 and detaches the thread instead of
        // joining itself.
        s->result = s->th.Close();
        return 0;
    }
    static int Stop(void*) { return 1; }
};
}  // namespace

TEST(QvThread, CloseFromItsOwnThreadDoesNotWaitForItself) {
    LogCapture log;
    // Static: the detached procedure still finishes on the object after Close returns.
    static SelfCloser* s = new SelfCloser;
    s->th.SetName("Self");
    ASSERT_EQ(s->th.Create(&SelfCloser::Proc, &SelfCloser::Stop, s), 1);
    // Polls for up to 2000 ms until the procedure has stored Close's result.
    EXPECT_TRUE(WaitFor([] { return s->result.load() >= 0; }, 2000));
    EXPECT_EQ(s->result.load(), 0);
    EXPECT_TRUE(log.Contains("Thread:Self is closed by itself, detach it!"));
    // The self-close path neither waits for the thread nor takes the force-close branch.
    EXPECT_FALSE(log.Contains("force close"));
}
