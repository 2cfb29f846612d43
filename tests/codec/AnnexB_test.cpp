// Annex-B helpers: start-code scan, the NAL filter of the hardware encoders, SPS size.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "CodecTestUtil.h"
#include "LogCapture.h"
#include "QvH264_Codec_Common.h"
#include "QvMediaParams.h"
#include "QvX264_Encoder.h"

using namespace codectest;

namespace {

std::vector<uint8_t> Filter(const std::vector<uint8_t>& in, bool* ok = nullptr) {
    std::vector<uint8_t> out(in.size() + 8, 0xEE);
    int len = -1;
    const bool r = AVCFilterNalUnits(in.data(), static_cast<int>(in.size()), out.data(), &len,
                                     static_cast<int>(out.size()));
    if (ok) *ok = r;
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

// The obvious scan: first 00 00 01 with at least one byte after it.
size_t NaiveFind(const std::vector<uint8_t>& b, size_t from, size_t to) {
    for (size_t i = from; i + 4 <= to; ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
    return to;
}

}  // namespace

TEST(AnnexB, FilterKeepsParameterSetsAndSlicesDropsDelimiter) {
    const std::vector<uint8_t> in = {0, 0, 0, 1, 0x09, 0xF0,                 // delimiter
                                     0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x28,     // SPS
                                     0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,     // PPS
                                     0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33}; // IDR slice
    bool ok = false;
    const std::vector<uint8_t> out = Filter(in, &ok);
    EXPECT_TRUE(ok);
    const std::vector<uint8_t> want = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x28,
                                       0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                                       0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
    EXPECT_EQ(out, want);
}

TEST(AnnexB, FilterDropsOrphanPpsSeiAndFiller) {
    LogCapture log;
    // PPS before any SPS is dropped; SEI and filler always; the slice stays.
    const std::vector<uint8_t> in = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                                     0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80,
                                     0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80,
                                     0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
    const std::vector<uint8_t> want = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
    EXPECT_EQ(Filter(in), want);

    // An access unit of SEI only has nothing to keep: failure with the message.
    const std::vector<uint8_t> sei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80, 0, 0, 1, 0x06, 0x01, 0x02};
    bool ok = true;
    EXPECT_TRUE(Filter(sei, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.Contains("Invalid frame stream found with len:14!"));

    // No start code at all, and an output buffer too small, are refused as well.
    const std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(Filter(junk, &ok).empty());
    EXPECT_FALSE(ok);
    std::vector<uint8_t> small(6, 0xEE);
    int len = -1;
    const std::vector<uint8_t> slice = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
    EXPECT_FALSE(AVCFilterNalUnits(slice.data(), 8, small.data(), &len, 6));
    EXPECT_EQ(len, 0);
}

TEST(AnnexB, StartCodeScanAtEveryAlignment) {
    LogCapture log;
    // A start code straddling two words, at every offset against the alignment.
    for (size_t shift = 0; shift < 8; ++shift) {
        for (size_t at = 0; at < 12; ++at) {
            std::vector<uint8_t> b(shift + 20, 0xAA);
            b[shift + at] = 0;
            b[shift + at + 1] = 0;
            b[shift + at + 2] = 1;
            const uint8_t* s = b.data() + shift;
            const uint8_t* e = b.data() + b.size();
            EXPECT_EQ(AvcFindStartCodeInternal(s, e), s + at) << shift << "/" << at;
        }
    }
    // Only in the last three bytes: not found. No start code: the end.
    std::vector<uint8_t> tail = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 1};
    EXPECT_EQ(AvcFindStartCodeInternal(tail.data(), tail.data() + tail.size()), tail.data() + tail.size());
    std::vector<uint8_t> none(64, 0);
    EXPECT_EQ(AvcFindStartCodeInternal(none.data(), none.data() + none.size()), none.data() + none.size());
    EXPECT_EQ(AvcFindStartCodeInternal(none.data(), none.data()), none.data());
    // The four-byte form is reported at its first zero.
    std::vector<uint8_t> four = {0xAA, 0, 0, 0, 1, 0x67, 0xAA};
    EXPECT_EQ(AvcFindStartCode(four.data(), four.data() + four.size()), four.data() + 1);
    EXPECT_EQ(AvcFindStartCodeInternal(four.data(), four.data() + four.size()), four.data() + 2);

    // Random buffers rich in zeros agree with the obvious scan at every alignment.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> b(1 + rng() % 40);
        for (auto& x : b) {
            const uint32_t r = rng() % 4;
            x = r < 2 ? 0 : (r == 2 ? 1 : static_cast<uint8_t>(rng()));
        }
        const size_t from = rng() % b.size();
        const uint8_t* got = AvcFindStartCodeInternal(b.data() + from, b.data() + b.size());
        EXPECT_EQ(static_cast<size_t>(got - b.data()), NaiveFind(b, from, b.size()));
    }
}

TEST(AnnexB, ExpGolombAndSpsSize) {
    // ue(v) 0..4 = 1, 010, 011, 00100, 00101 -> se(v) 0, 1, -1, 2, -2.
    const uint8_t bits[] = {0xA6, 0x42, 0x80};  // 1 010 011 00100 00101 0...
    QvBitReader br{bits, 24, 0, false};
    EXPECT_EQ(ReadSignedExpGolomb(&br), 0);
    EXPECT_EQ(ReadSignedExpGolomb(&br), 1);
    EXPECT_EQ(ReadSignedExpGolomb(&br), -1);
    EXPECT_EQ(ReadSignedExpGolomb(&br), 2);
    EXPECT_EQ(ReadSignedExpGolomb(&br), -2);
    EXPECT_FALSE(br.overrun);

    // A real 1920 x 1080 stream: the SPS gives the coded size 1920 x 1088, for both profiles.
    for (int quality : {0, 5}) {
        CX264_Encoder enc;
        ExternParams ext;
        QvMakeExternParams(&ext, quality, false);
        ASSERT_TRUE(enc.Open(1920, 1080, 25, 2000, 5, &ext));
        std::vector<uint8_t> pic, out(1920 * 1080 * 3);
        MakeI420(pic, 1920, 1080, 0, 0);
        std::vector<int> sizes(CX264_Encoder::MAX_NAL_COUNT);
        const int n = enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), sizes.data());
        ASSERT_GT(n, 0);
        int w = 0, h = 0;
        EXPECT_EQ(FindSpsResolution(out.data(), n, &w, &h), 1);
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 1088);

        auto nals = SplitNals(out.data(), static_cast<size_t>(n));
        ASSERT_EQ(nals[0].type, 7);
        const uint8_t* sps = out.data() + nals[0].offset + 4;
        const int spsLen = static_cast<int>(nals[0].size) - 4;
        EXPECT_EQ(sps[3], 40);  // level_idc
        EXPECT_EQ(ParseSpsResolution(sps, spsLen, &w, &h), 1);
        // A truncated SPS, and a unit that is no SPS, give 0 and leave the outputs alone.
        w = h = -1;
        EXPECT_EQ(ParseSpsResolution(sps, 5, &w, &h), 0);
        EXPECT_EQ(ParseSpsResolution(out.data() + nals[1].offset + 4, 4, &w, &h), 0);
        EXPECT_EQ(w, -1);
    }
    const uint8_t noSps[] = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
    int w = 0, h = 0;
    EXPECT_EQ(FindSpsResolution(noSps, sizeof(noSps), &w, &h), 0);
}
