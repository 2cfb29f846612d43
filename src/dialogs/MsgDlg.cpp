#include "MsgDlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <string>

#include "QvClock.h"
#include "QvUiThread.h"
#include "log4z.h"

namespace {

constexpr QSize kBoxSize(412, 162);
constexpr QSize kButtonSize(55, 25);
constexpr int kDragBand = 42;  // the top band drags, less its right-most 42 pixels
const QString kQuestionBoxName = QStringLiteral("questionBox");

struct ButtonPlace {
    int id;
    int bitmap;
    QPoint pos;
};
// Per type, the buttons shown.
const std::vector<ButtonPlace> kTypeButtons[3] = {
    {{CMsgDlg::IDC_BTN3, 174, {178, 110}}},
    {{CMsgDlg::IDC_BTN1, 177, {123, 110}}, {CMsgDlg::IDC_BTN2, 173, {225, 110}}},
    {{CMsgDlg::IDC_BTN1, 176, {123, 110}}, {CMsgDlg::IDC_BTN2, 175, {225, 110}}},
};

// A text that would make the question box taller than the screen moves into a scroll area
// in its place, so that all of it can be read and the buttons stay on the screen.
void FitTallText(QMessageBox& box) {
    QScreen* screen = box.screen();
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!screen || !grid || !label) return;
    const QRect avail = screen->availableGeometry();
    if (box.frameGeometry().height() <= avail.height()) return;
    const int index = grid->indexOf(label);
    if (index < 0) return;
    int row, column, rowSpan, columnSpan;
    grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    const int width = label->width();
    auto* scroll = new QScrollArea(&box);
    scroll->setObjectName(QStringLiteral("questionText"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(label);  // takes the label out of the grid
    scroll->setWidgetResizable(true);
    scroll->setFixedSize(width + scroll->verticalScrollBar()->sizeHint().width(), avail.height() / 2);
    grid->addWidget(scroll, row, column, rowSpan, columnSpan);
    scroll->show();
    box.setFixedSize(grid->totalMinimumSize());
    box.move(avail.center() - box.rect().center());
}

// Keeps the question answerable whatever the program has open modally (the settings, a
// notice), opened before the question or while it waits: Qt blocks every window but a modal
// window's own, so the question becomes the own window (transient) of the newest modal window,
// which lifts the block, and belongs again to the window it belonged to once that modal window
// goes. It stays on top of them all.
class StayAnswerable : public QObject {
public:
    StayAnswerable(QWindow* question, QObject* parent) : QObject(parent), m_question(question), m_own(question->transientParent()) {
        question->installEventFilter(this);
        // A modal window open already blocked the question as its window was made.
        FollowModal();
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::WindowBlocked) FollowModal();
        return false;
    }

private:
    void FollowModal() {
        QWindow* modal = QGuiApplication::modalWindow();
        if (!modal || modal == m_question) return;
        m_question->setTransientParent(modal);
        QPointer<QWindow> was(modal);
        connect(modal, &QWindow::visibleChanged, this, [this, was](bool visible) {
            if (visible || !was || m_question->transientParent() != was) return;
            // Blocked again by a modal window still open: it follows that one.
            m_question->setTransientParent(m_own);
        });
    }

    QWindow* m_question;
    QPointer<QWindow> m_own;
};

// What the question's log lines say of a window: its class and object name.
std::string WindowName(const QWidget* w) {
    if (!w) return "none of the program's";
    std::string name = w->metaObject()->className();
    if (!w->objectName().isEmpty()) name += " " + w->objectName().toStdString();
    return name;
}

IQvClock* g_questionClock = nullptr;  // UI thread only

// How often, at most, a greyed Yes looks whether its time is up: it comes alive that soon after.
constexpr int kYesWakeMs = 50;

// Lets only a deliberate input answer the question: a click on Yes once the box has stood
// still (shown, in front, unmoved, and nothing turned away) for kQuestionSteadyMs, a key (but
// Esc, which says No) once besides it has had the focus that long; a click on No and a close
// act at once. An input that comes sooner never reaches the box and makes it wait its whole
// time anew, so one gesture (a double click, a second click or key close behind the first)
// never answers it; a key also restarts the keys' wait: it was typed for another window. Yes
// is greyed while a click on it would be turned away, and comes alive by itself when the
// time is up (a short timer looks, on the question's clock); an input that comes before the
// timer has looked brings it alive first. Greying moves the keyboard focus from Yes to No;
// no key reaches No meanwhile (every key is turned away), and Yes takes the focus back as it
// comes alive, so that it is the default button again for Return. Keeps, for the question's
// log lines, the last input that reached the question (a key, a click on or the shortcut of
// one of its buttons, its window's close) and when it got the focus, so that the line of its
// answer says what answered it.
class QuestionWatch : public QObject {
public:
    QuestionWatch(QMessageBox* box, std::string caption)
        : QObject(box), m_box(box), m_yes(box->button(QMessageBox::Yes)), m_caption(std::move(caption)),
          m_clock(QvClockOr(g_questionClock)) {
        box->installEventFilter(this);
        for (QWidget* child : box->findChildren<QWidget*>()) child->installEventFilter(this);
        // Its uncovering comes to its window, not to the box.
        if (QWindow* window = box->windowHandle()) window->installEventFilter(this);
        m_wake.setSingleShot(true);
        connect(&m_wake, &QTimer::timeout, this, [this] { Wake(); });
        m_shown.start();
        m_keysSince = m_clock.NowMs();
        StandsAnew();
    }
    void Shown() {
        m_shown.start();
        StandsAnew();
        LOGI("the question \"%s\" shows; the active window is %s", m_caption.c_str(),
             WindowName(QApplication::activeWindow()).c_str());
    }
    // By: what the program did, or null for what came to the box.
    void Answered(bool yes, const char* by) {
        std::string how = by ? by : m_input.empty() ? "no input that reached it" : m_input;
        if (!by && !m_input.empty()) how += " " + std::to_string(m_shown.elapsed() - m_inputAt) + " ms before";
        const std::string focus = m_activeAt < 0 ? "it never had the focus"
                                                 : "it had the focus from " + std::to_string(m_activeAt) + " ms on";
        LOGI("the question \"%s\" is answered %s by %s, %lld ms after it showed (%s)", m_caption.c_str(),
             yes ? "Yes" : "No", how.c_str(), static_cast<long long>(m_shown.elapsed()), focus.c_str());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        switch (e->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
            if (watched == m_box) StandsAnew();
            break;
        case QEvent::Expose:  // shown, or uncovered by a window that lay over it
            if (watched == m_box->windowHandle()) StandsAnew();
            break;
        case QEvent::WindowActivate:
            if (watched != m_box) break;
            m_active = true;
            m_keysSince = m_clock.NowMs();
            if (m_activeAt < 0) m_activeAt = m_shown.elapsed();
            break;
        case QEvent::WindowDeactivate:
            if (watched == m_box) m_active = false;
            break;
        case QEvent::KeyPress: {
            // The focused child sees it first, then the box: one key, kept once.
            auto* key = static_cast<QKeyEvent*>(e);
            QWidget* focus = m_box->focusWidget();
            if (Wake() && watched == focus && m_box->focusWidget() != focus) {
                // Yes came alive as the key came and took the focus back from No: the key
                // goes to Yes, where it would have gone a moment later.
                const std::unique_ptr<QEvent> again(key->clone());
                QCoreApplication::sendEvent(m_box->focusWidget(), again.get());
                return true;
            }
            const std::string name = "the key " + QKeySequence(key->keyCombination()).toString().toStdString();
            if (key->key() != Qt::Key_Escape && !KeyMayAnswer(*key)) return Refuse(name, true);
            if (!key->isAutoRepeat()) m_heldKey = key->key();
            Note(name, key->timestamp());
            break;
        }
        case QEvent::KeyRelease: {
            auto* key = static_cast<QKeyEvent*>(e);
            if (!key->isAutoRepeat() && key->key() == m_heldKey) m_heldKey = 0;
            break;
        }
        case QEvent::Shortcut:  // a button's mnemonic (Alt and its letter)
            if (watched == m_yes && !KeysMayAnswer()) return Refuse("the shortcut of Yes", true);
            if (auto* button = qobject_cast<QAbstractButton*>(watched)) Note("the shortcut of " + Text(*button), 0);
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            if (watched != m_yes) break;
            Wake();
            m_pressRefused = !StandsStill();
            return m_pressRefused && Refuse("a click on Yes", false);
        case QEvent::MouseButtonRelease:
            if (watched == m_yes && m_pressRefused) return true;  // the press never reached it
            if (auto* button = qobject_cast<QAbstractButton*>(watched))
                Note("a click on " + Text(*button), static_cast<QMouseEvent*>(e)->timestamp());
            break;
        case QEvent::Close:
            if (watched == parent()) Note("its window's close", 0);
            break;
        default:
            break;
        }
        return false;
    }

private:
    static std::string Text(const QAbstractButton& button) { return button.text().remove(QLatin1Char('&')).toStdString(); }
    // Something happened that the box must stand still after: it waits its time from now,
    // with Yes greyed.
    void StandsAnew() {
        m_stillSince = m_clock.NowMs();
        if (!m_yes) return;  // the box is going
        if (!m_greyed) {
            m_greyed = true;
            m_yesHadFocus = m_box->focusWidget() == m_yes;
            m_yes->setEnabled(false);
        }
        Wake();
    }
    // Brings a greyed Yes alive once the box has stood still its time, or looks again soon
    // while the box shows. True: it came alive now.
    bool Wake() {
        if (!m_greyed || !m_yes) return false;
        if (!m_box->isVisible()) {
            m_wake.stop();
            return false;
        }
        const uint32_t still = m_clock.NowMs() - m_stillSince;
        if (still < kQuestionSteadyMs) {
            m_wake.start(static_cast<int>(std::min<uint32_t>(kQuestionSteadyMs - still, kYesWakeMs)));
            return false;
        }
        m_wake.stop();
        m_greyed = false;
        m_yes->setEnabled(true);
        if (m_yesHadFocus) m_yes->setFocus(Qt::OtherFocusReason);
        return true;
    }
    bool StandsStill() { return m_clock.NowMs() - m_stillSince >= kQuestionSteadyMs; }
    bool KeysMayAnswer() { return StandsStill() && m_active && m_clock.NowMs() - m_keysSince >= kQuestionSteadyMs; }
    // A key held down (repeating) answers only when its first press did.
    bool KeyMayAnswer(const QKeyEvent& key) {
        return key.isAutoRepeat() ? key.key() == m_heldKey : KeysMayAnswer();
    }
    // An input that came too soon: logged, and the box waits its whole time again (a key was
    // typed for another window: the keys wait anew too). True: the input is dropped.
    bool Refuse(const std::string& input, bool key) {
        const uint32_t now = m_clock.NowMs();
        std::string focus;
        if (key)
            focus = m_active ? " and had the focus without a key for " + std::to_string(now - m_keysSince) + " ms"
                             : " without the focus";
        LOGI("the question \"%s\" takes no answer from %s: it has stood still %u ms%s, not yet the %u ms it needs "
             "(it waits that long again%s, Yes greyed)",
             m_caption.c_str(), input.c_str(), now - m_stillSince, focus.c_str(), kQuestionSteadyMs,
             key ? ", keys too" : "");
        if (key) m_keysSince = now;
        StandsAnew();
        return true;
    }
    void Note(std::string input, quint64 stamp) {
        if (stamp && stamp == m_stamp && input == m_input) return;
        m_input = std::move(input);
        m_stamp = stamp;
        m_inputAt = m_shown.elapsed();
    }

    QMessageBox* const m_box;
    const QPointer<QAbstractButton> m_yes;
    std::string m_caption;
    IQvClock& m_clock;
    uint32_t m_stillSince = 0;   // on m_clock: shown, uncovered, moved or an input refused last
    uint32_t m_keysSince = 0;    // on m_clock: got the focus, or a key was refused, last
    bool m_active = false;       // it has the keyboard focus
    int m_heldKey = 0;           // the key whose press reached it and is still down
    bool m_pressRefused = false;
    bool m_greyed = false;       // Yes is disabled: a click on it would be turned away
    bool m_yesHadFocus = false;  // Yes had the box's focus when it was greyed
    QTimer m_wake;               // runs while Yes is greyed, to bring it alive
    QElapsedTimer m_shown;
    std::string m_input;
    quint64 m_stamp = 0;
    qint64 m_inputAt = 0;
    qint64 m_activeAt = -1;
};

const char* const kClosedByTheProgram = "closedByTheProgram";

}  // namespace

CMsgDlg::CMsgDlg(QWidget* parent) : CBorderlessDlg(parent) {
    setObjectName(QStringLiteral("CMsgDlg"));
    m_pBackground = new QLabel(this);
    m_pBackground->setPixmap(QvResPixmap(172));
    m_pMessage = new QLabel(this);
    m_pMessage->setObjectName(QStringLiteral("message"));
    m_pMessage->setAlignment(Qt::AlignCenter);
    m_pMessage->setWordWrap(true);
    m_pMessage->setAttribute(Qt::WA_TranslucentBackground);
    m_pMessage->setStyleSheet(QStringLiteral("color: black; background: transparent;"));
    m_pClose = new CBitmapButton(this);
    m_pClose->setObjectName(QStringLiteral("btnClose"));
    connect(m_pClose, &QAbstractButton::clicked, this, [this] { done(MSGBOX_CANCEL); });
    for (int i = 0; i < 3; ++i) {
        m_pButtons[i] = new CBitmapButton(this);
        m_pButtons[i]->setObjectName(QStringLiteral("btn%1").arg(i + 1));
        m_pButtons[i]->hide();
    }
    // Button 3 is the notice's OK, button 1 the confirmation, button 2 the cancel.
    connect(m_pButtons[0], &QAbstractButton::clicked, this, [this] { done(MSGBOX_OK); });
    connect(m_pButtons[1], &QAbstractButton::clicked, this, [this] { done(MSGBOX_CANCEL); });
    connect(m_pButtons[2], &QAbstractButton::clicked, this, [this] { done(MSGBOX_OK); });
}

void CMsgDlg::SetType(int type) { m_nType = (type < 0 || type > 2) ? 0 : type; }

CBitmapButton* CMsgDlg::Button(int id) const {
    switch (id) {
        case IDC_BTN1: return m_pButtons[0];
        case IDC_BTN2: return m_pButtons[1];
        case IDC_BTN3: return m_pButtons[2];
        case IDC_CLOSE: return m_pClose;
        default: return nullptr;
    }
}

void CMsgDlg::InitDialog() {
    m_bInitDone = true;
    setFixedSize(kBoxSize);
    m_pBackground->setGeometry(QRect(QPoint(0, 0), kBoxSize));
    m_pClose->setGeometry(382, 10, 18, 18);
    m_pClose->SetBitmap(QvResPixmap(164, 18));
    m_pMessage->setGeometry(10, 65, 390, 30);
    m_pMessage->setText(m_text);
    for (CBitmapButton* b : m_pButtons) b->hide();
    for (const ButtonPlace& place : kTypeButtons[m_nType]) {
        CBitmapButton* b = Button(place.id);
        b->setGeometry(QRect(place.pos, kButtonSize));
        b->SetBitmap(QvResPixmap(place.bitmap));
        b->show();
    }
    CenterOnScreen();
}

void CMsgDlg::showEvent(QShowEvent* e) {
    if (!m_bInitDone) InitDialog();
    CBorderlessDlg::showEvent(e);
}

void CMsgDlg::reject() { done(MSGBOX_CANCEL); }

bool CMsgDlg::InDragArea(const QPoint& pos) const {
    return pos.y() >= 0 && pos.y() < kDragBand && pos.x() >= 0 && pos.x() < width() - kDragBand;
}

int ShowMsgBox(const char* text, const char* title, int type) {
    if (!QvHasUiThread()) {
        LOGE("ShowMsgBox: no user interface, message not shown: %s", text ? text : "");
        return CMsgDlg::MSGBOX_CANCEL;
    }
    const QString qtext = QString::fromUtf8(text ? text : "");
    const QString qtitle = QString::fromUtf8(title ? title : "");
    return QvCallOnUiThread([&] {
        CMsgDlg dlg(QvOwnerWindow());
        dlg.SetTitle(qtitle);
        dlg.SetText(qtext);
        dlg.SetType(type);
        // The pointer is the program's: busy exactly while a request waits, whatever boxes
        // open and close meanwhile.
        return dlg.exec();
    });
}

void OpenYesNoBox(const char* text, const char* caption, std::function<void(bool)> answered) {
    if (!QvHasUiThread()) {
        LOGE("OpenYesNoBox: no user interface, question not asked: %s", caption ? caption : "");
        answered(false);
        return;
    }
    QString qtext = QString::fromUtf8(text ? text : "");
    qtext.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // It belongs to the program's window while that shows: transient for it, without a taskbar
    // entry of its own (and it goes with that window). Otherwise it stands alone, and its entry
    // shows the program's icon beside its caption. Never owned by a dialog that may close first.
    QWidget* program = QvProgramWindow();
    QWidget* owner = program && program->isVisible() && !program->isMinimized() ? program : nullptr;
    auto* box = new QMessageBox(QMessageBox::Question, QString::fromUtf8(caption ? caption : ""), qtext,
                                QMessageBox::Yes | QMessageBox::No, owner);
    if (!owner && program) box->setWindowIcon(program->windowIcon());
    box->setObjectName(kQuestionBoxName);
    box->setTextFormat(Qt::PlainText);
    // Not exec(): that would block every window of the program. (Setting the modality sets
    // the window flags anew: the stay-on-top hint comes after it.)
    box->setWindowModality(Qt::NonModal);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->setDefaultButton(QMessageBox::Yes);
    // It comes whenever the check ends, maybe while the person types into another window:
    // it does not take the focus from it, so no key meant there answers it (Enter and Space
    // press its default Yes, Y its Yes). It takes keys once the person turns to it.
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    box->winId();  // its window exists from here on, blocked or not
    auto* watch = new QuestionWatch(box, caption ? caption : "");
    // Answered once: by a button, a close, or No when the box goes with the application.
    auto once = std::make_shared<std::function<void(bool)>>(std::move(answered));
    auto answer = [once](bool yes) {
        if (!*once) return;
        auto fn = std::move(*once);
        *once = nullptr;
        fn(yes);
    };
    QObject::connect(box, &QDialog::finished, box, [box, watch, answer] {
        const bool yes = box->clickedButton() == box->button(QMessageBox::Yes);
        watch->Answered(yes, box->property(kClosedByTheProgram).toBool() ? "the program, which is ending" : nullptr);
        answer(yes);
        box->deleteLater();
    });
    QObject::connect(box, &QObject::destroyed, [once, answer, what = std::string(caption ? caption : "")] {
        if (*once) LOGI("the question \"%s\" is answered No: it went with the application", what.c_str());
        answer(false);
    });
    new StayAnswerable(box->windowHandle(), box);
    if (owner) QvSkipTaskbar(box);
    box->show();
    FitTallText(*box);
    box->raise();
    watch->Shown();
}

void SetQuestionClock(IQvClock* clock) { g_questionClock = clock; }

void CloseMessageBoxes() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        if (auto* box = qobject_cast<CMsgDlg*>(w))
            box->done(CMsgDlg::MSGBOX_CANCEL);
        else if (auto* question = qobject_cast<QMessageBox*>(w); question && question->objectName() == kQuestionBoxName) {
            question->setProperty(kClosedByTheProgram, true);
            question->done(QMessageBox::No);
        }
    }
}

void ShowErrorBox(const char* text, const char* title) {
    if (!QvHasUiThread()) {
        LOGE("ShowErrorBox: no user interface, message not shown: %s", text ? text : "");
        return;
    }
    const QString qtext = QString::fromUtf8(text ? text : "");
    const QString qtitle = QString::fromUtf8(title ? title : "");
    QvRunOnUiThread([&] {
        QMessageBox box(QMessageBox::Critical, qtitle, qtext, QMessageBox::Ok);
        box.setObjectName(QStringLiteral("errorBox"));
        box.setTextFormat(Qt::PlainText);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        box.exec();
    });
}
