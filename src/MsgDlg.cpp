/*
 * Builds a fixed-size borderless message box, with a single OK button or an OK/cancel pair, and
 * ShowMsgBox runs it modally on the user interface thread. The constructor creates every widget,
 * hides the buttons and ties each one to a result. The text and type are only stored until
 * InitDialog applies them on the first show, so they must be set before exec. The close button,
 * Escape and the cancel button all give MSGBOX_CANCEL.
 */
#include "MsgDlg.h"

#include <QLabel>

#include "QvUiThread.h"
#include "log4z.h"

namespace {

constexpr QSize kBoxSize(412, 162);
constexpr QSize kButtonSize(55, 25);
constexpr int kDragBand = 42;  // the top band drags, less its right-most 42 pixels

struct ButtonPlace {
    int id;
    int bitmap;
    QPoint pos;
};
// Per type, the buttons shown.
const std::vector<ButtonPlace> kTypeButtons[3] = {
    {{CMsgDlg::IDC_BTN3, 174, {178, 110}}},
    {{CMsgDlg::IDC_BTN1, 177, {123, 110}}, {CMsgDlg::IDC_BTN2, 173, {225, 110}}},
    {{CMsgDlg::IDC_BTN1, 176, {123, 110}}, {CMsgDlg::IDC_BTN2, 175, {225, 110}}},
};

}  // namespace

CMsgDlg::CMsgDlg(QWidget* parent) : CBorderlessDlg(parent) {
    setObjectName(QStringLiteral("CMsgDlg"));
    m_pBackground = new QLabel(this);
    m_pBackground->setPixmap(QvResPixmap(172));
    m_pMessage = new QLabel(this);
    m_pMessage->setObjectName(QStringLiteral("message"));
    m_pMessage->setAlignment(Qt::AlignCenter);
    m_pMessage->setWordWrap(true);
    m_pMessage->setAttribute(Qt::WA_TranslucentBackground);
    m_pMessage->setStyleSheet(QStringLiteral("color: black; background: transparent;"));
    m_pClose = new CBitmapButton(this);
    m_pClose->setObjectName(QStringLiteral("btnClose"));
    connect(m_pClose, &QAbstractButton::clicked, this, [this] { done(MSGBOX_CANCEL); });
    for (int i = 0; i < 3; ++i) {
        m_pButtons[i] = new CBitmapButton(this);
        m_pButtons[i]->setObjectName(QStringLiteral("btn%1").arg(i + 1));
        m_pButtons[i]->hide();
    }
    // Button 3 is the notice's OK, button 1 the confirmation, button 2 the cancel.
    connect(m_pButtons[0], &QAbstractButton::clicked, this, [this] { done(MSGBOX_OK); });
    connect(m_pButtons[1], &QAbstractButton::clicked, this, [this] { done(MSGBOX_CANCEL); });
    connect(m_pButtons[2], &QAbstractButton::clicked, this, [this] { done(MSGBOX_OK); });
}

// Out-of-range types fall back to the single-button notice: SetType(5) stores 0, which also keeps
// the kTypeButtons index in bounds.
void CMsgDlg::SetType(int type) { m_nType = (type < 0 || type > 2) ? 0 : type; }

CBitmapButton* CMsgDlg::Button(int id) const {
    switch (id) {
        case IDC_BTN1: return m_pButtons[0];
        case IDC_BTN2: return m_pButtons[1];
        case IDC_BTN3: return m_pButtons[2];
        case IDC_CLOSE: return m_pClose;
        default: return nullptr;
    }
}

void CMsgDlg::InitDialog() {
    // Set first, so later show events never lay the box out again.
    m_bInitDone = true;
    setFixedSize(kBoxSize);
    m_pBackground->setGeometry(QRect(QPoint(0, 0), kBoxSize));
    m_pClose->setGeometry(382, 10, 18, 18);
    m_pClose->SetBitmap(QvResPixmap(164, 18));
    m_pMessage->setGeometry(10, 65, 390, 30);
    m_pMessage->setText(m_text);
    for (CBitmapButton* b : m_pButtons) b->hide();
    for (const ButtonPlace& place : kTypeButtons[m_nType]) {
        // Button never returns null here, because the table holds only IDC_BTN1 to IDC_BTN3.
        CBitmapButton* b = Button(place.id);
        b->setGeometry(QRect(place.pos, kButtonSize));
        b->SetBitmap(QvResPixmap(place.bitmap));
        b->show();
    }
    CenterOnScreen();
}

void CMsgDlg::showEvent(QShowEvent* e) {
    if (!m_bInitDone) InitDialog();
    CBorderlessDlg::showEvent(e);
}

void CMsgDlg::reject() { done(MSGBOX_CANCEL); }

// With the 412-pixel width, the band covers y 0..41 and x 0..369, which leaves out the close
// button at x 382..399.
bool CMsgDlg::InDragArea(const QPoint& pos) const {
    return pos.y() >= 0 && pos.y() < kDragBand && pos.x() >= 0 && pos.x() < width() - kDragBand;
}

int ShowMsgBox(const char* text, const char* title, int type) {
    // Without a Qt application there is nothing to show the box on, so the call answers as if
    // cancelled instead of waiting.
    if (!QvHasUiThread()) {
        LOGE("ShowMsgBox: no user interface, message not shown: %s", text ? text : "");
        return CMsgDlg::MSGBOX_CANCEL;
    }
    // The C strings are read here on the calling thread; the lambda takes the QStrings by
    // reference, which holds because this thread waits until the lambda returns.
    const QString qtext = QString::fromUtf8(text ? text : "");
    const QString qtitle = QString::fromUtf8(title ? title : "");
    return QvCallOnUiThread([&] {
        // The dialog is made, run and destroyed on the user interface thread within this one call,
        // and exec's result is what the caller gets.
        CMsgDlg dlg;
        dlg.SetTitle(qtitle);
        dlg.SetText(qtext);
        dlg.SetType(type);
        return dlg.exec();
    });
}
