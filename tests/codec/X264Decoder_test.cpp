// The H.264 decoder on real x264 output, its output layouts and its input checks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "CodecTestUtil.h"
#include "H264Bits.h"
#include "LogCapture.h"
#include "QvMediaParams.h"
#include "QvX264_Decoder.h"
#include "QvX264_Encoder.h"

using namespace codectest;

namespace {

const int kW = 320, kH = 240;

std::vector<std::vector<uint8_t>> EncodeUnits(int count, std::vector<std::vector<uint8_t>>* pictures) {
    CX264_Encoder enc;
    ExternParams ext;
    QvMakeExternParams(&ext, 5, false);
    EXPECT_TRUE(enc.Open(kW, kH, 25, 1500, 5, &ext));
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> pic, out(kW * kH * 3);
    std::vector<int> sizes(CX264_Encoder::MAX_NAL_COUNT);
    for (int i = 0; i < count; ++i) {
        MakeI420(pic, kW, kH, i, 4);
        const int n = enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), sizes.data());
        EXPECT_GT(n, 0);
        units.emplace_back(out.begin(), out.begin() + n);
        if (pictures) pictures->push_back(pic);
    }
    return units;
}

}  // namespace

// Access units fed one per call come out one call later (the parser waits for the next
// start code), as I420 close to the encoded pictures, and in the other layouts at their sizes.
TEST(X264Decoder, DecodesRealStreamInEveryLayout) {
    std::vector<std::vector<uint8_t>> pictures;
    const auto units = EncodeUnits(8, &pictures);
    CX264_Decoder dec;
    ASSERT_TRUE(dec.Open());
    EXPECT_EQ(dec.OutputMode(), CX264_Decoder::MODE_I420);
    std::vector<uint8_t> out(1920 * 1080 * 3, 0);
    int w = 0, h = 0;
    EXPECT_EQ(dec.Decode(units[0].data(), static_cast<int>(units[0].size()), out.data(),
                         static_cast<int>(out.size()), &w, &h), 0);
    for (int i = 1; i < 5; ++i) {
        const int n = dec.Decode(units[i].data(), static_cast<int>(units[i].size()), out.data(),
                                 static_cast<int>(out.size()), &w, &h);
        ASSERT_EQ(n, kW * kH * 3 / 2) << i;
        EXPECT_EQ(w, kW);
        EXPECT_EQ(h, kH);
        EXPECT_GT(Psnr(out.data(), pictures[i - 1].data(), static_cast<size_t>(n)), 30.0) << i;
    }
    const struct {
        int mode, bytesPerPixel;
    } layouts[] = {{CX264_Decoder::MODE_BGR24, 3}, {CX264_Decoder::MODE_RGBA, 4}};
    for (size_t k = 0; k < 2; ++k) {
        dec.SetOutputMode(layouts[k].mode);
        const auto& u = units[5 + k];
        EXPECT_EQ(dec.Decode(u.data(), static_cast<int>(u.size()), out.data(), static_cast<int>(out.size()), &w, &h),
                  kW * kH * layouts[k].bytesPerPixel);
    }
}

TEST(X264Decoder, InputChecksAndOutputBound) {
    LogCapture log;
    CX264_Decoder dec;
    std::vector<uint8_t> out(kW * kH * 3 / 2 - 1, 0xEE);
    const uint8_t five[5] = {0, 0, 0, 1, 0x67};
    EXPECT_EQ(dec.Decode(five, 5, out.data(), 100, nullptr, nullptr), 0);  // not open
    ASSERT_TRUE(dec.Open());
    EXPECT_EQ(dec.Decode(five, 5, out.data(), 100, nullptr, nullptr), 0);
    EXPECT_TRUE(log.Contains("Invalid NALU with too short Head!!!"));
    const uint8_t bad[8] = {0, 0, 2, 0x67, 1, 2, 3, 4};
    EXPECT_EQ(dec.Decode(bad, 8, out.data(), 100, nullptr, nullptr), 0);
    EXPECT_TRUE(log.Contains("Invalid NALU Head!!!"));
    std::vector<uint8_t> huge(CX264_Decoder::INPUT_BUF_SIZE + 1, 0);
    huge[3] = 1;
    EXPECT_EQ(dec.Decode(huge.data(), static_cast<int>(huge.size()), out.data(), 100, nullptr, nullptr), 0);
    EXPECT_TRUE(log.Contains("Invalid NALU with too large size:2097153!"));

    // A picture larger than the output buffer is refused and nothing is written.
    const auto units = EncodeUnits(3, nullptr);
    int w = 0, h = 0;
    for (const auto& u : units)
        EXPECT_EQ(dec.Decode(u.data(), static_cast<int>(u.size()), out.data(), static_cast<int>(out.size()), &w, &h),
                  0);
    EXPECT_TRUE(log.Contains("Decoded picture 320x240 needs 115200 bytes, output buffer holds 115199!"));
    for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
    dec.Close();
    dec.Close();  // harmless twice
}

// The picture size an SPS declares is taken only up to 4096 x 2304: a larger picture is
// never made (even with an output buffer that would hold it), and the decoder goes on
// decoding a proper stream afterwards.
TEST(X264Decoder, SpsDeclaringAHugePictureIsRefused) {
    const auto units = EncodeUnits(3, nullptr);
    std::vector<uint8_t> out(4112 * 2304 * 3 / 2);
    const struct {
        uint32_t widthMbs, heightMbs;
        bool taken;
    } cases[] = {{256, 144, true}, {257, 144, false}, {144, 257, false}, {1024, 1024, false}, {8192, 8192, false}};
    for (const auto& c : cases) {
        CX264_Decoder dec;
        ASSERT_TRUE(dec.Open());
        const auto au = H264StreamDeclaring(c.widthMbs, c.heightMbs);
        const int picture = static_cast<int>(c.widthMbs * c.heightMbs * 256 * 3 / 2);
        int n = 0, w = 0, h = 0;
        for (int i = 0; i < 2; ++i)  // the second copy makes the parser hand out the first
            n = dec.Decode(au.data(), static_cast<int>(au.size()), out.data(), static_cast<int>(out.size()), &w, &h);
        EXPECT_EQ(n, c.taken ? picture : 0) << c.widthMbs << "x" << c.heightMbs << " MBs";
        for (const auto& u : units)
            n = dec.Decode(u.data(), static_cast<int>(u.size()), out.data(), static_cast<int>(out.size()), &w, &h);
        EXPECT_EQ(n, kW * kH * 3 / 2) << c.widthMbs << "x" << c.heightMbs << " MBs";
        EXPECT_EQ(w, kW);
    }
}

// Damaged and random input never hangs or crashes the decoder.
TEST(X264Decoder, DamagedInputEnds) {
    const auto units = EncodeUnits(4, nullptr);
    CX264_Decoder dec;
    ASSERT_TRUE(dec.Open());
    std::vector<uint8_t> out(kW * kH * 3);
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> u = units[round % units.size()];
        for (int k = 0; k < 8; ++k) u[6 + rng() % (u.size() - 6)] = static_cast<uint8_t>(rng());
        if (round % 3 == 0) u.resize(6 + rng() % (u.size() - 6));
        const int n = dec.Decode(u.data(), static_cast<int>(u.size()), out.data(), static_cast<int>(out.size()),
                                 nullptr, nullptr);
        EXPECT_GE(n, 0);
        EXPECT_LE(n, static_cast<int>(out.size()));
    }
}
