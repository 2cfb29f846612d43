// The paint manager: binds a tree of controls to a window, delivers the controls'
// notifications to the registered notifiers, and holds what the tree draws with (fonts and
// pictures). Where resources come from is process-wide: a module instance, a resource path
// and a zip archive of resources in that path (the skin).
//
// A paint manager and its controls belong to the user interface thread; the controls'
// own operations may be called from any thread (see UIThread.h).
#pragma once

#include <QByteArray>
#include <QFont>
#include <QPixmap>
#include <QPointer>
#include <map>
#include <string>
#include <vector>

#include "UIBase.h"

namespace DuiLib {

class CControlUI;

// A loaded module: the file its code came from. Resources are looked up beside it.
struct CModuleInstance {
    std::string path;
};
using HINSTANCE = const CModuleInstance*;

// The application's instance: the running executable, unless SetAppInstance named another
// (tests use that to look for a skin in a folder of their own).
HINSTANCE GetAppInstance();
void SetAppInstance(HINSTANCE instance);

// A notification of a control: its type ("click", "selectchanged") and the control.
struct TNotifyUI {
    CDuiString sType;
    CControlUI* pSender = nullptr;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class INotifyUI {
public:
    virtual ~INotifyUI() = default;
    virtual void Notify(TNotifyUI& msg) = 0;
};

class CPaintManagerUI {
public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    // Process-wide resource location.
    static void SetInstance(HINSTANCE instance);
    static HINSTANCE GetInstance();
    // The folder of the instance's file, with a trailing '/'.
    static CDuiString GetInstancePath();
    static void SetResourcePath(LPCTSTR path);
    // The resource archive: a file name in the resource path (or an absolute path). Cached:
    // the archive is read whole on first use and kept, so later reads never touch the file;
    // otherwise every resource read opens the archive anew.
    static void SetResourceZip(LPCTSTR zip, bool cached = false);
    // The archive's full path.
    static CDuiString GetResourceZipPath();
    static bool IsCachedResourceZip();
    // One resource from the archive; throws CDuiException naming what is wrong.
    static QByteArray LoadResource(const std::string& name);

    // Binds the manager to the window that shows its controls.
    void Init(HWND hWnd);

    // Makes the tree the window's content; the manager owns it from now on.
    bool AttachDialog(CControlUI* root);
    CControlUI* GetRoot() const { return m_pRoot; }
    // The first control of the tree with that name, or null.
    CControlUI* FindControl(LPCTSTR name) const;

    void AddNotifier(INotifyUI* notifier);
    void RemoveNotifier(INotifyUI* notifier);
    // Delivers a notification to every notifier, synchronously, on the user interface thread.
    void SendNotify(CControlUI* sender, LPCTSTR type, WPARAM wParam = 0, LPARAM lParam = 0);

    // The window's messages: WM_SIZE lays the root out over the window. True when handled,
    // with the result in lRes.
    bool MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes);

    // Fonts of the layout by id; the default font serves controls without one.
    void AddFont(int id, const QFont& font, bool isDefault);
    QFont GetFont(int id) const;
    // A picture from the resources, loaded once; null when it cannot be had (logged once).
    const QPixmap& GetImage(const CDuiString& name);

    // The window size the layout asks for.
    void SetInitSize(int cx, int cy) { m_szInitWindowSize = {cx, cy}; }
    SIZE GetInitSize() const { return m_szInitWindowSize; }

private:
    QPointer<QWidget> m_hWndPaint;
    CControlUI* m_pRoot = nullptr;
    std::vector<INotifyUI*> m_notifiers;
    std::map<int, QFont> m_fonts;
    QFont m_defaultFont;
    std::map<std::string, QPixmap> m_images;
    SIZE m_szInitWindowSize;
};

}  // namespace DuiLib
