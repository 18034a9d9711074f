// End-to-end: a manifest.db of another schema version (or one whose meta table lost its
// "schema_version" row) is neither read nor written. Every command that works on the workspace
// refuses with one message and exit 1 before anything touches the workspace, the start-up
// recoveries included: no row, file or folder changes. A database from before the meta table, and
// a workspace without manifest.db, are not refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Common/Sqlite/Sqlite.h"
#include "tests/support/IndexDamage.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

std::string Refusal(const std::string& stored) {
    return "Error:\nmanifest.db has schema version " + stored +
           ", which this version of kavel cannot write (it writes schema version 1); the database was left "
           "unchanged.\n";
}

class ManifestSchemaVersionEndToEndTest : public WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        // Two snapshots; the second, which alone holds r.bin, is deleted: gc would remove its chunk.
        WriteFile(m_ws / "a.txt", "a\n");
        SaveOk();
        WriteFile(m_ws / "r.bin", RandomBytes(300000, 11));
        SaveOk();
        RemoveTree(m_ws / "r.bin");
        ASSERT_EQ(Kavel({"delete", "@0"}).exitCode, 0);
        m_id = Sql("SELECT snapshot_id FROM snapshots;");
        // Work for every start-up recovery: a space rename parked half-way (space rename, delete,
        // list, history and save complete or undo it) and a delete interrupted after its folder went
        // to the trash (delete and gc move it back).
        ASSERT_EQ(Kavel({"space", "create", "work"}).exitCode, 0);
        const std::string parked = "__tmp_rename_" + std::string(32, 'a');
        Shell("mv .kavel/snapshots/work .kavel/snapshots/" + parked + " && printf 'work\\nplay\\n" + parked +
              "\\n1\\n' > .kavel/tmp/space-rename.journal");
        Shell("mkdir -p .kavel/tmp/trash/main/" + m_id + " && mv .kavel/snapshots/main/" + m_id +
              " .kavel/tmp/trash/main/" + m_id + "/snapshot-dir");
        WriteFile(m_ws / "a.txt", "changed\n");
    }

    // Every entry of the workspace and outside folder, and the bytes of every file but the lock file
    // (which each locking run rewrites).
    std::string State() const {
        return Shell("find . " + Quote(m_outside.Path()) + " -printf '%y %p\\n' | sort && find . " +
                     Quote(m_outside.Path()) + " -type f ! -path ./.kavel/.lock -print0 | sort -z | xargs -0 sha256sum");
    }

    void ExpectEveryCommandRefused(const std::string& stored) {
        const std::string before = State();
        const std::string output = m_outside / "out";
        const std::vector<std::vector<std::string>> commands = {
            // Writers and removers.
            {"gc"}, {"delete", "@0"}, {"delete", "--keep", "1"}, {"save"}, {"save", "--file", "a.txt"},
            {"autosave"}, {"fuse", "@0", "@0"}, {"space", "create", "s2"}, {"space", "rename", "main", "m2"},
            {"space", "delete", "work"}, {"space", "use", "main"}, {"note", "@0", "append", "x"},
            {"repair", "prepare", "@0"}, {"repair", "prune"}, {"config", "set", "--zstd", "5"}, {"restore", "@0"},
            // Readers.
            {"history"}, {"history", "show", "@0"}, {"space", "list"}, {"space", "current"}, {"verify"},
            {"validate"}, {"extract", "--output", output, "@0"}, {"diff", "@0"}, {"diff-file", "@0", "a.txt"},
            {"diff-text", "@0", "a.txt"}, {"note", "@0", "show"}, {"repair", "status"}, {"config", "show"}};
        for (const auto& args : commands) {
            std::string line;
            for (const auto& arg : args) line += arg + " ";
            auto r = Kavel(args);
            EXPECT_EQ(r.exitCode, 1) << line << r.out << r.err;
            EXPECT_EQ(r.err, Refusal(stored)) << line;
            EXPECT_EQ(r.out, "") << line;
            EXPECT_EQ(State(), before) << line;
        }
    }

    std::string m_id;
    TempDir m_outside;
};

TEST_F(ManifestSchemaVersionEndToEndTest, EveryCommandRefusesAnotherSchemaVersionAndChangesNothing) {
    Sql("UPDATE meta SET value='2' WHERE key='schema_version';");
    ASSERT_FALSE(Exists(Manifest() + "-wal"));
    ExpectEveryCommandRefused("'2'");

    // The same with the "schema_version" row removed, and with the write-ahead log and its index
    // that a reader leaves beside the database.
    Sql("DELETE FROM meta WHERE key='schema_version';");
    {
        auto reader = SqliteConnection::Open(Manifest(), SqliteOpenMode::ReadOnly);
        reader.QueryInt64("SELECT COUNT(*) FROM meta;");
    }
    ASSERT_TRUE(Exists(Manifest() + "-wal"));
    ExpectEveryCommandRefused("missing");

    // Back at this version, the commands run: the start-up recoveries put both parked items back.
    Sql("INSERT INTO meta VALUES('schema_version', '1');");
    auto list = Kavel({"space", "list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, "* main\n  work\n");
    auto gc = Kavel({"gc"});
    EXPECT_EQ(gc.exitCode, 0) << gc.err;
    EXPECT_TRUE(Exists(m_ws / (".kavel/snapshots/main/" + m_id + "/note.md")));
}

// A damaged page of the meta table's key index that names another row, one holding 1, for
// "schema_version" hides nothing: the version is read from the table's own rows.
TEST_F(ManifestSchemaVersionEndToEndTest, AKeyIndexNamingAnotherRowHidesNoOtherVersion) {
    Sql("UPDATE meta SET value='2' WHERE key='schema_version';");
    DamageIndex(Manifest(), "sqlite_autoindex_meta_1",
                "UPDATE meta SET key='x' WHERE key='schema_version';"
                "UPDATE meta SET key='schema_version' WHERE key='tree.payload.version';");
    ASSERT_EQ(Sql("SELECT value FROM meta WHERE key='schema_version';"), "1");  // what the index answers
    ExpectEveryCommandRefused("'2'");
}

// Another program that holds manifest.db for a moment (a connection in exclusive locking mode, let go
// once gc has opened the file) makes the version test wait for it, as gc's own readers would: a
// test that gave up at once let gc read, and remove from, the store of another version.
TEST_F(ManifestSchemaVersionEndToEndTest, TheVersionTestWaitsForALockHeldForAMoment) {
    Sql("UPDATE meta SET value='2' WHERE key='schema_version';");
    const std::string chunks = Shell("find .kavel/store/cas -type f | sort");
    auto holder = SqliteConnection::Open(Manifest(), SqliteOpenMode::ReadWrite);
    holder.Execute("PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE; UPDATE meta SET value=value; COMMIT;");
    ASSERT_TRUE(Exists(Manifest() + "-wal"));
    RunOptions options = Opts();
    options.terminateWhen = [&](const std::string&, int pid) {
        // A descriptor the program closes while it is listed fails ls: the listing still stands.
        if (holder.IsOpen() &&
            Shell("ls -l /proc/" + std::to_string(pid) + "/fd 2>/dev/null || true").find("/manifest.db") != std::string::npos) {
            holder.Close();
        }
        return false;
    };
    auto gc = RunKavel({"gc"}, options);
    EXPECT_FALSE(holder.IsOpen());
    EXPECT_EQ(gc.exitCode, 1) << gc.out << gc.err;
    EXPECT_EQ(gc.err, Refusal("'2'"));
    EXPECT_EQ(Shell("find .kavel/store/cas -type f | sort"), chunks);
}

TEST_F(ManifestSchemaVersionEndToEndTest, OlderLayoutsAndAMissingDatabaseAreNotRefused) {
    ASSERT_EQ(Kavel({"space", "list"}).exitCode, 0);  // the parked rename is put back
    ASSERT_EQ(Kavel({"gc"}).exitCode, 0);             // the interrupted delete is put back

    // A database from before the meta table is read, and the next save upgrades it in place.
    Sql("DROP TABLE meta;");
    auto history = Kavel({"history"});
    EXPECT_EQ(history.exitCode, 0) << history.err;
    EXPECT_NE(history.out.find(m_id), std::string::npos) << history.out;
    SaveOk();
    EXPECT_EQ(Sql("SELECT value FROM meta WHERE key='schema_version';"), "1");

    // Without manifest.db each command says so itself.
    Shell("rm .kavel/store/manifests/manifest.db*");
    auto missing = Kavel({"history"});
    EXPECT_EQ(missing.exitCode, 4) << missing.err;
    EXPECT_NE(missing.err.find("manifest.db is missing"), std::string::npos) << missing.err;
}

} // namespace
} // namespace kavel::test
