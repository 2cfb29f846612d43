// The message box as a person meets it: shown modally, answered by a click.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DialogTestUtil.h"
#include "LogCapture.h"

namespace {

class MsgDlgTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(TestApp(), nullptr); }
};

}  // namespace

TEST_F(MsgDlgTest, TypesShowTheirButtonsAndClicksGiveTheirResults) {
    const QRect b1(123, 110, 55, 25), b2(225, 110, 55, 25), b3(178, 110, 55, 25);
    struct Case {
        int type;
        int click;
        int result;
        int shownType;
        QRect buttons[3];
    } cases[] = {
        {0, CMsgDlg::IDC_BTN3, 1, 0, {{}, {}, b3}},
        {0, CMsgDlg::IDC_CLOSE, 2, 0, {{}, {}, b3}},
        {1, CMsgDlg::IDC_BTN1, 1, 1, {b1, b2, {}}},
        {1, CMsgDlg::IDC_BTN2, 2, 1, {b1, b2, {}}},
        {1, CMsgDlg::IDC_CLOSE, 2, 1, {b1, b2, {}}},
        {2, CMsgDlg::IDC_BTN1, 1, 2, {b1, b2, {}}},
        {2, CMsgDlg::IDC_BTN2, 2, 2, {b1, b2, {}}},
        {5, CMsgDlg::IDC_BTN3, 1, 0, {{}, {}, b3}},   // out of range: a notice
        {-1, CMsgDlg::IDC_BTN3, 1, 0, {{}, {}, b3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " click " << c.click);
        auto seen = AnswerNextBox(c.click);
        EXPECT_EQ(ShowMsgBox("与服务器断开连接", "提示", c.type), c.result);
        ASSERT_TRUE(seen->answered);
        EXPECT_EQ(seen->type, c.shownType);
        EXPECT_EQ(seen->text, QStringLiteral("与服务器断开连接"));
        EXPECT_EQ(seen->title, QStringLiteral("提示"));
        EXPECT_EQ(seen->size, QSize(412, 162));
        EXPECT_EQ(seen->message, QRect(10, 65, 390, 30));
        EXPECT_EQ(seen->close, QRect(382, 10, 18, 18));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(seen->buttons[i], c.buttons[i]) << "button " << i + 1;
    }
}

TEST_F(MsgDlgTest, EnterAndEscapeDoNotCloseTheBox) {
    auto seen = AnswerNextBox(CMsgDlg::IDC_BTN2, /*tryKeys=*/true);
    EXPECT_EQ(ShowMsgBox("是否退出软件？", "提示", 1), 2);
    EXPECT_TRUE(seen->stillOpenAfterKeys);
}

TEST_F(MsgDlgTest, DragsFromTheTopBandOnlyLeftOfTheCloseButton) {
    CMsgDlg box;
    box.SetText(QStringLiteral("提示"));
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    const QPoint start = box.pos();
    DragBy(&box, QPoint(100, 20), QPoint(-60, 40));
    EXPECT_TRUE(QTest::qWaitFor([&] { return box.pos() == start + QPoint(-60, 40); }, kPatientWaitMs));
    // Below the band, and in the band's right-most 42 pixels, a press does not drag.
    for (QPoint p : {QPoint(100, 60), QPoint(380, 20)}) {
        const QPoint before = box.pos();
        DragBy(&box, p, QPoint(50, 50));
        QCoreApplication::processEvents();
        EXPECT_EQ(box.pos(), before) << p.x() << "," << p.y();
    }
}

// Event handler threads tell the user through the same box: it shows on the user interface
// thread, and the caller waits for the answer.
TEST_F(MsgDlgTest, ShownFromAWorkerThreadOnTheUiThreadAndAnswered) {
    std::atomic<int> result{-1};
    std::atomic<bool> done{false};
    auto seen = AnswerNextBox(CMsgDlg::IDC_BTN1);
    std::thread worker([&] {
        result = ShowMsgBox("扬声器打开失败，将影响音频功能，请检查是否被占用", "提示", 1);
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, kPatientWaitMs));
    worker.join();
    EXPECT_EQ(result.load(), 1);
    ASSERT_TRUE(seen->answered);
    EXPECT_EQ(seen->text, QStringLiteral("扬声器打开失败，将影响音频功能，请检查是否被占用"));

    // Two threads at once: each gets its own box and its own answer.
    std::atomic<int> r1{-1}, r2{-1};
    auto first = AnswerNextBox(CMsgDlg::IDC_BTN3);
    std::thread t1([&] { r1 = ShowMsgBox("一", "提示", 0); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return first->answered; }, kPatientWaitMs));
    auto second = AnswerNextBox(CMsgDlg::IDC_BTN2);
    std::thread t2([&] { r2 = ShowMsgBox("二", "提示", 2); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return r1 >= 0 && r2 >= 0; }, kPatientWaitMs));
    t1.join();
    t2.join();
    EXPECT_EQ(r1.load(), 1);
    EXPECT_EQ(r2.load(), 2);
}

// The question asked before an update: the system's box with the whole text, whatever its
// length, and the answer the person gave. Asked from a worker thread, as the update does.
TEST_F(MsgDlgTest, QuestionBoxShowsTheWholeTextAndGivesTheAnswer) {
    const std::string head = "晴岚远帆投屏有新的版本，是否进行升级？\r\n晴岚远帆投屏windows版 v1.0.3\r\n\r\n更新内容如下：\r\n";
    std::string manyLines;
    for (int i = 1; manyLines.size() < 3900; ++i) manyLines += "第" + std::to_string(i) + "项：修正了投屏时的若干问题\r\n";
    const std::string longLine(4000, 'x');
    const auto click = [](QMessageBox::StandardButton b) {
        return [b](QMessageBox* box) { QTest::mouseClick(box->button(b), Qt::LeftButton); };
    };
    const auto key = [](Qt::Key k) { return [k](QMessageBox* box) { QTest::keyClick(box, k); }; };
    struct Case {
        const char* what;
        std::string notes;
        std::function<void(QMessageBox*)> answer;
        bool yes;
        const char* logged;  // how the log says it was answered
    } cases[] = {
        {"yes", "1. 修正连接问题\r\n2. 提高画质\r\n3. 最后一行", click(QMessageBox::Yes), true, "Yes by a click on Yes"},
        {"no", "1. 修正连接问题\r\n2. 提高画质\r\n3. 最后一行", click(QMessageBox::No), false, "No by a click on No"},
        {"enter takes the default", "只有一行", key(Qt::Key_Return), true, "Yes by the key Return"},
        {"escape", "只有一行", key(Qt::Key_Escape), false, "No by the key Esc"},
        {"closed", "只有一行", [](QMessageBox* box) { box->close(); }, false, "No by its window's close"},
        {"many lines", manyLines + "最后一行", click(QMessageBox::Yes), true, "Yes by a click on Yes"},
        {"one long line", longLine + "\n最后一行", click(QMessageBox::No), false, "No by a click on No"},
        {"markup stays text", "<b>粗体</b>\n最后一行", click(QMessageBox::No), false, "No by a click on No"},
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = head + c.notes;
        LogCapture log;
        auto seen = AnswerNextQuestion(c.answer);
        const int result = AskAndWait(text, "晴岚远帆投屏-发现新版本");
        ASSERT_TRUE(seen->answered);
        EXPECT_EQ(result, c.yes ? 1 : 0);
        // When it showed, and what answered it.
        EXPECT_EQ(log.Count("the question \"晴岚远帆投屏-发现新版本\" shows"), 1);
        EXPECT_EQ(log.Count(std::string("the question \"晴岚远帆投屏-发现新版本\" is answered ") + c.logged), 1)
            << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(seen->title, QStringLiteral("晴岚远帆投屏-发现新版本"));
        QString want = QString::fromStdString(text);
        want.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        EXPECT_EQ(seen->text, want);
        EXPECT_EQ(seen->icon, QMessageBox::Question);
        EXPECT_EQ(seen->buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_TRUE(seen->onTop);
        EXPECT_FALSE(seen->blocksOtherWindows);
        // All of the text is there to read: the box lies on the screen, its text is not cut, and
        // its end (scrolled to, when the text scrolls) shows in the box.
        EXPECT_TRUE(screen.contains(seen->geometry)) << seen->geometry.width() << "x" << seen->geometry.height();
        EXPECT_GE(seen->label.height(), seen->labelNeeds);
        EXPECT_TRUE(QRect(QPoint(0, 0), seen->geometry.size()).contains(seen->window)) << seen->geometry.width() << "x" << seen->geometry.height() << " window " << seen->window.x() << "," << seen->window.y() << " " << seen->window.width() << "x" << seen->window.height();
        EXPECT_GE(seen->window.bottom(), seen->label.bottom());
        EXPECT_LE(seen->window.left(), seen->label.left());
        EXPECT_GE(seen->window.right(), seen->label.right());
    }
    EXPECT_EQ(VisibleQuestionBox(), nullptr);
}

// The program ending closes what is open: a question is answered No, a message box cancelled;
// the log tells what answered the question.
TEST_F(MsgDlgTest, ClosingTheBoxesAnswersTheirCallers) {
    LogCapture log;
    std::atomic<int> question{-1}, notice{-1};
    OpenYesNoBox("是否升级？", "晴岚远帆投屏-发现新版本", [&](bool yes) { question = yes ? 1 : 0; });
    std::thread teller([&] { notice = ShowMsgBox("与服务器断开连接", "提示", 0); });
    // The notice waits in its own event loop: the closing comes from a timer, as from a menu.
    bool closed = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (closed || !VisibleQuestionBox() || !VisibleMsgBox()) return;
        closed = true;
        CloseMessageBoxes();
    });
    closer.start(10);
    EXPECT_TRUE(QTest::qWaitFor([&] { return question >= 0 && notice >= 0; }, kPatientWaitMs));
    teller.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(question.load(), 0);
    EXPECT_EQ(notice.load(), CMsgDlg::MSGBOX_CANCEL);
    EXPECT_EQ(log.Count("is answered No by the program, which is ending"), 1) << ::testing::PrintToString(log.Lines());
}
