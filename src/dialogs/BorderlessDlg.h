// The program's small borderless dialogs share one behaviour: no caption, corners rounded
// by a 5 x 5 ellipse, dragged by a left press inside a drag area (the size-all cursor shows
// while the button is down), and Enter and Esc never close them, whichever child has the
// focus. The window manager moves the window where it offers a system move; elsewhere
// (no window manager, as under a bare X server) the window follows the pointer by hand.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QPixmap>
#include <QPoint>
#include <QRegion>

// The face that every text of the windows is shown in (Debian package fonts-wqy-microhei).
QFont QvDialogFont(int pixelSize = 14);
// A picture of the program's resources by its id (":/res/<id>.png"), or the rendering of
// that picture at another size (":/res/<id>_<size>.png"); an empty picture when missing.
QPixmap QvResPixmap(int id, int size = 0);

// Marks a top-level window as one that neither a taskbar nor a pager lists, as owned tool
// windows are (_NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER): written before
// the window is mapped, or asked of the window manager while it is shown. Call it from the
// window's showEvent (a window manager drops the state when the window is hidden). Nothing
// happens off X11.
void QvSkipTaskbar(QWidget* window);
// The program's main window (null: none). While it is shown the program's notices and
// dialogs belong to it; while it is not (the program sits in the tray) they stand alone
// with its title and icon, so that their taskbar entry shows whose they are.
void QvSetProgramWindow(QWidget* window);
QWidget* QvProgramWindow();
// The window a notice or dialog opened now belongs to: the modal window open, else the
// program's window, when shown and not minimised; null when neither is.
QWidget* QvOwnerWindow();
// Shows the window and makes it topmost, without moving, sizing or activating it.
void QvShowTopmost(QWidget* window);
// Shows the window (in its normal size when minimised), raises it and asks the window
// system to activate it: focus on it, above the other windows.
void QvBringToFront(QWidget* window);

// While it lives the program's windows show the busy pointer (a request waits for the
// receiver's answer): the change reaches the display at once. The pointer before it comes
// back when it goes, whichever way the work ended. It stands on the toolkit's one stack of
// override pointers, which nothing else of the program uses, so lifetimes never interleave:
// one lives at a time. Nothing happens without an application object.
class CBusyCursor {
public:
    CBusyCursor();
    ~CBusyCursor();
    CBusyCursor(const CBusyCursor&) = delete;
    CBusyCursor& operator=(const CBusyCursor&) = delete;

private:
    bool m_bShown = false;
};

class CBorderlessDlg : public QDialog {
    Q_OBJECT
public:
    explicit CBorderlessDlg(QWidget* parent = nullptr, Qt::WindowFlags extraFlags = {});
    ~CBorderlessDlg() override;

    // The region of a window of this size whose corners are rounded by an ellipse of
    // ellipse x ellipse pixels (a pixel belongs when its centre lies inside).
    static QRegion RoundedRegion(QSize size, int ellipse = 5);

    // On by default; the region follows every size change.
    void SetRoundedCorners(bool on);
    // Places the window in the middle of its screen's available area.
    void CenterOnScreen();

protected:
    // Whether a left press at this point (window coordinates) drags the window.
    virtual bool InDragArea(const QPoint& pos) const;
    // The window's shape: the rounded region when the corners are rounded, else empty (no
    // mask, the whole rectangle). Applied on showing, on every size change and by ApplyRegion.
    virtual QRegion WindowShape() const;
    void ApplyRegion();

    bool eventFilter(QObject* watched, QEvent* e) override;
    // A dialog (not a tool window) with a parent, its owner, has no taskbar entry of its
    // own; one without takes the program window's title and icon.
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void EndDrag();

    bool m_bRounded = true;
    bool m_bDragPressed = false;
    bool m_bMovingByHand = false;
    QPoint m_pressOffset;   // pointer position inside the window at the press
    QPoint m_pressGlobal;
};

// A button drawn as one picture for all of its states, scaled to the button's size, that
// never takes the keyboard focus.
class CBitmapButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CBitmapButton(QWidget* parent = nullptr);
    void SetBitmap(const QPixmap& pixmap);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QPixmap m_pixmap;
};
