/*
 * Draws the floating toolbar from pictures 150 to 159, loaded once, and turns menu choices into
 * action codes for the owner. Each 500 ms tick reaches Redraw. Redraw picks a picture from the
 * pending action and the state; only on a change of picture does it swap m_shape, taken from a
 * per-picture cache of alpha masks, and reapply it as the window shape. SetConnectState and
 * SetPendingAction store their value and rewrite the menu only while it is open. PrepareMenu fills
 * the two items from the tables, and OnMenuCommand maps the chosen id back by the same rules.
 */
#include "FloatDlg.h"

#include <QAction>
#include <QBitmap>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

namespace {

struct MenuItem {
    int id;
    const char* text;
    int bitmap;
    bool enabled;
};
// Per state, STATE_IDLE to STATE_CASTING, the menu's first two items.
constexpr MenuItem kStateItems[4][2] = {
    {{CFloatDlg::ID_ITEM_CONNECT, "连接", 145, true}, {CFloatDlg::ID_ITEM_SHARE, "开始屏幕共享", 148, false}},
    {{CFloatDlg::ID_ITEM_CONNECT, "正在连接……", 145, false}, {CFloatDlg::ID_ITEM_SHARE, "开始屏幕共享", 148, false}},
    {{CFloatDlg::ID_ITEM_SHARE, "开始屏幕共享", 148, true}, {CFloatDlg::ID_ITEM_CONNECT, "断开连接", 147, true}},
    {{CFloatDlg::ID_ITEM_SHARE, "停止屏幕共享", 146, true}, {CFloatDlg::ID_ITEM_CONNECT, "断开连接", 147, true}},
};

// While a request waits: the item that names it (disabled), then disconnect, which gives it up;
// per action, connect, start sharing, stop sharing and disconnect.
constexpr MenuItem kPendingItems[4][2] = {
    {{CFloatDlg::ID_ITEM_SHARE, "正在连接……", 145, false}, {CFloatDlg::ID_ITEM_CONNECT, "断开连接", 147, true}},
    {{CFloatDlg::ID_ITEM_SHARE, "正在开始屏幕共享……", 148, false}, {CFloatDlg::ID_ITEM_CONNECT, "断开连接", 147, true}},
    {{CFloatDlg::ID_ITEM_SHARE, "正在停止屏幕共享……", 146, false}, {CFloatDlg::ID_ITEM_CONNECT, "断开连接", 147, true}},
    {{CFloatDlg::ID_ITEM_SHARE, "正在断开连接……", 147, false}, {CFloatDlg::ID_ITEM_CONNECT, "断开连接", 147, false}},
};
// Maps an action code to its row of kPendingItems. The value -1, meaning none, and any unknown
// code both give -1, which callers read as no named request waiting.
int PendingRow(int action) {
    switch (action) {
        case CDuiActionTarget::ACTION_CONNECT: return 0;
        case CDuiActionTarget::ACTION_START_SHARING: return 1;
        case CDuiActionTarget::ACTION_STOP_SHARING: return 2;
        case CDuiActionTarget::ACTION_DISCONNECT: return 3;
        default: return -1;
    }
}

constexpr int kFrameCounterMax = 10;  // the counter runs 0..10; the frame is counter mod 4
constexpr int kRightMargin = 10;

void SetItem(QAction* a, const MenuItem& item) {
    a->setData(item.id);
    a->setText(QString::fromUtf8(item.text));
    a->setIcon(QIcon(QvResPixmap(item.bitmap)));
    a->setEnabled(item.enabled);
}

}  // namespace

CFloatDlg::CFloatDlg(CDuiActionTarget* target, QWidget* parent)
    : CBorderlessDlg(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint),
      m_pTarget(target) {
    setObjectName(QStringLiteral("CFloatDlg"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);

    // All ten pictures load up front, so every id that PictureFor returns is already in the map
    // before ShapeOf or paintEvent looks it up.
    for (int id = 150; id <= 159; ++id) m_pictures[id] = QvResPixmap(id);
    m_picSize = m_pictures[PIC_IDLE].isNull() ? QSize(60, 60) : m_pictures[PIC_IDLE].size();
    setFixedSize(m_picSize);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        // On a 1920 x 1080 primary screen at the origin, with a 60 x 60 picture, the toolbar lands
        // at (1850, 360): 10 pixels in from the right edge and a third of the way down.
        move(g.x() + g.width() - m_picSize.width() - kRightMargin, g.y() + g.height() / 3);
    }

    m_pMenu = new QMenu(this);
    m_pMenu->setObjectName(QStringLiteral("floatMenu"));
    m_pMenu->setFont(QvDialogFont());
    m_pItem1 = m_pMenu->addAction(QStringLiteral("操作"));
    m_pItem1->setData(int(ID_ITEM_CONNECT));
    m_pItem2 = m_pMenu->addAction(QStringLiteral("操作2"));
    m_pItem2->setData(int(ID_ITEM_SHARE));
    m_pExit = m_pMenu->addAction(QIcon(QvResPixmap(142)), QStringLiteral("退出"));
    m_pExit->setData(int(ID_ITEM_EXIT));
    // Each item carries its command id as data, so the texts and icons that PrepareMenu rewrites
    // do not change what a choice means.
    connect(m_pMenu, &QMenu::triggered, this, [this](QAction* a) { OnMenuCommand(a->data().toInt()); });

    m_animTimer.setInterval(kAnimTimerMs);
    connect(&m_animTimer, &QTimer::timeout, this, [this] { OnTimer(kAnimTimerId); });
    m_animTimer.start();
}

CFloatDlg::~CFloatDlg() = default;

void CFloatDlg::SetConnectState(int state) {
    m_nState = state;
    FollowOpenMenu();
}

void CFloatDlg::SetPendingAction(int action) {
    m_nPending = action;
    FollowOpenMenu();
}

bool CFloatDlg::SetConnectState(const int* state) {
    if (!state) return false;
    SetConnectState(*state);
    m_nAlpha = 255;
    return true;
}

void CFloatDlg::FollowOpenMenu() {
    if (m_pMenu && m_pMenu->isVisible()) PrepareMenu();
}

void CFloatDlg::SetAlpha(int alpha) {
    m_nAlpha = std::clamp(alpha, 0, 255);
    Redraw();
}

void CFloatDlg::OnTimer(int id) {
    if (id == kAnimTimerId) Redraw();
}

int CFloatDlg::PictureFor(int state, int frame) const {
    switch (state) {
        // Redraw passes a frame of 0 to 3, giving pictures 151 to 154 for a call and 156 to 159
        // for casting. Connected and idle have one picture each, and any other value shows idle.
        case CDuiActionTarget::STATE_CALLING: return PIC_CALLING + frame;
        case CDuiActionTarget::STATE_CONNECTED: return PIC_CONNECTED;
        case CDuiActionTarget::STATE_CASTING: return PIC_CASTING + frame;
        default: return PIC_IDLE;
    }
}

// Each mask is built once per picture and kept in m_shapes. Because std::map keeps references to
// its elements valid across later insertions, the returned reference stays usable.
const QRegion& CFloatDlg::ShapeOf(int picture) {
    auto it = m_shapes.find(picture);
    if (it != m_shapes.end()) return it->second;
    const QPixmap& pm = m_pictures[picture];
    QRegion shape = pm.isNull() ? QRegion() : QRegion(QBitmap::fromImage(pm.toImage().createAlphaMask()));
    return m_shapes.emplace(picture, shape).first->second;
}

void CFloatDlg::Redraw() {
    // The counter steps 1 to 10 and then wraps to 0. At counter 6 the frame is 2, so a call shows
    // picture 153.
    if (++m_nFrame > kFrameCounterMax) m_nFrame = 0;
    // A request to the receiver that waits shows as a call does.
    const int picture =
        PictureFor(PendingRow(m_nPending) >= 0 ? CDuiActionTarget::STATE_CALLING : m_nState, m_nFrame % 4);
    if (picture != m_nCurrentPicture) {
        m_nCurrentPicture = picture;
        m_shape = ShapeOf(picture);
        ApplyRegion();
    }
    update();
}

void CFloatDlg::showEvent(QShowEvent* e) {
    QvSkipTaskbar(this);  // an owned tool window: no taskbar or pager entry of its own
    CBorderlessDlg::showEvent(e);
    // For a toolbar never drawn, the base showEvent applied an empty shape. This first Redraw sets
    // the picture and its mask at the first showing.
    if (m_nCurrentPicture == 0) Redraw();
}

void CFloatDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Source mode replaces the translucent window's pixels and clears the previous frame. Drawing
    // over it instead would let the old frame show through the new picture's transparent parts.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    auto it = m_pictures.find(m_nCurrentPicture);
    if (it == m_pictures.end() || it->second.isNull()) return;  // an empty picture draws nothing
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setOpacity(m_nAlpha / 255.0);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(QRect(QPoint(0, 0), m_picSize), it->second);
}

// Every point drags, so a left press anywhere moves the toolbar; the menu opens on the right
// button's release instead.
bool CFloatDlg::InDragArea(const QPoint&) const { return true; }

void CFloatDlg::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        if (m_showOwner) m_showOwner();
        e->accept();
        return;
    }
    CBorderlessDlg::mouseDoubleClickEvent(e);
}

void CFloatDlg::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton) {
        // The menu is prepared at each popup, so it shows the state and pending action of this
        // moment.
        PrepareMenu()->popup(e->globalPosition().toPoint());
        e->accept();
        return;
    }
    CBorderlessDlg::mouseReleaseEvent(e);
}

QMenu* CFloatDlg::PrepareMenu() {
    // A named pending request takes precedence over the state. A state outside idle to casting,
    // with nothing named, leaves the two items as they were.
    if (const int row = PendingRow(m_nPending); row >= 0) {
        SetItem(m_pItem1, kPendingItems[row][0]);
        SetItem(m_pItem2, kPendingItems[row][1]);
    } else if (m_nState >= CDuiActionTarget::STATE_IDLE && m_nState <= CDuiActionTarget::STATE_CASTING) {
        SetItem(m_pItem1, kStateItems[m_nState][0]);
        SetItem(m_pItem2, kStateItems[m_nState][1]);
        // Another request of the owner's waits: the state's items, none of them offered.
        if (m_nPending >= 0) {
            m_pItem1->setEnabled(false);
            m_pItem2->setEnabled(false);
        }
    }
    return m_pMenu;
}

void CFloatDlg::OnMenuCommand(int id) {
    using T = CDuiActionTarget;
    const bool connected = m_nState == T::STATE_CONNECTED || m_nState == T::STATE_CASTING;
    int code = -1;
    // These branches follow PrepareMenu. With a named request, only disconnect (unless a
    // disconnect itself waits) and exit act. With an unnamed request, only exit acts. Otherwise
    // the state decides; for example, ID_ITEM_SHARE while casting sends ACTION_STOP_SHARING.
    if (PendingRow(m_nPending) >= 0) {
        // Only disconnect is offered while a request waits.
        if (id == ID_ITEM_CONNECT && m_nPending != T::ACTION_DISCONNECT) code = T::ACTION_DISCONNECT;
        else if (id == ID_ITEM_EXIT) code = T::ACTION_EXIT;
    } else if (m_nPending >= 0) {
        if (id == ID_ITEM_EXIT) code = T::ACTION_EXIT;
    } else if (id == ID_ITEM_CONNECT) {
        if (m_nState == T::STATE_IDLE) code = T::ACTION_CONNECT;
        else if (connected) code = T::ACTION_DISCONNECT;
    } else if (id == ID_ITEM_SHARE) {
        if (m_nState == T::STATE_CONNECTED) code = T::ACTION_START_SHARING;
        else if (m_nState == T::STATE_CASTING) code = T::ACTION_STOP_SHARING;
    } else if (id == ID_ITEM_EXIT) {
        code = T::ACTION_EXIT;
    }
    // A choice with no action in the current state, such as connect while calling, sends nothing,
    // and neither does any choice without a target.
    if (code >= 0 && m_pTarget) m_pTarget->OnDuiAction(code);
}
