/*
 * Checks CQvEvent's counting of posts: a post made before any wait is kept for exactly one wait,
 * and an event never created refuses both waiting and posting and logs it.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "QvEvent.h"
#include "QvThread.h"

TEST(QvEvent, PostBeforeWaitIsKeptAndConsumedOnce) {
    CQvEvent ev;
    ASSERT_EQ(ev.Create(), 1);
    EXPECT_EQ(ev.Post(), 1);
    EXPECT_EQ(ev.WaitTime(1000), 1);
    EXPECT_EQ(ev.WaitTime(20), 0);
    ev.Close();
}

TEST(QvEvent, UncreatedEventNeitherWaitsNorPosts) {
    LogCapture log;
    CQvEvent ev;
    EXPECT_EQ(ev.WaitTime(5000), 0);
    EXPECT_EQ(ev.Post(), 0);
    EXPECT_TRUE(log.Contains("QvEvent:DefaultName post failed point is null!!"));
}
