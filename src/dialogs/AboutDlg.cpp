/*
 * Builds the fixed-size about dialog on the borderless base: a dark face under a background
 * picture, the logo, a centred version line and a picture close button that accepts the dialog. It
 * then centres itself on its screen.
 */
#include "AboutDlg.h"

#include <QLabel>
#include <QPainter>

#include "QvVersion.h"

namespace {
constexpr QSize kAboutSize(492, 312);
// With the width of 492, presses at x 442 and beyond do not drag. The close button sits at 450 to
// 480, inside that strip.
constexpr int kNoDragRight = 50;
const QColor kFace(40, 40, 40);
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : CBorderlessDlg(parent) {
    setObjectName(QStringLiteral("CAboutDlg"));
    setFixedSize(kAboutSize);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kFace);
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
    m_background = QvResPixmap(170);

    m_pLogo = new QLabel(this);
    m_pLogo->setPixmap(QvResPixmap(167));
    m_pLogo->setGeometry(186, 62, 120, 120);

    const QString statics = QStringLiteral("color: white; background: transparent;");
    m_pLine1 = new QLabel(this);
    m_pLine1->setAlignment(Qt::AlignCenter);
    m_pLine1->setStyleSheet(statics);
    m_pLine1->setGeometry(100, 190, 290, 30);

    m_pVersion = new QLabel(VersionText(), this);
    m_pVersion->setObjectName(QStringLiteral("version"));
    m_pVersion->setAlignment(Qt::AlignCenter);
    m_pVersion->setStyleSheet(statics);
    m_pVersion->setGeometry(100, 280, 290, 30);

    m_pClose = new CBitmapButton(this);
    m_pClose->setObjectName(QStringLiteral("btnClose"));
    m_pClose->SetBitmap(QvResPixmap(164));
    m_pClose->setGeometry(450, 5, 30, 30);
    connect(m_pClose, &QAbstractButton::clicked, this, &QDialog::accept);

    // This runs after setFixedSize, so the frame geometry being centred already has its final
    // size.
    CenterOnScreen();
}

QString CAboutDlg::VersionText() {
    return QStringLiteral("桌面共享客户端  版本 %1").arg(QStringLiteral(QV_VERSION_STRING));
}

bool CAboutDlg::InDragArea(const QPoint& pos) const { return pos.x() < width() - kNoDragRight; }

void CAboutDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The face fill shows wherever the background picture does not reach.
    p.fillRect(rect(), kFace);
    p.drawPixmap(0, 0, m_background);  // top-left aligned, not scaled
}
