// The message box as a person meets it: shown modally, answered by a click.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DialogTestUtil.h"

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
    EXPECT_TRUE(QTest::qWaitFor([&] { return box.pos() == start + QPoint(-60, 40); }, 3000));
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
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
    worker.join();
    EXPECT_EQ(result.load(), 1);
    ASSERT_TRUE(seen->answered);
    EXPECT_EQ(seen->text, QStringLiteral("扬声器打开失败，将影响音频功能，请检查是否被占用"));

    // Two threads at once: each gets its own box and its own answer.
    std::atomic<int> r1{-1}, r2{-1};
    auto first = AnswerNextBox(CMsgDlg::IDC_BTN3);
    std::thread t1([&] { r1 = ShowMsgBox("一", "提示", 0); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return first->answered; }, 10000));
    auto second = AnswerNextBox(CMsgDlg::IDC_BTN2);
    std::thread t2([&] { r2 = ShowMsgBox("二", "提示", 2); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return r1 >= 0 && r2 >= 0; }, 10000));
    t1.join();
    t2.join();
    EXPECT_EQ(r1.load(), 1);
    EXPECT_EQ(r2.load(), 2);
}
