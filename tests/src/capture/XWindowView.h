// What the X server shows of top-level windows, through the test's own connection (kept
// apart from the tests' Qt code, whose names Xlib's macros would clash with).
#pragma once

class XWindowView {
public:
    XWindowView();
    ~XWindowView();
    XWindowView(const XWindowView&) = delete;
    XWindowView& operator=(const XWindowView&) = delete;

    bool Ok() const { return m_pDisplay != nullptr; }
    // Where the window stands among the root's children, 0 the bottom; -1 when not there.
    int StackIndex(unsigned long window);
    bool Mapped(unsigned long window);
    // The window's x position; -1 when it cannot be read.
    int X(unsigned long window);

private:
    void* m_pDisplay;
};
