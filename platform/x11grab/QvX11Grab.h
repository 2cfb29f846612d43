// The primary screen of the X display: its rectangle, its picture (through shared
// memory when the server offers it) and the cursor drawn into that picture.
#pragma once

#include <cstdint>
#include <memory>

struct QvScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class CQvX11ScreenGrab {
public:
    CQvX11ScreenGrab();
    ~CQvX11ScreenGrab();
    CQvX11ScreenGrab(const CQvX11ScreenGrab&) = delete;
    CQvX11ScreenGrab& operator=(const CQvX11ScreenGrab&) = delete;

    // Opens the display (null: the one named by DISPLAY). True when it is open.
    bool Open(const char* display = nullptr);
    void Close();
    bool IsOpen() const { return m_pDisplay != nullptr; }
    // Whether grabs go through shared memory (false after a failed attach: plain reads).
    bool UsesSharedMemory() const { return m_bUseShm; }
    // The root window, 0 when closed.
    unsigned long RootWindowId() const;

    // The primary output's rectangle on the root window; without one, the first active
    // output's; without outputs, the whole root window.
    QvScreenRect PrimaryScreen();

    // Grabs a rectangle of the root window as 32-bit pixels in B, G, R, X byte order.
    // The picture stays valid (and writable) until the next grab or Close.
    bool Grab(const QvScreenRect& rect, uint8_t** data, int* stride);

    // Draws the current cursor into a B, G, R, X picture whose top-left pixel is the root
    // position (originX, originY): the cursor image's hot spot lands on the pointer, and
    // its alpha blends it with the picture. False when the cursor cannot be read.
    bool DrawCursor(uint8_t* bgrx, int stride, int width, int height, int originX, int originY);

private:
    bool EnsureImage(int width, int height);
    void FreeImage();

    struct Shm;
    void* m_pDisplay;
    void* m_pImage;  // XImage
    std::unique_ptr<Shm> m_pShm;
    bool m_bUseShm;
    bool m_bHasFixes;
    bool m_bHasRandr;
    int m_nImageWidth;
    int m_nImageHeight;
};

// Packs a B, G, R, X picture of sw x sh into B, G, R bytes of dw x dh, rows top-down with
// no padding; when the sizes differ the picture is stretched (nearest pixel).
void QvStretchBgrxToBgr24(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh);
