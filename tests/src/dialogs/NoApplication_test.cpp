// Without an application object (no user interface yet, or a tool without one) the
// windows' entry points fail cleanly instead of touching Qt.
#include <gtest/gtest.h>

#include <QWidget>

#include "LogCapture.h"
#include "MsgDlg.h"
#include "QvUiThread.h"
#include "WndShadow.h"

TEST(NoApplication, MessageBoxIsLoggedAndCancelledAndTheShadowStaysOff) {
    LogCapture log;
    EXPECT_EQ(ShowMsgBox("与服务器断开连接", "提示", 0), CMsgDlg::MSGBOX_CANCEL);
    EXPECT_TRUE(log.Contains("与服务器断开连接"));
    int answer = -1;
    OpenYesNoBox("是否升级？", "晴岚远帆投屏-发现新版本", [&](bool yes) { answer = yes ? 1 : 0; });
    EXPECT_EQ(answer, 0) << "no question asked is no consent, answered at once";
    EXPECT_TRUE(log.Contains("晴岚远帆投屏-发现新版本"));
    CloseMessageBoxes();
    EXPECT_FALSE(QvHasUiThread());
    EXPECT_FALSE(QvIsUiThread());

    EXPECT_FALSE(CWndShadow::Initialize());
    CWndShadow shadow;
    shadow.Create(nullptr);
    EXPECT_EQ(shadow.Window(), nullptr);
    EXPECT_EQ(shadow.StatusBits(), 0);
}
