// Helpers for driving the program's windows in tests: synthesized mouse events, the real
// pointer through xdotool, and answering a message box the way a person would.
#pragma once

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "MsgDlg.h"
#include "QtApp.h"
#include "SimClock.h"
#include "WaitFor.h"

inline void SendMouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButton button,
                      Qt::MouseButtons held) {
    QMouseEvent e(type, QPointF(local), QPointF(w->mapToGlobal(local)), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

// Presses the left button at `from`, moves by `by` in steps, and releases.
inline void DragBy(QWidget* w, QPoint from, QPoint by) {
    SendMouse(w, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    const QPoint start = w->mapToGlobal(from);
    for (int i = 1; i <= 4; ++i) {
        const QPoint global = start + by * i / 4;
        QMouseEvent e(QEvent::MouseMove, QPointF(w->mapFromGlobal(global)), QPointF(global), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &e);
    }
    SendMouse(w, QEvent::MouseButtonRelease, w->mapFromGlobal(start + by), Qt::LeftButton, Qt::NoButton);
}

// What the screen shows of this rectangle (global coordinates) now.
inline QImage LookAtScreen(const QRect& r) {
    return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
}

// The middle of a screenshot shows this colour.
inline bool MiddleShows(const QImage& shot, const QColor& colour) {
    return shot.pixelColor(shot.width() / 2, shot.height() / 2).rgb() == colour.rgb();
}

// A plain desktop of one colour over the whole screen, shown before (so below) the windows
// under test: what the screen shows around and through them.
inline std::unique_ptr<QWidget> ShowDesktop(const QColor& colour) {
    auto desktop = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
    desktop->setStyleSheet(QStringLiteral("background: %1;").arg(colour.name()));
    desktop->setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop->show();
    if (!QTest::qWaitForWindowExposed(desktop.get())) return nullptr;
    // Painted: the screen shows its colour (until then its middle shows what was there).
    const QRect middle(desktop->geometry().center(), QSize(1, 1));
    if (!QTest::qWaitFor([&] { return MiddleShows(LookAtScreen(middle), colour); }, kPatientWaitMs)) return nullptr;
    return desktop;
}

// What the screen shows of this rectangle (global coordinates), once the X server has drawn.
// For pictures kept for people to look at; a test that checks what the screen shows waits
// for it with GrabScreenOnce.
inline QImage GrabScreen(const QRect& r) {
    for (int i = 0; i < 5; ++i) QTest::qWait(20);
    return LookAtScreen(r);
}

// What the screen shows of this rectangle once `drawn` finds in it what the test waits for (a
// window is drawn some time after it is exposed, later still on a busy machine), serving
// events between the looks; the last look when it never does.
inline QImage GrabScreenOnce(const QRect& r, const std::function<bool(const QImage&)>& drawn) {
    QImage shot;
    (void)QTest::qWaitFor([&] { return drawn(shot = LookAtScreen(r)); }, kPatientWaitMs);
    return shot;
}

// What the screen shows of a window's rectangle once the window has drawn over the desktop of
// this colour (until it paints, the desktop shows through its middle too).
inline QImage GrabScreenOnceDrawnOver(const QRect& window, const QColor& desktop) {
    return GrabScreenOnce(window, [&](const QImage& shot) { return !MiddleShows(shot, desktop); });
}

// The corners of a screenshot that do not show this colour, as "x,y" each; empty when all do.
inline std::string CornersNotOfColour(const QImage& shot, const QColor& colour) {
    std::string wrong;
    const int r = shot.width() - 1, b = shot.height() - 1;
    for (QPoint corner : {QPoint(0, 0), QPoint(r, 0), QPoint(0, b), QPoint(r, b)})
        if (shot.pixelColor(corner).rgb() != colour.rgb())
            wrong += (wrong.empty() ? "" : " ") + std::to_string(corner.x()) + "," + std::to_string(corner.y());
    return wrong;
}

// Runs xdotool with these arguments on the test display; true when it succeeded.
inline bool Xdo(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

// What the answering helper saw of the box it answered.
struct SeenBox {
    bool answered = false;
    QString text;
    QString title;
    int type = -1;
    QSize size;
    QRect message;
    QRect close;
    QRect buttons[3];      // geometry of buttons 1..3, null when hidden
    bool stillOpenAfterKeys = false;
};

inline CMsgDlg* VisibleMsgBox() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<CMsgDlg*>(w); box && box->isVisible()) return box;
    return nullptr;
}

// Waits (in the running event loop, which may be a box's own) for find() to give a window,
// then runs act on it once.
template <class Find, class Act>
inline void OnceShown(Find find, Act act) {
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, find, act] {
        auto* w = find();
        if (!w) return;
        timer->stop();
        timer->deleteLater();
        act(w);
    });
    timer->start();
}

// Waits for a message box to show, notes what it shows, and clicks the button with this
// control id. With tryKeys, Enter and Esc are pressed first.
inline std::shared_ptr<SeenBox> AnswerNextBox(int buttonId, bool tryKeys = false) {
    auto seen = std::make_shared<SeenBox>();
    OnceShown(&VisibleMsgBox, [seen, buttonId, tryKeys](CMsgDlg* box) {
        seen->text = box->Text();
        seen->title = box->Title();
        seen->type = box->Type();
        seen->size = box->size();
        seen->message = box->findChild<QWidget*>(QStringLiteral("message"))->geometry();
        seen->close = box->Button(CMsgDlg::IDC_CLOSE)->geometry();
        for (int i = 0; i < 3; ++i) {
            QWidget* b = box->Button(i + 1);
            seen->buttons[i] = b->isVisible() ? b->geometry() : QRect();
        }
        if (tryKeys) {
            for (Qt::Key k : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(box, k);
            seen->stillOpenAfterKeys = box->isVisible();
        }
        seen->answered = true;
        QTest::mouseClick(box->Button(buttonId), Qt::LeftButton);
    });
    return seen;
}

// While it lives, the question boxes opened time their answers on it: a clock that stands
// still until the test moves it on.
class QuestionClock : public SimClock {
public:
    QuestionClock() { SetQuestionClock(this); }
    ~QuestionClock() override { SetQuestionClock(nullptr); }
};

// What the answering helper saw of the question box it answered.
struct SeenQuestion {
    bool answered = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool onTop = false;
    bool blocksOtherWindows = true;  // some window of the program is blocked while it is open
    QRect geometry;                  // the box on the screen
    QRect window;                    // in the box: where its text is seen (the label, or the
                                     // scroll area's viewport that holds it)
    QRect label;                     // in the box: the text, scrolled to its end when it scrolls
    int labelNeeds = 0;              // the height the text needs at the label's width
};

inline QMessageBox* VisibleQuestionBox() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

// Waits for a question box to show on the screen, notes what it shows, and answers it with
// `answer` (clicks a button, presses a key or closes it).
inline std::shared_ptr<SeenQuestion> AnswerNextQuestion(std::function<void(QMessageBox*)> answer) {
    auto seen = std::make_shared<SeenQuestion>();
    auto exposed = [] {
        QMessageBox* box = VisibleQuestionBox();
        return box && QTest::qWaitForWindowExposed(box) ? box : nullptr;
    };
    OnceShown(exposed, [seen, answer](QMessageBox* box) {
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->icon = box->icon();
        seen->buttons = box->standardButtons();
        seen->onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        seen->blocksOtherWindows = QApplication::activeModalWidget() != nullptr;
        seen->geometry = box->frameGeometry();
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
            QWidget* window = label;
            if (auto* scroll = qobject_cast<QScrollArea*>(label->parentWidget()->parentWidget())) {
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                window = scroll->viewport();
            }
            seen->window = QRect(window->mapTo(box, QPoint(0, 0)), window->size());
            seen->label = QRect(label->mapTo(box, QPoint(0, 0)), label->size());
            seen->labelNeeds = label->heightForWidth(label->width());
        }
        seen->answered = true;
        answer(box);
    });
    return seen;
}

// Opens the question box on this (the user interface) thread and serves events until it is
// answered: 1 for Yes, 0 for No, -1 when no answer came within ms.
inline int AskAndWait(const std::string& text, const char* caption, int ms = kPatientWaitMs) {
    auto answer = std::make_shared<int>(-1);
    OpenYesNoBox(text.c_str(), caption, [answer](bool yes) { *answer = yes ? 1 : 0; });
    if (!QTest::qWaitFor([&] { return *answer >= 0; }, ms)) return -1;
    return *answer;
}
