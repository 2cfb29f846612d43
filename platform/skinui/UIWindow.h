// A window of the skinned-UI layer: a Qt widget whose messages (creation, size, show,
// system commands, destruction) reach the object's HandleMessage. Subclasses name the
// window's class and class style and handle what they want, passing the rest on to
// CWindowWnd::HandleMessage, the default handling.
#pragma once

#include <QPointer>
#include <QWidget>

#include "UIBase.h"

namespace DuiLib {

class CWindowWnd {
public:
    CWindowWnd();
    virtual ~CWindowWnd();
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    HWND GetHWND() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    // Makes the window: a child of hwndParent with WS_CHILD, else a frameless top-level
    // window (owned by hwndParent when given). Its object name is the class name and its
    // "classStyle" property the class style. WM_CREATE is handled before the window is
    // shown; a result of -1 there destroys it again and gives null. WS_VISIBLE shows it.
    HWND Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle, int x, int y, int cx, int cy);
    void ShowWindow(bool bShow = true, bool bTakeFocus = true);

    // Default handling: WM_SYSCOMMAND minimises, maximises, restores or closes the
    // top-level window; everything else gives 0.
    virtual LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);

protected:
    virtual LPCTSTR GetWindowClassName() const = 0;
    virtual UINT GetClassStyle() const { return 0; }
    // After the last message of a window that went away on its own.
    virtual void OnFinalMessage(HWND hWnd) {}

private:
    friend class CWindowHost;
    QPointer<QWidget> m_hWnd;
};

}  // namespace DuiLib
