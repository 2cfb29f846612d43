/*
 * Opens its own X connection when built and closes it when destroyed. Each query asks the server
 * about one window. Every query answers -1 or false when the connection failed or the window
 * cannot be read.
 */
#include "XWindowView.h"

#include <X11/Xlib.h>

namespace {
// Casts the opaque pointer kept in the header back to Xlib's Display, so the header needs no Xlib
// include.
Display* Dpy(void* p) { return static_cast<Display*>(p); }
}  // namespace

XWindowView::XWindowView() : m_pDisplay(XOpenDisplay(nullptr)) {}

XWindowView::~XWindowView() {
    if (m_pDisplay) XCloseDisplay(Dpy(m_pDisplay));
}

int XWindowView::StackIndex(unsigned long window) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    int index = -1;
    // XQueryTree lists the root's children bottom-most first, so the position found is the
    // stacking index; children is freed only when the call succeeded.
    if (m_pDisplay && XQueryTree(Dpy(m_pDisplay), DefaultRootWindow(Dpy(m_pDisplay)), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i)
            if (children[i] == window) index = (int)i;
        XFree(children);
    }
    return index;
}

bool XWindowView::Mapped(unsigned long window) {
    XWindowAttributes a;
    return m_pDisplay && XGetWindowAttributes(Dpy(m_pDisplay), window, &a) && a.map_state == IsViewable;
}

int XWindowView::X(unsigned long window) {
    XWindowAttributes a;
    return m_pDisplay && XGetWindowAttributes(Dpy(m_pDisplay), window, &a) ? a.x : -1;
}
