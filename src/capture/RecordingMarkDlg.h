// A full-screen, topmost, half-transparent frame whose only visible parts are red corner
// brackets, squares and handles around a marked rectangle of the screen. Corners and
// handles resize the rectangle, squares move it.
#pragma once

#include <QWidget>
#include <cstdint>

struct MarkRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    bool operator==(const MarkRect& o) const = default;
};

class CRecordingMarkDlg : public QWidget {
    Q_OBJECT
public:
    enum { HIT_AREAS = 12, MODE_DISABLED = 2 };
    // The id of the timer whose ticks put the frame back on top of the other windows (OnTimer).
    enum { TIMER_TOPMOST = 1 };
    // Drag states: 1-4 corners (top-left, top-right, bottom-left, bottom-right), 5-8 handles
    // (left, top, right, bottom), 9-12 squares (same order as the corners).
    enum DragState : uint8_t { DRAG_NONE = 0 };

    explicit CRecordingMarkDlg(QWidget* parent = nullptr);
    ~CRecordingMarkDlg() override;

    // Places the (hidden) window over the whole screen, topmost and half transparent,
    // and builds its shape.
    bool Create();
    void UpdateRegion();
    // Shows the frame; whether it was visible before.
    bool ShowFrame();

    void SetMarkRect(const MarkRect& r) { m_markRect = r; }
    const MarkRect& GetMarkRect() const { return m_markRect; }
    void SetMode(uint8_t mode) { m_nMode = mode; }
    uint8_t Mode() const { return m_nMode; }
    uint8_t DragStateNow() const { return m_nDragState; }
    // In storage order: the four corners, the four squares, then the left, top, right and
    // bottom handles.
    const MarkRect& HitArea(int i) const { return m_hitAreas[i]; }
    const QRegion& ShapeRegion() const { return m_region; }

    void OnLButtonDown(int x, int y);
    void OnMouseMove(int x, int y);
    void OnLButtonUp();
    void MoveMark(int x, int y);
    // A tick of timer `id`: TIMER_TOPMOST raises the frame above the other windows again;
    // other ids do nothing.
    void OnTimer(int id);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void timerEvent(QTimerEvent* e) override;

private:
    int HitTest(int x, int y) const;
    void SetCursorFor(int state);

    QRegion m_region;
    MarkRect m_markRect;
    MarkRect m_hitAreas[HIT_AREAS];
    uint8_t m_nDragState;
    uint8_t m_nMode;
    int m_nScreenWidth;
    int m_nScreenHeight;
};
