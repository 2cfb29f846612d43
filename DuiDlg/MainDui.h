// The main window's face: the skin's "main.xml" laid over the whole client area of the
// program's main dialog. It renders, hands the window's messages to its paint manager, and
// turns the user's clicks into action codes for its owner:
//
//   "click" on btnClose ACTION_HIDE, btnMin ACTION_MINIMISE, btnHelp ACTION_ABOUT,
//   btnSet ACTION_SETTINGS, btnStart ACTION_START_SHARING, btnStop ACTION_STOP_SHARING,
//   btnConnect ACTION_CONNECT, btnDisConnect ACTION_DISCONNECT, btnMicStatus
//   ACTION_SOUND_ON_OFF, btnSearch ACTION_SEARCH (which the owner ignores);
//   "selectchanged" of any option: ACTION_COMPACT when optExpand is selected, else
//   ACTION_FULL_SIZE (nothing when the skin has no optExpand).
//
// The owner drives the named controls directly (visibility, enabled state, proMic's value,
// btnMicStatus's picture and tool tip); a control the skin lacks stays null.
#pragma once

#include <string>

#include "DuiActionTarget.h"
#include "SkinUI.h"

class CMainDui : public DuiLib::CWindowWnd, public DuiLib::INotifyUI {
public:
    CMainDui();
    ~CMainDui() override;

    // Builds the control tree from the skin beside the executable; on WM_CREATE.
    DuiLib::LRESULT InitWindow();
    DuiLib::LRESULT HandleMessage(DuiLib::UINT uMsg, DuiLib::WPARAM wParam, DuiLib::LPARAM lParam) override;
    void Notify(DuiLib::TNotifyUI& msg) override;

    void SetParent(CDuiActionTarget* parent) { m_pParent = parent; }
    DuiLib::CDuiString GetSkinFile() const { return "main.xml"; }
    // Why the skin could not be used (its archive's path is in the text); empty once the
    // control tree is built.
    const std::string& SkinError() const { return m_skinError; }
    // The skin archive's path.
    std::string SkinPath() const;

    DuiLib::CPaintManagerUI m_pm;
    CDuiActionTarget* m_pParent;

    DuiLib::CButtonUI* m_pBtnHelp = nullptr;
    DuiLib::CButtonUI* m_pBtnMin = nullptr;
    DuiLib::CButtonUI* m_pBtnClose = nullptr;
    DuiLib::CButtonUI* m_pBtnSet = nullptr;
    DuiLib::CButtonUI* m_pBtnStart = nullptr;
    DuiLib::CButtonUI* m_pBtnStop = nullptr;
    DuiLib::CButtonUI* m_pBtnSearch = nullptr;
    DuiLib::COptionUI* m_pOptExpand = nullptr;
    DuiLib::CButtonUI* m_pBtnConnect = nullptr;
    DuiLib::CButtonUI* m_pBtnDisConnect = nullptr;
    DuiLib::CEditUI* m_pEditPass = nullptr;
    DuiLib::CButtonUI* m_pBtnMicStatus = nullptr;
    DuiLib::CProgressUI* m_pProMic = nullptr;
    DuiLib::CLabelUI* m_pLabGKStatus = nullptr;

protected:
    DuiLib::LPCTSTR GetWindowClassName() const override { return "主界面"; }
    DuiLib::UINT GetClassStyle() const override { return DuiLib::CS_DBLCLKS; }

private:
    std::string m_skinError = "the window is not created";

    // The named control, when the skin has one of that kind.
    template <class T>
    T* Find(const char* name) {
        return dynamic_cast<T*>(m_pm.FindControl(name));
    }
};
