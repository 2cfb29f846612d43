// The shadow window following a real parent window on the test display.
#include <gtest/gtest.h>

#include <QPaintEvent>
#include <QResizeEvent>

#include "BorderlessDlg.h"
#include "DialogTestUtil.h"
#include "WndShadow.h"

namespace {

class ShadowWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(TestApp(), nullptr);
        CWndShadow::Initialize();
        parent = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
        parent->setGeometry(300, 200, 490, 315);
        parent->setMask(CBorderlessDlg::RoundedRegion(parent->size()));
        shadow = std::make_unique<CWndShadow>();
    }
    void TearDown() override {
        shadow.reset();
        parent.reset();
    }
    // The main window's settings: margin 2, no offsets.
    void CreateLikeTheMainWindow() {
        shadow->Create(parent.get());
        ASSERT_TRUE(shadow->SetSize(2));
        ASSERT_TRUE(shadow->SetPosition(0, 0));
    }
    QRect Expected() const { return parent->geometry().adjusted(-2, -2, 2, 2); }
    bool Follows() const {
        QWidget* w = shadow->Window();
        return w && w->isVisible() && w->geometry() == Expected() && shadow->Image().size() == Expected().size();
    }
    // Sent as the window system would, so the rebuild rules can be seen one step at a time.
    void SendResize(QSize size) {
        QResizeEvent e(size, parent->size());
        QCoreApplication::sendEvent(parent.get(), &e);
    }
    void SendPaint() {
        QPaintEvent e(parent->rect());
        QCoreApplication::sendEvent(parent.get(), &e);
    }
    std::unique_ptr<QWidget> parent;
    std::unique_ptr<CWndShadow> shadow;
};

}  // namespace

TEST_F(ShadowWindowTest, AppearsWithItsParentTwoPixelsLargerOnEverySide) {
    EXPECT_FALSE(CWndShadow::Initialize());  // once per process
    CreateLikeTheMainWindow();
    EXPECT_EQ(shadow->StatusBits(), CWndShadow::SS_ENABLED);
    EXPECT_FALSE(shadow->Window()->isVisible());

    parent->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Follows(); }, kPatientWaitMs));
    EXPECT_EQ(shadow->StatusBits(), CWndShadow::SS_ENABLED | CWndShadow::SS_VISABLE | CWndShadow::SS_PARENTVISIBLE);
    EXPECT_EQ(shadow->Window()->geometry(), QRect(298, 198, 494, 319));
    EXPECT_TRUE(shadow->Window()->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(shadow->Window()->windowFlags() & Qt::Tool);
    EXPECT_EQ(shadow->Window()->parentWidget(), parent.get());
    // The window cuts itself to the painted ring, so it never lies over its parent.
    const QRegion mask = shadow->Window()->mask();
    EXPECT_FALSE(mask.contains(QPoint(247, 159)));
    EXPECT_TRUE(mask.contains(QPoint(1, 159)));
    EXPECT_EQ(qAlpha(shadow->Image().pixel(247, 159)), 0);
}

TEST_F(ShadowWindowTest, FollowsMovesAndRebuildsByTheSizeRules) {
    parent->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(parent.get()));
    CreateLikeTheMainWindow();  // on a visible parent: shown at once
    ASSERT_TRUE(QTest::qWaitFor([&] { return Follows(); }, kPatientWaitMs));

    const int rebuilds = shadow->RebuildCount();
    parent->move(500, 400);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Follows(); }, kPatientWaitMs));
    EXPECT_EQ(shadow->RebuildCount(), rebuilds);  // a move only repositions

    // A larger size waits for the parent's next paint; a smaller one rebuilds at once.
    SendResize(QSize(600, 400));
    EXPECT_TRUE(shadow->UpdatePending());
    EXPECT_EQ(shadow->RebuildCount(), rebuilds);
    SendPaint();
    EXPECT_FALSE(shadow->UpdatePending());
    EXPECT_EQ(shadow->RebuildCount(), rebuilds + 1);
    SendResize(QSize(300, 200));
    EXPECT_FALSE(shadow->UpdatePending());
    EXPECT_EQ(shadow->RebuildCount(), rebuilds + 2);
    EXPECT_EQ(shadow->LastParentSize(), QSize(300, 200));

    // The real thing: the parent shrinks, then grows; the shadow keeps its margin of 2.
    parent->resize(400, 100);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Follows(); }, kPatientWaitMs));
    parent->resize(490, 315);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Follows(); }, kPatientWaitMs));
}

TEST_F(ShadowWindowTest, HidesWithItsParentAndWhenMinimisedOrMaximised) {
    CreateLikeTheMainWindow();
    parent->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Follows(); }, kPatientWaitMs));

    parent->hide();
    EXPECT_FALSE(shadow->Window()->isVisible());
    EXPECT_EQ(shadow->StatusBits(), CWndShadow::SS_ENABLED);
    parent->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Follows(); }, kPatientWaitMs));

    parent->showMinimized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shadow->Window()->isVisible(); }, kPatientWaitMs));
    EXPECT_FALSE(shadow->StatusBits() & CWndShadow::SS_VISABLE);
    parent->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Follows(); }, kPatientWaitMs));

    parent->showMaximized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shadow->Window()->isVisible(); }, kPatientWaitMs));
    parent->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Follows(); }, kPatientWaitMs));
}

TEST_F(ShadowWindowTest, ANegativeMarginLargerThanTheParentLeavesNothingShown) {
    parent->resize(30, 30);
    parent->clearMask();
    parent->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(parent.get()));
    shadow->Create(parent.get());
    ASSERT_TRUE(shadow->SetSize(-20));
    EXPECT_TRUE(shadow->Image().isNull());
    EXPECT_FALSE(shadow->Window()->isVisible());
    ASSERT_TRUE(shadow->SetSize(2));  // a usable margin brings it back
    EXPECT_TRUE(QTest::qWaitFor([&] { return shadow->Window()->isVisible(); }, kPatientWaitMs));
    EXPECT_EQ(shadow->Image().size(), QSize(34, 34));
    // The parent going away takes the shadow window with it.
    parent.reset();
    EXPECT_EQ(shadow->Window(), nullptr);
}
