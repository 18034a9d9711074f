// The extract, extract-and-open and fuse actions, driven with the fake kavel: their argument lists,
// the output-folder step and its refusals, the success step that opens the folder, and the outcomes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <unistd.h>

#include "gui/Actions/WorkspaceActions.h"
#include "gui/Commands/CommandService.h"
#include "gui/Services/BackgroundTask.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui {
namespace {

using test::Await;
using EI = WorkspaceOpenExtractedSnapshotItemAction::ExtractItem;

// Runs the extract, extract-and-open and fuse actions with scripted dialogs, a scripted picker and
// a recording shell, while a fake kavel logs its arguments. An extract goes from the readiness
// check through the picker and the folder checks to the run, and then opens the folder in the
// shell; fuse has no folder step. All three actions share one runner, which the busy-runner tests
// rely on. FailingShell and FailingPicker replace a single seam to reach the error paths. An
// output folder must be empty, so tests remove it before extracting into it again.
class FailingShell final : public IShellOpener {
public:
    // The text of this exception is expected to reach the user in the details, under "Opened
    // folder: no".
    void Open(const QString&) override { throw ProcessStartError("The program 'xdg-open' was not found in PATH."); }
};

// Says it is available and then fails when asked for a folder, so the action gets past its
// availability check and meets the error later.
class FailingPicker final : public IWorkspacePicker {
public:
    bool IsAvailable(QWidget*) override { return true; }
    QFuture<std::optional<QString>> PickFolderAsync(QWidget*, QString) override {
        // The error travels inside the future instead of being thrown by the call, so it surfaces
        // only when the action takes the result.
        return FailedFuture<std::optional<QString>>(std::make_exception_ptr(InvalidOperationError("No display.")));
    }
    QFuture<QStringList> PickFilesAsync(QWidget*, QString, QString) override { return CompletedFuture(QStringList()); }
    QFuture<QStringList> PickFoldersAsync(QWidget*, QString, QString) override { return CompletedFuture(QStringList()); }
};

class ExtractFuseActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        // All three actions get the same seams, so messages, picks and opened folders from
        // different actions land in the same lists in call order.
        for (ActionBase* action : std::initializer_list<ActionBase*>{m_extract.get(), m_open.get(), m_fuse.get()}) {
            action->UseSeams({m_dialogs, m_picker, m_shell});
        }
        // The folder is not created here, so by default an extract is given an output path that
        // does not exist yet.
        m_picker->Folder = Out();
    }
    void TearDown() override {
        // Entries whose window is already destroyed give null, and deleting null does nothing.
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }
    QString Ws() const { return m_ws.Path(); }
    // Lies in a temporary directory of its own, outside the workspace, so it passes the check
    // against the Kavel root.
    QString Out() const { return QString::fromStdString(m_outside.Path()) + "/out"; }
    // Missing details read as an empty string, so comparisons need no separate check for a value.
    QString Details() const { return m_dialogs->Last().Details.value_or(QString()); }
    bool Extract(const QString& space = "main", const QString& selector = "id-1") {
        return Await(m_extract->TryExtractAsync(&m_owner, Ws(), space, selector));
    }
    // The selector comes before the space here, the reverse of Extract and of the action itself.
    // Swapping the two strings would still compile.
    bool Open(const QList<EI>& items, const QString& selector = "@0", const QString& space = "main") {
        return Await(m_open->TryExtractAndOpenManyAsync(&m_owner, Ws(), space, selector, items));
    }

    // Must outlive m_dialogs, which keeps a raw pointer to it. Members are destroyed in reverse
    // order, so it stays first.
    QWidget m_owner;
    test::FakeWorkspace m_ws;
    kavel::test::TempDir m_outside;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<test::ScriptedPicker> m_picker = std::make_shared<test::ScriptedPicker>();
    std::shared_ptr<test::RecordingShell> m_shell = std::make_shared<test::RecordingShell>();
    // Shared by the three actions on purpose: while one of them has a command running, a run
    // started by another is refused as busy.
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
    std::shared_ptr<WorkspaceExtractOutputAction> m_extract = std::make_shared<WorkspaceExtractOutputAction>(m_runner);
    std::shared_ptr<WorkspaceOpenExtractedSnapshotItemAction> m_open =
        std::make_shared<WorkspaceOpenExtractedSnapshotItemAction>(m_runner);
    std::shared_ptr<WorkspaceFuseAction> m_fuse = std::make_shared<WorkspaceFuseAction>(m_runner);
};

TEST_F(ExtractFuseActionsTest, ExtractRunsIntoTheChosenFolderAndOpensIt) {
    m_ws.Env().Set("FAKE_KAVEL_STDOUT", QStringLiteral("Extracted: 2 files\\n"));
    EXPECT_TRUE(Extract());
    // The selector comes last, after the output folder.
    EXPECT_EQ(m_ws.Runs(), QStringList{"extract --space main --output " + Out() + " id-1"});
    EXPECT_EQ(m_picker->Titles, std::vector<QString>{"Select output folder"});
    EXPECT_EQ(m_shell->Opened, QStringList{Out()});
    ASSERT_EQ(m_dialogs->Shown.size(), 1u);
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Extract completed"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Extract finished successfully."));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Info);
    // Pins the order of the detail blocks: working folder, output folder, command, open result,
    // tail. The command is shown with the program name, which the logged arguments leave out.
    const QString head = "Working folder:\n" + Ws() + "\n\nOutput folder:\n" + Out() +
                         "\n\nCommand:\nkavel extract --space main --output " + Out() +
                         " id-1\n\nOpened folder: yes\n\nTAIL (truncated):\n";
    EXPECT_TRUE(Details().startsWith(head)) << Details().toStdString();
    // Lines in the tail are joined with \r\n, although the fake printed a plain line break.
    EXPECT_TRUE(Details().contains("\r\nExtracted: 2 files\r\n")) << Details().toStdString();
    ASSERT_EQ(m_dialogs->Progress.size(), 1u);
    // Success may destroy the window or merely hide it. The null test comes first so that a
    // destroyed window is not dereferenced.
    EXPECT_TRUE(!m_dialogs->Progress[0] || !m_dialogs->Progress[0]->isVisible());  // closed after success

    // A blank space leaves the choice to kavel; a blank selector is the latest snapshot.
    QDir(Out()).removeRecursively();
    EXPECT_TRUE(Extract(" ", "  "));
    // With a blank space the --space option is left out entirely, rather than passed with an empty
    // value.
    EXPECT_EQ(m_ws.Runs().last(), "extract --output " + Out() + " @0");
    EXPECT_EQ(WorkspaceExtractOutputAction::BuildExtractArgList(" main ", "/o", " @1 "),
              (QStringList{"extract", "--space", "main", "--output", "/o", "@1"}));
}

TEST_F(ExtractFuseActionsTest, ExtractRefusesUnsuitableOutputFolders) {
    const QString ws = Ws();
    const QString outside = QString::fromStdString(m_outside.Path());
    QDir().mkpath(outside + "/hidden");
    // A folder holding nothing but a dot file must still count as not empty, so the check has to
    // look at hidden entries too.
    QFile(outside + "/hidden/.hidden").open(QIODevice::WriteOnly);
    // The path of this link does not mention .kavel, so the refusals below work only if links are
    // resolved before comparing.
    ASSERT_EQ(::symlink((ws + "/.kavel").toUtf8().constData(), (outside + "/link").toUtf8().constData()), 0);
    // Covers the store itself, a path below it, another letter case and a link. For
    // "link/new/deeper" the last two parts do not exist, so the existing "link" has to be resolved
    // and the rest added, giving a path inside .kavel.
    const struct {
        QString folder;
        QString title;
        QString message;
        MessageWindowIcon icon;
    } refused[] = {
        {outside + "/hidden", "Output folder is not empty", "The output folder must be empty.", MessageWindowIcon::Warning},
        {ws + "/.kavel", "Invalid output folder", "The output folder must not be under the Kavel root.", MessageWindowIcon::Error},
        {ws + "/.kavel/x", "Invalid output folder", "The output folder must not be under the Kavel root.", MessageWindowIcon::Error},
        {ws + "/.KAVEL/x/", "Invalid output folder", "The output folder must not be under the Kavel root.", MessageWindowIcon::Error},
        {outside + "/link", "Invalid output folder", "The output folder must not be under the Kavel root.", MessageWindowIcon::Error},
        {outside + "/link/new/deeper", "Invalid output folder", "The output folder must not be under the Kavel root.",
         MessageWindowIcon::Error},
        {"relative/out", "Invalid folder", "The selected folder path is not usable.", MessageWindowIcon::Error},
    };
    for (const auto& c : refused) {
        m_dialogs->Shown.clear();
        m_picker->Folder = c.folder;
        EXPECT_FALSE(Extract()) << c.folder.toStdString();
        ASSERT_EQ(m_dialogs->Shown.size(), 1u) << c.folder.toStdString();
        EXPECT_EQ(m_dialogs->LastTitle(), c.title) << c.folder.toStdString();
        EXPECT_EQ(m_dialogs->Last().Message, c.message) << c.folder.toStdString();
        EXPECT_EQ(m_dialogs->Last().Icon, c.icon) << c.folder.toStdString();
    }
    // Picked once more to check the full details, which name both the chosen folder and the Kavel
    // root.
    m_picker->Folder = ws + "/.kavel/x";
    EXPECT_FALSE(Extract());
    EXPECT_EQ(Details(), "Output:\n" + ws + "/.kavel/x\n\nKavel root:\n" + ws + "/.kavel\n\nChoose another folder.");
    // Nothing was started for the refusals so far. The accepted folders further down do run, so
    // this check has to stay above them.
    EXPECT_TRUE(m_ws.Log().isEmpty());
    EXPECT_TRUE(m_dialogs->Progress.empty());

    // The comparison ignores trailing slashes and letter case, folds ".." and counts a directory
    // as under itself. "/w/x/../.kavel/y" folds to "/w/.kavel/y" and is under; "/w/.kavel2" only
    // shares a prefix and is not. A blank on either side gives false.
    const struct {
        QString path, directory;
        bool under;
    } under[] = {
        {"/w/.kavel", "/w/.kavel/", true}, {"/w/.kavel//", "/w/.kavel", true}, {"/w/.KAVEL/x", "/w/.kavel", true},
        {"/w/.kavel2", "/w/.kavel", false}, {"/w/x/../.kavel/y", "/w/.kavel", true}, {" ", "/w/.kavel", false},
        {"/w/.kavel", "", false},
    };
    for (const auto& c : under) {
        EXPECT_EQ(WorkspaceExtractOutputAction::IsUnderDirectory(c.path, c.directory), c.under) << c.path.toStdString();
    }

    // A sibling that merely starts like .kavel, and an empty folder inside the working folder, are fine.
    QDir().mkpath(ws + "/inside");
    for (const QString& folder : {ws + "/.kavel2", ws + "/inside"}) {
        m_picker->Folder = folder;
        EXPECT_TRUE(Extract()) << folder.toStdString();
        EXPECT_EQ(m_ws.Runs().last(), "extract --space main --output " + folder + " id-1");
    }
}

TEST_F(ExtractFuseActionsTest, PickerProblemsEndTheCallBeforeAnyRun) {
    // Closing the picker: false, no message, no progress window.
    m_picker->Folder = std::nullopt;
    EXPECT_FALSE(Extract());
    EXPECT_FALSE(Open({EI{"a.txt", false}}));
    // Two titles, one from each action, show that both really asked before the empty answer ended
    // the call.
    EXPECT_EQ(m_picker->Titles.size(), 2u);
    EXPECT_TRUE(m_dialogs->Shown.empty());

    m_picker->Available = false;
    EXPECT_FALSE(Extract());
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Unavailable"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Folder picker is not available in the current context."));
    // Still two: an unavailable picker is reported without being opened.
    EXPECT_EQ(m_picker->Titles.size(), 2u);

    // Only the picker is replaced. A null seam keeps the one set earlier, which is why the
    // messages still arrive in m_dialogs.
    m_extract->UseSeams({nullptr, std::make_shared<FailingPicker>(), nullptr});
    EXPECT_FALSE(Extract());
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Folder picker failed"));
    EXPECT_EQ(Details(), QStringLiteral("No display."));

    // Not a workspace: the readiness check comes first.
    EXPECT_FALSE(Await(m_extract->TryExtractAsync(&m_owner, Ws() + "/missing", "main", "@0")));
    // The failing picker is still in place, so reaching it would give "Folder picker failed". This
    // title shows that the workspace check ran first.
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Folder not found"));
    EXPECT_TRUE(m_ws.Log().isEmpty());
    EXPECT_TRUE(m_dialogs->Progress.empty());
}

TEST_F(ExtractFuseActionsTest, ExtractOutcomes) {
    // Exit code 130 is reported as a cancel, not a failure: it has its own title and heading, and
    // its details lack the output folder block that a failure carries.
    const struct {
        QString exit;
        bool ok;
        QString title;
        QString heading;
        bool outputInDetails;
    } cases[] = {
        {"1", false, "Extract failed", "Extract failed (exit code 1)", true},
        {"130", false, "Extract canceled", "Canceled", false},
    };
    for (const auto& c : cases) {
        // Removed before each case so that files from an earlier run cannot cause a "not empty"
        // refusal instead of the outcome under test.
        QDir(Out()).removeRecursively();
        m_ws.Env().Set("FAKE_KAVEL_EXIT", c.exit);
        EXPECT_EQ(Extract(), c.ok) << c.exit.toStdString();
        EXPECT_EQ(m_dialogs->LastTitle(), c.title);
        EXPECT_EQ(m_dialogs->Heading(), c.heading);
        EXPECT_EQ(Details().contains("\n\nOutput folder:\n" + Out() + "\n\nCommand:\n"), c.outputInDetails);
    }
    // Shown is not cleared in this test, so the first entry belongs to the exit code 1 case.
    EXPECT_EQ(m_dialogs->Shown[0].Message, QStringLiteral("'kavel extract' returned exit code 1."));
    // The folder is opened only after success, so neither outcome above may reach the shell.
    EXPECT_TRUE(m_shell->Opened.isEmpty());

    // A runner that is busy with another command: "Extract error", and the first run goes on.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "0");
    // In this mode the fake keeps running until it is cancelled, which holds the runner busy for
    // the next call.
    m_ws.Env().Set("FAKE_KAVEL_MODE", "wait-cancel");
    // Progress keeps the windows of earlier runs, so the index of the next one is noted before the
    // fuse starts.
    const std::size_t firstWindow = m_dialogs->Progress.size();
    // Deliberately not awaited: the extract below has to start while this command still holds the
    // shared runner.
    QFuture<bool> first = m_fuse->TryFuseAsync(&m_owner, Ws(), "main", "A", "B", "", "", "");
    EXPECT_FALSE(Extract());
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Extract error"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("An unexpected error occurred while extracting the snapshot."));
    EXPECT_EQ(m_dialogs->Heading(), QStringLiteral("Extract error"));
    // Cancels the fuse through its own window. The refused extract has a window too, so taking the
    // last entry would pick the wrong one.
    m_dialogs->Progress[firstWindow]->RequestCancel();
    // Waits for the first run to end so that the runner is free again for the extract further
    // down.
    EXPECT_FALSE(Await(first));
    m_ws.Env().Set("FAKE_KAVEL_MODE", "");

    // A folder the shell cannot open is no failure; the whole-snapshot extract keeps its Info icon.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "0");
    QDir(Out()).removeRecursively();
    // Swaps the shell alone; the nulls keep the scripted dialogs and picker.
    m_extract->UseSeams({nullptr, nullptr, std::make_shared<FailingShell>()});
    EXPECT_TRUE(Extract());
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Info);
    EXPECT_TRUE(Details().contains("\n\nOpened folder: no\nThe program 'xdg-open' was not found in PATH.\n\nTAIL (truncated):\n"))
        << Details().toStdString();
}

TEST_F(ExtractFuseActionsTest, WithoutAnOwnerWindowNothingIsShownButTheFolderOpens) {
    // The helpers still pass &m_owner to the actions, so it is this field that decides whether
    // messages are shown.
    m_dialogs->Owner = nullptr;
    EXPECT_TRUE(Extract());
    QDir(Out()).removeRecursively();
    EXPECT_TRUE(Open({EI{"a.txt", false}}));
    EXPECT_EQ(m_shell->Opened, (QStringList{Out(), Out()}));
    // Progress windows are created even without an owner; only the messages are left out.
    EXPECT_EQ(m_dialogs->Progress.size(), 2u);
    // Refusals end silently too.
    m_picker->Folder = Ws() + "/.kavel";
    EXPECT_FALSE(Extract());
    EXPECT_FALSE(Await(m_fuse->TryFuseAsync(nullptr, Ws(), "main", "A", "A", "", "", "")));
    EXPECT_TRUE(Await(m_fuse->TryFuseAsync(nullptr, Ws(), "main", "A", "B", "", "", "")));
    EXPECT_TRUE(m_dialogs->Shown.empty());
    // Two extracts and one fuse. The refused extract and the refused fuse add nothing.
    EXPECT_EQ(m_ws.Runs().size(), 3);
}

TEST_F(ExtractFuseActionsTest, ExtractAndOpenBuildsOneArgumentPerDistinctItem) {
    // A folder loses its leading slash and gains a trailing one, so "/src" becomes "src/". The
    // repeated file is passed once, and the items follow the selector.
    EXPECT_TRUE(Open({EI{"/src", true}, EI{"docs/a.txt", false}, EI{"docs/a.txt", false}}));
    EXPECT_EQ(m_ws.Runs().last(), "extract --space main --output " + Out() + " @0 --dir src/ --file docs/a.txt");
    EXPECT_EQ(m_shell->Opened, QStringList{Out()});
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Extract completed"));

    // The root among the items: the whole snapshot, whatever else is listed.
    QDir(Out()).removeRecursively();
    // The empty folder path stands for the root, so "docs" is dropped and no --dir is passed. The
    // selector and the space are trimmed as well.
    EXPECT_TRUE(Open({EI{"docs", true}, EI{"", true}}, " @3 ", " main "));
    EXPECT_EQ(m_ws.Runs().last(), "extract --space main --output " + Out() + " @3");

    // Items are cleaned, checked and then compared exactly. "/src" and "src/" both become "src/"
    // and merge, while "\src" stays apart. File "a" and folder "a/" differ, and so do "a" and "A".
    // A file path of slashes only becomes empty and is dropped, without standing for the root.
    const struct {
        QList<EI> items;
        QList<EI> kept;
    } cases[] = {
        // '\' is a name character: "..\x" is a name, and "docs\a.txt" is not docs/a.txt.
        {{EI{"..\\x", false}, EI{"a/../b", false}, EI{"C:\\x", false}, EI{"./y", true}, EI{"docs\\a.txt", false}},
         {EI{"..\\x", false}, EI{"docs\\a.txt", false}}},
        {{EI{"/src", true}, EI{"\\src", true}, EI{"src/", true}}, {EI{"src/", true}, EI{"\\src/", true}}},
        {{EI{"a", false}, EI{"a", true}, EI{"A", false}, EI{"docs/a.txt", false}, EI{"docs\\a.txt", false}},
         {EI{"a", false}, EI{"a/", true}, EI{"A", false}, EI{"docs/a.txt", false}, EI{"docs\\a.txt", false}}},
        {{EI{"///", false}}, {}},
    };
    for (const auto& c : cases) {
        // Starts as true so that the check below fails unless the function itself sets it to
        // false.
        bool whole = true;
        EXPECT_EQ(WorkspaceOpenExtractedSnapshotItemAction::NormalizeAndDedup(c.items, whole), c.kept);
        EXPECT_FALSE(whole);
    }
}

TEST_F(ExtractFuseActionsTest, ExtractAndOpenRefusesWhatItCannotHandOver) {
    // Only unsafe items: refused before the picker, never widened to the whole snapshot.
    EXPECT_FALSE(Open({EI{"../x", false}, EI{"a:b", false}, EI{"./y", true}}));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Invalid selection"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("The selected path is invalid."));
    // The details repeat the paths as given, one per line and in their original order.
    EXPECT_EQ(Details(), QStringLiteral("../x\na:b\n./y"));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);

    // A blank space or a blank selector is refused here, whereas the whole-snapshot extract
    // accepts both and fills in or omits the argument.
    for (const auto& [space, selector] : {std::pair<QString, QString>{" ", "@0"}, {"main", "  "}}) {
        EXPECT_FALSE(Open({EI{"a.txt", false}}, selector, space));
        EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Snapshot not selected"));
        EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Info);
    }
    // An empty list: false at once, with no message even for a missing folder.
    m_dialogs->Shown.clear();
    // The folder, space and selector are unusable too, so a message would mean that one of those
    // checks ran before the test for an empty list.
    EXPECT_FALSE(Await(m_open->TryExtractAndOpenManyAsync(&m_owner, "/nowhere", "", "", {})));
    EXPECT_TRUE(m_dialogs->Shown.empty());
    EXPECT_TRUE(m_picker->Titles.empty());
    EXPECT_TRUE(m_ws.Log().isEmpty());
}

TEST_F(ExtractFuseActionsTest, SelectorsAndPathsAsKavelTakesThem) {
    using A = WorkspaceOpenExtractedSnapshotItemAction;
    // The "@" stays only in front of a whole number that fits an int: "@3" and "@-1" are kept.
    // "@2025x" is not a number and "@99999999999" is above 2147483647, so both lose the sign and
    // are passed as plain names.
    const std::pair<QString, QString> selectors[] = {
        {"@3", "@3"}, {" @0 ", "@0"}, {"@2025x", "2025x"}, {"@20260301T0915", "20260301T0915"},
        {"@123456", "@123456"}, {"@-1", "@-1"}, {"abc", "abc"}, {"", ""}, {"@99999999999", "99999999999"},
    };
    for (const auto& [in, out] : selectors) EXPECT_EQ(A::NormalizeSnapshotSelectorForCli(in), out) << in.toStdString();
    // Leading slashes go; spaces and '\' are name characters and stay.
    EXPECT_EQ(A::NormalizeRelPathForCli("//docs\\a b.txt "), QStringLiteral("docs\\a b.txt "));
    // The backslash comes first, so the slash after it is not a leading one and nothing is
    // removed.
    EXPECT_EQ(A::NormalizeRelPathForCli("\\/x"), QStringLiteral("\\/x"));
    EXPECT_EQ(A::NormalizeRelPathForCli(" lead"), QStringLiteral(" lead"));
    // Refused are blank paths, a leading slash, a colon, and "." or ".." as a whole part between
    // slashes.
    for (const char* unsafe : {"", " ", "/a", "a:b", "a/../b", "./a", "a/."}) EXPECT_FALSE(A::IsSafeRelPath(unsafe));
    // Dots inside a longer name are allowed, as in "a..b/.c". "..\a" passes because the backslash
    // does not separate parts, so the name is not "..".
    for (const char* safe : {"a", "a/b", "a..b/.c", "a\\b", "\\a", "..\\a"}) EXPECT_TRUE(A::IsSafeRelPath(safe));

    // A failed open still succeeds, with the Warning icon here.
    m_open->UseSeams({nullptr, nullptr, std::make_shared<FailingShell>()});
    EXPECT_TRUE(Open({EI{"a.txt", false}}, "@2025x"));
    EXPECT_EQ(m_ws.Runs().last(), "extract --space main --output " + Out() + " 2025x --file a.txt");
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Warning);
    EXPECT_TRUE(Details().contains("\n\nOpened folder: no\n")) << Details().toStdString();
}

TEST_F(ExtractFuseActionsTest, FuseBuildsItsArguments) {
    EXPECT_TRUE(Await(m_fuse->TryFuseAsync(&m_owner, Ws(), " main ", " A ", "B", "main", "s", " ")));
    // The left space equals the output space, so -l is left out. The right one differs and gives
    // "-r s", and the blank message adds no option.
    EXPECT_EQ(m_ws.Runs().last(), QStringLiteral("fuse A B -o main -r s"));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Fuse completed"));

    // A space option is added only when the space is not blank and differs from the output space,
    // ignoring case: "MAIN" against "Main" adds nothing, while " other " against "main" adds "-l
    // other".
    const struct {
        QString leftSpace, rightSpace, output, message;
        QStringList tail;
    } cases[] = {
        {"MAIN", " ", "Main", "", {}},
        {" other ", "Other", "main", " merged ", {"-l", "other", "-r", "Other", "--message", "merged"}},
    };
    for (const auto& c : cases) {
        // The message is trimmed before the call, but the spaces and the output go in with their
        // blanks, so the function has to trim those itself.
        EXPECT_EQ(WorkspaceFuseAction::BuildFuseArgList("L", "R", c.leftSpace, c.rightSpace, c.output, c.message.trimmed()),
                  QStringList({"fuse", "L", "R", "-o", c.output.trimmed()}) + c.tail);
    }
}

TEST_F(ExtractFuseActionsTest, FuseRefusesBadSelectionsBeforeRunning) {
    // The output space is checked before the snapshots. " A" and "A " are equal once trimmed and
    // are refused even though their spaces, "main" and "s", differ.
    const struct {
        QString output, left, right, leftSpace, rightSpace;
        QString message;
        QString details;
    } cases[] = {
        {" ", "A", "B", "", "", "No output space is selected.", "Select an output space and try again."},
        {"main", "A", " ", "", "", "LEFT and RIGHT are required.", "Select two different snapshots and try again."},
        {"main", " A", "A ", "main", "s", "LEFT and RIGHT must be different.", "LEFT:\nA\n\nRIGHT:\nA"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Await(m_fuse->TryFuseAsync(&m_owner, Ws(), c.output, c.left, c.right, c.leftSpace, c.rightSpace, "")));
        EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Invalid selection"));
        EXPECT_EQ(m_dialogs->Last().Message, c.message);
        EXPECT_EQ(Details(), c.details);
        EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Warning);
    }
    // Checked before the valid fuse below, which does write to the log.
    EXPECT_TRUE(m_ws.Log().isEmpty());
    // Letter case makes selectors different.
    EXPECT_TRUE(Await(m_fuse->TryFuseAsync(&m_owner, Ws(), "main", "abc", "ABC", "", "", "")));
}

TEST_F(ExtractFuseActionsTest, FuseOutcomes) {
    // After success the tail holds the last 100 lines.
    QString lines;
    // Each line ends in a literal backslash and n, which the fake prints as a line break.
    for (int i = 1; i <= 150; ++i) lines += QStringLiteral("line %1\\n").arg(i);
    m_ws.Env().Set("FAKE_KAVEL_STDOUT", lines);
    EXPECT_TRUE(Await(m_fuse->TryFuseAsync(&m_owner, Ws(), "main", "A", "B", "", "", "")));
    EXPECT_TRUE(Details().contains("TAIL (truncated):\nline 52\r\n")) << Details().toStdString();
    m_ws.Env().Set("FAKE_KAVEL_STDOUT", "");

    for (const auto& [exit, title] : {std::pair<QString, QString>{"2", "Fuse failed"}, {"130", "Fuse canceled"}}) {
        m_ws.Env().Set("FAKE_KAVEL_EXIT", exit);
        EXPECT_FALSE(Await(m_fuse->TryFuseAsync(&m_owner, Ws(), "main", "A", "B", "", "", "")));
        EXPECT_EQ(m_dialogs->LastTitle(), title);
    }
    // The cancel message came last, so the one before it belongs to exit code 2. This holds only
    // while each run adds exactly one message.
    EXPECT_EQ(m_dialogs->Shown[m_dialogs->Shown.size() - 2].Message, QStringLiteral("'kavel fuse' returned exit code 2."));

    // A second fuse on a busy runner ends in "Fuse error" and does not disturb the first.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "0");
    m_ws.Env().Set("FAKE_KAVEL_MODE", "wait-cancel");
    // The index is needed because the earlier runs in this test have already added their windows
    // to the list.
    const std::size_t firstWindow = m_dialogs->Progress.size();
    QFuture<bool> first = m_fuse->TryFuseAsync(&m_owner, Ws(), "main", "A", "B", "", "", "");
    // The same action object is used twice at once, so the refusal comes from the busy runner and
    // the first call's state has to survive it.
    EXPECT_FALSE(Await(m_fuse->TryFuseAsync(&m_owner, Ws(), "main", "C", "D", "", "", "")));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Fuse error"));
    EXPECT_TRUE(Details().contains(QStringLiteral("A command is already running."))) << Details().toStdString();
    m_dialogs->Progress[firstWindow]->RequestCancel();
    EXPECT_FALSE(Await(first));
    // The first run reports its cancel only now, after the error of the second, which shows that
    // it was still alive in between.
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Fuse canceled"));
}

} // namespace
} // namespace kavel::gui
