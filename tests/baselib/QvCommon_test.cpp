#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "LogCapture.h"
#include "QvClock.h"
#include "QvCommon.h"
#include "SimClock.h"

TEST(QvCommon, LocksAreReentrantAndNullSafe) {
    QvCriticalSection* cs = QvCreateLock();
    {
        CQvMutex outer(cs);
        CQvMutex inner(cs);  // the holder may enter again
        CQvMutex none(nullptr);
    }
    // Another thread can take it once both guards are gone.
    std::thread([cs] { CQvMutex g(cs); }).join();
    QvDestroyLock(cs);
    EXPECT_EQ(cs, nullptr);
    QvDestroyLock(cs);

    CQvMutexX x;
    EXPECT_TRUE(x.Lock());
    EXPECT_TRUE(x.Lock());
    EXPECT_TRUE(x.Unlock());
    EXPECT_TRUE(x.Unlock());
    x.Destroy();
    EXPECT_FALSE(x.Lock());
    EXPECT_FALSE(x.Unlock());
}

// The clock objects are given: the machine's reads QvGetTickCount and waits on the event in
// real time; a simulated one measures across the 32-bit wrap and ends a wait only when a post
// comes or the clock has been moved on by the wait's length.
TEST(QvCommon, ClockHooksAndUnsignedWrap) {
    IQvClock& real = QvClockOr(nullptr);
    EXPECT_EQ(&real, &QvRealClock());
    const uint32_t before = QvGetTickCount();
    const uint32_t now = real.NowMs();
    const uint32_t after = QvGetTickCount();
    EXPECT_LE(now - before, after - before);
    EXPECT_LT(after - before, 1000u);
    CQvEvent ev;
    ev.Create();
    ev.Post();
    EXPECT_EQ(real.WaitMs(ev, 60000), 1);
    EXPECT_EQ(real.WaitMs(ev, 1), 0);

    SimClock sim(0xFFFFFF00u);
    EXPECT_EQ(&QvClockOr(&sim), &sim);
    const uint32_t start = sim.NowMs();
    sim.Advance(0x200);
    EXPECT_EQ(sim.NowMs(), 0x100u);
    EXPECT_EQ(sim.NowMs() - start, 0x200u);
    ev.Post();
    EXPECT_EQ(sim.WaitMs(ev, 60000), 1) << "a post ends the wait without the clock moving";
    std::atomic<bool> done{false};
    std::thread mover([&] {
        while (!done.load()) {
            sim.Advance(1);
            std::this_thread::yield();
        }
    });
    const uint32_t waitStart = sim.NowMs();
    EXPECT_EQ(sim.WaitMs(ev, 300), 0);
    EXPECT_GE(sim.NowMs() - waitStart, 300u);
    done.store(true);
    mover.join();
}

// A simulated clock is moved on by one thread while others read it and wait on it: every
// reader sees it rise by whole steps, never a torn value, and the waits end.
TEST(QvCommon, ClockHooksChangeWhileOtherThreadsReadTheClock) {
    SimClock sim(0xFFFFF000u);
    constexpr uint32_t kSteps = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            uint32_t last = sim.NowMs();
            while (!done.load()) {
                const uint32_t t = sim.NowMs();
                if (t - last > kSteps) wrong.fetch_add(1);
                last = t;
            }
        });
    }
    CQvEvent ev;
    ev.Create();
    std::thread waiter([&] {
        while (!done.load()) sim.WaitMs(ev, 50);
    });
    for (uint32_t i = 0; i < kSteps; ++i) sim.Advance(1);
    done.store(true);
    ev.Post();  // a wait begun after the last step ends on it
    for (auto& t : readers) t.join();
    waiter.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(sim.NowMs(), 0xFFFFF000u + kSteps);
}

TEST(QvCommon, LocalTimeIsTheCurrentInstant) {
    time_t sec = 0;
    int ms = -1;
    // The precise clock, not time(): time() may read a coarser clock that lags behind.
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    QvGetLocalTime(&sec, &ms);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(sec, before.tv_sec);
    EXPECT_LE(sec, after.tv_sec);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
}

TEST(QvCommon, InSummerLocalTimeIsNotAnHourOff) {
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    // A zone that keeps daylight-saving time all year, so the test bites in any season.
    setenv("TZ", "XST-1XDT-2,J1/0,J365/25", 1);
    tzset();
    time_t sec = 0;
    int ms = 0;
    QvGetLocalTime(&sec, &ms);
    EXPECT_LE(std::llabs(static_cast<long long>(sec - time(nullptr))), 1);
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST(QvCommon, ModuleDirAndSettingsPath) {
    struct Case {
        const char* exe;
        const char* dir;
        const char* ini;
    } cases[] = {
        {"/opt/app/bin/caster", "/opt/app/bin/", "/opt/app/bin/caster.ini"},
        {"/opt/app/bin/caster.exe", "/opt/app/bin/", "/opt/app/bin/caster.ini"},
        {"/opt/my.app/bin/caster", "/opt/my.app/bin/", "/opt/my.app/bin/caster.ini"},
        {"/opt/app/.hidden", "/opt/app/", "/opt/app/.hidden.ini"},
        {"caster", "", "caster.ini"},
    };
    char buf[260];
    for (const auto& c : cases) {
        EXPECT_STREQ(QvGetModuleDir(buf, c.exe), c.dir) << c.exe;
        EXPECT_STREQ(QvGetSettingsPath(buf, c.exe), c.ini) << c.exe;
    }
    std::string deep = "/" + std::string(300, 'd') + "/caster";
    EXPECT_STREQ(QvGetSettingsPath(buf, deep.c_str()), "");  // never a cut path naming another file
    EXPECT_EQ(QvGetModuleDir(buf)[strlen(buf) - 1], '/');
}

TEST(QvCommon, CreateDirCases) {
    LogCapture log;
    char tmpl[] = "/tmp/qvdirXXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string file = root + "/plain";
    fclose(fopen(file.c_str(), "w"));
    EXPECT_EQ(QvCreateDir(file.c_str()), 1);  // exists (as a file): nothing created
    EXPECT_EQ(QvCreateDir((root + "/one").c_str()), 1);
    struct stat st {};
    EXPECT_EQ(stat((root + "/one").c_str(), &st), 0);
    EXPECT_EQ(QvCreateDir((root + "/missing/two").c_str()), 0);
    EXPECT_TRUE(log.Contains("Create Dir:" + root + "/missing/two failed, error:"));
    EXPECT_EQ(Qv_CreateRecursionDir((root + "/a/b/c").c_str()), 1);
    EXPECT_EQ(stat((root + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Qv_CreateRecursionDir(nullptr), 0);
    EXPECT_EQ(Qv_CreateRecursionDir(""), 0);
    EXPECT_TRUE(log.Contains("Qv_CreateRecursionDir failed point null!"));
    EXPECT_TRUE(log.Contains("Qv_CreateRecursionDir failed path invalid!"));
}

TEST(QvCommon, RandomPublishedSequenceForSeedOne) {
    QvSrandom(1);
    const int32_t expected[] = {2078917053, 143302914, 1027100827, 1953210302, 755253631, 2002600785};
    for (int32_t e : expected) EXPECT_EQ(QvRandom(), e);
    QvSrandom(1);
    uint32_t d1 = static_cast<uint32_t>(expected[0]);
    uint32_t d2 = static_cast<uint32_t>(expected[1]);
    EXPECT_EQ(QvRandom32(), (((d1 >> 8) & 0xFFFFu) << 16) | ((d2 >> 8) & 0xFFFFu));
}

TEST(QvCommon, GeneratorStateSizes) {
    alignas(4) char small[4];
    EXPECT_EQ(QvInitState(1, small, sizeof(small)), nullptr);
    // A 128-byte state is type 3, the default: seed 1 gives the same sequence.
    alignas(4) char own[128];
    char* old = QvInitState(1, own, sizeof(own));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(QvRandom(), 2078917053);
    // Type 0 (8 bytes) is the plain congruential generator.
    alignas(4) char tiny[8];
    char* prev = QvInitState(5, tiny, sizeof(tiny));
    EXPECT_EQ(prev, own);
    EXPECT_EQ(QvRandom(), static_cast<int32_t>((1103515245u * 5u + 12345u) & 0x7fffffffu));
    // Back to the 128-byte state: it goes on where it stopped.
    QvSetState(own);
    EXPECT_EQ(QvRandom(), 143302914);
    QvSetState(old);
    QvSrandom(1);
    EXPECT_EQ(QvRandom(), 2078917053);
}

TEST(QvCommon, SmallHelpers) {
    char buf[64];
    EXPECT_EQ(QvGetLibVersion(), 2018053001);
    EXPECT_STREQ(QvAddrToText(0xC0A8010Au, buf), "192.168.1.10");
    EXPECT_EQ(QvTextToAddr("192.168.1.10"), 0xC0A8010Au);
    EXPECT_EQ(QvTextToAddr("300.1.1.1"), 0x2C010101u);  // each value cut to a byte

    time_t sec = 0;
    int ms = 0;
    ASSERT_EQ(QvTextToTime("2026-07-15 13:45:30:250", &sec, &ms), 1);
    EXPECT_EQ(ms, 250);
    EXPECT_STREQ(QvTimeToText(sec, ms, buf), "2026-07-15 13:45:30:250");
    EXPECT_STREQ(QvTimeToDateText(sec, buf), "2026-07-15");
    EXPECT_EQ(QvTextToTime("garbage", &sec, &ms), 0);
    time_t now = time(nullptr);
    EXPECT_NEAR(static_cast<double>(QvMillisUntil(now + 10, 0)), 10000.0, 1500.0);
    size_t nowLen = strlen(QvGetNowText(buf));  // the millisecond field has 2 or 3 digits
    EXPECT_TRUE(nowLen == 22u || nowLen == 23u) << buf;
    EXPECT_EQ(strlen(QvGetTodayText(buf)), 10u);

    unsigned char* m = QvCreateMsg(5, 7, true);
    ASSERT_NE(m, nullptr);
    uint16_t code;
    memcpy(&code, m + 8, 2);
    EXPECT_EQ(code, 10007);
    m[QV_MSG_HEADER_SIZE + 4] = 0x33;
    unsigned char* c = QvCopyMsg(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(memcmp(c, m, QV_MSG_HEADER_SIZE + 5), 0);
    QvFreeMsg(c);
    QvFreeMsg(m);
    EXPECT_EQ(QvCreateMsg(-1, 1, false), nullptr);
    QvFreeMsg(QvCreateBigMsg(3, false));
    QvFreeMsg(nullptr);

    EXPECT_TRUE(QvIsDirectory("/tmp"));
    EXPECT_FALSE(QvIsDirectory("/nonexistent-qv"));
    timeval tv{};
    int west = 1, dst = -1;
    EXPECT_EQ(QvGetTimeOfDay(&tv, &west, &dst), 0);
    EXPECT_NEAR(static_cast<double>(tv.tv_sec), static_cast<double>(time(nullptr)), 2.0);
    EXPECT_TRUE(dst == 0 || dst == 1);
}
