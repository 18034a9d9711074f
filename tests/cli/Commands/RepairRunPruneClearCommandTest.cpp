// End-to-end tests of 'kavel repair run', 'prune' and 'clear' on the real program: snapshots
// protected by 'repair prepare', damaged chunk files, failures injected into repair.db, a kill
// during the write phase, and a space rename.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "tests/support/IndexDamage.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// Runs the real program in a scratch workspace, damages the files or rows it wrote, and checks
// exit codes, printed text and what is left on disk. A test first calls SaveAndPrepare, which
// fills the chunk store and repair.db; GroupChunks then reads chunk ids from that database, and
// ChunkPath and ShardPath turn ids into files to delete or overwrite. StoreState and Fingerprint
// are taken before and after a command to show that it changed nothing. ExpectSnapshotIntact
// closes many tests by extracting the snapshot. Group and set numbers such as 1 rely on each test
// starting with a new repair database.
class RepairRunPruneClearCommandTest : public WorkspaceFixture {
protected:
    // count one-chunk files, saved into space (created unless main) and protected there.
    void SaveAndPrepare(int count, const std::string& space = "main") {
        for (int i = 0; i < count; ++i) {
            // The number and the length both differ, so no two files share a chunk: f0 is "file
            // 0", f3 is "file 3" and 192 x. A second call with the same count writes the same
            // bytes again, which is how two spaces come to share chunks.
            WriteFile(m_ws / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + std::string(64 * i, 'x'));
        }
        if (space != "main") {
            // A failed ASSERT leaves this helper but not the test that called it; the size check
            // in GroupChunks is what stops such a test later.
            ASSERT_EQ(Kavel({"space", "create", space}).exitCode, 0);
        }
        auto save = Kavel({"save", "--space", space});
        ASSERT_EQ(save.exitCode, 0) << save.err;
        auto prepare = Kavel({"repair", "prepare", "--space", space, "@0"});
        ASSERT_EQ(prepare.exitCode, 0) << prepare.out << prepare.err;
    }
    // Runs the sqlite3 shell in the workspace, beside the program's own access. Columns come back
    // joined by "|" and rows by newlines. The exit code is not checked, so a failing query shows
    // up only through its text.
    std::string RepairSql(const std::string& query) const {
        return Shell("sqlite3 .kavel/store/repair/repair.db " + Quote(query));
    }
    // The chunk ids of the members of group g, by member index: at least the first four, which the
    // tests damage. A group with fewer (a save or prepare that failed) ends the test here, as a
    // failure.
    std::vector<std::string> GroupChunks(int g) const {
        constexpr std::size_t kMembersRead = 4;
        std::vector<std::string> ids;
        // Rows marked is_virtual_zero are left out, so the ids returned are those of the remaining
        // members in index order. hex() writes capitals, the same spelling that ChunkPath needs
        // for the file names.
        std::string text = RepairSql("SELECT hex(chunk_hash) FROM RepairGroupMember WHERE group_id = " +
                                     std::to_string(g) + " AND is_virtual_zero = 0 ORDER BY member_index;");
        for (std::size_t start = 0; start < text.size();) {
            auto end = text.find('\n', start);
            // The last line may have no newline after it, so the end of the text closes it. Empty
            // text skips the loop and falls into the size check below.
            if (end == std::string::npos) end = text.size();
            ids.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        if (ids.size() < kMembersRead) {
            throw std::runtime_error("repair group " + std::to_string(g) + " has " + std::to_string(ids.size()) +
                                     " chunks; the test needs " + std::to_string(kMembersRead));
        }
        return ids;
    }
    // The first two pairs of digits name the folders: an id starting ABCD lies in cas/AB/CD/ under
    // its full name.
    std::string ChunkPath(const std::string& id) const {
        return m_ws / (".kavel/store/cas/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id + ".zst");
    }
    // Same two-level layout as the chunk files, but named by the hash of the shard and kept in the
    // repair store.
    std::string ShardPath(const std::string& hash) const {
        return m_ws / (".kavel/store/repair/shards/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash + ".rshard");
    }
    // One line of checksum and relative path per file, so a change of content, name or number
    // shows. Sorting makes two calls comparable, and -r keeps md5sum from waiting on standard
    // input when the folder holds no files.
    std::string Fingerprint(const std::string& folder) const {
        return Shell("cd " + Quote(folder) + " && find . -type f | sort | xargs -r md5sum");
    }
    // The chunk files, the shard files, the files under .kavel/tmp and the repair rows.
    std::string StoreState() const {
        // Files under .kavel/tmp are compared by name and the tables by row count only; a row
        // updated in place or an empty folder left behind does not show here.
        return Fingerprint(m_ws / ".kavel/store/cas") + Fingerprint(m_ws / ".kavel/store/repair/shards") +
               Shell("find .kavel/tmp -type f | sort") +
               RepairSql("SELECT count(*) FROM RepairSet; SELECT count(*) FROM RepairGroup; "
                         "SELECT count(*) FROM RepairShard; SELECT count(*) FROM RepairRunLog;");
    }
    // Extracts @0 of space and compares it with the working files.
    void ExpectSnapshotIntact(const std::string& space = "main") const {
        TempDir out;
        // Extract is given a path that does not exist yet; the TempDir is used for its unique
        // name.
        RemoveTree(out.Path());
        auto r = Kavel({"extract", "--space", space, "--output", out.Path(), "@0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // diff also reports files found on one side only. "same" is printed only when it exits
        // with 0, so any difference changes the text.
        EXPECT_EQ(Shell("diff -r --exclude=.kavel . " + Quote(out.Path()) + " && echo same"), "same");
    }
};

TEST_F(RepairRunPruneClearCommandTest, DryRunReportsAndRunRepairsARemovedAndAnOverwrittenChunk) {
    SaveAndPrepare(4);
    const auto ids = GroupChunks(1);
    const std::string removedBytes = ReadFile(ChunkPath(ids[0]));
    const std::string overwrittenBytes = ReadFile(ChunkPath(ids[1]));
    // One chunk is missing and one is unreadable, both in group 1. Two losses are the most a group
    // can make good, as the capacity=2 in a later test's message shows.
    Shell("rm " + Quote(ChunkPath(ids[0])));
    WriteFile(ChunkPath(ids[1]), "garbage, not a zstd frame");
    const std::string damaged = StoreState();

    auto dry = Kavel({"repair", "run", "--dry-run", "@0"});
    EXPECT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_NE(dry.out.find("\nMissing/corrupted normal chunks: 2\nRecoverable from repair data: 2\nUnrecoverable: 0\n"),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(dry.out.find("Repaired:"), std::string::npos);
    // A dry run must not rebuild a chunk, leave a file under .kavel/tmp or add a row to
    // RepairRunLog.
    EXPECT_EQ(StoreState(), damaged);

    auto run = Kavel({"repair", "run", "@0"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("\nRepaired: 2\n"), std::string::npos) << run.out;
    std::smatch runId;
    // The run id names the run's folder under .kavel/tmp/repair-run, so it is taken from the
    // output to find the quarantine.
    ASSERT_TRUE(std::regex_search(run.out, runId, std::regex("\nRunId: ([0-9]{21}-[0-9a-f]{8})\n"))) << run.out;
    EXPECT_EQ(ReadFile(ChunkPath(ids[0])), removedBytes);
    EXPECT_EQ(ReadFile(ChunkPath(ids[1])), overwrittenBytes);
    // The overwritten file is moved aside before its replacement goes in, so the bad bytes can
    // still be looked at. The removed chunk had nothing to move.
    EXPECT_EQ(ReadFile(m_ws / (".kavel/tmp/repair-run/" + runId[1].str() + "/quarantine/" + ids[1] + ".zst")),
              "garbage, not a zstd frame");
    // Sorted by old state, so "corrupted" comes before "missing" whatever order the chunks were
    // repaired in.
    EXPECT_EQ(RepairSql("SELECT status, old_state FROM RepairRunLog ORDER BY old_state;"),
              "repaired|corrupted\nrepaired|missing");
    ExpectSnapshotIntact();
}

// The run folder (its write-phase marker and its quarantine, which the undo of an interrupted write
// phase relies on) is on disk before the first chunk file is replaced: the folders that received
// the run's new folders are flushed before the marker is written. Read from the test shim's log.
TEST_F(RepairRunPruneClearCommandTest, TheRunFolderIsFlushedBeforeTheWritePhase) {
    SaveAndPrepare(4);
    const auto ids = GroupChunks(1);
    WriteFile(ChunkPath(ids[1]), "garbage, not a zstd frame");
    TempDir outside;
    const std::string log = outside / "sync.log";
    RunOptions options = Opts();
    // Loads the test shim into the program, which then writes its file operations as lines such as
    // "fsync <path>" to the file named by the next variable. That file lies outside the workspace,
    // so it does not mix with the program's own files.
    options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
    options.env["KAVEL_TEST_SYNC_LOG"] = log;
    const auto run = RunKavel({"repair", "run", "@0"}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines;
    std::stringstream stream(ReadFile(log));
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    // Gives the index of the first matching line, or lines.size() when none matches. Comparing two
    // such indexes compares the order in which the operations took place.
    const auto first = [&](const std::function<bool(const std::string&)>& match) {
        return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(), match) - lines.begin());
    };
    const auto is = [](const std::string& wanted) { return [wanted](const std::string& line) { return line == wanted; }; };
    const std::string runs = m_ws / ".kavel/tmp/repair-run";
    // The run id in the path is not known beforehand, so the line is recognised by its beginning
    // and its end.
    const std::size_t marker = first([&](const std::string& line) {
        return line.rfind("fsync " + runs + "/", 0) == 0 && line.ends_with("/write-phase.pending");
    });
    // Without this check a marker that was never flushed would give lines.size(), and the next
    // comparison would pass for any flush of the folder.
    ASSERT_LT(marker, lines.size());
    EXPECT_LT(first(is("fsync " + runs)), marker);  // the run folder's entry
    // The first move of the write phase (the damaged file to the quarantine) comes after.
    EXPECT_LT(marker, first([&](const std::string& line) { return line.rfind("rename ", 0) == 0; }));
    if (HasFailure()) ADD_FAILURE() << ReadFile(log);
}

TEST_F(RepairRunPruneClearCommandTest, GcRemovesAFinishedRunsRebuiltChunksAndKeepsItsQuarantine) {
    SaveAndPrepare(12);
    const auto ids = GroupChunks(1);
    WriteFile(ChunkPath(ids[0]), "corrupt 0");
    WriteFile(ChunkPath(ids[1]), "corrupt 1");
    auto run = Kavel({"repair", "run", "@0"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // One rebuilt file for each damaged chunk is still in the run folder; these are what gc has to
    // remove.
    ASSERT_EQ(Shell("find .kavel/tmp/repair-run -path '*reconstructed-compressed/*' -type f | wc -l"), "2");

    auto gc = Kavel({"gc"});
    ASSERT_EQ(gc.exitCode, 0) << gc.err;
    // sed cuts off the run folder's name, which differs from run to run. Sorting fixes the order,
    // so the smaller id is expected first.
    EXPECT_EQ(Shell("find .kavel/tmp/repair-run -type f | sed 's|^.kavel/tmp/repair-run/[^/]*/||' | sort"),
              "quarantine/" + std::min(ids[0], ids[1]) + ".zst\nquarantine/" + std::max(ids[0], ids[1]) + ".zst");
    EXPECT_EQ(Shell("cat .kavel/tmp/repair-run/*/quarantine/" + ids[0] + ".zst"), "corrupt 0");
    ExpectSnapshotIntact();
}

TEST_F(RepairRunPruneClearCommandTest, ThreeDamagedMembersOfOneGroupCannotBeRebuilt) {
    SaveAndPrepare(4);
    const auto ids = GroupChunks(1);
    // Three losses are one more than the group can rebuild.
    for (int i = 0; i < 3; ++i) Shell("rm " + Quote(ChunkPath(ids[i])));
    const std::string before = StoreState();
    auto run = Kavel({"repair", "run", "@0"});
    EXPECT_EQ(run.exitCode, 6) << run.out << run.err;
    EXPECT_NE(run.out.find("\nUnrecoverable: 3\n"), std::string::npos) << run.out;
    std::size_t reasons = 0;
    const std::string reason = "    reason: RDP group 1 has too many missing shards: data=3, parity=0, capacity=2.\n";
    // All three chunks must carry the reason, so its occurrences are counted; searching on from at
    // + 1 finds the next one.
    for (auto at = run.out.find(reason); at != std::string::npos; at = run.out.find(reason, at + 1)) ++reasons;
    EXPECT_EQ(reasons, 3u);
    // A run that can rebuild nothing leaves no trace: no quarantine, no file under .kavel/tmp and
    // no log row.
    EXPECT_EQ(StoreState(), before);
}

TEST_F(RepairRunPruneClearCommandTest, ACorruptParityShardCountsAsAbsent) {
    SaveAndPrepare(4);
    const auto ids = GroupChunks(1);
    // One chunk is gone and parity shard 0 is made unusable below. That is two losses, which the
    // second parity shard still allows for.
    Shell("rm " + Quote(ChunkPath(ids[2])));
    const std::string p = RepairSql("SELECT hex(shard_hash) FROM RepairShard WHERE group_id = 1 AND shard_index = 0;");
    std::string bytes = ReadFile(ShardPath(p));
    // XOR with a nonzero value always changes the byte, whatever it was. The length stays the
    // same, so the damage shows in the content alone.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x41);
    WriteFile(ShardPath(p), bytes);
    auto run = Kavel({"repair", "run", "@0"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nRepaired: 1\n"), std::string::npos) << run.out;
    ExpectSnapshotIntact();
}

TEST_F(RepairRunPruneClearCommandTest, AFailedRunLogInsertLeavesEveryChunkFileAsItWas) {
    auto none = Kavel({"repair", "run", "@0"});
    EXPECT_EQ(none.exitCode, 4);  // no manifest yet
    WriteFile(m_ws / "x.txt", "x");
    SaveOk();
    none = Kavel({"repair", "run", "@0"});
    // Now a snapshot exists but was never prepared. The exit code is 4 as before, and the output
    // names the missing RepairSet.
    EXPECT_EQ(none.exitCode, 4);
    EXPECT_NE(none.out.find("RepairSet not found.\n"), std::string::npos) << none.out;

    SaveAndPrepare(4);
    const auto ids = GroupChunks(1);
    Shell("rm " + Quote(ChunkPath(ids[0])));
    WriteFile(ChunkPath(ids[1]), "garbage");
    // The trigger is stored in the database file, so the separately started program meets it. Its
    // insert into the log then fails with "log refused".
    RepairSql("CREATE TRIGGER refuse BEFORE INSERT ON RepairRunLog BEGIN SELECT RAISE(ABORT, 'log refused'); END;");
    // Taken with the damage in place: after the failed run ids[0] must be absent again and ids[1]
    // must hold "garbage" again, not the rebuilt bytes.
    const std::string before = Fingerprint(m_ws / ".kavel/store/cas");
    auto run = Kavel({"repair", "run", "@0"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("Error: The repair database could not be written (log refused)."), std::string::npos) << run.err;
    EXPECT_EQ(Fingerprint(m_ws / ".kavel/store/cas"), before);
    EXPECT_EQ(RepairSql("SELECT count(*) FROM RepairRunLog;"), "0");
}

TEST_F(RepairRunPruneClearCommandTest, AKillDuringTheWritePhaseIsRepairedByTheNextRun) {
    SaveAndPrepare(300);
    // Two members of every group damaged: 60 chunk files to replace.
    for (int g = 1; g <= 30; ++g) {
        const auto ids = GroupChunks(g);
        Shell("rm " + Quote(ChunkPath(ids[0])));
        WriteFile(ChunkPath(ids[1]), "garbage");
    }
    // The run is killed as soon as its write-phase marker appears (or not at all when it finishes
    // first). Only shell builtins poll, pausing on an idle pipe, so a busy machine slows the loop
    // without ever ending it early.
    const std::string script =
        "w=$(mktemp -u) && mkfifo \"$w\" && exec 9<>\"$w\" && rm \"$w\"; " + Quote(KavelBinary()) +
        " repair run @0 >/dev/null 2>&1 & pid=$!; "
        "while kill -0 $pid 2>/dev/null; do "
        "if compgen -G '.kavel/tmp/repair-run/*/write-phase.pending' >/dev/null; then kill -9 $pid; break; fi; "
        "read -t 0.002 -u 9; done; wait $pid; true";
    // The script ends in "true", so exit code 0 says that it ran to its end, not whether the kill
    // came in time.
    auto killed = RunShell(script, m_ws.Path());
    ASSERT_EQ(killed.exitCode, 0) << killed.err;
    // Must succeed in both cases: after a kill it has to deal with the half-done write phase and
    // repair the rest, and after a finished first run there is nothing left to repair.
    auto again = Kavel({"repair", "run", "@0"});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    ExpectSnapshotIntact();
}

TEST_F(RepairRunPruneClearCommandTest, PruneRemovesTheRepairDataOfADeletedSnapshot) {
    SaveAndPrepare(12);  // groups of 10 and 2 chunks
    // Removes the snapshots behind the program's back. The rows in repair.db stay and now name a
    // snapshot that no longer exists, which is what prune looks for.
    Sql("DELETE FROM snapshots;");
    const std::string before = StoreState();

    auto dry = Kavel({"repair", "prune", "--dry-run"});
    EXPECT_EQ(dry.exitCode, 0) << dry.err;
    // Expected figures: 12 chunks make one group of 10 and one of 2, and two parity shards per
    // group make 4 shards.
    EXPECT_NE(dry.out.find("Deleted-snapshot RepairSets: 1\n  RepairSet 1: snapshot="), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("Orphan RepairGroups: 2\n  RepairGroup 1\n  RepairGroup 2\nOrphan repair shards: 4\n"),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(StoreState(), before);

    // A metadata delete that fails puts every staged shard file back and keeps the set.
    RepairSql("CREATE TRIGGER keep BEFORE DELETE ON RepairSet BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    // Compared after the failed prune, so a shard that was moved aside and not returned to its
    // exact path would show.
    const std::string shards = Fingerprint(m_ws / ".kavel/store/repair/shards");
    auto failed = Kavel({"repair", "prune"});
    EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
    EXPECT_EQ(Fingerprint(m_ws / ".kavel/store/repair/shards"), shards);
    EXPECT_EQ(RepairSql("SELECT count(*) FROM RepairSet;"), "1");
    // The same prune is repeated without the obstacle, which shows that the failed attempt left
    // everything in a state that can still be pruned.
    RepairSql("DROP TRIGGER keep;");

    auto prune = Kavel({"repair", "prune"});
    EXPECT_EQ(prune.exitCode, 0) << prune.err;
    EXPECT_NE(prune.out.find("Deleted RepairSet rows: 1\nDeleted RepairGroup rows: 2\nDeleted repair shard files: 4\n"),
              std::string::npos)
        << prune.out;
    // Counts cannot be negative, so a sum of 0 means that each of the seven tables is empty.
    // sqlite_sequence holds the last ids handed out; with it empty, numbering starts again at 1.
    EXPECT_EQ(RepairSql("SELECT (SELECT count(*) FROM RepairSet) + (SELECT count(*) FROM RepairGroup) + "
                        "(SELECT count(*) FROM RepairGroupMember) + (SELECT count(*) FROM RepairShard) + "
                        "(SELECT count(*) FROM RepairSetChunk) + (SELECT count(*) FROM RepairSetGroup) + "
                        "(SELECT count(*) FROM sqlite_sequence);"),
              "0");
    EXPECT_EQ(Shell("find .kavel/store/repair/shards -type f"), "");
}

TEST_F(RepairRunPruneClearCommandTest, ALinkAnywhereInTheRollbackStagingFoldersChangesNothing) {
    SaveAndPrepare(4);
    // Gives prune something to delete; with the snapshot still there it would find no orphan.
    Sql("DELETE FROM snapshots;");
    const std::string rollback = ".kavel/tmp/repair/rollback";
    const std::string staging = rollback + "/prune-" + std::string(32, 'a');
    // The link itself, an operation folder, and a hash-prefix folder of a staged deletion.
    for (const std::string& link : {rollback, staging, staging + "/ab"}) {
        SCOPED_TRACE(link);
        TempDir outside;
        // Takes away the link of the previous round, so just one level of the path is a link at a
        // time.
        RemoveTree(m_ws / rollback);
        // Creates the real folders above the link. For the last case these are the rollback folder
        // and the operation folder, with only "ab" being a link.
        posix::MakeDirectories(m_ws / PathText::GetDirectoryName(link));
        posix::CreateSymlink(outside.Path(), m_ws / link);
        // Taken after the link is made, so it serves as the starting state for both commands,
        // neither of which may change it.
        const std::string before = StoreState();
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"repair", "prune"}, {"repair", "clear", "--space", "main", "--force"}}) {
            const auto result = Kavel(args);
            EXPECT_EQ(result.exitCode, 5) << args[1] << ": " << result.out << result.err;
            EXPECT_TRUE(result.err.ends_with("\nError: The path '" + m_ws / link +
                                             "' is a symbolic link or not the expected kind of entry; it is blocked "
                                             "for safety.\n"))
                << args[1] << ": " << result.err;
            EXPECT_EQ(StoreState(), before) << args[1];
            // The link's target must stay empty: nothing may be written through the link into a
            // folder outside the workspace.
            EXPECT_EQ(Shell("find " + Quote(outside.Path()) + " -mindepth 1"), "") << args[1];
        }
    }
}

TEST_F(RepairRunPruneClearCommandTest, AStagedShardGoesBackOnlyWhenItMatchesItsHash) {
    SaveAndPrepare(4);
    const std::string listed = Shell("find .kavel/store/repair/shards -type f -name '*.rshard' | sort");
    // Four chunks make one group with two parity shards, so the listing has two lines: the text
    // before the first newline and the text after the last. With a single line both would be
    // equal, which the next check rules out.
    const std::vector<std::string> shards = {listed.substr(0, listed.find('\n')), listed.substr(listed.rfind('\n') + 1)};
    ASSERT_NE(shards[0], shards[1]);
    // An interrupted deletion left both staged; the second was damaged while it lay there.
    const std::string staging = ".kavel/tmp/repair/rollback/prune-" + std::string(32, 'b');
    std::vector<std::string> staged;
    for (const auto& shard : shards) {
        // The file name starts with the shard's hash, 64 hex digits; the rest is the extension.
        const std::string hash = PathText::GetFileName(shard).substr(0, 64);
        const std::string folder = staging + "/" + hash.substr(0, 2);
        posix::MakeDirectories(m_ws / folder);
        // Builds the staged name: prefix folder, hash, 32 more characters, extension. The hash in
        // the name is what allows the content to be checked before the file goes back.
        staged.push_back(folder + "/" + hash + "." + std::string(32, 'c') + ".rshard");
        ASSERT_EQ(Shell("mv " + Quote(shard) + " " + Quote(staged.back()) + " && echo moved"), "moved");
    }
    // The added bytes change the content while the name keeps the old hash, so the two no longer
    // agree.
    WriteFile(m_ws / staged[1], ReadFile(m_ws / staged[1]) + "damage");

    auto prune = Kavel({"repair", "prune"});
    // A shard that cannot go back is a warning, not a failure, so prune still exits with 0.
    EXPECT_EQ(prune.exitCode, 0) << prune.out << prune.err;
    EXPECT_NE(prune.err.find("\nWarning: The staged repair shard '" + m_ws / staged[1] +
                             "' does not match its hash; it was not put back and stays where it is.\n"),
              std::string::npos)
        << prune.err;
    EXPECT_TRUE(Exists(m_ws / shards[0]));
    // The undamaged shard was moved back, not copied, so no second copy remains in staging.
    EXPECT_FALSE(Exists(m_ws / staged[0]));
    EXPECT_FALSE(Exists(m_ws / shards[1]));
    EXPECT_TRUE(Exists(m_ws / staged[1]));
    // Clear meets the same leftover and must treat it alike: it warns again and does not delete
    // the file, although it removes the rest of the space's repair data.
    auto clear = Kavel({"repair", "clear", "--space", "main", "--force"});
    EXPECT_EQ(clear.exitCode, 0) << clear.out << clear.err;
    EXPECT_NE(clear.err.find(staged[1] + "' does not match its hash"), std::string::npos) << clear.err;
    EXPECT_TRUE(Exists(m_ws / staged[1]));
}

TEST_F(RepairRunPruneClearCommandTest, ClearOneSpaceKeepsSharedGroupsAllSpacesRemovesEverything) {
    SaveAndPrepare(4);
    SaveAndPrepare(4, "work");  // the same files: work's set reuses main's group
    ASSERT_EQ(RepairSql("SELECT count(*) FROM RepairGroup;"), "1");
    // A shard file without a row. It is there to show that clearing all spaces goes by what lies
    // in the folder and not only by the database.
    WriteFile(m_ws / ".kavel/store/repair/shards/00/00/" + std::string(64, '0') + ".rshard", "named by no row");

    auto space = Kavel({"repair", "clear", "--space", "main", "--force"});
    EXPECT_EQ(space.exitCode, 0) << space.err;
    EXPECT_NE(space.out.find("Scope: space 'main'\n"), std::string::npos) << space.out;
    // Only main's set is gone. The group stays because work's set still uses it, and the verify
    // below needs its shards to be on disk.
    EXPECT_EQ(RepairSql("SELECT space FROM RepairSet; SELECT count(*) FROM RepairGroup;"), "work\n1");
    auto verify = Kavel({"repair", "verify", "--space", "work", "@0"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;

    auto all = Kavel({"repair", "clear", "--all-spaces", "--force"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    // Two parity shards of the one group and the file without a row make 3. This also shows that
    // clearing main alone had left all of them.
    EXPECT_NE(all.out.find("Deleted repair shard files: 3\n"), std::string::npos) << all.out;
    EXPECT_EQ(RepairSql("SELECT count(*) FROM RepairSet; SELECT count(*) FROM RepairGroup;"), "0\n0");
    EXPECT_EQ(Shell("find .kavel/store/repair/shards -type f"), "");
}

TEST_F(RepairRunPruneClearCommandTest, RepairDataFollowsASpaceRename) {
    SaveAndPrepare(4);
    ASSERT_EQ(Kavel({"space", "rename", "main", "prod"}).exitCode, 0);
    auto prune = Kavel({"repair", "prune"});
    EXPECT_EQ(prune.exitCode, 0) << prune.err;
    // Had the rename not reached the repair rows, the set would name a space without that
    // snapshot. All three counts must be 0, so prune has nothing to take.
    EXPECT_NE(prune.out.find("Deleted-snapshot RepairSets: 0\nIncomplete/broken RepairSets: 0\nOrphan RepairGroups: 0\n"),
              std::string::npos)
        << prune.out;
    auto verify = Kavel({"repair", "verify", "--space", "prod", "@0"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("\nOK\n"), std::string::npos) << verify.out;

    const auto ids = GroupChunks(1);
    // Goes one step past verify: a chunk is lost after the rename and has to be rebuilt under the
    // new space name.
    Shell("rm " + Quote(ChunkPath(ids[3])));
    auto run = Kavel({"repair", "run", "--space", "prod", "@0"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nRepaired: 1\n"), std::string::npos) << run.out;
    ExpectSnapshotIntact("prod");
}

// One damaged index of repair.db, as one bad page leaves it, under every repair command that
// reads it. A snapshot's set is found whatever RepairSet's indexes say, and a run rebuilds a
// deleted chunk file byte for byte through any damage; a command that would read or delete
// through a damaged index of the other tables refuses with the damaged database's message and
// changes nothing, and verify reports the deleted chunk file as one issue.
TEST_F(RepairRunPruneClearCommandTest, EveryRepairCommandGetsPastOrRefusesADamagedRepairIndex) {
    SaveAndPrepare(4);
    SaveAndPrepare(4, "work");  // the same files: work's set (2) shares main's group (1)
    const auto ids = GroupChunks(1);
    const std::string chunk = ChunkPath(ids[0]);
    const std::string chunkBytes = ReadFile(chunk);
    // Moves everything in the write-ahead log into the database file and empties the log, so the
    // copy and the later damage to its pages work on one complete file.
    RepairSql("PRAGMA wal_checkpoint(TRUNCATE);");
    // The undamaged starting point; every case below restores it first, so no case sees the damage
    // or the repairs of another.
    Shell("cp -a .kavel ../prepared");

    // The sql changes a copy, and only the named index is taken over from it. The table stays
    // right while the index tells another story: in the first case it claims space zzz for rows
    // that say main.
    struct Case {
        const char* index;
        std::string sql;      // on a copy whose index pages are written back
        std::string problem;  // empty: no command refuses
        // Exit codes: verify with the chunk file deleted, verify after the run, prepare, clear.
        int verifyMissing, verifyAfter, prepare, clear;
    };
    const std::string holdsNot = " does not hold the rows of its table";
    const Case cases[] = {
        {"idx_repair_set_source_snapshot", "UPDATE RepairSet SET space = 'zzz' WHERE space = 'main';", "", 6, 0, 0, 0},
        {"sqlite_autoindex_RepairGroupMember_1", "UPDATE RepairGroupMember SET group_id = 99 WHERE group_id = 1;",
         "index sqlite_autoindex_RepairGroupMember_1 of RepairGroupMember" + holdsNot, 1, 1, 1, 1},
        {"sqlite_autoindex_RepairSetChunk_1", "UPDATE RepairSetChunk SET repair_set_id = 99 WHERE repair_set_id = 1;",
         "index sqlite_autoindex_RepairSetChunk_1 of RepairSetChunk" + holdsNot, 6, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // The chunk file comes back with the restored folder, so it can be deleted anew for each
        // case.
        Shell("rm -rf .kavel && cp -a ../prepared .kavel");
        DamageIndex(m_ws / ".kavel/store/repair/repair.db", c.index, c.sql);
        // quick_check does not compare an index with the rows of its table, so "ok" shows that the
        // pages are well formed and the damage is of the quiet kind.
        ASSERT_EQ(RepairSql("PRAGMA quick_check;"), "ok");
        Shell("rm " + Quote(chunk));
        // Runs one command and checks its exit code. Code 1 stands for a refusal here: the message
        // must name the damaged index, and files and row counts must be as before. The result is
        // returned for checks of its text.
        const auto expect = [&](const std::vector<std::string>& args, int exitCode) {
            SCOPED_TRACE(args[1]);
            const std::string before = StoreState();
            auto r = Kavel(args);
            EXPECT_EQ(r.exitCode, exitCode) << r.out << r.err;
            if (exitCode == 1) {
                EXPECT_TRUE(r.err.ends_with("Error: The repair database is damaged (" + c.problem +
                                            "); nothing was removed.\n"))
                    << r.err;
                EXPECT_EQ(StoreState(), before);
            }
            return r;
        };

        // Comes before the run, while the chunk file is missing. Where the index does not matter
        // the answer is 6 with that one issue; where verify reads through the damaged index it
        // refuses with 1.
        auto verify = expect({"repair", "verify", "@0"}, c.verifyMissing);
        if (c.verifyMissing == 6) {
            EXPECT_TRUE(verify.out.ends_with("\nSpace: main\nStatus: complete\n\nrepair layer broken.\n"
                                             "  - Source chunk file missing: " + ids[0] + ".\n"))
                << verify.out;
        }
        // Expected to succeed in all three cases, with set 1 found and the chunk rebuilt.
        auto run = expect({"repair", "run", "@0"}, 0);
        EXPECT_NE(run.out.find("\nRepairSet: 1\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\nRepaired: 1\n"), std::string::npos) << run.out;
        EXPECT_EQ(ReadFile(chunk), chunkBytes);
        expect({"repair", "verify", "@0"}, c.verifyAfter);

        auto status = expect({"repair", "status"}, 0);
        EXPECT_NE(status.out.find("\n  space: main\n  RepairSet 1\n"), std::string::npos) << status.out;
        // The false space name exists only in the damaged index, so its appearance would mean that
        // status took its rows from there.
        EXPECT_EQ(status.out.find("zzz"), std::string::npos) << status.out;

        auto prepare = expect({"repair", "prepare", "@0"}, c.prepare);
        // The chunk file is back by now, so prepare can accept the existing set 1 instead of
        // building a second one.
        if (c.prepare == 0) {
            EXPECT_NE(prepare.out.find("\nRepairSet: 1\nReused existing complete RepairSet.\n"), std::string::npos)
                << prepare.out;
        }

        // StoreState lists files only. This listing has the folders too, so that a refused clear
        // can be shown to have created none.
        const std::string tmp = Shell("find .kavel/tmp | sort");
        auto clear = expect({"repair", "clear", "--space", "main", "--force"}, c.clear);
        if (c.clear == 0) {
            EXPECT_NE(clear.out.find("\nRepairSet rows: 1\n"), std::string::npos) << clear.out;
            // NOT INDEXED makes SQLite read the table itself. "2work" is id 2 joined to its space,
            // so just work's set is left, and integrity_check, which does compare indexes with
            // their tables, finds nothing wrong any more.
            EXPECT_EQ(RepairSql("SELECT group_concat(id || space) FROM RepairSet NOT INDEXED; PRAGMA integrity_check;"),
                      "2work\nok");
            // Work's set shares group 1 with the set just cleared, so the group and its shards
            // must have been kept.
            auto work = Kavel({"repair", "verify", "--space", "work", "@0"});
            EXPECT_EQ(work.exitCode, 0) << work.out << work.err;
        } else {
            EXPECT_EQ(Shell("find .kavel/tmp | sort"), tmp);  // not even a staging folder
        }
        // Holds after a refused clear as well as a completed one: the snapshot can be extracted
        // from the chunk files, the rebuilt one among them.
        ExpectSnapshotIntact();
    }
}

} // namespace
} // namespace kavel::test
