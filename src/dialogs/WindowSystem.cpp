// The window-system side of the program's windows: taskbar entries, stacking, activation.
// Apart from the windows' code, as X11's headers define names that Qt's use.
#include <QCursor>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <vector>

#include "BorderlessDlg.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

Display* X11Display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

}  // namespace

void QvSkipTaskbar(QWidget* window) {
    Display* dpy = X11Display();
    if (!window || !dpy) return;
    const Window win = static_cast<Window>(window->window()->winId());
    Atom states[] = {XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False),
                     XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False)};
    const Atom netWmState = XInternAtom(dpy, "_NET_WM_STATE", False);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, win, &attrs) && attrs.map_state != IsUnmapped) {
        // Shown: the window manager owns the state and is asked to add them.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = win;
        e.xclient.message_type = netWmState;
        e.xclient.format = 32;
        e.xclient.data.l[0] = 1;  // add
        e.xclient.data.l[1] = static_cast<long>(states[0]);
        e.xclient.data.l[2] = static_cast<long>(states[1]);
        e.xclient.data.l[3] = 1;  // from an application
        XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
        // Before mapping the client writes the state; Qt keeps what it finds there.
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Atom> have;
        if (XGetWindowProperty(dpy, win, netWmState, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            if (type == XA_ATOM && format == 32) have.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
            XFree(data);
        }
        for (Atom a : states)
            if (std::find(have.begin(), have.end(), a) == have.end()) have.push_back(a);
        XChangeProperty(dpy, win, netWmState, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(have.data()), static_cast<int>(have.size()));
    }
    XFlush(dpy);
}

CBusyCursor::CBusyCursor() {
    if (!qGuiApp) return;
    m_bShown = true;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    // Sent now, not with the next round of events: the pointer changes as the click is taken.
    if (Display* dpy = X11Display()) XFlush(dpy);
}

CBusyCursor::~CBusyCursor() {
    if (m_bShown) QGuiApplication::restoreOverrideCursor();
}

void QvShowTopmost(QWidget* window) {
    if (!window) return;
    // On the window as it is: changing a shown widget's flags would hide and place it anew.
    window->overrideWindowFlags(window->windowFlags() | Qt::WindowStaysOnTopHint);
    if (QWindow* handle = window->windowHandle()) handle->setFlags(handle->flags() | Qt::WindowStaysOnTopHint);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->show();
    window->raise();
}

void QvBringToFront(QWidget* window) {
    if (!window) return;
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

