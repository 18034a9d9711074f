// The space manager's action: the space list read from the workspace's folders, the four
// `kavel space` changes, their input and readiness checks and how failures are reported.
#include <gtest/gtest.h>

#include <QDir>

#include "gui/Actions/WorkspaceEditSpaceAction.h"
#include "gui/Commands/CommandService.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui {

// Runs the space action against a fake kavel, and at the end a real one, with dialogs that record
// what they are asked to show. A test prepares folders, files or the fake's environment, waits for
// one action call at a time, then compares the result, the commands that ran and the messages. A
// null Owner leaves the return value as the only sign of a failure. Runs and messages pile up
// within a test, so order matters where they are indexed. This printer sits outside the unnamed
// namespace because gtest finds it by argument-dependent lookup in the namespace of SpaceSnapshot.
void PrintTo(const WorkspaceEditSpaceAction::SpaceSnapshot& space, std::ostream* os) {
    *os << space.ToString().toStdString();
}

namespace {

using test::Await;
using Space = WorkspaceEditSpaceAction::SpaceSnapshot;

// A failed ASSERT_TRUE leaves only this helper, not the calling test, and is allowed here because
// the function returns void. Truncate drops older, longer content, and the file closes on return,
// so the next listing reads exactly these bytes.
void WriteText(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class EditSpaceActionTest : public ::testing::Test {
protected:
    // The owner must be set for failures to be shown, and the snapshots folder must exist or each
    // operation stops at the workspace check with 'Workspace corrupted'.
    void SetUp() override {
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        m_action->UseSeams({m_dialogs, nullptr, nullptr});
        QDir().mkpath(Snapshots());
    }
    void TearDown() override {
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }
    QString Snapshots() const { return m_ws.Path() + "/.kavel/snapshots"; }
    void Folders(std::initializer_list<const char*> names) const {
        for (const char* name : names) QDir().mkpath(Snapshots() + "/" + name);
    }
    // An optional, so a refused or cancelled listing (nullopt) stays distinct from a list with no
    // rows.
    std::optional<QList<Space>> List(CancellationToken token = {}) {
        return Await(m_action->TryListAsync(nullptr, m_ws.Path(), token));
    }
    // Runs each of the four changes with the given names (create and use take the first).
    QList<bool> RunAll(const QString& first, const QString& second) {
        const QString ws = m_ws.Path();
        // The braces evaluate left to right and each Await finishes before the next call starts,
        // so commands and messages come in the order create, use, rename, delete. A false result
        // does not stop the later calls.
        return {Await(m_action->TryCreateAsync(nullptr, ws, first)), Await(m_action->TryUseAsync(nullptr, ws, first)),
                Await(m_action->TryRenameAsync(nullptr, ws, first, second)),
                Await(m_action->TryDeleteAsync(nullptr, ws, first))};
    }
    QStringList Titles() const {
        QStringList titles;
        for (const MessageWindowOptions& shown : m_dialogs->Shown) titles << shown.Title.value_or(QString());
        return titles;
    }

    QWidget m_owner;
    test::FakeWorkspace m_ws;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    // Shared with the action so that a test can occupy the runner itself and see the action
    // refused.
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
    // Must stay below m_runner: its initializer copies that pointer, which would otherwise not be
    // set yet.
    std::shared_ptr<WorkspaceEditSpaceAction> m_action = std::make_shared<WorkspaceEditSpaceAction>(m_runner);
};

TEST_F(EditSpaceActionTest, ListsFoldersAndTheCurrentSpaceInTheSpaceBoxOrder) {
    // The names need a case-sensitive file system: 'Ab' and 'ab' are two folders, and the folder
    // 'CURRENT' lives beside the file 'current'.
    Folders({"beta", "alpha", "CURRENT", "a_b", "ab", "Ab"});
    // The byte order mark, the spaces and the CR LF must be stripped to give 'gamma', which has no
    // folder and is listed all the same.
    WriteText(Snapshots() + "/current", "\xEF\xBB\xBF  gamma \r\n");
    WriteText(Snapshots() + "/stray-file", "not a space");
    // By upper-case form ("AB" < "ALPHA" < "A_B"), then ordinal.
    const QList<Space> expected{{"Ab", false},   {"ab", false},      {"alpha", false}, {"a_b", false},
                                {"beta", false}, {"CURRENT", false}, {"gamma", true}};
    // 'Ab' and 'ab' tie as 'AB', so the ordinal step puts 'A' (0x41) before 'a' (0x61). In upper
    // case '_' (0x5F) follows 'L' (0x4C), hence 'alpha' before 'a_b'.
    EXPECT_EQ(List(), expected);
    // The same without an owner window: nothing is shown either way.
    m_dialogs->Owner = nullptr;
    EXPECT_EQ(List(), expected);
    EXPECT_TRUE(m_dialogs->Shown.empty());

    // The current space with a folder is listed once; names compare byte-exact.
    WriteText(Snapshots() + "/current", "alpha\r\n");
    QList<Space> rows = *List();
    // Six folders and no extra row: 'gamma' vanished with the old file content, and the mark now
    // sits on the row of the folder 'alpha'.
    EXPECT_EQ(rows.size(), 6);
    EXPECT_TRUE(rows.contains(Space{"alpha", true}));
    // No folder has this exact spelling, so 'ALPHA' becomes a row of its own and the folder
    // 'alpha' loses the mark.
    WriteText(Snapshots() + "/current", "ALPHA");
    rows = *List();
    EXPECT_TRUE(rows.contains(Space{"alpha", false}));
    EXPECT_TRUE(rows.contains(Space{"ALPHA", true}));
    // A blank or missing file marks no row current; a folder named "current" is no space.
    for (const bool remove : {false, true}) {
        if (remove) {
            // The file has to go first, since a folder cannot take a path that a file holds.
            QFile::remove(Snapshots() + "/current");
            Folders({"current"});
        } else {
            WriteText(Snapshots() + "/current", " \r\n");
        }
        rows = *List();
        // The folder 'CURRENT' still counts among the six; only the exact lower-case name is left
        // out.
        EXPECT_EQ(rows.size(), 6);
        EXPECT_FALSE(rows.contains(Space{"current", false}));
        EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](const Space& s) { return s.IsCurrent; }));
    }
    EXPECT_EQ(Space({"gamma", true}).ToString(), QStringLiteral("SpaceSnapshot { Name = gamma, IsCurrent = True }"));
}

TEST_F(EditSpaceActionTest, ACancelledListingGivesNoneAndShowsNothing) {
    Folders({"main"});
    CancellationSource cancel;
    cancel.Cancel();
    EXPECT_EQ(List(cancel.Token()), std::nullopt);
    EXPECT_TRUE(m_dialogs->Shown.empty());
}

TEST_F(EditSpaceActionTest, EveryOperationChecksTheWorkspaceFirst) {
    QDir().mkpath(m_ws.Path() + "/plain");
    QDir().mkpath(m_ws.Path() + "/broken/.kavel");
    // Each row passes the checks that stop the rows before it: no path, a path that does not
    // exist, a folder without .kavel, and .kavel without snapshots.
    const struct {
        QString folder;
        QString title;
        QString details;
        MessageWindowIcon icon;
    } cases[] = {
        {" ", "No working folder", "Use File -> Open Folder...", MessageWindowIcon::Info},
        {m_ws.Path() + "/gone", "Folder not found", m_ws.Path() + "/gone", MessageWindowIcon::Error},
        {m_ws.Path() + "/plain", "Not initialized",
         "Working folder:\n" + m_ws.Path() + "/plain\n\nRun Workspace -> Initialize first.", MessageWindowIcon::Warning},
        {m_ws.Path() + "/broken", "Workspace corrupted", m_ws.Path() + "/broken/.kavel/snapshots", MessageWindowIcon::Error},
    };
    for (const auto& c : cases) {
        m_dialogs->Shown.clear();
        EXPECT_EQ(Await(m_action->TryListAsync(nullptr, c.folder)), std::nullopt);
        const QString ws = c.folder;
        EXPECT_FALSE(Await(m_action->TryCreateAsync(nullptr, ws, "a")));
        EXPECT_FALSE(Await(m_action->TryUseAsync(nullptr, ws, "a")));
        EXPECT_FALSE(Await(m_action->TryRenameAsync(nullptr, ws, "a", "b")));
        EXPECT_FALSE(Await(m_action->TryDeleteAsync(nullptr, ws, "a")));
        ASSERT_EQ(m_dialogs->Shown.size(), 5u) << c.title.toStdString();
        for (const MessageWindowOptions& shown : m_dialogs->Shown) {
            EXPECT_EQ(shown.Title, c.title);
            EXPECT_EQ(shown.Details, c.details);
            EXPECT_EQ(shown.Icon, c.icon);
        }
    }
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("The workspace does not contain '.kavel/snapshots'."));
    EXPECT_TRUE(m_ws.Log().isEmpty());
}

TEST_F(EditSpaceActionTest, ChangesRunOneSpaceCommandWithTrimmedNamesAndNoMessage) {
    EXPECT_EQ(RunAll(" delta ", "\tepsilon "), (QList<bool>{true, true, true, true}));
    // Outer blanks and the tab are gone: ' delta ' runs as 'delta'. One line per call also shows
    // that no extra listing or check goes through kavel.
    EXPECT_EQ(m_ws.Runs(), (QStringList{"space create delta", "space use delta", "space rename delta epsilon",
                                        "space delete delta"}));
    EXPECT_EQ(m_ws.Log().first(), "cwd=" + m_ws.Path());
    EXPECT_TRUE(m_dialogs->Shown.empty());
    EXPECT_TRUE(m_dialogs->Progress.empty());
}

TEST_F(EditSpaceActionTest, EmptyNamesAreRefusedBeforeAnythingRuns) {
    EXPECT_EQ(RunAll("  ", "b"), (QList<bool>{false, false, false, false}));
    // RunAll left the old name blank; this call has a valid old name and a blank new one, so both
    // halves of the rename check are covered.
    EXPECT_FALSE(Await(m_action->TryRenameAsync(nullptr, m_ws.Path(), "a", " ")));
    EXPECT_EQ(Titles(), (QStringList{"Invalid name", "Invalid selection", "Invalid name", "Invalid selection",
                                     "Invalid name"}));
    QStringList messages;
    for (const MessageWindowOptions& shown : m_dialogs->Shown) {
        messages << shown.Message.value_or(QString()) + " | " + shown.Details.value_or(QString());
        EXPECT_EQ(shown.Icon, MessageWindowIcon::Warning);
    }
    EXPECT_EQ(messages, (QStringList{"Space name is empty. | Enter a name and try again.",
                                     "No space is selected. | Select a space and try again.",
                                     "Old name or new name is empty. | Select a space and enter a new name.",
                                     "No space is selected. | Select a space and try again.",
                                     "Old name or new name is empty. | Select a space and enter a new name."}));
    EXPECT_TRUE(m_ws.Log().isEmpty());
}

TEST_F(EditSpaceActionTest, AFailedRunShowsTheOperationAndTheOutputTail) {
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "1");
    // The doubled backslash passes a literal \n to the fake, and the details checked below show it
    // as a real line break.
    m_ws.Env().Set("FAKE_KAVEL_STDERR", "Error: Space already exists: delta\\n");
    EXPECT_EQ(RunAll("delta", "x y"), (QList<bool>{false, false, false, false}));
    EXPECT_EQ(Titles(), (QStringList{"Create failed", "Switch failed", "Rename failed", "Delete failed"}));
    // RunAll renames third, hence index 2. The reference is used only before later calls add to
    // Shown, which could move its elements.
    const MessageWindowOptions& rename = m_dialogs->Shown[2];
    EXPECT_EQ(rename.Message, QStringLiteral("'kavel space rename' failed."));
    EXPECT_EQ(rename.Icon, MessageWindowIcon::Error);
    const QString details = rename.Details.value_or(QString());
    EXPECT_TRUE(details.startsWith("Working folder:\n" + m_ws.Path() +
                                   "\n\nCommand:\nkavel space rename delta \"x y\"\n\nTAIL (truncated):\n"))
        << details.toStdString();
    EXPECT_TRUE(details.contains("\r\nError: Space already exists: delta\r\n")) << details.toStdString();
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("'kavel space delete' failed."));

    // Exit code 130 is a cancel: the same message with the Warning icon. Without an owner window
    // the failure is only the result.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "130");
    m_ws.Env().Set("FAKE_KAVEL_STDERR", "");
    EXPECT_FALSE(Await(m_action->TryUseAsync(nullptr, m_ws.Path(), "main")));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Switch failed"));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Warning);
    m_dialogs->Owner = nullptr;
    const size_t shown = m_dialogs->Shown.size();
    EXPECT_FALSE(Await(m_action->TryCreateAsync(nullptr, m_ws.Path(), "main")));
    EXPECT_EQ(m_dialogs->Shown.size(), shown);
}

TEST_F(EditSpaceActionTest, RunnerErrorsGiveFalseWithTheOperationsMessage) {
    // A busy runner: another command of the same runner waits for its cancel.
    m_ws.Env().Set("FAKE_KAVEL_MODE", "wait-cancel");
    CancellationSource cancel;
    CommandLine other;
    other.FileName = QStringLiteral("kavel");
    other.ArgumentList = QStringList{"save"};
    other.WorkingDirectory = m_ws.Path();
    QFuture<CommandResult> running = m_runner->RunAsync(other, nullptr, cancel.Token());
    // Stops the test here if the first command is not running, because the create below would then
    // start instead of being refused.
    ASSERT_TRUE(m_runner->IsRunning());
    EXPECT_FALSE(Await(m_action->TryCreateAsync(nullptr, m_ws.Path(), "delta")));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Create failed"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("'kavel space create' failed."));
    EXPECT_EQ(m_dialogs->Last().Details, QStringLiteral("A command is already running."));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);
    cancel.Cancel();
    // The runner must be free again before the next part, or the delete would fail as busy rather
    // than on the missing program.
    EXPECT_TRUE(Await(running).WasCancelled);

    // kavel that cannot be started.
    const QString missing = QString::fromStdString(kavel::test::TempDir().Path()) + "/no-such-kavel";
    test::KavelProgramScope scope(missing);
    EXPECT_FALSE(Await(m_action->TryDeleteAsync(nullptr, m_ws.Path(), "delta")));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Delete failed"));
    EXPECT_TRUE(m_dialogs->Last().Details->contains(missing));
    EXPECT_FALSE(m_runner->IsRunning());
}

// ---- with the real kavel

class EditSpaceEndToEndTest : public test::GuiWorkspaceFixture {
protected:
    void SetUp() override {
        test::GuiWorkspaceFixture::SetUp();
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        m_action->UseSeams({m_dialogs, nullptr, nullptr});
    }

    QWidget m_owner;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<WorkspaceEditSpaceAction> m_action =
        std::make_shared<WorkspaceEditSpaceAction>(std::make_shared<CommandService>(2000));
};

TEST_F(EditSpaceEndToEndTest, CreateSwitchAndARefusedDeleteOfTheCurrentSpace) {
    ASSERT_TRUE(Await(m_action->TryCreateAsync(nullptr, Ws(), " delta ")));
    EXPECT_TRUE(QFileInfo(Ws() + "/.kavel/snapshots/delta").isDir());
    ASSERT_TRUE(Await(m_action->TryUseAsync(nullptr, Ws(), "delta")));
    // The switch is read back through the listing, so what kavel itself wrote has to match what
    // the action parses.
    EXPECT_EQ(Await(m_action->TryListAsync(nullptr, Ws())), (QList<Space>{{"delta", true}, {"main", false}}));
    EXPECT_TRUE(m_dialogs->Shown.empty());

    EXPECT_FALSE(Await(m_action->TryDeleteAsync(nullptr, Ws(), "delta")));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Delete failed"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("'kavel space delete' failed."));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);
    const QString details = m_dialogs->Last().Details.value_or(QString());
    // Cuts off the folder and command headings, so 'current' has to come from the output of kavel
    // and not from a path.
    const QString tail = details.mid(details.indexOf("TAIL (truncated):\n"));
    EXPECT_TRUE(tail.contains("current", Qt::CaseInsensitive)) << details.toStdString();
    EXPECT_TRUE(QFileInfo(Ws() + "/.kavel/snapshots/delta").isDir());

    // Switching back lets the delete through, and a rename follows the list.
    ASSERT_TRUE(Await(m_action->TryUseAsync(nullptr, Ws(), "main")));
    ASSERT_TRUE(Await(m_action->TryRenameAsync(nullptr, Ws(), "delta", "omega")));
    EXPECT_EQ(Await(m_action->TryListAsync(nullptr, Ws())), (QList<Space>{{"main", true}, {"omega", false}}));
    ASSERT_TRUE(Await(m_action->TryDeleteAsync(nullptr, Ws(), "omega")));
    EXPECT_FALSE(QFileInfo::exists(Ws() + "/.kavel/snapshots/omega"));
}

} // namespace
} // namespace kavel::gui
