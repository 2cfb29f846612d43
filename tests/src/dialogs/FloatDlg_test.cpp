// The floating toolbar: its pictures by state, its menu, and the mouse.
#include <gtest/gtest.h>

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <vector>

#include "DialogTestUtil.h"
#include "FloatDlg.h"

namespace {

struct ActionLog : CDuiActionTarget {
    std::vector<int> codes;
    void OnDuiAction(int code) override { codes.push_back(code); }
};

class FloatDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(TestApp(), nullptr);
        dlg = std::make_unique<CFloatDlg>(&log);
    }
    ActionLog log;
    std::unique_ptr<CFloatDlg> dlg;
};

}  // namespace

TEST_F(FloatDlgTest, SitsTopmostAtTheRightEdgeAThirdDownWithThePictureSize) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(dlg->size(), QSize(60, 60));
    EXPECT_EQ(dlg->pos(), QPoint(screen.width() - 60 - 10, screen.height() / 3));
    EXPECT_TRUE(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(dlg->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(dlg->Alpha(), 255);
    EXPECT_EQ(dlg->ConnectState(), CDuiActionTarget::STATE_IDLE) << "idle until its owner tells otherwise";
    dlg->SetAlpha(300);
    EXPECT_EQ(dlg->Alpha(), 255);
    dlg->SetAlpha(-4);
    EXPECT_EQ(dlg->Alpha(), 0);
}

// Without a compositing manager the screen shows only the window's shape: the toolbar is
// round (the desktop shows in its corners) from its first showing, as its owner shows it at
// start-up, through state changes and when it is shown again.
TEST_F(FloatDlgTest, DesktopShowsInTheCornersFromTheFirstShowing) {
    const QColor desktopColour(40, 160, 90);
    auto desktop = ShowDesktop(desktopColour);
    ASSERT_NE(desktop, nullptr);
    dlg->SetAlpha(255);
    auto look = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
        const QImage shot = GrabScreenOnceDrawnOver(dlg->geometry(), desktopColour);
        ASSERT_EQ(shot.size(), dlg->size());
        EXPECT_EQ(CornersNotOfColour(shot, desktopColour), "");
        EXPECT_FALSE(MiddleShows(shot, desktopColour)) << "the picture";
    };
    dlg->show();
    look("first showing");
    dlg->SetConnectState(CDuiActionTarget::STATE_CASTING);
    dlg->OnTimer(CFloatDlg::kAnimTimerId);
    look("casting");
    dlg->hide();
    dlg->show();
    look("shown again");
}

TEST_F(FloatDlgTest, PicturesFollowTheStateAndAnimateOnTicks) {
    // The frame counter runs 0..10 and picks frame counter mod 4, one step per tick.
    dlg->SetConnectState(CDuiActionTarget::STATE_CALLING);
    std::vector<int> seen;
    for (int i = 0; i < 12; ++i) {
        dlg->OnTimer(CFloatDlg::kAnimTimerId);
        seen.push_back(dlg->CurrentPicture());
    }
    EXPECT_EQ(seen, (std::vector<int>{152, 153, 154, 151, 152, 153, 154, 151, 152, 153, 151, 152}));

    dlg->OnTimer(2);  // another timer's id changes nothing
    EXPECT_EQ(dlg->CurrentPicture(), 152);

    struct Case {
        int state;
        std::vector<int> pictures;
    } cases[] = {
        {0, {155, 155}}, {2, {150, 150}}, {3, {158, 159}}, {7, {155, 155}}, {-1, {155, 155}},
    };
    for (const Case& c : cases) {
        dlg->SetConnectState(c.state);
        std::vector<int> got;
        for (size_t i = 0; i < c.pictures.size(); ++i) {
            dlg->OnTimer(CFloatDlg::kAnimTimerId);
            got.push_back(dlg->CurrentPicture());
        }
        EXPECT_EQ(got, c.pictures) << "state " << c.state;
    }
}

TEST_F(FloatDlgTest, MenuIsRewrittenByState) {
    struct Item {
        int id;
        const char* text;
        bool enabled;
    };
    struct Case {
        int state;
        Item first, second;
    } cases[] = {
        {0, {32786, "连接", true}, {32790, "开始屏幕共享", false}},
        {1, {32786, "正在连接……", false}, {32790, "开始屏幕共享", false}},
        {2, {32790, "开始屏幕共享", true}, {32786, "断开连接", true}},
        {3, {32790, "停止屏幕共享", true}, {32786, "断开连接", true}},
        {9, {32790, "停止屏幕共享", true}, {32786, "断开连接", true}},  // unknown: left as it was
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        dlg->SetConnectState(c.state);
        const QList<QAction*> actions = dlg->PrepareMenu()->actions();
        ASSERT_EQ(actions.size(), 3);
        const Item* want[2] = {&c.first, &c.second};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(actions[i]->data().toInt(), want[i]->id);
            EXPECT_EQ(actions[i]->text(), QString::fromUtf8(want[i]->text));
            EXPECT_EQ(actions[i]->isEnabled(), want[i]->enabled);
            EXPECT_FALSE(actions[i]->icon().isNull());
        }
        EXPECT_EQ(actions[2]->text(), QStringLiteral("退出"));
        EXPECT_EQ(actions[2]->data().toInt(), 32788);
        EXPECT_TRUE(actions[2]->isEnabled());
        EXPECT_FALSE(actions[2]->icon().isNull());
    }
}

TEST_F(FloatDlgTest, MenuCommandsBecomeActionCodesByState) {
    struct Case {
        int state;
        int id;
        std::vector<int> codes;
    } cases[] = {
        {0, 32786, {CDuiActionTarget::ACTION_CONNECT}},
        {1, 32786, {}},
        {2, 32786, {CDuiActionTarget::ACTION_DISCONNECT}},
        {3, 32786, {CDuiActionTarget::ACTION_DISCONNECT}},
        {0, 32790, {}},
        {1, 32790, {}},
        {2, 32790, {CDuiActionTarget::ACTION_START_SHARING}},
        {3, 32790, {CDuiActionTarget::ACTION_STOP_SHARING}},
        {0, 32788, {CDuiActionTarget::ACTION_EXIT}},
        {3, 32788, {CDuiActionTarget::ACTION_EXIT}},
        {5, 32786, {}},
        {2, 12345, {}},
    };
    for (const Case& c : cases) {
        log.codes.clear();
        dlg->SetConnectState(c.state);
        dlg->OnMenuCommand(c.id);
        EXPECT_EQ(log.codes, c.codes) << "state " << c.state << " command " << c.id;
    }
}

// While a request to the receiver waits, the picture is the calling one, the menu names what
// waits (disabled) and offers disconnect, which is all it sends (and exit); a disconnect that
// waits offers nothing more. A request of the owner's that no item names (its start-up login)
// leaves the state's picture and items, and offers exit alone. Once nothing waits, the state's
// menu is back.
TEST_F(FloatDlgTest, MenuShowsTheRequestThatWaits) {
    using T = CDuiActionTarget;
    struct Case {
        int state, pending;
        const char* first;
        const char* second;
        bool secondOffered;
        int picture, frames;  // the pictures shown, from the first
    } cases[] = {
        {0, T::ACTION_CONNECT, "正在连接……", "断开连接", true, CFloatDlg::PIC_CALLING, 4},
        {2, T::ACTION_START_SHARING, "正在开始屏幕共享……", "断开连接", true, CFloatDlg::PIC_CALLING, 4},
        {3, T::ACTION_STOP_SHARING, "正在停止屏幕共享……", "断开连接", true, CFloatDlg::PIC_CALLING, 4},
        {3, T::ACTION_DISCONNECT, "正在断开连接……", "断开连接", false, CFloatDlg::PIC_CALLING, 4},
        {0, 100, "连接", "开始屏幕共享", false, CFloatDlg::PIC_IDLE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        dlg->SetConnectState(c.state);
        dlg->SetPendingAction(c.pending);
        const QList<QAction*> actions = dlg->PrepareMenu()->actions();
        EXPECT_EQ(actions[0]->text(), QString::fromUtf8(c.first));
        EXPECT_FALSE(actions[0]->isEnabled());
        EXPECT_EQ(actions[1]->text(), QString::fromUtf8(c.second));
        EXPECT_EQ(actions[1]->isEnabled(), c.secondOffered);
        EXPECT_TRUE(actions[2]->isEnabled());
        dlg->Redraw();
        EXPECT_GE(dlg->CurrentPicture(), c.picture);
        EXPECT_LT(dlg->CurrentPicture(), c.picture + c.frames);
        std::vector<int> sent;
        for (int id : {32786, 32790, 32788}) {
            log.codes.clear();
            dlg->OnMenuCommand(id);
            sent.insert(sent.end(), log.codes.begin(), log.codes.end());
        }
        std::vector<int> want;
        if (c.secondOffered) want.push_back(T::ACTION_DISCONNECT);
        want.push_back(T::ACTION_EXIT);
        EXPECT_EQ(sent, want);
    }
    dlg->SetConnectState(3);
    dlg->SetPendingAction(-1);
    EXPECT_EQ(dlg->PrepareMenu()->actions()[0]->text(), QStringLiteral("停止屏幕共享"));
    dlg->Redraw();
    EXPECT_GE(dlg->CurrentPicture(), CFloatDlg::PIC_CASTING);
}

TEST_F(FloatDlgTest, DragsFromAnywhereAndADoubleClickShowsTheOwner) {
    int shown = 0;
    dlg->SetShowOwner([&] { ++shown; });
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    const QPoint start = dlg->pos();
    DragBy(dlg.get(), QPoint(30, 30), QPoint(-200, 120));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->pos() == start + QPoint(-200, 120); }, kPatientWaitMs));

    // A double-click in place does not move the toolbar.
    const QPoint before = dlg->pos();
    SendMouse(dlg.get(), QEvent::MouseButtonPress, {30, 30}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(dlg.get(), QEvent::MouseButtonRelease, {30, 30}, Qt::LeftButton, Qt::NoButton);
    SendMouse(dlg.get(), QEvent::MouseButtonDblClick, {30, 30}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(dlg.get(), QEvent::MouseButtonRelease, {30, 30}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(dlg->pos(), before);

    // Enter and Esc do nothing to the toolbar; its menu keeps its own keys (Esc closes it).
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    QTest::keyClick(dlg.get(), Qt::Key_Return);
    EXPECT_TRUE(dlg->isVisible());
    QMenu* menu = dlg->PrepareMenu();
    menu->popup(dlg->mapToGlobal(QPoint(-100, 0)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    QTest::keyClick(menu, Qt::Key_Escape);
    EXPECT_FALSE(menu->isVisible());
    EXPECT_TRUE(log.codes.empty());
}

// The real pointer on the test display: right-click the toolbar while casting, choose
// "停止屏幕共享" from the menu, then drag the toolbar away with the button held.
TEST_F(FloatDlgTest, RealPointerRightClickStopsSharingAndDragMovesIt) {
    dlg->SetConnectState(CDuiActionTarget::STATE_CASTING);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    const QPoint centre = dlg->mapToGlobal(QPoint(30, 30));
    ASSERT_TRUE(Xdo("mousemove --sync " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) +
                    " click 3"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->Menu()->isVisible(); }, kPatientWaitMs));
    const QList<QAction*> actions = dlg->Menu()->actions();
    ASSERT_EQ(actions[0]->text(), QStringLiteral("停止屏幕共享"));
    const QPoint item = dlg->Menu()->mapToGlobal(dlg->Menu()->actionGeometry(actions[0]).center());
    ASSERT_TRUE(Xdo("mousemove --sync " + std::to_string(item.x()) + " " + std::to_string(item.y()) + " click 1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.codes.empty(); }, kPatientWaitMs));
    EXPECT_EQ(log.codes, std::vector<int>{CDuiActionTarget::ACTION_STOP_SHARING});

    const QPoint start = dlg->pos();
    ASSERT_TRUE(Xdo("mousemove --sync " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) +
                    " mousedown 1 mousemove_relative --sync -- -40 20 mousemove_relative --sync -- -60 30 mouseup 1"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->pos() == start + QPoint(-100, 50); }, kPatientWaitMs))
        << dlg->pos().x() << "," << dlg->pos().y();
}

// A menu opened while a request waits follows what the toolbar is told while it stays open:
// once the stop sharing that waited is done it offers start sharing and disconnect, and a
// click on the first item (the real pointer) starts sharing.
TEST_F(FloatDlgTest, OpenMenuFollowsTheStateAndTheRequestThatWaits) {
    using T = CDuiActionTarget;
    dlg->SetConnectState(T::STATE_CASTING);
    dlg->SetPendingAction(T::ACTION_STOP_SHARING);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    const QPoint centre = dlg->mapToGlobal(QPoint(30, 30));
    ASSERT_TRUE(Xdo("mousemove --sync " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) +
                    " click 3"));
    QMenu* menu = dlg->Menu();
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, kPatientWaitMs));
    auto items = [&] {
        std::vector<std::pair<std::string, bool>> shown;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) shown.emplace_back(a->text().toStdString(), a->isEnabled());
        return shown;
    };
    using Items = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(items(), (Items{{"正在停止屏幕共享……", false}, {"断开连接", true}, {"退出", true}}));

    // The stop is done: nothing waits, the cast is over.
    dlg->SetPendingAction(-1);
    dlg->SetConnectState(T::STATE_CONNECTED);
    ASSERT_TRUE(menu->isVisible());
    EXPECT_EQ(items(), (Items{{"开始屏幕共享", true}, {"断开连接", true}, {"退出", true}}));
    // Drawn as it now reads: the item is as wide as its new text.
    EXPECT_GE(menu->actionGeometry(menu->actions()[0]).width(),
              menu->fontMetrics().horizontalAdvance(QStringLiteral("开始屏幕共享")));
    const QPoint item = menu->mapToGlobal(menu->actionGeometry(menu->actions()[0]).center());
    ASSERT_TRUE(Xdo("mousemove --sync " + std::to_string(item.x()) + " " + std::to_string(item.y()) + " click 1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.codes.empty(); }, kPatientWaitMs));
    EXPECT_EQ(log.codes, std::vector<int>{T::ACTION_START_SHARING});
}

// The state from where the owner keeps it: null is refused and changes nothing; a value is
// shown from then on and brings the alpha back to 255.
TEST_F(FloatDlgTest, StateFromThePointerRefusesNullAndResetsTheAlpha) {
    const int casting = CDuiActionTarget::STATE_CASTING, calling = CDuiActionTarget::STATE_CALLING;
    struct Case {
        const int* state;
        bool accepted;
        int shownState;
        int alpha;
    } cases[] = {
        {nullptr, false, CDuiActionTarget::STATE_IDLE, 40},
        {&casting, true, CDuiActionTarget::STATE_CASTING, 255},
        {&calling, true, CDuiActionTarget::STATE_CALLING, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state ? *c.state : -1);
        dlg->SetConnectState(CDuiActionTarget::STATE_IDLE);
        dlg->SetAlpha(40);
        EXPECT_EQ(dlg->SetConnectState(c.state), c.accepted);
        EXPECT_EQ(dlg->ConnectState(), c.shownState);
        EXPECT_EQ(dlg->Alpha(), c.alpha);
        dlg->OnTimer(CFloatDlg::kAnimTimerId);
        EXPECT_EQ(dlg->CurrentPicture() == CFloatDlg::PIC_IDLE, c.shownState == CDuiActionTarget::STATE_IDLE);
    }
}
