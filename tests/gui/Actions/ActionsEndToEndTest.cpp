// The actions against workspaces made and changed by the real kavel.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <sstream>

#include "gui/Actions/WorkspaceActions.h"
#include "gui/Commands/CommandService.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/support/ReadOnlyBind.h"

namespace kavel::gui {
namespace {

using test::Await;

// Each test awaits an action's future, then checks its result in three places: the returned bool,
// the last box recorded in m_dialogs, and the files or database that the real kavel left behind.
// Expected state is read through helpers such as Ids and ChunkFiles rather than taken from the
// action.
class ActionsEndToEndTest : public test::GuiWorkspaceFixture {
protected:
    void SetUp() override {
        test::GuiWorkspaceFixture::SetUp();
        m_owner.show();
        // ScriptedDialogs hands this widget out as the owner whatever widget it is asked about,
        // which is why the tests can pass nullptr as the first argument of an action.
        m_dialogs->Owner = &m_owner;
    }
    void TearDown() override {
        // The recorded progress windows have no parent, so nothing else deletes one that is still
        // open. One that was closed has already deleted itself through WA_DeleteOnClose; its
        // QPointer then reads null, and deleting null does nothing.
        for (const auto& window : m_dialogs->Progress) delete window.data();
        test::GuiWorkspaceFixture::TearDown();
    }
    // Actions made in one test share the runner and the dialogs, so Last() and LastTitle() speak
    // of the newest box from whichever action ran last. Of the three seams just the dialogs are
    // scripted here.
    template <typename A>
    std::shared_ptr<A> Make() {
        auto action = std::make_shared<A>(m_runner);
        action->UseSeams({m_dialogs, nullptr, nullptr});
        return action;
    }
    // Sorted by id text, largest first, and not by seq. With one snapshot index 0 is simply that
    // snapshot; a test that needs the later of two saves must order by seq itself, as the autonote
    // test does.
    std::vector<std::string> Ids() const {
        std::vector<std::string> ids;
        std::istringstream lines(Sql("select snapshot_id from snapshots where status=1 order by snapshot_id desc;"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) ids.push_back(line);
        }
        return ids;
    }
    // Counts the files at any depth, so a count taken before an action can be compared with one
    // taken after it.
    int ChunkFiles() const {
        int count = 0;
        QDirIterator it(Ws() + "/.kavel/store", {"*.zst"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++count;
        }
        return count;
    }

    QWidget m_owner;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
};

TEST_F(ActionsEndToEndTest, SaveThenRestoreBringsBackTheSavedBytes) {
    Put("docs/a.txt", "saved text\n");
    auto save = Make<WorkspaceSaveAction>();
    EXPECT_TRUE(Await(save->TrySaveAsync(nullptr, Ws(), "main", false), 60000));
    // An assertion and not an expectation, because Ids()[0] is indexed further down.
    ASSERT_EQ(Ids().size(), 1u);
    const std::string saved = Shell("sha256sum docs/a.txt");

    Put("docs/a.txt", "changed\n");
    // Written after the save, so the snapshot does not know this file and the restore has to leave
    // it alone.
    Put("untracked.txt", "keep me\n");
    auto restore = Make<WorkspaceRestoreAction>();
    EXPECT_TRUE(Await(restore->TryRestoreAsync(nullptr, Ws(), "main", QString::fromStdString(Ids()[0])), 60000));
    EXPECT_EQ(Shell("sha256sum docs/a.txt"), saved);
    EXPECT_EQ(kavel::test::TrimNewline(Shell("cat untracked.txt")), "keep me");
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Restore completed"));
}

// On a read-only mount an action that changes the workspace fails with kavel's one line naming the
// cause, and one that only reads works.
TEST_F(ActionsEndToEndTest, OnAReadOnlyMountWritingActionsFailNamingTheCause) {
    Put("a.txt", "saved\n");
    // The snapshot is saved through the writable path before the read-only view is made, since the
    // restore and the validation below both need one to exist.
    SaveOk();
    kavel::test::ReadOnlyBind view(m_ws.Path());
    if (!view.Mounted()) GTEST_SKIP() << "a read-only bind mount needs root";
    const QString ro = QString::fromStdString(view.Path());
    auto save = Make<WorkspaceSaveAction>();
    EXPECT_FALSE(Await(save->TrySaveAsync(nullptr, ro, "main", false), 60000));
    // Stops the test before the optional is dereferenced on the next lines.
    ASSERT_TRUE(m_dialogs->Last().Details);
    EXPECT_TRUE(m_dialogs->Last().Details->contains("Error: The workspace is on a read-only file system: '" + ro +
                                                    "/.kavel'."))
        << m_dialogs->Last().Details->toStdString();
    auto restore = Make<WorkspaceRestoreAction>();
    EXPECT_FALSE(Await(restore->TryRestoreAsync(nullptr, ro, "main", QString::fromStdString(Ids()[0])), 60000));
    EXPECT_TRUE(m_dialogs->Last().Details->contains("read-only file system")) << m_dialogs->Last().Details->toStdString();

    auto validate = Make<WorkspaceValidateAction>();
    EXPECT_TRUE(Await(validate->TryValidateManyAsync(nullptr, ro, "main", {{QString(), true}}, QString()), 60000))
        << m_dialogs->Last().Details.value_or(QString()).toStdString();
}

TEST_F(ActionsEndToEndTest, ValidateReportsADamagedChunk) {
    // The sole file saved, so whichever chunk the iterator finds first belongs to the snapshot
    // being validated.
    Put("a.bin", std::string(100000, 'a'));
    SaveOk();
    QDirIterator it(Ws() + "/.kavel/store", {"*.zst"}, QDir::Files, QDirIterator::Subdirectories);
    ASSERT_TRUE(it.hasNext());
    const QString chunk = it.next();
    // Owner write permission has to be granted before the open, which truncates the chunk.
    QFile::setPermissions(chunk, QFile::ReadOwner | QFile::WriteOwner);
    QFile file(chunk);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("garbage, not zstd");
    // Closing flushes QFile's buffer, so the kavel process started next reads the damaged bytes
    // from disk.
    file.close();
    auto validate = Make<WorkspaceValidateAction>();
    EXPECT_FALSE(Await(validate->TryValidateManyAsync(nullptr, Ws(), "main", {{QString(), true}}, QString()), 60000));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Validate failed"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("'kavel validate' returned exit code 6."))
        << m_dialogs->Last().Details->toStdString();
}

// 'trail ' and ' lead' beside 'trail' and 'lead': validate and restore act on exactly the names given.
TEST_F(ActionsEndToEndTest, NamesWithSpacesAreValidatedAndRestoredExactly) {
    // The four texts differ in length on purpose: 7, 8, 12 and 13 bytes in this order. The query
    // below finds content by its size, so 7 and 12 pick out the two names without spaces. Changing
    // a text means changing those sizes too.
    Put("trail", "plain 1");
    Put("trail ", "spaced 1");
    Put("lead/x", "lead plain 1");
    Put(" lead/x", "lead spaced 1");
    SaveOk();
    const QString id = QString::fromStdString(Ids()[0]);
    // The stored content of the names without spaces is damaged: validating them fails.
    for (const char* size : {"7", "12"}) {
        const std::string chunk =
            Sql(std::string("SELECT chunk_id FROM content_chunks JOIN contents USING(content_hash) WHERE bytes = ") +
                size + ";");
        // An empty id would make find look for a file named just ".zst", and nothing would be
        // damaged.
        ASSERT_FALSE(chunk.empty()) << size;
        Shell("f=$(find .kavel/store/cas -name '" + chunk + ".zst'); chmod u+w \"$f\"; printf junk > \"$f\"");
    }
    auto validate = Make<WorkspaceValidateAction>();
    // If a name were trimmed on its way to kavel, it would reach the damaged content and this
    // would fail.
    EXPECT_TRUE(Await(validate->TryValidateManyAsync(nullptr, Ws(), "main", {{"trail ", false}, {" lead", true}}, id),
                      60000))
        << m_dialogs->Last().Details.value_or(QString()).toStdString();
    // The counterpart: it shows that the damage is really noticed, so the pass above means
    // something.
    EXPECT_FALSE(Await(validate->TryValidateManyAsync(nullptr, Ws(), "main", {{"trail", false}}, id), 60000));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Validate failed"));

    // New, unsaved contents for all four names, so that a restored file reads 1 and an untouched
    // one reads 2.
    Put("trail", "plain 2");
    Put("trail ", "spaced 2");
    Put("lead/x", "lead plain 2");
    Put(" lead/x", "lead spaced 2");
    auto restore = Make<WorkspaceRestorePathAction>();
    EXPECT_TRUE(Await(restore->TryRestorePathsAsync(nullptr, Ws(), "main", {{"trail ", false}, {" lead", true}}, id),
                      60000))
        << m_dialogs->Last().Details.value_or(QString()).toStdString();
    EXPECT_EQ(kavel::test::ReadFile(m_ws / "trail "), "spaced 1");
    EXPECT_EQ(kavel::test::ReadFile(m_ws / " lead/x"), "lead spaced 1");
    EXPECT_EQ(kavel::test::ReadFile(m_ws / "trail"), "plain 2");
    EXPECT_EQ(kavel::test::ReadFile(m_ws / "lead/x"), "lead plain 2");
}

// A Linux snapshot may hold a file named a\b beside the folder a with b inside: each item of the
// Files tab names exactly its own entry, whichever of the two it is.
TEST_F(ActionsEndToEndTest, ABackslashInASnapshotNameIsPartOfTheName) {
    Put("a\\b", "backslash 1");
    Put("a/b", "inside a folder 1");
    SaveOk();
    const QString id = QString::fromStdString(Ids()[0]);
    Put("a\\b", "backslash 2");
    Put("a/b", "inside a folder 2");
    auto restore = Make<WorkspaceRestorePathAction>();
    EXPECT_TRUE(Await(restore->TryRestorePathsAsync(nullptr, Ws(), "main", {{"a\\b", false}}, id), 60000))
        << m_dialogs->Last().Details.value_or(QString()).toStdString();
    EXPECT_EQ(kavel::test::ReadFile(m_ws / "a\\b"), "backslash 1");
    EXPECT_EQ(kavel::test::ReadFile(m_ws / "a/b"), "inside a folder 2");
    // A third text tells the two outcomes apart: if restoring the folder a also touched this file,
    // it would read "backslash 1" again.
    Put("a\\b", "backslash 3");
    EXPECT_TRUE(Await(restore->TryRestorePathsAsync(nullptr, Ws(), "main", {{"a", true}}, id), 60000))
        << m_dialogs->Last().Details.value_or(QString()).toStdString();
    EXPECT_EQ(kavel::test::ReadFile(m_ws / "a\\b"), "backslash 3");
    EXPECT_EQ(kavel::test::ReadFile(m_ws / "a/b"), "inside a folder 1");

    // The stored content of a/b is damaged: validating a\b passes, validating the folder a fails.
    const std::string chunk =
        Sql("SELECT chunk_id FROM content_chunks JOIN contents USING(content_hash) WHERE bytes = 17;");
    // The size 17 is the length of "inside a folder 1"; "backslash 1" has 11 bytes, so the query
    // cannot return the chunk of the other file.
    ASSERT_FALSE(chunk.empty());
    Shell("f=$(find .kavel/store/cas -name '" + chunk + ".zst'); chmod u+w \"$f\"; printf junk > \"$f\"");
    auto validate = Make<WorkspaceValidateAction>();
    EXPECT_TRUE(Await(validate->TryValidateManyAsync(nullptr, Ws(), "main", {{"a\\b", false}}, id), 60000))
        << m_dialogs->Last().Details.value_or(QString()).toStdString();
    EXPECT_FALSE(Await(validate->TryValidateManyAsync(nullptr, Ws(), "main", {{"a", true}}, id), 60000));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Validate failed"));
}

TEST_F(ActionsEndToEndTest, DeleteRemovesTheSnapshotButNoChunkAndVerifyPassesTheOther) {
    Put("a.txt", "one\n");
    SaveOk();
    Put("b.txt", "two\n");
    SaveOk();
    const std::vector<std::string> before = Ids();
    ASSERT_EQ(before.size(), 2u);
    // Counted before the delete and compared before the gc runs, so the check covers the delete
    // alone.
    const int chunks = ChunkFiles();
    auto del = Make<WorkspaceDeleteAction>();
    EXPECT_TRUE(Await(del->TryDeleteAsync(nullptr, Ws(), "main", QString::fromStdString(before[0])), 60000))
        << m_dialogs->Last().Details->toStdString();
    // Exactly the other id must remain. Which of the two saves is deleted does not matter here.
    EXPECT_EQ(Ids(), std::vector<std::string>{before[1]});
    EXPECT_EQ(Kavel({"history", "list"}).out.find(before[0]), std::string::npos);
    EXPECT_EQ(ChunkFiles(), chunks);

    auto verify = Make<WorkspaceVerifyAction>();
    EXPECT_TRUE(Await(verify->TryVerifyAsync(nullptr, Ws(), "main", QString()), 60000));
    auto gc = Make<WorkspaceGcAction>();
    EXPECT_TRUE(Await(gc->TryGcAsync(nullptr, Ws()), 60000));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("GC completed"));
}

TEST_F(ActionsEndToEndTest, AutonoteAppendsReplacesAndOverwritesTheGeneratedBlock) {
    Put("a.txt", "one\n");
    SaveOk();
    Put("a.txt", "two, changed\n");
    SaveOk();
    std::vector<std::string> ids;
    // Ordered by seq so that the later save comes first: ids[0] is the snapshot whose note is
    // written, and ids[1] the earlier one it is paired with.
    std::istringstream lines(Sql("select snapshot_id from snapshots where status=1 order by seq desc;"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) ids.push_back(line);
    }
    ASSERT_EQ(ids.size(), 2u);
    const QString primary = QString::fromStdString(ids[0]);
    const QString secondary = QString::fromStdString(ids[1]);
    auto autonote = Make<WorkspaceAutonoteAction>();
    // Runs kavel on each call, so every count below reflects the note as stored at that moment.
    const auto note = [&] { return Kavel({"note", "main", ids[0], "show"}).out; };
    // Counts begin markers. The search resumes one character past each match, and a note without a
    // marker gives 0.
    const auto blocks = [&] {
        const std::string text = note();
        int count = 0;
        for (std::size_t at = text.find("<!-- kavel autonote begin -->"); at != std::string::npos;
             at = text.find("<!-- kavel autonote begin -->", at + 1)) {
            ++count;
        }
        return count;
    };
    const auto run = [&](const char* mode) {
        return Await(autonote->TryAutonoteAsync(nullptr, Ws(), "main", primary, secondary, mode, "standard"), 60000);
    };
    EXPECT_TRUE(run("append"));
    EXPECT_TRUE(run("append"));
    EXPECT_EQ(blocks(), 2);
    EXPECT_NE(note().find("a.txt"), std::string::npos) << note();
    EXPECT_TRUE(run("replace"));
    // Replace adds no block: the count stays at the two left by the appends.
    EXPECT_EQ(blocks(), 2);

    // Overwrite answered No leaves the note as it is; Yes leaves one block.
    m_dialogs->Confirm = MessageWindowResult::No;
    // The refused question makes the action report false, and the count below must not move.
    EXPECT_FALSE(run("overwrite"));
    EXPECT_EQ(blocks(), 2);
    m_dialogs->Confirm = MessageWindowResult::Yes;
    EXPECT_TRUE(run("overwrite"));
    // Down from two blocks to one, which sets overwrite apart from replace.
    EXPECT_EQ(blocks(), 1);
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("AutoNote completed"));

    // An id that names no snapshot fails with the command's own message.
    EXPECT_FALSE(Await(autonote->TryAutonoteAsync(nullptr, Ws(), "main", "0000dead", secondary, "append", ""), 60000));
    // The previous box was titled "AutoNote completed", so this title can only come from a new
    // one.
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("AutoNote failed"));
}

} // namespace
} // namespace kavel::gui
