// Repair runs over a saved snapshot whose chunks are protected by hand-written repair data.
#include <gtest/gtest.h>

#include <regex>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Repair/CompressedCasObjectStore.h"
#include "core/Features/Repair/RepairRunService.h"
#include "core/Features/Repair/RepairSnapshotResolver.h"
#include "core/Features/Repair/RepairSourceChunkEnumerator.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel {
namespace {

class RepairRunServiceTest : public test::WorkspaceFixture {
protected:
    // Saves five one-chunk files and protects them with two rdp_4_2 groups of a complete set.
    void SetUp() override {
        WorkspaceFixture::SetUp();
        // The files have 8, 108, 208, 308 and 408 bytes. Their contents differ, so no two of them
        // share a chunk.
        for (int i = 0; i < 5; ++i) test::WriteFile(m_ws / ("f" + std::to_string(i)), "content " + std::string(100 * i, 'x'));
        SaveOk();
        ManifestDbReader reader(Manifest());
        // The same space and selector are used by Run below, so the repair works on the snapshot
        // whose chunks are recorded here.
        const auto snapshot = RepairSnapshotResolver::Resolve(reader, "main", "@0");
        m_snapshotId = snapshot.SnapshotId;
        for (const auto& chunk : RepairSourceChunkEnumerator::Enumerate(reader, snapshot, {}).Chunks) {
            m_ids.push_back(chunk.SourceChunkHash);
            m_lengths.push_back(chunk.SourceChunkLength);
            m_paths.push_back(CompressedCasObjectStore(m_ws.Path()).GetChunkPath(chunk.SourceChunkHash));
            // The compressed bytes before any damage, against which the repaired files are
            // compared.
            m_objects.push_back(test::ReadFile(m_paths.back()));
        }
        // Stops here if the count is off, since the groups below and the tests index chunks 0 to 4
        // directly.
        ASSERT_EQ(m_ids.size(), 5u);
        m_db = test::CreateRepairDbForTest(m_ws.Path());
        m_setId = test::AddRepairSetForTest(m_db, "main", m_snapshotId);
        // Group 1 holds chunks 0 to 3 and has no spare slot; group 2 holds chunk 4 alone. Damage
        // to one group leaves the other's chances untouched.
        test::AddProtectedGroupForTest(m_ws.Path(), m_db, m_setId, {m_ids.begin(), m_ids.begin() + 4},
                                       {m_lengths.begin(), m_lengths.begin() + 4});
        test::AddProtectedGroupForTest(m_ws.Path(), m_db, m_setId, {m_ids[4]}, {m_lengths[4]});
    }

    // Chunk 0 removed, chunk 1 overwritten with garbage.
    void Damage() {
        // One chunk becomes missing and the other corrupted. Both are in group 1, so they use up
        // its capacity of two.
        posix::RemoveFile(m_paths[0]);
        test::WriteFile(m_paths[1], "garbage");
    }

    RepairRunResult Run(bool dryRun, std::vector<RepairProgress>* reports = nullptr) {
        RepairProgressSink sink;
        // Without a list the sink stays empty, and the run reports to nobody.
        if (reports) sink = [reports](const RepairProgress& p) { reports->push_back(p); };
        return RepairRunService().Run({m_ws.Path(), "main", "@0", dryRun}, sink);
    }

    // One line per file with its checksum and path, so a single string comparison shows any file
    // added, removed or altered. The -r keeps md5sum from running when there are no files.
    std::string ChunkFiles() const { return Shell("cd .kavel/store/cas && find . -type f | sort | xargs -r md5sum"); }
    // The pattern matches what lies below repair-run but not that folder itself, so an empty
    // repair-run still gives an empty string.
    std::string RunFolders() const { return Shell("cd .kavel/tmp && find . -path './repair-run/*' | sort"); }
    std::string RunLog() const {
        // The last column is 1 when the row has no reason, as for a repaired chunk.
        return Shell("sqlite3 .kavel/store/repair/repair.db "
                     "\"SELECT hex(source_chunk_hash), old_state, status, reason IS NULL FROM RepairRunLog ORDER BY id;\"");
    }

    SqliteConnection m_db;
    std::string m_snapshotId;
    std::int64_t m_setId = 0;
    // These four vectors are indexed alike, in the order in which the enumerator returned the
    // chunks.
    std::vector<std::string> m_ids;
    std::vector<std::int32_t> m_lengths;
    std::vector<std::string> m_paths;
    std::vector<std::string> m_objects;
};

TEST_F(RepairRunServiceTest, DryRunRebuildsInMemoryAndChangesNothing) {
    Damage();
    const std::string before = ChunkFiles();
    // The whole database file is compared byte for byte, so even a write that leaves the rows
    // alone would show.
    const std::string dbBefore = test::ReadFile(KavelPaths::GetRepairDbPath(m_ws.Path()));
    std::vector<RepairProgress> reports;
    const auto result = Run(true, &reports);
    EXPECT_TRUE(result.Ok());
    EXPECT_EQ(result.DamagedNormalChunks, 2);
    // Both chunks were rebuilt, but that only makes them recoverable; the repaired count stays
    // zero in a dry run.
    EXPECT_EQ(result.RecoverableChunks, 2);
    EXPECT_EQ(result.RepairedChunks, 0);
    ASSERT_EQ(result.Results.size(), 2u);
    // A dry run has no run folder and therefore no run id.
    EXPECT_FALSE(result.RunId);
    EXPECT_EQ(ChunkFiles(), before);
    EXPECT_EQ(RunFolders(), "");
    EXPECT_EQ(test::ReadFile(KavelPaths::GetRepairDbPath(m_ws.Path())), dbBefore);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (RepairProgress{RepairProgressStage::Completed, 2, 2, 0, 0, "repair dry-run complete", true}));
}

TEST_F(RepairRunServiceTest, RunReplacesDamagedFilesKeepingBackupsAndLogsEachChunk) {
    Damage();
    const auto result = Run(false);
    EXPECT_TRUE(result.Ok());
    EXPECT_EQ(result.RepairedChunks, 2);
    ASSERT_TRUE(result.RunId);
    EXPECT_TRUE(std::regex_match(*result.RunId, std::regex("[0-9]{21}-[0-9a-f]{8}"))) << *result.RunId;
    // The run folder bears the run's id, which is how the backups of a given run are found.
    EXPECT_EQ(*result.RunTempRoot, KavelPaths::GetRepairRunTempRoot(m_ws.Path()) + "/" + *result.RunId);
    EXPECT_EQ(test::ReadFile(m_paths[0]), m_objects[0]);
    EXPECT_EQ(test::ReadFile(m_paths[1]), m_objects[1]);
    // Only the overwritten file had a backup; the write phase's marker is gone.
    EXPECT_EQ(Shell("cd " + test::Quote(*result.RunTempRoot) + " && find . -type f -path './quarantine/*' | sort"),
              "./quarantine/" + m_ids[1] + ".zst");
    // The backup keeps the bad bytes just as they were, not a cleaned-up form of them.
    EXPECT_EQ(test::ReadFile(*result.RunTempRoot + "/quarantine/" + m_ids[1] + ".zst"), "garbage");
    EXPECT_FALSE(posix::Lstat(*result.RunTempRoot + "/write-phase.pending"));
    // Results and log rows follow the chunk id order of the source.
    const std::string first = m_ids[0] < m_ids[1] ? m_ids[0] + "|missing" : m_ids[1] + "|corrupted";
    const std::string second = m_ids[0] < m_ids[1] ? m_ids[1] + "|corrupted" : m_ids[0] + "|missing";
    EXPECT_EQ(RunLog(), first + "|repaired|1\n" + second + "|repaired|1");
    // A second run finds nothing to do and makes no folder.
    const auto again = Run(false);
    EXPECT_TRUE(again.Ok());
    EXPECT_EQ(again.DamagedNormalChunks, 0);
    // The repaired files pass the inspection, so no id is given out for the second run.
    EXPECT_FALSE(again.RunId);
}

TEST_F(RepairRunServiceTest, WritesNothingWhenAChunkCannotBeRebuilt) {
    Damage();
    // Chunk 2 damaged too: its group (chunks 0 to 3) has three absent members.
    test::WriteFile(m_paths[2], "more garbage");
    const std::string before = ChunkFiles();
    const auto result = Run(false);
    EXPECT_FALSE(result.Ok());
    // All three fail together: with three data shards absent and both parities present, a capacity
    // of two rebuilds none of them.
    EXPECT_EQ(result.UnrecoverableChunks, 3);
    for (const auto& r : result.Results) {
        EXPECT_EQ(r.Reason, "RDP group 1 has too many missing shards: data=3, parity=0, capacity=2.");
    }
    // The garbage stays where it was, and the missing chunk stays missing.
    EXPECT_EQ(ChunkFiles(), before);
    EXPECT_FALSE(result.RunId);
    EXPECT_EQ(RunFolders(), "");
}

TEST_F(RepairRunServiceTest, AnUncoveredChunkIsListedFirstAndNothingIsWritten) {
    Damage();
    posix::RemoveFile(m_paths[4]);
    // Only the row that covers chunk 4 in the set is deleted. Group 2 and its parity remain, yet
    // without that row the run has no way from the chunk to its group.
    m_db.Execute("DELETE FROM RepairSetChunk WHERE group_id = 2;");
    const auto partial = Run(false);
    ASSERT_EQ(partial.Results.size(), 3u);
    EXPECT_EQ(partial.Results[0].SourceChunkHash, m_ids[4]);
    EXPECT_EQ(partial.Results[0].Reason, "source chunk is not covered by selected RepairSet");
    // These two could have been rebuilt. They are left alone because the run writes only if every
    // damaged chunk can be repaired.
    EXPECT_TRUE(partial.Results[1].Recoverable && !partial.Results[1].Repaired);
    EXPECT_TRUE(partial.Results[2].Recoverable && !partial.Results[2].Repaired);
    EXPECT_FALSE(posix::Lstat(m_paths[0]));
    EXPECT_EQ(RunFolders(), "");
}

TEST_F(RepairRunServiceTest, AFailedRunLogInsertUndoesEveryReplacement) {
    Damage();
    // The log is written after the files have been replaced, so refusing the insert fails the run
    // at a point where there is something to undo.
    m_db.Execute("CREATE TRIGGER fail_log BEFORE INSERT ON RepairRunLog BEGIN SELECT RAISE(ABORT, 'log refused'); END;");
    const std::string before = ChunkFiles();
    EXPECT_EQ(test::MessageOfCall([&] { Run(false); }), "The repair database could not be written (log refused).");
    // Undoing means two things here: the garbage of chunk 1 comes back from quarantine, and the
    // new file of chunk 0 is removed again, as the next check confirms.
    EXPECT_EQ(ChunkFiles(), before);
    EXPECT_FALSE(posix::Lstat(m_paths[0]));
    // No log row may claim a repair that was undone.
    EXPECT_EQ(RunLog(), "");
    // Every replacement was undone, the quarantine emptied: the run folder goes with its marker.
    EXPECT_EQ(RunFolders(), "");
}

TEST_F(RepairRunServiceTest, SetSelectionAndItsChecks) {
    Damage();
    // Only a set of an unknown algorithm version: refused before any chunk is read.
    m_db.Execute("UPDATE RepairSet SET algorithm_version = 2;");
    // An unsupported set is an error, unlike having no set at all, which the cases below report as
    // a result.
    EXPECT_EQ(test::MessageOfCall([&] { Run(true); }),
              "RepairSet 1 algorithm is not supported by this repair run implementation.");
    // A set that is still building is not selected.
    m_db.Execute("UPDATE RepairSet SET algorithm_version = 1, status = 'building';");
    std::vector<RepairProgress> reports;
    // Finding no set throws nothing. The result has no RepairSet and is not ok, and the progress
    // still ends with a completed stage.
    auto none = Run(false, &reports);
    EXPECT_FALSE(none.RepairSet);
    EXPECT_FALSE(none.Ok());
    EXPECT_EQ(reports.back(), (RepairProgress{RepairProgressStage::Completed, 0, 0, 0, 0, "RepairSet not found", true}));
    // Without repair.db the same.
    m_db = {};
    // m_db was emptied first so that no open connection holds repair.db while its folder is
    // removed.
    test::RemoveTree(m_ws / ".kavel/store/repair");
    EXPECT_FALSE(Run(false).RepairSet);

    EXPECT_EQ(test::MessageOfCall([] { RepairRunService().Run({" ", "main", "@0", false}, {}); }),
              "Workspace root must not be null or empty.");
    EXPECT_EQ(test::MessageOfCall([&] { RepairRunService().Run({m_ws.Path(), "main", " ", false}, {}); }),
              "Selector must not be null or empty.");
}

// The run folder of a run that failed goes below the workspace root, no link on the way followed:
// .kavel/tmp/repair-run swapped for a link to a folder that holds a folder of the run's name keeps
// that folder.
TEST(RepairRunServiceHelpersTest, ARunFolderIsRemovedOnlyBelowTheWorkspace) {
    test::TempDir dir;
    const std::string root = dir / "ws";
    const std::string run = root + "/.kavel/tmp/repair-run/20260101T000000Z_run";
    test::WriteFile(run + "/quarantine/a.zst", "a");
    // The outside folder holds an entry with the run's own name, so a deletion that followed the
    // link would find something to remove.
    test::WriteFile(dir / "outside/20260101T000000Z_run/quarantine/kept.zst", "kept");
    // The ordinary case first: with no link on the way, the run folder goes with its content.
    RepairRunService::TryDeleteDirectory(root, run);
    EXPECT_FALSE(test::Exists(run));

    test::WriteFile(run + "/quarantine/a.zst", "a");
    posix::RenameReplace(root + "/.kavel/tmp/repair-run", root + "/.kavel/tmp/repair-run-real");
    posix::CreateSymlink(dir / "outside", root + "/.kavel/tmp/repair-run");
    // The call must return without an exception even though it refuses to delete, since it also
    // serves as cleanup after another failure.
    RepairRunService::TryDeleteDirectory(root, run);
    EXPECT_EQ(test::ReadFile(dir / "outside/20260101T000000Z_run/quarantine/kept.zst"), "kept");
    // The real folder, now under another name, is untouched as well.
    EXPECT_EQ(test::ReadFile(root + "/.kavel/tmp/repair-run-real/20260101T000000Z_run/quarantine/a.zst"), "a");
}

TEST(RepairRunServiceHelpersTest, ContainmentAndTheCombinedRollbackError) {
    // Doubled and trailing slashes in the directory do not matter, because the paths are
    // normalised before they are compared.
    EXPECT_NO_THROW(RepairRunService::EnsureInsideDirectory("/a/b/c.zst", "/a/b//", "outside"));
    // The text "/a/bc" begins with "/a/b" but names a sibling folder, so the comparison has to
    // respect the separator.
    EXPECT_EQ(test::MessageOfCall([] { RepairRunService::EnsureInsideDirectory("/a/bc/c.zst", "/a/b", "outside"); }),
              "outside: /a/bc/c.zst");
    // The ".." is resolved before the check, and the message shows the resolved path /a/c.
    EXPECT_EQ(test::MessageOfCall([] { RepairRunService::EnsureInsideDirectory("/a/b/../c", "/a/b", "outside"); }),
              "outside: /a/c");

    RepairMutationRollbackScope scope;
    // The undo step fails on purpose, so that there are two errors to report.
    scope.RegisterRollback([] { throw IoError("undo failed"); });
    try {
        RepairRunService::AbortOrThrowCombined(scope, std::make_exception_ptr(IoError("write failed")));
        // Reached only if nothing was thrown, which would mean that both errors were lost.
        FAIL();
    } catch (const AggregateError& error) {
        ASSERT_EQ(error.InnerErrors().size(), 2u);
        // The original failure comes first and the failed rollback second, so the cause is not
        // hidden by the cleanup.
        EXPECT_EQ(MessageOf(error.InnerErrors()[0]), "write failed");
        EXPECT_EQ(MessageOf(error.InnerErrors()[1]), "Repair rollback failed.");
        // Searching backwards from position 0 can match only at the start, so this tests the
        // beginning of the message and lets more text follow.
        EXPECT_EQ(std::string(error.what()).rfind("Repair mutation failed and rollback also failed.", 0), 0u);
    }
}

} // namespace
} // namespace kavel
