// The program's message box: a 412 x 162 borderless dialog with a background picture,
// the message and one or two picture buttons.
//   type 0, notice:   button 3 (OK) alone, centred
//   type 1, question: button 1 (confirm) and button 2 (cancel)
//   type 2, question: the same two buttons in the second style
// The title is kept but not shown: the box has no caption.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

#include "BorderlessDlg.h"

class QLabel;
class IQvClock;

class CMsgDlg : public CBorderlessDlg {
    Q_OBJECT
public:
    // Results: button 1, or button 3 of a notice, gives MSGBOX_OK; button 2 or the close
    // button gives MSGBOX_CANCEL.
    enum { MSGBOX_OK = 1, MSGBOX_CANCEL = 2 };
    enum { IDC_BTN1 = 1, IDC_BTN2 = 2, IDC_BTN3 = 3, IDC_CLOSE = 1008, IDC_MESSAGE = 1012 };

    explicit CMsgDlg(QWidget* parent = nullptr);

    void SetTitle(const QString& title) { m_title = title; }
    void SetText(const QString& text) { m_text = text; }
    // Types outside 0 to 2 become 0.
    void SetType(int type);
    const QString& Title() const { return m_title; }
    const QString& Text() const { return m_text; }
    int Type() const { return m_nType; }

    // Lays the box out for its type and text (runs when it is first shown).
    void InitDialog();
    // The button with a control id above (null for any other id).
    CBitmapButton* Button(int id) const;

public slots:
    void reject() override;  // a close by the window manager counts as the close button

protected:
    bool InDragArea(const QPoint& pos) const override;
    void showEvent(QShowEvent* e) override;

private:
    QString m_title;
    QString m_text;
    int m_nType = 0;
    bool m_bInitDone = false;
    QLabel* m_pBackground;
    QLabel* m_pMessage;
    CBitmapButton* m_pClose;
    CBitmapButton* m_pButtons[3];
};

// Shows the message box modally with this text (UTF-8), title and type, and returns
// CMsgDlg::MSGBOX_OK or CMsgDlg::MSGBOX_CANCEL. From any thread: another thread's call
// shows the box on the user interface thread and waits there for the answer. Without an
// application object nothing is shown and the result is MSGBOX_CANCEL.
int ShowMsgBox(const char* text, const char* title, int type);

// The system's question box, asked on the user interface thread without waiting there: the
// whole text (UTF-8, plain text; "\r\n" breaks a line) under the caption, a question icon, Yes
// and No (Yes the default, Esc and a close say No). It stays on top of other windows and is
// modal to none of the program's windows, which stay usable while it waits. It takes only a
// deliberate answer: a click on Yes counts once the box has stood shown, in front and unmoved
// for kQuestionSteadyMs, and a key (any but Esc, the N key too) once besides it has had the
// keyboard focus that long. A click or key that comes sooner is logged and dropped, and the box
// waits its whole time again, as it does each time it is uncovered, moved or shown again: so
// one gesture never answers it (a double click, or a second click or key close behind one it
// turned away); a key also makes the keys wait again, after the focus came, as it was typed
// for another window. Yes is greyed while a click on it would be dropped and comes alive by
// itself when the time is up, with the keyboard focus it had and again the default button. A
// click on No, No's shortcut Alt+N, Esc and closing the box answer at once. The box shows and
// the call returns;
// `answered` runs once on that thread with the answer, true for Yes (No when the box is closed
// or goes with the application). The thread stays free for whatever else the user opens
// meanwhile, so the answer is never held up by a window opened after it. A thread that needs
// the answer hands the call to the user interface thread and waits for `answered`. Without an
// application object nothing is shown: logged, and answered No at once.
void OpenYesNoBox(const char* text, const char* caption, std::function<void(bool)> answered);

// How long the question box stands still before a click or a key may answer it Yes (above).
constexpr uint32_t kQuestionSteadyMs = 1000;
// The clock the question boxes opened from now on time that on (null: the machine's); it
// must outlive them. User interface thread only.
void SetQuestionClock(IQvClock* clock);

// The program is ending: every open message box is cancelled and every open question box
// answered No, so the callers waiting for them go on.
void CloseMessageBoxes();

// Shows the system's plain message box (error icon, an OK button, on top, the whole text
// however long) with this text and title (UTF-8), and returns once it is closed. For faults
// that end the program. From any thread, as ShowMsgBox; without an application object
// nothing is shown.
void ShowErrorBox(const char* text, const char* title);
