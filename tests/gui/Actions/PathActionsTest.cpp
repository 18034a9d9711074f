// The actions that take paths, selectors and confirmations: restore, validate, verify, scoped save,
// delete and clean-up, driven with the fake kavel.
#include <gtest/gtest.h>

#include "gui/Actions/WorkspaceActions.h"
#include "gui/Commands/CommandService.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui {
namespace {

using test::Await;
using RP = WorkspaceRestorePathAction::RestorePath;
using VI = WorkspaceValidateAction::ValidateItem;
using SP = WorkspaceSaveAction::ScopedPath;

// Drives seven workspace actions against a fake kavel and compares the command lines it was
// started with and the messages that were shown. The actions share one command service and one
// scripted dialogs object, which answers questions from its Confirm value and appends each message
// to Shown. Runs and Shown both grow through a test, so a test clears Shown before it counts again
// and reads the runs as a running list. An empty log is the proof that a refused or declined
// action started nothing.
class PathActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        // The list type is written out because the pointers are of different classes, and a bare
        // braced list could not settle on their common base.
        for (ActionBase* action : std::initializer_list<ActionBase*>{m_restore.get(), m_restorePath.get(), m_validate.get(),
                                                                     m_verify.get(), m_save.get(), m_delete.get(), m_gc.get()}) {
            action->UseSeams({m_dialogs, nullptr, nullptr});
        }
    }
    void TearDown() override {
        // Done while m_owner still exists. Deleting a null pointer does nothing, so an entry whose
        // window is already gone needs no check.
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }
    QString Ws() const { return m_ws.Path(); }

    // Declared first and so destroyed last, after the dialogs object that holds its address.
    QWidget m_owner;
    test::FakeWorkspace m_ws;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
    std::shared_ptr<WorkspaceRestoreAction> m_restore = std::make_shared<WorkspaceRestoreAction>(m_runner);
    std::shared_ptr<WorkspaceRestorePathAction> m_restorePath = std::make_shared<WorkspaceRestorePathAction>(m_runner);
    std::shared_ptr<WorkspaceValidateAction> m_validate = std::make_shared<WorkspaceValidateAction>(m_runner);
    std::shared_ptr<WorkspaceVerifyAction> m_verify = std::make_shared<WorkspaceVerifyAction>(m_runner);
    std::shared_ptr<WorkspaceSaveAction> m_save = std::make_shared<WorkspaceSaveAction>(m_runner);
    std::shared_ptr<WorkspaceDeleteAction> m_delete = std::make_shared<WorkspaceDeleteAction>(m_runner);
    std::shared_ptr<WorkspaceGcAction> m_gc = std::make_shared<WorkspaceGcAction>(m_runner);
};

TEST_F(PathActionsTest, RestorePathsRunAfterTheirConfirmation) {
    // The bool marks a folder, and it alone decides the slash in the argument: docs becomes docs/
    // and notes/ becomes notes. Confirm keeps its initial value, which has to let the run go on.
    EXPECT_TRUE(Await(m_restorePath->TryRestorePathsAsync(nullptr, Ws(), QStringLiteral("main"),
                                                          {RP{"docs", true}, RP{"notes/", false}}, QStringLiteral("abc"))));
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("restore --space main abc --path docs/ --path notes")});
    // Exactly the question and the completion message, in that order.
    ASSERT_EQ(m_dialogs->Shown.size(), 2u);
    EXPECT_EQ(m_dialogs->Shown[0].Title, QStringLiteral("Confirm restore"));
    // The box lists notes/ as it was passed in, although the command line drops its slash.
    EXPECT_EQ(m_dialogs->Shown[0].Details,
              QStringLiteral("Working folder:\n") + Ws() +
                  "\n\nSpace:\nmain\n\nSnapshot selector:\nabc\n\nItems to restore:\n- docs/\n- notes/\n\n"
                  "Tip: Save current state before restore, if needed.");
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Restore completed"));
}

TEST_F(PathActionsTest, RestoreRejectsBadPathsBeforeAsking) {
    // The checks differ in their wording by input: "." counts as traversal, while "./", which has
    // nothing left after its prefix, counts as an invalid path. A path of blanks is reported as
    // empty without being repeated.
    struct Case {
        QString path;
        QString error;
    } cases[] = {
        {"a/../b", "Path traversal is not allowed: a/../b"},
        {".", "Path traversal is not allowed: ."},
        {"./", "Invalid path is not allowed: ./"},
        {"C:\\x", "Invalid path is not allowed: C:\\x"},
        {"/srv/x", "Absolute path is not allowed: /srv/x"},
        {"   ", "Empty path."},
    };
    for (const Case& c : cases) {
        m_dialogs->Shown.clear();
        // A good path stands before the bad one, so a single bad item must refuse the whole
        // request.
        EXPECT_FALSE(Await(m_restorePath->TryRestorePathsAsync(nullptr, Ws(), QString(), {RP{"ok", false}, RP{c.path, false}},
                                                               QString())));
        // One message means that the error was shown and the confirmation was never reached.
        ASSERT_EQ(m_dialogs->Shown.size(), 1u) << c.path.toStdString();
        EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Invalid selection"));
        EXPECT_EQ(m_dialogs->Last().Details, c.error);
    }
    EXPECT_TRUE(m_ws.Log().isEmpty());
}

TEST_F(PathActionsTest, RestoreRulesAndDetails) {
    // Exact names: src/a.txt, SRC/a.txt and the file named src\a.txt are three files on Linux, and
    // \\server\share is a name, not an absolute path.
    const QList<RP> normalized = WorkspaceRestorePathAction::NormalizeAndValidatePaths(
        {RP{"./src\\a.txt", false}, RP{"src/a.txt", false}, RP{"SRC/a.txt", false}, RP{"src/a.txt", true},
         RP{"\\\\server\\share", false}});
    // Only the leading "./" goes; backslashes, letter case and the order of the items stay. The
    // file src/a.txt and the folder src/a.txt are separate items, because the flag is part of what
    // is compared.
    EXPECT_EQ(normalized, (QList<RP>{RP{"src\\a.txt", false}, RP{"src/a.txt", false}, RP{"SRC/a.txt", false},
                                     RP{"src/a.txt", true}, RP{"\\\\server\\share", false}}));
    EXPECT_EQ(WorkspaceRestorePathAction::BuildRestoreArgList("", "@0", {RP{"a\\", true}, RP{"b\\c/", false}}),
              (QStringList{"restore", "@0", "--path", "a\\/", "--path", "b\\c"}));

    QList<RP> many;
    // 41 items, f0 to f40, are the fewest that pass the limit of 40: f39 is the last one listed
    // and f40 is only counted, as "1 more".
    for (int i = 0; i < 41; ++i) many.append(RP{QStringLiteral("f%1").arg(i), false});
    const QString details = WorkspaceRestorePathAction::BuildConfirmDetails(Ws(), QString(), "@0", many);
    EXPECT_TRUE(details.contains(QStringLiteral("Space:\n(auto)\n")));
    EXPECT_TRUE(details.contains(QStringLiteral("- f39\n... and 1 more\n\nTip:")));
    EXPECT_FALSE(details.contains(QStringLiteral("- f40\n")));
}

TEST_F(PathActionsTest, FullRestoreAnsweredNoRunsNothing) {
    m_dialogs->Confirm = MessageWindowResult::No;
    // Blank space and selector are treated as not given, so the box shows (auto) and @0 in their
    // place.
    EXPECT_FALSE(Await(m_restore->TryRestoreAsync(nullptr, Ws(), QStringLiteral("  "), QStringLiteral("  "))));
    ASSERT_EQ(m_dialogs->Shown.size(), 1u);
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Confirm FULL restore"));
    // The default button is No, so a full restore needs a deliberate Yes.
    EXPECT_EQ(m_dialogs->Last().DefaultResult, MessageWindowResult::No);
    EXPECT_TRUE(m_dialogs->Last().Details->contains(QStringLiteral("Space:\n(auto)\n\nSnapshot selector:\n@0\n")));
    EXPECT_TRUE(m_ws.Log().isEmpty());

    // Without an owner window the destructive run is still asked about, in the ownerless box.
    m_dialogs->Owner = nullptr;
    m_dialogs->Shown.clear();
    EXPECT_FALSE(Await(m_restore->TryRestoreAsync(nullptr, Ws(), QString(), QString())));
    ASSERT_EQ(m_dialogs->Shown.size(), 1u);
    EXPECT_TRUE(m_ws.Log().isEmpty());
    m_dialogs->Confirm = MessageWindowResult::Yes;
    EXPECT_TRUE(Await(m_restore->TryRestoreAsync(nullptr, Ws(), QString(), QString())));
    // The list holds this one run, which also shows that the two declined attempts before it
    // started nothing.
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("restore @0")});
}

TEST_F(PathActionsTest, ValidateBuildsItsArguments) {
    // docs/ and docs name the same folder, so --dir docs appears once, at the place of the first.
    // The blank selector becomes @0, and the backslash in a\b.txt stays part of the name.
    EXPECT_TRUE(Await(m_validate->TryValidateManyAsync(nullptr, Ws(), QStringLiteral("main"),
                                                       {VI{"docs/", true}, VI{"a\\b.txt", false}, VI{"docs", true}},
                                                       QStringLiteral(" "))));
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("validate --space main @0 --dir docs --path a\\b.txt")});
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Validate completed"));

    // A blank item anywhere validates the whole snapshot, whatever the others are.
    const QList<VI> whole{VI{QString(), true}};
    // The blank item is honoured before the others are checked: a/../b raises no error here
    // although it holds a parent step.
    EXPECT_EQ(WorkspaceValidateAction::NormalizeAndValidateItems({VI{"a/../b", false}, VI{" ", false}}), whole);
    // The whole-snapshot item adds neither --dir nor --path, so the command ends after the
    // selector.
    EXPECT_EQ(WorkspaceValidateAction::BuildValidateArgList(QString(), "abc", {VI{QString(), true}}),
              (QStringList{"validate", "abc"}));
    // An empty list: false, no message, not even for a folder that is not a workspace.
    m_dialogs->Shown.clear();
    EXPECT_FALSE(Await(m_validate->TryValidateManyAsync(nullptr, QStringLiteral("/nowhere"), QString(), {}, QString())));
    EXPECT_TRUE(m_dialogs->Shown.empty());
}

TEST_F(PathActionsTest, VerifyDefaultsToTheLatestSnapshot) {
    // The space is trimmed before it reaches the command line, and the empty selector becomes @0.
    EXPECT_TRUE(Await(m_verify->TryVerifyAsync(nullptr, Ws(), QStringLiteral(" main "), QString())));
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("verify --space main @0")});
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Verify completed"));
}

TEST_F(PathActionsTest, ScopedSaveChecksItsItems) {
    // Saving the root would not be a scoped save at all, so "." is refused with a hint to the full
    // save rather than widened silently.
    EXPECT_FALSE(Await(m_save->TrySaveScopedAsync(nullptr, Ws(), "main", "abc", {SP{".", true}}, false)));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Invalid selection"));
    EXPECT_EQ(m_dialogs->Last().Details, QStringLiteral("Workspace root is not allowed for scoped save. Use 'Save' instead."));
    // The .kavel folder is recognised whatever its letter case, and the message repeats the path
    // as it was typed.
    EXPECT_FALSE(Await(m_save->TrySaveScopedAsync(nullptr, Ws(), "main", "abc", {SP{".KAVEL/x", false}}, false)));
    EXPECT_EQ(m_dialogs->Last().Details, QStringLiteral("Path under .kavel is not allowed: .KAVEL/x"));
    EXPECT_TRUE(m_ws.Log().isEmpty());

    // The items must exist on disk with the right kind, or the save would first ask about deleting
    // them.
    QDir(Ws()).mkpath("src");
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile(Ws() + "/a.txt").open(QIODevice::WriteOnly);
    m_dialogs->Shown.clear();
    // ./src and src come down to the same folder and give one --dir; space and base are trimmed.
    EXPECT_TRUE(Await(m_save->TrySaveScopedAsync(nullptr, Ws(), " main ", " abc ",
                                                 {SP{"./src", true}, SP{"a.txt", false}, SP{"src", true}}, false)));
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("save --space main --base abc --dir src --file a.txt")});
    ASSERT_EQ(m_dialogs->Shown.size(), 1u);  // nothing missing: no question

    m_dialogs->Confirm = MessageWindowResult::No;
    m_dialogs->Shown.clear();
    // Both items count as missing: gone does not exist, and src exists only as a folder while it
    // is asked for as a file.
    EXPECT_FALSE(Await(m_save->TrySaveScopedAsync(nullptr, Ws(), "main", "abc", {SP{"gone", true}, SP{"src", false}}, true)));
    ASSERT_EQ(m_dialogs->Shown.size(), 1u);
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Confirm scoped save"));
    // Details is optional; with the empty fallback a message without details fails the check below
    // instead of being read unset.
    const QString details = m_dialogs->Last().Details.value_or(QString());
    EXPECT_TRUE(details.contains(QStringLiteral("Selected: 2\r\nMissing (will delete): 2\r\n\r\nDIR  gone\r\nFILE src\r\n")))
        << details.toStdString();
    // Still the one run of the accepted save above, so the answer No started nothing.
    EXPECT_EQ(m_ws.Runs().size(), 1);
}

TEST_F(PathActionsTest, DeleteAsksAndNamesWhatItRemoves) {
    // The two blank inputs are tried one at a time, each beside a usable value, so each message
    // can come only from its own check.
    EXPECT_FALSE(Await(m_delete->TryDeleteAsync(nullptr, Ws(), QStringLiteral("main"), QStringLiteral("  "))));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Invalid selection"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("No snapshot is selected."));
    EXPECT_FALSE(Await(m_delete->TryDeleteAsync(nullptr, Ws(), QStringLiteral(" "), QStringLiteral("x"))));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("No space is selected."));
    EXPECT_TRUE(m_ws.Log().isEmpty());

    m_dialogs->Shown.clear();
    // Shown was cleared just before, so index 0 is the question and index 1 the completion
    // message.
    EXPECT_TRUE(Await(m_delete->TryDeleteAsync(nullptr, Ws(), QStringLiteral(" main "), QStringLiteral("abc"))));
    // Here the selector comes before --space, the other way round from restore, validate and
    // verify.
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("delete abc --space main")});
    ASSERT_EQ(m_dialogs->Shown.size(), 2u);
    EXPECT_EQ(m_dialogs->Shown[0].Title, QStringLiteral("Confirm delete"));
    EXPECT_EQ(m_dialogs->Shown[0].Details,
              QStringLiteral("Working folder:\n") + Ws() +
                  "\n\nSpace:\nmain\n\nSelector:\nabc\n\nIt deletes:\n- snapshots/main/<id>/... (entire snapshot "
                  "directory)\n- its entry in store/manifests/manifest.db\n\nIt NEVER deletes CAS chunk files (.zst).");

    EXPECT_TRUE(Await(m_gc->TryGcAsync(nullptr, Ws())));
    // The delete above is already in the list, so only its last entry belongs to this run.
    EXPECT_EQ(m_ws.Runs().last(), QStringLiteral("gc --vacuum"));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("GC completed"));
}

} // namespace
} // namespace kavel::gui
