// Apart from the tests' code, as X11's headers define names that Qt's use.
#include "WindowManagerSync.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

bool WindowManagerRoundTrip(int ms) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* qt = x11 ? x11->display() : nullptr;
    // A connection of its own: the answer comes as a property of a window Qt knows nothing of.
    Display* dpy = qt ? XOpenDisplay(DisplayString(qt)) : nullptr;
    if (!dpy) return false;
    // What Qt asked of the X server (a window mapped or unmapped) reaches the window manager
    // before the request does.
    XSync(qt, False);
    const Window root = DefaultRootWindow(dpy);
    const Window probe = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, probe, PropertyChangeMask);
    const Atom extents = XInternAtom(dpy, "_NET_FRAME_EXTENTS", False);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = probe;
    request.xclient.message_type = XInternAtom(dpy, "_NET_REQUEST_FRAME_EXTENTS", False);
    request.xclient.format = 32;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(dpy);
    bool answered = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!answered && std::chrono::steady_clock::now() < end) {
        XEvent e;
        if (XCheckTypedWindowEvent(dpy, probe, PropertyNotify, &e))
            answered = e.xproperty.atom == extents;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XDestroyWindow(dpy, probe);
    XCloseDisplay(dpy);
    if (!answered) return false;
    // Whatever the window manager sent Qt's windows before it answered is now queued on Qt's
    // connection ahead of this round trip's reply.
    XSync(qt, False);
    QCoreApplication::processEvents();
    return true;
}
