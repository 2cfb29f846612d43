// The main window over the real skin beside this test program: its named controls, the
// action codes it hands its owner, broken skins, and an owner driving it from other threads.
#include <gtest/gtest.h>

#include <QTest>
#include <atomic>
#include <thread>

#include "LogCapture.h"
#include "MainDui.h"
#include "TestSkin.h"

using namespace DuiLib;

namespace {

// Records every action code the window hands its owner, in order, notes whether each came on the
// user interface thread, and can throw on demand to see whether the window holds the exception in.
class FakeOwner : public CDuiActionTarget {
public:
    void OnDuiAction(int code) override {
        codes.push_back(code);
        // Once a call arrives off the user interface thread the flag stays false, so one stray
        // call is enough to fail the later checks.
        onUiThread = onUiThread && QvIsUiThread();
        // Throws only after recording the code, so a test still sees which code led to the throw.
        if (throwText) throw std::runtime_error(throwText);
    }
    // Hands back the codes collected so far and empties the list, so each check sees only what
    // came after the previous Take.
    std::vector<int> Take() { return std::exchange(codes, {}); }
    std::vector<int> codes;
    bool onUiThread = true;
    const char* throwText = nullptr;
};

// The main dialog as the window meets it: a 490 x 315 window with the skinned window over
// its whole face.
class MainDuiTest : public ::testing::Test {
protected:
    // The dialog is frameless and exactly the window's 490 x 315, so the skinned window placed at
    // 0,0 covers its whole face.
    void SetUp() override {
        ASSERT_NE(TestApp(), nullptr);
        dialog.setWindowFlags(Qt::FramelessWindowHint);
        dialog.setGeometry(200, 200, 490, 315);
    }
    // Clears the module instance a test may have set, so a test's skin folder does not carry over
    // to the next test.
    void TearDown() override { SetAppInstance(nullptr); }

    // The steps run in this order: create the skinned window over the dialog, show it, give it its
    // owner, then show the dialog and wait until it is exposed, so later mouse clicks land on
    // widgets on screen.
    void Open() {
        ASSERT_NE(dui.Create(&dialog, "主界面", 0x56000000, 0, 0, 0, 490, 315), nullptr);
        dui.ShowWindow(true);
        dui.SetParent(&owner);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }
    // The named controls in the same order as the names array of FindsEveryNamedControlOfTheSkin,
    // which pairs the two by index.
    std::vector<CControlUI*> Named() {
        return {dui.m_pBtnHelp,      dui.m_pBtnMin,  dui.m_pBtnClose,     dui.m_pBtnSet,   dui.m_pBtnStart,
                dui.m_pBtnStop,      dui.m_pBtnSearch, dui.m_pOptExpand,  dui.m_pBtnConnect, dui.m_pBtnDisConnect,
                dui.m_pEditPass,     dui.m_pBtnMicStatus, dui.m_pProMic,  dui.m_pLabGKStatus};
    }

    // Members are made in declaration order, so the application exists before the dialog and the
    // window, which need it.
    QApplication* app = TestApp();  // before any widget
    QWidget dialog;
    FakeOwner owner;
    CMainDui dui;
};

TEST_F(MainDuiTest, FindsEveryNamedControlOfTheSkin) {
    // SkinError is not empty before Create and becomes the empty text after a successful Open.
    EXPECT_FALSE(dui.SkinError().empty()) << "nothing is read before the window is made";
    Open();
    EXPECT_EQ(dui.SkinError(), "");
    const char* names[] = {"btnHelp",       "btnMin",   "btnClose",     "btnSet", "btnStart",
                           "btnStop",       "btnSearch", "optExpand",   "btnConnect", "btnDisConnect",
                           "editPass",      "btnMicStatus", "proMic",   "labGKStatus"};
    std::vector<CControlUI*> named = Named();
    // Each control must be found and carry the name it was looked up by.
    for (size_t i = 0; i < named.size(); ++i) {
        ASSERT_NE(named[i], nullptr) << names[i];
        EXPECT_EQ(named[i]->GetName(), names[i]);
    }
    EXPECT_EQ(dui.m_pProMic->GetToolTip(), "音频采集信号强度");
    EXPECT_EQ(dui.GetHWND()->objectName(), QString("主界面"));
    EXPECT_EQ(dui.GetHWND()->property("classStyle").toUInt(), 8u);
    EXPECT_EQ(dui.GetHWND()->geometry(), QRect(0, 0, 490, 315));
    EXPECT_EQ(dui.m_pm.GetInitSize(), (SIZE{490, 315}));
    EXPECT_EQ(dui.m_pm.GetRoot()->GetWidget()->size(), QSize(490, 315));
    EXPECT_FALSE(dui.m_pOptExpand->IsSelected());

    // The pictures the owner switches the microphone button to are in the skin, at its size.
    for (const char* pic : {"mic.png", "mic_dis.png", "mic_disabled.png"}) {
        // Each picture the owner may switch the microphone button to must load at 24 x 24, the
        // button's own size, so a switch never changes the button's size.
        const QPixmap& pm = dui.m_pm.GetImage(pic);
        EXPECT_EQ(pm.size(), QSize(24, 24)) << pic;
        EXPECT_EQ(pm.size(), dui.m_pBtnMicStatus->GetWidget()->size()) << pic;
    }
}

// Sizes go to the paint manager, system commands to the default handling.
TEST_F(MainDuiTest, MessagesReachThePaintManagerAndTheDefaultHandling) {
    Open();
    QWidget* root = dui.m_pm.GetRoot()->GetWidget();
    // Resizing the window carries the root along; the WM_SIZE that follows, with 490 x 315 packed
    // into its parameter, puts the root back to the size the message gives.
    dui.GetHWND()->resize(490, 100);
    EXPECT_EQ(root->size(), QSize(490, 100));
    EXPECT_EQ(dui.HandleMessage(WM_SIZE, 0, MakeSizeParam(490, 315)), 0);
    EXPECT_EQ(root->size(), QSize(490, 315));

    // A minimise command reaches the outer dialog, not only the skinned child, and a restore
    // undoes it.
    EXPECT_EQ(dui.HandleMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0), 0);
    EXPECT_TRUE(dialog.isMinimized());
    dui.HandleMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_FALSE(dialog.isMinimized());
}

TEST_F(MainDuiTest, NotificationsBecomeActionCodes) {
    using enum CDuiActionTarget::Action;
    Open();
    // Belongs to no control tree; the cases show that a selection change is mapped from the expand
    // option's state, whoever sends it: this option, or even the close button, gives compact when
    // the expand option is selected and full size when it is cleared.
    COptionUI stranger;  // an option of no tree
    // Controls without an action (the status label, the option, the edit box) and a null sender
    // give no code on a click; other notification types give none either.
    struct Case {
        const char* type;
        CControlUI* sender;
        bool expandSelected;
        std::vector<int> codes;
    } cases[] = {
        {"click", dui.m_pBtnClose, false, {ACTION_HIDE}},
        {"click", dui.m_pBtnMin, false, {ACTION_MINIMISE}},
        {"click", dui.m_pBtnHelp, false, {ACTION_ABOUT}},
        {"click", dui.m_pBtnSet, false, {ACTION_SETTINGS}},
        {"click", dui.m_pBtnStart, false, {ACTION_START_SHARING}},
        {"click", dui.m_pBtnStop, false, {ACTION_STOP_SHARING}},
        {"click", dui.m_pBtnConnect, false, {ACTION_CONNECT}},
        {"click", dui.m_pBtnDisConnect, false, {ACTION_DISCONNECT}},
        {"click", dui.m_pBtnMicStatus, false, {ACTION_SOUND_ON_OFF}},
        {"click", dui.m_pBtnSearch, false, {ACTION_SEARCH}},
        {"click", dui.m_pLabGKStatus, false, {}},
        {"click", dui.m_pOptExpand, false, {}},
        {"click", dui.m_pEditPass, false, {}},
        {"click", nullptr, false, {}},
        {"selectchanged", dui.m_pOptExpand, true, {ACTION_COMPACT}},
        {"selectchanged", dui.m_pOptExpand, false, {ACTION_FULL_SIZE}},
        {"selectchanged", &stranger, true, {ACTION_COMPACT}},
        {"selectchanged", &stranger, false, {ACTION_FULL_SIZE}},
        {"selectchanged", dui.m_pBtnClose, true, {ACTION_COMPACT}},
        {"textchanged", dui.m_pBtnClose, false, {}},
        {"setfocus", dui.m_pOptExpand, true, {}},
    };
    for (const Case& c : cases) {
        // Set quietly: the option's own notification is not what is tested here.
        dui.m_pOptExpand->SetAttribute("selected", c.expandSelected ? "true" : "false");
        TNotifyUI msg;
        msg.sType = c.type;
        msg.pSender = c.sender;
        dui.Notify(msg);
        // Take empties the owner's list each round, so the codes compared belong to this case
        // alone.
        EXPECT_EQ(owner.Take(), c.codes) << c.type << " " << (c.sender ? c.sender->GetName().Str() : "null");
    }
}

// Real mouse clicks, so each action travels the widgets' own path to Notify and then to the owner.
TEST_F(MainDuiTest, ClicksOfThePersonReachTheOwner) {
    using enum CDuiActionTarget::Action;
    Open();
    QTest::mouseClick(dui.m_pBtnConnect->GetWidget(), Qt::LeftButton);
    QTest::mouseClick(dui.m_pBtnMicStatus->GetWidget(), Qt::LeftButton);
    QTest::mouseClick(dui.m_pBtnClose->GetWidget(), Qt::LeftButton);
    QTest::mouseClick(dui.m_pBtnSet->GetWidget(), Qt::LeftButton);
    // The size switch: selected gives the compact window, cleared the full one.
    QTest::mouseClick(dui.m_pOptExpand->GetWidget(), Qt::LeftButton);
    // The second click clears the option the first one selected, giving the full-size code after
    // the compact one.
    QTest::mouseClick(dui.m_pOptExpand->GetWidget(), Qt::LeftButton);
    // Neither the status line nor a disabled button gives anything.
    QTest::mouseClick(dui.m_pLabGKStatus->GetWidget(), Qt::LeftButton);
    // A disabled button gives nothing, which is why the expected list holds a single connect code.
    dui.m_pBtnConnect->SetEnabled(false);
    QTest::mouseClick(dui.m_pBtnConnect->GetWidget(), Qt::LeftButton);
    EXPECT_EQ(owner.Take(), (std::vector<int>{ACTION_CONNECT, ACTION_SOUND_ON_OFF, ACTION_HIDE, ACTION_SETTINGS,
                                              ACTION_COMPACT, ACTION_FULL_SIZE}));
    // Every code of the real clicks must have reached the owner on the user interface thread.
    EXPECT_TRUE(owner.onUiThread);
}

TEST_F(MainDuiTest, WithoutAnOwnerANotificationIsOnlyLogged) {
    Open();
    // With no owner, one click must leave exactly one log line with that text and reach nobody.
    dui.SetParent(nullptr);
    LogCapture log;
    QTest::mouseClick(dui.m_pBtnClose->GetWidget(), Qt::LeftButton);
    EXPECT_EQ(log.Count("m_pParent is NULL"), 1);
    EXPECT_TRUE(owner.Take().empty());
}

TEST_F(MainDuiTest, AnOwnerThatThrowsIsContained) {
    Open();
    LogCapture log;
    // The thrown text carries format directives; the log must hold it exactly as written, once,
    // and the next click must still reach the owner normally.
    owner.throwText = "dispatcher broke %s%n";
    QTest::mouseClick(dui.m_pBtnStart->GetWidget(), Qt::LeftButton);
    EXPECT_EQ(owner.Take(), (std::vector<int>{CDuiActionTarget::ACTION_START_SHARING}));
    EXPECT_EQ(log.Count("dispatcher broke %s%n"), 1);
    // The window goes on.
    owner.throwText = nullptr;
    QTest::mouseClick(dui.m_pBtnHelp->GetWidget(), Qt::LeftButton);
    EXPECT_EQ(owner.Take(), (std::vector<int>{CDuiActionTarget::ACTION_ABOUT}));
}

// Three broken skins (no file, a file that is no zip, a zip whose main.xml does not parse): each
// must still give a visible window, one log line naming InitWindow, the reason and the skin path,
// and no controls at all.
TEST_F(MainDuiTest, ABrokenSkinLeavesTheWindowUpWithoutControls) {
    struct Case {
        const char* what;
        bool zip;
        std::string content;
        const char* reason;
    } cases[] = {
        {"missing", false, "", "does not exist"},
        {"not a zip", false, "MZ this is no archive", "is not a zip archive"},
        {"malformed main.xml", true, "<Window size=\"490,315\"><Container><Button name=\"btnClose\"></Container>",
         "line 1: Opening and ending tag mismatch"},
    };
    for (const Case& c : cases) {
        SkinFolder folder;
        // Neither zip nor content leaves the folder without skin.dll, which is the missing case.
        if (c.zip) folder.WriteZip("skin.dll", {{"main.xml", c.content}});
        else if (!c.content.empty()) folder.WriteFile("skin.dll", c.content);
        // The skin is looked for as skin.dll beside this module path, as the check on SkinPath
        // shows.
        CModuleInstance program{folder.Path("castsender")};
        SetAppInstance(&program);

        LogCapture log;
        QWidget window;
        window.setGeometry(200, 200, 490, 315);
        CMainDui broken;
        ASSERT_NE(broken.Create(&window, "主界面", 0x56000000, 0, 0, 0, 490, 315), nullptr) << c.what;
        broken.SetParent(&owner);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window)) << c.what;
        EXPECT_TRUE(broken.GetHWND()->isVisible()) << c.what;

        std::vector<std::string> lines = log.Lines();
        // Exactly one line, so a broken skin is reported once and nothing else is logged along the
        // way.
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_NE(lines[0].find("InitWindow"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.what << ": " << lines[0];
        EXPECT_NE(lines[0].find(folder.Path("skin.dll")), std::string::npos) << lines[0];
        // The owner learns why, to tell the user.
        EXPECT_EQ(broken.SkinPath(), folder.Path("skin.dll"));
        // The error the owner reads is the same text the log line carries.
        EXPECT_NE(lines[0].find(broken.SkinError()), std::string::npos) << broken.SkinError();
        EXPECT_NE(broken.SkinError().find(c.reason), std::string::npos) << broken.SkinError();
        for (CControlUI* control :
             {static_cast<CControlUI*>(broken.m_pBtnHelp), static_cast<CControlUI*>(broken.m_pBtnClose),
              static_cast<CControlUI*>(broken.m_pOptExpand), static_cast<CControlUI*>(broken.m_pProMic),
              static_cast<CControlUI*>(broken.m_pEditPass), static_cast<CControlUI*>(broken.m_pLabGKStatus),
              static_cast<CControlUI*>(broken.m_pBtnMicStatus), static_cast<CControlUI*>(broken.m_pBtnConnect)})
            EXPECT_EQ(control, nullptr) << c.what;
        EXPECT_EQ(broken.m_pm.GetRoot(), nullptr) << c.what;

        // Clicks on it, and notifications that cannot come from anything, give nothing.
        QTest::mouseClick(broken.GetHWND(), Qt::LeftButton, {}, QPoint(475, 15));
        TNotifyUI msg;
        msg.sType = "selectchanged";
        broken.Notify(msg);
        msg.sType = "click";
        broken.Notify(msg);
        EXPECT_TRUE(owner.Take().empty()) << c.what;
    }
}

// The owner's event-handler threads switch the controls while the user interface thread
// runs; every change happens there, and the option's notification reaches the owner there.
TEST_F(MainDuiTest, AnOwnerDrivesTheControlsFromOtherThreads) {
    Open();
    std::atomic<int> finished{0};
    auto casting = [&] {
        // Runs on a worker thread; the selection below raises the option's notification away from
        // the user interface thread, and the owner must still receive it there as the compact
        // code.
        dui.m_pBtnStart->SetVisible(false);
        dui.m_pBtnStop->SetVisible(true);
        dui.m_pBtnSearch->SetVisible(true);
        dui.m_pOptExpand->Selected(true);
        ++finished;
    };
    auto meter = [&] {
        dui.m_pProMic->SetMinValue(0);
        dui.m_pProMic->SetMaxValue(100);
        // Ten values from 0 to 90; the meter must end on the last one set, 90.
        for (int level = 0; level <= 90; level += 10) dui.m_pProMic->SetValue(level);
        dui.m_pBtnMicStatus->SetNormalImage("mic_disabled.png");
        dui.m_pBtnMicStatus->SetToolTip("已禁用音频采集");
        dui.m_pBtnConnect->SetEnabled(false);
        dui.m_pEditPass->SetEnabled(false);
        ++finished;
    };
    std::thread a(casting), b(meter);
    // Waits until both workers have counted themselves done, then joins them, so every change has
    // been asked for before the widgets are checked.
    EXPECT_TRUE(SpinUntil([&] { return finished.load() == 2; }));
    a.join();
    b.join();

    EXPECT_FALSE(dui.m_pBtnStart->GetWidget()->isVisible());
    EXPECT_TRUE(dui.m_pBtnStop->GetWidget()->isVisible());
    EXPECT_TRUE(dui.m_pBtnSearch->GetWidget()->isVisible());
    EXPECT_EQ(dui.m_pProMic->GetValue(), 90);
    EXPECT_EQ(dui.m_pBtnMicStatus->GetNormalImage(), "mic_disabled.png");
    EXPECT_EQ(dui.m_pBtnMicStatus->GetWidget()->toolTip(), QString("已禁用音频采集"));
    EXPECT_FALSE(dui.m_pBtnConnect->GetWidget()->isEnabled());
    EXPECT_FALSE(dui.m_pEditPass->GetWidget()->isEnabled());
    // The one selection change gives exactly one compact code; the visibility and enabled changes
    // give no codes.
    EXPECT_EQ(owner.Take(), (std::vector<int>{CDuiActionTarget::ACTION_COMPACT}));
    EXPECT_TRUE(owner.onUiThread);
}

}  // namespace
