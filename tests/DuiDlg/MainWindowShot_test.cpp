// The main window for real on the display: shown in its idle look and, as an owner leaves it
// once connected and while casting, in its compact look; the screen's pixels are saved as
// screenshots (main-window.png, main-window-compact.png, main-window-casting.png) to
// $QV_SCREENSHOT_DIR or the build tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "MainDui.h"
#include "TestSkin.h"

using namespace DuiLib;

namespace {

QString ShotDir() {
    QString dir = qEnvironmentVariable("QV_SCREENSHOT_DIR", QV_SCREENSHOT_DEFAULT_DIR);
    QDir().mkpath(dir);
    return dir;
}

// What the screen shows of the window.
QImage Grab(QWidget* w) {
    // Painted now, and the picture sent on Qt's connection to the X server ahead of the grab,
    // which asks for the screen on the same connection.
    w->repaint();
    QPoint at = w->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), w->width(), w->height()).toImage();
}

bool Near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 && std::abs(a.blue() - b.blue()) <= 8;
}

TEST(MainWindowShot, IdleAndCompactLooks) {
    ASSERT_NE(TestApp(), nullptr);
    ASSERT_TRUE(QFontDatabase::families().contains("WenQuanYi Micro Hei"));

    QWidget dialog;
    dialog.setWindowFlags(Qt::FramelessWindowHint);
    dialog.setGeometry(300, 200, 490, 315);
    CMainDui dui;
    ASSERT_NE(dui.Create(&dialog, "主界面", 0x56000000, 0, 0, 0, 490, 315), nullptr);
    dui.ShowWindow(true);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    ASSERT_NE(dui.m_pProMic, nullptr);
    dui.m_pProMic->SetValue(0);

    QImage idle = Grab(&dialog);
    const QColor band(16, 52, 254);
    EXPECT_TRUE(Near(idle.pixelColor(150, 90), band));       // title band
    EXPECT_TRUE(Near(idle.pixelColor(245, 130), Qt::white));  // face
    EXPECT_TRUE(Near(idle.pixelColor(130, 240), band));       // connect button
    // The title is drawn in white on the band.
    int white = 0;
    for (int x = 56; x < 200; ++x)
        for (int y = 34; y < 66; ++y) white += Near(idle.pixelColor(x, y), Qt::white);
    EXPECT_GT(white, 150);
    EXPECT_TRUE(idle.save(ShotDir() + "/main-window.png"));

    // Connected: start sharing shown, the level moving, the compact window.
    dui.m_pBtnStart->SetVisible(true);
    dui.m_pProMic->SetValue(60);
    dui.m_pOptExpand->Selected(true);
    dui.m_pBtnConnect->SetVisible(false);
    dui.m_pBtnDisConnect->SetVisible(true);
    dialog.resize(490, 100);
    QImage compact = Grab(&dialog);
    EXPECT_EQ(compact.size(), QSize(490, 100));
    EXPECT_TRUE(Near(compact.pixelColor(265, 40), Qt::white));  // start sharing button
    EXPECT_TRUE(compact.save(ShotDir() + "/main-window-compact.png"));

    // Casting: stop sharing and the sharing mark.
    dui.m_pBtnStart->SetVisible(false);
    dui.m_pBtnStop->SetVisible(true);
    dui.m_pBtnSearch->SetVisible(true);
    QImage casting = Grab(&dialog);
    EXPECT_TRUE(Near(casting.pixelColor(265, 40), Qt::white));
    EXPECT_TRUE(casting.save(ShotDir() + "/main-window-casting.png"));
}

}  // namespace
