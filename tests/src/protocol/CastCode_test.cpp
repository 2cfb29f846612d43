#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ProtocolManager.h"

namespace {

struct CodeCase {
    const char* code;
    const char* address;
    int port;
};

TEST(CastCode, DecodesTheDocumentedExamples) {
    const CodeCase cases[] = {
        {"abcdef", "10.0.113.146", 49152 + 7},   {"ybcdef", "172.16.99.221", 49152 + 12},
        {"zoomed", "192.168.148.222", 49152 + 13}, {"aaaaaa", "10.0.0.0", 49152},
        {"zzzzzz", "0.0.0.0", 0},                 {"yadkgd", "10.255.255.255", 49152 + 16},
        {"yadkge", "172.16.0.0", 49152},           {"zndptn", "172.31.255.255", 49152 + 16},
        {"zndpto", "192.168.0.0", 49152},          {"zpozvz", "192.168.255.255", 49152 + 16},
        {"zpozwa", "0.0.0.0", 0},                  {"ABCDEF", "10.0.0.0", 49152},
        {"a1bcde", "10.0.4.94", 49152 + 4},
    };
    for (const auto& c : cases) {
        char address[64];
        memset(address, 'x', sizeof(address));
        EXPECT_EQ(DecodeLetterCastCode(c.code, address), c.port) << c.code;
        EXPECT_STREQ(address, c.address) << c.code;
    }
    EXPECT_EQ(LetterCodeToNumber("a1bcde"), 19010u);
    EXPECT_EQ(LetterCodeToNumber("yadkgd"), 0x10FFFFFFu);
}

TEST(CastCode, NullBufferGivesMinusOne) { EXPECT_EQ(DecodeLetterCastCode("abcdef", nullptr), -1); }

TEST(CastCode, ReadsExactlySixBytesWithoutTerminator) {
    const char code[6] = {'z', 'o', 'o', 'm', 'e', 'd'};  // no terminator follows
    char address[64];
    EXPECT_EQ(DecodeLetterCastCode(code, address), 49152 + 13);
}

// Encodes an address and port back into its code: the inverse the receiver side uses.
std::string Encode(uint32_t addr, int port) {
    uint32_t base, first;
    if ((addr >> 24) == 10) base = 0x0A000000u, first = 0;
    else if ((addr >> 20) == 0xAC1) base = 0xAC100000u, first = 0x11000000u;
    else base = 0xC0A80000u, first = 0x12100000u;
    uint32_t n = first + (addr - base) * 17 + static_cast<uint32_t>(port - 49152);
    std::string code(6, 'a');
    for (int i = 5; i >= 0; --i, n /= 26) code[i] = static_cast<char>('a' + n % 26);
    return code;
}

TEST(CastCode, EveryPrivateAddressAndPortRoundTrips) {
    // Range edges and a spread of addresses inside each block, with every port.
    const uint32_t addrs[] = {0x0A000000u, 0x0A123456u, 0x0AFFFFFFu, 0xAC100000u, 0xAC1ABCDEu,
                              0xAC1FFFFFu, 0xC0A80000u, 0xC0A80164u, 0xC0A8FFFFu};
    for (uint32_t a : addrs) {
        for (int port = 49152; port <= 49168; ++port) {
            std::string code = Encode(a, port);
            char address[64], expect[64];
            snprintf(expect, sizeof(expect), "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
            ASSERT_EQ(DecodeLetterCastCode(code.c_str(), address), port) << code;
            ASSERT_STREQ(address, expect) << code;
        }
    }
}

TEST(CastCode, Classifies) {
    EXPECT_EQ(ClassifyCastCode("123456"), 1);
    EXPECT_EQ(ClassifyCastCode(""), 1);
    EXPECT_EQ(ClassifyCastCode("12345a"), 2);
    EXPECT_EQ(ClassifyCastCode("a1bcde"), 2);
    EXPECT_EQ(ClassifyCastCode("abcdef"), 0);
}

// address: the code for the cloud with ASK_CLOUD; notice: null when the call goes on.
void ExpectAnswer(const CastCodeAnswer& a, CastCodeAnswer::Kind kind, const std::string& address, int port,
                  const char* notice) {
    EXPECT_EQ(a.kind, kind);
    EXPECT_EQ(kind == CastCodeAnswer::ASK_CLOUD ? a.code : a.address, address);
    EXPECT_EQ(a.port, port);
    if (notice) EXPECT_STREQ(a.notice, notice);
    else EXPECT_EQ(a.notice, nullptr);
}

// The typed text into its answer, without any traffic: the notice, the six digits for the
// cloud, or the address and port (with a notice when the port is out of range).
TEST(CastCode, TypedTextGivesItsAnswer) {
    using K = CastCodeAnswer;
    const char* kEnter = "请输入投屏码！";
    const char* kSixCharacters = "请输入正确6位投屏码！";
    const char* kInvalid = "请输入合法投屏码！";
    const std::string host63(63, 'h'), host64(64, 'h');
    struct Case {
        std::string typed;
        K::Kind kind;
        std::string address;  // or the code for the cloud
        int port;
        const char* notice;
    } cases[] = {
        {"", K::NOTICE, "", 0, kEnter},
        {"12345", K::NOTICE, "", 0, kSixCharacters},
        {"1234567", K::NOTICE, "", 0, kSixCharacters},
        {"127.0.0.1", K::NOTICE, "", 0, kSixCharacters},
        {host64 + ":5000", K::NOTICE, "", 0, kSixCharacters},
        {host63 + ":5000", K::ADDRESS, host63, 5000, nullptr},
        {"123456", K::ASK_CLOUD, "123456", 0, nullptr},
        {"aaaaaa", K::SCREEN_CODE, "10.0.0.0", 49152, nullptr},
        {"zoomed", K::SCREEN_CODE, "192.168.148.222", 49152 + 13, nullptr},
        {"12345a", K::SCREEN_CODE, "10.0.0.0", 49152, nullptr},
        // The length decides first: six characters with a ':' are a letter code.
        {"1.2:34", K::SCREEN_CODE, "10.0.0.0", 49152, nullptr},
        {"zzzzzz", K::SCREEN_CODE, "0.0.0.0", 0, kInvalid},
        {"192.168.1.20:49152", K::ADDRESS, "192.168.1.20", 49152, nullptr},
        {"127.0.0.1:65535", K::ADDRESS, "127.0.0.1", 65535, nullptr},
        {"127.0.0.1:1", K::ADDRESS, "127.0.0.1", 1, nullptr},
        {"127.0.0.1:0", K::ADDRESS, "127.0.0.1", 0, kInvalid},
        {"127.0.0.1:65536", K::ADDRESS, "127.0.0.1", 65536, kInvalid},
        {"127.0.0.1:-80", K::ADDRESS, "127.0.0.1", -80, kInvalid},
        {"127.0.0.1:port", K::ADDRESS, "127.0.0.1", 0, kInvalid},
        // A port of nine digits is read from its first seven.
        {"127.0.0.1:001234599", K::ADDRESS, "127.0.0.1", 12345, nullptr},
        {"127.0.0.1:9999999", K::ADDRESS, "127.0.0.1", 9999999, kInvalid},
        {"127.0.0.1:80 ", K::ADDRESS, "127.0.0.1", 80, nullptr},
        // The first ':' splits; the host is taken as typed, even empty.
        {"[::1]:80", K::ADDRESS, "[", 0, kInvalid},
        {":80", K::ADDRESS, "", 80, nullptr},
        // Only the first 127 bytes count: a long text keeps its host and port.
        {"127.0.0.1:80" + std::string(200, ' '), K::ADDRESS, "127.0.0.1", 80, nullptr},
        {std::string(200, ' ') + "127.0.0.1:80", K::NOTICE, "", 0, kSixCharacters},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        ExpectAnswer(ResolveCastCode(c.typed), c.kind, c.address, c.port, c.notice);
    }
}

// Blanks around a typed code go, those inside stay; a text of blanks only comes to nothing,
// which the resolver answers as an empty box.
TEST(CastCode, BlanksAroundTheCodeAreTrimmed) {
    const std::string wide = "\xE3\x80\x80";  // the ideographic space
    const std::pair<std::string, std::string> cases[] = {
        {"123456", "123456"},
        {" 123456", "123456"},
        {"127.0.0.1:80 ", "127.0.0.1:80"},
        {"\t 127.0.0.1:80\r\n", "127.0.0.1:80"},
        {wide + "abcdef" + wide + " ", "abcdef"},
        {" 12 34 ", "12 34"},
        {"", ""},
        {"   ", ""},
        {wide + wide, ""},
        {" \t" + wide, ""},
    };
    for (const auto& [typed, code] : cases) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(TrimCastCode(typed), code);
    }
}

// The cloud lookup's result into the answer: its two failures have their own notices.
TEST(CastCode, CloudResultGivesItsAnswer) {
    struct Case {
        int result;
        CastCodeAnswer::Kind kind;
        int port;
        const char* notice;
    } cases[] = {
        {-3, CastCodeAnswer::NOTICE, 0, "服务器无法连接,请确认网络是否正常!"},
        {-1, CastCodeAnswer::NOTICE, 0, "无法获取接收端IP,请检查投屏码是否正确!"},
        {-2, CastCodeAnswer::NOTICE, 0, "无法获取接收端IP,请检查投屏码是否正确!"},
        {0, CastCodeAnswer::SCREEN_CODE, 0, "请输入合法投屏码！"},
        {49152, CastCodeAnswer::SCREEN_CODE, 49152, nullptr},
        {70000, CastCodeAnswer::SCREEN_CODE, 70000, "请输入合法投屏码！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        ExpectAnswer(CloudCastCodeAnswer(c.result, "192.168.1.20"), c.kind,
                     c.kind == CastCodeAnswer::NOTICE ? "" : "192.168.1.20", c.port, c.notice);
    }
}

}  // namespace
