/*
 * Checks the character-set helpers: bounded conversions that keep whole characters and write a
 * terminator, replacement of malformed input, the UTF-8 validator, the allocating and per-thread
 * temporary conversions, and the small string utilities. Each test fills its buffers first, so the
 * expectations also show where a terminator lands.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CharsetHelpers.h"

namespace {

TEST(Charset, BoundedConversionsKeepWholeCharacters) {
    // "a投😀" : 1 + 3 + 4 UTF-8 bytes, 1 + 1 + 2 UTF-16 units.
    const char* u8 = "a\xE6\x8A\x95\xF0\x9F\x98\x80";
    char16_t w[8];
    EXPECT_EQ(Utf8ToUtf16(w, 8, u8, -1), 4);
    EXPECT_EQ(w[0], u'a');
    EXPECT_EQ(w[1], 0x6295);
    EXPECT_EQ(w[2], 0xD83D);
    EXPECT_EQ(w[3], 0xDE00);
    // 'a' and 投 take 2 units; the pair would need 2 more plus the terminator, 5 units against 4,
    // so the text stops at 2 and w[2] gets the terminator.
    EXPECT_EQ(Utf8ToUtf16(w, 4, u8, -1), 2);  // the surrogate pair does not fit in 3 units
    EXPECT_EQ(w[2], 0);

    char out[16];
    EXPECT_EQ(Utf16ToUtf8(out, 16, u"a\u6295\U0001F600", -1), 8);
    EXPECT_STREQ(out, u8);
    // A size n leaves n-1 bytes for text: size 4 takes 'a' only, since 投 would need 1+3 bytes plus
    // the terminator, and the emoji needs a size of 9.
    const int sizes[] = {1, 2, 4, 5, 8, 9};
    const int wants[] = {0, 1, 1, 4, 4, 8};
    for (int i = 0; i < 6; ++i) {
        // The 'x' fill makes strlen fail unless a terminator was written inside the allowed size.
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(Utf16ToAnsi(out, sizes[i], u"a\u6295\U0001F600", -1), wants[i]) << sizes[i];
        EXPECT_EQ(strlen(out), static_cast<size_t>(wants[i]));
    }
    // A source length of 1 reads only 'a', not the whole string.
    EXPECT_EQ(AnsiToUtf16(w, 8, "ab", 1), 1);  // source length in units
    EXPECT_EQ(Utf8ToUtf16(w, 0, u8, -1), 0);
}

TEST(Charset, InvalidInputBecomesReplacementCharacters) {
    char16_t w[8];
    // Each byte of the 5-byte form becomes its own U+FFFD, so five units come back.
    EXPECT_EQ(Utf8ToUtf16(w, 8, "\xF8\x88\x80\x80\x80", -1), 5);  // a 5-byte form: five bad bytes
    for (int i = 0; i < 5; ++i) EXPECT_EQ(w[i], 0xFFFD);
    const char16_t lone[] = {0xD800, u'x', 0};
    char out[8];
    // The unpaired high surrogate becomes the 3-byte UTF-8 U+FFFD, plus 'x': 4 bytes.
    EXPECT_EQ(Utf16ToUtf8(out, 8, lone, -1), 4);
    EXPECT_STREQ(out, "\xEF\xBF\xBDx");
}

TEST(Charset, Utf8Test) {
    struct Case {
        const char* text;
        bool ok;
        int bad;
    } cases[] = {
        {"plain", true, 0},
        {"\xE6\x8A\x95", true, 0},
        {"\xF0\x9F\x98\x80", true, 0},
        {"ab\xF8\x88\x80\x80\x80", false, 2},      // 5-byte sequence
        {"a\xFC\x84\x80\x80\x80\x80", false, 1},    // 6-byte sequence
        {"\xC0\xAF", false, 0},                     // over-long '/'
        {"x\xED\xA0\x80", false, 1},                // surrogate
        {"\xF4\x90\x80\x80", false, 0},             // above U+10FFFF
        {"ok\xE6\x8A", false, 2},                   // cut short
        {"\x80", false, 0},
    };
    for (const auto& c : cases) {
        // bad takes the byte offset of the first invalid sequence and is only compared when the
        // text fails.
        int bad = -1;
        EXPECT_EQ(IsUtf8(c.text, -1, &bad), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(bad, c.bad) << c.text;
        }
    }
    char cut[] = "ab\xF8\x88rest";
    // The text is cut at the first invalid byte, and the new length comes back.
    EXPECT_EQ(CutInvalidUtf8(cut), 2);
    EXPECT_STREQ(cut, "ab");
}

TEST(Charset, AllocatingAndWideConversions) {
    char16_t* w = Utf8ToUtf16Alloc("h\xC3\xA9");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::u16string(w), u"h\u00e9");
    char* back = Utf16ToAnsiAlloc(w);
    EXPECT_STREQ(back, "h\xC3\xA9");
    char* same = Utf8ToAnsiAlloc("h\xC3\xA9");
    EXPECT_STREQ(same, "h\xC3\xA9");
    // The allocating conversions give new[] buffers, so they are freed with delete[].
    delete[] w;
    delete[] back;
    delete[] same;
    EXPECT_EQ(Utf8ToUtf16Alloc(nullptr), nullptr);
    EXPECT_EQ(AnsiToWide("a\xE6\x8A\x95"), L"a\u6295");
    EXPECT_EQ(WideToAnsi(L"a\u6295\U0001F600"), "a\xE6\x8A\x95\xF0\x9F\x98\x80");
}

TEST(Charset, TemporaryResultsLastEightCallsPerThread) {
    // The first result must outlive seven further calls of the same kind, so each thread keeps at
    // least eight.
    const char* first = Utf16ToUtf8Temp(u"first");
    std::vector<const char*> later;
    for (int i = 0; i < 7; ++i) later.push_back(Utf16ToUtf8Temp(u"later"));
    EXPECT_STREQ(first, "first");  // still valid after 7 further calls
    // Another kind and another thread do not disturb this ring.
    Utf8ToUtf16Temp("other kind");
    std::thread([] {
        for (int i = 0; i < 20; ++i) Utf16ToUtf8Temp(u"elsewhere");
    }).join();
    EXPECT_STREQ(first, "first");
    EXPECT_EQ(std::u16string(Utf16CopyTemp(u"copy")), u"copy");
}

TEST(Charset, StringUtilities) {
    char text[] = ",,a,,bc,";
    char* ctx = nullptr;
    std::vector<std::string> toks;
    // Runs of ',' give no empty tokens, and ctx carries the position between calls.
    for (char* t = QvStrTok(text, ",", &ctx); t; t = QvStrTok(nullptr, ",", &ctx)) toks.push_back(t);
    EXPECT_EQ(toks, (std::vector<std::string>{"a", "bc"}));

    char small[4];
    EXPECT_EQ(QvStrCopy(small, sizeof(small), "abcdef"), 3u);
    EXPECT_STREQ(small, "abc");

    EXPECT_TRUE(IsAllDigits(""));
    EXPECT_TRUE(IsAllDigits("0123"));
    EXPECT_FALSE(IsAllDigits("12a"));
    EXPECT_EQ(DigitsToInt("123"), 123);
    // A sign is not a digit, so the text reads as 0, and a value past int's range stops at
    // 2147483647.
    EXPECT_EQ(DigitsToInt("-12"), 0);
    EXPECT_EQ(DigitsToInt("99999999999"), 2147483647);
    EXPECT_EQ(DigitsToInt(u"456"), 456);

    char* r = ReplaceAllAlloc("a-b-c", "-", "--");
    EXPECT_STREQ(r, "a--b--c");
    delete[] r;
    char buf[6];
    // "a--b--c" needs 7 bytes plus the terminator, so false comes back with the 5 bytes that fit.
    EXPECT_FALSE(ReplaceAllInto(buf, sizeof(buf), "a-b-c", "-", "--"));
    EXPECT_STREQ(buf, "a--b-");
    EXPECT_TRUE(ReplaceAllInto(buf, sizeof(buf), "aXb", "X", ""));
    EXPECT_STREQ(buf, "ab");
}

TEST(Charset, BoundedUtf8Copy) {
    char out[5];
    // A size of 5 leaves 4 bytes: "ab" plus 3 would be 5, while 'a' plus 3 is exactly 4.
    EXPECT_EQ(Utf8BoundedCopy(out, sizeof(out), "ab\xE6\x8A\x95"), 2u);  // the 3-byte character would cross
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(Utf8BoundedCopy(out, sizeof(out), "abcd"), 4u);
    EXPECT_EQ(Utf8BoundedCopy(out, sizeof(out), "a\xE6\x8A\x95z"), 4u);
    EXPECT_STREQ(out, "a\xE6\x8A\x95");
}

}  // namespace
