// The message box as a person meets it: shown modally, answered by a click.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QWindow>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "DialogTestUtil.h"
#include "LogCapture.h"

namespace {

// The question boxes time their answers on m_clock, which stands still until the test moves
// it on.
class MsgDlgTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(TestApp(), nullptr); }
    QuestionClock m_clock;
};

// The question has the keyboard focus.
bool Focus(QMessageBox* box) {
    box->activateWindow();
    return QTest::qWaitForWindowActive(box);
}

// Where the keyboard's keys go: the question's focused button once it has the focus.
QWidget* KeysGoTo(QMessageBox* box) {
    return box->isActiveWindow() && box->focusWidget() ? box->focusWidget() : box;
}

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
    // The person reads the question (a key once it has the focus), then answers it.
    const auto click = [this](QMessageBox::StandardButton b) {
        return [this, b](QMessageBox* box) {
            m_clock.Advance(kQuestionSteadyMs);
            QTest::mouseClick(box->button(b), Qt::LeftButton);
        };
    };
    const auto key = [this](Qt::Key k) {
        return [this, k](QMessageBox* box) {
            EXPECT_TRUE(Focus(box));
            m_clock.Advance(kQuestionSteadyMs);
            QTest::keyClick(box, k);
        };
    };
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

namespace {

// Counts the exposures of a window (it is shown, or uncovered).
class ExposeCount : public QObject {
public:
    explicit ExposeCount(QWindow* w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Expose) ++count;
        return false;
    }
};

}  // namespace

// Only a deliberate act answers the question Yes: a click once it has stood shown, in front
// and unmoved a moment, a key once besides it has had the focus that long. What comes sooner
// (the click meant for the window it came over, the key typed on into it, a key held down
// before it came) does nothing, and the question waits; a click on No, Esc and its close
// answer at once.
TEST_F(MsgDlgTest, QuestionTakesOnlyADeliberateAnswer) {
    using Act = std::function<void(QMessageBox*)>;
    const auto later = [this](uint32_t ms, Act act) {
        return [this, ms, act](QMessageBox* box) {
            m_clock.Advance(ms);
            act(box);
        };
    };
    const auto click = [](QMessageBox::StandardButton b) {
        return [b](QMessageBox* box) { QTest::mouseClick(box->button(b), Qt::LeftButton); };
    };
    // As the keyboard types: to the question's focused button once it has the focus.
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        return [k, mods](QMessageBox* box) { QTest::keyClick(KeysGoTo(box), k, mods); };
    };
    // The letter typed with Alt, whose own press went to another window.
    const auto altHeld = [](Qt::Key k) {
        return [k](QMessageBox* box) {
            QTest::simulateEvent(KeysGoTo(box), true, k, Qt::AltModifier, QString(), false);
            QTest::simulateEvent(KeysGoTo(box), false, k, Qt::AltModifier, QString(), false);
        };
    };
    const auto focused = [](Act act) {
        return [act](QMessageBox* box) {
            EXPECT_TRUE(Focus(box));
            act(box);
        };
    };
    const auto then = [](Act first, Act second) {
        return [first, second](QMessageBox* box) {
            first(box);
            second(box);
        };
    };
    const Act yes = click(QMessageBox::Yes);
    // A double click on Yes as Qt gives it to a button: press and release, then, `ms` later,
    // the double click (its second press) and its release.
    const auto doubleClick = [this](uint32_t ms) {
        return [this, ms](QMessageBox* box) {
            QAbstractButton* button = box->button(QMessageBox::Yes);
            QTest::mousePress(button, Qt::LeftButton);
            QTest::mouseRelease(button, Qt::LeftButton);
            m_clock.Advance(ms);
            QTest::mouseDClick(button, Qt::LeftButton);
            QTest::mouseRelease(button, Qt::LeftButton);
        };
    };
    // Moved by the window manager or the person: it stands anew where it is now.
    const Act moved = [](QMessageBox* box) {
        const QPoint to = box->pos() + QPoint(40, 30);
        box->move(to);
        EXPECT_TRUE(QTest::qWaitFor([&] { return box->pos() == to; }, kPatientWaitMs));
    };
    // A window shown over it, and gone again: it is uncovered.
    const Act covered = [](QMessageBox* box) {
        ExposeCount exposes(box->windowHandle());
        QWidget cover(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        cover.setGeometry(box->frameGeometry());
        cover.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&cover));
        exposes.count = 0;
        cover.hide();
        EXPECT_TRUE(QTest::qWaitFor([&] { return exposes.count > 0; }, kPatientWaitMs)) << "not uncovered";
    };
    // A Return held down since before: the key repeats into the question.
    const Act repeating = [](QMessageBox* box) {
        QKeyEvent e(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
        QApplication::sendEvent(box->focusWidget() ? box->focusWidget() : box, &e);
    };
    const int kNone = -1;
    const uint32_t steady = kQuestionSteadyMs;
    struct Case {
        const char* what;
        Act act;
        int answer;          // 1 Yes, 0 No, kNone
        const char* logged;  // the line that tells it
        int refused = 0;     // answered: the inputs turned away before
    } cases[] = {
        {"a click on Yes as it comes", yes, kNone, "takes no answer from a click on Yes: it has stood still 0 ms"},
        {"a click on Yes a moment too soon", later(steady - 1, yes), kNone, "takes no answer from a click on Yes"},
        {"a double click on Yes as it comes",
         [](QMessageBox* box) { QTest::mouseDClick(box->button(QMessageBox::Yes), Qt::LeftButton); }, kNone,
         "takes no answer from a click on Yes"},
        {"a click on Yes just after it moved", later(steady, then(moved, yes)), kNone, "takes no answer from a click on Yes"},
        {"a click on Yes just after it was uncovered", later(steady, then(covered, yes)), kNone,
         "takes no answer from a click on Yes"},
        {"Return without the focus", later(steady, key(Qt::Key_Return)), kNone,
         "takes no answer from the key Return: it has stood still 1000 ms without the focus"},
        {"Return as it gets the focus", later(steady, focused(key(Qt::Key_Return))), kNone,
         "takes no answer from the key Return: it has stood still 1000 ms and had the focus without a key for 0 ms"},
        {"Space, Y and Alt+Y as it gets the focus",
         later(steady, focused(then(key(Qt::Key_Space), then(key(Qt::Key_Y), key(Qt::Key_Y, Qt::AltModifier))))), kNone,
         "takes no answer from the key Alt+Y"},
        {"Alt+Y as it gets the focus, Alt held down since before", later(steady, focused(altHeld(Qt::Key_Y))), kNone,
         "takes no answer from the shortcut of Yes"},
        {"Return typed on into it", focused(then(later(steady / 2, key(Qt::Key_Return)), later(steady - 1, key(Qt::Key_Return)))),
         kNone, "had the focus without a key for 999 ms"},
        {"a Return held down before it came", focused(later(steady, repeating)), kNone, "takes no answer from the key Return"},
        // One gesture never answers: what it turned away makes it wait its whole time anew.
        {"a double click on Yes across the mark", later(steady - 100, doubleClick(300)), kNone,
         "takes no answer from a click on Yes: it has stood still 300 ms"},
        {"a click on Yes at 0.5 s, then at 1.2 s", then(later(steady / 2, yes), later(700, yes)), kNone,
         "takes no answer from a click on Yes: it has stood still 700 ms"},
        {"a click on Yes just after a key it turned away", later(steady, focused(then(key(Qt::Key_Return), later(steady / 2, yes)))),
         kNone, "takes no answer from a click on Yes: it has stood still 500 ms"},
        {"N as it gets the focus", later(steady, focused(key(Qt::Key_N))), kNone, "takes no answer from the key N"},
        {"a click on Yes a moment on", later(steady, yes), 1, "is answered Yes by a click on Yes"},
        {"a click on Yes a moment after one it turned away", then(later(steady / 2, yes), later(steady, yes)), 1,
         "is answered Yes by a click on Yes", 1},
        {"a double click on Yes a moment after the click it turned away", later(steady / 2, doubleClick(steady)), 1,
         "is answered Yes by a click on Yes", 1},
        {"Return a moment after it got the focus", focused(later(steady, key(Qt::Key_Return))), 1,
         "is answered Yes by the key Return"},
        {"N a moment after it got the focus", focused(later(steady, key(Qt::Key_N))), 0, "is answered No by the key N"},
        {"Alt+N as it gets the focus", focused(key(Qt::Key_N, Qt::AltModifier)), 0, "is answered No by the shortcut of No", 1},
        {"a click on No as it comes", click(QMessageBox::No), 0, "is answered No by a click on No"},
        {"Esc as it comes", key(Qt::Key_Escape), 0, "is answered No by the key Esc"},
        {"closed as it comes", [](QMessageBox* box) { box->close(); }, 0, "is answered No by its window's close"},
    };
    int premature = 0, prematureAnswered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto answer = std::make_shared<int>(kNone);
        OpenYesNoBox("是否升级？", "晴岚远帆投屏-发现新版本", [answer](bool yes) { *answer = yes ? 1 : 0; });
        QMessageBox* box = VisibleQuestionBox();
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        QPointer<QMessageBox> open(box);
        c.act(box);
        if (c.answer == kNone) {
            ++premature;
            QTest::qWait(0);
            EXPECT_EQ(*answer, kNone);
            EXPECT_GE(log.Count(c.logged), 1) << ::testing::PrintToString(log.Lines());
            EXPECT_EQ(log.Count("is answered"), 0) << ::testing::PrintToString(log.Lines());
            // A key's click on Yes shows it pressed a moment before it answers.
            const bool yesUnderWay = open && box->button(QMessageBox::Yes)->isDown();
            EXPECT_FALSE(yesUnderWay) << "Yes is being clicked";
            if (*answer != kNone || !open || yesUnderWay) {
                ++prematureAnswered;
                continue;
            }
            EXPECT_TRUE(box->isVisible()) << "the question waits";
            // Still answered at once by No.
            QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
            EXPECT_TRUE(QTest::qWaitFor([&] { return *answer == 0; }, kPatientWaitMs));
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return *answer != kNone; }, kPatientWaitMs));
            EXPECT_EQ(*answer, c.answer);
            EXPECT_EQ(log.Count(c.logged), 1) << ::testing::PrintToString(log.Lines());
            EXPECT_EQ(log.Count("takes no answer"), c.refused) << ::testing::PrintToString(log.Lines());
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !open; }, kPatientWaitMs));
    }
    printf("premature inputs answered: %d of %d\n", prematureAnswered, premature);
}

// Yes shows when it takes no answer: greyed from the moment the question shows, and after
// each input it turned away, for the time it waits; it comes alive by itself when that time
// is up. Greying takes the keyboard focus off Yes: while Yes is grey no key reaches No that
// way, and once Yes is alive again it has the focus back and is the default button, so a
// Return then says Yes, also a Return that comes as the time runs out, before Yes is shown
// alive.
TEST_F(MsgDlgTest, YesIsGreyedWhileItTakesNoAnswer) {
    const uint32_t steady = kQuestionSteadyMs;
    for (const bool keyAsItComes : {false, true}) {
        SCOPED_TRACE(keyAsItComes ? "Return as the time runs out" : "Return once Yes is alive");
        LogCapture log;
        auto answer = std::make_shared<int>(-1);
        OpenYesNoBox("是否升级？", "晴岚远帆投屏-发现新版本", [answer](bool yes) { *answer = yes ? 1 : 0; });
        QMessageBox* box = VisibleQuestionBox();
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        QPointer<QMessageBox> open(box);
        QAbstractButton* yes = box->button(QMessageBox::Yes);
        auto* yesButton = qobject_cast<QPushButton*>(yes);
        auto* noButton = qobject_cast<QPushButton*>(box->button(QMessageBox::No));
        ASSERT_NE(yesButton, nullptr);
        ASSERT_NE(noButton, nullptr);
        const auto alive = [&] { return QTest::qWaitFor([&] { return yes->isEnabled(); }, kPatientWaitMs); };
        const auto yesHasTheKeys = [&] {
            EXPECT_EQ(box->focusWidget(), yes);
            EXPECT_TRUE(yesButton->isDefault());
            EXPECT_FALSE(noButton->isDefault());
        };
        EXPECT_FALSE(yes->isEnabled()) << "as it shows";
        m_clock.Advance(steady - 1);
        QCoreApplication::processEvents();
        EXPECT_FALSE(yes->isEnabled()) << "a moment too soon";
        // It comes alive with no input, soon after its time is up.
        m_clock.Advance(1);
        EXPECT_TRUE(alive()) << "once it has stood still its time";
        yesHasTheKeys();
        // The person turns to it and types at once: turned away, and Yes is grey again.
        EXPECT_TRUE(Focus(box));
        QTest::keyClick(KeysGoTo(box), Qt::Key_Return);
        EXPECT_FALSE(yes->isEnabled()) << "after a key it turned away";
        EXPECT_EQ(log.Count("takes no answer from the key Return"), 1) << ::testing::PrintToString(log.Lines());
        // What the keyboard types meanwhile reaches no answer, wherever the focus went.
        for (Qt::Key k : {Qt::Key_Return, Qt::Key_Space, Qt::Key_N, Qt::Key_Y, Qt::Key_Tab}) {
            m_clock.Advance(steady / 4);
            QTest::keyClick(KeysGoTo(box), k);
        }
        QTest::qWait(0);
        ASSERT_TRUE(open);
        EXPECT_EQ(*answer, -1);
        EXPECT_EQ(log.Count("takes no answer from the key"), 6) << ::testing::PrintToString(log.Lines());
        EXPECT_FALSE(yes->isEnabled());
        // A second on from the last of them, Return says Yes.
        m_clock.Advance(steady);
        if (!keyAsItComes) {
            EXPECT_TRUE(alive()) << "a second after the last key it turned away";
            yesHasTheKeys();
        }
        QTest::keyClick(KeysGoTo(box), Qt::Key_Return);
        EXPECT_TRUE(QTest::qWaitFor([&] { return *answer != -1; }, kPatientWaitMs));
        EXPECT_EQ(*answer, 1);
        EXPECT_EQ(log.Count("is answered Yes by the key Return"), 1) << ::testing::PrintToString(log.Lines());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !open; }, kPatientWaitMs));
    }
}
