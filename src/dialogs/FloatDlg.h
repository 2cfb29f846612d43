// The floating toolbar: a small always-on-top picture at the right edge of the screen that
// shows the connection state (idle, calling, connected, casting; the calling and casting
// pictures animate on a 500 ms timer). It is dragged from anywhere, a double-click brings
// the main window back, and a right-click offers connect or disconnect, start or stop
// sharing, and exit, worded and enabled by the state.
//
// What it needs from its owner:
//  - the connection state to show: SetConnectState(state) on the user interface thread,
//    each time the state changes (CDuiActionTarget's states; idle until told otherwise),
//    and the action whose request waits (SetPendingAction);
//  - the owner's action dispatcher (constructor): the menu sends ACTION_CONNECT,
//    ACTION_DISCONNECT, ACTION_START_SHARING, ACTION_STOP_SHARING and ACTION_EXIT;
//  - SetShowOwner(callback): called on a double-click; the owner shows its main window in
//    its normal size and starts its 80 ms repaint timer (350).
#pragma once

#include <QPixmap>
#include <QRegion>
#include <QTimer>
#include <functional>
#include <map>

#include "BorderlessDlg.h"
#include "DuiActionTarget.h"

class QAction;
class QMenu;

class CFloatDlg : public CBorderlessDlg {
    Q_OBJECT
public:
    static constexpr int kAnimTimerId = 1;
    static constexpr int kAnimTimerMs = 500;
    // Menu 143: two items rewritten by the state, then exit.
    enum { ID_ITEM_CONNECT = 32786, ID_ITEM_SHARE = 32790, ID_ITEM_EXIT = 32788 };
    // Pictures by state.
    enum { PIC_CONNECTED = 150, PIC_CALLING = 151, PIC_IDLE = 155, PIC_CASTING = 156 };

    explicit CFloatDlg(CDuiActionTarget* target, QWidget* parent = nullptr);
    ~CFloatDlg() override;

    // The state to show from now on: the picture follows at the toolbar's next tick, the menu
    // at once when it is open, else when it is next prepared. A value that is no state shows
    // the idle picture and leaves the menu's items as they were.
    void SetConnectState(int state);
    // The action whose request to the receiver waits for its answer (the owner's action code:
    // connect, start or stop sharing, disconnect), -1 for none. Meanwhile the picture is the
    // calling one, the menu names what waits (disabled) and offers disconnect, which gives
    // the request up; only a disconnect that waits offers nothing more. Any other value is a
    // request of the owner's own that no item names (its start-up login): the picture and
    // the items are the state's, every item but exit disabled. An open menu follows at once.
    void SetPendingAction(int action);
    int PendingAction() const { return m_nPending; }
    // The same from where the owner keeps the state: the pointed value is shown from now on
    // and the alpha is back at 255. Refused (false, nothing changed) for null.
    bool SetConnectState(const int* state);
    int ConnectState() const { return m_nState; }
    // Clamped to 0..255, then redrawn.
    void SetAlpha(int alpha);
    int Alpha() const { return m_nAlpha; }
    void SetShowOwner(std::function<void()> showOwner) { m_showOwner = std::move(showOwner); }

    // A tick of the toolbar's timer with this id (the 500 ms timer ticks kAnimTimerId).
    void OnTimer(int id);
    // Advances the animation and shows the picture of the state.
    void Redraw();
    // The picture shown (resource id), 0 before the first drawing.
    int CurrentPicture() const { return m_nCurrentPicture; }

    // Rewrites the menu's first two items for the current state and returns the menu.
    QMenu* PrepareMenu();
    QMenu* Menu() const { return m_pMenu; }
    // A menu command: hands the action code of the command and state to the owner.
    void OnMenuCommand(int id);

protected:
    bool InDragArea(const QPoint& pos) const override;
    // The painted pixels of the picture shown: without a compositing manager the window
    // shows only them, so it is round from its first showing on.
    QRegion WindowShape() const override { return m_shape; }
    void paintEvent(QPaintEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    // An open menu is rewritten for what it now offers.
    void FollowOpenMenu();
    int PictureFor(int state, int frame) const;
    const QRegion& ShapeOf(int picture);

    CDuiActionTarget* m_pTarget;
    std::function<void()> m_showOwner;
    int m_nState = CDuiActionTarget::STATE_IDLE;
    int m_nPending = -1;
    int m_nAlpha = 255;
    int m_nFrame = 0;
    int m_nCurrentPicture = 0;
    QRegion m_shape;
    QSize m_picSize;
    std::map<int, QPixmap> m_pictures;
    std::map<int, QRegion> m_shapes;
    QTimer m_animTimer;
    QMenu* m_pMenu;
    QAction* m_pItem1;
    QAction* m_pItem2;
    QAction* m_pExit;
};
