/*
 * Links each CWindowWnd object to a Qt widget, a CWindowHost, which turns its resize, show, hide
 * and destruction into Win32-style messages for the object's virtual HandleMessage. Create,
 * ShowWindow and the object's destructor do their widget work on the user interface thread and
 * wait for it. The object and its widget point at each other, and whichever goes first cuts the
 * link, so destruction messages and OnFinalMessage only reach an object that still lives.
 */
#include "UIWindow.h"

#include <QCloseEvent>
#include <exception>

#include "QvUiThread.h"
#include "log4z.h"

namespace DuiLib {

// The widget of a CWindowWnd: turns its events into the owner's messages.
class CWindowHost : public QWidget {
public:
    CWindowHost(CWindowWnd* owner, QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags), m_owner(owner) {}

    ~CWindowHost() override {
        CWindowWnd* owner = m_owner;
        if (!owner) return;
        Send(WM_DESTROY, 0, 0);
        Send(WM_NCDESTROY, 0, 0);
        // Both links are cut before OnFinalMessage, so m_hWnd is already null there (QPointer
        // alone would clear it only later, in the QObject destructor) and no later message reaches
        // the object.
        m_owner = nullptr;
        owner->m_hWnd = nullptr;
        owner->OnFinalMessage(this);
    }

    void Detach() { m_owner = nullptr; }

    // A message to the owner; what escapes its handling is logged and gives 0.
    LRESULT Send(UINT uMsg, WPARAM wParam, LPARAM lParam) {
        if (!m_owner) return 0;
        try {
            return m_owner->HandleMessage(uMsg, wParam, lParam);
        } catch (const std::exception& e) {
            LOGE("window message 0x%04x failed: %s", uMsg, e.what());
        } catch (...) {
            LOGE("window message 0x%04x failed", uMsg);
        }
        return 0;
    }

protected:
    void resizeEvent(QResizeEvent*) override { Send(WM_SIZE, 0, MakeSizeParam(width(), height())); }
    void showEvent(QShowEvent*) override { Send(WM_SHOWWINDOW, 1, 0); }
    void hideEvent(QHideEvent*) override { Send(WM_SHOWWINDOW, 0, 0); }

private:
    CWindowWnd* m_owner;
};

CWindowWnd::CWindowWnd() = default;

CWindowWnd::~CWindowWnd() {
    // The object goes first: its window follows without telling it.
    if (auto* host = static_cast<CWindowHost*>(m_hWnd.data())) {
        QvRunOnUiThread([host] {
            // Detach comes first, so the host's destructor sends no WM_DESTROY to this object
            // while it is being destroyed.
            host->Detach();
            delete host;
        });
    }
}

HWND CWindowWnd::Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD, int x, int y, int cx, int cy) {
    return QvCallOnUiThread([&]() -> HWND {
        // WS_CHILD without a parent still gives a top-level window.
        bool child = (dwStyle & WS_CHILD) && hwndParent;
        Qt::WindowFlags flags = child ? Qt::Widget : (Qt::Window | Qt::FramelessWindowHint);
        auto* host = new CWindowHost(this, hwndParent, flags);
        host->setObjectName(QString::fromUtf8(GetWindowClassName()));
        host->setProperty("classStyle", GetClassStyle());
        host->setWindowTitle(QString::fromUtf8(pstrName ? pstrName : ""));
        host->setGeometry(x, y, cx, cy);
        // Set before WM_CREATE, so the handler can already use GetHWND.
        m_hWnd = host;
        if (host->Send(WM_CREATE, 0, 0) == -1) {
            // Detached before deletion: a refused creation gets neither WM_DESTROY nor
            // OnFinalMessage.
            host->Detach();
            delete host;
            m_hWnd = nullptr;
            return nullptr;
        }
        if (dwStyle & WS_VISIBLE) host->show();
        return host;
    });
}

void CWindowWnd::ShowWindow(bool bShow, bool bTakeFocus) {
    QvRunOnUiThread([&] {
        if (!m_hWnd) return;
        m_hWnd->setVisible(bShow);
        if (bShow && bTakeFocus) {
            // Only a top-level window can be activated; a child window just takes the keyboard
            // focus.
            if (m_hWnd->isWindow()) m_hWnd->activateWindow();
            m_hWnd->setFocus();
        }
    });
}

LRESULT CWindowWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM) {
    if (uMsg != WM_SYSCOMMAND || !m_hWnd) return 0;
    QWidget* top = m_hWnd->window();
    // The low four bits of the command are ignored, so a value carrying extra low bits still
    // matches its SC_ case.
    switch (wParam & 0xFFF0) {
    case SC_MINIMIZE:
        top->showMinimized();
        break;
    case SC_MAXIMIZE:
        top->showMaximized();
        break;
    case SC_RESTORE:
        top->showNormal();
        break;
    case SC_CLOSE:
        top->close();
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace DuiLib
