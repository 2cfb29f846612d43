// The capture-region frame: its shape, hit areas and drag rules on a 1920 x 1080 screen.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>

#include <cstdlib>
#include <string>

#include "QtApp.h"
#include "RecordingMarkDlg.h"
#include "WaitFor.h"
#include "XWindowView.h"

namespace {

// Every test starts from a created frame whose mark is the centred half of the 1920 x 1080 screen,
// 480,270 to 1440,810.
class RecordingMarkDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(TestApp(), nullptr);
        dlg = std::make_unique<CRecordingMarkDlg>();
        dlg->SetMarkRect(MarkRect{480, 270, 1440, 810});
        dlg->Create();
    }
    std::unique_ptr<CRecordingMarkDlg> dlg;
};

// Builds a left-button event at widget-local (x, y) and delivers it synchronously, so drag state
// can be read right after. A release reports no buttons held.
void SendMouse(QWidget* w, QEvent::Type type, int x, int y) {
    QPointF p(x, y);
    QMouseEvent e(type, p, w->mapToGlobal(p), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

// Waits for what the test's X connection shows, letting Qt send its requests meanwhile.
template <typename Pred>
bool WaitForX(Pred pred) {
    // Each poll pumps Qt's event loop, so queued requests reach the X server before the predicate
    // reads its state.
    return WaitFor([&] {
        QCoreApplication::processEvents();
        return pred();
    });
}

}  // namespace

TEST_F(RecordingMarkDlgTest, IsCreatedHiddenOverTheScreenWithBracketsAroundTheMark) {
    CRecordingMarkDlg fresh;
    // A frame never given a rectangle reports one pixel past the screen on the right and bottom.
    EXPECT_EQ(fresh.GetMarkRect(), (MarkRect{0, 0, 1921, 1081}));

    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->geometry(), QRect(0, 0, 1920, 1080));
    EXPECT_TRUE(dlg->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
    // The opacity is 125 out of 255, about 0.49.
    EXPECT_NEAR(dlg->windowOpacity(), 125.0 / 255.0, 0.01);

    // The shape holds only brackets, inner squares and handles. The mark's centre, (960,540), lies
    // outside it.
    const QRegion& r = dlg->ShapeRegion();
    // Top-left bracket: (480,270)-(560,274) and (480,273)-(484,350), right/bottom exclusive.
    for (QPoint in : {QPoint(480, 270), QPoint(559, 273), QPoint(480, 349), QPoint(483, 349), QPoint(484, 284),
                      QPoint(503, 293), QPoint(1439, 809), QPoint(480, 540), QPoint(960, 270)})
        EXPECT_TRUE(r.contains(in)) << in.x() << "," << in.y();
    // (560,270) is one past the bracket's end, (484,349) one past its vertical arm, and (504,294)
    // one past the 20 x 20 corner square.
    for (QPoint out : {QPoint(560, 270), QPoint(484, 349), QPoint(479, 270), QPoint(960, 540), QPoint(700, 274),
                       QPoint(504, 294)})
        EXPECT_FALSE(r.contains(out)) << out.x() << "," << out.y();

    // Hit areas in storage order: corners, squares, left/top/right/bottom handles.
    const MarkRect expected[12] = {
        {480, 270, 484, 274},   {1436, 270, 1440, 274}, {480, 806, 484, 810},   {1436, 806, 1440, 810},
        {484, 274, 504, 294},   {1416, 274, 1436, 294}, {484, 786, 504, 806},   {1416, 786, 1436, 806},
        {480, 500, 484, 580},   {920, 270, 1000, 274},  {1436, 500, 1440, 580}, {920, 806, 1000, 810},
    };
    // Indices 0–3 are 4 x 4 corner cells and 4–7 are 20 x 20 squares just inside them. Indices
    // 8–11 are 80-long, 4-thick handles centred on each edge, for example the left handle spans y
    // 500..580 around 540.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(dlg->HitArea(i), expected[i]) << i;
}

// Drag states are 1–4 for corners, 5–8 for the left, top, right and bottom handles, 9–12 for the
// squares, and 0 elsewhere. Moves leaving a side of 140 or less, as in the "too close" cases, are
// refused whole. Square drags move the 960 x 540 rectangle: top 100 → 100, right 1200 → 1220. An
// axis going below 0 clamps (right 900 → left 0); one going past 1920 keeps its old position (left
// 1000 → 480).
TEST_F(RecordingMarkDlgTest, DragRules) {
    struct Case {
        const char* what;
        QPoint press, move;
        int state;
        MarkRect after;
    } cases[] = {
        {"top-left corner", {481, 271}, {300, 100}, 1, {300, 100, 1440, 810}},
        {"top-right corner", {1438, 271}, {1600, 200}, 2, {480, 200, 1600, 810}},
        {"bottom-left corner", {481, 808}, {100, 1000}, 3, {100, 270, 1440, 1000}},
        {"bottom-right corner", {1438, 808}, {1500, 900}, 4, {480, 270, 1500, 900}},
        {"bottom-right corner kept 150", {1438, 808}, {600, 400}, 4, {480, 270, 1440, 810}},
        {"left handle", {481, 540}, {1000, 540}, 5, {1000, 270, 1440, 810}},
        {"left handle too close", {481, 540}, {1300, 540}, 5, {480, 270, 1440, 810}},
        {"top handle too close", {960, 271}, {960, 700}, 6, {480, 270, 1440, 810}},
        {"right handle", {1438, 540}, {700, 540}, 7, {480, 270, 700, 810}},
        {"right handle too close", {1438, 540}, {600, 540}, 7, {480, 270, 1440, 810}},
        {"bottom handle", {960, 808}, {960, 500}, 8, {480, 270, 1440, 500}},
        {"top-left square", {490, 280}, {100, 50}, 9, {100, 50, 1060, 590}},
        {"top-left square past the right", {490, 280}, {1000, 50}, 9, {480, 50, 1440, 590}},
        {"top-right square", {1430, 280}, {900, 100}, 10, {0, 100, 960, 640}},
        {"top-right square inside", {1430, 280}, {1200, 100}, 10, {260, 100, 1220, 640}},
        {"bottom-left square", {490, 800}, {200, 300}, 11, {200, 0, 1160, 540}},
        {"bottom-right square", {1430, 800}, {1000, 700}, 12, {60, 180, 1020, 720}},
        {"bottom-right square above", {1430, 800}, {1000, 500}, 12, {60, 0, 1020, 540}},
        {"no area", {960, 540}, {100, 100}, 0, {480, 270, 1440, 810}},
    };
    for (const auto& c : cases) {
        dlg->SetMarkRect(MarkRect{480, 270, 1440, 810});
        // Each case resets the rectangle and calls UpdateRegion, so the press is tested against
        // that rectangle's areas rather than the previous case's.
        dlg->UpdateRegion();
        SendMouse(dlg.get(), QEvent::MouseButtonPress, c.press.x(), c.press.y());
        EXPECT_EQ(dlg->DragStateNow(), c.state) << c.what;
        SendMouse(dlg.get(), QEvent::MouseMove, c.move.x(), c.move.y());
        EXPECT_EQ(dlg->GetMarkRect(), c.after) << c.what;
        SendMouse(dlg.get(), QEvent::MouseButtonRelease, c.move.x(), c.move.y());
        // Releasing the button ends any drag, whichever state it was in.
        EXPECT_EQ(dlg->DragStateNow(), 0) << c.what;
        // The shape follows the new rectangle.
        EXPECT_EQ(dlg->HitArea(0).left, c.after.left) << c.what;
    }
}

// MODE_DISABLED is the mode this test is named after. A press on the top-left corner, which
// normally gives state 1, starts nothing, and the move leaves the mark as it was.
TEST_F(RecordingMarkDlgTest, ModeTwoIgnoresTheMouse) {
    dlg->SetMode(CRecordingMarkDlg::MODE_DISABLED);
    SendMouse(dlg.get(), QEvent::MouseButtonPress, 481, 271);
    EXPECT_EQ(dlg->DragStateNow(), 0);
    SendMouse(dlg.get(), QEvent::MouseMove, 100, 100);
    EXPECT_EQ(dlg->GetMarkRect(), (MarkRect{480, 270, 1440, 810}));
}

TEST_F(RecordingMarkDlgTest, EscEnterAndCloseDoNotCloseIt) {
    EXPECT_FALSE(dlg->ShowFrame());
    EXPECT_TRUE(dlg->ShowFrame());
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(dlg.get(), &e);
        // Each of the three keys comes back accepted by the frame.
        EXPECT_TRUE(e.isAccepted());
    }
    // The close is refused and the frame stays shown, so the test hides it itself.
    EXPECT_FALSE(dlg->close());
    EXPECT_TRUE(dlg->isVisible());
    dlg->hide();
}

TEST_F(RecordingMarkDlgTest, TopmostTimerRaisesTheFrameAboveAWindowThatCoveredIt) {
    XWindowView x;
    ASSERT_TRUE(x.Ok());
    dlg->ShowFrame();
    QWidget other;
    other.setGeometry(400, 200, 800, 600);
    other.setStyleSheet("background: #2060c0");
    other.show();
    // Both ids are X window ids, which the XWindowView queries take. A larger StackIndex stands
    // higher in the stacking order.
    const unsigned long frame = dlg->winId(), cover = other.winId();
    // Shown after the frame, the other window stands above it.
    ASSERT_TRUE(WaitForX([&] {
        return x.Mapped(frame) && x.Mapped(cover) && x.StackIndex(frame) < x.StackIndex(cover);
    }));

    // Another timer's tick leaves the order alone; the move sent after it is the marker.
    dlg->OnTimer(CRecordingMarkDlg::TIMER_TOPMOST + 1);
    other.move(410, 200);
    // The X server handles one connection's requests in order. Once the move is visible, any
    // restack the earlier tick asked for would be visible too.
    ASSERT_TRUE(WaitForX([&] { return x.X(cover) == 410; }));
    EXPECT_LT(x.StackIndex(frame), x.StackIndex(cover));

    dlg->OnTimer(CRecordingMarkDlg::TIMER_TOPMOST);
    EXPECT_TRUE(WaitForX([&] { return x.StackIndex(frame) > x.StackIndex(cover); }));
    // The screen as a person sees it then, where asked for.
    if (const char* dir = getenv("QV_SCREENSHOT_DIR"))
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString(dir) + "/mark-frame-topmost.png");
    other.hide();
    dlg->hide();
}
