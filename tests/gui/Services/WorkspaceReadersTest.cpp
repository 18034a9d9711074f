// The manifest, repair and activity readers against workspaces made by the real kavel.
#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <utility>
#include <vector>

#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "gui/Services/GuiActivityStore.h"
#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/GuiRepairStore.h"
#include "gui/Services/KTreeCodec.h"
#include "gui/Services/SnapshotNotesService.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/IndexDamage.h"
#include "tests/support/ReadOnlyBind.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UnprivilegedRerun.h"

namespace kavel::gui::test {
namespace {

using kavel::test::Exists;
using kavel::test::ReadFile;
using kavel::test::TempDir;
using kavel::test::WriteFile;

class WorkspaceReadersTest : public GuiWorkspaceFixture {
protected:
    // The readers below are built on this path service, and the snapshot index on the manifest
    // store as well. Members are constructed in the order declared and destroyed in reverse, so
    // what is pointed to must stay above what points to it.
    KavelGuiPathService m_paths;
    SqliteGuiManifestStore m_manifest{&m_paths};
    WorkspaceSnapshotIndexService m_index{&m_paths, &m_manifest};
    SqliteGuiRepairStore m_repair{&m_paths};
    SqliteGuiActivityStore m_activity{&m_paths};
    GuiActivitySettingsStore m_activitySettings{&m_paths};

    // Tests compare this with 0 after reading, so a connection or object file that a reader leaves
    // open shows up as a failure.
    int OpenUnderKavel() const { return OpenDescriptorsUnder(m_ws / ".kavel"); }
    // This helper and the next return void because the ASSERT_ macros leave a function with a
    // plain return. Such a return ends the helper alone, not the test that called it.
    void MakeReadOnlyFixture();
    void ExpectTheFixtureRead(const QString& ws);
    // The sqlite3 program answers here, so expected values come from another process and not from
    // the readers being tested. Both the path and the query are quoted because they pass through a
    // shell.
    std::string ActivitySql(const std::string& query) const {
        return Shell("sqlite3 " + kavel::test::Quote(m_ws / ".kavel/activity/activity.db") + " " + kavel::test::Quote(query));
    }
};

QStringList Ids(const QList<GuiSnapshotLiteRow>& rows) {
    QStringList ids;
    for (const auto& row : rows) ids.append(row.SnapshotId);
    return ids;
}

TEST_F(WorkspaceReadersTest, ListsCompletedSnapshotsNewestFirstAndLeavesNothingOpen) {
    Put("a.txt", "one");
    SaveOk();
    Put("b.txt", "two");
    SaveOk();
    // A blank space name stands for main, and no limit means the whole list. The expected ids come
    // straight from the table, so the order is checked as well as the content.
    const auto rows = m_manifest.ListSnapshotsLite(Ws(), "  ", std::nullopt);
    const QString expected = QString::fromStdString(
        Sql("select snapshot_id from snapshots where space='main' and status=1 order by snapshot_id desc"));
    EXPECT_EQ(Ids(rows).join('\n'), expected);
    ASSERT_EQ(rows.size(), 2);
    // The limit applies after sorting: of two snapshots, a limit of 1 keeps the newest.
    EXPECT_EQ(Ids(m_manifest.ListSnapshotsLite(Ws(), "main", 1)), QStringList{rows[0].SnapshotId});
    // The workspace path is taken as it is: "<ws> " is another folder, without a workspace.
    EXPECT_TRUE(m_manifest.ListSnapshotsLite(Ws() + " ", "main", std::nullopt).isEmpty());
    // Zero and negative limits throw instead of meaning "no limit", which only nullopt does.
    // Reaching the line after the call is therefore a failure.
    for (int limit : {0, -1}) {
        try {
            m_manifest.ListSnapshotsLite(Ws(), "main", limit);
            ADD_FAILURE() << limit;
        } catch (const ArgumentOutOfRangeError& e) {
            EXPECT_EQ(e.BareMessage(), "limit must be > 0.");
            EXPECT_EQ(e.ParamName(), "limit");
        }
    }

    const auto overview = m_manifest.TryGetSnapshotOverview(Ws(), rows[0].Seq);
    ASSERT_TRUE(overview);
    // A snapshot counts its whole tree, not just what changed: the second save added only b.txt,
    // yet it holds a.txt too.
    EXPECT_EQ(overview->FileCount, 2);
    EXPECT_TRUE(overview->RootTreeHash);
    const auto root = m_manifest.TryGetSnapshotTreeRoot(Ws(), rows[0].Seq);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->RootTreeHash, *overview->RootTreeHash);
    // Sequence numbers and hashes that match no row give an empty optional and no exception, so
    // callers need only test the result.
    EXPECT_FALSE(m_manifest.TryGetSnapshotOverview(Ws(), 0));
    EXPECT_FALSE(m_manifest.TryGetSnapshotTreeRoot(Ws(), -1));
    EXPECT_FALSE(m_manifest.TryGetTreePayload(Ws(), "not-a-tree"));
    EXPECT_TRUE(m_manifest.ListSnapshotsLite("   ", "main", std::nullopt).isEmpty());

    const auto items = m_index.ListSnapshots(Ws(), "");
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].SnapshotId(), rows[0].SnapshotId);
    EXPECT_TRUE(items[0].HasListMillis());
    EXPECT_EQ(OpenUnderKavel(), 0);

    // Rows that are not completed are never read.
    Sql("update snapshots set status=2 where seq=" + std::to_string(rows[0].Seq));
    EXPECT_EQ(m_manifest.ListSnapshotsLite(Ws(), "", std::nullopt).size(), 1);
    EXPECT_FALSE(m_manifest.TryGetSnapshotOverview(Ws(), rows[0].Seq));
    EXPECT_FALSE(m_manifest.TryGetSnapshotTreeRoot(Ws(), rows[0].Seq));
}

// A manifest of another schema version (or one whose meta table lost its version row) is not read:
// every query gives its empty result. One from before the meta table is read.
TEST_F(WorkspaceReadersTest, AManifestOfAnotherSchemaVersionReadsAsEmpty) {
    Put("dir/a.txt", "a");
    SaveOk();
    const auto rows = m_manifest.ListSnapshotsLite(Ws(), "main", std::nullopt);
    ASSERT_EQ(rows.size(), 1);
    const std::int64_t seq = rows[0].Seq;
    const QString root = QString::fromStdString(Sql("select root_tree_hash from snapshots"));
    // Covers the five reads in one condition, so it can be asked again after each repair of the
    // meta table. It has to hold before the first change too, or the empty results below would
    // prove nothing.
    const auto readsEverything = [&] {
        return m_manifest.ListSnapshotsLite(Ws(), "main", std::nullopt).size() == 1 &&
               m_manifest.TryGetSnapshotOverview(Ws(), seq) && m_manifest.TryGetSnapshotTreeRoot(Ws(), seq) &&
               m_manifest.TryGetTreePayload(Ws(), root) && m_index.ListSnapshots(Ws(), "main").size() == 1;
    };
    ASSERT_TRUE(readsEverything());

    // The first change leaves a version that differs, the second leaves the table without one.
    // Both must shut out all five reads.
    for (const std::string change : {"update meta set value='2' where key='schema_version'",
                                     "delete from meta where key='schema_version'"}) {
        Sql(change);
        EXPECT_TRUE(m_manifest.ListSnapshotsLite(Ws(), "main", std::nullopt).isEmpty()) << change;
        EXPECT_FALSE(m_manifest.TryGetSnapshotOverview(Ws(), seq)) << change;
        EXPECT_FALSE(m_manifest.TryGetSnapshotTreeRoot(Ws(), seq)) << change;
        EXPECT_FALSE(m_manifest.TryGetTreePayload(Ws(), root)) << change;
        EXPECT_TRUE(m_index.ListSnapshots(Ws(), "main").isEmpty()) << change;
        // One statement undoes either change: it replaces the row that says 2 and adds the row
        // that was deleted. The check after it shows that the refusal is not remembered once the
        // version is right again.
        Sql("insert or replace into meta values('schema_version', '1')");
        EXPECT_TRUE(readsEverything()) << change;
    }
    // A missing table is not the same as a missing row: without meta the manifest is accepted,
    // whereas an existing meta with no version was refused above.
    Sql("drop table meta");
    EXPECT_TRUE(readsEverything());
    EXPECT_EQ(OpenUnderKavel(), 0);
}

// One damaged page of an index of snapshots: another space's row filed under main, or two ids with
// each other's seq. The list still gives main's rows, each id with its own seq (so its overview
// and files are its own).
TEST_F(WorkspaceReadersTest, ListsTheTablesRowsThroughADamagedSnapshotIndex) {
    Put("a.txt", "old");
    SaveOk();
    ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
    ASSERT_EQ(Kavel({"space", "use", "other"}).exitCode, 0);
    Put("o.txt", "other");
    SaveOk();
    ASSERT_EQ(Kavel({"space", "use", "main"}).exitCode, 0);
    Put("b.txt", "new");
    SaveOk();
    // The saves alternate between spaces, so main owns seq 1 and 3 and the other space owns seq 2.
    const std::string oldId = Sql("SELECT snapshot_id FROM snapshots WHERE seq = 1;");
    const std::string newId = Sql("SELECT snapshot_id FROM snapshots WHERE seq = 3;");
    // Each line gives the seq, the listed id, the file count and the id that the overview finds by
    // that seq. If an index paired an id with the wrong seq, the two ids in the line would differ.
    const auto listing = [&] {
        QStringList rows;
        for (const auto& row : m_manifest.ListSnapshotsLite(Ws(), "main", std::nullopt)) {
            const auto overview = m_manifest.TryGetSnapshotOverview(Ws(), row.Seq);
            rows.append(QString::number(row.Seq) + " " + row.SnapshotId + " " + QString::number(row.FileCount) + " " +
                        (overview ? overview->SnapshotId : QStringLiteral("-")));
        }
        return rows.join('\n').toStdString();
    };
    const std::string whole = listing();
    // The newest snapshot counts 3 files because a.txt and o.txt are still in the folder when
    // b.txt is added, while the first one saw only a.txt.
    ASSERT_EQ(whole, "3 " + newId + " 3 " + newId + "\n1 " + oldId + " 1 " + oldId);
    // The checkpoint moves the write-ahead log into manifest.db and empties the log. Without it,
    // the copy of the main file alone could lack the latest saves.
    Sql("PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string pristine = m_ws / ".kavel/store/manifests/pristine.db";
    WriteFile(pristine, ReadFile(Manifest()));
    struct Damage {
        const char* index;
        std::string sql;
    };
    // In the first case the index claims that seq 2 belongs to main and that 1 and 3 do not, so a
    // list taken from it would show exactly the wrong snapshot. The second swaps two ids in a
    // unique column, which needs 'moving' as a parking value: giving seq 3 the old id while seq 1
    // still has it would break the constraint.
    const Damage damages[] = {
        {"ix_snapshots_space_status_seq", "UPDATE snapshots SET space = CASE seq WHEN 2 THEN 'main' ELSE 'other' END;"},
        {"sqlite_autoindex_snapshots_1",
         "UPDATE snapshots SET snapshot_id = 'moving' WHERE seq = 1; UPDATE snapshots SET snapshot_id = '" + oldId +
             "' WHERE seq = 3; UPDATE snapshots SET snapshot_id = '" + newId + "' WHERE seq = 1;"},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.index);
        // Starting again from the undamaged copy keeps the second damage from adding to the first.
        WriteFile(Manifest(), ReadFile(pristine));
        kavel::test::DamageIndex(Manifest(), damage.index, damage.sql);
        EXPECT_EQ(listing(), whole);
    }
}

// Readers opening at the same time meet each other's short write-ahead-log index locks; none of them may read
// an empty list because of it.
TEST_F(WorkspaceReadersTest, ConcurrentReadersAllSeeTheSnapshots) {
    Put("a.txt", "one");
    SaveOk();
    // Threads only count their misses in this atomic. The verdict is given once, after the joins,
    // when no reader can still change it.
    std::atomic<int> empty{0};
    std::vector<std::thread> readers;
    // Eight threads with 100 reads each make 800 reads through the one shared store, so the store
    // must also bear being called from several threads at once.
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (m_manifest.ListSnapshotsLite(Ws(), "main", std::nullopt).size() != 1) ++empty;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(empty.load(), 0);
}

TEST_F(WorkspaceReadersTest, EveryStoredTreeDecodesToItsEntryCount) {
    Put("top.txt", "t");
    Put("dir/a.txt", "a");
    Put("dir/sub/b.txt", "b");
    Shell("ln -s top.txt link");
    SaveOk();
    // The expected counts come from the table itself, one "hash count" pair a row. The root, dir
    // and dir/sub each store a tree, hence at least three rows, and the root's entries include a
    // symbolic link.
    const auto rows = QString::fromStdString(Sql("select tree_hash || ' ' || entry_count from trees")).split('\n');
    ASSERT_GE(rows.size(), 3);
    for (const QString& row : rows) {
        const auto parts = row.split(' ');
        const auto payload = m_manifest.TryGetTreePayload(Ws(), parts[0]);
        ASSERT_TRUE(payload) << row.toStdString();
        KTreeCodec::TreeEntryEnumerator entries(*payload);
        KTreeCodec::TreeEntry entry;
        int count = 0;
        while (entries.MoveNext(entry)) ++count;
        // MoveNext returns false at the end and also on bad data, so the count alone could not
        // tell a short tree from a broken one.
        EXPECT_FALSE(entries.HasFailed());
        EXPECT_EQ(count, parts[1].toInt()) << row.toStdString();
    }
    EXPECT_EQ(OpenUnderKavel(), 0);
}

// A row of trees that holds another tree's payload is damaged: it reads as nothing, like a damaged
// tree object file, and the other trees still read.
TEST_F(WorkspaceReadersTest, ATreeRowHoldingAnotherTreesPayloadReadsAsNothing) {
    Put("top.txt", "t");
    Put("dir/a.txt", "a");
    SaveOk();
    const std::string root = Sql("select root_tree_hash from snapshots");
    // With one folder below the root there are just two trees, so excluding the root leaves a
    // single hash.
    const std::string dir = Sql("select tree_hash from trees where tree_hash <> '" + root + "'");
    ASSERT_TRUE(m_manifest.TryGetTreePayload(Ws(), QString::fromStdString(root)));
    // The payload put in is itself well formed and would decode without error. Only a check of the
    // payload against the hash it is stored under can turn it away.
    Sql("update trees set payload = (select payload from trees where tree_hash = '" + dir + "') where tree_hash = '" +
        root + "'");
    EXPECT_FALSE(m_manifest.TryGetTreePayload(Ws(), QString::fromStdString(root)));
    EXPECT_TRUE(m_manifest.TryGetTreePayload(Ws(), QString::fromStdString(dir)));
    EXPECT_EQ(OpenUnderKavel(), 0);
}

TEST_F(WorkspaceReadersTest, AFolderKeptAsATreeObjectFileStillLists) {
    // The prefix of 55 characters and five digits make names of 60, so 40000 entries carry 2.4
    // million characters of names alone. That takes the tree out of its row and into an object
    // file.
    const std::string prefix(55, 'n');
    for (int i = 0; i < 40000; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "%05d", i);
        WriteFile(m_ws / ("big/" + prefix + name), "");
    }
    SaveOk();
    const QString hash = QString::fromStdString(Sql("select tree_hash from trees where entry_count=40000"));
    // A query that found no row would give an empty string, so the length check stops the test
    // before it looks for a tree that is not there.
    ASSERT_EQ(hash.size(), 64);
    // The row remains but its payload is empty, which shows that the entries read below really
    // come from the object file.
    EXPECT_EQ(Sql("select length(payload) from trees where tree_hash='" + hash.toStdString() + "'"), "0");
    const auto payload = m_manifest.TryGetTreePayload(Ws(), hash);
    ASSERT_TRUE(payload);
    KTreeCodec::TreeEntryEnumerator entries(*payload);
    KTreeCodec::TreeEntry entry;
    int count = 0;
    QString lastName;
    while (entries.MoveNext(entry)) {
        ++count;
        lastName = entry.Name;
    }
    EXPECT_EQ(count, 40000);
    EXPECT_EQ(lastName.size(), 60);
    // A damaged object file gives nothing, without allocating what a damaged frame header declares
    // (650 MB for a frame that holds six bytes, 2 GiB for a header alone).
    const std::string object = Shell("find .kavel/store/trees -name '" + hash.toStdString() + ".ktree.zst'");
    // The second value is given its length, 18, because it contains zero bytes at which a plain C
    // string would end. Its literal is split before "abcdef" since those letters are hex digits
    // and would otherwise be taken into the last escape.
    const std::vector<std::pair<const char*, std::string>> damages = {
        {"not zstd", "damaged"},
        {"650 MB declared", std::string("\x28\xb5\x2f\xfd\xa0\x80\x36\xbe\x26\x31\x00\x00" "abcdef", 18)},
        {"2 GiB header", "\x28\xb5\x2f\xfd\xa0\xff\xff\xff\x7f"},
    };
    for (const auto& [name, bytes] : damages) {
        WriteFile(m_ws / object, bytes);
        // On Linux ru_maxrss is the peak in KiB and never falls, so the difference is how far the
        // read pushed the peak up. The bound of 300 * 1024 is 300 MiB, well under either declared
        // size.
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        EXPECT_FALSE(m_manifest.TryGetTreePayload(Ws(), hash)) << name;
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 300 * 1024) << name;
    }
}

// The tree hashes of the workspace's manifest, read as the readers read it.
QStringList TreeHashes(const QString& ws) {
    auto connection = SqliteConnection::Open(ws.toStdString() + "/.kavel/store/manifests/manifest.db",
                                             SqliteOpenMode::ReadOnly);
    auto statement = connection.Prepare("SELECT tree_hash FROM trees;");
    QStringList hashes;
    while (statement.Step()) hashes << QString::fromStdString(statement.GetText(0));
    return hashes;
}

// A workspace of two snapshots, "first" and "second", of two files in dir, the newest protected by
// repair data, every run recorded in the activity log; its databases closed as kavel leaves them,
// without -wal or -shm files beside them.
void WorkspaceReadersTest::MakeReadOnlyFixture() {
    // Recording has to be on before the first save, or the runs that follow would be missing from
    // the log.
    ASSERT_TRUE(m_activitySettings.SetEnabled(Ws(), true).Succeeded);
    Put("dir/a.txt", "one");
    ASSERT_EQ(Save({"-m", "first"}).exitCode, 0);
    Put("dir/b.txt", "two");
    ASSERT_EQ(Save({"-m", "second"}).exitCode, 0);
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    for (const char* database : {".kavel/store/manifests/manifest.db", ".kavel/store/repair/repair.db",
                                 ".kavel/activity/activity.db"}) {
        // The temporary connection closes at the end of this statement. As the last one on the
        // database, it folds the log into the main file and removes the -wal and -shm files, which
        // a reader without write access could not do for itself.
        SqliteConnection::Open(m_ws / database, SqliteOpenMode::ReadWrite).QueryInt64("PRAGMA user_version;");
        ASSERT_FALSE(Exists(m_ws / database + "-shm")) << database;
    }
}

// What the desktop program reads of that workspace at ws: its snapshots, every tree, the notes, the
// repair sets and the activity log; nothing stays open.
void WorkspaceReadersTest::ExpectTheFixtureRead(const QString& ws) {
    // The failure text is compared before the rows, so a reader that cannot open the manifest
    // reports its reason and not just a wrong row count.
    const auto listing = m_manifest.ReadSnapshotsLite(ws, "main", std::nullopt);
    EXPECT_EQ(listing.Failure.value_or(QString()).toStdString(), "");
    const auto& rows = listing.Rows;
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(m_index.ListSnapshots(ws, "").size(), 2);
    const auto overview = m_manifest.TryGetSnapshotOverview(ws, rows[0].Seq);
    ASSERT_TRUE(overview);
    EXPECT_EQ(overview->FileCount, 2);
    ASSERT_TRUE(m_manifest.TryGetSnapshotTreeRoot(ws, rows[0].Seq));
    const QStringList hashes = TreeHashes(ws);
    EXPECT_FALSE(hashes.isEmpty());
    // The first entry is enough here: no folder in the fixture is empty, so a tree without one did
    // not decode.
    for (const QString& hash : hashes) {
        const auto payload = m_manifest.TryGetTreePayload(ws, hash);
        ASSERT_TRUE(payload) << hash.toStdString();
        KTreeCodec::TreeEntryEnumerator entries(*payload);
        KTreeCodec::TreeEntry entry;
        EXPECT_TRUE(entries.MoveNext(entry)) << hash.toStdString();
        EXPECT_FALSE(entries.HasFailed()) << hash.toStdString();
    }

    SnapshotNotesService notes(&m_paths);
    auto note = notes.LoadNoteTextAsync(ws, "main", rows[0].SnapshotId, {});
    ASSERT_TRUE(WaitFinished(note));
    // The message given to the newest save appears in its note, which ties the note to the right
    // snapshot and not merely to some file.
    EXPECT_TRUE(note.result().Text.contains("second")) << note.result().Text.toStdString();

    const auto sets = m_repair.ListRepairSets(ws, "main");
    // Two snapshots exist, but only @0, the newest, was prepared, so there is one set.
    ASSERT_EQ(sets.size(), 1);
    EXPECT_TRUE(sets[0].IsComplete());
    const auto activity = m_activity.LoadStatus(ws);
    EXPECT_EQ(activity.State, GuiActivityReadState::Ready) << activity.Message.value_or("").toStdString();
    EXPECT_GT(activity.Entries, 0);
    // The count in the status and the rows of the list are read separately and must agree. The
    // limit of 100 is far above the few runs recorded.
    EXPECT_EQ(m_activity.ListEntries(ws, 0, 100).size(), activity.Entries);
    // Descriptors are counted under the path passed in, since a workspace seen through a mount has
    // another path than the fixture's own.
    EXPECT_EQ(OpenDescriptorsUnder(ws.toStdString()), 0);
}

// A workspace on a read-only mount (an archive disk, a share mounted read-only) reads like any other.
TEST_F(WorkspaceReadersTest, AReadOnlyWorkspaceReadsLikeAWritableOne) {
    MakeReadOnlyFixture();
    // The read-only view is made after the fixture is complete, because the fixture still had to
    // write through the original path.
    kavel::test::ReadOnlyBind view(m_ws.Path());
    if (!view.Mounted()) GTEST_SKIP() << "a read-only bind mount needs root";
    const QString ro = QString::fromStdString(view.Path());
    ExpectTheFixtureRead(ro);
    // Reading the same workspace through both paths must give the same ids in the same order, not
    // only the same number of them.
    EXPECT_EQ(Ids(m_manifest.ListSnapshotsLite(ro, "main", std::nullopt)),
              Ids(m_manifest.ListSnapshotsLite(Ws(), "main", std::nullopt)));
}

// A workspace of another user (folders 755, files 644) reads as well for a user who may only read it:
// the reads run in a child run of this test as "nobody".
TEST_F(WorkspaceReadersTest, AWorkspaceAUserMayOnlyReadReadsLikeAWritableOne) {
    // The variable is set only for the child run, which does the reading and returns. This test
    // must stay ahead of the privilege test below, or the unprivileged child would skip itself and
    // read nothing.
    if (const QByteArray workspace = qgetenv("KAVEL_TEST_READ_ONLY_WORKSPACE"); !workspace.isEmpty()) {
        ExpectTheFixtureRead(QString::fromUtf8(workspace));
        return;
    }
    if (!posix::IsPrivilegedUser()) GTEST_SKIP() << "running as another user needs root";
    MakeReadOnlyFixture();
    // The capital X adds the right to enter folders without making plain files executable. Group
    // and others can then read everything but write nothing.
    Shell("chmod -R u+rwX,go+rX,go-w " + kavel::test::Quote(m_ws.Path()));
    // Path, size and modification time of everything in the workspace are noted, so that a file
    // created, removed or touched by the child's reads shows up in the comparison at the end.
    const std::string before = Shell("find . -printf '%p %s %T@\\n' | sort");
    const auto child = kavel::test::RerunCurrentTestUnprivileged({{"KAVEL_TEST_READ_ONLY_WORKSPACE", m_ws.Path()}});
    // Without this line in its output the child never started the test, for example because the
    // other user may not run the program. That says nothing about the readers, so it is a skip and
    // not a failure.
    if (child.out.find("[ RUN      ]") == std::string::npos) {
        GTEST_SKIP() << "cannot run the test as an unprivileged user: " << child.err;
    }
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    // The exit code is also 0 when the child skips its test, and then the summary counts 0 passed,
    // so the text is needed as well.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
    EXPECT_EQ(Shell("find . -printf '%p %s %T@\\n' | sort"), before);
}

// A manifests folder the user may not read holds a manifest.db that cannot be read, not a missing
// one: the list read says so, as kavel does, instead of listing no snapshots.
TEST_F(WorkspaceReadersTest, AManifestsFolderTheUserMayNotReadFailsTheListRead) {
    if (const QByteArray workspace = qgetenv("KAVEL_TEST_UNREADABLE_MANIFESTS"); !workspace.isEmpty()) {
        const QString ws = QString::fromUtf8(workspace);
        const auto listing = m_manifest.ReadSnapshotsLite(ws, "main", std::nullopt);
        EXPECT_TRUE(listing.Rows.isEmpty());
        // The message names the full path and the cause. An empty list with no failure would look
        // just like a workspace without snapshots.
        EXPECT_EQ(listing.Failure.value_or(QString()).toStdString(),
                  "manifest.db cannot be read: " + workspace.toStdString() +
                      "/.kavel/store/manifests/manifest.db (permission denied).");
        return;
    }
    if (!posix::IsPrivilegedUser()) GTEST_SKIP() << "running as another user needs root";
    Put("a.txt", "one");
    SaveOk();
    // The order of the two commands matters: the recursive one opens every folder to others, so
    // the manifests folder has to be closed after it. The folders above stay readable, which
    // leaves this one as the only obstacle.
    Shell("chmod -R u+rwX,go+rX,go-w " + kavel::test::Quote(m_ws.Path()) + " && chmod 0700 .kavel/store/manifests");
    const auto child = kavel::test::RerunCurrentTestUnprivileged({{"KAVEL_TEST_UNREADABLE_MANIFESTS", m_ws.Path()}});
    if (child.out.find("[ RUN      ]") == std::string::npos) {
        GTEST_SKIP() << "cannot run the test as an unprivileged user: " << child.err;
    }
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
    // Where the file is really missing, the list is empty and nothing failed.
    Shell("chmod 0755 .kavel/store/manifests && rm .kavel/store/manifests/manifest.db");
    const auto missing = m_manifest.ReadSnapshotsLite(Ws(), "main", std::nullopt);
    EXPECT_TRUE(missing.Rows.isEmpty());
    // The streamed message is evaluated only when the expectation fails, which is exactly when
    // there is a failure text to take.
    EXPECT_FALSE(missing.Failure) << missing.Failure->toStdString();
}

TEST_F(WorkspaceReadersTest, SpacesComeFromFoldersAndTheCurrentSpaceFile) {
    for (const char* space : {"main", "a_b", "ab", "Work"}) Shell(std::string("mkdir -p .kavel/snapshots/") + space);
    // No folder is called work, so the name comes from this file alone, without its line ending.
    // Work and work stay two spaces because names are told apart by case.
    WriteFile(m_ws / ".kavel/snapshots/current", "work\r\n");
    // This order fits names compared in upper case: B is 66 and the underscore 95, so ab precedes
    // a_b. Plain byte order would put Work first and a_b before ab.
    EXPECT_EQ(m_index.ListSpaces(Ws()), (QStringList{"ab", "a_b", "main", "Work", "work"}));
    // A current space that already has a folder is not listed twice.
    WriteFile(m_ws / ".kavel/snapshots/current", "main\r\n");
    EXPECT_EQ(m_index.ListSpaces(Ws()), (QStringList{"ab", "a_b", "main", "Work"}));
    EXPECT_TRUE(m_index.ListSpaces("  ").isEmpty());
}

TEST_F(WorkspaceReadersTest, RepairSetsAfterPrepare) {
    EXPECT_TRUE(m_repair.ListSpaces(Ws()).isEmpty());
    EXPECT_TRUE(m_repair.ListRepairSets(Ws(), "").isEmpty());
    // Asking for repair data must not create its database as a side effect, so the two empty reads
    // above leave no file behind.
    EXPECT_FALSE(Exists(m_ws / ".kavel/store/repair/repair.db"));
    Put("a.txt", std::string(100000, 'r'));
    SaveOk();
    const auto prepare = Kavel({"repair", "prepare", "@0"});
    ASSERT_EQ(prepare.exitCode, 0) << prepare.err;
    const auto sets = m_repair.ListRepairSets(Ws(), " ");
    ASSERT_EQ(sets.size(), 1);
    EXPECT_TRUE(sets[0].IsComplete());
    EXPECT_EQ(sets[0].AlgorithmVersion, 1);
    EXPECT_EQ(m_repair.ListSpaces(Ws()), QStringList{"main"});
    EXPECT_EQ(OpenUnderKavel(), 0);
}

// Many snapshots and repair sets, read with a full temporary folder: the lists, which sort the
// tables' own rows, are whole. The reads run in a child run of this test: SQLite takes its
// temporary folder from the environment (SQLITE_TMPDIR before TMPDIR) when it starts.
TEST_F(WorkspaceReadersTest, AFullTemporaryFolderStopsNoList) {
    constexpr int kRows = 30000;  // beside the real snapshot and set; their sorts pass what SQLite
                                  // keeps in memory before it spills to a file
    if (const QByteArray workspace = qgetenv("KAVEL_TEST_FULL_TMPDIR_WORKSPACE"); !workspace.isEmpty()) {
        const QString ws = QString::fromUtf8(workspace);
        EXPECT_EQ(m_manifest.ListSnapshotsLite(ws, "main", std::nullopt).size(), kRows + 1);
        EXPECT_EQ(m_repair.ListRepairSets(ws, "main").size(), kRows + 1);
        return;
    }
    Put("a.txt", std::string(100000, 'r'));
    SaveOk();
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    // The recursive query yields the numbers 1 to 30000 and is put in front of both inserts, which
    // multiply one real row by it.
    const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(kRows) + ") ";
    // Each copy takes its columns from snapshot 1, while the number makes its id and root path
    // distinct. Status 1 marks it as completed, without which the list would leave it out.
    Sql(rows + "INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
               "created_utc_ticks, status, root_tree_hash, file_count, total_bytes) SELECT space, "
               "printf('20200101T000000000Z_%08d', i), version, snapshot_root_rel || i, is_windows, case_sensitive, "
               "created_utc_ticks, 1, root_tree_hash, file_count, total_bytes FROM n, snapshots WHERE seq = 1;");
    // The copies are marked as still building and carry no completion time. The repair list
    // includes such sets, so they count towards the expected total.
    Shell("sqlite3 " + kavel::test::Quote(m_ws / ".kavel/store/repair/repair.db") + " " +
          kavel::test::Quote(rows + "INSERT INTO RepairSet(source_snapshot_id, space, source_fingerprint, "
                                    "source_chunk_count, source_total_bytes, source_cas_physical_bytes, "
                                    "source_verified_at, source_state, strategy_id, algorithm_id, algorithm_version, "
                                    "status, created_at) SELECT printf('20200101T000000000Z_%08d', i), space, "
                                    "source_fingerprint, source_chunk_count, source_total_bytes, "
                                    "source_cas_physical_bytes, source_verified_at, source_state, strategy_id, "
                                    "algorithm_id, algorithm_version, 'building', created_at FROM n, RepairSet "
                                    "WHERE id = 1;"));
    kavel::test::SmallDisk full("1m");
    if (!full.Mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
    // The endless input stops only when a write fails for lack of space, so the small disk is full
    // when the child starts.
    kavel::test::RunShell("cat /dev/zero > " + kavel::test::Quote(full / "fill"));
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    kavel::test::RunOptions options;
    // The child gets the full disk as SQLite's temporary folder and the workspace path as the sign
    // to read and not to build.
    options.env = {{"SQLITE_TMPDIR", full.Path()}, {"KAVEL_TEST_FULL_TMPDIR_WORKSPACE", m_ws.Path()}};
    // The link /proc/self/exe leads to this very test program, and the filter is built from the
    // running test's own name, so the child runs this one test.
    const auto child = kavel::test::RunProgram(
        std::filesystem::read_symlink("/proc/self/exe").string(),
        {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, options);
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
}

// An index of RepairSet that names other spaces for main's set, as one bad page leaves it: the
// reader lists the sets from the table's own rows, each under its real space.
TEST_F(WorkspaceReadersTest, RepairSetsAreListedUnderTheirSpacesThroughADamagedIndex) {
    Put("a.txt", std::string(100000, 'm'));
    SaveOk();
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    ASSERT_EQ(Kavel({"space", "create", "work"}).exitCode, 0);
    Put("a.txt", std::string(100000, 'w'));
    ASSERT_EQ(Kavel({"save", "--space", "work"}).exitCode, 0);
    ASSERT_EQ(Kavel({"repair", "prepare", "--space", "work", "@0"}).exitCode, 0);
    const std::string db = m_ws / ".kavel/store/repair/repair.db";
    // The database is kept in memory as it is now, and each round writes it back first, so only
    // one index is damaged at a time.
    const std::string whole = ReadFile(db);
    for (const char* index : {"idx_repair_set_source_snapshot", "idx_repair_set_unique_complete_source"}) {
        SCOPED_TRACE(index);
        WriteFile(db, whole);
        // The index now files main's set under zzz. A reader that trusted it would name a space
        // that does not exist and find nothing for main.
        kavel::test::DamageIndex(db, index, "UPDATE RepairSet SET space = 'zzz' WHERE space = 'main';");
        EXPECT_EQ(m_repair.ListSpaces(Ws()), (QStringList{"main", "work"}));
        for (const char* space : {"main", "work"}) {
            const auto sets = m_repair.ListRepairSets(Ws(), space);
            ASSERT_EQ(sets.size(), 1) << space;
            EXPECT_EQ(sets[0].Space, QString(space));
        }
        // The invented space must stay empty too, or the same set would be reachable under two
        // names.
        EXPECT_TRUE(m_repair.ListRepairSets(Ws(), "zzz").isEmpty());
    }
    EXPECT_EQ(OpenUnderKavel(), 0);
}

TEST_F(WorkspaceReadersTest, RepairSetsAreOrderedAndToleratedWhenIncomplete) {
    const std::string db = m_ws / ".kavel/store/repair/repair.db";
    Shell("mkdir -p .kavel/store/repair");
    std::string sql =
        "create table RepairSet(id integer primary key autoincrement, source_snapshot_id text not null, space text not null,"
        " source_chunk_count integer not null, source_total_bytes integer not null, source_cas_physical_bytes integer not null,"
        " repair_shard_bytes integer not null default 0, padding_bytes integer not null default 0,"
        " segment_padding_bytes integer not null default 0, group_count integer not null default 0,"
        " data_shard_count integer not null default 0, parity_shard_count integer not null default 0,"
        " virtual_zero_count integer not null default 0, source_verified_at text not null, source_state text not null,"
        " strategy_id text not null, algorithm_id text not null, algorithm_version integer not null, status text not null,"
        " created_at text not null, completed_at text null);";
    // The completion time goes into the statement as raw SQL, so callers pass either null or a
    // text with its own quotes. Columns that the test does not look at get fixed values.
    auto row = [](int id, const char* snapshot, const char* space, const char* status, const char* completed) {
        return "insert into RepairSet values(" + std::to_string(id) + ",'" + snapshot + "','" + space +
               "',1,2,3,0,0,0,0,0,0,0,'t','clean','s','a',1,'" + status + "','c'," + completed + ");";
    };
    // Main has three sets, put in out of order. They come back as 3, 7, 9: the later snapshot
    // 20250202 first, then for the shared 20250101 the lower id first.
    sql += row(9, "20250101", "main", "complete", "'d'") + row(7, "20250101", "main", "building", "null") +
           row(3, "20250202", "main", "COMPLETE", "'d'") + row(4, "x", "Main", "complete", "'d'") + row(5, "x", "work", "complete", "'d'");
    Shell("sqlite3 " + kavel::test::Quote(db) + " " + kavel::test::Quote(sql));
    const auto sets = m_repair.ListRepairSets(Ws(), "");
    // The set filed under Main is not among main's three, so space names are compared with case,
    // whereas the status COMPLETE still counts as complete.
    ASSERT_EQ(sets.size(), 3);
    EXPECT_EQ(sets[0].Id, 3);
    EXPECT_TRUE(sets[0].IsComplete());
    EXPECT_EQ(sets[1].Id, 7);
    EXPECT_FALSE(sets[1].IsComplete());
    EXPECT_FALSE(sets[1].CompletedAt);
    EXPECT_EQ(sets[2].Id, 9);
    EXPECT_EQ(m_repair.ListSpaces(Ws()), (QStringList{"Main", "main", "work"}));
    // A newer program's database is not read.
    Shell("sqlite3 " + kavel::test::Quote(db) + " 'pragma user_version=2'");
    // The two reads differ in what they tell: this one reports the failure and its reason, while
    // the list further down gives only an empty result.
    const auto newer = m_repair.ReadSpaces(Ws());
    EXPECT_EQ(newer.Status, GuiRepairReadStatus::Failed);
    EXPECT_EQ(newer.Error.toStdString(), "Repair DB schema version is not supported: " + db);
    EXPECT_TRUE(m_repair.ListRepairSets(Ws(), "main").isEmpty());
    // The version is put back first, so that the next empty list is caused by the dropped column
    // and not by the version again.
    Shell("sqlite3 " + kavel::test::Quote(db) + " 'pragma user_version=0'");
    Shell("sqlite3 " + kavel::test::Quote(db) + " 'alter table RepairSet drop column padding_bytes'");
    EXPECT_TRUE(m_repair.ListRepairSets(Ws(), "main").isEmpty());
}

TEST_F(WorkspaceReadersTest, ActivityRecordingSwitchedOnIsReadBack) {
    kavel::test::RemoveTree(m_ws / ".kavel/activity");  // as before kavel set recording up
    // The states follow what is on disk: no activity folder gives NoData, settings without a
    // database give NoDatabase, and the first recorded run makes it Ready.
    const auto before = m_activity.LoadStatus(Ws());
    EXPECT_EQ(before.State, GuiActivityReadState::NoData);
    EXPECT_EQ(before.Message, "No activity data yet.");
    EXPECT_EQ(m_activitySettings.Load(Ws()).State, GuiActivityReadState::NoData);

    const auto enabled = m_activitySettings.SetEnabled(Ws(), true);
    EXPECT_TRUE(enabled.Succeeded);
    EXPECT_EQ(enabled.State, GuiActivityReadState::Ready);
    EXPECT_TRUE(enabled.Settings.Enabled);
    // Switching recording on in a workspace without settings writes the whole set of defaults, not
    // only the member that was changed. The text is compared exactly, down to its order, indent
    // and last line end.
    EXPECT_EQ(ReadFile(m_ws / ".kavel/activity/settings.json"),
              "{\n  \"enabled\": true,\n  \"maxCommandLineChars\": 256,\n  \"maxErrorMessageChars\": 512,\n"
              "  \"retentionDays\": 180,\n  \"maxEntries\": 100000,\n  \"maxDatabaseBytes\": 134217728,\n"
              "  \"defaultListLimit\": 50,\n  \"maxListLimit\": 500,\n  \"shortIdChars\": 12,\n"
              "  \"pruneOnAppend\": true,\n  \"failureMode\": \"bestEffort\"\n}\n");
    EXPECT_EQ(m_activity.LoadStatus(Ws()).State, GuiActivityReadState::NoDatabase);

    Put("a.txt", "x");
    SaveOk();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Kavel({"history"}).exitCode, 0);
    const auto status = m_activity.LoadStatus(Ws());
    EXPECT_EQ(status.State, GuiActivityReadState::Ready) << status.Message.value_or("").toStdString();
    EXPECT_TRUE(status.Enabled);
    // One save and two history runs make three entries; reading the status or the settings adds
    // none.
    EXPECT_EQ(status.Entries, 3);
    EXPECT_EQ(status.HeadHash.toStdString(), ActivitySql("select value from activity_meta where key='head_hash'"));
    EXPECT_EQ(status.HeadId.toStdString(), ActivitySql("select value from activity_meta where key='head_id'"));
    EXPECT_GT(status.DatabaseBytes, 0);

    const auto entries = m_activity.ListEntries(Ws(), 0, 100);
    ASSERT_EQ(entries.size(), 3);
    // The list begins with the newest entry, the one the status calls its head. Display indexes
    // count from 0 at that end, so the second entry has index 1.
    EXPECT_EQ(entries[0].Id, status.HeadId);
    EXPECT_EQ(entries[0].ShortId, SqliteGuiActivityStore::ShortId(entries[0].Id, 12));
    EXPECT_EQ(entries[0].ShortId.size(), 12);
    EXPECT_TRUE(entries[0].IsSuccess());
    EXPECT_EQ(entries[1].DisplayIndex, 1);
    // The first number is how many of the newest entries to skip, so 1 leaves two of three. A
    // negative one throws, unlike a database that cannot be read, which gives an empty list.
    EXPECT_EQ(m_activity.ListEntries(Ws(), 1, 100).size(), 2);
    EXPECT_THROW(m_activity.ListEntries(Ws(), -1, 10), ArgumentOutOfRangeError);
    EXPECT_EQ(OpenUnderKavel(), 0);

    // A writer holding the database exclusively.
    {
        // The block closes the writer before the version is changed below, so its lock cannot hold
        // up that write or the reads after it.
        auto writer = SqliteConnection::Open(m_ws / ".kavel/activity/activity.db", SqliteOpenMode::ReadWrite);
        // With a write-ahead log, BEGIN EXCLUSIVE alone still lets other connections read, so the
        // locking mode is set as well. The update changes no value; it is there to make the
        // connection really write.
        writer.Execute("PRAGMA locking_mode=EXCLUSIVE");
        writer.Execute("BEGIN EXCLUSIVE");
        writer.Execute("UPDATE activity_meta SET value=value WHERE key='head_id'");
        const auto busy = m_activity.LoadStatus(Ws());
        EXPECT_EQ(busy.State, GuiActivityReadState::Busy);
        EXPECT_EQ(busy.Message, "Activity DB is currently busy.");
        writer.Execute("ROLLBACK");
    }

    // A newer version is reported apart from damage, with its number in the message, while the
    // list is simply empty.
    ActivitySql("pragma user_version=2");
    const auto unsupported = m_activity.LoadStatus(Ws());
    EXPECT_EQ(unsupported.State, GuiActivityReadState::Unsupported);
    EXPECT_EQ(unsupported.Message, "Unsupported activity DB schema version: 2.");
    EXPECT_TRUE(m_activity.ListEntries(Ws(), 0, 10).isEmpty());
}

TEST_F(WorkspaceReadersTest, ActivitySettingsRewriteKeepsMembersAndRefusesLinks) {
    // The input holds what a strict parser refuses: a byte order mark, both kinds of comment and
    // trailing commas. The string contains a brace and comment signs that must not be taken for
    // syntax, and enabled appears twice, the second time as an object.
    WriteFile(m_ws / ".kavel/activity/settings.json",
              "\xEF\xBB\xBF{ // comment }\n \"maxEntries\": 5, \"enabled\": false, \"x\": [1.0, {\"y\": null, "
              "\"s\": \"a\\\"}/* +\"}, -2e-3,], /* } */ \"enabled\": {\"z\": [1]},\n}");
    const auto updated = m_activitySettings.SetEnabled(Ws(), true);
    EXPECT_TRUE(updated.Succeeded);
    EXPECT_EQ(updated.Settings.MaxEntries, 5);
    // Unknown members and the spelling of numbers such as 1.0 and -2e-3 survive, while comments
    // are dropped. The two enabled members become one, at the place of the first. Lines end in
    // \r\n here, whereas a newly made file uses \n.
    EXPECT_EQ(ReadFile(m_ws / ".kavel/activity/settings.json"),
              "{\r\n  \"maxEntries\": 5,\r\n  \"enabled\": true,\r\n  \"x\": [\r\n    1.0,\r\n    {\r\n      \"y\": null,\r\n"
              "      \"s\": \"a\\\"}/* +\"\r\n    },\r\n    -2e-3\r\n  ]\r\n}\r\n");
    EXPECT_EQ(Shell("ls .kavel/activity"), "activity.db\nsettings.json");  // no temporary file left

    // An array is valid JSON, yet it has no members to set. Saving and loading give the same state
    // with different messages, and the file must be left as it was.
    WriteFile(m_ws / ".kavel/activity/settings.json", "[1]");
    const auto array = m_activitySettings.SetEnabled(Ws(), false);
    EXPECT_FALSE(array.Succeeded);
    EXPECT_EQ(array.State, GuiActivityReadState::SettingsBroken);
    EXPECT_EQ(array.Message, "settings.json root must be an object.");
    const auto loaded = m_activitySettings.Load(Ws());
    EXPECT_EQ(loaded.State, GuiActivityReadState::SettingsBroken);
    EXPECT_EQ(loaded.Message, "settings.json could not be parsed.");
    EXPECT_EQ(ReadFile(m_ws / ".kavel/activity/settings.json"), "[1]");

    // A planted link sends nothing elsewhere.
    TempDir elsewhere;
    // The real folder has to go first, since the link is to take its name.
    kavel::test::RemoveTree(m_ws / ".kavel/activity");
    std::filesystem::create_directory_symlink(elsewhere.Path(), m_ws / ".kavel/activity");
    const auto linked = m_activitySettings.SetEnabled(Ws(), true);
    EXPECT_FALSE(linked.Succeeded);
    EXPECT_EQ(linked.State, GuiActivityReadState::ReadError);
    // The error state alone would not prove that nothing was written, so the link's target is
    // checked for files.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));

    // Three wrong paths get three messages: a folder that exists but holds no workspace, one that
    // is gone, and a blank path.
    TempDir plain;
    EXPECT_EQ(m_activitySettings.SetEnabled(QString::fromStdString(plain.Path()), true).Message,
              "This folder is not a Kavel workspace.");
    EXPECT_EQ(m_activitySettings.SetEnabled(QString::fromStdString(plain / "gone"), true).Message,
              "The working folder no longer exists.");
    EXPECT_EQ(m_activity.LoadStatus(" ").Message, "Workspace path is empty.");
}

} // namespace
} // namespace kavel::gui::test
