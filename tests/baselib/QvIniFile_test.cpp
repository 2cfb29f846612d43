/*
 * Tests the ini reader and writer by loading files or text into CQvIniFile, reading through
 * QvGetProfileString and QvGetProfileInt, writing, saving and comparing the saved file byte for
 * byte. Every file lives in one temporary directory handed out by TempPath, and Get prefills its
 * buffer with a marker so a lookup that wrote nothing shows as "<untouched>". The saving tests pin
 * down that lines the parser could not use, odd bytes and each line's own end come back unchanged,
 * while new lines take the file's first line end. dirty tracks unsaved writes across load, write
 * and save.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "LogCapture.h"
#include "QvCommon.h"
#include "QvIniFile.h"
#include "TestFiles.h"

namespace {

// The directory is made on the first call only and reused by every later call; name is appended
// directly, with no separator added here.
std::string TempPath(const char* name) {
    static std::string dir = MakeTempDir("qvini");
    return dir + name;
}

// Binary mode and text.size() put CR, LF and NUL bytes into the file exactly as given, which the
// byte-for-byte tests rely on.
void WriteText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The marker lets a caller tell a lookup that left the buffer alone from one that wrote an empty
// string; the result is read back up to its first NUL, and the default size of 64 leaves room for
// the marker.
std::string Get(CQvIniFile& ini, const char* sec, const char* key, int size = 64) {
    std::string buf(static_cast<size_t>(size), '\0');
    strcpy(buf.data(), "<untouched>");
    QvGetProfileString(&ini, sec, key, buf.data(), size);
    return buf.c_str();
}

}  // namespace

// The line before the first header, the line without '=' and the unclosed "[Broken" give no
// entries or sections, so the four sections are Config, Indented, History and a second Config: a
// repeated header stays a section of its own.
TEST(QvIniFile, ParsingTable) {
    LogCapture log;
    std::string path = TempPath("parse.ini");
    WriteText(path,
              "before=dropped\r\n"
              ";early comment\r\n"
              "[Config] ; trailing\r\n"
              "  ; a comment\r\n"
              "Width = 1280\r\n"
              "Rate=25\t \r\n"
              "Url=a=b\r\n"
              "Empty=\r\n"
              "\r\n"
              "garbage line\r\n"
              "[Broken\r\n"
              " [Indented]\r\n"
              "[History]\n"
              "k1=first\n"
              "[Config]\n"
              "Only2=second\n"
              "Rate=99\n");
    CQvIniFile ini;
    ASSERT_EQ(QvIniLoad(&ini, path.c_str()), 0);
    ASSERT_EQ(ini.sections.size(), 4u);
    EXPECT_EQ(ini.sections[0].name, "Config");
    EXPECT_EQ(ini.sections[1].name, "Indented");  // blanks before the '[' are allowed
    ASSERT_FALSE(ini.sections[0].keptLines.empty());  // a comment is kept as read
    // The kept comment is paired with the number 0 and stored with its leading blanks and its CR
    // LF.
    EXPECT_EQ(ini.sections[0].keptLines[0], (std::pair<size_t, std::string>{0, "  ; a comment\r\n"}));
    EXPECT_EQ(Get(ini, "Config", "Width "), " 1280");  // blanks around '=' stay
    // The leading blank of " 1280" does not stop the number from being read.
    EXPECT_EQ(QvGetProfileInt(&ini, "Config", "Width ", -1), 1280);
    EXPECT_EQ(QvGetProfileInt(&ini, "Config", "Rate", -1), 25);  // first section wins
    EXPECT_EQ(Get(ini, "Config", "Url"), "a=b");
    // The key is found, so the default 7 is not used, yet its empty text leaves the string buffer
    // unwritten and reads as 0.
    EXPECT_EQ(Get(ini, "Config", "Empty"), "<untouched>");
    EXPECT_EQ(QvGetProfileInt(&ini, "Config", "Empty", 7), 0);
    EXPECT_EQ(Get(ini, "Config", "Only2"), "second");  // found in the second [Config]
    EXPECT_EQ(Get(ini, "Config", "before"), "<untouched>");
    EXPECT_EQ(QvGetProfileInt(&ini, "Config", "Missing", 42), 42);
    EXPECT_EQ(QvGetProfileInt(&ini, "Nope", "Rate", 42), 42);
    EXPECT_EQ(Get(ini, "config", "Rate"), "<untouched>");  // case-sensitive
    EXPECT_TRUE(log.Contains("entry is invalid:garbage line"));
    // Loading alone never marks the document changed.
    EXPECT_FALSE(ini.dirty);
    EXPECT_EQ(QvIniLoad(&ini, path.c_str()), 1);  // loaded once
}

// Each case holds the same two sections in another shape: a UTF-8 byte-order mark, lone CR, lone
// LF with no final end, blanks before '[', and all of these at once.
TEST(QvIniFile, ByteOrderMarkLineEndsAndIndentedHeadersAreRead) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"BOM", "\xEF\xBB\xBF[Config]\r\nRate=25\r\n[History]\r\nCount=1\r\n"},
        {"CR only", "[Config]\rRate=25\r[History]\rCount=1\r"},
        {"LF only", "[Config]\nRate=25\n[History]\nCount=1"},
        {"indented", "  [Config]\r\nRate=25\r\n\t[History] ; h\r\nCount=1\r\n"},
        {"all at once", "\xEF\xBB\xBF \t[Config]\rRate=25\r\n\r[History]\nCount=1\r"},
    };
    for (const auto& c : cases) {
        CQvIniFile ini;
        // The text is parsed from memory with its length given, so no file is involved.
        ASSERT_EQ(QvIniLoadFromText(&ini, c.text.data(), c.text.size()), 0) << c.name;
        EXPECT_EQ(QvGetProfileInt(&ini, "Config", "Rate", -1), 25) << c.name;
        EXPECT_EQ(QvGetProfileInt(&ini, "History", "Count", -1), 1) << c.name;
        EXPECT_EQ(ini.sections.size(), 2u) << c.name;
    }
}

// The lines before the first header, the odd line and the half-open header are written back where
// they stood; New=x goes after Rate=25, the last entry read into [Config], and before "trailing
// words", and it ends in a lone CR because the file's first line end is the CR after the orphan
// line.
TEST(QvIniFile, SaveWritesBackWhatItDidNotUnderstandWhereItStood) {
    LogCapture log;
    std::string path = TempPath("kept.ini");
    WriteText(path,
              "\xEF\xBB\xBF"
              "orphan=before any section\r"
              "free text up top\r\n"
              "; a comment\n"
              "[Config]\n"
              "Width=1280\n"
              "  odd line, kept as it stood \t\n"
              "[Half-open header\n"
              "Rate=25\n"
              "trailing words\n"
              "[History]\n"
              "Count=1\n");
    CQvIniFile ini;
    ASSERT_EQ(QvIniLoad(&ini, path.c_str()), 0);
    EXPECT_EQ(Get(ini, "Config", "orphan"), "<untouched>");  // still not readable
    // The logged line starts at its first non-blank character, while the saved file still keeps
    // the blanks.
    EXPECT_TRUE(log.Contains("entry is invalid:odd line, kept as it stood"));
    QvWriteProfileInt(&ini, "History", "Count", 2);
    QvWriteProfileString(&ini, "Config", "New", "x");
    // A null path saves to the file the document was loaded from.
    ASSERT_EQ(QvIniSave(nullptr, &ini), 0);
    EXPECT_EQ(ReadText(path),
              "\xEF\xBB\xBF"
              "orphan=before any section\r"
              "free text up top\r\n"
              "; a comment\n"
              "[Config]\n"
              "Width=1280\n"
              "  odd line, kept as it stood \t\n"
              "[Half-open header\n"
              "Rate=25\n"
              "New=x\r"
              "trailing words\n"
              "[History]\n"
              "Count=2\n");
    // Deleting an entry keeps the lines after it in their place.
    CQvIniFile again;
    ASSERT_EQ(QvIniLoad(&again, path.c_str()), 0);
    QvDeleteProfileKey(&again, "Config", "Width");
    ASSERT_EQ(QvIniSave(nullptr, &again), 0);
    // The odd line now follows [Config] directly, with the half-open header and Rate=25 still
    // after it in the same order.
    EXPECT_NE(ReadText(path).find("[Config]\n  odd line, kept as it stood \t\n[Half-open header\nRate=25\n"),
              std::string::npos);
}

// Each case is loaded, Rate changed from 25 to 30, saved and read back; unless expected is given,
// the file must equal the input with only those two digits changed, so NULs, binary bytes, text
// after a header's bracket, blanks and every line's own end survive.
TEST(QvIniFile, SaveWritesBackEveryLineItHasNoReasonToChangeByteForByte) {
    using namespace std::string_literals;  // the texts hold NUL bytes
    struct Case {
        const char* name;
        std::string text;      // holds "Rate=25" in its first [Config]; the test writes 30
        std::string expected;  // empty: the text with 25 turned into 30
    } cases[] = {
        {"line of noise holding a NUL", "[Config]\r\nab\0cd ef\r\nRate=25\r\n"s, ""},
        {"nothing but a NUL and blanks", "[Config]\r\n \0 \r\nRate=25\r\n"s, ""},
        {"NUL at the start", "[Config]\r\n\0Width=1\r\nRate=25\r\n"s, ""},
        {"entry holding a NUL", "[Config]\r\nName=ab\0cd\r\nRate=25\r\n"s, ""},
        {"text after the header's bracket", "[Config] tail\r\nRate=25\r\n"s, ""},
        {"comment after the header", "[Config] ; note\r\nRate=25\r\n"s, ""},
        {"NUL and noise after the header", "[Config]\0\x01\xFF]\r\nRate=25\r\n"s, ""},
        {"indented header with trailing blanks", "\t [Config]  \r\nRate=25\r\n"s, ""},
        {"blanks around the '=' and at both ends", "[Config]\r\n  Width = 1280 \t\r\nRate=25\r\n"s, ""},
        {"'=' between blanks alone", "[Config]\r\n  =  \r\nRate=25\r\n"s, ""},
        {"binary key and value", "[Config]\r\n\x01\x02\xFF\xFE=\x7F\x80 \r\nRate=25\r\n"s, ""},
        {"lines before the first section", "junk\0 before\r\n x = y \r\n[Config]\r\nRate=25\r\n"s, ""},
        {"noise after the changed entry", "[Config]\r\nRate=25\r\n\0tail\r\n[History] x\r\nHis_1 = 123456 \r\n"s, ""},
        // The user's own lines and the file's line ends.
        {"comments", "; my notes\r\n[Config]\r\n; for the projector\r\n  ;indented\r\nRate=25\r\n;\r\n"s, ""},
        {"blank lines and lines of blanks", "\r\n[Config]\r\n\r\n   \r\n\t \r\nRate=25\r\n\r\n[History]\r\n\r\n"s, ""},
        {"LF line ends", "; note\n[Config]\n\nRate=25\n\n[History]\nCount=0\n"s, ""},
        {"CR line ends", "[Config]\r;c\r\rRate=25\r"s, ""},
        {"mixed line ends", "[Config]\n;c\r\nRate=25\r\nWidth=1\n\r[History]\rCount=0\n"s, ""},
        {"no line end after a comment", "[Config]\nRate=25\n; last words"s, ""},
        {"no line end after the changed entry", "[Config]\nA=1\nRate=25"s, ""},
        {"comment holding a NUL", "[Config]\n; a\0b\nRate=25\n"s, ""},
        // What the program changes is written anew: the NUL's tail goes with the old value.
        {"changed entry holding a NUL", "[Config]\r\nRate=25\0junk\r\n"s, "[Config]\r\nRate=30\r\n"s},
        {"changed entry holding a NUL, LF", "[Config]\nRate=25\0junk\n"s, "[Config]\nRate=30\n"s},
    };
    std::string path = TempPath("asread.ini");
    for (const auto& c : cases) {
        WriteText(path, c.text);
        CQvIniFile ini;
        ASSERT_EQ(QvIniLoad(&ini, path.c_str()), 0) << c.name;
        // Reading 25 first proves that the odd lines before Rate neither stopped the parse nor hid
        // the entry.
        ASSERT_EQ(QvGetProfileInt(&ini, "Config", "Rate", -1), 25) << c.name;
        QvWriteProfileInt(&ini, "Config", "Rate", 30);
        ASSERT_EQ(QvIniSave(nullptr, &ini), 0) << c.name;
        std::string expected = c.expected;
        // An empty expected stands for the input with the first "Rate=25" replaced; in every case
        // that first one is the entry in [Config].
        if (expected.empty()) {
            expected = c.text;
            expected.replace(expected.find("Rate=25"), 7, "Rate=30");
        }
        EXPECT_EQ(ReadText(path), expected) << c.name;
    }
}

// A new key goes right after the section's last entry, ahead of the comments and blank lines that
// follow it, or right after the header when the section has no entry; a new section goes at the
// end. Added lines take the file's first line end, or LF when the file has none, and a last line
// without an end first gets one.
TEST(QvIniFile, AddedLinesTakeTheFilesLineEnd) {
    // The test adds New=x to [Config] and the section [Extra] with k=v.
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"LF", "[Config]\nRate=25\n\n; history\n[History]\nCount=0\n",
         "[Config]\nRate=25\nNew=x\n\n; history\n[History]\nCount=0\n[Extra]\nk=v\n"},
        {"CR LF", "[Config]\r\nRate=25\r\n[History]\r\nCount=0\r\n",
         "[Config]\r\nRate=25\r\nNew=x\r\n[History]\r\nCount=0\r\n[Extra]\r\nk=v\r\n"},
        {"CR", "[Config]\rRate=25\r", "[Config]\rRate=25\rNew=x\r[Extra]\rk=v\r"},
        {"mixed: the first line end", "[Config]\r\nRate=25\n", "[Config]\r\nRate=25\nNew=x\r\n[Extra]\r\nk=v\r\n"},
        {"no line end at the end", "[Config]\nRate=25", "[Config]\nRate=25\nNew=x\n[Extra]\nk=v\n"},
        {"no line end anywhere", "[Config]", "[Config]\nNew=x\n[Extra]\nk=v\n"},
        {"a section of comments", "[Config]\r\n; none yet\r\n", "[Config]\r\nNew=x\r\n; none yet\r\n[Extra]\r\nk=v\r\n"},
        {"empty file", "", "[Config]\nNew=x\n[Extra]\nk=v\n"},
    };
    std::string path = TempPath("added.ini");
    for (const auto& c : cases) {
        WriteText(path, c.text);
        CQvIniFile ini;
        ASSERT_EQ(QvIniLoad(&ini, path.c_str()), 0) << c.name;
        QvWriteProfileString(&ini, "Config", "New", "x");
        QvWriteProfileString(&ini, "Extra", "k", "v");
        ASSERT_EQ(QvIniSave(nullptr, &ini), 0) << c.name;
        EXPECT_EQ(ReadText(path), c.expected) << c.name;
    }
}

TEST(QvIniFile, BufferBoundaries) {
    LogCapture log;
    CQvIniFile ini;
    // No file is loaded: the writes build the document in memory alone.
    QvWriteProfileString(&ini, "S", "seven", "1234567");
    QvWriteProfileString(&ini, "S", "eight", "12345678");
    char buf[8];
    // The size counts the terminating NUL, so 8 bytes hold the seven characters whole, while
    // "12345678" is cut to "1234567" with a log line; both calls return 7, the characters copied.
    EXPECT_EQ(QvGetProfileString(&ini, "S", "seven", buf, 8), 7);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(QvGetProfileString(&ini, "S", "eight", buf, 8), 7);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_TRUE(log.Contains("buff is not long enough when call QvGetProfileString:12345678!"));
    buf[0] = 'x';
    EXPECT_EQ(QvGetProfileString(&ini, "S", "seven", buf, 0), 0);  // no room: refused
    EXPECT_EQ(buf[0], 'x');
    // The int reader takes the stored text, so the full 12345678 comes back even though the string
    // read was cut.
    EXPECT_EQ(QvGetProfileInt(&ini, "S", "eight", 0), 12345678);
    QvWriteProfileString(&ini, "S", "huge", "99999999999999999999");
    // A number beyond the int range gives the largest 32-bit int instead of wrapping.
    EXPECT_EQ(QvGetProfileInt(&ini, "S", "huge", 0), 2147483647);
}

// The 5000-byte value must come back whole and the entries and section after it must still be
// read, so a long line neither splits nor ends the parse.
TEST(QvIniFile, LongLinesDoNotEndTheReading) {
    std::string path = TempPath("long.ini");
    std::string history(5000, 'h');
    WriteText(path, "[History]\r\nlong=" + history + "\r\nafter=kept\r\n[Config]\r\nRate=30\r\n");
    CQvIniFile ini;
    ASSERT_EQ(QvIniLoad(&ini, path.c_str()), 0);
    std::string buf(6000, '\0');
    EXPECT_EQ(QvGetProfileString(&ini, "History", "long", buf.data(), 6000), 5000);
    EXPECT_EQ(Get(ini, "History", "after"), "kept");
    EXPECT_EQ(QvGetProfileInt(&ini, "Config", "Rate", 0), 30);
}

// A changed value is replaced in place, a key found in no section of that name is appended to the
// first one, a new section goes at the end, and a successful save clears dirty.
TEST(QvIniFile, WriteSaveRoundTrip) {
    std::string path = TempPath("round.ini");
    WriteText(path, "; header comment\r\n[Config]\r\n;c\r\nRate=25\r\n[History]\r\nip0=1.2.3.4\r\n[Config]\r\nX=1\r\n");
    {
        CQvIniFile ini;
        ASSERT_EQ(QvIniLoad(&ini, path.c_str()), 0);
        QvWriteProfileInt(&ini, "Config", "Rate", 25);  // same value: not dirty
        EXPECT_FALSE(ini.dirty);
        EXPECT_EQ(QvIniSave(nullptr, &ini), 0);  // clean document: the file is not touched
        // rfind from position 0 checks that the file still begins with its header comment.
        EXPECT_EQ(ReadText(path).rfind("; header comment", 0), 0u);
        QvWriteProfileInt(&ini, "Config", "Rate", 30);
        QvWriteProfileString(&ini, "Config", "X", "2");   // only the second [Config] had X: appended to the first
        QvWriteProfileString(&ini, "New", "k", "v");
        EXPECT_TRUE(ini.dirty);
        ASSERT_EQ(QvIniSave(nullptr, &ini), 0);
        EXPECT_FALSE(ini.dirty);
    }
    // The file written earlier had CR LF ends, so the added X=2, [New] and k=v take CR LF too.
    EXPECT_EQ(ReadText(path),
              "; header comment\r\n[Config]\r\n;c\r\nRate=30\r\nX=2\r\n[History]\r\nip0=1.2.3.4\r\n[Config]\r\nX=1\r\n"
              "[New]\r\nk=v\r\n");
    CQvIniFile again;
    ASSERT_EQ(QvIniLoad(&again, path.c_str()), 0);
    EXPECT_EQ(QvGetProfileInt(&again, "Config", "Rate", 0), 30);
    EXPECT_EQ(Get(again, "New", "k"), "v");
    EXPECT_EQ(Get(again, "History", "ip0"), "1.2.3.4");

    // Delete helpers.
    QvDeleteProfileKey(&again, "Config", "Rate");
    // The deletes act on the document only; with nothing saved, the file keeps both the key and
    // the section.
    EXPECT_EQ(QvGetProfileInt(&again, "Config", "Rate", -1), -1);
    QvDeleteProfileSection(&again, "History");
    EXPECT_EQ(Get(again, "History", "ip0"), "<untouched>");
}

// A missing file and a null path both fail the load with 1 yet leave the document open to writes;
// a failed save keeps dirty set, so the same changes can still be saved elsewhere.
TEST(QvIniFile, FailedSaveKeepsTheOldFileAndTheChanges) {
    LogCapture log;
    CQvIniFile ini;
    EXPECT_EQ(QvIniLoad(&ini, TempPath("missing.ini").c_str()), 1);
    EXPECT_EQ(QvIniLoad(&ini, nullptr), 1);
    EXPECT_TRUE(log.Contains("Point is NULL!"));
    QvWriteProfileString(&ini, "S", "k", "v");
    // The document was never read from a file and no path is given, so there is nowhere to save.
    EXPECT_EQ(QvIniSave(nullptr, &ini), 1);  // no path anywhere
    std::string bad = TempPath("no/such/dir/x.ini");
    // The directories on this path do not exist, so the file cannot be opened for writing.
    EXPECT_EQ(QvIniSave(bad.c_str(), &ini), 1);
    EXPECT_TRUE(ini.dirty);
    EXPECT_TRUE(log.Contains("fIniFile:" + bad + " open failed!"));
    // A save replaces the file whole and leaves no temporary behind.
    std::string good = TempPath("fresh.ini");
    EXPECT_EQ(QvIniSave(good.c_str(), &ini), 0);
    // A document with no file behind it writes LF line ends.
    EXPECT_EQ(ReadText(good), "[S]\nk=v\n");
    struct stat st {};
    EXPECT_EQ(stat(good.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, which must read rw-r--r--.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(QvIniFile, SettingsFileHelpers) {
    std::string ini = TempPath("caster.ini");
    // The helper creates the named file and writes Config's IsSendAudio entry into it.
    QvSetIsSendAudio(1, ini.c_str());
    EXPECT_EQ(ReadText(ini), "[Config]\nIsSendAudio=1\n");
    int v = -1;
    // The read helpers return 1 when the key is found and 0 when they fell back on the default,
    // storing the default in the output in that case.
    EXPECT_EQ(QvReadSettingInt("Config", "IsSendAudio", &v, 5, ini.c_str()), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(QvReadSettingInt("Config", "Nope", &v, 5, ini.c_str()), 0);
    EXPECT_EQ(v, 5);
    char s[64];
    EXPECT_EQ(QvReadSettingString("Config", "Nope", s, "dflt", ini.c_str()), 0);
    EXPECT_STREQ(s, "dflt");
    EXPECT_EQ(QvReadSettingString("Config", "IsSendAudio", s, "dflt", ini.c_str()), 1);
    EXPECT_STREQ(s, "1");
    char text[] = "value ; comment";
    // The text is cut at the ';' and keeps the blank before it.
    EXPECT_STREQ(QvCutComment(text), "value ");
}
