/*
 * Implements the controls of the skinned UI: each keeps its state in fields and, once
 * CreateWidgets runs, owns one Qt widget that shows it. Setters run through QvRunOnUiThread, many
 * via Change, which also repaints; getters go through Read. ControlWidget passes paint, press,
 * release and hover to virtual methods that subclasses override to draw backgrounds, images, text
 * and button states; an edit field uses a QLineEdit instead. Containers own their children and
 * create each child's widget inside their own, so positions are relative to the parent.
 */
#include "UIControls.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstring>

#include "QvUiThread.h"

namespace DuiLib {
namespace {

// The widget of a control: draws it and hands it the mouse.
class ControlWidget : public QWidget {
public:
    ControlWidget(CControlUI* owner, QWidget* parent) : QWidget(parent), m_owner(owner) {
        setAttribute(Qt::WA_Hover);
    }
    // Cleared by the owning control before it deletes the widget, so no handler here calls into a
    // control whose destruction has begun.
    void Detach() { m_owner = nullptr; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!m_owner) return;
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setRenderHint(QPainter::TextAntialiasing);
        m_owner->DoPaint(p, rect());
    }
    void mousePressEvent(QMouseEvent* e) override {
        // Only a left press the owner accepts is taken (a disabled button refuses); an ignored
        // press goes on to the parent widget.
        if (m_owner && e->button() == Qt::LeftButton && m_owner->OnMousePress()) {
            m_pressed = true;
            e->accept();
        } else {
            e->ignore();
        }
    }
    // A double click counts as a second press, so quick repeated clicks each press the button.
    void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }
    void mouseReleaseEvent(QMouseEvent* e) override {
        // A release is handled only when this widget took the matching press.
        if (!m_pressed || e->button() != Qt::LeftButton) {
            e->ignore();
            return;
        }
        m_pressed = false;
        e->accept();
        // The owner learns whether the pointer was still inside, so pressing a button and
        // releasing outside it does not click it.
        if (m_owner) m_owner->OnMouseRelease(rect().contains(e->position().toPoint()));
    }
    void enterEvent(QEnterEvent*) override {
        if (m_owner) m_owner->OnHover(true);
    }
    void leaveEvent(QEvent*) override {
        if (m_owner) m_owner->OnHover(false);
    }

private:
    CControlUI* m_owner;
    bool m_pressed = false;
};

QRect ToQRect(const RECT& rc) { return QRect(rc.left, rc.top, rc.Width(), rc.Height()); }

bool Is(LPCTSTR a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

// ---------------------------------------------------------------------------- control

CControlUI::CControlUI() = default;

// For a container, whose destructor has already deleted the children with their widgets, this
// removes the container's own widget last.
CControlUI::~CControlUI() {
    if (auto* w = dynamic_cast<ControlWidget*>(m_pWidget.data())) w->Detach();
    delete m_pWidget.data();
}

CDuiString CControlUI::GetName() const {
    return Read(m_sName);
}

void CControlUI::SetName(LPCTSTR name) {
    QvRunOnUiThread([&] { m_sName = name; });
}

RECT CControlUI::GetPos() const {
    return Read(m_rcPos);
}

void CControlUI::SetPos(const RECT& rc) {
    QvRunOnUiThread([&] {
        m_rcPos = rc;
        // An explicit position also stops the control from following its parent's size in
        // CreateWidgets and FillParent.
        m_bHasPos = true;
        if (m_pWidget) m_pWidget->setGeometry(ToQRect(rc));
    });
}

bool CControlUI::IsVisible() const {
    return Read(m_bVisible);
}

void CControlUI::SetVisible(bool visible) {
    QvRunOnUiThread([&] {
        m_bVisible = visible;
        if (m_pWidget) m_pWidget->setVisible(visible);
    });
}

bool CControlUI::IsEnabled() const {
    return Read(m_bEnabled);
}

void CControlUI::SetEnabled(bool enabled) {
    // Goes through Change because enabled state picks the text colour and button image, so the
    // control must repaint.
    Change([&] {
        m_bEnabled = enabled;
        if (m_pWidget) m_pWidget->setEnabled(enabled);
    });
}

CDuiString CControlUI::GetText() const {
    return Read(m_sText);
}

void CControlUI::SetText(LPCTSTR text) {
    Change([&] { m_sText = text; });
}

CDuiString CControlUI::GetToolTip() const {
    return Read(m_sToolTip);
}

void CControlUI::SetToolTip(LPCTSTR text) {
    QvRunOnUiThread([&] {
        m_sToolTip = text;
        if (m_pWidget) m_pWidget->setToolTip(m_sToolTip.ToQString());
    });
}

uint32_t CControlUI::GetBkColor() const {
    return Read(m_dwBkColor);
}

void CControlUI::SetBkColor(uint32_t argb) {
    Change([&] { m_dwBkColor = argb; });
}

void CControlUI::SetBkImage(LPCTSTR image) {
    Change([&] { m_sBkImage = image; });
}

// Names not handled here are ignored; subclasses check their own names first and fall back to
// this.
void CControlUI::SetAttribute(LPCTSTR name, LPCTSTR value) {
    if (Is(name, "name")) {
        SetName(value);
    } else if (Is(name, "pos")) {
        // pos="20,10,200,30" gives a box 180 wide and 20 high whose corner is at 20, 10 inside the
        // parent.
        std::vector<int> v = Attr::Ints(value, 4);
        SetPos(RECT{v[0], v[1], v[2], v[3]});
    } else if (Is(name, "visible")) {
        SetVisible(Attr::Bool(value));
    } else if (Is(name, "enabled")) {
        SetEnabled(Attr::Bool(value));
    } else if (Is(name, "text")) {
        SetText(value);
    } else if (Is(name, "tooltip")) {
        SetToolTip(value);
    } else if (Is(name, "bkcolor")) {
        SetBkColor(Attr::Color(value));
    } else if (Is(name, "bkimage")) {
        SetBkImage(value);
    }
}

CControlUI* CControlUI::FindControl(LPCTSTR name) { return m_sName == name ? this : nullptr; }

void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
    m_pManager = manager;
    m_pParent = parent;
}

QWidget* CControlUI::MakeWidget(QWidget* parent) { return new ControlWidget(this, parent); }

void CControlUI::CreateWidgets(QWidget* parent) {
    // A control that already has a widget keeps it, so a second call creates nothing.
    if (m_pWidget) return;
    m_pWidget = MakeWidget(parent);
    if (m_bHasPos) m_pWidget->setGeometry(ToQRect(m_rcPos));
    else m_pWidget->setGeometry(0, 0, parent->width(), parent->height());
    // State set before the widget existed, such as attributes read while parsing, is copied onto
    // it now.
    m_pWidget->setToolTip(m_sToolTip.ToQString());
    m_pWidget->setEnabled(m_bEnabled);
    m_pWidget->setVisible(m_bVisible);
}

void CControlUI::FillParent(int width, int height) {
    if (m_pWidget && !m_bHasPos) m_pWidget->setGeometry(0, 0, width, height);
}

void CControlUI::Change(const std::function<void()>& fn) {
    QvRunOnUiThread([&] {
        fn();
        if (m_pWidget) m_pWidget->update();
    });
}

void CControlUI::DrawImage(QPainter& painter, const QRect& rc, const CDuiString& image) {
    // No image name or no manager draws nothing; a null pixmap from the manager is skipped too.
    if (image.IsEmpty() || !m_pManager) return;
    const QPixmap& pm = m_pManager->GetImage(image);
    if (!pm.isNull()) painter.drawPixmap(rc, pm);
}

void CControlUI::DoPaint(QPainter& painter, const QRect& rc) {
    // The top byte is alpha: a colour with alpha 0, such as 0x00FFFFFF, fills nothing, while any
    // "#RRGGBB" value from Attr::Color is opaque.
    if (m_dwBkColor >> 24) painter.fillRect(rc, QColor::fromRgba(m_dwBkColor));
    DrawImage(painter, rc, m_sBkImage);
}

// -------------------------------------------------------------------------- container

CContainerUI::~CContainerUI() {
    // Each child added through Add is deleted here, and each child's destructor deletes its own
    // widget.
    for (CControlUI* c : m_items) delete c;
}

void CContainerUI::Add(CControlUI* control) {
    if (control) m_items.push_back(control);
}

CControlUI* CContainerUI::FindControl(LPCTSTR name) {
    // Depth-first: the container itself, then each child subtree in order, so when names repeat
    // the first in document order wins.
    if (CControlUI* self = CControlUI::FindControl(name)) return self;
    for (CControlUI* c : m_items)
        if (CControlUI* found = c->FindControl(name)) return found;
    return nullptr;
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
    CControlUI::SetManager(manager, parent);
    // Each child is told this container is its parent, one level at a time down the tree.
    for (CControlUI* c : m_items) c->SetManager(manager, this);
}

void CContainerUI::CreateWidgets(QWidget* parent) {
    CControlUI::CreateWidgets(parent);
    // Later children lie above earlier ones.
    for (CControlUI* c : m_items) c->CreateWidgets(m_pWidget);
}

// ------------------------------------------------------------------------------ label

CLabelUI::CLabelUI() : m_uTextAlign(Qt::AlignLeft) {}

uint32_t CLabelUI::GetTextColor() const {
    return Read(m_dwTextColor);
}

void CLabelUI::SetTextColor(uint32_t argb) {
    Change([&] { m_dwTextColor = argb; });
}

void CLabelUI::SetDisabledTextColor(uint32_t argb) {
    Change([&] { m_dwDisabledTextColor = argb; });
}

void CLabelUI::SetFont(int id) {
    Change([&] {
        m_iFont = id;
        // The widget's font matters for an edit field; labels and buttons take the font by id each
        // time PaintText runs.
        if (m_pWidget && m_pManager) m_pWidget->setFont(m_pManager->GetFont(id));
    });
}

void CLabelUI::SetTextAlign(int qtAlign) {
    Change([&] { m_uTextAlign = qtAlign; });
}

void CLabelUI::SetAttribute(LPCTSTR name, LPCTSTR value) {
    if (Is(name, "textcolor")) {
        SetTextColor(Attr::Color(value));
    } else if (Is(name, "disabledtextcolor")) {
        SetDisabledTextColor(Attr::Color(value));
    } else if (Is(name, "font")) {
        SetFont(Attr::Int(value));
    } else if (Is(name, "align")) {
        if (Is(value, "left")) SetTextAlign(Qt::AlignLeft);
        else if (Is(value, "center")) SetTextAlign(Qt::AlignHCenter);
        else if (Is(value, "right")) SetTextAlign(Qt::AlignRight);
        else throw CDuiException(std::string("\"") + value + "\" is not left, center or right");
    } else {
        CControlUI::SetAttribute(name, value);
    }
}

void CLabelUI::PaintText(QPainter& painter, const QRect& rc) {
    if (m_sText.IsEmpty()) return;
    if (m_pManager) painter.setFont(m_pManager->GetFont(m_iFont));
    // A disabled control is written in its disabled text colour, on one line, centred vertically
    // and aligned as set.
    painter.setPen(QColor::fromRgba(m_bEnabled ? m_dwTextColor : m_dwDisabledTextColor));
    painter.drawText(rc, m_uTextAlign | Qt::AlignVCenter | Qt::TextSingleLine, m_sText.ToQString());
}

void CLabelUI::DoPaint(QPainter& painter, const QRect& rc) {
    CControlUI::DoPaint(painter, rc);
    PaintText(painter, rc);
}

// ----------------------------------------------------------------------------- button

CButtonUI::CButtonUI() { m_uTextAlign = Qt::AlignHCenter; }

// A disabled button neither notifies nor counts as activated; COptionUI toggles only on true.
bool CButtonUI::Activate() {
    if (!IsEnabled()) return false;
    if (m_pManager) m_pManager->SendNotify(this, "click");
    return true;
}

CDuiString CButtonUI::GetNormalImage() const {
    return Read(m_sNormalImage);
}

void CButtonUI::SetNormalImage(LPCTSTR image) {
    Change([&] { m_sNormalImage = image; });
}

void CButtonUI::SetHotImage(LPCTSTR image) {
    Change([&] { m_sHotImage = image; });
}

void CButtonUI::SetPushedImage(LPCTSTR image) {
    Change([&] { m_sPushedImage = image; });
}

void CButtonUI::SetDisabledImage(LPCTSTR image) {
    Change([&] { m_sDisabledImage = image; });
}

void CButtonUI::SetAttribute(LPCTSTR name, LPCTSTR value) {
    if (Is(name, "normalimage")) SetNormalImage(value);
    else if (Is(name, "hotimage")) SetHotImage(value);
    else if (Is(name, "pushedimage")) SetPushedImage(value);
    else if (Is(name, "disabledimage")) SetDisabledImage(value);
    else CLabelUI::SetAttribute(name, value);
}

// Disabled wins, then pushed, then hot or pushed, each only when its image is set: an enabled
// button being pressed with just normal and hot images shows the hot one, and with none set it
// shows the normal name, possibly empty.
CDuiString CButtonUI::StateImage() const {
    if (!m_bEnabled && !m_sDisabledImage.IsEmpty()) return m_sDisabledImage;
    if (m_bEnabled && m_bPushed && !m_sPushedImage.IsEmpty()) return m_sPushedImage;
    if (m_bEnabled && (m_bHot || m_bPushed) && !m_sHotImage.IsEmpty()) return m_sHotImage;
    return m_sNormalImage;
}

void CButtonUI::DoPaint(QPainter& painter, const QRect& rc) {
    CControlUI::DoPaint(painter, rc);
    DrawImage(painter, rc, StateImage());
    PaintText(painter, rc);
}

bool CButtonUI::OnMousePress() {
    if (!m_bEnabled) return false;
    // Returning true makes the widget claim the press, so the matching release comes back to
    // OnMouseRelease.
    m_bPushed = true;
    if (m_pWidget) m_pWidget->update();
    return true;
}

void CButtonUI::OnMouseRelease(bool inside) {
    m_bPushed = false;
    if (m_pWidget) m_pWidget->update();
    if (inside) Activate();
}

void CButtonUI::OnHover(bool hot) {
    m_bHot = hot;
    if (m_pWidget) m_pWidget->update();
}

// ----------------------------------------------------------------------------- option

bool COptionUI::IsSelected() const {
    return Read(m_bSelected);
}

void COptionUI::Selected(bool selected) {
    QvRunOnUiThread([&] {
        // Setting the same state again does nothing, so "selectchanged" is sent only on a real
        // change.
        if (m_bSelected == selected) return;
        m_bSelected = selected;
        if (m_pWidget) m_pWidget->update();
        if (m_pManager) m_pManager->SendNotify(this, "selectchanged");
    });
}

bool COptionUI::Activate() {
    // A click toggles the option: the button's "click" notification goes out first, then
    // "selectchanged" from Selected.
    if (!CButtonUI::Activate()) return false;
    Selected(!IsSelected());
    return true;
}

void COptionUI::SetSelectedImage(LPCTSTR image) {
    Change([&] { m_sSelectedImage = image; });
}

void COptionUI::SetSelectedHotImage(LPCTSTR image) {
    Change([&] { m_sSelectedHotImage = image; });
}

void COptionUI::SetAttribute(LPCTSTR name, LPCTSTR value) {
    if (Is(name, "selected")) {
        // While the tree is built nobody listens yet: the state is set quietly.
        bool selected = Attr::Bool(value);
        QvRunOnUiThread([&] { m_bSelected = selected; });
    } else if (Is(name, "selectedimage")) {
        SetSelectedImage(value);
    } else if (Is(name, "selectedhotimage")) {
        SetSelectedHotImage(value);
    } else {
        CButtonUI::SetAttribute(name, value);
    }
}

CDuiString COptionUI::StateImage() const {
    // A selected, enabled option prefers its selected-hot image when hovered or pushed, then its
    // selected image; otherwise, a disabled selected option included, the button's order applies.
    if (m_bSelected && m_bEnabled) {
        if ((m_bHot || m_bPushed) && !m_sSelectedHotImage.IsEmpty()) return m_sSelectedHotImage;
        if (!m_sSelectedImage.IsEmpty()) return m_sSelectedImage;
    }
    return CButtonUI::StateImage();
}

// --------------------------------------------------------------------------- progress

int CProgressUI::GetMinValue() const {
    return Read(m_nMin);
}

void CProgressUI::SetMinValue(int value) {
    Change([&] { m_nMin = value; });
}

int CProgressUI::GetMaxValue() const {
    return Read(m_nMax);
}

void CProgressUI::SetMaxValue(int value) {
    Change([&] { m_nMax = value; });
}

int CProgressUI::GetValue() const {
    return Read(m_nValue);
}

void CProgressUI::SetValue(int value) {
    Change([&] { m_nValue = value; });
}

void CProgressUI::SetForeImage(LPCTSTR image) {
    Change([&] { m_sForeImage = image; });
}

void CProgressUI::SetAttribute(LPCTSTR name, LPCTSTR value) {
    if (Is(name, "min")) SetMinValue(Attr::Int(value));
    else if (Is(name, "max")) SetMaxValue(Attr::Int(value));
    else if (Is(name, "value")) SetValue(Attr::Int(value));
    else if (Is(name, "foreimage")) SetForeImage(value);
    else CLabelUI::SetAttribute(name, value);
}

void CProgressUI::DoPaint(QPainter& painter, const QRect& rc) {
    CControlUI::DoPaint(painter, rc);
    // When max is not above min no fore image is drawn, only background and text.
    if (m_nMax > m_nMin) {
        // The value's share of the range, held inside it.
        double share = std::clamp(static_cast<double>(m_nValue - m_nMin) / (m_nMax - m_nMin), 0.0, 1.0);
        // With min 0, max 200, value 50 and 100 px width the share is 0.25, so 25 px; a value of
        // -10 clamps to 0 and draws nothing.
        int width = static_cast<int>(rc.width() * share + 0.5);
        if (width > 0) {
            painter.save();
            // The fore image is laid over the whole control and clipped to the filled part, so it
            // is uncovered from the left, not squeezed.
            painter.setClipRect(QRect(rc.left(), rc.top(), width, rc.height()));
            DrawImage(painter, rc, m_sForeImage);
            painter.restore();
        }
    }
    PaintText(painter, rc);
}

// ------------------------------------------------------------------------------- edit

void CEditUI::SetText(LPCTSTR text) {
    QvRunOnUiThread([&] {
        m_sText = text;
        // Before the widget exists the cast yields null, so the text is only stored and MakeWidget
        // puts it in the field later.
        if (auto* e = qobject_cast<QLineEdit*>(m_pWidget.data())) e->setText(m_sText.ToQString());
    });
}

QWidget* CEditUI::MakeWidget(QWidget* parent) {
    // The field starts with the stored text, font and text colour.
    auto* e = new QLineEdit(m_sText.ToQString(), parent);
    if (m_pManager) e->setFont(m_pManager->GetFont(m_iFont));
    QPalette pal = e->palette();
    pal.setColor(QPalette::Text, QColor::fromRgba(m_dwTextColor));
    e->setPalette(pal);
    // What the user types is the control's text.
    QObject::connect(e, &QLineEdit::textEdited, e, [this](const QString& t) { m_sText = t.toStdString(); });
    return e;
}

}  // namespace DuiLib
