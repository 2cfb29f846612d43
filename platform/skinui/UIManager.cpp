/*
 * Keeps the process-wide resource location in one lock-guarded state and serves skin resources
 * from the archive, either opening it for every read or reading it whole once into a cache tied to
 * its full path. The paint manager takes ownership of a control tree, gives it widgets when a
 * window was set with Init before AttachDialog, and lays the root over the window on WM_SIZE. It
 * passes notifications to every registered notifier on the user interface thread, and keeps fonts
 * by id and pictures by name. LoadResource throws until SetResourceZip has named an archive.
 */
#include "UIManager.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "QvProcess.h"
#include "UIControls.h"
#include "UIResource.h"
#include "QvUiThread.h"
#include "log4z.h"

namespace DuiLib {
namespace {

// Where resources come from, for the whole process.
struct ResourceState {
    // Guards every field below; all access goes through WithResources.
    std::mutex mutex;
    HINSTANCE appInstance = nullptr;
    HINSTANCE instance = nullptr;
    CDuiString resourcePath;
    CDuiString zip;
    bool cached = false;
    // The archive read whole, when cached and read successfully.
    std::string cachePath;
    // Valid only while cachePath equals the present ArchivePath; keyed by entry name.
    std::map<std::string, QByteArray> cache;
};

ResourceState& Resources() {
    static ResourceState s;
    return s;
}

// Runs fn(state) under the state's lock and gives its result.
template <class F>
auto WithResources(F fn) {
    ResourceState& s = Resources();
    std::lock_guard<std::mutex> lk(s.mutex);
    // The lock is held for all of fn, including archive reads in LoadResource, so concurrent loads
    // wait for each other.
    return fn(s);
}

std::string ArchivePath(const ResourceState& s) {
    const std::string& zip = s.zip.Str();
    // An absolute zip path ignores the resource path; resource path "skin" with zip "a.zip" gives
    // "skin/a.zip", and an empty resource path gives "a.zip", relative to the working directory.
    if (!zip.empty() && zip[0] == '/') return zip;
    std::string dir = s.resourcePath.Str();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + zip;
}

}  // namespace

HINSTANCE GetAppInstance() {
    // Built once from the executable's path, so the fallback pointer stays valid for the whole
    // process.
    static const CModuleInstance executable{QvSelfExePath()};
    return WithResources([&](ResourceState& s) { return s.appInstance ? s.appInstance : &executable; });
}

void SetAppInstance(HINSTANCE instance) {
    WithResources([&](ResourceState& s) { s.appInstance = instance; });
}

void CPaintManagerUI::SetInstance(HINSTANCE instance) {
    WithResources([&](ResourceState& s) { s.instance = instance; });
}

HINSTANCE CPaintManagerUI::GetInstance() {
    return WithResources([&](ResourceState& s) { return s.instance; });
}

CDuiString CPaintManagerUI::GetInstancePath() {
    HINSTANCE h = GetInstance();
    if (!h) return CDuiString();
    const std::string& p = h->path;
    size_t slash = p.rfind('/');
    // Keeps the trailing slash: "/opt/app/bin" gives "/opt/app/"; a path with no slash gives an
    // empty string.
    return slash == std::string::npos ? CDuiString() : CDuiString(p.substr(0, slash + 1));
}

void CPaintManagerUI::SetResourcePath(LPCTSTR path) {
    WithResources([&](ResourceState& s) { s.resourcePath = path; });
}

void CPaintManagerUI::SetResourceZip(LPCTSTR zip, bool cached) {
    WithResources([&](ResourceState& s) {
        s.zip = zip;
        s.cached = cached;
        // A cache of another archive, or of this one while it is no longer to be cached, goes.
        if (!cached || s.cachePath != ArchivePath(s)) {
            s.cache.clear();
            s.cachePath.clear();
        }
    });
}

CDuiString CPaintManagerUI::GetResourceZipPath() {
    return WithResources([&](ResourceState& s) { return ArchivePath(s); });
}

bool CPaintManagerUI::IsCachedResourceZip() {
    return WithResources([&](ResourceState& s) { return s.cached; });
}

QByteArray CPaintManagerUI::LoadResource(const std::string& name) {
    return WithResources([&](ResourceState& s) {
        if (s.zip.IsEmpty()) throw CDuiException("no skin archive is set");
        std::string path = ArchivePath(s);
        if (!s.cached) return CResourceZip::ReadEntry(path, name);
        // Also reloads when only the resource path changed after caching; if ReadAll throws, the
        // old cache and its path stay and the next call tries again.
        if (s.cachePath != path) {
            s.cache = CResourceZip::ReadAll(path);
            s.cachePath = path;
        }
        auto it = s.cache.find(name);
        if (it == s.cache.end()) throw CDuiException("\"" + name + "\" is not in the skin archive \"" + path + "\"");
        return it->second;
    });
}

CPaintManagerUI::CPaintManagerUI() {
    // Serves ids without a font of their own until a font is added as default.
    m_defaultFont.setPixelSize(12);
}

CPaintManagerUI::~CPaintManagerUI() { delete m_pRoot; }

void CPaintManagerUI::Init(HWND hWnd) { m_hWndPaint = hWnd; }

bool CPaintManagerUI::AttachDialog(CControlUI* root) {
    if (!root) return false;
    // Attaching the same root again keeps it; a different root replaces the old tree, which is
    // deleted.
    if (root != m_pRoot) delete m_pRoot;
    m_pRoot = root;
    root->SetManager(this, nullptr);
    if (m_hWndPaint) {
        root->CreateWidgets(m_hWndPaint);
        root->FillParent(m_hWndPaint->width(), m_hWndPaint->height());
    }
    return true;
}

CControlUI* CPaintManagerUI::FindControl(LPCTSTR name) const {
    return m_pRoot && name ? m_pRoot->FindControl(name) : nullptr;
}

void CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
    // Null and already registered notifiers are ignored, so each one is told once.
    if (notifier && std::find(m_notifiers.begin(), m_notifiers.end(), notifier) == m_notifiers.end())
        m_notifiers.push_back(notifier);
}

void CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
    m_notifiers.erase(std::remove(m_notifiers.begin(), m_notifiers.end(), notifier), m_notifiers.end());
}

void CPaintManagerUI::SendNotify(CControlUI* sender, LPCTSTR type, WPARAM wParam, LPARAM lParam) {
    QvRunOnUiThread([&] {
        TNotifyUI msg;
        msg.sType = type;
        msg.pSender = sender;
        msg.wParam = wParam;
        msg.lParam = lParam;
        // A notifier may remove itself while it is told.
        std::vector<INotifyUI*> notifiers = m_notifiers;
        for (INotifyUI* n : notifiers) n->Notify(msg);
    });
}

bool CPaintManagerUI::MessageHandler(UINT uMsg, WPARAM, LPARAM lParam, LRESULT& lRes) {
    if (uMsg == WM_SIZE && m_pRoot) {
        // Width is the low 16 bits and height the next 16: lParam 0x01E00280 gives 640 by 480.
        m_pRoot->FillParent(static_cast<int>(lParam & 0xFFFF), static_cast<int>((lParam >> 16) & 0xFFFF));
        lRes = 0;
        return true;
    }
    return false;
}

void CPaintManagerUI::AddFont(int id, const QFont& font, bool isDefault) {
    // A second font with the same id replaces the first.
    m_fonts[id] = font;
    if (isDefault) m_defaultFont = font;
}

QFont CPaintManagerUI::GetFont(int id) const {
    auto it = m_fonts.find(id);
    return it == m_fonts.end() ? m_defaultFont : it->second;
}

const QPixmap& CPaintManagerUI::GetImage(const CDuiString& name) {
    auto it = m_images.find(name.Str());
    if (it != m_images.end()) return it->second;
    // A failed load is stored as a null pixmap, so later requests for that name return it without
    // loading or logging again.
    QPixmap pm;
    try {
        QByteArray data = LoadResource(name.Str());
        if (!pm.loadFromData(data)) LOGW("skin picture \"%s\" is not a picture", name.GetData());
    } catch (const CDuiException& e) {
        LOGW("skin picture missing: %s", e.what());
    }
    return m_images.emplace(name.Str(), pm).first->second;
}

}  // namespace DuiLib
