/*
 * UpdateRegion rebuilds both the window mask and the twelve hit areas from the mark, so a changed
 * mark needs it before the frame looks or reacts right. A left press picks a drag state from the
 * hit areas, each move while a state is held runs MoveMark and then UpdateRegion, and the release
 * ends the drag; in MODE_DISABLED all three do nothing. Painting fills the whole mark red, and the
 * mask lets only the brackets, squares and handles show.
 */
#include "RecordingMarkDlg.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimerEvent>
#include <algorithm>

namespace {

// Hit areas in storage order and the drag state each one starts.
constexpr uint8_t kStateOfArea[CRecordingMarkDlg::HIT_AREAS] = {1, 2, 3, 4, 9, 10, 11, 12, 5, 6, 7, 8};
// The order in which a point is tested: corners (top-left, bottom-right, top-right,
// bottom-left), handles (left, right, top, bottom), then the squares.
constexpr int kTestOrder[CRecordingMarkDlg::HIT_AREAS] = {0, 3, 1, 2, 8, 10, 9, 11, 4, 5, 6, 7};

// Turns exclusive right and bottom edges into a size: (10, 20, 30, 50) gives a 20 × 30 rectangle
// at (10, 20).
QRect ToQRect(int l, int t, int r, int b) { return QRect(l, t, r - l, b - t); }

}  // namespace

CRecordingMarkDlg::CRecordingMarkDlg(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool),
      m_nDragState(DRAG_NONE),
      m_nMode(1) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the size is 0 × 0 and the mark becomes {0, 0, 1, 1}.
    QRect g = screen ? screen->geometry() : QRect(0, 0, 0, 0);
    m_nScreenWidth = g.width();
    m_nScreenHeight = g.height();
    m_markRect = MarkRect{0, 0, m_nScreenWidth + 1, m_nScreenHeight + 1};
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
}

CRecordingMarkDlg::~CRecordingMarkDlg() = default;

bool CRecordingMarkDlg::Create() {
    setGeometry(0, 0, m_nScreenWidth, m_nScreenHeight);
    setWindowOpacity(125.0 / 255.0);
    UpdateRegion();
    return true;
}

void CRecordingMarkDlg::UpdateRegion() {
    const int L = m_markRect.left, T = m_markRect.top, R = m_markRect.right, B = m_markRect.bottom;
    QRegion shape;
    auto add = [&shape](int l, int t, int r, int b) { shape += ToQRect(l, t, r, b); };
    // Brackets, squares and handles; the hit areas are the corners, squares and handles.
    add(L, T, L + 80, T + 4);
    // Each bracket is an 80-pixel arm 4 pixels thick along both edges, the vertical arm starting 3
    // rows down so it overlaps the horizontal one by a row; the 20-pixel square sits inside the
    // bracket, inset by 4.
    add(L, T + 3, L + 4, T + 80);
    add(L + 4, T + 4, L + 24, T + 24);
    add(R - 80, T, R, T + 4);
    add(R - 4, T + 3, R, T + 80);
    add(R - 24, T + 4, R - 4, T + 24);
    add(L, B - 4, L + 80, B);
    add(L, B - 80, L + 4, B - 3);
    add(L + 4, B - 24, L + 24, B - 4);
    add(R - 80, B - 4, R, B);
    add(R - 4, B - 80, R, B - 3);
    add(R - 24, B - 24, R - 4, B - 4);
    // Handles are 80 pixels long and centred on their edge: with top 0 and bottom 600 the left
    // handle spans rows 260 to 340.
    const MarkRect left{L, (T + B - 80) / 2, L + 4, (T + B + 80) / 2};
    const MarkRect top{(L + R - 80) / 2, T, (L + R + 80) / 2, T + 4};
    const MarkRect right{R - 4, (T + B - 80) / 2, R, (T + B + 80) / 2};
    const MarkRect bottom{(L + R - 80) / 2, B - 4, (L + R + 80) / 2, B};
    for (const MarkRect& h : {left, top, right, bottom}) add(h.left, h.top, h.right, h.bottom);

    // Only the 4 × 4 corner where a bracket's arms meet is a hit area, so a press further along an
    // arm starts no drag.
    m_hitAreas[0] = {L, T, L + 4, T + 4};
    m_hitAreas[1] = {R - 4, T, R, T + 4};
    m_hitAreas[2] = {L, B - 4, L + 4, B};
    m_hitAreas[3] = {R - 4, B - 4, R, B};
    m_hitAreas[4] = {L + 4, T + 4, L + 24, T + 24};
    m_hitAreas[5] = {R - 24, T + 4, R - 4, T + 24};
    m_hitAreas[6] = {L + 4, B - 24, L + 24, B - 4};
    m_hitAreas[7] = {R - 24, B - 24, R - 4, B - 4};
    m_hitAreas[8] = left;
    m_hitAreas[9] = top;
    m_hitAreas[10] = right;
    m_hitAreas[11] = bottom;

    m_region = shape;
    setMask(m_region);
    update();
}

bool CRecordingMarkDlg::ShowFrame() {
    bool was = isVisible();
    show();
    return was;
}

// The first area in kTestOrder that contains the point wins, and kStateOfArea maps its storage
// index to a drag state: index 8, the left handle, gives 5; index 4, the top-left square, gives 9.
int CRecordingMarkDlg::HitTest(int x, int y) const {
    for (int i : kTestOrder)
        if (m_hitAreas[i].Contains(x, y)) return kStateOfArea[i];
    return DRAG_NONE;
}

// Corners get diagonal cursors, handles horizontal or vertical ones, squares the move cursor;
// DRAG_NONE leaves the cursor unchanged.
void CRecordingMarkDlg::SetCursorFor(int state) {
    switch (state) {
        case 1:
        case 4: setCursor(Qt::SizeFDiagCursor); break;
        case 2:
        case 3: setCursor(Qt::SizeBDiagCursor); break;
        case 5:
        case 7: setCursor(Qt::SizeHorCursor); break;
        case 6:
        case 8: setCursor(Qt::SizeVerCursor); break;
        case 9:
        case 10:
        case 11:
        case 12: setCursor(Qt::SizeAllCursor); break;
        default: break;
    }
}

void CRecordingMarkDlg::OnLButtonDown(int x, int y) {
    if (m_nMode == MODE_DISABLED) return;
    // The widget keeps the pointer while the button is down.
    m_nDragState = (uint8_t)HitTest(x, y);
    SetCursorFor(m_nDragState);
}

void CRecordingMarkDlg::OnMouseMove(int x, int y) {
    if (m_nMode == MODE_DISABLED) return;
    // The cursor follows the area under the pointer even during a drag, while the drag state set
    // at the press holds until the release.
    SetCursorFor(HitTest(x, y));
    if (m_nDragState == DRAG_NONE) return;
    MoveMark(x, y);
    UpdateRegion();
}

void CRecordingMarkDlg::OnLButtonUp() {
    if (m_nMode == MODE_DISABLED) return;
    setCursor(Qt::ArrowCursor);
    m_nDragState = DRAG_NONE;
}

void CRecordingMarkDlg::MoveMark(int x, int y) {
    MarkRect& m = m_markRect;
    const int w = m.right - m.left, h = m.bottom - m.top;
    const int W = m_nScreenWidth, H = m_nScreenHeight;
    // A resize takes an edge to the pointer only while the rectangle keeps at least 150
    // pixels in that direction; a move keeps the size.
    auto top = [&] { if (m.bottom - y > 149) m.top = y; };
    auto bottom = [&] { if (y - m.top > 149) m.bottom = y; };
    auto left = [&] { if (m.right - x > 149) m.left = x; };
    auto right = [&] { if (x - m.left > 149) m.right = x; };
    switch (m_nDragState) {
        case 1: top(); left(); break;
        case 2: top(); right(); break;
        case 3: bottom(); left(); break;
        case 4: bottom(); right(); break;
        case 5: left(); break;
        case 6: top(); break;
        case 7: right(); break;
        case 8: bottom(); break;
        case 9:
            // The top-left square follows the pointer on each axis only while the far edge stays
            // on the screen: with width 1920, w 400 and x 1600, 2000 exceeds 1920 and left stays.
            if (!(x + w > W)) m.left = x;
            if (!(y + h > H)) m.top = y;
            break;
        case 10:
            // The top-right square puts left 20 pixels right of x - w, or at 0 when x - w is
            // negative: w 400 and x 1000 give left 620.
            m.left = x - w < 0 ? 0 : x - w + 20;
            if (!(y + h > H)) m.top = y;
            break;
        case 11:
            if (!(x + w > W)) m.left = x;
            m.top = std::max(0, y - h + 20);
            break;
        case 12:
            m.left = std::max(0, x - w + 20);
            m.top = y - h < 0 ? 0 : y - h + 20;
            break;
        default: return;
    }
    // Square drags set only left and top; right and bottom follow from the size taken before the
    // move.
    if (m_nDragState >= 9) {
        m.right = m.left + w;
        m.bottom = m.top + h;
    }
}

void CRecordingMarkDlg::OnTimer(int id) {
    // Stays-on-top is a flag of the window from its creation; raising restacks it above
    // windows that came up over it since.
    if (id == TIMER_TOPMOST) raise();
}

void CRecordingMarkDlg::mousePressEvent(QMouseEvent* e) {
    // Positions are in widget coordinates, which match the screen's while Create keeps the window
    // at (0, 0) over it.
    if (e->button() == Qt::LeftButton) OnLButtonDown(e->position().toPoint().x(), e->position().toPoint().y());
    QWidget::mousePressEvent(e);
}

void CRecordingMarkDlg::mouseMoveEvent(QMouseEvent* e) {
    OnMouseMove(e->position().toPoint().x(), e->position().toPoint().y());
    QWidget::mouseMoveEvent(e);
}

void CRecordingMarkDlg::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) OnLButtonUp();
    QWidget::mouseReleaseEvent(e);
}

void CRecordingMarkDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const MarkRect& m = m_markRect;
    p.fillRect(ToQRect(m.left, m.top, m.right, m.bottom), QColor(255, 0, 0));
}

void CRecordingMarkDlg::keyPressEvent(QKeyEvent* e) {
    // Esc and Enter do not close the frame.
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        e->accept();
        return;
    }
    QWidget::keyPressEvent(e);
}

void CRecordingMarkDlg::closeEvent(QCloseEvent* e) {
    // Nor does the window manager's close (Alt+F4): the frame lives as long as its grabber.
    e->ignore();
}

void CRecordingMarkDlg::timerEvent(QTimerEvent* e) { OnTimer(e->timerId()); }
