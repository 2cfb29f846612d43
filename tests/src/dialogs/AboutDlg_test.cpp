// The about dialog shows the version the program was built with.
#include <gtest/gtest.h>

#include <QLabel>

#include "AboutDlg.h"
#include "DialogTestUtil.h"
#include "QvVersion.h"

TEST(AboutDlg, ShowsTheBuiltVersionAndClosesByItsButtonOnly) {
    ASSERT_NE(TestApp(), nullptr);
    CAboutDlg dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_EQ(dlg.size(), QSize(492, 312));
    EXPECT_TRUE(dlg.VersionLabel()->text().contains(QStringLiteral(QV_VERSION_STRING)));
    EXPECT_EQ(dlg.VersionLabel()->geometry(), QRect(100, 280, 290, 30));
    EXPECT_EQ(dlg.CloseButton()->geometry(), QRect(450, 5, 30, 30));

    // Neither Esc nor Return closes the dialog; only the close button clicked below hides it.
    for (Qt::Key k : {Qt::Key_Escape, Qt::Key_Return}) QTest::keyClick(&dlg, k);
    EXPECT_TRUE(dlg.isVisible());
    // Drags from anywhere but the right-most 50 pixels.
    const QPoint start = dlg.pos();
    DragBy(&dlg, QPoint(200, 200), QPoint(-50, -30));
    // Waits rather than comparing at once, since the new position may show only after events are
    // served.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.pos() == start + QPoint(-50, -30); }, kPatientWaitMs));
    const QPoint before = dlg.pos();
    // x 460 is past 492 - 50 = 442, in the band that does not drag, and at y 200 it is below the
    // close button (x 450..479, y 5..34).
    DragBy(&dlg, QPoint(460, 200), QPoint(-50, -30));
    // Serves pending events, so a move, had the press dragged, would show before the position is
    // compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.pos(), before);

    QTest::mouseClick(dlg.CloseButton(), Qt::LeftButton);
    EXPECT_FALSE(dlg.isVisible());
}
