// Paints a known picture and a known cursor on the test display.
#pragma once

// A full-screen window of four coloured quarters (red, green / blue, 200,100,50) with a
// white 8 x 8 square at (100, 600), and a solid 16 x 16 cyan cursor with its hot spot
// at (5, 7), the pointer put at (300, 200).
// With a plain colour (0xRRGGBB) the window is of that colour alone, a desktop to show
// windows on (the X server keeps it drawn wherever other windows uncover it).
class ScreenPattern {
public:
    static constexpr int kPointerX = 300, kPointerY = 200, kHotX = 5, kHotY = 7;
    static constexpr long kPattern = -1;
    explicit ScreenPattern(long plainRgb = kPattern);
    ~ScreenPattern();
    bool Ok() const { return m_pDisplay != nullptr; }

private:
    void* m_pDisplay = nullptr;
    unsigned long m_window = 0;
    unsigned long m_cursor = 0;
};
