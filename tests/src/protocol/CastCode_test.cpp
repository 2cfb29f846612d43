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

}  // namespace
