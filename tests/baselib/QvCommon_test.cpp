#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "LogCapture.h"
#include "QvCommon.h"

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

namespace {
uint32_t g_fakeNow = 0;
uint32_t g_slept = 0;
uint32_t FakeTick(void*) { return g_fakeNow; }
void FakeSleep(uint32_t ms, void*) { g_slept += ms; g_fakeNow += ms; }
}  // namespace

TEST(QvCommon, ClockHooksAndUnsignedWrap) {
    g_fakeNow = 0xFFFFFF00u;
    QvSetClockHooks(&FakeTick, &FakeSleep, nullptr);
    uint32_t start = QvGetTickCount();
    QvSleep(0x200);
    EXPECT_EQ(g_slept, 0x200u);
    EXPECT_EQ(QvGetTickCount() - start, 0x200u);  // across the 32-bit wrap
    QvSetClockHooks(nullptr, nullptr, nullptr);
    uint32_t a = QvGetTickCount();
    uint32_t b = QvGetTickCount();
    EXPECT_LT(b - a, 1000u);
}

TEST(QvCommon, LocalTimeIsTheCurrentInstant) {
    time_t sec = 0;
    int ms = -1;
    time_t before = time(nullptr);
    QvGetLocalTime(&sec, &ms);
    time_t after = time(nullptr);
    EXPECT_GE(sec, before);
    EXPECT_LE(sec, after);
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
        QvSetModulePathForTest(c.exe);
        EXPECT_STREQ(QvGetModuleDir(buf), c.dir) << c.exe;
        EXPECT_STREQ(QvGetSettingsPath(buf), c.ini) << c.exe;
    }
    std::string deep = "/" + std::string(300, 'd') + "/caster";
    QvSetModulePathForTest(deep.c_str());
    EXPECT_STREQ(QvGetSettingsPath(buf), "");  // never a cut path naming another file
    QvSetModulePathForTest(nullptr);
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
