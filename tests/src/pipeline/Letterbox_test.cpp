// The letterbox geometry: the canvas at the transmission aspect, where a region lands on
// it, and the place a picture takes in the transmission picture.
#include <gtest/gtest.h>

#include <vector>

#include "Letterbox.h"
#include "MediaProcess.h"

TEST(MediaProcessRoi, CanvasSizesAndPlacement) {
    struct Case {
        uint32_t tw, th, rw, rh, cw, ch, col, row;
    } cases[] = {
        {1280, 720, 800, 600, 1072, 600, 136, 0},
        {1280, 720, 1000, 500, 1008, 576, 4, 38},
        {1280, 720, 1280, 720, 1280, 720, 0, 0},
        {1920, 1080, 333, 333, 592, 336, 129, 1},
    };
    for (const auto& c : cases) {
        uint32_t cw = 0, ch = 0;
        QvRoiCanvasSize(c.rw, c.rh, c.tw, c.th, &cw, &ch);
        EXPECT_EQ(cw, c.cw) << c.rw << "x" << c.rh;
        EXPECT_EQ(ch, c.ch) << c.rw << "x" << c.rh;

        // A region of a known colour lands at (col, row) of a black canvas.
        std::vector<uint8_t> image(static_cast<size_t>(c.rw + 10) * (c.rh + 10) * 3, 0x80);
        std::vector<uint8_t> canvas(static_cast<size_t>(cw) * ch * 3, 0);
        ASSERT_TRUE(CMediaProcess::CopyRoi(image.data(), c.rw + 10, c.rh + 10, 5, 5, c.rw, c.rh, canvas.data(), cw, ch));
        auto at = [&](uint32_t x, uint32_t y) { return canvas[(static_cast<size_t>(y) * cw + x) * 3]; };
        EXPECT_EQ(at(c.col, c.row), 0x80);
        EXPECT_EQ(at(c.col + c.rw - 1, c.row + c.rh - 1), 0x80);
        if (c.col > 0) {
            EXPECT_EQ(at(c.col - 1, c.row), 0);
        }
        if (c.row > 0) {
            EXPECT_EQ(at(c.col, c.row - 1), 0);
        }
    }
}

// The place is the picture's share of its canvas, scaled to the transmission picture: even in
// every coordinate (the chroma planes are half size) and inside the picture. A picture that
// does not fit its canvas, or that would shrink below two pixels, has no place.
TEST(Letterbox, PlaceOfAPictureInTheTransmissionPicture) {
    struct Case {
        uint32_t w, h, cw, ch, W, H;
        bool placed;
        PicturePlace want;
    } cases[] = {
        {1920, 1080, 1920, 1080, 1280, 720, true, {0, 0, 1280, 720}},      // same aspect: no bands
        {1024, 768, 1376, 768, 1280, 720, true, {162, 0, 952, 720}},       // 4:3 into 16:9: side bands
        {800, 600, 1072, 600, 1280, 720, true, {162, 0, 956, 720}},
        {1000, 500, 1008, 576, 1280, 720, true, {4, 46, 1270, 626}},       // wide: top and bottom bands
        {333, 333, 592, 336, 1920, 1080, true, {418, 2, 1080, 1070}},      // odd sizes round to even
        {1, 1, 1000, 1000, 4, 4, false, {}},                               // shrinks below two pixels
        {65, 10, 64, 64, 1280, 720, false, {}},                            // wider than its canvas
        {10, 65, 64, 64, 1280, 720, false, {}},                            // higher than its canvas
        {0, 0, 0, 0, 1280, 720, false, {}},                                // no canvas
    };
    for (const auto& c : cases) {
        PicturePlace got{};
        ASSERT_EQ(LetterboxPlace(c.w, c.h, c.cw, c.ch, c.W, c.H, &got), c.placed) << c.w << "x" << c.h;
        if (!c.placed) continue;
        EXPECT_EQ(got.x, c.want.x) << c.w << "x" << c.h;
        EXPECT_EQ(got.y, c.want.y) << c.w << "x" << c.h;
        EXPECT_EQ(got.w, c.want.w) << c.w << "x" << c.h;
        EXPECT_EQ(got.h, c.want.h) << c.w << "x" << c.h;
        EXPECT_EQ((got.x | got.y | got.w | got.h) & 1u, 0u);
        EXPECT_LE(got.x + got.w, c.W);
        EXPECT_LE(got.y + got.h, c.H);
    }
}
