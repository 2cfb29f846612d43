/*
 * Holds the helpers shared by the program's windows: the font, resource pictures and the program
 * window that owns notices. It also holds the behaviour of CBorderlessDlg and CBitmapButton. A
 * borderless dialog swallows Enter, Return and Esc through an event filter placed on itself at
 * construction and on its in-window children at each showing. It reapplies its shape mask on
 * showing and on resizing. A left press inside InDragArea starts a drag, which the move handler
 * either hands to the window manager or follows by hand until the release.
 */
#include "BorderlessDlg.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWindow>
#include <cmath>

QFont QvDialogFont(int pixelSize) {
    QFont f(QStringLiteral("WenQuanYi Micro Hei"));
    f.setPixelSize(pixelSize);
    return f;
}

QPixmap QvResPixmap(int id, int size) {
    // A size of 0 or less selects the plain picture: QvResPixmap(7, 32) reads ":/res/7_32.png",
    // and QvResPixmap(7) reads ":/res/7.png".
    QString path = size > 0 ? QStringLiteral(":/res/%1_%2.png").arg(id).arg(size)
                            : QStringLiteral(":/res/%1.png").arg(id);
    return QPixmap(path);
}

namespace {
// This is a guarded pointer, so it reads null once the window is destroyed rather than pointing at
// a dead widget.
QPointer<QWidget> g_programWindow;
}  // namespace

void QvSetProgramWindow(QWidget* window) { g_programWindow = window; }

QWidget* QvProgramWindow() { return g_programWindow; }

QWidget* QvOwnerWindow() {
    auto shown = [](QWidget* w) { return w && w->isVisible() && !w->isMinimized(); };
    if (QWidget* modal = QApplication::activeModalWidget(); shown(modal)) return modal;
    if (shown(g_programWindow)) return g_programWindow;
    return nullptr;
}

CBorderlessDlg::CBorderlessDlg(QWidget* parent, Qt::WindowFlags extraFlags)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | extraFlags) {
    setFont(QvDialogFont());
    installEventFilter(this);
}

CBorderlessDlg::~CBorderlessDlg() = default;

QRegion CBorderlessDlg::RoundedRegion(QSize size, int ellipse) {
    const int w = size.width(), h = size.height();
    // An empty or negative size gives an empty region, which ApplyRegion turns into no mask at
    // all.
    if (w <= 0 || h <= 0) return QRegion();
    const double r = std::max(ellipse, 0) / 2.0;
    // With the default ellipse of 5, r is 2.5 and cornerRows is 3. insetOf gives 1 for the
    // outermost row and 0 for the next two, so only the first and last rows lose one pixel at each
    // end.
    const int cornerRows = static_cast<int>(std::ceil(r));
    // Pixels left out at each end of a row that lies fromEdge rows inside the top or bottom.
    auto insetOf = [r](int fromEdge) {
        // Counts the pixels from the row's end whose centres lie outside the circle of radius r
        // centred r pixels in from the corner. It stops once the count reaches r.
        const double dy = r - (fromEdge + 0.5);
        int inset = 0;
        while (inset < r) {
            const double dx = r - (inset + 0.5);
            if (dx * dx + dy * dy <= r * r) break;
            ++inset;
        }
        return inset;
    };
    QRegion region;
    for (int y = 0; y < h; ++y) {
        const int fromEdge = std::min(y, h - 1 - y);
        if (fromEdge >= cornerRows) {  // the whole rows between the corners
            // All rows from cornerRows to h-1-cornerRows go in as one rectangle, and the loop
            // jumps past them. For example, h of 10 with cornerRows 3 adds rows 3 to 6 at once.
            const int last = h - 1 - cornerRows;
            region += QRect(0, y, w, last - y + 1);
            y = last;
            continue;
        }
        const int inset = insetOf(fromEdge);
        if (2 * inset < w) region += QRect(inset, y, w - 2 * inset, 1);
    }
    return region;
}

void CBorderlessDlg::SetRoundedCorners(bool on) {
    m_bRounded = on;
    ApplyRegion();
}

QRegion CBorderlessDlg::WindowShape() const { return m_bRounded ? RoundedRegion(size()) : QRegion(); }

void CBorderlessDlg::ApplyRegion() {
    const QRegion shape = WindowShape();
    // An empty shape stands for the whole rectangle, so the mask is cleared instead of set.
    if (shape.isEmpty())
        clearMask();
    else
        setMask(shape);
}

void CBorderlessDlg::CenterOnScreen() {
    // Falls back to the primary screen when the widget has none. With no screen at all, the window
    // stays where it is.
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect r = frameGeometry();
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
}

bool CBorderlessDlg::InDragArea(const QPoint&) const { return false; }

bool CBorderlessDlg::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        // Returning true consumes the key, so QDialog never sees it and neither the default button
        // nor reject reacts.
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) return true;
    }
    return QDialog::eventFilter(watched, e);
}

// A derived constructor creates its children only after this base constructor has run. The filter
// therefore reaches them here, at every showing, rather than at construction.
void CBorderlessDlg::showEvent(QShowEvent* e) {
    // Keys reach the focused child first; every child gets the same filter (not the popups
    // the dialog owns, such as a menu, which keep their own keys).
    for (QWidget* child : findChildren<QWidget*>())
        if (child->window() == this) child->installEventFilter(this);
    ApplyRegion();
    if (windowType() != Qt::Dialog) {
        // Tool windows keep their own ways.
    } else if (parentWidget()) {
        QvSkipTaskbar(this);
    } else if (QWidget* program = QvProgramWindow(); program && program != this) {
        setWindowTitle(program->windowTitle());
        setWindowIcon(program->windowIcon());
    }
    QDialog::showEvent(e);
}

void CBorderlessDlg::resizeEvent(QResizeEvent* e) {
    ApplyRegion();
    QDialog::resizeEvent(e);
}

void CBorderlessDlg::mousePressEvent(QMouseEvent* e) {
    // Keeps the press point in window coordinates and on screen. The first keeps the grabbed point
    // under the pointer; the second measures how far the pointer has travelled.
    if (e->button() == Qt::LeftButton && InDragArea(e->position().toPoint())) {
        m_bDragPressed = true;
        m_bMovingByHand = false;
        m_pressOffset = e->position().toPoint();
        m_pressGlobal = e->globalPosition().toPoint();
        setCursor(Qt::SizeAllCursor);
        e->accept();
        return;
    }
    QDialog::mousePressEvent(e);
}

void CBorderlessDlg::mouseMoveEvent(QMouseEvent* e) {
    if (!m_bDragPressed || !(e->buttons() & Qt::LeftButton)) {
        QDialog::mouseMoveEvent(e);
        return;
    }
    const QPoint global = e->globalPosition().toPoint();
    if (!m_bMovingByHand) {
        // A press alone does not move, so a double-click stays a double-click.
        if ((global - m_pressGlobal).manhattanLength() < QApplication::startDragDistance()) return;
        // startSystemMove returns false where the platform offers no system move. In that case the
        // window is moved by hand from here on.
        if (windowHandle() && windowHandle()->startSystemMove()) {
            EndDrag();  // the window manager has the pointer until the button comes up
            return;
        }
        m_bMovingByHand = true;
    }
    // Keeps the grabbed point under the pointer. For example, pressed at (20, 10) inside the
    // window, a pointer at (500, 300) places the window's top-left at (480, 290).
    move(global - m_pressOffset);
    e->accept();
}

void CBorderlessDlg::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && m_bDragPressed) {
        EndDrag();
        e->accept();
        return;
    }
    QDialog::mouseReleaseEvent(e);
}

void CBorderlessDlg::EndDrag() {
    m_bDragPressed = false;
    m_bMovingByHand = false;
    unsetCursor();
}

CBitmapButton::CBitmapButton(QWidget* parent) : QAbstractButton(parent) {
    // Without focus, neither Enter nor Space can trigger the button from the keyboard.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void CBitmapButton::SetBitmap(const QPixmap& pixmap) {
    m_pixmap = pixmap;
    updateGeometry();
    update();
}

QSize CBitmapButton::sizeHint() const {
    return m_pixmap.isNull() ? QSize(16, 16) : m_pixmap.deviceIndependentSize().toSize();
}

void CBitmapButton::paintEvent(QPaintEvent*) {
    if (m_pixmap.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(rect(), m_pixmap);
}
