/*
 * Opens its own X connection and maps a 1920 x 1080 override-redirect window with a solid 16 x 16
 * cyan cursor. It waits for the first Expose, then either leaves the window one colour or paints
 * the quarters and white square and warps the pointer. Ok reports whether the connection opened,
 * and the destructor frees window, cursor and connection only then.
 */
#include "ScreenPattern.h"

#include <X11/Xlib.h>

namespace {
Display* D(void* p) { return static_cast<Display*>(p); }
}  // namespace

ScreenPattern::ScreenPattern(long plainRgb) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    m_pDisplay = d;
    int s = DefaultScreen(d);
    XSetWindowAttributes a;
    // Override-redirect keeps a window manager from placing or decorating the window, so it covers
    // the screen from 0,0.
    a.override_redirect = True;
    a.background_pixel = plainRgb == kPattern ? BlackPixel(d, s) : static_cast<unsigned long>(plainRgb);
    Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    m_window = w;
    XSelectInput(d, w, ExposureMask);
    // A 1-bit pixmap filled with 1 serves as both cursor source and mask, so every pixel is opaque
    // foreground, green plus blue.
    Pixmap bits = XCreatePixmap(d, w, 16, 16, 1);
    GC g1 = XCreateGC(d, bits, 0, nullptr);
    XSetForeground(d, g1, 1);
    XFillRectangle(d, bits, g1, 0, 0, 16, 16);
    XColor fg{}, bg{};
    fg.green = fg.blue = 0xffff;
    fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
    m_cursor = XCreatePixmapCursor(d, bits, bits, &fg, &bg, kHotX, kHotY);
    XFreeGC(d, g1);
    XFreePixmap(d, bits);
    XDefineCursor(d, w, m_cursor);
    XMapRaised(d, w);
    XEvent ev;
    // Drawing on a window not yet exposed can be discarded, so painting waits for this event.
    XWindowEvent(d, w, ExposureMask, &ev);  // mapped and visible

    if (plainRgb != kPattern) {
        XSync(d, False);
        return;
    }
    GC gc = XCreateGC(d, w, 0, nullptr);
    auto fill = [&](unsigned long rgb, int x, int y, int ww, int hh) {
        XSetForeground(d, gc, rgb);  // a 24-bit TrueColor visual: 0xRRGGBB
        XFillRectangle(d, w, gc, x, y, (unsigned)ww, (unsigned)hh);
    };
    fill(0xff0000, 0, 0, 960, 540);
    fill(0x00ff00, 960, 0, 960, 540);
    fill(0x0000ff, 0, 540, 960, 540);
    fill(0xc86432, 960, 540, 960, 540);
    fill(0xffffff, 100, 600, 8, 8);
    XFreeGC(d, gc);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, kPointerX, kPointerY);
    // XSync waits until the server has handled every request, so the picture is on screen when the
    // constructor returns.
    XSync(d, False);
}

ScreenPattern::~ScreenPattern() {
    if (!m_pDisplay) return;
    XDestroyWindow(D(m_pDisplay), m_window);
    XFreeCursor(D(m_pDisplay), m_cursor);
    XCloseDisplay(D(m_pDisplay));
}
