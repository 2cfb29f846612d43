// The shadow image computed from a window's shape, on small fixture shapes.
#include <gtest/gtest.h>

#include "WndShadow.h"

namespace {

std::vector<ShadowSpan> RectSpans(int w, int h) { return std::vector<ShadowSpan>(h, ShadowSpan{0, w}); }

// A 40 x 30 window with a 10 x 10 notch cut from its top-right corner.
std::vector<ShadowSpan> NotchedSpans() {
    std::vector<ShadowSpan> spans = RectSpans(40, 30);
    for (int y = 0; y < 10; ++y) spans[y].end = 30;
    return spans;
}

int Alpha(uint32_t px) { return int(px >> 24); }

// The fading edge: alpha at distance r from the core for sharpness p and darkness d (size 0).
int EdgeAlpha(double r, int p, int d) { return int((1.0 - r / (p + 1)) * d); }

ShadowParams Params(int size, int sharpness, int xOff, int yOff, uint32_t color = 0) {
    ShadowParams p;
    p.size = size;
    p.sharpness = sharpness;
    p.darkness = 150;
    p.xOffset = xOff;
    p.yOffset = yOff;
    p.color = color;
    return p;
}

}  // namespace

TEST(ShadowImage, MainWindowWithMarginTwoIsFourPixelsLargerAndClearUnderTheWindow) {
    const ShadowImage img = MakeShadow(RectSpans(490, 315), 490, 315, Params(2, 5, 0, 0));
    ASSERT_EQ(img.width, 494);
    ASSERT_EQ(img.height, 319);
    // The window covers [2, 492) x [2, 317) of the image: nothing is painted there.
    int painted = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const bool under = x >= 2 && x < 492 && y >= 2 && y < 317;
            if (under) {
                ASSERT_EQ(img.At(x, y), 0u) << x << "," << y;
            } else if (img.At(x, y)) {
                ++painted;
            }
        }
    EXPECT_GT(painted, 2 * (494 + 315));
    // The core is the window eroded by 3 (sharpness - size), so the two-pixel ring lies 3
    // and 4 pixels beyond a straight edge; every side alike.
    for (auto [x, y] : {std::pair{1, 100}, {492, 100}, {100, 1}, {100, 317}})
        EXPECT_EQ(Alpha(img.At(x, y)), EdgeAlpha(4, 5, 150)) << x << "," << y;
    for (auto [x, y] : {std::pair{0, 100}, {493, 100}, {100, 0}, {100, 318}})
        EXPECT_EQ(Alpha(img.At(x, y)), EdgeAlpha(5, 5, 150)) << x << "," << y;
    // The corners are round: (0, 0) lies sqrt(50) from the core's corner, past the radius 5.
    EXPECT_EQ(img.At(0, 0), 0u);
    EXPECT_GT(Alpha(img.At(2, 1)), 0);
}

TEST(ShadowImage, SharpnessFiveSizeZeroErodesTheCoreByFiveAndFadesOverFive) {
    const std::vector<ShadowSpan> shape = NotchedSpans();
    // Core: five pixels in from every edge, the notch's edge included.
    const std::vector<ShadowSpan> core = ShadowCoreSpans(shape, 40, 30, Params(0, 5, 0, 0));
    ASSERT_EQ(core.size(), 30u);
    for (int y = 0; y < 30; ++y) {
        SCOPED_TRACE(y);
        if (y < 5 || y >= 25) {
            EXPECT_TRUE(core[y].Empty());
        } else {
            EXPECT_EQ(core[y].start, 5);
            EXPECT_EQ(core[y].end, y < 15 ? 25 : 35);
        }
    }

    // With the window right next to its shadow (x offset 40) the whole shadow shows.
    const uint32_t color = 0xC86432;  // 200, 100, 50
    const ShadowImage img = MakeShadow(shape, 40, 30, Params(0, 5, 40, 0, color));
    ASSERT_EQ(img.width, 40);
    ASSERT_EQ(img.height, 30);
    EXPECT_EQ(img.At(20, 20), 150u << 24 | PremultiplyColor(color, 150));  // core
    // The kernel's radius is 5: the edge fades out to the image border and no further.
    EXPECT_EQ(Alpha(img.At(2, 20)), 75);                   // 3 from the core: (1 - 3/6) x 150
    EXPECT_EQ(Alpha(img.At(0, 20)), EdgeAlpha(5, 5, 150));
    EXPECT_EQ(img.At(0, 0), 0u);                           // sqrt(50) from the corner (5, 5)
    EXPECT_EQ(img.At(36, 4), 0u);                          // inside the notch, beyond the reach
    // Stamps keep the larger value: 3 below lies the lower part's top edge (75), 5 to the
    // left the upper part's right edge (fainter).
    EXPECT_EQ(Alpha(img.At(29, 12)), 75);
    // Premultiplied: each channel scaled by alpha / 255.
    EXPECT_EQ(img.At(2, 20), 75u << 24 | (200u * 75 / 255) << 16 | (100u * 75 / 255) << 8 | (50u * 75 / 255));

    // With the window over its shadow (offsets 0), nothing under the window is painted.
    const ShadowImage under = MakeShadow(shape, 40, 30, Params(0, 5, 0, 0, color));
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < shape[y].end; ++x) ASSERT_EQ(under.At(x, y), 0u) << x << "," << y;
}

TEST(ShadowImage, OffsetsUncoverTheShadowBesideTheWindowOnly) {
    // Offsets 20, 15 with size 0: the window sits at (-20, -15) of its shadow and covers
    // the image's top-left 20 x 15 pixels.
    const ShadowImage img = MakeShadow(RectSpans(40, 30), 40, 30, Params(0, 5, 20, 15));
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            if (x < 20 && y < 15) {
                ASSERT_EQ(img.At(x, y), 0u) << x << "," << y;
            }
        }
    EXPECT_EQ(Alpha(img.At(30, 10)), 150);  // the core right of the window
    EXPECT_EQ(Alpha(img.At(10, 20)), 150);  // and below it
    EXPECT_EQ(Alpha(img.At(37, 20)), 75);   // the soft edge, 3 beyond the core
}

TEST(ShadowImage, DegenerateInputsGiveEmptyOrClippedImages) {
    struct Case {
        const char* what;
        std::vector<ShadowSpan> spans;
        int w, h;
        ShadowParams params;
        int expectW, expectH;
        bool allClear;
    } cases[] = {
        {"window smaller than twice a negative margin", RectSpans(10, 10), 10, 10, Params(-20, 5, 0, 0), 0, 0, true},
        {"negative margin leaves a sliver", RectSpans(30, 29), 30, 29, Params(-14, 5, 0, 0), 2, 1, true},
        {"negative margin, sharp edge", RectSpans(40, 30), 40, 30, Params(-5, 0, -20, -20), 30, 20, false},
        {"empty shape", std::vector<ShadowSpan>(30, ShadowSpan{40, 0}), 40, 30, Params(2, 5, 0, 0), 44, 34, true},
        {"no shape rows at all", {}, 40, 30, Params(2, 5, 0, 0), 44, 34, true},
        {"zero-sized window", {}, 0, 0, Params(3, 5, 0, 0), 6, 6, true},
        {"negative window size", {}, -10, -10, Params(3, 5, 0, 0), 6, 6, true},
        {"spans past the window's edges", std::vector<ShadowSpan>(30, ShadowSpan{-50, 500}), 40, 30,
         Params(2, 5, 0, 0), 44, 34, false},
        {"large margin and offsets", RectSpans(8, 6), 8, 6, Params(127, 20, 127, -20), 262, 260, false},
        {"margin larger than sharpness", RectSpans(20, 20), 20, 20, Params(12, 3, -20, 127), 44, 44, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ShadowImage img = MakeShadow(c.spans, c.w, c.h, c.params);
        EXPECT_EQ(img.width, c.expectW);
        EXPECT_EQ(img.height, c.expectH);
        ASSERT_EQ(img.pixels.size(), size_t(std::max(img.width, 0)) * std::max(img.height, 0));
        bool clear = true;
        for (uint32_t px : img.pixels) clear = clear && px == 0;
        EXPECT_EQ(clear, c.allClear);
    }
}

TEST(ShadowImage, PremultipliesEachChannel) {
    EXPECT_EQ(PremultiplyColor(0xFFFFFF, 255), 0xFFFFFFu);
    EXPECT_EQ(PremultiplyColor(0xFFFFFF, 0), 0u);
    EXPECT_EQ(PremultiplyColor(0x102030, 128), (0x10u * 128 / 255) << 16 | (0x20u * 128 / 255) << 8 | 0x30u * 128 / 255);
    EXPECT_EQ(PremultiplyColor(0x000000, 200), 0u);
}

TEST(ShadowImage, SettersRefuseValuesOutOfRangeAndKeepTheOldOnes) {
    CWndShadow shadow;
    EXPECT_FALSE(shadow.SetSharpness(21));
    EXPECT_EQ(shadow.Params().sharpness, 5);
    EXPECT_TRUE(shadow.SetSharpness(20));
    EXPECT_FALSE(shadow.SetSize(-21));
    EXPECT_TRUE(shadow.SetSize(-20));
    EXPECT_EQ(shadow.Params().size, -20);
    EXPECT_FALSE(shadow.SetDarkness(256));
    EXPECT_EQ(shadow.Params().darkness, 150);
    EXPECT_FALSE(shadow.SetPosition(-21, 0));
    EXPECT_FALSE(shadow.SetPosition(0, -21));
    EXPECT_EQ(shadow.Params().xOffset, 5);
    EXPECT_TRUE(shadow.SetPosition(0, 0));
    EXPECT_TRUE(shadow.SetColor(0x123456));
    EXPECT_EQ(shadow.Params().color, 0x123456u);
}
