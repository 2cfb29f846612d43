// The settings dialog against a settings file in a scratch directory.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "DialogTestUtil.h"
#include "DuiActionTarget.h"
#include "QvCommon.h"
#include "QvIniFile.h"
#include "SetDlg.h"

namespace {

// Every test gets its own mkdtemp directory under /tmp and a settings path inside it. TearDown
// removes that one file and then the directory; rmdir removes only an empty directory.
class SetDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(TestApp(), nullptr);
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/qv-setdlg.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ini = dir + "/castsender.ini";
    }
    void TearDown() override {
        std::remove(ini.c_str());
        rmdir(dir.c_str());
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // any dialog reads it.
    void WriteIni(const std::string& text) { std::ofstream(ini) << text; }
    // The buffer starts zeroed, so a file that fails to load yields an empty string instead of
    // garbage.
    std::string Read(const char* key) {
        CQvIniFile doc;
        char value[64] = {0};
        if (QvIniLoad(&doc, ini.c_str()) == 0) QvGetProfileString(&doc, "Config", key, value, sizeof(value));
        return value;
    }
    // Opens the dialog and lets its load timer fire once.
    std::unique_ptr<CSetDlg> Open() {
        auto dlg = std::make_unique<CSetDlg>(nullptr, QString::fromStdString(ini));
        dlg->show();
        // Showing the dialog starts the load timer; calling OnTimer directly loads the fields at
        // once and must stop that timer.
        EXPECT_TRUE(dlg->LoadTimerActive());
        dlg->OnTimer(CSetDlg::kLoadTimerId);
        EXPECT_FALSE(dlg->LoadTimerActive());
        return dlg;
    }
    std::string dir, ini;
};

}  // namespace

TEST_F(SetDlgTest, FieldsShowTheFileAndSavingWritesThemBack) {
    struct Case {
        const char* what;
        const char* file;  // null: no settings file
        const char* size;
        const char* bitrate;
        bool hw;
        // What saving without changes writes.
        const char* width;
        const char* height;
        const char* hwEnable;
    } cases[] = {
        {"software encoding", "[Config]\nHWEnable=0\nVideoBitrate=3000\nVideoTransWidth=1600\n", "1600x900", "3000",
         false, "1600", "900", "0"},
        {"bit rate not offered", "[Config]\nVideoBitrate=2500\nVideoTransWidth=1280\n", "1280x720", "1000", true,
         "1280", "720", "1"},
        {"width 1366", "[Config]\nVideoTransWidth=1366\nVideoTransHeight=700\nHWEnable=1\n", "1366x768", "1000",
         true, "1366", "768", "1"},
        {"hardware switch other than 1", "[Config]\nHWEnable=2\n", "1920x1080", "1000", false, "1920", "1080", "0"},
        {"missing file", nullptr, "1920x1080", "1000", true, "1920", "1080", "1"},
    };
    // Values that are missing or not on offer fall back to what the lists hold. Width 1600 shows
    // 1600x900, height taken from the list. Bit rate 2500 is not offered, so 1000 is shown and
    // also saved. Height 700 becomes 768 for width 1366. HWEnable=2 counts as software. A missing
    // file gives 1920x1080, 1000 and hardware.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the previous case's file is what gives the last case no settings file.
        std::remove(ini.c_str());
        if (c.file) WriteIni(c.file);
        auto dlg = Open();
        EXPECT_EQ(dlg->SizeList()->currentText(), QString::fromLatin1(c.size));
        EXPECT_EQ(dlg->BitrateList()->currentText(), QString::fromLatin1(c.bitrate));
        EXPECT_EQ(dlg->FrameRateList()->currentText(), QStringLiteral("30"));
        EXPECT_EQ(dlg->HwRadio()->isChecked(), c.hw);
        EXPECT_EQ(dlg->SwRadio()->isChecked(), !c.hw);
        EXPECT_EQ(dlg->SizeList()->count(), 4);
        EXPECT_EQ(dlg->BitrateList()->count(), 6);
        // FrameRates holds six rates, yet the list offers only 30.
        EXPECT_EQ(dlg->FrameRateList()->count(), 1) << "of the rates held only 30 is offered";
        EXPECT_EQ(dlg->FrameRates(), QStringList({"5", "10", "15", "20", "25", "30"}));

        dlg->SaveSettings();
        EXPECT_EQ(Read("VideoTransWidth"), c.width);
        EXPECT_EQ(Read("VideoTransHeight"), c.height);
        EXPECT_EQ(Read("HWEnable"), c.hwEnable);
        EXPECT_EQ(Read("VideoBitrate"), c.bitrate);
        // The frame rate is written as 30 in every case.
        EXPECT_EQ(Read("ViceFrameRate"), "30");
    }
}

TEST_F(SetDlgTest, SaveKeepsOtherKeysTellsTheUserAndLeavesTheFieldsDisabled) {
    // FecEnable, the whole History section and a frame rate of 15 test that saving keeps unrelated
    // keys and overwrites the frame rate with 30.
    WriteIni("[Config]\nFecEnable=0\nViceFrameRate=15\n[History]\nCount=1\nHis_1=123456\n");
    int connectState = 2;  // saving while connected is allowed
    auto dlg = Open();
    // The dialog is given a pointer, so it reads the connection state at the moment it needs it.
    // Being connected blocks only editing again, not this first save.
    dlg->SetConnectState(&connectState);
    QTest::mouseClick(dlg->SwRadio(), Qt::LeftButton);
    EXPECT_EQ(dlg->EncodeChoice(), 0);
    // Index 1 of the sizes is 1366x768 and index 5 of the bit rates is 6000, as checked after
    // saving.
    dlg->SizeList()->setCurrentIndex(1);
    dlg->BitrateList()->setCurrentIndex(5);

    auto seen = AnswerNextBox(CMsgDlg::IDC_BTN3);
    QTest::mouseClick(dlg->SaveButton(), Qt::LeftButton);
    ASSERT_TRUE(seen->answered);
    EXPECT_EQ(seen->text, QStringLiteral("保存成功! 重启应用后设置生效!"));
    EXPECT_EQ(seen->title, QStringLiteral("提示"));
    EXPECT_EQ(seen->type, 0);

    EXPECT_EQ(Read("HWEnable"), "0");
    EXPECT_EQ(Read("VideoTransWidth"), "1366");
    EXPECT_EQ(Read("VideoTransHeight"), "768");
    EXPECT_EQ(Read("VideoBitrate"), "6000");
    EXPECT_EQ(Read("ViceFrameRate"), "30");
    EXPECT_EQ(Read("FecEnable"), "0");
    CQvIniFile doc;
    ASSERT_EQ(QvIniLoad(&doc, ini.c_str()), 0);
    char his[64] = {0};
    QvGetProfileString(&doc, "History", "His_1", his, sizeof(his));
    EXPECT_STREQ(his, "123456");

    // After a save all five inputs are disabled; only the button stays enabled, now offering to
    // edit again.
    for (QWidget* w : std::initializer_list<QWidget*>{dlg->SizeList(), dlg->BitrateList(), dlg->FrameRateList(),
                                                      dlg->HwRadio(), dlg->SwRadio()})
        EXPECT_FALSE(w->isEnabled());
    EXPECT_TRUE(dlg->SaveButton()->isEnabled());
    EXPECT_EQ(dlg->SaveButton()->text(), QStringLiteral("点击修改")) << "editing again takes a click";
}

TEST_F(SetDlgTest, LoadsOnlyWhenItsTimerFiresAndClosesOnlyByItsButton) {
    WriteIni("[Config]\nVideoBitrate=4000\n");
    CSetDlg dlg(nullptr, QString::fromStdString(ini));
    // Construction alone starts no timer; show does.
    EXPECT_FALSE(dlg.LoadTimerActive());
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_TRUE(dlg.LoadTimerActive());
    EXPECT_EQ(dlg.BitrateList()->count(), 0);  // nothing read before the timer
    // The running event loop fires it: about 100 ms after opening the fields are filled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.BitrateList()->count() == 6; }, kPatientWaitMs));
    EXPECT_FALSE(dlg.LoadTimerActive());
    EXPECT_EQ(dlg.BitrateList()->currentText(), QStringLiteral("4000"));

    // Each key is sent both to the dialog and to a focused list; none of them closes the dialog.
    for (Qt::Key k : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(&dlg, k);
        QTest::keyClick(dlg.SizeList(), k);
    }
    EXPECT_TRUE(dlg.isVisible());

    // The title band drags, except under the close button.
    const QPoint start = dlg.pos();
    // Dragging from (100, 20), inside the title band, moves the dialog by the same (30, 40).
    DragBy(&dlg, QPoint(100, 20), QPoint(30, 40));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.pos() == start + QPoint(30, 40); }, kPatientWaitMs));
    const QPoint before = dlg.pos();
    // A point 20 pixels from the right edge lies under the close button, where dragging must not
    // move the dialog.
    DragBy(&dlg, QPoint(dlg.width() - 20, 20), QPoint(30, 40));
    // Pending events are processed first, so a move the drag had caused would show up in the
    // comparison.
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.pos(), before);

    QTest::mouseClick(dlg.CloseButton(), Qt::LeftButton);
    EXPECT_FALSE(dlg.isVisible());
    // Closing by the button rejects the dialog.
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

// Editing again after a save, through the button that then reads "点击修改": refused with a
// notice while a connection is up, the fields staying disabled and nothing written; allowed
// when idle: the lists become editable (the radios stay disabled), the button reads "保存",
// and its next click saves what was picked.
TEST_F(SetDlgTest, EditingAgainIsRefusedWhileConnected) {
    struct Case {
        int state;
        bool refused;
    } cases[] = {{CDuiActionTarget::STATE_CONNECTED, true}, {CDuiActionTarget::STATE_CALLING, true},
                 {CDuiActionTarget::STATE_CASTING, true}, {CDuiActionTarget::STATE_IDLE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // Each case starts with no file, so the first save writes the defaults.
        std::remove(ini.c_str());
        int connectState = c.state;
        auto dlg = Open();
        dlg->SetConnectState(&connectState);
        auto saved = AnswerNextBox(CMsgDlg::IDC_BTN3);
        QTest::mouseClick(dlg->SaveButton(), Qt::LeftButton);
        ASSERT_TRUE(saved->answered);
        ASSERT_EQ(dlg->SaveButton()->text(), QStringLiteral("点击修改"));
        // The file is removed after the first save, so the check below catches any write made by
        // the edit click.
        std::remove(ini.c_str());

        std::shared_ptr<SeenBox> notice;
        // A notice box is expected only when the state refuses editing; in the idle case none may
        // appear at all.
        if (c.refused) notice = AnswerNextBox(CMsgDlg::IDC_BTN3);
        QTest::mouseClick(dlg->SaveButton(), Qt::LeftButton);
        if (c.refused) {
            ASSERT_TRUE(notice->answered);
            EXPECT_EQ(notice->text, QStringLiteral("连接状态，无法修改参数！"));
            EXPECT_EQ(notice->title, QStringLiteral("提示"));
            EXPECT_EQ(dlg->SaveButton()->text(), QStringLiteral("点击修改"));
        } else {
            EXPECT_EQ(VisibleMsgBox(), nullptr);
            EXPECT_EQ(dlg->SaveButton()->text(), QStringLiteral("保存"));
        }
        for (QWidget* w : std::initializer_list<QWidget*>{dlg->SizeList(), dlg->BitrateList(), dlg->FrameRateList()})
            EXPECT_EQ(w->isEnabled(), !c.refused);
        // The radios stay disabled whether editing is refused or allowed.
        EXPECT_FALSE(dlg->HwRadio()->isEnabled());
        EXPECT_FALSE(dlg->SwRadio()->isEnabled());
        EXPECT_FALSE(std::ifstream(ini).good()) << "nothing written";
        if (c.refused) continue;

        // What is picked now is saved by the next click.
        ASSERT_GT(dlg->BitrateList()->count(), 2);
        // Index 2 of the bit rates is 3000, the value the next save must write.
        dlg->BitrateList()->setCurrentIndex(2);
        auto savedAgain = AnswerNextBox(CMsgDlg::IDC_BTN3);
        QTest::mouseClick(dlg->SaveButton(), Qt::LeftButton);
        ASSERT_TRUE(savedAgain->answered);
        EXPECT_EQ(savedAgain->text, QStringLiteral("保存成功! 重启应用后设置生效!"));
        EXPECT_EQ(Read("VideoBitrate"), "3000");
        EXPECT_EQ(dlg->SaveButton()->text(), QStringLiteral("点击修改"));
    }
}
