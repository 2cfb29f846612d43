// The X11 layer's picture conversion: B, G, R, X pixels as the X server gives them, packed
// into B, G, R bytes and stretched (nearest pixel) when the sizes differ.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "QvX11Grab.h"

// Sides that are not multiples of 8 are stretched to the next multiple.
TEST(QvStretch, StretchesToMultiplesOfEightAndPacksRows) {
    const int sw = 1366, sh = 766, dw = 1368, dh = 768;
    std::vector<uint8_t> src((size_t)sw * sh * 4 + 64);
    const int stride = sw * 4 + 8;  // a padded source row
    src.resize((size_t)stride * sh);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
            uint8_t* p = &src[(size_t)y * stride + x * 4];
            p[0] = (uint8_t)x;
            p[1] = (uint8_t)y;
            p[2] = x < sw / 2 ? 10 : 20;
            p[3] = 0;
        }
    std::vector<uint8_t> dst((size_t)dw * dh * 3);
    QvStretchBgrxToBgr24(src.data(), sw, sh, stride, dst.data(), dw, dh);
    auto at = [&](int x, int y) { return &dst[((size_t)y * dw + x) * 3]; };
    // Corners map to corners; the halves stay halves.
    EXPECT_EQ(at(0, 0)[0], 0);
    EXPECT_EQ(at(dw - 1, dh - 1)[0], (uint8_t)(sw - 1));
    EXPECT_EQ(at(dw - 1, dh - 1)[1], (uint8_t)(sh - 1));
    EXPECT_EQ(at(dw / 2 - 2, 100)[2], 10);
    EXPECT_EQ(at(dw / 2 + 2, 100)[2], 20);

    // Same size: a straight repack.
    std::vector<uint8_t> same((size_t)sw * sh * 3);
    QvStretchBgrxToBgr24(src.data(), sw, sh, stride, same.data(), sw, sh);
    for (int y : {0, 383, sh - 1})
        for (int x : {0, 682, sw - 1}) {
            const uint8_t* p = &same[((size_t)y * sw + x) * 3];
            EXPECT_EQ(p[0], (uint8_t)x);
            EXPECT_EQ(p[1], (uint8_t)y);
        }
}

// The straight repack at every row width a vector loop could get wrong: every byte equals
// a byte-by-byte copy, and nothing is written past the picture's end.
TEST(QvStretch, RepackMatchesBytewiseAtEveryTailWidth) {
    for (int w = 1; w <= 37; ++w) {
        const int h = 3, stride = w * 4 + 4;
        std::vector<uint8_t> src((size_t)stride * h);
        for (size_t i = 0; i < src.size(); ++i) src[i] = (uint8_t)(i * 7 + 3);
        std::vector<uint8_t> dst((size_t)w * h * 3 + 16, 0xEE);
        QvStretchBgrxToBgr24(src.data(), w, h, stride, dst.data(), w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(dst[((size_t)y * w + x) * 3 + c], src[(size_t)y * stride + x * 4 + c])
                        << "w " << w << " x " << x << " y " << y;
        for (size_t i = (size_t)w * h * 3; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << "w " << w;
    }
}
