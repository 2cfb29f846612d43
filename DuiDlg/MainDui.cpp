/*
 * Builds the main window's control tree from the skin archive when the window is created, feeds
 * the window's messages to its paint manager, and turns clicks and option changes into action
 * codes for the owner set with SetParent. InitWindow looks each named control up once; Notify
 * later compares the event's sender against those stored pointers. Every entry point catches and
 * logs its own exceptions, so none leave a window procedure or notifier. Until SetParent is
 * called, every event is logged and dropped.
 */
#include "MainDui.h"

#include <exception>

#include "log4z.h"

using namespace DuiLib;

namespace {

// The text of the exception being handled, for the log (never used as a format).
const char* ExceptionText() {
    // Valid only inside a catch handler: the bare throw rethrows the exception being handled, and
    // its text is taken from that exception.
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

CMainDui::CMainDui() : m_pParent(nullptr) {}

CMainDui::~CMainDui() = default;

LRESULT CMainDui::InitWindow() {
    try {
        CPaintManagerUI::SetInstance(GetAppInstance());
        CPaintManagerUI::SetResourcePath(CPaintManagerUI::GetInstancePath());
        CPaintManagerUI::SetResourceZip("skin.dll", true);
        m_pm.Init(GetHWND());

        CDialogBuilder builder;
        CControlUI* root = builder.Create(GetSkinFile(), nullptr, nullptr, &m_pm, nullptr);
        m_pm.AttachDialog(root);
        // Registering the window as notifier is what routes the controls' events to Notify.
        m_pm.AddNotifier(this);

        m_pBtnHelp = Find<CButtonUI>("btnHelp");
        m_pBtnMin = Find<CButtonUI>("btnMin");
        m_pBtnClose = Find<CButtonUI>("btnClose");
        m_pBtnSet = Find<CButtonUI>("btnSet");
        m_pBtnStart = Find<CButtonUI>("btnStart");
        m_pBtnStop = Find<CButtonUI>("btnStop");
        m_pBtnSearch = Find<CButtonUI>("btnSearch");
        m_pOptExpand = Find<COptionUI>("optExpand");
        m_pBtnConnect = Find<CButtonUI>("btnConnect");
        m_pBtnDisConnect = Find<CButtonUI>("btnDisConnect");
        m_pEditPass = Find<CEditUI>("editPass");
        m_pProMic = Find<CProgressUI>("proMic");
        if (m_pProMic) m_pProMic->SetToolTip("音频采集信号强度");
        m_pLabGKStatus = Find<CLabelUI>("labGKStatus");
        m_pBtnMicStatus = Find<CButtonUI>("btnMicStatus");
        // Reached only when every earlier step succeeded, so an empty SkinError means the control
        // tree was built.
        m_skinError.clear();
    } catch (...) {
        // The failure is kept for SkinError and 0 is still returned, so the window is created even
        // without a skin.
        m_skinError = ExceptionText();
        LOGI("InitWindow: %s", m_skinError.c_str());
    }
    return 0;
}

std::string CMainDui::SkinPath() const { return CPaintManagerUI::GetResourceZipPath().Str(); }

LRESULT CMainDui::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    try {
        if (uMsg == WM_CREATE) return InitWindow();
        // System commands skip the paint manager and go straight to the default handling.
        if (uMsg == WM_SYSCOMMAND) {
            try {
                return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
            } catch (...) {
                LOGI("HandleMessage WM_SYSCOMMAND: %s", ExceptionText());
                return -1;
            }
        }
        LRESULT lRes = 0;
        // The paint manager gets each message first; only the messages it leaves unhandled reach
        // the default handling.
        if (m_pm.MessageHandler(uMsg, wParam, lParam, lRes)) return lRes;
        return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
    } catch (...) {
        LOGE("HandleMessage 0x%04x: %s", uMsg, ExceptionText());
        return 0;
    }
}

void CMainDui::Notify(TNotifyUI& msg) {
    if (!m_pParent) {
        LOGI("m_pParent is NULL");
        return;
    }
    try {
        int code = -1;
        if (msg.sType == "click") {
            const std::pair<CControlUI*, int> clicks[] = {
                {m_pBtnClose, CDuiActionTarget::ACTION_HIDE},
                {m_pBtnMin, CDuiActionTarget::ACTION_MINIMISE},
                {m_pBtnHelp, CDuiActionTarget::ACTION_ABOUT},
                {m_pBtnSet, CDuiActionTarget::ACTION_SETTINGS},
                {m_pBtnStart, CDuiActionTarget::ACTION_START_SHARING},
                {m_pBtnStop, CDuiActionTarget::ACTION_STOP_SHARING},
                {m_pBtnConnect, CDuiActionTarget::ACTION_CONNECT},
                {m_pBtnDisConnect, CDuiActionTarget::ACTION_DISCONNECT},
                {m_pBtnMicStatus, CDuiActionTarget::ACTION_SOUND_ON_OFF},
                {m_pBtnSearch, CDuiActionTarget::ACTION_SEARCH},
            };
            for (const auto& [control, c] : clicks)
                if (control && control == msg.pSender) {
                    code = c;
                    break;
                }
        } else if (msg.sType == "selectchanged") {
            // Without optExpand there is no size to switch.
            if (m_pOptExpand)
                code = m_pOptExpand->IsSelected() ? CDuiActionTarget::ACTION_COMPACT : CDuiActionTarget::ACTION_FULL_SIZE;
        }
        // Code stays -1 for events that match no rule, and those are not forwarded.
        if (code >= 0) m_pParent->OnDuiAction(code);
    } catch (...) {
        LOGI("Notify: %s", ExceptionText());
    }
}
