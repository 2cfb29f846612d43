// The debug dump of the captured sound into "back.pcm" in a folder the user names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "PcmDump.h"
#include "TestFiles.h"

namespace {

std::vector<uint8_t> Chunk(uint8_t seed, size_t len = 4096) {
    std::vector<uint8_t> c(len);
    for (size_t i = 0; i < len; ++i) c[i] = (uint8_t)(seed + i);
    return c;
}

std::string Bytes(const std::vector<std::vector<uint8_t>>& chunks) {
    std::string s;
    for (const auto& c : chunks) s.append(c.begin(), c.end());
    return s;
}

}  // namespace

TEST(PcmDump, AppendsChunksToAFileCreatedAnewAtTheFirst) {
    const std::string dir = MakeTempDir("qvpcm");
    const auto a = Chunk(1), b = Chunk(2), c = Chunk(3, 100);
    {
        CPcmDump dump(dir);
        ASSERT_TRUE(dump.Enabled());
        EXPECT_EQ(dump.Path(), dir + "back.pcm");
        dump.Write(a.data(), (int)a.size());
        dump.Write(nullptr, 16);
        dump.Write(b.data(), 0);
        dump.Write(b.data(), -4);
        dump.Write(b.data(), (int)b.size());
        // Each chunk is in the file as soon as it is written.
        EXPECT_EQ(ReadText(dump.Path()), Bytes({a, b}));
    }
    // The next run's dump starts the file again; the folder may be named without its '/'.
    CPcmDump next(dir.substr(0, dir.size() - 1));
    EXPECT_EQ(next.Path(), dir + "back.pcm");
    next.Write(c.data(), (int)c.size());
    EXPECT_EQ(ReadText(next.Path()), Bytes({c}));

    CPcmDump off("");
    EXPECT_FALSE(off.Enabled());
    off.Write(a.data(), (int)a.size());  // nothing, nowhere
}

TEST(PcmDump, AFolderThatCannotTakeTheFileIsLoggedOnce) {
    LogCapture log;
    const std::string dir = MakeTempDir("qvpcm") + "missing/";
    CPcmDump dump(dir);
    const auto a = Chunk(1);
    for (int i = 0; i < 3; ++i) dump.Write(a.data(), (int)a.size());
    EXPECT_TRUE(WaitForLog(log, "The sound dump " + dir + "back.pcm cannot be created"));
    EXPECT_EQ(log.Count("g_hBackPcmOutfile == INVALID_HANDLE_VALUE"), 1);
    // Created later, the folder gets nothing: the dump gave up.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    dump.Write(a.data(), (int)a.size());
    EXPECT_TRUE(ReadText(dir + "back.pcm").empty());
    EXPECT_EQ(log.Count("g_hBackPcmOutfile == INVALID_HANDLE_VALUE"), 1);
}
