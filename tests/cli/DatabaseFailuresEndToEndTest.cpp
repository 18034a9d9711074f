// End-to-end: a full disk, a database busy with another connection and a read-only file system are
// no damage. Each command names the database it could not read or write and the cause, exits as it
// did before, removes nothing, and works again once the cause is gone. A full temporary folder
// stops no read of a database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Sqlite/Sqlite.h"
#include "tests/support/ReadOnlyBind.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

constexpr const char* kManifest = ".kavel/store/manifests/manifest.db";
constexpr const char* kActivityLog = ".kavel/activity/activity.db";
constexpr const char* kDatabases[] = {kManifest, ".kavel/store/repair/repair.db", ".kavel/store/filemeta.db",
                                      kActivityLog};

// Makes a workspace at root with two snapshots, the older one protected by repair data.
void MakeWorkspace(const std::string& root) {
    ASSERT_EQ(RunKavel({"init"}, {.cwd = root}).exitCode, 0);
    WriteFile(root + "/a.txt", "first");
    ASSERT_EQ(RunKavel({"save"}, {.cwd = root}).exitCode, 0);
    const auto prepare = RunKavel({"repair", "prepare", "@0"}, {.cwd = root});
    ASSERT_EQ(prepare.exitCode, 0) << prepare.err;
    WriteFile(root + "/a.txt", "second");
    ASSERT_EQ(RunKavel({"save"}, {.cwd = root}).exitCode, 0);
}

// Every database of the workspace closed by a last connection that may write: its -wal and -shm
// files are gone, so that the next reader must make a new -shm file.
void CloseDatabases(const std::string& root) {
    for (const char* database : kDatabases) {
        if (!Exists(root + "/" + database)) continue;
        SqliteConnection::Open(root + "/" + database, SqliteOpenMode::ReadWrite).QueryInt64("PRAGMA user_version;");
        ASSERT_FALSE(Exists(root + "/" + database + "-shm")) << database;
    }
}

// A reader of the database at path that keeps its -shm file in place while it lives.
std::unique_ptr<SqliteConnection> HoldReader(const std::string& path) {
    auto reader = std::make_unique<SqliteConnection>(SqliteConnection::Open(path, SqliteOpenMode::ReadOnly));
    reader->QueryInt64("SELECT COUNT(*) FROM sqlite_master;");
    return reader;
}

// What a removal would change: the files that hold snapshots, stored data, repair data and the
// trash, and the rows of the snapshot and repair tables.
std::string Fingerprint(const std::string& root) {
    const std::string sql = "sqlite3 -readonly " + Quote(root + "/" + kManifest) +
                            " 'SELECT group_concat(seq || \":\" || snapshot_id) FROM snapshots; SELECT COUNT(*) FROM "
                            "snapshot_tombstones;' && sqlite3 -readonly " +
                            Quote(root + "/.kavel/store/repair/repair.db") + " 'SELECT COUNT(*) FROM RepairSet;'";
    return RunShell("cd " + Quote(root + "/.kavel") + " && find snapshots tmp store -type f ! -name '*-wal' ! -name "
                    "'*-shm' ! -name '*.db' -print0 | sort -z | xargs -0 -r sha1sum && " + sql)
        .out;
}

TEST(DatabaseFailuresEndToEndTest, AFullDiskIsNamedAsTheCauseAndNothingIsRemoved) {
    const struct {
        std::vector<std::string> command;
        const char* heldReader;  // a database whose -shm file is kept, so that its reads need no room
        std::string error;
    } cases[] = {
        // The check before the removal reads the manifest as it stands; the removal cannot write.
        // The cause stands below the headline (it was the last of the numbered lines).
        {{"delete", "@1"}, nullptr,
         "Error: Delete failed.\nThe manifest database could not be written (disk I/O error; the disk is full).\n"},
        // The check passes; the removal cannot write.
        {{"delete", "@1"}, kManifest,
         "Error: Delete failed.\nThe manifest database could not be written (the disk is full).\n"},
        // gc, which gives room back, runs on a full disk (GcUnderLimitsEndToEndTest.cpp).
        {{"activity", "list"}, nullptr,
         "Error: The activity log could not be read (disk I/O error; the disk is full).\n"},
    };
    for (const auto& c : cases) {
        const std::string name = c.command[0] + (c.heldReader ? " (after the check)" : "");
        SmallDisk disk("4m");
        if (!disk.Mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
        MakeWorkspace(disk.Path());
        const std::string before = Fingerprint(disk.Path());
        CloseDatabases(disk.Path());
        auto reader = c.heldReader ? HoldReader(disk / c.heldReader) : nullptr;
        RunShell("cat /dev/zero > " + Quote(disk / "fill"));

        const auto full = RunKavel(c.command, {.cwd = disk.Path()});
        EXPECT_EQ(full.exitCode, 1) << name << ": " << full.err;
        EXPECT_TRUE(full.err.ends_with(c.error)) << name << ": " << full.err;
        EXPECT_EQ(full.err.find("damaged"), std::string::npos) << name << ": " << full.err;

        reader.reset();
        RemoveTree(disk / "fill");
        EXPECT_EQ(Fingerprint(disk.Path()), before) << name;
        const auto freed = RunKavel(c.command, {.cwd = disk.Path()});
        EXPECT_EQ(freed.exitCode, 0) << name << ": " << freed.err;
    }
}

TEST(DatabaseFailuresEndToEndTest, ADatabaseBusyWithAnotherConnectionIsNamedAsTheCause) {
    TempDir ws;
    MakeWorkspace(ws.Path());
    const std::string before = Fingerprint(ws.Path());
    const struct {
        std::vector<std::string> command;
        const char* database;
        std::string error;
    } cases[] = {
        {{"delete", "@1"}, kManifest,
         "Error: The manifest database could not be read (database is locked; another connection is using it).\n"},
        {{"activity", "list"}, kActivityLog,
         "Error: The activity log could not be read (database is locked; another connection is using it).\n"},
    };
    for (const auto& c : cases) {
        {
            // Held in exclusive locking mode, the database refuses readers too.
            auto holder = SqliteConnection::Open(ws / c.database, SqliteOpenMode::ReadWrite);
            holder.Execute("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE held(x); ");
            const auto busy = RunKavel(c.command, {.cwd = ws.Path()});
            EXPECT_EQ(busy.exitCode, 1) << c.command[0] << ": " << busy.err;
            EXPECT_TRUE(busy.err.ends_with(c.error)) << c.command[0] << ": " << busy.err;
        }
        EXPECT_EQ(Fingerprint(ws.Path()), before) << c.command[0];
    }
    EXPECT_EQ(RunKavel({"delete", "@1"}, {.cwd = ws.Path()}).exitCode, 0);
}

// A FIFO where a database belongs is no database: SQLite would wait in its open for a writer of the
// FIFO for ever. The same at the files beside a database: SQLite opens a rollback journal it finds
// for reading before its first read (a FIFO there blocked save and restore for ever), and a FIFO as
// the log or its index failed as a bare I/O error. Each command names the file in one line and ends
// with exit code 1 (or 0 where the file-metadata cache is only skipped); nothing is removed, and
// once the file is back the commands work.
TEST(DatabaseFailuresEndToEndTest, AFifoInPlaceOfADatabaseIsNamedAndNoCommandWaitsForIt) {
    TempDir ws;
    MakeWorkspace(ws.Path());
    CloseDatabases(ws.Path());
    const std::string before = Fingerprint(ws.Path());
    const std::string manifestFiles = std::string(kManifest);
    const struct {
        std::string file;
        std::vector<std::vector<std::string>> commands;
        int exitCode = 1;
    } cases[] = {
        {kManifest,
         {{"save"}, {"history", "list"}, {"verify", "@0"}, {"gc"}, {"restore", "@0"}, {"delete", "@1"},
          {"space", "rename", "main", "other"}}},
        {".kavel/store/repair/repair.db", {{"repair", "status"}, {"repair", "prepare", "@0"}}},
        {manifestFiles + "-journal", {{"history", "list"}, {"save"}}},
        {manifestFiles + "-wal", {{"history", "list"}, {"save"}}},
        {manifestFiles + "-shm", {{"verify", "@0"}}},
        {".kavel/store/repair/repair.db-journal", {{"repair", "status"}}},
        {".kavel/store/filemeta.db-journal", {{"save"}}},
        {".kavel/store/filemeta.db-journal", {{"restore", "@0"}}, 0},
        {std::string(kActivityLog) + "-journal", {{"activity", "list"}}},
    };
    for (const auto& c : cases) {
        const std::string path = ws / c.file;
        const std::string moved = path + ".kept";
        const bool existed = Exists(path);
        if (existed) {
            ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
        }
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        const std::string expected = "('" + path + "' is not a regular file).";
        for (const auto& command : c.commands) {
            const auto run = RunKavel(command, {.cwd = ws.Path(), .timeoutSeconds = 60});
            EXPECT_EQ(run.exitCode, c.exitCode) << c.file << ": " << command[0] << ": " << run.err;
            if (c.exitCode != 0) {
                EXPECT_NE(run.err.find(expected), std::string::npos) << c.file << ": " << command[0] << ": " << run.err;
            }
        }
        ASSERT_EQ(::unlink(path.c_str()), 0);
        if (existed) {
            ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
        }
    }
    EXPECT_EQ(Fingerprint(ws.Path()), before);
    EXPECT_EQ(RunKavel({"verify", "@0"}, {.cwd = ws.Path()}).exitCode, 0);
    EXPECT_EQ(RunKavel({"repair", "status"}, {.cwd = ws.Path()}).exitCode, 0);
}

// Many snapshot rows and a repair set of many chunk rows: the reads that sort a table's own rows
// (the snapshot list, a set's chunk rows) give the same answer whether the temporary folder has
// room or is full.
TEST(DatabaseFailuresEndToEndTest, AFullTemporaryFolderStopsNoRead) {
    TempDir ws;
    MakeWorkspace(ws.Path());
    // Rows enough that their sorts pass what SQLite keeps in memory before it spills to a file: rows
    // of snapshots without folders, their ids older than those of main's two, and chunk rows of the
    // first snapshot's set that the snapshot does not hold (each one an issue of its verification).
    const std::string first = TrimNewline(
        RunShell("sqlite3 " + Quote(ws / kManifest) + " 'SELECT snapshot_id FROM snapshots WHERE seq = 1;'").out);
    const std::string sql =
        "sqlite3 " + Quote(ws / kManifest) +
        " \"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) INSERT INTO "
        "snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, created_utc_ticks, "
        "status, root_tree_hash, file_count, total_bytes) SELECT 'main', printf('20200101T000000000Z_%08d', i), "
        "version, snapshot_root_rel || i, is_windows, case_sensitive, created_utc_ticks, 1, root_tree_hash, "
        "file_count, total_bytes FROM n, (SELECT * FROM snapshots WHERE seq = 1);\" && sqlite3 " +
        Quote(ws / ".kavel/store/repair/repair.db") +
        " \"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) INSERT INTO "
        "RepairSetChunk(repair_set_id, chunk_hash, group_id, member_index) SELECT 1, randomblob(32), 1, 0 FROM n;\"";
    ASSERT_EQ(RunShell(sql).exitCode, 0);
    TempDir roomy;
    SmallDisk full("1m");
    if (!full.Mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
    RunShell("cat /dev/zero > " + Quote(full / "fill"));

    const std::vector<std::string> commands[] = {
        {"history", "list"}, {"history", "list", "--json"}, {"repair", "verify", first}};
    for (const auto& command : commands) {
        const std::string name = command[0] + " " + command[1];
        const auto withRoom = RunKavel(command, {.cwd = ws.Path(), .env = {{"TMPDIR", roomy.Path()}}});
        const auto withoutRoom = RunKavel(command, {.cwd = ws.Path(), .env = {{"TMPDIR", full.Path()}}});
        EXPECT_EQ(withoutRoom.exitCode, withRoom.exitCode) << name << ": " << withoutRoom.err;
        EXPECT_EQ(withoutRoom.out, withRoom.out) << name;
        EXPECT_EQ(withoutRoom.err.find("could not be"), std::string::npos) << name << ": " << withoutRoom.err;
    }
}

// The activity log, which runs without the repository lock, on a workspace mounted read-only: the
// subcommands that only read read it, with a -shm file beside it or none; those that write name the
// log and the cause.
TEST(DatabaseFailuresEndToEndTest, ActivityOnAReadOnlyWorkspaceReadsAndNamesTheCauseOfAWrite) {
    TempDir ws;
    MakeWorkspace(ws.Path());
    const struct {
        std::vector<std::string> command;
        bool shmKept;  // a -shm file left beside the log lets SQLite read it, but not write
        int exitCode;
        std::string out;  // a line of standard output
        std::string error;
    } cases[] = {
        {{"activity"}, false, 0, "  entries                  : 0\n", ""},
        {{"activity", "list"}, false, 0, "", ""},
        {{"activity", "verify"}, false, 0, "Activity chain OK.\n", ""},
        {{"activity"}, true, 0, "  entries                  : 0\n", ""},
        {{"activity", "prune"}, false, 1, "",
         "Error: The activity log could not be read (unable to open database file; the file system is read-only).\n"},
        {{"activity", "prune"}, true, 1, "",
         "Error: The activity log could not be written (attempt to write a readonly database; the file system is "
         "read-only).\n"},
    };
    for (const auto& c : cases) {
        const std::string name = c.command.back() + (c.shmKept ? " (-shm kept)" : "");
        CloseDatabases(ws.Path());
        const auto reader = c.shmKept ? HoldReader(ws / kActivityLog) : nullptr;
        ReadOnlyBind view(ws.Path());
        if (!view.Mounted()) GTEST_SKIP() << "needs permission to mount a read-only bind";
        const auto r = RunKavel(c.command, {.cwd = view.Path()});
        EXPECT_EQ(r.exitCode, c.exitCode) << name << ": " << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << name << ": " << r.out;
        EXPECT_EQ(r.err, c.error) << name;
    }
}

} // namespace
} // namespace kavel::test
