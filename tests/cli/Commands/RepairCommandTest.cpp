// End-to-end tests of 'kavel repair' estimate, prepare, status and verify on the real program:
// result blocks, exit codes, the repair database and shard files left behind, failures part-way,
// cancellation and a killed prepare.
#include <gtest/gtest.h>

#include "tests/support/SmallDisk.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// Drives the 'kavel repair' subcommands on workspaces of random files and checks their output,
// then looks with sqlite3, find and b3sum at what landed under .kavel/store/repair. The usual path
// is WriteFiles, SaveOk, then prepare on @0, which groups the snapshot's chunks and stores parity
// as shard files plus rows in repair.db; verify checks both against the chunks. Between these
// steps the tests remove files, change rows, add a trigger or kill the process. Order matters:
// estimate needs a saved snapshot and verify a prepared one, otherwise they end with exit code 4.
class RepairCommandTest : public WorkspaceFixture {
protected:
    // count one-chunk files of incompressible bytes (sizes differ, so compressed lengths do).
    void WriteFiles(int count, std::size_t size = 3000, int first = 0) {
        // The index sets name, size and seed, so a call with another start adds files instead of
        // rewriting old ones. WriteFiles(20, 3000, 1) after WriteFiles(1) leaves f0 alone and
        // writes f1 to f20 with 3001 to 3020 bytes.
        for (int i = first; i < first + count; ++i) {
            WriteFile(m_ws / ("f" + std::to_string(i) + ".bin"), RandomBytes(size + static_cast<std::size_t>(i), 7 + i));
        }
    }
    std::string RepairDb() const { return m_ws / ".kavel/store/repair/repair.db"; }
    // Columns come back joined by '|' and rows on separate lines, which is why expected values
    // look like "complete|2|4" or "1\n1".
    std::string RepairSql(const std::string& query) const { return Shell("sqlite3 " + Quote(RepairDb()) + " " + Quote(query)); }
    // Relative paths of the shard files, sorted, one per line.
    std::string ShardFiles() const {
        // A missing shards folder gives an empty string instead of a failure. Files of every name
        // are listed, so temporary leftovers show up in a comparison as well.
        return Shell("cd .kavel/store/repair/shards 2>/dev/null && find . -type f | sort || true");
    }
    // Sorting makes the choice repeatable for the same set of chunks.
    std::string AnyChunkPath() const { return Shell("find .kavel/store/cas -name '*.zst' | sort | head -n 1"); }
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(RepairCommandTest, EstimatePrepareVerifyAndReuseOnElevenChunks) {
    // Eleven chunks fill one group of six data slots and five slots of a second; the free slot
    // counts as virtual zero. Two parity shards per group give the four expected below.
    WriteFiles(11);
    SaveOk();

    auto r = Kavel({"repair", "estimate", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* line : {"  chunks: 11\n", "  rdp_6_2 groups: 2\n", "  new groups: 2\n", "  virtual-zero slots: 1\n",
                             "  missing chunks: 0\n", "Strategy:\n  snapshot_local_repair_v1\n"}) {
        EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
    }
    EXPECT_TRUE(r.out.starts_with("Repair estimate for ")) << r.out;
    EXPECT_TRUE(Contains(r.err, "repair estimate: estimate complete (2/2)")) << r.err;
    // An estimate only plans, so it must not create the database.
    EXPECT_FALSE(Exists(RepairDb()));

    r = Kavel({"repair", "prepare", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "RepairSet: 1\nSource:\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "  newly stored parity shards: 4\n")) << r.out;
    // Both settings are stored in the database file itself, so a separate sqlite3 process can read
    // them.
    EXPECT_EQ(Shell("sqlite3 " + Quote(RepairDb()) + " 'PRAGMA user_version; PRAGMA journal_mode;'"), "1\nwal");
    EXPECT_EQ(RepairSql("SELECT status, group_count, parity_shard_count FROM RepairSet;"), "complete|2|4");

    // Every shard file is named by the BLAKE3 of its bytes and is as long as its group's shards.
    const auto files = Shell("find .kavel/store/repair/shards -name '*.rshard' | sort");
    int count = 0;
    std::size_t start = 0;
    // Splits the list into lines. The last path has no line end after it, so the end of the text
    // closes it; an empty list gives no rounds and fails at the count below.
    while (start < files.size()) {
        auto end = files.find('\n', start);
        if (end == std::string::npos) end = files.size();
        const std::string path = files.substr(start, end - start);
        start = end + 1;
        ++count;
        const std::string name = path.substr(path.rfind('/') + 1);
        // Seven is the length of ".rshard".
        const std::string hash = name.substr(0, name.size() - 7);
        // b3sum prints lower-case digits, while the file names and SQLite's hex() use upper case.
        EXPECT_EQ(Shell("b3sum --no-names " + Quote(path) + " | tr a-f A-F"), hash);
        EXPECT_EQ(Shell("stat -c %s " + Quote(path)),
                  RepairSql("SELECT g.shard_size FROM RepairShard s JOIN RepairGroup g ON g.id = s.group_id WHERE "
                            "hex(s.shard_hash) = '" + hash + "' LIMIT 1;"));
    }
    EXPECT_EQ(count, 4);

    // Preparing an unchanged snapshot again must find the complete set: its number stays 1 and no
    // shard is stored.
    r = Kavel({"repair", "prepare", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "RepairSet: 1\nReused existing complete RepairSet.\nSource:\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "  newly stored parity shards: 0\n")) << r.out;

    r = Kavel({"repair", "verify", "@0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Repair verify\n\nRepairSet: 1\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("Status: complete\n\nOK\n")) << r.out;

    r = Kavel({"repair", "status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "  space: main\n  RepairSet 1\n    status: complete\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "    groups: 2\n    data shards: 11\n    parity shards: 4\n    virtual-zero slots: 1\n"));
    EXPECT_TRUE(Contains(r.err, "repair status: repair status complete (1/1)")) << r.err;
}

TEST_F(RepairCommandTest, VerifyReportsMissingAndTruncatedShards) {
    // Three chunks fit into one group, so there are exactly two shard files. The split into first
    // and second below relies on that.
    WriteFiles(3);
    SaveOk();
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    const auto shards = Shell("find .kavel/store/repair/shards -name '*.rshard' | sort");
    const std::string first = shards.substr(0, shards.find('\n'));
    const std::string second = shards.substr(shards.find('\n') + 1);
    const auto hashOf = [](const std::string& path) {
        const auto name = path.substr(path.rfind('/') + 1);
        return name.substr(0, name.size() - 7);
    };

    // Taken before the file is cut, because the message must name the length on record next to the
    // actual one.
    const std::string size = Shell("stat -c %s " + Quote(second));
    Shell("truncate -s 5 " + Quote(second));
    auto r = Kavel({"repair", "verify", "@0"});
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_TRUE(Contains(r.out, "repair layer broken.\n  - Repair shard " + hashOf(second) +
                                    " length mismatch: stored=" + size + ", actual=5.\n"))
        << r.out;

    // The second shard is still truncated, so the layer now has two faults, and the missing first
    // shard must be reported ahead of the other.
    Shell("rm " + Quote(first));
    r = Kavel({"repair", "verify", "@0"});
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_TRUE(Contains(r.out, "repair layer broken.\n  - Repair shard missing: " + hashOf(first) + ".\n")) << r.out;

    // A missing chunk file, the one thing the set exists to rebuild: one issue naming the chunk,
    // no length issue of its own, and the shards still checked as before.
    const std::string broken = "repair layer broken.\n";
    // Keeps all lines after the heading from this run. Once a chunk is gone too, the same lines
    // must follow the chunk's own line unchanged.
    const std::string shardIssues = r.out.substr(r.out.find(broken) + broken.size());
    const std::string chunk = AnyChunkPath();
    // The chunk's id is the first 64 characters of its file name, before the extension.
    const std::string id = chunk.substr(chunk.rfind('/') + 1, 64);
    Shell("rm " + Quote(chunk));
    r = Kavel({"repair", "verify", "@0"});
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_TRUE(r.out.ends_with(broken + "  - Source chunk file missing: " + id + ".\n" + shardIssues))
        << r.out;
}

TEST_F(RepairCommandTest, AMissingChunkStopsEstimateAndPrepare) {
    WriteFiles(2);
    SaveOk();
    // The manifest still names this chunk, so it must count as missing and not also as corrupted.
    Shell("rm " + Quote(AnyChunkPath()));

    auto r = Kavel({"repair", "estimate", "@0"});
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_TRUE(Contains(r.out, "  missing chunks: 1\n  corrupted chunks: 0\n\nsource snapshot is not clean.\nmissing samples:\n  - ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nrepair estimate aborted.\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Plan:"));

    r = Kavel({"repair", "prepare", "@0"});
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(
        "Error: source snapshot is not clean. missing chunks: 1, corrupted chunks: 0\nrepair prepare aborted.\n"))
        << r.err;
    // That the query works shows that prepare had already created the database with its tables; it
    // must have stopped before adding a set.
    EXPECT_EQ(RepairSql("SELECT count(*) FROM RepairSet;"), "0");
}

TEST_F(RepairCommandTest, AFailedOrCanceledPrepareLeavesNothingNew) {
    WriteFiles(1);
    SaveOk();
    // One chunk gives one set with one group. These counts and the shard list are the state that
    // both later attempts must return to.
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    const auto shardsBefore = ShardFiles();

    // The second new group's insert fails: the first one, its shards and the set go again.
    WriteFiles(20, 3000, 1);
    SaveOk();
    // The trigger fires once the table holds two groups. One is there already, so the first new
    // insert sees a count of 1 and passes, and the second sees 2 and fails. ABORT undoes just the
    // failing statement, so taking back the earlier insert is left to the program.
    RepairSql("CREATE TRIGGER fail_second BEFORE INSERT ON RepairGroup WHEN (SELECT count(*) FROM RepairGroup) >= 2 "
              "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    auto r = Kavel({"repair", "prepare", "@0"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(Contains(r.err, "Error: The repair database could not be written (injected failure).")) << r.err;
    EXPECT_EQ(RepairSql("SELECT count(*) FROM RepairSet; SELECT count(*) FROM RepairGroup;"), "1\n1");
    // A database rollback does not reach files on disk, so shards already written for the first
    // new group have to be removed separately.
    EXPECT_EQ(ShardFiles(), shardsBefore);
    // Left in place, the trigger would also fail the last prepare of this test.
    RepairSql("DROP TRIGGER fail_second;");

    RunOptions options = Opts();
    // The word is on standard input before the program starts, so the test needs no timing of its
    // own to cancel.
    options.stdinText = "cancel\n";
    options.env["KAVEL_STDIN_CANCEL"] = "1";
    r = RunKavel({"repair", "prepare", "@0"}, options);
    // Cancellation has its own exit code, distinct from the 1 of a failure.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_TRUE(r.err.ends_with("Repair prepare was canceled.\n")) << r.err;
    EXPECT_EQ(RepairSql("SELECT count(*) FROM RepairSet; SELECT count(*) FROM RepairGroup;"), "1\n1");
    EXPECT_EQ(ShardFiles(), shardsBefore);

    // The same request must now succeed, which shows that neither attempt left anything in its
    // way.
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    EXPECT_EQ(Kavel({"repair", "verify", "@0"}).exitCode, 0);
}

TEST_F(RepairCommandTest, AKilledPrepareIsCompletedByTheNextOne) {
    // 120 files of about 60000 bytes make 20 groups, enough work for the kill to have a chance of
    // landing in the middle. The checks below hold wherever it lands, even if the first run had
    // already finished.
    WriteFiles(120, 60000);
    SaveOk();
    // SIGKILL cannot be caught, so the program gets no chance to clean up. The wait ensures the
    // process is gone before the next prepare starts, and '|| true' hides the exit status that the
    // kill causes.
    RunShell("(" + Quote(KavelBinary()) + " repair prepare @0 >/dev/null 2>&1 & pid=$!; sleep 0.3; kill -9 $pid; wait $pid) || true",
             m_ws.Path());
    auto r = Kavel({"repair", "prepare", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Kavel({"repair", "verify", "@0"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("\nOK\n")) << r.out;
}

// A lost shard file of a reused group is made again by the next prepare, of the same snapshot or of
// one with the same chunks; where it cannot be made again the repair data are reported damaged.
TEST_F(RepairCommandTest, APrepareMakesLostShardFilesAgain) {
    // Five chunks make one group with two shards, one of which is lost below.
    WriteFiles(5);
    SaveOk();
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    const std::string shards = ShardFiles();
    const std::string lost = Shell("find .kavel/store/repair/shards -name '*.rshard' | sort | head -n 1");

    RemoveTree(m_ws / lost);
    auto r = Kavel({"repair", "prepare", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "Reused existing complete RepairSet.")) << r.out;
    // The set is reused, yet one shard counts as newly stored: reuse must include a check that the
    // files are still there.
    EXPECT_TRUE(Contains(r.out, "  newly stored parity shards: 1\n")) << r.out;
    EXPECT_EQ(ShardFiles(), shards);

    RemoveTree(m_ws / lost);
    // Renaming changes the snapshot but not the bytes, so the new snapshot has the same chunks. It
    // gets a set of its own that shares the old group, and the one restored file must satisfy
    // verify for both snapshots.
    Shell("mv f0.bin renamed.bin");
    SaveOk();
    r = Kavel({"repair", "prepare", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "  reused groups: 1\n")) << r.out;
    EXPECT_EQ(ShardFiles(), shards);
    for (const char* selector : {"@0", "@1"}) {
        r = Kavel({"repair", "verify", selector});
        EXPECT_EQ(r.exitCode, 0) << selector << ": " << r.out << r.err;
    }

    // A shard row that names other bytes than the group's members give: damaged, never a database
    // constraint text.
    const std::string name = lost.substr(lost.rfind('/') + 1);
    const std::string hash = name.substr(0, 64);
    const std::string other(64, 'B');
    // The column holds raw bytes, hence the X'' literal and the hex() comparison with the name. No
    // file has the new name, and a shard computed again from the chunks would hash to the old one,
    // so prepare cannot repair this.
    RepairSql("UPDATE RepairShard SET shard_hash = X'" + other + "' WHERE hex(shard_hash) = '" + hash + "';");
    r = Kavel({"repair", "prepare", "@0"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // The expected path follows the folder layout: the first two pairs of hash digits name two
    // nested folders, here BB/BB. The highest seq belongs to the snapshot that @0 selects.
    EXPECT_TRUE(Contains(r.err, "Error: Repair data of snapshot '" +
                                    Sql("SELECT snapshot_id FROM snapshots ORDER BY seq DESC LIMIT 1;") +
                                    "' is damaged (missing shard file '" + m_ws / (".kavel/store/repair/shards/BB/BB/" + other + ".rshard") +
                                    "'); 'kavel repair clear' removes it.\n"))
        << r.err;
    EXPECT_FALSE(Contains(r.err, "SQLite")) << r.err;
}

// Temporary shard files that a killed prepare left behind go with the next prune (not its dry run).
TEST_F(RepairCommandTest, PruneRemovesTemporaryShardFilesOfAKilledPrepare) {
    WriteFiles(3);
    SaveOk();
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    const std::string shards = ShardFiles();
    const std::string hash(64, 'A');
    // A temporary shard is named like the finished one plus .tmp_ and 32 hex digits, and lies in
    // the folder its hash calls for.
    const std::string leftover = ".kavel/store/repair/shards/AA/AA/" + hash + ".rshard.tmp_0123456789abcdef0123456789abcdef";
    // The control in the same folder: prune may delete by name pattern but must not empty the
    // folder.
    const std::string other = ".kavel/store/repair/shards/AA/AA/notes.txt";
    WriteFile(m_ws / leftover, "half a shard");
    WriteFile(m_ws / other, "not ours");

    auto r = Kavel({"repair", "prune", "--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Exists(m_ws / leftover));
    r = Kavel({"repair", "prune"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Exists(m_ws / leftover));
    EXPECT_TRUE(Exists(m_ws / other));
    // ShardFiles lists files of every name, so this one has to go before the comparison with the
    // list taken at the start.
    RemoveTree(m_ws / other);
    EXPECT_EQ(ShardFiles(), shards);
    r = Kavel({"repair", "verify", "@0"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(RepairCommandTest, StatusWithoutRepairDataCreatesNothing) {
    auto r = Kavel({"repair", "status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Repair status\n\nNo RepairSet found.\n");
    // The whole stream is compared. With no sets to go through, the closing line has no count such
    // as the (1/1) shown when one set exists.
    EXPECT_EQ(r.err, "repair status: loading RepairSets\nrepair status: repair status complete\n");
    EXPECT_FALSE(Exists(RepairDb()));

    // verify without repair data: not found.
    WriteFiles(1);
    SaveOk();
    r = Kavel({"repair", "verify", "@0"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, "Repair verify\n\nRepairSet not found.\n");
}

// An empty repair.db (what a creation cut short leaves) counts as no database, and a first prepare
// that fails on a full disk leaves none behind.
TEST_F(RepairCommandTest, AFailedCreationLeavesNoDatabaseAndAnEmptyFileIsNone) {
    WriteFiles(2);
    SaveOk();
    WriteFile(RepairDb(), "");
    for (const char* sub : {"status", "prune"}) {
        auto r = Kavel({"repair", sub});
        EXPECT_EQ(r.exitCode, 0) << sub << ": " << r.err;
        // SQLite opens a zero-length file as a valid database with user_version 0. Without a
        // separate rule for empty files, the version check could take it for an unsupported
        // schema.
        EXPECT_FALSE(Contains(r.err, "not supported")) << r.err;
    }
    EXPECT_EQ(Kavel({"repair", "status"}).out, "Repair status\n\nNo RepairSet found.\n");
    auto r = Kavel({"repair", "prepare", "@0"});
    // Prepare must take over the empty file and build the tables in it.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(RepairSql("SELECT count(*) FROM RepairSet;"), "1");

    // This part uses a second workspace on the small disk, so its commands run with their own
    // options instead of the fixture's. Init and save come first, while there is still room.
    SmallDisk mountPoint("8m");
    if (!mountPoint.Mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
    RunOptions options;
    options.cwd = mountPoint.Path();
    ASSERT_EQ(RunKavel({"init"}, options).exitCode, 0);
    WriteFile(mountPoint / "a.bin", RandomBytes(3000, 1));
    ASSERT_EQ(RunKavel({"save"}, options).exitCode, 0);
    // 20 MB cannot fit on 8 MB, so the command is expected to fail after taking up the remaining
    // space.
    RunShell("head -c 20000000 /dev/zero > fill", mountPoint.Path());  // fails once the disk is full
    const std::string db = mountPoint / ".kavel/store/repair/repair.db";
    r = RunKavel({"repair", "prepare", "@0"}, options);
    EXPECT_NE(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Exists(db));
    r = RunKavel({"repair", "status"}, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Repair status\n\nNo RepairSet found.\n");
    // With room again, the same prepare must succeed, so the failed attempt left nothing that
    // blocks it.
    RemoveTree(mountPoint / "fill");
    r = RunKavel({"repair", "prepare", "@0"}, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(RepairCommandTest, ANewerRepairDatabaseIsRefusedUnchanged) {
    WriteFiles(1);
    SaveOk();
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    // One above the version that prepare writes, which stands for a database made by a later
    // program.
    RepairSql("PRAGMA user_version=2;");
    for (const char* sub : {"prepare", "estimate", "verify", "status"}) {
        std::vector<std::string> args{"repair", sub};
        // Status takes no selector; with one, it would stop at an argument error before reaching
        // the database.
        if (std::string(sub) != "status") args.push_back("@0");
        auto r = Kavel(args);
        EXPECT_NE(r.exitCode, 0) << sub;
        EXPECT_TRUE(Contains(r.err, "Repair DB schema version is not supported: ")) << sub << ": " << r.err;
    }
    // The refusal has to come before any write: the version is not set back to 1 and the existing
    // set is kept.
    EXPECT_EQ(RepairSql("PRAGMA user_version; SELECT count(*) FROM RepairSet;"), "2\n1");
}

TEST_F(RepairCommandTest, ALinkedRepairFolderIsRefused) {
    WriteFiles(1);
    SaveOk();
    TempDir elsewhere;
    // rm runs without -f, so the repair folder must already exist after the save, although no
    // prepare has run. It is removed first because ln -s onto an existing folder would create the
    // link inside it.
    Shell("rm -r .kavel/store/repair && ln -s " + Quote(elsewhere.Path()) + " .kavel/store/repair");
    for (const char* sub : {"prepare", "estimate", "verify", "status"}) {
        std::vector<std::string> args{"repair", sub};
        if (std::string(sub) != "status") args.push_back("@0");
        auto r = Kavel(args);
        EXPECT_EQ(r.exitCode, 5) << sub << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, "blocked for safety")) << r.err;
    }
    // Hidden names are listed too, so this proves that nothing at all was created behind the link.
    EXPECT_EQ(RunShell("ls -A " + Quote(elsewhere.Path())).out, "");
}

TEST_F(RepairCommandTest, ArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // the first line on standard error
    };
    // No snapshot is saved in this test, and estimate would answer that with exit code 4. Getting
    // 2 shows that arguments are checked first. A blank selector counts as a missing one, and the
    // value of --space is not taken for a selector.
    const std::vector<Case> cases = {
        {{}, "Error: Missing repair subcommand."},
        {{"check"}, "Error: Unknown repair subcommand 'check'."},
        {{"verify", "--parallel", "4", "@0"}, "Error: --parallel is not valid for this repair subcommand."},
        {{"run", "--parallel", "4", "@0"}, "Error: Unknown option '--parallel'."},
        {{"estimate", "--parallel", "0", "@0"}, "Error: --parallel must be a positive integer."},
        {{"estimate", "--parallel", "x", "@0"}, "Error: --parallel must be a positive integer."},
        {{"prepare", "@0", "--parallel"}, "Error: --parallel requires a value."},
        {{"estimate", "@0", "@1"}, "Error: Too many arguments."},
        {{"estimate", "--space", "s"}, "Error: Snapshot selector is required."},
        {{"estimate", " "}, "Error: Snapshot selector is required."},
        {{"estimate", "-"}, "Error: Unknown option '-'."},
        {{"prune", "--apply"},
         "Error: --apply was removed. Use 'repair prune' to delete orphan repair data or 'repair prune --dry-run' to "
         "preview it."},
        {{"prune", "@0"}, "Error: Unknown argument '@0'."},
        {{"clear", "--dry-run"}, "Error: repair clear requires exactly one scope: --space <space> or --all-spaces."},
        {{"clear", "--space", "s", "--all-spaces", "--force"},
         "Error: repair clear requires exactly one scope: --space <space> or --all-spaces."},
        {{"clear", "--all-spaces"}, "Error: repair clear requires exactly one action: --dry-run or --force."},
        {{"clear", "--all-spaces", "--dry-run", "--force"},
         "Error: repair clear requires exactly one action: --dry-run or --force."},
        {{"status", "--space"}, "Error: --space requires a value."},
        {{"status", "x"}, "Error: Unknown argument 'x'."},
    };
    const std::string usage = Kavel({"help", "repair"}).out;
    for (const auto& c : cases) {
        std::vector<std::string> args{"repair"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.error);
        const auto r = Kavel(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.error + "\n")) << r.err;
        // This is the last line of the usage text, so the full text must follow each error.
        EXPECT_TRUE(r.err.ends_with("  - Source snapshots must remain available for repair to be valid.\n")) << r.err;
        // The example line belongs only to a bad or missing value of --parallel. The "is not valid
        // for this repair subcommand" error contains neither phrase and is left out.
        if (Contains(c.error, "--parallel must") || Contains(c.error, "--parallel requires")) {
            EXPECT_TRUE(Contains(r.err, c.error + "\n       Example: --parallel 4\nUsage:\n")) << r.err;
        }
    }
    EXPECT_TRUE(Contains(usage, "  kavel repair clear    (--space <space> | --all-spaces) (--dry-run | --force)\n")) << usage;
}

TEST_F(RepairCommandTest, WorkspaceChecksAndSubcommandWords) {
    // A folder without a workspace comes first, then a workspace without a save: both give exit
    // code 4, but each names a different command to run next.
    TempDir plain;
    RunOptions outside;
    outside.cwd = plain.Path();
    auto r = RunKavel({"repair", "status"}, outside);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "Error: This directory is not a Kavel workspace.\n       Please run 'kavel init' first.\n");

    r = Kavel({"repair", "estimate", "@0"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_TRUE(r.err.starts_with("Error: ManifestDB not found in this workspace.\n       Expected at: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n       Please run 'kavel save' first.\n")) << r.err;

    WriteFiles(1);
    SaveOk();
    // The subcommand is trimmed and matched without regard to case, and so is the option name.
    // Reaching verify's own "not found" answer proves that both were understood.
    r = Kavel({"repair", " VERIFY ", "--SPACE", "main", "@0"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_EQ(r.out, "Repair verify\n\nRepairSet not found.\n");
    // Too large a number is lowered with a note and the run goes on, whereas 0 is a usage error.
    // Only the start is compared, so the test does not depend on the actual limit.
    r = Kavel({"repair", "estimate", "--parallel", "100000", "@0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("Note: --parallel 100000 is clamped to ")) << r.err;
    // The word after --space looks like an option. The test requires a failure that mentions it,
    // without fixing which error that is.
    r = Kavel({"repair", "estimate", "--space", "--dry-run", "@0"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(Contains(r.err, "--dry-run")) << r.err;
    // With no repair data to prune, the command still succeeds and reports just its start and its
    // end.
    r = Kavel({"repair", "prune"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "repair prune: starting repair prune\nrepair prune: repair prune complete\n");
}

} // namespace
} // namespace kavel::test
