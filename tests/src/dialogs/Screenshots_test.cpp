// Each window created for real on the test display and photographed, for a person to look
// at: the build tree's screenshots/dialogs/ (or $QV_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "AboutDlg.h"
#include "DialogTestUtil.h"
#include "FloatDlg.h"
#include "MsgDlg.h"
#include "SetDlg.h"
#include "WndShadow.h"

namespace {

// Takes every action and ignores it, so the toolbar and its menu can be built and shown with
// nothing reacting to their clicks.
struct NoTarget : CDuiActionTarget {
    void OnDuiAction(int) override {}
};

// Each test needs the shared test application, writes its pictures into one output directory, and
// has a plain desktop window behind whatever it shows. SaveScreen photographs a screen rectangle
// and SaveWidget photographs the widget's own painting.
class DialogScreenshots : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(TestApp(), nullptr);
        const QByteArray env = qgetenv("QV_SCREENSHOT_DIR");
        // An unset variable and an empty one both fall back to the compiled-in default; the
        // variable's bytes are read in the local encoding.
        dir = env.isEmpty() ? QStringLiteral(QV_SCREENSHOT_DEFAULT_DIR) : QString::fromLocal8Bit(env);
        // mkpath also succeeds when the directory already exists, so a rerun overwrites the
        // earlier pictures.
        ASSERT_TRUE(QDir().mkpath(dir));
        // A plain desktop behind the windows.
        desktop = ShowDesktop(QColor(0xdf, 0xe6, 0xee));
        ASSERT_NE(desktop, nullptr);
    }
    // What a person sees of this screen rectangle.
    void SaveScreen(const QRect& r, const QString& name) {
        // A failed save is reported with the file name but lets the test go on to the next
        // picture.
        EXPECT_TRUE(GrabScreen(r).save(dir + "/" + name)) << name.toStdString();
    }
    // The widget as it paints itself, with its transparent parts kept.
    void SaveWidget(QWidget* w, const QString& name) {
        // Settling first lets pending repaints reach the widget before it is grabbed.
        Settle();
        EXPECT_TRUE(w->grab().save(dir + "/" + name)) << name.toStdString();
    }
    static void Settle() {
        // Five waits of 20 ms, about 100 ms in all, each one processing events, give repaints that
        // trigger further repaints time to finish.
        for (int i = 0; i < 5; ++i) QTest::qWait(20);
    }
    QString dir;
    std::unique_ptr<QWidget> desktop;
};

}  // namespace

TEST_F(DialogScreenshots, FloatingToolbarInEachState) {
    NoTarget target;
    CFloatDlg bar(&target);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    // The 20-pixel margin keeps the toolbar's edges and what lies behind them in the screen
    // picture.
    const QRect around = bar.geometry().adjusted(-20, -20, 20, 20);
    struct Shot {
        int state;
        int picture;
        const char* name;
    } shots[] = {{0, 155, "idle"}, {1, 153, "calling"}, {2, 150, "connected"}, {3, 159, "casting"}};
    for (const Shot& s : shots) {
        bar.SetConnectState(s.state);
        // The animation timer is ticked by hand, at most 12 times, until the expected picture
        // shows; if it never does, the assertion below stops the test.
        for (int i = 0; i < 12 && bar.CurrentPicture() != s.picture; ++i) bar.OnTimer(CFloatDlg::kAnimTimerId);
        ASSERT_EQ(bar.CurrentPicture(), s.picture);
        SaveWidget(&bar, QStringLiteral("toolbar-%1.png").arg(s.name));
        SaveScreen(around, QStringLiteral("toolbar-%1-screen.png").arg(s.name));
    }
    QMenu* menu = bar.PrepareMenu();
    // The menu opens 140 pixels left of and 40 below the bar's top-left corner, in screen
    // coordinates.
    menu->popup(bar.mapToGlobal(QPoint(-140, 40)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    SaveScreen(menu->geometry().adjusted(-10, -10, 10, 10), QStringLiteral("toolbar-menu-casting.png"));
    menu->close();
}

TEST_F(DialogScreenshots, MessageBoxOfEachType) {
    for (int type : {0, 1, 2}) {
        // ShowMsgBox blocks in its own event loop, so the picture is taken from this timer. Every
        // 20 ms it looks for the visible box, photographs it once it is exposed, and clicks a
        // button, which ends the blocking call.
        auto* timer = new QTimer;
        bool shot = false;
        QObject::connect(timer, &QTimer::timeout, [&, timer, type] {
            CMsgDlg* box = VisibleMsgBox();
            if (!box || !QTest::qWaitForWindowExposed(box)) return;
            timer->stop();
            SaveScreen(box->frameGeometry().adjusted(-10, -10, 10, 10), QStringLiteral("msgbox-type%1.png").arg(type));
            shot = true;
            // Type 0 is dismissed with IDC_BTN3 and the other types with IDC_BTN2.
            QTest::mouseClick(box->Button(type == 0 ? CMsgDlg::IDC_BTN3 : CMsgDlg::IDC_BTN2), Qt::LeftButton);
        });
        timer->start(20);
        ShowMsgBox(type == 0 ? "扬声器打开失败，将影响音频功能，请检查是否被占用" : "是否退出软件？", "提示", type);
        // The timer is deleted only after the box has closed; it was already stopped inside its
        // callback, so it never fires into the next iteration's captured flag.
        delete timer;
        EXPECT_TRUE(shot) << type;
    }
}

TEST_F(DialogScreenshots, UpdateQuestion) {
    std::string manyLines;
    // Eighty numbered lines make the release notes far longer than the first case.
    for (int i = 1; i <= 80; ++i) manyLines += "\r\n" + std::to_string(i) + ". 修正了投屏时的若干问题";
    struct Shot {
        std::string notes;
        const char* name;
    } shots[] = {
        {"1. 连接更快\r\n2. 画面更清晰\r\n3. 修正了断开连接后的提示", "update-question.png"},
        {"这一版修正了很多问题：" + manyLines, "update-question-long.png"},
    };
    // As it comes, Yes greyed (update-question-as-it-comes.png); then as it waits for the
    // answer, Yes alive, a moment later on the question's clock.
    QuestionClock clock;
    for (const Shot& s : shots) {
        const std::string text =
            "晴岚远帆投屏有新的版本，是否进行升级？\r\n晴岚远帆投屏windows版 v1.0.3\r\n\r\n更新内容如下：\r\n" + s.notes;
        auto seen = AnswerNextQuestion([&](QMessageBox* box) {
            const QRect around = box->frameGeometry().adjusted(-10, -10, 10, 10);
            QAbstractButton* yes = box->button(QMessageBox::Yes);
            // Only the first case also takes the picture from before Yes is enabled.
            if (&s == &shots[0]) SaveScreen(around, QStringLiteral("update-question-as-it-comes.png"));
            // Yes comes alive only after the question's clock passes kQuestionSteadyMs; waiting up
            // to kPatientWaitMs lets the box repaint before the second picture.
            clock.Advance(kQuestionSteadyMs);
            EXPECT_TRUE(QTest::qWaitFor([&] { return yes->isEnabled(); }, kPatientWaitMs)) << "Yes comes alive";
            SaveScreen(around, QString::fromUtf8(s.name));
            // Answering No makes AskAndWait return 0, which the check below expects.
            box->button(QMessageBox::No)->click();
        });
        EXPECT_EQ(AskAndWait(text, "晴岚远帆投屏-发现新版本"), 0) << s.name;
    }
}

TEST_F(DialogScreenshots, AboutAndSettingsDialogs) {
    CAboutDlg about;
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    SaveScreen(about.frameGeometry().adjusted(-10, -10, 10, 10), QStringLiteral("about.png"));
    about.close();

    CSetDlg set;
    set.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&set));
    // Firing the load timer by hand fills the fields now instead of after its delay.
    set.OnTimer(CSetDlg::kLoadTimerId);
    SaveScreen(set.frameGeometry().adjusted(-10, -10, 10, 10), QStringLiteral("settings.png"));

    // After a save: the fields are disabled and the button offers editing again.
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    // This dialog saves into a scratch directory that is removed at the end of the test, so the
    // save writes no real settings.
    CSetDlg saved(nullptr, files.filePath(QStringLiteral("castsender.ini")));
    saved.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&saved));
    saved.OnTimer(CSetDlg::kLoadTimerId);
    // The answer is arranged before the click because saving shows a notice box during the click.
    auto notice = AnswerNextBox(CMsgDlg::IDC_BTN3);
    QTest::mouseClick(saved.SaveButton(), Qt::LeftButton);
    ASSERT_TRUE(notice->answered);
    SaveScreen(saved.frameGeometry().adjusted(-10, -10, 10, 10), QStringLiteral("settings-saved.png"));
}

TEST_F(DialogScreenshots, ShadowAroundAMainWindowSizedParent) {
    CWndShadow::Initialize();
    QWidget parent(nullptr, Qt::FramelessWindowHint);
    parent.setStyleSheet(QStringLiteral("background: white;"));
    auto* label = new QLabel(QStringLiteral("桌面共享客户端"), &parent);
    label->setFont(QvDialogFont(20));
    label->setGeometry(0, 130, 490, 40);
    label->setAlignment(Qt::AlignCenter);
    parent.setGeometry(700, 300, 490, 315);
    // The rounded mask gives the parent the outline the shadow is drawn around.
    parent.setMask(CBorderlessDlg::RoundedRegion(parent.size()));
    parent.show();
    CWndShadow shadow;
    shadow.Create(&parent);
    shadow.SetSize(2);
    shadow.SetPosition(0, 0);
    // The shadow window appears only after the event loop runs, so the test waits for it instead
    // of grabbing at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shadow.Window() && shadow.Window()->isVisible(); }, kPatientWaitMs));
    SaveScreen(parent.geometry().adjusted(-12, -12, 12, 12), QStringLiteral("shadow-main.png"));
    // The default look (margin 0, offsets 5) shows the soft edge better.
    shadow.SetSize(0);
    shadow.SetPosition(5, 5);
    SaveScreen(parent.geometry().adjusted(-12, -12, 12, 12), QStringLiteral("shadow-default.png"));
    shadow.Image().save(dir + "/shadow-default-image.png");
}
