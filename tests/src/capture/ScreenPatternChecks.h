// What the painted screen pattern (ScreenPattern.h) looks like in a decoded 4:3 picture.
#pragma once

#include <gtest/gtest.h>

#include "H264Decode.h"

// The 16:9 screen either fitted at its aspect between black bands above and below
// (letterboxed), or scaled to the whole picture.
inline void ExpectScreenPattern(const DecodedPicture& p, bool letterboxed) {
    const int w = p.width, h = p.height;
    const int top = letterboxed ? h / 8 : 0, high = letterboxed ? h * 3 / 4 : h;
    if (letterboxed) {
        EXPECT_LT(p.Y(w / 2, top / 3), 40) << "top band black";
        EXPECT_LT(p.Y(w / 2, h - top / 3), 40) << "bottom band black";
    } else {
        EXPECT_GT(p.V(20, 20), 200) << "red up to the top-left corner: no band";
        EXPECT_GT(p.U(w / 4, h - 20), 200) << "blue down to the bottom: no band";
    }
    const int upper = top + high / 4, lower = top + high * 3 / 4;
    EXPECT_GT(p.V(w / 4, upper), 200) << "top-left quarter red";
    EXPECT_LT(p.V(w * 3 / 4, upper), 100) << "top-right quarter green";
    EXPECT_LT(p.U(w * 3 / 4, upper), 100);
    EXPECT_GT(p.U(w / 4, lower), 200) << "bottom-left quarter blue";
    EXPECT_GT(p.V(w * 3 / 4, lower), 150) << "bottom-right quarter orange-brown";
    EXPECT_LT(p.U(w * 3 / 4, lower), 128);
}
