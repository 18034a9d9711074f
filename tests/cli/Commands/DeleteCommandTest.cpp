// End-to-end tests of 'kavel delete': the single and keep forms, the tombstone and the trash, a
// failing manifest step that puts everything back, argument errors and a delete killed between
// moving the folder and committing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <csignal>

#include "core/Common/Posix/Posix.h"
#include "tests/cli/Commands/SpaceWorkspaceFixture.h"

namespace kavel::test {
namespace {

class DeleteCommandTest : public SpaceWorkspaceFixture {
protected:
    std::string SnapshotFolder(const std::string& id) const { return Path(".kavel/snapshots/main/" + id); }
    // count more rows in main after the first save's row (seq 1), sharing its tree: filler n (from
    // 1) has the first save's id with the instant 20200101T<6 digits of n>000Z.
    void AddFillerRows(int count) const {
        Sql("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " + std::to_string(count) +
            ") INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
            "created_utc_ticks, status, root_tree_hash, file_count, dir_count, symlink_count, total_bytes) "
            "SELECT space, printf('20200101T%06d000Z_', n) || substr(snapshot_id, 21), version, "
            "'.kavel/snapshots/main/' || printf('20200101T%06d000Z_', n) || substr(snapshot_id, 21), "
            "is_windows, case_sensitive, created_utc_ticks, status, root_tree_hash, file_count, dir_count, "
            "symlink_count, total_bytes FROM snapshots, k WHERE seq = 1;");
    }
    std::string Usage() const {
        auto r = Kavel({"help", "delete"});
        const auto at = r.out.find("Usage:");
        return at == std::string::npos ? r.out : r.out.substr(at);
    }
};

TEST_F(DeleteCommandTest, DeletesOneSnapshotIntoTombstoneAndTrash) {
    const std::string a = Save("first");
    const std::string b = Save();
    const std::string row = Sql("SELECT seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
                                "created_utc_ticks, root_tree_hash, file_count, dir_count, symlink_count, total_bytes "
                                "FROM snapshots WHERE snapshot_id='" + a + "';");

    auto r = Kavel({"delete", a});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Mode        : delete\n"
                     "Space       : main\n"
                     "Snapshot    : " + a + "\n"
                     "SnapshotPath: " + SnapshotFolder(a) + "\n"
                     "ManifestDB  : " + Manifest() + "\n"
                     "CAS         : untouched\n"
                     "DeleteMode  : fast-stage\n"
                     "Deleted     : staged to .kavel/tmp/trash (cleanup is handled by gc)\n");
    EXPECT_NE(r.err.find("Deleting (stage)... staging snapshot to trash"), std::string::npos) << r.err;

    EXPECT_EQ(Sql("SELECT COUNT(*) FROM snapshots WHERE snapshot_id='" + a + "';"), "0");
    EXPECT_EQ(Sql("SELECT seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
                  "created_utc_ticks, root_tree_hash, file_count, dir_count, symlink_count, total_bytes "
                  "FROM snapshot_tombstones;"),
              row);
    const auto now = posix::UtcNowTicks();
    const auto deleted = std::stoll(Sql("SELECT deleted_utc_ticks FROM snapshot_tombstones;"));
    EXPECT_LT(std::llabs(now - deleted), 60LL * 10000000LL);
    EXPECT_FALSE(Exists(SnapshotFolder(a)));
    EXPECT_EQ(ReadFile(Path(".kavel/tmp/trash/main/" + a + "/snapshot-dir/note.md")).substr(3), "first");
    EXPECT_TRUE(Exists(SnapshotFolder(b)));
    // The remaining snapshot is now @0 and the deleted one is gone from the numbering.
    EXPECT_EQ(Kavel({"delete", "@1"}).exitCode, 4);
}

TEST_F(DeleteCommandTest, FailingManifestStepPutsTheFolderBack) {
    struct Case {
        const char* name;
        const char* sql;
        std::map<std::string, std::string> env;
        const char* inner;
    };
    const Case cases[] = {
        {"trigger", "CREATE TRIGGER keep_rows BEFORE DELETE ON snapshots BEGIN SELECT RAISE(ABORT, 'kept'); END;", {},
         "kept"},
        {"foreign key tripwire",
         "INSERT INTO content_chunks(content_hash, ord, chunk_id, chunk_len) VALUES ('NOPE', 0, 'X', 1);",
         {{"KAVEL_MANIFESTDB_TRIPWIRE", "On"}},
         "manifest.db foreign_key_check failed: table=content_chunks rowid="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = Save("note " + std::string(c.name));
        Sql(c.sql);
        RunOptions options = Opts();
        options.env = c.env;
        auto r = RunKavel({"delete", id}, options);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Error: Delete failed.\nSnapshot delete encountered one or more errors."), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("  [1] Failed while staging delete to trash.\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.inner), std::string::npos) << r.err;
        EXPECT_EQ(Sql("SELECT COUNT(*) FROM snapshots WHERE snapshot_id='" + id + "';"), "1");
        EXPECT_EQ(Sql("SELECT COUNT(*) FROM snapshot_tombstones;"), "0");
        EXPECT_TRUE(Exists(SnapshotFolder(id) + "/note.md"));
        EXPECT_EQ(Listing(".kavel/tmp/trash"), "");
        Sql("DROP TRIGGER IF EXISTS keep_rows; DELETE FROM content_chunks WHERE content_hash='NOPE';");
    }
}

// A disk that fills while the manifest step writes is named in the line below the headline, as a
// shortage anywhere else is, and not only in the list of the errors it caused (there the cause was
// the third line, behind the words of the errors that wrap it). Every write of a clean run fails in
// turn.
TEST_F(DeleteCommandTest, AFullDiskInTheManifestStepIsNamed) {
    const std::string id = Save("first");
    Save();
    const std::string counts = m_temp / "fault-counts";
    RunOptions clean = Opts();
    clean.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
    clean.env["KAVEL_TEST_FAULT_COUNTS"] = counts;
    const std::string pristine = m_temp / "pristine";
    RunShell("cp -a " + Quote(Path(".kavel")) + " " + Quote(pristine));
    ASSERT_EQ(RunKavel({"delete", id}, clean).exitCode, 0);
    const std::string writes = RunShell("awk '$1 == \"write\" { print $2 }' " + Quote(counts)).out;
    ASSERT_FALSE(writes.empty());
    int manifestSteps = 0;
    for (int n = 1; n <= std::stoi(writes); ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + writes);
        RunShell("rm -rf " + Quote(Path(".kavel")) + " && cp -a " + Quote(pristine) + " " + Quote(Path(".kavel")));
        RunOptions options = Opts();
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_FAULT"] = "write:" + std::to_string(n);
        const auto r = RunKavel({"delete", id}, options);
        const auto at = r.err.find("Error: Delete failed.\n");
        if (at == std::string::npos) continue;
        ++manifestSteps;
        EXPECT_EQ(r.exitCode, 1);
        // SQLite's words name the database and the cause, "(disk I/O error; the disk is full)" where
        // the write of its log failed.
        EXPECT_TRUE(std::regex_match(r.err.substr(at),
                                     std::regex("Error: Delete failed\\.\nThe manifest database could not be written "
                                                "\\((disk I/O error; )?the disk is full\\)\\.\n")))
            << r.err;
        EXPECT_EQ(Sql("SELECT COUNT(*) FROM snapshots WHERE snapshot_id='" + id + "';"), "1");
        EXPECT_TRUE(Exists(SnapshotFolder(id) + "/note.md"));
    }
    EXPECT_GT(manifestSteps, 0) << "no write failed in the manifest step";
}

TEST_F(DeleteCommandTest, KeepDryRunListsTargetsAndChangesNothing) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(Save());
    const std::string tempBefore = Listing(".kavel/tmp");
    auto r = Kavel({"delete", "--keep", "2", "--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string head = "Mode        : delete-keep\n"
                             "Space       : main\n"
                             "Keep        : latest 2 snapshot(s)\n"
                             "DryRun      : true\n"
                             "Candidates  : 4\n"
                             "Delete      : 2\n"
                             "ManifestDB  : " + Manifest() + "\n"
                             "CAS         : untouched\n"
                             "Targets     :\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    const std::string rest = r.out.substr(head.size());
    const std::regex target("  @2  " + ids[1] + "  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\n"
                            "  @3  " + ids[0] + "  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\n"
                            "No changes were made.\n");
    EXPECT_TRUE(std::regex_match(rest, target)) << rest;
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM snapshots;"), "4");
    EXPECT_EQ(Listing(".kavel/tmp"), tempBefore);
    EXPECT_FALSE(Exists(Path(".kavel/tmp/trash")));

    // Without --dry-run the two oldest go, newest first.
    r = Kavel({"delete", "--keep", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Deleting 1/2: " + ids[1] + "\nDeleting 2/2: " + ids[0] + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Deleted     : 2 snapshot(s) staged to .kavel/tmp/trash (cleanup is handled by gc)\n"),
              std::string::npos);
    EXPECT_EQ(Sql("SELECT snapshot_id FROM snapshots ORDER BY seq;"), ids[2] + "\n" + ids[3]);
}

// Ids out of save order (a copied manifest, a clock set back: here rows saved after the first one
// under older ids): a count keeps the newest in the order "@N" counts, and each target is labelled
// by that order; a days policy goes by the creation times.
TEST_F(DeleteCommandTest, KeepCountsInTheOrderOfAtNWhateverTheIds) {
    const std::string first = Save();
    AddFillerRows(5);
    RunShell("cd " + Quote(Path(".kavel/snapshots/main")) + " && sqlite3 " + Quote(Manifest()) +
             " \"SELECT snapshot_id FROM snapshots WHERE seq > 1;\" | xargs mkdir");
    const auto idAt = [&](int n) { return Kavel({"history", "resolve", "@" + std::to_string(n)}).out; };
    std::vector<std::string> byAtN;  // byAtN[n] is the id "@n" names
    for (int n = 0; n < 6; ++n) {
        byAtN.push_back(Sql("SELECT snapshot_id FROM snapshots ORDER BY seq DESC LIMIT 1 OFFSET " + std::to_string(n) + ";"));
        ASSERT_NE(idAt(n).find(byAtN.back()), std::string::npos) << idAt(n);
    }
    ASSERT_EQ(byAtN[5], first);

    const std::string time = "  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\n";
    auto dry = Kavel({"delete", "--keep", "3", "--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    const auto targets = dry.out.find("Targets     :\n");
    ASSERT_NE(targets, std::string::npos) << dry.out;
    EXPECT_TRUE(std::regex_match(dry.out.substr(targets), std::regex("Targets     :\n  @3  " + byAtN[3] + time +
                                                                      "  @4  " + byAtN[4] + time + "  @5  " +
                                                                      byAtN[5] + time + "No changes were made.\n")))
        << dry.out;

    // By time: the five rows made in 2020 go, newest first in the same order; the first save stays.
    auto days = Kavel({"delete", "--keep", "1d", "--dry-run"});
    ASSERT_EQ(days.exitCode, 0) << days.err;
    EXPECT_NE(days.out.find("Delete      : 5\n"), std::string::npos) << days.out;
    std::string listed = "Targets     :\n";
    for (int n = 0; n < 5; ++n) {
        // filler k was made at 2020-01-01 00:00:0k; "@0" is the fifth
        listed += "  @" + std::to_string(n) + "  " + byAtN[n] + "  2020-01-01 00:00:0" + std::to_string(5 - n) + " UTC\n";
    }
    EXPECT_NE(days.out.find(listed + "No changes were made.\n"), std::string::npos) << days.out;

    auto run = Kavel({"delete", "--keep", "3"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("Deleting 1/3: " + byAtN[3] + "\nDeleting 2/3: " + byAtN[4] + "\nDeleting 3/3: " + byAtN[5] +
                           "\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Sql("SELECT snapshot_id FROM snapshots ORDER BY seq DESC;"), byAtN[0] + "\n" + byAtN[1] + "\n" + byAtN[2]);
}

// A target whose folder cannot be moved (a mount over it) ends a keep run inside its batch: the
// targets before it are deleted and said so, it and the later ones stay whole.
TEST_F(DeleteCommandTest, KeepRunStopsAtAFolderThatCannotMoveWithTheTargetsBeforeItDeleted) {
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(Save());  // targets of --keep 1: ids[4] down to ids[0]
    const std::string mounted = SnapshotFolder(ids[2]);
    if (RunShell("mount -t tmpfs kavel-test " + Quote(mounted)).exitCode != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    auto r = Kavel({"delete", "--keep", "1"});
    RunShell("umount " + Quote(mounted) + " || umount -l " + Quote(mounted));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.out.find("Deleting 1/5: " + ids[4] + "\nDeleting 2/5: " + ids[3] + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Deleting 3/5"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Error: Delete keep failed.\n"), std::string::npos) << r.err;
    EXPECT_EQ(Sql("SELECT snapshot_id FROM snapshots ORDER BY seq;"), ids[0] + "\n" + ids[1] + "\n" + ids[2] + "\n" + ids[5]);
    for (int i : {0, 1, 2, 5}) EXPECT_TRUE(Exists(SnapshotFolder(ids[i]))) << i;
}

// After an interrupted delete the real run first puts the folder back; the dry run plans as if it
// had, so both name the same snapshots.
TEST_F(DeleteCommandTest, KeepDryRunAfterAnInterruptedDeleteListsWhatTheRunDeletes) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(Save());
    const std::string staged = ".kavel/tmp/trash/main/" + ids[0] + "/snapshot-dir";
    RunShell("mkdir -p " + Quote(Path(".kavel/tmp/trash/main/" + ids[0])) + " && mv " + Quote(SnapshotFolder(ids[0])) +
             " " + Quote(Path(staged)));

    auto dry = Kavel({"delete", "--keep", "2", "--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_NE(dry.out.find("Candidates  : 4\nDelete      : 2\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("  @2  " + ids[1] + "  "), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("  @3  " + ids[0] + "  "), std::string::npos) << dry.out;
    EXPECT_TRUE(Exists(Path(staged)));  // the dry run moved nothing back

    auto run = Kavel({"delete", "--keep", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("Deleting 1/2: " + ids[1] + "\nDeleting 2/2: " + ids[0] + "\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(Sql("SELECT snapshot_id FROM snapshots ORDER BY seq;"), ids[2] + "\n" + ids[3]);
}

TEST_F(DeleteCommandTest, ArgumentErrorsAndUnknownSelectors) {
    Save();
    const std::string usage = Usage();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"delete"}, "Error: Missing <selector>."},
        {{"delete", "@0", "@1"}, "Error: Too many arguments. Expected only <selector>."},
        {{"delete", "-x", "@0", "@1"}, "Error: Unknown argument '-x'."},
        {{"delete", "--DRY-RUN", "@0"}, "Error: --dry-run is only valid with --keep."},
        {{"delete", "@0", "--keep", "5"}, "Error: <selector> and --keep cannot be used together."},
        {{"delete", "--keep", "5", "--keep", "6"}, "Error: --keep can be specified only once."},
        {{"delete", "--keep"}, "Error: --keep requires a value."},
        {{"delete", "--space"}, "Error: --space requires a value."},
        {{"delete", "--keep", " "}, "Error: --keep requires a positive count or days value such as 50 or 30d."},
        {{"delete", "--keep", "0"}, "Error: --keep supports positive count or days only. Examples: 50, 30d."},
        {{"delete", "--keep", "-5"}, "Error: --keep supports positive count or days only. Examples: 50, 30d."},
        {{"delete", "--keep", "5x"}, "Error: --keep supports positive count or days only. Examples: 50, 30d."},
        {{"delete", "--keep", "d"}, "Error: --keep supports positive count or days only. Examples: 50, 30d."},
        {{"delete", "--keep", "99999999999"}, "Error: --keep supports positive count or days only. Examples: 50, 30d."},
        {{"delete", "--keep", "30 d"}, "Error: --keep supports positive count or days only. Examples: 50, 30d."},
        // A cutoff before the year 1.
        {{"delete", "--keep", "2000000000d"}, "Error: --keep supports positive count or days only. Examples: 50, 30d."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = Kavel(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.message + "\n" + usage);
        EXPECT_EQ(r.out, "");
    }
    auto r = Kavel({"delete", "nosuchid"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: Failed to resolve snapshot selector 'nosuchid'.");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM snapshots;"), "1");
    // A blank selector next to --keep is ignored; 30D with blanks is a days policy.
    r = Kavel({"delete", " ", "--keep", " 30D "});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Keep        : 30d\nMeaning     : keep snapshots from the last 30 * 24 hours\nCutoffUtc   : "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("No snapshots matched the keep policy.\n"), std::string::npos);
}

TEST_F(DeleteCommandTest, UsageEndsItsLinesWithLineFeeds) {
    const std::string usage = Usage();
    EXPECT_EQ(usage.find('\r'), std::string::npos);
    EXPECT_NE(usage.find("  kavel delete --keep <count|days> [--space <space>] [--dry-run]\n"), std::string::npos);
}

// The kill leaves a's folder in the trash while its row remains; the next delete puts it back
// before it resolves "@1". In a store of 20,000 rows, beside the trash roots of 1,000 finished
// deletes (their rows now tombstones) and of one more interrupted one, it puts back exactly the two
// whose rows remain and leaves the finished ones for gc.
TEST_F(DeleteCommandTest, DeleteKilledBeforeCommitIsHealedByTheNextDelete) {
    struct Store {
        const char* name;
        int rows;      // rows made before a and b, in main, sharing the first save's tree
        int finished;  // of them, deleted with their folders in the trash
    };
    const Store stores[] = {{"two snapshots", 0, 0}, {"20,000 rows", 20000, 1000}};
    for (const auto& store : stores) {
        SCOPED_TRACE(store.name);
        RemoveTree(Path(".kavel"));
        ASSERT_EQ(Kavel({"init"}).exitCode, 0);
        // Filler ids: the first save's id with the instant 20200101T<6 digits>000Z, seq order.
        const auto fillerId = [](const std::string& base, int n) {
            char instant[32];
            std::snprintf(instant, sizeof instant, "20200101T%06d000Z_", n);
            return instant + base.substr(20);
        };
        std::string interrupted;  // a filler whose delete was cut short too
        if (store.rows > 0) {
            const std::string base = Save("base");
            AddFillerRows(store.rows - 1);
            Sql("INSERT INTO snapshot_tombstones(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, "
                "case_sensitive, created_utc_ticks, deleted_utc_ticks, root_tree_hash) SELECT seq, space, "
                "snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, created_utc_ticks, 0, "
                "root_tree_hash FROM snapshots WHERE seq BETWEEN 2 AND " + std::to_string(store.finished + 1) +
                "; DELETE FROM snapshots WHERE seq BETWEEN 2 AND " + std::to_string(store.finished + 1) + ";");
            RunShell("cd " + Quote(Path(".kavel")) + " && sqlite3 " + Quote(Manifest()) +
                     " \"SELECT 'tmp/trash/main/' || snapshot_id || '/snapshot-dir' FROM snapshot_tombstones;\" "
                     "| xargs mkdir -p");
            interrupted = fillerId(base, store.finished + 1);
            RunShell("mkdir -p " + Quote(Path(".kavel/tmp/trash/main/" + interrupted + "/snapshot-dir")));
            ASSERT_EQ(Sql("SELECT COUNT(*) FROM snapshots;"), std::to_string(store.rows - store.finished));
        }
        const std::string a = Save("keep me");
        const std::string b = Save();
        // Another process holds the manifest's write lock, so the delete waits after moving the folder.
        RemoveTree(m_temp / "locked");
        RemoveTree(m_temp / "release");
        RunShell("{ (echo 'BEGIN IMMEDIATE;'; echo '.shell touch " + Quote(m_temp / "locked") + "'; while [ ! -e " +
                 Quote(m_temp / "release") + " ]; do sleep 0.05; done; echo 'COMMIT;') | sqlite3 " +
                 Quote(Manifest()) + "; } </dev/null >/dev/null 2>&1 &");
        RunShell("for i in $(seq 1 500); do [ -e " + Quote(m_temp / "locked") + " ] && break; sleep 0.02; done");
        RunShell("cd " + Quote(m_root) + " && (" + Quote(KavelBinary()) + " delete " + a +
                 " >/dev/null 2>&1 & pid=$!; for i in $(seq 1 3000); do [ -e .kavel/tmp/trash/main/" + a +
                 "/snapshot-dir ] && break; sleep 0.01; done; kill -9 $pid; wait $pid; exit 0)");
        ASSERT_TRUE(Exists(Path(".kavel/tmp/trash/main/" + a + "/snapshot-dir/note.md")));
        ASSERT_FALSE(Exists(SnapshotFolder(a)));
        // The lock holder ends; the row was never deleted.
        WriteFile(m_temp / "release", "");
        RunShell("for i in $(seq 1 100); do sqlite3 " + Quote(Manifest()) +
                 " 'BEGIN IMMEDIATE; ROLLBACK;' 2>/dev/null && break; sleep 0.1; done");

        // The next delete heals first: @1 is the snapshot whose row was never deleted.
        const std::string rowsBefore = Sql("SELECT COUNT(*) FROM snapshots;");
        auto r = Kavel({"delete", "@1"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("Snapshot    : " + a + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(Sql("SELECT COUNT(*) FROM snapshots;"), std::to_string(std::stoll(rowsBefore) - 1));
        EXPECT_EQ(Sql("SELECT snapshot_id FROM snapshot_tombstones ORDER BY seq DESC LIMIT 1;"), a);
        EXPECT_TRUE(Exists(Path(".kavel/tmp/trash/main/" + a + "/snapshot-dir/note.md")));
        EXPECT_TRUE(Exists(SnapshotFolder(b)));
        if (store.rows > 0) {
            EXPECT_TRUE(Exists(SnapshotFolder(interrupted)));
            EXPECT_FALSE(Exists(Path(".kavel/tmp/trash/main/" + interrupted)));
            // The finished deletes' roots stay for gc, and a's root beside them.
            EXPECT_EQ(RunShell("ls " + Quote(Path(".kavel/tmp/trash/main")) + " | wc -l").out,
                      std::to_string(store.finished + 1) + "\n");
        }
    }
}

// A keep run deletes in batches of 500. Killed at any point (a folder's move in the first batch or
// in the second, a commit's flush of the manifest, a folder made part way), it leaves every
// snapshot whole or deleted, but for the folders of one batch whose rows remain; the next keep run
// puts those back and deletes exactly what the policy drops.
TEST_F(DeleteCommandTest, KeepRunKilledAtAnyPointIsHealedByTheNextRun) {
    constexpr int kRows = 620;  // 590 targets: a batch of 500 and one of 90
    const std::string base = Save("base");
    AddFillerRows(kRows - 1);
    RunShell("cd " + Quote(Path(".kavel/snapshots/main")) + " && sqlite3 " + Quote(Manifest()) +
             " \"SELECT snapshot_id FROM snapshots WHERE seq > 1;\" | xargs mkdir");
    ASSERT_EQ(Sql("SELECT count(*) FROM snapshots;"), std::to_string(kRows));
    Sql("PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string pristine = m_temp / "pristine-keep";
    RunShell("rm -rf " + Quote(pristine) + " && cp -a " + Quote(Path(".kavel")) + " " + Quote(pristine));
    // The k-th target (from 1): the (30 + k)-th newest snapshot in the "@N" order.
    const auto target = [&](int k) {
        return Sql("SELECT snapshot_id FROM snapshots ORDER BY seq DESC LIMIT 1 OFFSET " + std::to_string(29 + k) + ";");
    };
    const auto trashOf = [&](int k) { return Path(".kavel/tmp/trash/main/" + target(k) + "/snapshot-dir"); };
    struct Kill {
        const char* name;
        std::map<std::string, std::string> env;
        const char* tombstones;  // after the kill; nothing where either whole count may stand
        int inTrash;             // folders whose rows remain, after the kill (-1: any)
    };
    const Kill kills[] = {
        {"at the move of the 10th folder", {{"KAVEL_TEST_KILL_AT_RENAME", trashOf(10)}}, "0", 10},
        {"at the move of the 520th folder", {{"KAVEL_TEST_KILL_AT_RENAME", trashOf(520)}}, "500", 20},
        {"at the first commit's flush", {{"KAVEL_TEST_KILL_AT_FSYNC", Manifest()}}, nullptr, -1},
        {"at the 300th folder or file made", {{"KAVEL_TEST_KILL_AT_CREATE", "300"}}, "0", -1},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill.name);
        RunShell("rm -rf " + Quote(Path(".kavel")) + " && cp -a " + Quote(pristine) + " " + Quote(Path(".kavel")));
        RunOptions options = Opts();
        options.env = kill.env;
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        auto r = RunKavel({"delete", "--keep", "30"}, options);
        ASSERT_EQ(r.signal, SIGKILL) << r.out << r.err;
        // Whole batches are deleted; each remaining row has its folder in place or in the trash.
        const std::string tombstones = Sql("SELECT count(*) FROM snapshot_tombstones;");
        EXPECT_TRUE(tombstones == "0" || tombstones == "500") << tombstones;
        if (kill.tombstones) {
            EXPECT_EQ(tombstones, kill.tombstones);
        }
        const std::string rows = Sql("SELECT snapshot_id FROM snapshots;");
        std::stringstream stream(rows);
        int inTrash = 0;
        for (std::string id; std::getline(stream, id);) {
            const bool placed = Exists(SnapshotFolder(id));
            const bool trashed = Exists(Path(".kavel/tmp/trash/main/" + id + "/snapshot-dir"));
            EXPECT_NE(placed, trashed) << id;
            inTrash += trashed ? 1 : 0;
        }
        EXPECT_LE(inTrash, 500);
        if (kill.inTrash >= 0) {
            EXPECT_EQ(inTrash, kill.inTrash);
        }

        r = Kavel({"delete", "--keep", "30"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "30");
        EXPECT_EQ(Sql("SELECT count(*) FROM snapshot_tombstones;"), std::to_string(kRows - 30));
        EXPECT_EQ(Sql("SELECT min(seq) FROM snapshots;"), std::to_string(kRows - 29));
        EXPECT_EQ(RunShell("ls " + Quote(Path(".kavel/snapshots/main")) + " | wc -l").out, "30\n");
        EXPECT_EQ(RunShell("ls " + Quote(Path(".kavel/tmp/trash/main")) + " | wc -l").out,
                  std::to_string(kRows - 30) + "\n");
        EXPECT_EQ(RunShell("ls -d " + Quote(Path(".kavel/tmp/trash/main")) + "/*/snapshot-dir | wc -l").out,
                  std::to_string(kRows - 30) + "\n");
        if (tombstones == "500") {
            // The second run's lines start where the first's commits ended.
            EXPECT_NE(r.out.find("Delete      : 90\n"), std::string::npos) << r.out.substr(0, 400);
        }
        EXPECT_NE(r.out.find("Deleted     : "), std::string::npos);
    }
    (void)base;
}

} // namespace
} // namespace kavel::test
