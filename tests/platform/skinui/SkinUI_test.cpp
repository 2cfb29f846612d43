// The skinned-UI layer: layouts read from zip archives, the archive cache, controls shown
// by widgets that turn clicks into notifications, windows and their messages, and calls
// from other threads.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QTest>
#include <atomic>
#include <thread>

#include "SkinUI.h"
#include "TestSkin.h"
#include "UIResource.h"

using namespace DuiLib;

namespace {

// Layout used by every test that calls Attach: positions are left,top,right,bottom inside the
// parent, so "ok" at 10,10,110,40 inside panel at 20,50 lands at 30,60 as a 100x30 widget. Font 4
// is 20 px bold and the default font (13 px) answers for id -1. "off" starts hidden and disabled,
// and the progress bar's range 10..60 with value 35 puts it half full.
const char kLayout[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="300,200">
  <Font id="0" name="WenQuanYi Micro Hei" size="13" default="true"/>
  <Font id="4" name="WenQuanYi Micro Hei" size="20" bold="true"/>
  <Container name="root" bkcolor="#FFFFFF">
    <Label name="title" pos="10,10,200,40" text="标题" font="4" textcolor="#FF102030" align="center"/>
    <Container name="panel" pos="20,50,280,190" bkimage="red.png">
      <Button name="ok" pos="10,10,110,40" text="确定" tooltip="提示" normalimage="red.png" hotimage="blue.png"/>
      <Button name="off" pos="120,10,220,40" enabled="false" visible="false"/>
      <Option name="opt" pos="10,50,40,80" selected="true" selectedimage="blue.png"/>
      <Progress name="bar" pos="10,90,110,100" min="10" max="60" value="35" foreimage="red.png"/>
      <Edit name="edit" pos="120,90,250,116" text="abc"/>
    </Container>
  </Container>
</Window>)";

// Notification sink: each message is stored as "type:sender name", or "-" when there is no sender,
// under a mutex so Take can run while notifications arrive. onUiThread latches false as soon as
// any notification comes in off the user interface thread.
class Recorder : public INotifyUI {
public:
    void Notify(TNotifyUI& msg) override {
        std::lock_guard<std::mutex> lk(mutex);
        seen.push_back(msg.sType.Str() + ":" + (msg.pSender ? msg.pSender->GetName().Str() : "-"));
        onUiThread = onUiThread && QvIsUiThread();
    }
    // Returns what was recorded since the last call and empties the list, so each check sees only
    // the notifications of the step just before it.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lk(mutex);
        return std::exchange(seen, {});
    }
    std::mutex mutex;
    std::vector<std::string> seen;
    bool onUiThread = true;
};

// Records the presses that reach the window below the controls.
class PressCounter : public QWidget {
public:
    int presses = 0;

protected:
    // Accepting the event keeps it from going on to parent widgets; the count is how the click
    // test shows that presses refused by controls land on this host window.
    void mousePressEvent(QMouseEvent* e) override {
        ++presses;
        e->accept();
    }
};

// Each test gets its own temporary folder holding skin.zip (the layout and two 8x8 pictures),
// selected uncached through static calls, so every test starts from skin.zip whichever archive the
// previous test left selected.
class SkinUITest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(TestApp(), nullptr);
        folder.WriteZip("skin.zip", {{"main.xml", kLayout},
                                     {"red.png", Png(8, 8, Qt::red)},
                                     {"blue.png", Png(8, 8, Qt::blue)}});
        CPaintManagerUI::SetResourcePath(folder.Dir().c_str());
        CPaintManagerUI::SetResourceZip("skin.zip", false);
    }

    // Builds kLayout on a shown window.
    void Attach() {
        host.resize(300, 200);
        // Init comes before AttachDialog so the built controls get the host as their widget
        // parent.
        pm.Init(&host);
        CDialogBuilder builder;
        ASSERT_TRUE(pm.AttachDialog(builder.Create("main.xml", nullptr, nullptr, &pm)));
        pm.AddNotifier(&recorder);
        host.show();
        // The window is shown and exposed so geometry and grabs reflect a mapped window; an ASSERT
        // failing in this helper returns only from Attach, not from the calling test.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    template <class T>
    T* Get(const char* name) {
        // Yields null both when no control has the name and when it exists but is of another type,
        // which the lookup of "ok" as an option relies on.
        return dynamic_cast<T*>(pm.FindControl(name));
    }

    // Members are built in declaration order, so the application exists before host, a QWidget, is
    // constructed; placing this after host would build a widget with no application.
    QApplication* app = TestApp();  // before any widget
    SkinFolder folder;
    PressCounter host;
    CPaintManagerUI pm;
    Recorder recorder;
};

TEST_F(SkinUITest, BuildsTheTreeWithItsAttributes) {
    Attach();
    EXPECT_EQ(pm.GetInitSize(), (SIZE{300, 200}));
    EXPECT_EQ(pm.FindControl("nothing"), nullptr);
    EXPECT_EQ(pm.GetFont(4).pixelSize(), 20);
    EXPECT_TRUE(pm.GetFont(4).bold());
    EXPECT_EQ(pm.GetFont(-1).pixelSize(), 13);

    auto* root = Get<CContainerUI>("root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetWidget()->geometry(), QRect(0, 0, 300, 200));
    // #FFFFFF has no alpha and is read back with FF added; the title's #FF102030 already has its
    // alpha and is read back unchanged.
    EXPECT_EQ(root->GetBkColor(), 0xFFFFFFFFu);

    auto* title = Get<CLabelUI>("title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->GetText(), "标题");
    EXPECT_EQ(title->GetTextColor(), 0xFF102030u);
    EXPECT_EQ(title->GetPos(), (RECT{10, 10, 200, 40}));

    // Positions are relative to the parent container.
    auto* ok = Get<CButtonUI>("ok");
    ASSERT_NE(ok, nullptr);
    // mapTo gives the button's origin in host coordinates: panel's 20,50 plus the button's 10,10
    // gives 30,60; the size 100x30 is right minus left and bottom minus top.
    EXPECT_EQ(ok->GetWidget()->mapTo(&host, QPoint(0, 0)), QPoint(30, 60));
    EXPECT_EQ(ok->GetWidget()->size(), QSize(100, 30));
    EXPECT_EQ(ok->GetToolTip(), "提示");
    EXPECT_EQ(ok->GetWidget()->toolTip(), QString("提示"));
    EXPECT_EQ(ok->GetNormalImage(), "red.png");
    EXPECT_EQ(ok->GetParent(), Get<CContainerUI>("panel"));

    auto* off = Get<CButtonUI>("off");
    ASSERT_NE(off, nullptr);
    EXPECT_FALSE(off->IsVisible());
    EXPECT_FALSE(off->IsEnabled());
    EXPECT_FALSE(off->GetWidget()->isVisible());
    EXPECT_FALSE(off->GetWidget()->isEnabled());
    EXPECT_TRUE(ok->GetWidget()->isVisible());

    auto* opt = Get<COptionUI>("opt");
    ASSERT_NE(opt, nullptr);
    EXPECT_TRUE(opt->IsSelected());
    // A button is not an option: a lookup of the wrong kind finds nothing.
    EXPECT_EQ(Get<COptionUI>("ok"), nullptr);

    auto* bar = Get<CProgressUI>("bar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->GetMinValue(), 10);
    EXPECT_EQ(bar->GetMaxValue(), 60);
    EXPECT_EQ(bar->GetValue(), 35);

    auto* edit = Get<CEditUI>("edit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->GetText(), "abc");
    // Typing into the edit's widget changes the control's text, so GetText reads what the widget
    // holds.
    QTest::keyClicks(edit->GetWidget(), "de");
    EXPECT_EQ(edit->GetText(), "abcde");

    // Setting the layout's state quietly sends nothing.
    EXPECT_TRUE(recorder.Take().empty());
}

// Each case writes bad.zip one of three ways: a zip with other.txt plus main.xml holding xml
// (main.xml left out when xml is empty), a plain file holding xml, or nothing when zip is false
// and xml is empty. The build must throw a message containing reason and leave the manager with no
// root.
TEST_F(SkinUITest, BrokenArchivesAndLayoutsFailWithTheirReason) {
    auto layout = [](const std::string& inner) {
        return "<Window size=\"10,10\">" + inner + "</Window>";
    };
    // Depth 100000 is far beyond the limit of 64 named in the expected reason, so that case checks
    // the limit holds on input well past it.
    auto nested = [](int depth) {
        std::string open, close;
        for (int i = 0; i < depth; ++i) open += "<Container>", close += "</Container>";
        return open + close;
    };
    struct Case {
        const char* what;
        bool zip;
        std::string xml;  // main.xml's content (no entry when empty)
        const char* reason;
    } cases[] = {
        {"archive missing", false, "", "does not exist"},
        {"not a zip", false, "plain text, not an archive", "is not a zip archive"},
        {"no main.xml", true, "", "\"main.xml\" is not in the skin archive"},
        {"not well-formed", true, "<Window><Container></Window>", "line 1"},
        {"cut short", true, "<Window><Container>", "line 1"},
        {"not a Window", true, "<Dialog/>", "the root element is not Window"},
        {"no control", true, layout(""), "no control in the Window"},
        {"two roots", true, layout("<Control/><Control/>"), "more than one root control"},
        {"unknown element", true, layout("<Slider/>"), "unknown element Slider"},
        {"control in a button", true, layout("<Button name=\"b\"><Label/></Button>"), "a control inside b (Button)"},
        {"bad pos", true, layout("<Control pos=\"1,2,3\"/>"), "\"1,2,3\" is not 4 numbers"},
        {"bad colour", true, layout("<Control bkcolor=\"red\"/>"), "\"red\" is not a colour"},
        {"bad flag", true, layout("<Control visible=\"yes\"/>"), "\"yes\" is not true or false"},
        {"bad size", true, "<Window size=\"big\"><Control/></Window>", "\"big\" is not 2 numbers"},
        {"junk after the window", true, layout("<Control/>") + "<", "line 1"},
        {"nested too deep", true, layout(nested(100000)), "controls nested deeper than 64"},
    };
    for (const Case& c : cases) {
        // Removed first so the case that writes nothing really finds no archive instead of the
        // previous case's.
        std::filesystem::remove(folder.Path("bad.zip"));
        if (c.zip) {
            std::map<std::string, std::string> entries{{"other.txt", "x"}};
            if (!c.xml.empty()) entries["main.xml"] = c.xml;
            folder.WriteZip("bad.zip", entries);
        } else if (!c.xml.empty()) {
            folder.WriteFile("bad.zip", c.xml);
        }
        CPaintManagerUI::SetResourceZip("bad.zip", false);
        CPaintManagerUI manager;
        try {
            CDialogBuilder().Create("main.xml", nullptr, nullptr, &manager);
            // Reached only when Create returns without throwing; every case here must fail.
            ADD_FAILURE() << c.what << ": built";
        } catch (const CDuiException& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
        }
        // A failed build leaves no partial tree attached to the manager.
        EXPECT_EQ(manager.GetRoot(), nullptr) << c.what;
    }
}

TEST_F(SkinUITest, CachedArchiveIsReadOnceAndKept) {
    folder.WriteZip("c.zip", {{"a.txt", "first"}});
    CPaintManagerUI::SetResourceZip("c.zip", true);
    EXPECT_TRUE(CPaintManagerUI::IsCachedResourceZip());
    EXPECT_EQ(CPaintManagerUI::LoadResource("a.txt"), "first");

    // The cached archive no longer touches the file, not even when it is gone.
    folder.WriteZip("c.zip", {{"a.txt", "second"}});
    // The cached archive was read on the first load, so rewriting the file does not change the
    // answer.
    EXPECT_EQ(CPaintManagerUI::LoadResource("a.txt"), "first");
    std::filesystem::remove(folder.Path("c.zip"));
    EXPECT_EQ(CPaintManagerUI::LoadResource("a.txt"), "first");
    // A name missing from the cached archive still fails; the cache answers only with the entries
    // it holds.
    EXPECT_THROW(CPaintManagerUI::LoadResource("b.txt"), CDuiException);

    // Naming it again cached keeps the cache; without caching every read opens the file.
    CPaintManagerUI::SetResourceZip("c.zip", true);
    EXPECT_EQ(CPaintManagerUI::LoadResource("a.txt"), "first");
    CPaintManagerUI::SetResourceZip("c.zip", false);
    // Uncached reads go back to the file, which was removed above, so the read throws until the
    // archive is written again.
    EXPECT_THROW(CPaintManagerUI::LoadResource("a.txt"), CDuiException);
    folder.WriteZip("c.zip", {{"a.txt", "third"}});
    EXPECT_EQ(CPaintManagerUI::LoadResource("a.txt"), "third");
    folder.WriteZip("c.zip", {{"a.txt", "fourth"}});
    EXPECT_EQ(CPaintManagerUI::LoadResource("a.txt"), "fourth");

    // A failed read is not kept: the archive is read once it is there.
    std::filesystem::remove(folder.Path("d.zip"));
    CPaintManagerUI::SetResourceZip("d.zip", true);
    EXPECT_THROW(CPaintManagerUI::LoadResource("a.txt"), CDuiException);
    folder.WriteZip("d.zip", {{"a.txt", "late"}});
    EXPECT_EQ(CPaintManagerUI::LoadResource("a.txt"), "late");
}

// The archive is bounded as a whole, cached or not: entries that add up to more than 64 MiB
// refuse it before anything is read, and the refusal says so also when one of them is over its
// own bound; 64 MiB in all is read. An entry over its own bound in an archive within the
// whole's bound is refused by itself, when it is read.
TEST_F(SkinUITest, ArchiveIsBoundedAsAWhole) {
    // full is exactly one entry's bound (32 MiB), so two of them are exactly the 64 MiB whole:
    // at.zip sits on both bounds and must load, over.zip is one byte over the whole, big.zip has
    // one entry a byte over its own bound inside a small whole, and bigover.zip is over both,
    // where the whole-archive message must be the one reported.
    const std::string full(CResourceZip::kMaxEntryBytes, 'a');
    folder.WriteZip("at.zip", {{"a", full}, {"b", full}});
    folder.WriteZip("over.zip", {{"a", full}, {"b", full}, {"c", "x"}});
    folder.WriteZip("big.zip", {{"big", full + "a"}, {"small", "x"}});
    folder.WriteZip("bigover.zip", {{"big", full + "a"}, {"b", full}});
    auto failure = [](const char* name) {
        try {
            CPaintManagerUI::LoadResource(name);
        } catch (const CDuiException& e) {
            return std::string(e.what());
        }
        return std::string("read");
    };
    // Cached and uncached reading must give the same answers for the whole-archive bound.
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "read entry by entry");
        CPaintManagerUI::SetResourceZip("at.zip", cached);
        EXPECT_EQ(CPaintManagerUI::LoadResource("b").size(), full.size());
        CPaintManagerUI::SetResourceZip("over.zip", cached);
        EXPECT_EQ(failure("c"), "skin archive \"" + folder.Path("over.zip") +
                                    "\" is too large: its entries add up to more than 64 MiB");
        CPaintManagerUI::SetResourceZip("bigover.zip", cached);
        EXPECT_EQ(failure("b"), "skin archive \"" + folder.Path("bigover.zip") +
                                    "\" is too large: its entries add up to more than 64 MiB");
    }
    CPaintManagerUI::SetResourceZip("big.zip", false);
    // In big.zip only the oversized entry is refused; the small one beside it still loads.
    EXPECT_EQ(CPaintManagerUI::LoadResource("small"), "x");
    EXPECT_EQ(failure("big"), "\"big\" in the skin archive \"" + folder.Path("big.zip") + "\" is too large: one entry may hold at most 32 MiB");
    // Puts the fixture's archive back as the selected one.
    CPaintManagerUI::SetResourceZip("skin.zip", false);
}

TEST_F(SkinUITest, ClicksBecomeNotificationsAndOtherPressesGoToTheWindow) {
    Attach();
    auto* ok = Get<CButtonUI>("ok");
    auto* opt = Get<COptionUI>("opt");
    auto* title = Get<CLabelUI>("title");

    QTest::mouseClick(ok->GetWidget(), Qt::LeftButton);
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"click:ok"}));
    // An enabled button takes the press itself, so one "click" is sent and the host counts none.
    EXPECT_EQ(host.presses, 0);

    // An option sends its click, then toggles.
    QTest::mouseClick(opt->GetWidget(), Qt::LeftButton);
    // The click is sent before selectchanged, and the option, selected by the layout, is now off.
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"click:opt", "selectchanged:opt"}));
    EXPECT_FALSE(opt->IsSelected());
    opt->Selected(true);
    opt->Selected(true);
    // Only the first call changes the state (off to on) and notifies; the repeat changes nothing
    // and sends nothing, so one selectchanged.
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"selectchanged:opt"}));

    // Released outside the button: no click.
    QTest::mousePress(ok->GetWidget(), Qt::LeftButton, {}, QPoint(5, 5));
    // x 150 is outside the 100-wide button, so press and release do not make a click.
    QTest::mouseRelease(ok->GetWidget(), Qt::LeftButton, {}, QPoint(150, 5));
    EXPECT_TRUE(recorder.Take().empty());

    // A disabled button and a label take no press: it goes on to the window (to drag it).
    ok->SetEnabled(false);
    QTest::mouseClick(ok->GetWidget(), Qt::LeftButton);
    QTest::mouseClick(title->GetWidget(), Qt::LeftButton);
    EXPECT_TRUE(recorder.Take().empty());
    // The two presses are those of the disabled button and the label; the first click on ok added
    // none.
    EXPECT_EQ(host.presses, 2);
    // Every notification in this test arrived on the user interface thread.
    EXPECT_TRUE(recorder.onUiThread);
}

TEST_F(SkinUITest, ProgressFillsTheShareOfItsRange) {
    Attach();
    // Red columns expected are (value - min) / (max - min) of the 100 px width, with the value
    // held to the range: 35 gives 25/50 = 50, 11 gives 1/50 = 2, -500 counts as 10 giving 0, 1000
    // counts as 60 giving 100. Row 5 is the middle of the 10 px bar.
    auto* bar = Get<CProgressUI>("bar");  // 100 x 10, range 10..60, red fore picture
    struct Case {
        int value;
        int redColumns;
    } cases[] = {{35, 50}, {10, 0}, {60, 100}, {-500, 0}, {1000, 100}, {11, 2}};
    for (const Case& c : cases) {
        bar->SetValue(c.value);
        QImage img = bar->GetWidget()->grab().toImage();
        int red = 0;
        for (int x = 0; x < img.width(); ++x) red += img.pixelColor(x, 5) == QColor(Qt::red);
        EXPECT_EQ(red, c.redColumns) << c.value;
    }
    // An empty range draws nothing.
    bar->SetMinValue(60);
    // min 60 equals max 60, so there is no share to fill and the first pixel of the middle row
    // must not be red.
    bar->SetValue(60);
    EXPECT_NE(bar->GetWidget()->grab().toImage().pixelColor(0, 5), QColor(Qt::red));
}

// A window that records its messages.
class RecordingWnd : public CWindowWnd {
public:
    // Records every message in arrival order, keeps the last WM_SIZE lParam, and answers WM_CREATE
    // with createResult without passing it on, so a test sets -1 to refuse creation; the rest goes
    // to the base handler.
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
        messages.push_back(uMsg);
        if (uMsg == WM_SIZE) lastSize = lParam;
        if (uMsg == WM_CREATE) return createResult;
        return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
    }
    // Counted so the test can see it runs exactly once when the window goes.
    void OnFinalMessage(HWND) override { ++finalMessages; }
    std::vector<UINT> messages;
    LPARAM lastSize = 0;
    LRESULT createResult = 0;
    int finalMessages = 0;

protected:
    // The class name and style show up on the created widget as its objectName and a "classStyle"
    // property.
    LPCTSTR GetWindowClassName() const override { return "测试窗口"; }
    UINT GetClassStyle() const override { return CS_DBLCLKS; }
};

TEST_F(SkinUITest, WindowGetsItsMessages) {
    auto* parent = new QWidget;
    parent->resize(300, 200);
    parent->show();
    RecordingWnd wnd;
    // The last four numbers are x, y, width, height: 5, 6, 70, 80 becomes geometry QRect(5, 6, 70,
    // 80).
    HWND hwnd = wnd.Create(parent, "名字", WS_CHILD | WS_VISIBLE, 0, 5, 6, 70, 80);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(wnd.messages.front(), WM_CREATE);
    EXPECT_EQ(hwnd->objectName(), QString("测试窗口"));
    EXPECT_EQ(hwnd->property("classStyle").toUInt(), CS_DBLCLKS);
    EXPECT_EQ(hwnd->parentWidget(), parent);
    EXPECT_EQ(hwnd->geometry(), QRect(5, 6, 70, 80));
    EXPECT_TRUE(hwnd->isVisible());

    hwnd->resize(40, 30);
    // Resizing the widget directly delivers WM_SIZE with the packed size as lParam.
    EXPECT_EQ(wnd.lastSize, MakeSizeParam(40, 30));
    wnd.ShowWindow(false);
    EXPECT_FALSE(hwnd->isVisible());

    // The window goes with its parent: the last messages, then OnFinalMessage.
    wnd.messages.clear();
    // wnd lives on the stack and outlives its widget; deleting the parent is what tears the child
    // down, after which the handle reads null.
    delete parent;
    EXPECT_EQ(wnd.messages, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_EQ(wnd.finalMessages, 1);
    EXPECT_EQ(wnd.GetHWND(), nullptr);

    // A window whose creation is refused is not made.
    RecordingWnd refused;
    refused.createResult = -1;
    // -1 from WM_CREATE makes Create return null and keep no handle.
    EXPECT_EQ(refused.Create(nullptr, "x", WS_VISIBLE, 0, 0, 0, 10, 10), nullptr);
    EXPECT_EQ(refused.GetHWND(), nullptr);

    // A top-level window takes the system commands.
    RecordingWnd top;
    ASSERT_NE(top.Create(nullptr, "top", WS_POPUP | WS_VISIBLE, 0, 0, 0, 50, 50), nullptr);
    EXPECT_TRUE(top.GetHWND()->isWindow());
    // System commands sent straight to HandleMessage minimise and then restore the top-level
    // widget.
    top.HandleMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(top.GetHWND()->isMinimized());
    top.HandleMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_FALSE(top.GetHWND()->isMinimized());
}

// The operations a controller's worker threads use, called from a std::thread while the
// user interface thread runs its events: each one is carried out on the user interface
// thread, notifications included.
TEST_F(SkinUITest, CallsFromAnotherThreadRunOnTheUiThread) {
    Attach();
    auto* ok = Get<CButtonUI>("ok");
    auto* opt = Get<COptionUI>("opt");
    auto* bar = Get<CProgressUI>("bar");
    std::atomic<bool> done{false};
    std::string error;
    std::vector<std::string> seenByWorker;
    std::thread worker([&] {
        ok->SetVisible(false);
        ok->SetEnabled(false);
        ok->SetNormalImage("blue.png");
        ok->SetToolTip("新提示");
        ok->SetText("好");
        bar->SetValue(55);
        opt->Selected(false);
        opt->Selected(true);
        // The getters read back what was just set: text "好", value 55, and "on" after the
        // off-then-on toggle.
        seenByWorker = {ok->GetText().Str(), std::to_string(bar->GetValue()), opt->IsSelected() ? "on" : "off"};
        // An exception raised on the user interface thread reaches the caller.
        try {
            // "1,2" has two numbers where pos needs four; the exception thrown on the user
            // interface thread is delivered to this worker.
            ok->SetAttribute("pos", "1,2");
        } catch (const CDuiException& e) {
            error = e.what();
        }
        done = true;
    });
    // The worker's calls are carried out by the user interface thread's event loop and wait for
    // it, so the main thread must keep running events here until done is set and only then join.
    EXPECT_TRUE(SpinUntil([&] { return done.load(); }));
    worker.join();

    EXPECT_FALSE(ok->GetWidget()->isVisible());
    EXPECT_FALSE(ok->GetWidget()->isEnabled());
    EXPECT_EQ(ok->GetNormalImage(), "blue.png");
    EXPECT_EQ(ok->GetWidget()->toolTip(), QString("新提示"));
    EXPECT_EQ(bar->GetValue(), 55);
    EXPECT_EQ(seenByWorker, (std::vector<std::string>{"好", "55", "on"}));
    // One selectchanged per actual toggle, each delivered on the user interface thread as
    // onUiThread confirms.
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"selectchanged:opt", "selectchanged:opt"}));
    EXPECT_TRUE(recorder.onUiThread);
    EXPECT_NE(error.find("is not 4 numbers"), std::string::npos) << error;
}

}  // namespace
