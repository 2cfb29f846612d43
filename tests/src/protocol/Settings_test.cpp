/*
 * Tests how the client reads its ini settings and keeps its history list. Each fixture test gets a
 * fresh directory from mkdtemp in SetUp, and TearDown deletes it. Load writes a [Config] section
 * holding the given lines and reads it back into a ClientSettings. Read and HasLine look at the
 * file as the code left it. The tests cover defaults, range fall-backs, FEC rules, address checks,
 * how bad bytes are logged, the ts directory, history order, limits and clearing, and files
 * written by other editors.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ClientSettings.h"
#include "LogCapture.h"

namespace {

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array. Each
        // test gets its own directory, so files from one test never reach another.
        char tmpl[] = "/tmp/qvsettingsXXXXXX";
        m_dir = mkdtemp(tmpl);
        m_path = m_dir + "/app.ini";
    }
    void TearDown() override {
        // The single quotes keep the path as one argument. The command removes the directory and
        // everything tests made in it, including the ts/ directory. A non-zero exit fails the
        // test.
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The stream is a temporary, so it truncates the file and closes at the end of the statement.
    // The text is therefore flushed before any later read.
    void Write(const std::string& text) { std::ofstream(m_path) << text; }
    std::string Read() {
        std::ifstream f(m_path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The return value of ReadClientSettings is ignored. The result is whatever the call leaves in
    // s.
    ClientSettings Load(const std::string& config) {
        Write("[Config]\n" + config);
        ClientSettings s;
        ReadClientSettings(m_path.c_str(), &s);
        return s;
    }
    // True when the file holds exactly this line (whatever its line end).
    // A line of the file, whatever its line end (CR LF, LF or CR).
    bool HasLine(const std::string& line) {
        // Turning every CR into LF makes a CR LF ending read as a line followed by an empty line.
        // An empty line never matches a non-empty one, so all three endings compare alike.
        std::string text = Read();
        for (char& c : text)
            if (c == '\r') c = '\n';
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (l == line) return true;
        return false;
    }
    std::string m_dir, m_path;
};

TEST_F(SettingsFile, MissingFileGivesEveryDefault) {
    ClientSettings s;
    ReadClientSettings((m_dir + "/none.ini").c_str(), &s);
    EXPECT_EQ(s.video.nWidth, 320);
    EXPECT_EQ(s.video.nHeight, 240);
    EXPECT_EQ(s.video.nBitRate, 150);
    EXPECT_EQ(s.video.nFrameRate, 30);
    EXPECT_EQ(s.video.nQuality, 1);
    EXPECT_EQ(s.video.nHardware, 1);
    EXPECT_EQ(s.trans.nFecMethod, FEC_METHOD_FIX);
    EXPECT_EQ(s.trans.nFecRatio, 30);
    EXPECT_EQ(s.trans.nFecGroup, 28);
    EXPECT_EQ(s.trans.bNack, 0);
    EXPECT_EQ(s.bCaptureUpStream, 0);
    EXPECT_STREQ(s.szRemoteIp, "");
}

TEST_F(SettingsFile, RangesAndFallBacks) {
    // field is a pointer to a member of VideoEncodeParams, so one loop checks any field through
    // s.video.*field. Worked examples: width 175 (just below 176) falls back to 320 while 176
    // stays; quality outside 0..7 is clamped (9 gives 7, -3 gives 0) rather than reset.
    struct Case {
        const char* line;
        int32_t VideoEncodeParams::*field;
        int want;
    } cases[] = {
        {"VideoTransWidth=175", &VideoEncodeParams::nWidth, 320},
        {"VideoTransWidth=1920", &VideoEncodeParams::nWidth, 1920},
        {"VideoTransWidth=176", &VideoEncodeParams::nWidth, 176},
        {"VideoTransWidth=", &VideoEncodeParams::nWidth, 320},  // empty reads 0: invalid
        {"VideoTransHeight=1081", &VideoEncodeParams::nHeight, 240},
        {"VideoTransHeight=144", &VideoEncodeParams::nHeight, 144},
        {"VideoBitrate=49", &VideoEncodeParams::nBitRate, 150},
        {"VideoBitrate=8000", &VideoEncodeParams::nBitRate, 8000},
        {"ViceFrameRate=0", &VideoEncodeParams::nFrameRate, 30},
        {"ViceFrameRate=15", &VideoEncodeParams::nFrameRate, 15},
        {"EncodeQualityLevel0to7=9", &VideoEncodeParams::nQuality, 7},
        {"EncodeQualityLevel0to7=-3", &VideoEncodeParams::nQuality, 0},
        {"HWEnable=5", &VideoEncodeParams::nHardware, 1},
        {"HWEnable=0", &VideoEncodeParams::nHardware, 0},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps one case's messages out of the next.
        LogCapture log;
        ClientSettings s = Load(std::string(c.line) + "\n");
        EXPECT_EQ(s.video.*c.field, c.want) << c.line;
    }
    // The fall-back message names the key, the rejected value and the default used.
    LogCapture log;
    Load("VideoTransWidth=175\n");
    EXPECT_TRUE(log.Contains("VideoTransWidth:175 in ini file is invalid, use default:320!!!!!"));
}

TEST_F(SettingsFile, FecMethodFollowsTheRatio) {
    // Worked cases: ratio 0 with FecEnable=1 picks the automatic method with ratio 30. Ratio 5 is
    // raised to 10, while 150 and -1 both give 100. FecEnable=0 forces ratio 0 whatever the ratio
    // says. Group 100 or -2 gives 76, and group 4 gives 8.
    struct Case {
        const char* lines;
        int method, ratio, group;
    } cases[] = {
        {"FecRedunRatio=0\nFecEnable=1\n", FEC_METHOD_AUTO, 30, 28},
        {"FecRedunRatio=5\n", FEC_METHOD_FIX, 10, 28},
        {"FecRedunRatio=150\n", FEC_METHOD_FIX, 100, 28},
        {"FecRedunRatio=-1\n", FEC_METHOD_FIX, 100, 28},
        {"FecRedunRatio=0\nFecEnable=0\n", FEC_METHOD_FIX, 0, 28},
        {"FecRedunRatio=50\nFecEnable=0\n", FEC_METHOD_FIX, 0, 28},
        {"FecGroupSize=100\n", FEC_METHOD_FIX, 30, 76},
        {"FecGroupSize=4\n", FEC_METHOD_FIX, 30, 8},
        {"FecGroupSize=-2\n", FEC_METHOD_FIX, 30, 76},
    };
    for (const auto& c : cases) {
        ClientSettings s = Load(c.lines);
        EXPECT_EQ(s.trans.nFecMethod, c.method) << c.lines;
        EXPECT_EQ(s.trans.nFecRatio, c.ratio) << c.lines;
        EXPECT_EQ(s.trans.nFecGroup, c.group) << c.lines;
    }
    // Any non-zero nack value reads as 1.
    EXPECT_EQ(Load("FecEnableNack=3\n").trans.bNack, 1);
}

TEST_F(SettingsFile, RemoteAddressMustBeCanonical) {
    EXPECT_STREQ(Load("RemoteIpAddr=192.168.1.10\n").szRemoteIp, "192.168.1.10");
    LogCapture log;
    EXPECT_STREQ(Load("RemoteIpAddr=192.168.001.10\n").szRemoteIp, "");
    EXPECT_TRUE(log.Contains("Remote Ipaddr form ini file :192.168.001.10 is invalid!"));
    // A 100-digit value is refused too, leaving the field empty.
    EXPECT_STREQ(Load("RemoteIpAddr=" + std::string(100, '1') + "\n").szRemoteIp, "");
}

TEST_F(SettingsFile, GarbageFromTheFileIsLoggedSpelledOutOnOneLine) {
    LogCapture log;
    ClientSettings s = Load(std::string("RemoteIpAddr=1.2\x1B[2J\x01\xFF\n"
                                        "\x02\x7F line of noise \xC0\n"
                                        "VideoTransWidth=99\n"
                                        "ViceFrameRate=30\n"));
    EXPECT_STREQ(s.szRemoteIp, "");
    // Each control or high byte is logged as a backslash, x and two upper-case hex digits. The
    // whole line stays readable, followed by the source suffix in brackets.
    EXPECT_TRUE(log.Contains("Remote Ipaddr form ini file :1.2\\x1B[2J\\x01\\xFF is invalid! [ClientSettings:"));
    EXPECT_TRUE(log.Contains("entry is invalid:\\x02\\x7F line of noise \\xC0 [QvIniFile:"));
    // The statements' own texts end where the file suffix begins: no stray line end.
    EXPECT_TRUE(log.Contains("in ini file is invalid, use default:320!!!!! [ClientSettings:"));
    EXPECT_TRUE(log.Contains("FrameRate:30! [ClientSettings:"));
    // This is the check that the escaping holds everywhere: no captured line may contain a byte
    // below 0x20 or 0x7F.
    for (const auto& line : log.Lines())
        for (unsigned char c : line) ASSERT_FALSE(c < 0x20 || c == 0x7F) << line;
}

TEST_F(SettingsFile, CaptureUpStreamPreparesTheTsDirectory) {
    // Any non-zero CaptureUpStream reads as 1. szTsDir is then the ini file's directory plus /ts/,
    // and that directory must exist.
    ClientSettings s = Load("CaptureUpStream=2\n");
    EXPECT_EQ(s.bCaptureUpStream, 1);
    EXPECT_EQ(std::string(s.szTsDir), m_dir + "/ts/");
    struct stat st {};
    EXPECT_EQ(stat(s.szTsDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(SettingsFile, HistoryNewestFirstWithoutDuplicates) {
    Write("[History]\nCount=3\nHis_1=aaaaaa\nHis_2=bbbbbb\nHis_3=cccccc\n");
    // Saving cccccc, already third, moves it to the front with no duplicate. Saving dddddd then
    // prepends it. An empty code is refused with false.
    ASSERT_TRUE(HistorySave(m_path.c_str(), "cccccc"));
    EXPECT_EQ(HistoryLoad(m_path.c_str()), (std::vector<std::string>{"cccccc", "aaaaaa", "bbbbbb"}));
    ASSERT_TRUE(HistorySave(m_path.c_str(), "dddddd"));
    EXPECT_EQ(HistoryLoad(m_path.c_str()), (std::vector<std::string>{"dddddd", "cccccc", "aaaaaa", "bbbbbb"}));
    EXPECT_FALSE(HistorySave(m_path.c_str(), ""));
}

TEST_F(SettingsFile, HistoryKeepsAtMostEleven) {
    std::string text = "[History]\nCount=12\n";
    for (int i = 1; i <= 12; ++i) text += "His_" + std::to_string(i) + "=code" + std::to_string(i) + "\n";
    Write(text);
    // Twelve stored entries plus new are cut to eleven: new, then code1 to code10. Count becomes
    // 11, and His_12 stays in the file but is never read.
    ASSERT_TRUE(HistorySave(m_path.c_str(), "new"));
    auto list = HistoryLoad(m_path.c_str());
    ASSERT_EQ(list.size(), 11u);
    EXPECT_EQ(list.front(), "new");
    EXPECT_EQ(list.back(), "code10");
    EXPECT_TRUE(HasLine("Count=11"));
    EXPECT_TRUE(HasLine("His_12=code12"));  // left unread in the file
}

TEST_F(SettingsFile, ClearLeavesEmptyKeysAndCountZero) {
    Write("[Config]\nVideoBitrate=300\n[History]\nCount=2\nHis_1=a\nHis_2=b\n");
    // Clearing empties each His_ key and sets Count=0. The [Config] section is left as it was.
    ASSERT_TRUE(HistoryClear(m_path.c_str()));
    EXPECT_TRUE(HasLine("His_1="));
    EXPECT_TRUE(HasLine("His_2="));
    EXPECT_TRUE(HasLine("Count=0"));
    EXPECT_TRUE(HasLine("VideoBitrate=300"));
    EXPECT_TRUE(HistoryLoad(m_path.c_str()).empty());
}

TEST_F(SettingsFile, HistoryLoadsOnlyTheEntriesThatExist) {
    // Loading reads entries by index up to Count and stops at the first missing key. With
    // Count=2147483647 only His_1..His_3 exist, so three come back. In the second case His_4 is
    // missing, so His_5 is never reached, and the empty His_2 is kept as "". A negative or absent
    // Count gives nothing.
    struct Case {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {"[History]\nCount=2147483647\nHis_1=a\nHis_2=b\nHis_3=c\n", {"a", "b", "c"}},
        {"[History]\nCount=4\nHis_1=a\nHis_3=c\nHis_2=\nHis_03=x\nHis_5=e\n", {"a", "", "c"}},
        {"[History]\nCount=-4\nHis_1=a\n", {}},
        {"[History]\nHis_1=a\n", {}},
    };
    for (const auto& c : cases) {
        Write(c.text);
        EXPECT_EQ(HistoryLoad(m_path.c_str()), c.want) << c.text;
    }
    Write("[History]\nCount=2147483647\nHis_1=a\nHis_2=b\n");
    // A huge Count does not stop duplicate removal: saving b yields b, a.
    ASSERT_TRUE(HistorySave(m_path.c_str(), "b"));
    EXPECT_EQ(HistoryLoad(m_path.c_str()), (std::vector<std::string>{"b", "a"}));
    Write("[History]\nCount=2147483647\nHis_1=a\n");
    ASSERT_TRUE(HistoryClear(m_path.c_str()));
    EXPECT_TRUE(HistoryLoad(m_path.c_str()).empty());
    // With a huge Count, clearing empties only the keys that exist.
    EXPECT_FALSE(HasLine("His_2="));  // nothing made up for keys that never were
}

TEST_F(SettingsFile, ForeignFormsReadAndSurviveAHistorySave) {
    // As a Windows editor leaves it (mark, CR line ends, indented header), with lines the
    // program does not know.
    const std::string text =
        "\xEF\xBB\xBF; settings of the caster\r"
        "  [Config]\r"
        "VideoTransWidth=1280\r"
        "VideoTransHeight=720\r"
        "VideoBitrate=2000\r"
        "ViceFrameRate=25\r"
        "FecEnableNack=1\r"
        "a line someone typed\r"
        " [History]\r"
        "Count=1\r"
        "His_1=abcdef\r";
    // The file has a byte-order mark, CR line ends, indented section headers, a comment and an
    // unknown line. The values must still be read.
    Write(text);
    ClientSettings s;
    ReadClientSettings(m_path.c_str(), &s);
    EXPECT_EQ(s.video.nWidth, 1280);
    EXPECT_EQ(s.video.nHeight, 720);
    EXPECT_EQ(s.video.nBitRate, 2000);
    EXPECT_EQ(s.video.nFrameRate, 25);
    EXPECT_EQ(s.trans.bNack, 1);
    EXPECT_EQ(HistoryLoad(m_path.c_str()), std::vector<std::string>{"abcdef"});

    // The save must keep the config values and the unknown line while rewriting the history:
    // ghijkl first, abcdef second, Count=2.
    ASSERT_TRUE(HistorySave(m_path.c_str(), "ghijkl"));
    ClientSettings after;
    ReadClientSettings(m_path.c_str(), &after);
    // memcmp compares the whole video struct byte for byte, padding included.
    EXPECT_EQ(memcmp(&after.video, &s.video, sizeof(s.video)), 0);
    EXPECT_EQ(after.trans.bNack, 1);
    for (const char* line : {"VideoTransWidth=1280", "VideoTransHeight=720", "VideoBitrate=2000", "ViceFrameRate=25",
                             "FecEnableNack=1", "a line someone typed", "His_1=ghijkl", "His_2=abcdef", "Count=2"})
        EXPECT_TRUE(HasLine(line)) << line;
}

TEST_F(SettingsFile, SaveWithoutAFileCreatesIt) {
    // The file must not exist yet, so the save below is what creates it.
    ASSERT_NE(access(m_path.c_str(), F_OK), 0);
    ASSERT_TRUE(HistorySave(m_path.c_str(), "abcdef"));
    EXPECT_EQ(HistoryLoad(m_path.c_str()), std::vector<std::string>{"abcdef"});
}

TEST(ScreenCapture, AvailabilityIsReportedInTheLog) {
    LogCapture log;
    // The expected message depends on the result, so the test passes whether or not screen capture
    // is available.
    bool ok = RegisterScreenCaptureDll();
    EXPECT_TRUE(log.Contains(ok ? "Registry Dll:x11grab success!" : "Registry Dll:x11grab failed!"));
}

}  // namespace
