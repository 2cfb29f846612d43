// The grabber's debug dump of an image as a top-down bitmap file, read back byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "NoteVideoTape.h"
#include "TestFiles.h"

namespace {

// Assembles a little-endian 32-bit value from the four bytes at `at`. Each char is cast to uint8_t
// before shifting, so bytes of 0x80 and above don't sign-extend into the higher bits.
uint32_t Le32(const std::string& s, size_t at) {
    return (uint32_t)(uint8_t)s[at] | (uint32_t)(uint8_t)s[at + 1] << 8 | (uint32_t)(uint8_t)s[at + 2] << 16 |
           (uint32_t)(uint8_t)s[at + 3] << 24;
}
// The 16-bit form of Le32, used for the planes and bit-count fields of the info header.
uint32_t Le16(const std::string& s, size_t at) { return (uint32_t)(uint8_t)s[at] | (uint32_t)(uint8_t)s[at + 1] << 8; }

}  // namespace

// Each case gives the stride the dump must use: row bytes rounded up to a multiple of four. For
// example, 5 px × 3 bytes = 15 → 16, 1 × 3 = 3 → 4, 4 × 3 = 12 stays 12, and 3 × 4 = 12.
TEST(BitmapDump, WritesHeaderAndRowsPaddedToFourBytes) {
    const std::string dir = MakeTempDir("qvbmp");
    struct Case {
        int width, height, bitCount;
        uint32_t paddedRow;
    } cases[] = {{5, 3, 24, 16}, {1, 2, 24, 4}, {4, 1, 24, 12}, {3, 2, 32, 12}};
    for (const Case& c : cases) {
        const int bytes = c.bitCount / 8;
        std::vector<uint8_t> image((size_t)c.width * c.height * bytes);
        // With at most 45 bytes per image, i * 7 + 1 stays nonzero. A padding byte taken from the
        // image instead of written as zero would therefore show up.
        for (size_t i = 0; i < image.size(); ++i) image[i] = (uint8_t)(i * 7 + 1);  // never 0
        const std::string path = dir + "dump.bmp";
        // Every case writes the same path. The exact size check below only passes if each dump
        // replaces the larger file left by the case before it.
        ASSERT_TRUE(CNoteVideoTape::DumpBitmap(path.c_str(), image.data(), c.width, c.height, c.bitCount)) << c.width;

        const std::string f = ReadText(path);
        const uint32_t imageBytes = c.paddedRow * (uint32_t)c.height;
        // 54 is the 14-byte file header plus the 40-byte info header. For 5 x 3 at 24 bits that is
        // 54 + 16 × 3 = 102 bytes.
        ASSERT_EQ(f.size(), 54u + imageBytes) << c.width;
        EXPECT_EQ(f.substr(0, 2), "BM");
        EXPECT_EQ(Le32(f, 2), 54u + imageBytes);  // file size
        EXPECT_EQ(Le32(f, 6), 0u);
        EXPECT_EQ(Le32(f, 10), 54u);  // data offset
        EXPECT_EQ(Le32(f, 14), 40u);
        EXPECT_EQ((int32_t)Le32(f, 18), c.width);
        // A negative height marks the rows as stored top-down. Row y of the image is then row y of
        // the file, which the byte loop below relies on.
        EXPECT_EQ((int32_t)Le32(f, 22), -c.height);  // top-down
        EXPECT_EQ(Le16(f, 26), 1u);
        EXPECT_EQ(Le16(f, 28), (uint32_t)c.bitCount);
        EXPECT_EQ(Le32(f, 30), 0u);
        EXPECT_EQ(Le32(f, 34), imageBytes);
        // The horizontal and vertical resolution fields both hold 100 pixels per metre.
        EXPECT_EQ(Le32(f, 38), 100u);
        EXPECT_EQ(Le32(f, 42), 100u);
        EXPECT_EQ(Le32(f, 46), 0u);
        EXPECT_EQ(Le32(f, 50), 0u);
        // Row y starts at 54 + y * paddedRow with the image's row, then zero padding.
        for (int y = 0; y < c.height; ++y) {
            // `row` is the unpadded byte count. Bytes from there up to paddedRow must be zero.
            const size_t row = (size_t)c.width * bytes;
            for (size_t i = 0; i < c.paddedRow; ++i) {
                const uint8_t got = (uint8_t)f[54 + (size_t)y * c.paddedRow + i];
                const uint8_t want = i < row ? image[(size_t)y * row + i] : 0;
                EXPECT_EQ(got, want) << c.width << "x" << c.height << " row " << y << " byte " << i;
            }
        }
    }
}

// An unopenable path is checked first. Then come five argument sets that must be refused: 16-bit
// depth, zero width, negative height, a null image, and 65536 x 65536 at 32 bits. The last one is
// 2^34 bytes, which exceeds a 32-bit size field.
TEST(BitmapDump, RefusesWhatItCannotWrite) {
    LogCapture log;
    const uint8_t pixel[4] = {1, 2, 3, 4};
    EXPECT_FALSE(CNoteVideoTape::DumpBitmap("/nonexistent-dir/x.bmp", pixel, 1, 1, 24));
    EXPECT_TRUE(WaitForLog(log, "open file failed! /nonexistent-dir/x.bmp"));
    const std::string path = MakeTempDir("qvbmp") + "bad.bmp";
    struct Case {
        const uint8_t* image;
        int width, height, bitCount;
    } cases[] = {{pixel, 1, 1, 16}, {pixel, 0, 1, 24}, {pixel, 1, -1, 24}, {nullptr, 1, 1, 24}, {pixel, 65536, 65536, 32}};
    for (const Case& c : cases) {
        EXPECT_FALSE(CNoteVideoTape::DumpBitmap(path.c_str(), c.image, c.width, c.height, c.bitCount))
            << c.width << "x" << c.height << " at " << c.bitCount;
    }
    EXPECT_TRUE(WaitForLog(log, "DumpBitmap refused", 5));
    // None of the refused calls may create the file or leave bytes in it.
    EXPECT_TRUE(ReadText(path).empty());  // nothing written
}
