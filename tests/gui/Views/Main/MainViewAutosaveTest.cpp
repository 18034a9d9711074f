// The autosave strip of the main view: the switch and the stored settings, a fired tick end to end
// with the real kavel, the readouts, the countdown and the settings panel; with the fake kavel, the
// readouts of a tick's outcomes and the ticks dropped while a window holds the view's exclusive run.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QPromise>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QHelpEvent>
#include <QPainter>
#include <QTimer>
#include <QToolTip>
#include <map>
#include <string>

#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/AutosaveLogService.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/Interaction/MainViewCommands.h"
#include "gui/Views/Main/MainViewAutosave.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "gui/WorkspaceWindowOpener.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/support/ShownToolTip.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// Runs the main view against the real kavel in a temporary workspace. The application state comes
// from ServiceFactory and is not owned by the fixture, so the workspace path is cleared both
// before and after a test.
class MainViewAutosaveTest : public GuiWorkspaceFixture {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        State()->SetWorkspacePath(QString(), false);
        State()->SetSpaceName(QStringLiteral("main"), false);
    }
    void TearDown() override {
        // The fixture keeps no pointer to a message window that a test raised, so it is looked for
        // among the application's top-level widgets.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<MessageWindow*>(w)) w->deleteLater();
        }
        m_window.reset();
        QCoreApplication::processEvents();
        State()->SetWorkspacePath(QString(), false);
        GuiWorkspaceFixture::TearDown();
    }
    static AppStateService* State() { return ServiceFactory::State(); }
    // The window is shown before the path is set, so the view meets the workspace as a change of
    // state. The returned view is valid until m_window is reset.
    MainView* Open(const QString& workspace) {
        m_window = std::make_unique<MainWindow>(new MainView(NewMainComposition()));
        m_window->show();
        State()->SetWorkspacePath(workspace, true);
        return View();
    }
    MainView* View() const { return m_window->View(); }
    MainViewAutosave& Autosave() const { return View()->Autosave(); }
    QAbstractButton* Toggle() const { return Find<QAbstractButton>(View(), "AutosaveToggle"); }
    QLabel* SaveText() const { return Find<QLabel>(View(), "AutosaveSaveStatusText"); }
    QLabel* NoteText() const { return Find<QLabel>(View(), "AutosaveNoteStatusText"); }
    QString SettingsPath(const QString& root) const { return root + "/.kavel/autosave_setting.json"; }
    // Asks kavel itself and not the view, so it shows what was really stored. Output that is not
    // JSON counts as 0.
    int HistoryCount() const {
        return QJsonDocument::fromJson(QByteArray::fromStdString(Kavel({"history", "list", "--json"}).out))
            .object()["items"].toArray().size();
    }
    // The last word of a readout: "Saved 07:05" gives "07:05".
    static QString Hhmm(const QString& text) { return text.section(' ', -1); }

    std::unique_ptr<MainWindow> m_window;
};

TEST_F(MainViewAutosaveTest, SwitchingOnStoresTheSettingsOnlyInAWorkspace) {
    Open(Ws());
    Toggle()->click();
    // Nothing is waited for here: the click must have switched the control and written the file by
    // the time it returns.
    ASSERT_TRUE(Toggle()->isChecked());
    QFile file(SettingsPath(Ws()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object()["autosave"].toObject();
    // The whole object is compared, so an additional or a lost key fails as well as a wrong value.
    EXPECT_EQ(stored, QJsonObject({{"enabled", true},
                                   {"intervalMinutes", 1},
                                   {"autoNoteEnabled", true},
                                   {"scanMode", "default"},
                                   {"detail", "standard"}}));
    EXPECT_NE(Autosave().AutosaveTimer(), nullptr);
    EXPECT_TRUE(Find<QWidget>(View(), "AutosaveCountdownRing")->isVisible());
    EXPECT_TRUE(Autosave().CurrentArc().has_value());

    // A workspace change stops the timer and hides the ring; the stored choice stays.
    kavel::test::TempDir plain;
    State()->SetWorkspacePath(QString::fromStdString(plain.Path()), true);
    // A null timer is how the view tells that autosave is stopped; it follows the change of
    // workspace with a delay, so it is waited for.
    ASSERT_TRUE(WaitUntil([&] { return Autosave().AutosaveTimer() == nullptr; }));
    EXPECT_FALSE(Toggle()->isChecked());
    EXPECT_FALSE(Find<QWidget>(View(), "AutosaveCountdownRing")->isVisible());

    // Without .kavel the switch springs back and nothing is written.
    Toggle()->click();
    EXPECT_FALSE(Toggle()->isChecked());
    EXPECT_FALSE(QFileInfo::exists(SettingsPath(QString::fromStdString(plain.Path()))));
    // Refusing the switch must not create .kavel as a side effect either, since that folder is
    // what marks a workspace here.
    EXPECT_FALSE(QDir(QString::fromStdString(plain.Path())).exists(".kavel"));

    // Back in the workspace its stored settings start autosave again.
    State()->SetWorkspacePath(Ws(), true);
    // No click is involved this time: the timer can only come from the settings file written at
    // the start.
    ASSERT_TRUE(WaitUntil([&] { return Autosave().AutosaveTimer() != nullptr; }));
    EXPECT_TRUE(Toggle()->isChecked());
}

TEST_F(MainViewAutosaveTest, AFailedSettingsWriteIsShownAndTheSwitchKeepsTheStoredState) {
    Open(Ws());
    // A folder sits at the name of the temporary file, so it cannot be opened for writing, not
    // even by a user who may write everywhere.
    ASSERT_TRUE(QDir().mkpath(Ws() + "/.kavel/autosave_setting.json.tmp"));
    Toggle()->click();
    EXPECT_FALSE(Toggle()->isChecked());
    EXPECT_EQ(Autosave().AutosaveTimer(), nullptr);
    MessageWindow* message = nullptr;
    // The message comes up on its own time, so the top-level widgets are searched again until a
    // visible one is found.
    ASSERT_TRUE(WaitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* m = qobject_cast<MessageWindow*>(w); m && m->isVisible()) message = m;
        }
        return message != nullptr;
    }));
    EXPECT_EQ(message->windowTitle(), QString("Autosave settings"));
    // Joins the text of all labels, so the check does not depend on which label carries the
    // sentence.
    const QString texts = [&] {
        QString all;
        for (QLabel* label : message->findChildren<QLabel*>()) all += label->text() + "\n";
        return all;
    }();
    EXPECT_TRUE(texts.contains("The autosave settings could not be saved.")) << texts.toStdString();
}

TEST_F(MainViewAutosaveTest, AFiredTickSavesNotesAndReloadsKeepingTheSelection) {
    Put("a.txt", "one");
    SaveOk();
    Put("a.txt", "two");
    SaveOk();
    Open(Ws());
    ASSERT_TRUE(WaitUntil([&] { return View()->Rows()->size() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return View()->PrimaryIndex() == 0; }));
    // The older of the two rows is selected on purpose. The new snapshot goes on top and moves it
    // from index 1 to 2, so a reload that kept the index would select the wrong snapshot.
    View()->JumpToSnapshotIndex(1);
    const QString selected = View()->Rows()->at(1).SnapshotId();
    ASSERT_TRUE(WaitUntil([&] { return View()->PrimaryIndex() == 1; }));
    Toggle()->click();
    ASSERT_TRUE(Toggle()->isChecked());

    Put("a.txt", "three, changed");
    // Calls the timer's handler directly and does not wait out the interval of one minute. The
    // long limit leaves room for the real save and the note.
    ASSERT_TRUE(WaitFinished(Autosave().OnAutosaveTimerTick(), 60000));
    EXPECT_EQ(HistoryCount(), 3);
    EXPECT_TRUE(SaveText()->isVisible());
    EXPECT_EQ(SaveText()->text().section(' ', 0, 0), QString("Saved"));
    EXPECT_EQ(NoteText()->text().section(' ', 0, 0), QString("Noted"));
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d$").match(Hhmm(SaveText()->text())).hasMatch());
    // Both readouts of one tick carry the same time.
    EXPECT_EQ(Hhmm(NoteText()->text()), Hhmm(SaveText()->text()));
    // The reload goes on after the tick's future has finished. The index is checked for -1 before
    // it is used, since the selection may be empty in between.
    ASSERT_TRUE(WaitUntil([&] {
        return View()->Rows()->size() == 3 && View()->PrimaryIndex() >= 0 &&
               View()->Rows()->at(View()->PrimaryIndex()).SnapshotId() == selected;
    })) << "primary row " << View()->PrimaryIndex();
    const std::string note = Kavel({"note", "main", "@0", "show"}).out;
    EXPECT_NE(note.find("<!-- kavel autonote begin -->"), std::string::npos) << note;
    EXPECT_NE(note.find("a.txt"), std::string::npos) << note;

    // Nothing changed: no snapshot, "No changes".
    ASSERT_TRUE(WaitFinished(Autosave().OnAutosaveTimerTick(), 60000));
    // The tick ran, but the count stays at 3 because a save without changes adds no snapshot.
    EXPECT_EQ(HistoryCount(), 3);
    EXPECT_EQ(SaveText()->text().section(' ', 0, 1), QString("No changes"));
}

TEST_F(MainViewAutosaveTest, ReadoutsFallBackToTheirColourWhenTheThemeLacksTheBrush) {
    Open(Ws());
    Theme& theme = Theme::Instance();
    const QString key = Theme::BrushColorKey("KavelStatusSuccessBrush");
    // The theme is shared by the whole process, so its colour and whether it had one at all are
    // remembered and put back at the end.
    const bool had = theme.hasColor(key);
    const QColor kept = theme.color(key);
    // A colour unlike the built-in one proves that the theme is asked first.
    theme.setColor(key, QColor("#123456"));
    Autosave().SetAutosaveSaveStatus(2, QDateTime(QDate(2026, 1, 2), QTime(9, 7)));
    EXPECT_EQ(SaveText()->text(), QString("Saved 09:07"));
    EXPECT_EQ(SaveText()->property("kavelForeground").value<QColor>(), QColor("#123456"));
    theme.removeColor(key);
    // The status is set again after the removal so that the colour is looked up anew; now the
    // fallback for "Saved" must come out.
    Autosave().SetAutosaveSaveStatus(2, QDateTime(QDate(2026, 1, 2), QTime(9, 7)));
    EXPECT_EQ(SaveText()->property("kavelForeground").value<QColor>(), QColor("#5DAE76"));
    // When the theme had no such colour, leaving it removed is the right way to restore it.
    if (had) theme.setColor(key, kept);
    Autosave().HideAutosaveSaveStatus();
    EXPECT_FALSE(SaveText()->isVisible());
}

// The offset runs from -6 when shut to 0 when open. Opening makes the panel visible before the
// slide starts, so the movement can be seen.
TEST_F(MainViewAutosaveTest, TheSettingsPanelSlidesOpenAndShut) {
    Open(Ws());
    QWidget* panel = Find<QWidget>(View(), "AutosaveSettingsPanel");
    EXPECT_FALSE(panel->isVisible());
    auto open = Autosave().AnimateAutosaveSettingsPanelAsync(true);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(Autosave().SettingsPanelOffset(), -6);
    ASSERT_TRUE(WaitFinished(open, 5000));
    EXPECT_EQ(Autosave().SettingsPanelOffset(), 0);
    // A slide replaced half-way ends at once; the later one decides.
    auto shut = Autosave().AnimateAutosaveSettingsPanelAsync(false);
    // Takes over while the closing slide is still running. The future of that slide must still
    // finish, or its waiter would hang, and its end must not hide the panel again.
    Autosave().SetAutosaveSettingsPanelVisible(true);
    ASSERT_TRUE(WaitFinished(shut, 5000));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(Autosave().SettingsPanelOffset(), 0);
    ASSERT_TRUE(WaitFinished(Autosave().AnimateAutosaveSettingsPanelAsync(false), 5000));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(Autosave().SettingsPanelOffset(), -6);
}

// The windows that hold the exclusive run while open, as modal dialogs that stay until closed.
class ModalStubWindows final : public WorkspaceWindowOpener {
public:
    // Turns null by itself when the dialog is deleted, which WA_DeleteOnClose does once it has
    // been closed.
    QPointer<QDialog> Open;
    QFuture<void> OpenSpaceWindowAsync(QWidget* owner, QString, std::shared_ptr<WorkspaceEditSpaceAction>) override {
        return Show(owner);
    }
    QFuture<void> OpenGcWindowAsync(QWidget* owner, std::shared_ptr<WorkspaceGcAction>, QString) override {
        return Show(owner);
    }
    QFuture<void> OpenDeleteSnapshotsWindowAsync(QWidget* owner, QString, QString) override { return Show(owner); }

private:
    // Returns at once, since open() does not block, and hands out a future that finishes with the
    // dialog. The promise is shared because the connected lambda has to keep it alive after this
    // function returns. If the dialog is deleted without finishing, the promise goes with the
    // connection and the future is cancelled.
    QFuture<void> Show(QWidget* owner) {
        auto* dialog = new QDialog(owner);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setModal(true);
        auto closed = std::make_shared<QPromise<void>>();
        closed->start();
        QObject::connect(dialog, &QDialog::finished, dialog, [closed] { closed->finish(); });
        dialog->open();
        Open = dialog;
        return closed->future();
    }
};

// The same view over a fake kavel, whose exit code and error output are set through environment
// variables, and with stub windows in place of the real ones. Every test starts with autosave
// switched on and the timer running.
class MainViewAutosaveFakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        ServiceFactory::State()->SetSpaceName(QStringLiteral("main"), false);
        // The view shares the stub with the fixture, which can therefore see and close the dialog
        // that the view opened.
        m_window = std::make_unique<MainWindow>(new MainView(NewMainComposition(), nullptr, m_windows));
        m_window->show();
        ServiceFactory::State()->SetWorkspacePath(m_ws.Path(), true);
        Find<QAbstractButton>(View(), "AutosaveToggle")->click();
        ASSERT_NE(View()->Autosave().AutosaveTimer(), nullptr);
    }
    void TearDown() override {
        // A test that stopped at a failed assertion can leave its dialog open; it is deleted
        // before the window goes.
        if (m_windows->Open) delete m_windows->Open.data();
        m_window.reset();
        QCoreApplication::processEvents();
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
    }
    MainView* View() const { return m_window->View(); }
    QString SaveText() const { return Find<QLabel>(View(), "AutosaveSaveStatusText")->text(); }
    QString NoteText() const { return Find<QLabel>(View(), "AutosaveNoteStatusText")->text(); }
    // A log that does not exist reads as empty, so a test can compare with an empty string without
    // creating the file.
    static QString AutosaveLog() {
        QFile file(AutosaveLogService::GetLogPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Runs one tick to its end, with no timer involved; false means that it did not finish in 30
    // seconds.
    bool Tick() { return WaitFinished(View()->Autosave().OnAutosaveTimerTick(), 30000); }
    // Each readout shown is whole, inside the strip's block, whichever line it takes.
    void ExpectReadoutsShownWhole() const {
        QWidget* block = Find<QWidget>(View(), "AutosaveBlock");
        for (const char* name : {"AutosaveSaveStatusText", "AutosaveNoteStatusText"}) {
            auto* text = Find<QLabel>(View(), name);
            if (!text->isVisible()) continue;
            // A label narrower than its size hint would cut its text.
            EXPECT_GE(text->width(), text->sizeHint().width()) << name << ": " << text->text().toStdString();
            // The label's rectangle is brought into the block's coordinates first, since the label
            // may sit in a nested widget.
            EXPECT_TRUE(block->rect().contains(QRect(text->mapTo(block, QPoint()), text->size()))) << name;
        }
    }

    test::FakeWorkspace m_ws;
    std::shared_ptr<ModalStubWindows> m_windows = std::make_shared<ModalStubWindows>();
    std::unique_ptr<MainWindow> m_window;
};

TEST_F(MainViewAutosaveFakeTest, ReadoutsShowTheOutcomeOfATick) {
    // The fake makes no snapshot, so the newest id never changes.
    struct Case {
        const char* exit;
        bool autoNote;
        const char* save;
        const char* note;
    } cases[] = {
        {"0", true, "No changes", "Skipped"},
        {"0", false, "No changes", "Off"},
        {"2", true, "Failed", "Skipped"},
    };
    const QRegularExpression hhmm("^\\d\\d:\\d\\d$");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.exit) + (c.autoNote ? " note on" : " note off"));
        // The log is removed in each round so that the check for the exit code sees only the entry
        // of this tick.
        QFile::remove(AutosaveLogService::GetLogPath());
        m_ws.Env().Set("FAKE_KAVEL_EXIT", c.exit);
        Find<QAbstractButton>(View(), "AutosaveNoteToggle")->setChecked(c.autoNote);
        ASSERT_TRUE(Tick());
        // Takes everything but the last word, so "No changes 07:05" gives "No changes".
        EXPECT_EQ(SaveText().section(' ', 0, -2), QString(c.save));
        // A save that made no snapshot leaves nothing to annotate: with notes on that reads
        // "Skipped", with notes off it reads "Off", whatever the save did.
        EXPECT_EQ(NoteText().section(' ', 0, -2), QString(c.note));
        EXPECT_TRUE(hhmm.match(SaveText().section(' ', -1)).hasMatch()) << SaveText().toStdString();
        EXPECT_EQ(AutosaveLog().contains("ExitCode: 2"), QString(c.exit) == "2") << AutosaveLog().toStdString();
    }
    // One run for each of the three cases, all alike: the note switch does not change the command,
    // and no further kavel run is made for a note.
    EXPECT_EQ(m_ws.Runs(), QStringList(3, "autosave -m Auto save --space main"));
}

// "Failed hh:mm" says why in its tool tip: the last line kavel wrote, cut to its first sentence
// (a repeated sentence is said once), as plain text; the next outcome takes it away.
TEST_F(MainViewAutosaveFakeTest, AFailedSaveTellsItsLastLineInTheToolTip) {
    QString repeated;
    // The last line holds this sentence 1500 times, about 90,000 characters. The dot inside
    // plan.txt must not end the sentence, and the tags must appear as typed.
    for (int i = 0; i < 1500; ++i) repeated += QStringLiteral("Could not read '<b>notes</b>/plan.txt' (Input/output error). ");
    // The earlier line has sentences of its own, which must not be picked, since only the last
    // line counts.
    m_ws.Env().Set("FAKE_KAVEL_STDERR", QStringLiteral("Saving (CAS). scanning.\n") + repeated + QStringLiteral("\n"));
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "1");
    ASSERT_TRUE(Tick());
    auto* save = Find<QLabel>(View(), "AutosaveSaveStatusText");
    EXPECT_TRUE(save->text().startsWith(QStringLiteral("Failed ")));
    EXPECT_EQ(save->toolTip(),
              KavelToolTipFactory::CreateText(QStringLiteral("Could not read '<b>notes</b>/plan.txt' (Input/output error).")));

    // A line without a sentence end longer than 200 characters is cut.
    m_ws.Env().Set("FAKE_KAVEL_STDERR", QString(300, QLatin1Char('x')));
    ASSERT_TRUE(Tick());
    // 197 characters and three dots make up the limit of 200.
    EXPECT_EQ(save->toolTip(), KavelToolTipFactory::CreateText(QString(197, QLatin1Char('x')) + QStringLiteral("...")));

    // Both variables are reset, because values set for one tick stay in force for the next.
    m_ws.Env().Set("FAKE_KAVEL_STDERR", QString());
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "0");
    ASSERT_TRUE(Tick());
    EXPECT_TRUE(save->text().startsWith(QStringLiteral("No changes ")));
    EXPECT_TRUE(save->toolTip().isEmpty());
}

// While one of these windows is open the view's gate is taken. A tick that comes then must not
// start kavel, wait for the gate or touch the readouts; it is dropped, and the timer goes on.
TEST_F(MainViewAutosaveFakeTest, TicksAreDroppedWhileAWindowHoldsTheExclusiveRun) {
    for (const char* opener : {"MenuEditSpace", "MenuWorkspaceGC", "CtxDeleteMultiple"}) {
        SCOPED_TRACE(opener);
        // The record of runs starts empty for each window, so the counts below belong to this
        // round alone.
        QFile::remove(m_ws.LogPath());
        Find<QAction>(View(), opener)->trigger();
        ASSERT_TRUE(WaitUntil([&] { return m_windows->Open && m_windows->Open->isVisible(); }));
        EXPECT_TRUE(View()->Commands().Gate().IsTaken());
        // Holding the gate for a window is not shown as being busy: the overlay stays away.
        EXPECT_FALSE(Find<QWidget>(View(), "BusyOverlay")->isVisible());

        // A dropped tick leaves the readouts as they were.
        const QString before = SaveText();
        const bool shown = Find<QLabel>(View(), "AutosaveSaveStatusText")->isVisible();
        ASSERT_TRUE(Tick());
        EXPECT_EQ(m_ws.Runs(), QStringList());
        // The log is not removed between the rounds, so from the second round on this also expects
        // that the successful tick before wrote nothing to it.
        EXPECT_EQ(AutosaveLog(), QString());
        EXPECT_EQ(SaveText(), before);
        EXPECT_EQ(Find<QLabel>(View(), "AutosaveSaveStatusText")->isVisible(), shown);
        EXPECT_NE(View()->Autosave().AutosaveTimer(), nullptr);

        // The first tick after the window closed runs.
        m_windows->Open->reject();
        // Closing the dialog only finishes its future; the gate is released in response to that,
        // so the next tick has to wait until it is free.
        ASSERT_TRUE(WaitUntil([&] { return !View()->Commands().Gate().IsTaken(); }));
        ASSERT_TRUE(Tick());
        // Exactly one run: the dropped tick was not kept and made up for later.
        EXPECT_EQ(m_ws.Runs(), QStringList{"autosave -m Auto save --space main"});
        EXPECT_EQ(SaveText().section(' ', 0, 1), QString("No changes"));
    }
}

TEST_F(MainViewAutosaveFakeTest, ReadoutsShareTheSwitchLineOnlyWhenTheyFit) {
    const QDateTime at(QDate(2026, 1, 2), QTime(10, 59));
    View()->Autosave().SetAutosaveSaveStatus(2, at);
    View()->Autosave().SetAutosaveNoteStatus(3, at);
    QWidget* group = Find<QWidget>(View(), "AutosaveStatusGroup");
    QWidget* strip = Find<QWidget>(View(), "AutosaveStrip");
    // The return to 1600 shows that the readouts also move back beside the switch, not only away
    // from it.
    for (const int width : {1600, 800, 1600}) {
        SCOPED_TRACE(width);
        m_window->resize(width, 690);
        // Lets the layout settle before the positions are read.
        Settle(50);
        // indexOf gives -1 when the group is not in the strip's own layout, which is the case once
        // it has moved to another line.
        const bool beside = strip->findChild<QLayout*>("AutosaveStripLayout")->indexOf(group) >= 0;
        EXPECT_EQ(beside, width == 1600);
        EXPECT_TRUE(group->isVisible());
        ExpectReadoutsShownWhole();
    }
    View()->Autosave().HideAutosaveSaveStatus();
    View()->Autosave().HideAutosaveNoteStatus();
    // With both readouts hidden the group goes too.
    EXPECT_FALSE(group->isVisible());
}

// A failed tick's readout, hovered as the pointer hovers it (the widget under the pointer gets the
// event): its tool tip comes up with why, for a run the out-of-memory killer ended, a full disk
// and the lock held by another kavel. scripts/screenshots writes the strip with the tip.
class AutosaveFailureToolTipTest : public MainViewAutosaveFakeTest, public ::testing::WithParamInterface<AppThemeMode> {
protected:
    // The theme is applied before the base class builds the window, so the window is created in
    // that theme.
    void SetUp() override {
        ApplyMode(GetParam());
        MainViewAutosaveFakeTest::SetUp();
    }
    void TearDown() override {
        MainViewAutosaveFakeTest::TearDown();
        // Dark is put back only after the window has gone.
        ApplyMode(AppThemeMode::Dark);
    }
};

TEST_P(AutosaveFailureToolTipTest, AFailedTickShowsWhyWhenHovered) {
    const QString cas = m_ws.Path() + "/.kavel/store/cas/4f/4f2a";
    const QString lock = m_ws.Path() + "/.kavel/.lock";
    // Where the run was killed, the output holds no reason, so the tip names the command and the
    // signal. With a full disk the last line is the reason. With the lock held, the closing
    // "Lock:" line is passed over for the sentence before it.
    const struct {
        const char* name;
        std::map<std::string, QString> env;
        QString tip;
    } cases[] = {
        {"killed", {{"FAKE_KAVEL_SIGNAL", "9"}, {"FAKE_KAVEL_STDERR", "Saving (CAS). scanning.  done 1  found 52\\n"}},
         "'kavel autosave' ended by signal 9 (killed)."},
        {"full-disk",
         {{"FAKE_KAVEL_EXIT", "1"},
          {"FAKE_KAVEL_STDERR", "Saving (CAS). scanning.\\n\\nError:\\nThe disk is full while saving 'notes/plan.txt' ('" +
                                    cas + "').\\n"}},
         "The disk is full while saving 'notes/plan.txt' ('" + cas + "')."},
        {"lock-held",
         {{"FAKE_KAVEL_EXIT", "3"},
          {"FAKE_KAVEL_STDERR", "Another Kavel process is already running for this repository.\\nLock: " + lock + "\\n"}},
         "Another Kavel process is already running for this repository."},
    };
    QLabel* save = Find<QLabel>(View(), "AutosaveSaveStatusText");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.env) m_ws.Env().Set(name.c_str(), value);
        ASSERT_TRUE(Tick());
        Settle(50);  // the strip's layout takes the new readouts
        EXPECT_TRUE(save->text().startsWith(QStringLiteral("Failed "))) << save->text().toStdString();
        ASSERT_TRUE(save->isVisible());
        ExpectReadoutsShownWhole();  // "Failed" and "Skipped", in the theme's font
        // The widget is looked up by position and not taken to be the label, so anything lying
        // over the readout would receive the event and fail the test.
        const QPoint at = save->mapTo(m_window.get(), save->rect().center());
        QWidget* under = m_window->childAt(at);
        ASSERT_NE(under, nullptr);
        // Clears a tip left from before, so that a visible one can only come from this hover.
        QToolTip::hideText();
        // The event needs the point twice: in the coordinates of the widget that receives it, and
        // on the screen, where the tip is placed.
        QHelpEvent hover(QEvent::ToolTip, under->mapFrom(m_window.get(), at), m_window->mapToGlobal(at));
        QCoreApplication::sendEvent(under, &hover);
        ASSERT_TRUE(QToolTip::isVisible()) << "no tip over " << under->objectName().toStdString();
        EXPECT_EQ(DrawToolTip(QToolTip::text()).Text, c.tip);
        QWidget* tip = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // Qt offers no access to the tip's widget, so it is found by the name of its internal
            // class.
            if (widget->inherits("QTipLabel") && widget->isVisible()) tip = widget;
        }
        ASSERT_NE(tip, nullptr);
        // The tip is a window of its own and is missing from a grab of the main window, so it is
        // painted in at its place.
        QImage shot = Grab(m_window.get());
        {
            // The inner block ends the painter before the image is saved.
            QPainter painter(&shot);
            painter.drawImage(m_window->mapFromGlobal(tip->pos()), Grab(tip));
        }
        SaveScreenshot(shot, QStringLiteral("autosave-failed-tip-") + QLatin1String(c.name));
        QToolTip::hideText();
        // Emptied after each case, or the signal of the first would also end the runs that follow.
        for (const auto& entry : c.env) m_ws.Env().Set(entry.first.c_str(), QString());
    }
}

INSTANTIATE_TEST_SUITE_P(BothThemes, AutosaveFailureToolTipTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

}  // namespace
}  // namespace kavel::gui::test
