// The configuration window: the level slider and number box in step, the clamping setters, Update
// sending only what the user changed (fake kavel and real kavel), the open buttons, Enter and Escape,
// and the opener.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include "core/Common/Posix/Posix.h"
#include "gui/Commands/CommandService.h"
#include "gui/Views/Maintenance/ConfigWindow.h"
#include "gui/Views/Widgets/NumberBox.h"
#include "gui/WorkspaceWindowOpener.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui {
namespace {

using test::Find;
using test::WaitUntil;
using Values = WorkspaceConfigAction::ConfigValues;

// Exercises the configuration window by setting its controls, awaiting its handlers and checking
// what was run, shown or opened. ConfigWindowHarness wires a window to scripted dialogs and a
// recording shell. The central rule under test is a comparison: ShowEffectiveValues gives the
// window its remembered values, Update sends just the values that differ, and a successful run
// makes the sent values the remembered ones. Tests with FakeWorkspace read the command lines from
// its log, while the end-to-end tests read config.json after the real kavel has run.
QLineEdit* Edit(NumberBox* box) { return box->findChild<QLineEdit*>(); }

// A ConfigWindow over a fresh configuration action, with scripted dialogs and a recording shell.
class ConfigWindowHarness {
public:
    explicit ConfigWindowHarness(const QString& workspace) {
        // The members below are initialised before this body runs, so the window and its helpers
        // already exist here. The seams, action and path are all set before a test shows the
        // window.
        Dialogs->Owner = Window;
        Action->UseSeams({Dialogs, nullptr, nullptr});
        Window->UseSeams({Dialogs, nullptr, Shell});
        Window->SetConfigAction(Action);
        Window->SetWorkspacePath(workspace);
    }
    // The window goes before the action, dialogs and shell members, which are destroyed after this
    // body. If the window is already gone, the QPointer holds null and the delete does nothing.
    ~ConfigWindowHarness() { delete Window.data(); }
    // A copy would point at the same window, which the first harness to be destroyed would delete
    // under the other.
    ConfigWindowHarness(const ConfigWindowHarness&) = delete;
    ConfigWindowHarness& operator=(const ConfigWindowHarness&) = delete;

    QSlider* Slider() const { return Find<QSlider>(Window, "ZstdSlider"); }
    NumberBox* Level() const { return Find<NumberBox>(Window, "ZstdUpDown"); }
    NumberBox* Threads() const { return Find<NumberBox>(Window, "ParallelUpDown"); }
    // Waits for the handler's future, so the runs and dialogs can be checked right after the call.
    void Update() { test::Await(Window->OnUpdateClickedAsync()); }
    // Replaces a number box's text as typing would.
    static void Type(NumberBox* box, const QString& text) {
        // With all text selected the first key replaces it. Typing 15 therefore passes through 1
        // before it reaches 15, and the box sees both edits.
        Edit(box)->selectAll();
        // keyClicks() with an empty string would send no key at all, so clearing needs a Backspace
        // on the selection.
        if (text.isEmpty()) {
            QTest::keyClick(Edit(box), Qt::Key_Backspace);
        } else {
            QTest::keyClicks(Edit(box), text);
        }
    }

    std::shared_ptr<test::ScriptedDialogs> Dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<test::RecordingShell> Shell = std::make_shared<test::RecordingShell>();
    std::shared_ptr<WorkspaceConfigAction> Action = std::make_shared<WorkspaceConfigAction>(std::make_shared<CommandService>(2000));
    // A QPointer turns null when the window is deleted elsewhere, which the destructor relies on.
    QPointer<ConfigWindow> Window = new ConfigWindow();
};

TEST(ConfigWindowTest, KeepsTheLevelControlsInStepAndClampsWhatItShows) {
    ConfigWindowHarness h(QStringLiteral("/work/photos"));
    // The first value is the level, shown by both the slider and its box; the second is the thread
    // count.
    h.Window->ShowEffectiveValues(Values{7, 3});
    h.Window->show();
    EXPECT_EQ(h.Level()->Value(), 7);
    EXPECT_EQ(h.Slider()->value(), 7);
    EXPECT_EQ(h.Threads()->Value(), 3);

    // From slider to box here; the typing below goes the other way, so both directions of the link
    // are covered.
    h.Slider()->setValue(12);
    EXPECT_EQ(h.Level()->Value(), 12);
    EXPECT_EQ(Edit(h.Level())->text(), QStringLiteral("12"));
    ConfigWindowHarness::Type(h.Level(), QStringLiteral("15"));
    EXPECT_EQ(h.Slider()->value(), 15);
    // An emptied level box counts as 1 and is filled again at once.
    ConfigWindowHarness::Type(h.Level(), QString());
    EXPECT_EQ(h.Level()->Value(), 1);
    EXPECT_EQ(Edit(h.Level())->text(), QStringLiteral("1"));
    EXPECT_EQ(h.Slider()->value(), 1);

    // Levels are held to 1 through 22: -3 is shown as 1 and 23 as 22, while both controls keep the
    // same value. In-range values pass unchanged.
    const struct {
        int level;
        int shown;
    } levels[] = {{0, 1}, {-3, 1}, {23, 22}, {22, 22}, {9, 9}};
    for (const auto& c : levels) {
        h.Window->SetZstdLevelUi(c.level);
        EXPECT_EQ(h.Slider()->value(), c.shown) << c.level;
        EXPECT_EQ(h.Level()->Value(), c.shown) << c.level;
    }
    // Thread counts are held to 1 through 999, so 1000 is shown as 999.
    const struct {
        int threads;
        int shown;
    } threads[] = {{0, 1}, {1000, 999}, {999, 999}, {4, 4}};
    for (const auto& c : threads) {
        h.Window->SetParallelUi(c.threads);
        EXPECT_EQ(h.Threads()->Value(), c.shown) << c.threads;
    }
    // The thread count never touches the level.
    ConfigWindowHarness::Type(h.Threads(), QStringLiteral("16"));
    EXPECT_EQ(h.Threads()->Value(), 16);
    // The 9 comes from the last row of the level table above.
    EXPECT_EQ(h.Slider()->value(), 9);
    // An emptied thread box stays empty, also when the focus leaves it.
    h.Threads()->setFocus();
    // The box must hold the focus before it is cleared, or moving to Cancel would not test what
    // happens when the focus leaves it.
    ConfigWindowHarness::Type(h.Threads(), QString());
    Find<QPushButton>(h.Window, "CancelButton")->setFocus();
    // An empty box reports no value, unlike the level box, which refills itself with 1.
    EXPECT_EQ(h.Threads()->Value(), std::nullopt);
    EXPECT_EQ(Edit(h.Threads())->text(), QString());
}

TEST(ConfigWindowTest, UpdateSendsOnlyWhatTheUserChanged) {
    test::FakeWorkspace ws;
    ConfigWindowHarness h(ws.Path());
    // These are the remembered values that the updates below are compared with: level 4 and 8
    // threads.
    h.Window->ShowEffectiveValues(Values{4, 8});
    h.Window->show();

    // Nothing changed: nothing runs and nothing is said.
    h.Update();
    EXPECT_TRUE(ws.Runs().isEmpty());
    EXPECT_TRUE(h.Dialogs->Shown.empty());

    h.Slider()->setValue(5);
    h.Window->SetParallelUi(2);
    h.Update();
    // Both changes travel in one command, with --parallel ahead of --zstd although the level was
    // changed first.
    EXPECT_EQ(ws.Runs(), QStringList{QStringLiteral("config set --parallel 2 --zstd 5")});
    EXPECT_EQ(h.Dialogs->LastTitle(), QStringLiteral("Config updated"));
    EXPECT_TRUE(h.Window->isVisible());

    // What was sent is what is stored now: only the next change goes.
    h.Slider()->setValue(4);
    // After the first update the remembered values are level 5 and 2 threads, so level 4 counts as
    // a change. Against the values first shown, 4 would have been no change and nothing would run.
    h.Update();
    EXPECT_EQ(ws.Runs().last(), QStringLiteral("config set --zstd 4"));
    // An emptied thread box counts as 1.
    ConfigWindowHarness::Type(h.Threads(), QString());
    // The remembered thread count is 2, so the 1 that stands for an empty box differs and is sent.
    h.Update();
    EXPECT_EQ(ws.Runs().last(), QStringLiteral("config set --parallel 1"));
    EXPECT_EQ(ws.Runs().size(), 3);

    // A failed update leaves the values counted as unsent.
    ws.Env().Set("FAKE_KAVEL_EXIT", "1");
    // The remembered level is still 4, so 6 is a change, and this run fails.
    h.Slider()->setValue(6);
    h.Update();
    EXPECT_EQ(h.Dialogs->LastTitle(), QStringLiteral("Config update failed"));
    ws.Env().Set("FAKE_KAVEL_EXIT", "0");
    // No control is touched between the two updates. The second sends level 6 again because the
    // failed run left 4 as the remembered level.
    h.Update();
    EXPECT_EQ(ws.Runs().last(), QStringLiteral("config set --zstd 6"));
    // Three earlier runs, the failed one and its repeat.
    EXPECT_EQ(ws.Runs().size(), 5);
    EXPECT_TRUE(h.Window->isVisible());
}

// ShowEffectiveValues is not called here, so the window has nothing to compare with and has to
// send both values.
TEST(ConfigWindowTest, WithoutRememberedValuesUpdateSendsBoth) {
    test::FakeWorkspace ws;
    ConfigWindowHarness h(ws.Path());
    h.Window->SetZstdLevelUi(4);
    h.Window->SetParallelUi(8);
    h.Update();
    EXPECT_EQ(ws.Runs(), QStringList{QStringLiteral("config set --parallel 8 --zstd 4")});
}

TEST(ConfigWindowTest, TheOpenerRunsKavelInTheWorkingFolderAsChosen) {
    test::FakeWorkspace ws;
    // The trailing space is part of the folder's name. Trimming it would run kavel in the
    // neighbouring folder, which exists too, so the command itself could still succeed; the logged
    // working folder tells the two apart.
    const QString spaced = ws.Path() + " ";  // beside "ws"
    ASSERT_TRUE(QDir().mkpath(spaced + "/.kavel"));
    QWidget owner;
    owner.show();
    auto dialogs = std::make_shared<test::ScriptedDialogs>();
    auto action = std::make_shared<WorkspaceConfigAction>(std::make_shared<CommandService>(2000));
    action->UseSeams({dialogs, nullptr, nullptr});
    WorkspaceWindowOpener opener;
    // The future is kept and not awaited yet, since it finishes when the window closes.
    QFuture<void> closed = opener.OpenConfigWindowAsync(&owner, action, spaced, Values{7, 3});
    // The window is found as a child of its owner. The QPointer allows for it being deleted before
    // the check at the end.
    QPointer<ConfigWindow> window = owner.findChild<ConfigWindow*>();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->WorkspacePath(), spaced);
    // Level 9 differs from the 7 passed to the opener while the 3 threads stay, so the command
    // carries just --zstd.
    window->SetZstdLevelUi(9);
    test::Await(window->OnUpdateClickedAsync());
    ASSERT_FALSE(ws.Log().isEmpty());
    EXPECT_EQ(ws.Log().first(), "cwd=" + spaced);
    EXPECT_EQ(ws.Runs(), QStringList{QStringLiteral("config set --zstd 9")});
    if (window) window->close();
    EXPECT_TRUE(test::WaitFinished(closed, 5000));
}

TEST(ConfigWindowTest, EnterAndEscapeDoNothing) {
    test::FakeWorkspace ws;
    ConfigWindowHarness h(ws.Path());
    h.Window->ShowEffectiveValues(Values{4, 8});
    h.Window->show();
    h.Window->activateWindow();
    // Focus arrives through the event loop after activation, so it is waited for.
    EXPECT_TRUE(WaitUntil([&] { return h.Slider()->hasFocus(); }));
    // A pending change makes the test sharper: if a key did trigger Update, kavel would run and
    // the log would show it. With nothing changed, Update would stay silent anyway.
    h.Slider()->setValue(9);
    // A plain QDialog closes on Escape and lets Enter press a default button, so both are tried
    // from the inputs and from a button.
    for (QWidget* target : std::initializer_list<QWidget*>{h.Slider(), h.Level(), h.Threads(),
                                                           Find<QPushButton>(h.Window, "OpenRootButton")}) {
        target->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) QTest::keyClick(target, key);
    }
    // The handlers are asynchronous, so a wrongly started one gets time to show its effect before
    // the checks.
    test::Settle(50);
    EXPECT_TRUE(h.Window->isVisible());
    // 0 is also the value of QDialog::Rejected, so it is the visibility check above that rules out
    // a close by Escape.
    EXPECT_EQ(h.Window->result(), 0);
    EXPECT_TRUE(ws.Runs().isEmpty());
    EXPECT_TRUE(h.Dialogs->Shown.empty());
    EXPECT_TRUE(h.Shell->Opened.isEmpty());
    // Push buttons in a QDialog are autoDefault unless told otherwise, and one such button would
    // be enough for Enter to press it.
    for (QPushButton* button : h.Window->findChildren<QPushButton*>()) {
        EXPECT_FALSE(button->autoDefault() || button->isDefault()) << button->objectName().toStdString();
    }

    Find<QPushButton>(h.Window, "CancelButton")->click();
    EXPECT_FALSE(h.Window->isVisible());
    EXPECT_EQ(h.Window->result(), QDialog::Rejected);
}

TEST(ConfigWindowTest, TheOpenButtonsCheckTheirPathsAndCreateTheDataFolder) {
    test::FakeWorkspace ws;
    ConfigWindowHarness h(ws.Path());
    h.Window->show();

    // No kavelignore.json: "Open failed" with the reason, and nothing is created.
    Find<QPushButton>(h.Window, "OpenIgnoreButton")->click();
    // click() returns before the handler is done, so the dialog is waited for.
    EXPECT_TRUE(WaitUntil([&] { return !h.Dialogs->Shown.empty(); }));
    EXPECT_EQ(h.Dialogs->LastTitle(), QStringLiteral("Open failed"));
    EXPECT_EQ(h.Dialogs->Last().Message, ws.Path() + "/kavelignore.json: No such file or directory");
    // Details may be absent or empty; both pass.
    EXPECT_FALSE(h.Dialogs->Last().Details.has_value() && !h.Dialogs->Last().Details->isEmpty());
    EXPECT_EQ(h.Dialogs->Last().Icon, MessageWindowIcon::Error);
    EXPECT_FALSE(QFileInfo::exists(ws.Path() + "/kavelignore.json"));
    EXPECT_TRUE(h.Shell->Opened.isEmpty());

    // Opening for writing creates the empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile(ws.Path() + "/kavelignore.json").open(QIODevice::WriteOnly);
    test::Await(h.Window->OnOpenIgnoreClickedAsync());
    test::Await(h.Window->OnOpenRootClickedAsync());
    const QString data = qEnvironmentVariable("XDG_DATA_HOME") + "/kavel";
    EXPECT_EQ(ConfigWindow::GetLocalDataFolderPath(), data);
    // The folder must be absent at this point, or its presence after the click would not show that
    // the button created it.
    ASSERT_FALSE(QFileInfo::exists(data));
    Find<QPushButton>(h.Window, "OpenLocalDataButton")->click();
    // The third entry comes from the click; the first two were awaited above.
    EXPECT_TRUE(WaitUntil([&] { return h.Shell->Opened.size() == 3; }));
    EXPECT_TRUE(QFileInfo(data).isDir());
    EXPECT_EQ(h.Shell->Opened, (QStringList{ws.Path() + "/kavelignore.json", ws.Path(), data}));
    // The one dialog is the earlier failure, so the three successful opens said nothing.
    EXPECT_EQ(h.Dialogs->Shown.size(), 1);

    // A data folder that cannot be made is said so, and nothing is opened.
    QDir(data).removeRecursively();
    // A plain file now occupies the folder's path, which makes creating the folder fail.
    QFile(data).open(QIODevice::WriteOnly);
    test::Await(h.Window->OnOpenLocalDataClickedAsync());
    EXPECT_EQ(h.Dialogs->LastTitle(), QStringLiteral("Open failed"));
    EXPECT_EQ(h.Dialogs->Last().Message, QStringLiteral("Failed to create the local data folder."));
    // The details begin with the path and a blank line; the text after them is not compared.
    EXPECT_TRUE(h.Dialogs->Last().Details.value_or(QString()).startsWith(data + "\n\n"));
    EXPECT_EQ(h.Shell->Opened.size(), 3);
}

TEST(ConfigWindowTest, IsAFixedDialogWithItsTitleAndTexts) {
    ConfigWindow window;
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Config Settings"));
    EXPECT_EQ(window.size(), QSize(720, 480));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    const struct {
        const char* name;
        const char* text;
        int width;
    } buttons[] = {{"OpenIgnoreButton", "Open kavelignore.json...", 200}, {"OpenRootButton", "Open root...", 200},
                   {"OpenLocalDataButton", "Open local data folder...", 200}, {"UpdateButton", "Update", 160},
                   {"CancelButton", "Cancel", 160}};
    for (const auto& c : buttons) {
        auto* button = Find<QPushButton>(&window, c.name);
        EXPECT_EQ(button->text(), QString::fromLatin1(c.text));
        EXPECT_EQ(button->width(), c.width) << c.name;
    }
    EXPECT_EQ(Find<NumberBox>(&window, "ZstdUpDown")->width(), 140);
    EXPECT_EQ(Find<NumberBox>(&window, "ParallelUpDown")->maximum(), 999);
    EXPECT_EQ(Find<QSlider>(&window, "ZstdSlider")->maximum(), 22);
}

// ---- End to end, with the real kavel

class ConfigWindowEndToEndTest : public test::GuiWorkspaceFixture {
protected:
    QString ConfigPath() const { return Ws() + "/.kavel/config.json"; }
    // A file that cannot be opened reads as empty bytes, which differ from the {} compared below,
    // so a missing file does not pass as unchanged.
    QByteArray ConfigBytes() const {
        QFile file(ConfigPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void WriteConfig(const QByteArray& bytes) const {
        QFile file(ConfigPath());
        // A fatal assertion in a helper leaves the helper, not the calling test, which goes on
        // with the failure recorded.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // Text that is not valid JSON yields an empty object, whose missing keys read as 0 through
    // toInt().
    QJsonObject Config() const { return QJsonDocument::fromJson(ConfigBytes()).object(); }
    // Opens the window as the main window's menu does: the values in effect, read by the action.
    void Open(ConfigWindowHarness& h) {
        // The action supplies the values in effect, which can differ from the file: defaults fill
        // missing keys and the processor count limits the parallelism.
        const std::optional<Values> values = test::Await(h.Action->TryReadEffectiveAsync(nullptr, Ws()));
        ASSERT_TRUE(values.has_value());
        h.Window->ShowEffectiveValues(*values);
        h.Window->show();
    }
};

TEST_F(ConfigWindowEndToEndTest, AnUnchangedUpdateLeavesTheFileAsItWasAndAChangeIsStored) {
    // With no keys stored, the window shows the defaults.
    WriteConfig("{}");
    ConfigWindowHarness h(Ws());
    Open(h);
    EXPECT_EQ(h.Level()->Value(), 4);
    // A machine with 4 processors shows 4, one with 16 shows 8.
    EXPECT_EQ(h.Threads()->Value(), std::min(posix::ProcessorCount(), 8));
    h.Update();
    // The bytes are compared, so rewriting the file with equivalent JSON or spelled-out defaults
    // would fail too.
    EXPECT_EQ(ConfigBytes(), QByteArray("{}"));
    EXPECT_TRUE(h.Dialogs->Shown.empty());

    // A parallelism other than the one shown (the core count, up to 8): a fixed 2 was no change on
    // a machine of two cores.
    const int parallel = h.Threads()->Value().value_or(1) + 1;
    h.Slider()->setValue(5);
    // With 2 shown this sets 3, with 8 shown it sets 9, so it is a change on any machine.
    h.Window->SetParallelUi(parallel);
    h.Update();
    EXPECT_EQ(h.Dialogs->LastTitle(), QStringLiteral("Config updated"));
    EXPECT_EQ(Config().value(QStringLiteral("zstdLevel")).toInt(), 5);
    EXPECT_EQ(Config().value(QStringLiteral("defaultParallelism")).toInt(), parallel);
}

TEST_F(ConfigWindowEndToEndTest, ChangingOnlyTheLevelKeepsAParallelismAboveTheCoreCount) {
    WriteConfig("{\"zstdLevel\": 3, \"defaultParallelism\": 16}");
    ConfigWindowHarness h(Ws());
    Open(h);
    // With 8 processors the window shows 8 although 16 is stored.
    EXPECT_EQ(h.Threads()->Value(), std::min(posix::ProcessorCount(), 16));
    h.Slider()->setValue(9);
    h.Update();
    EXPECT_EQ(h.Dialogs->LastTitle(), QStringLiteral("Config updated"));
    // The command names no --parallel. Sending the displayed 8 along would have replaced the
    // stored 16, which the last check guards.
    EXPECT_EQ(h.Dialogs->Last().Details, QStringLiteral("Command:\nkavel config set --zstd 9"));
    EXPECT_EQ(Config().value(QStringLiteral("zstdLevel")).toInt(), 9);
    EXPECT_EQ(Config().value(QStringLiteral("defaultParallelism")).toInt(), 16);
}

TEST_F(ConfigWindowEndToEndTest, TheOpenerShowsTheReadValuesModally) {
    QWidget owner;
    owner.show();
    WorkspaceWindowOpener opener;
    auto action = std::make_shared<WorkspaceConfigAction>(std::make_shared<CommandService>(2000));
    // The opener is handed 7 and 3 directly, so the window has to show these and not values from
    // the workspace's file.
    QFuture<void> closed = opener.OpenConfigWindowAsync(&owner, action, Ws(), Values{7, 3});
    auto* window = owner.findChild<ConfigWindow*>();
    ASSERT_NE(window, nullptr);
    // Window modality blocks the owner, not the other windows of the application.
    EXPECT_EQ(window->windowModality(), Qt::WindowModal);
    EXPECT_EQ(window->WorkspacePath(), Ws());
    EXPECT_EQ(Find<NumberBox>(window, "ZstdUpDown")->Value(), 7);
    EXPECT_EQ(Find<QSlider>(window, "ZstdSlider")->value(), 7);
    EXPECT_EQ(Find<NumberBox>(window, "ParallelUpDown")->Value(), 3);
    // The future stays pending while the window is open, and closing it through Cancel is what
    // finishes it.
    EXPECT_FALSE(closed.isFinished());
    Find<QPushButton>(window, "CancelButton")->click();
    EXPECT_TRUE(test::WaitFinished(closed, 5000));

    // Without an owner the window is shown on its own and not waited for.
    QFuture<void> unowned = opener.OpenConfigWindowAsync(nullptr, action, Ws(), Values{4, 2});
    EXPECT_TRUE(unowned.isFinished());
    // With no owner to search, the window is looked for among the top-level widgets. The cast
    // skips other types, and the visibility test skips a window that is already closed.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* config = qobject_cast<ConfigWindow*>(top); config && config->isVisible()) config->close();
    }
}

} // namespace
} // namespace kavel::gui
