// The controls of the skinned-UI layer. Each control is shown by a Qt widget of its own,
// made when the tree is attached to a window; the control draws it from its skin pictures
// and texts. A click on a button becomes the "click" notification, a change of an option's
// selection "selectchanged"; both reach the paint manager's notifiers synchronously on the
// user interface thread.
//
// Every public operation may be called from any thread: off the user interface thread it
// is carried out there while the caller waits (UIThread.h).
#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <vector>

#include "UIBase.h"
#include "UIManager.h"
#include "QvUiThread.h"

class QPainter;

namespace DuiLib {

class CControlUI {
public:
    CControlUI();
    virtual ~CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;

    virtual LPCTSTR GetClass() const { return "ControlUI"; }

    CDuiString GetName() const;
    void SetName(LPCTSTR name);
    CControlUI* GetParent() const { return m_pParent; }
    // The widget that shows the control; null until the tree is attached to a window.
    QWidget* GetWidget() const { return m_pWidget; }

    // Position relative to the parent; a control without one fills its parent.
    RECT GetPos() const;
    void SetPos(const RECT& rc);
    bool IsVisible() const;
    virtual void SetVisible(bool visible = true);
    bool IsEnabled() const;
    virtual void SetEnabled(bool enabled = true);
    CDuiString GetText() const;
    virtual void SetText(LPCTSTR text);
    CDuiString GetToolTip() const;
    void SetToolTip(LPCTSTR text);
    uint32_t GetBkColor() const;  // 0xAARRGGBB
    void SetBkColor(uint32_t argb);
    void SetBkImage(LPCTSTR image);

    // One attribute of the layout (see UIBuilder.h); throws CDuiException for a value it
    // cannot read. Unknown attributes are ignored.
    virtual void SetAttribute(LPCTSTR name, LPCTSTR value);
    // This control or the first one below it with that name.
    virtual CControlUI* FindControl(LPCTSTR name);

    // Plumbing of the tree, used by the paint manager on the user interface thread.
    virtual void SetManager(CPaintManagerUI* manager, CControlUI* parent);
    virtual void CreateWidgets(QWidget* parent);
    void FillParent(int width, int height);

    // The widget's drawing and mouse, on the user interface thread.
    virtual void DoPaint(QPainter& painter, const QRect& rc);
    // Whether the control takes a press of the left button (else the press goes on to the
    // window below, which may drag).
    virtual bool OnMousePress() { return false; }
    virtual void OnMouseRelease(bool inside) {}
    virtual void OnHover(bool hot) {}

protected:
    virtual QWidget* MakeWidget(QWidget* parent);
    // Runs a change on the user interface thread, then redraws.
    void Change(const std::function<void()>& fn);
    // A member's value, read on the user interface thread.
    template <class T>
    T Read(const T& member) const {
        return QvCallOnUiThread([&] { return member; });
    }
    void DrawImage(QPainter& painter, const QRect& rc, const CDuiString& image);

    CPaintManagerUI* m_pManager = nullptr;
    CControlUI* m_pParent = nullptr;
    QPointer<QWidget> m_pWidget;
    CDuiString m_sName;
    RECT m_rcPos;
    bool m_bHasPos = false;
    bool m_bVisible = true;
    bool m_bEnabled = true;
    CDuiString m_sText;
    CDuiString m_sToolTip;
    uint32_t m_dwBkColor = 0;
    CDuiString m_sBkImage;
};

// Holds child controls, each placed relative to it.
class CContainerUI : public CControlUI {
public:
    ~CContainerUI() override;
    LPCTSTR GetClass() const override { return "ContainerUI"; }

    // Takes ownership. Only while the tree is being built.
    void Add(CControlUI* control);

    CControlUI* FindControl(LPCTSTR name) override;
    void SetManager(CPaintManagerUI* manager, CControlUI* parent) override;
    void CreateWidgets(QWidget* parent) override;

private:
    std::vector<CControlUI*> m_items;
};

// Text on the control, in a colour and a font of the layout.
class CLabelUI : public CControlUI {
public:
    CLabelUI();
    LPCTSTR GetClass() const override { return "LabelUI"; }

    uint32_t GetTextColor() const;
    void SetTextColor(uint32_t argb);
    void SetDisabledTextColor(uint32_t argb);
    void SetFont(int id);
    // Qt alignment flags of the text (horizontal part; the text is always centred vertically).
    void SetTextAlign(int qtAlign);

    void SetAttribute(LPCTSTR name, LPCTSTR value) override;
    void DoPaint(QPainter& painter, const QRect& rc) override;

protected:
    void PaintText(QPainter& painter, const QRect& rc);

    uint32_t m_dwTextColor = 0xFF000000;
    uint32_t m_dwDisabledTextColor = 0xFFA0A0A0;
    int m_iFont = -1;
    int m_uTextAlign;
};

class CButtonUI : public CLabelUI {
public:
    CButtonUI();
    LPCTSTR GetClass() const override { return "ButtonUI"; }

    // Sends "click" when the button is enabled; what a finished click of the mouse does.
    virtual bool Activate();

    CDuiString GetNormalImage() const;
    void SetNormalImage(LPCTSTR image);
    void SetHotImage(LPCTSTR image);
    void SetPushedImage(LPCTSTR image);
    void SetDisabledImage(LPCTSTR image);

    void SetAttribute(LPCTSTR name, LPCTSTR value) override;
    void DoPaint(QPainter& painter, const QRect& rc) override;
    bool OnMousePress() override;
    void OnMouseRelease(bool inside) override;
    void OnHover(bool hot) override;

protected:
    // The picture for the present state: pushed, hot, disabled or normal.
    virtual CDuiString StateImage() const;

    bool m_bHot = false;
    bool m_bPushed = false;
    CDuiString m_sNormalImage;
    CDuiString m_sHotImage;
    CDuiString m_sPushedImage;
    CDuiString m_sDisabledImage;
};

// A button that keeps a selected state; a click toggles it.
class COptionUI : public CButtonUI {
public:
    LPCTSTR GetClass() const override { return "OptionUI"; }

    bool IsSelected() const;
    // Sends "selectchanged" when the state changes.
    void Selected(bool selected);
    bool Activate() override;

    void SetSelectedImage(LPCTSTR image);
    void SetSelectedHotImage(LPCTSTR image);
    void SetAttribute(LPCTSTR name, LPCTSTR value) override;

protected:
    CDuiString StateImage() const override;

    bool m_bSelected = false;
    CDuiString m_sSelectedImage;
    CDuiString m_sSelectedHotImage;
};

// A horizontal bar: the fore picture covers the share of the width that the value takes
// between the minimum and the maximum.
class CProgressUI : public CLabelUI {
public:
    LPCTSTR GetClass() const override { return "ProgressUI"; }

    int GetMinValue() const;
    void SetMinValue(int value);
    int GetMaxValue() const;
    void SetMaxValue(int value);
    int GetValue() const;
    void SetValue(int value);
    void SetForeImage(LPCTSTR image);

    void SetAttribute(LPCTSTR name, LPCTSTR value) override;
    void DoPaint(QPainter& painter, const QRect& rc) override;

protected:
    int m_nMin = 0;
    int m_nMax = 100;
    int m_nValue = 0;
    CDuiString m_sForeImage;
};

// A one-line text input.
class CEditUI : public CLabelUI {
public:
    LPCTSTR GetClass() const override { return "EditUI"; }
    void SetText(LPCTSTR text) override;

protected:
    QWidget* MakeWidget(QWidget* parent) override;
};

}  // namespace DuiLib
