// The repair command's result blocks, progress lines and rollback-failure lines, on result records.
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <thread>

#include "cli/Commands/RepairCommand.h"
#include "cli/Commands/RepairOutputPrinter.h"
#include "cli/Commands/RepairProgressReporter.h"
#include "core/Common/Base/Errors.h"

namespace kavel::cli {
namespace {

// Feeds hand-built result records to the repair printer, the progress reporter and the
// rollback-failure printer, and compares the text they write. Set makes a repair-set row whose
// strategy, algorithm and creation time are fixed, so expected texts can name the time literally.
// Printed hands a printer to one print call and returns what that call wrote. Short blocks are
// compared whole, longer ones by their start, their end or a stretch in between. The tests share
// no state and open no store, so their order does not matter.
RepairSetRow Set(std::int64_t id, std::string snapshot, std::string space, std::string status) {
    RepairSetRow row;
    row.Id = id;
    row.SourceSnapshotId = std::move(snapshot);
    row.Space = std::move(space);
    row.Status = std::move(status);
    row.StrategyId = "snapshot_local_repair_v1";
    row.AlgorithmId = "snapshot_local_rdp_repair_v1";
    row.CreatedAt = "2025-01-31T08:09:10.1234567Z";
    return row;
}

// Takes a callable rather than a record, so one helper serves every Print method. Stream and
// printer are new for each call, so the returned text holds that one block alone.
template <typename F>
std::string Printed(F&& print) {
    std::ostringstream out;
    RepairOutputPrinter printer(out);
    print(printer);
    return out.str();
}

TEST(RepairOutputTest, EstimateBlocks) {
    RepairEstimateResult notClean;
    notClean.Snapshot = {3, "main", "SNAP"};
    notClean.Source.Chunks.resize(4);
    notClean.Source.SourceTotalBytes = 2048;
    // Filled by position: 4 checked chunks, 1024 checked bytes, 2 missing, 0 corrupted, then the
    // missing samples. A missing count above zero makes the printer end at the abort line, with no
    // Plan block.
    notClean.CleanCheck = {4, 1024, 2, 0, {"A", "B"}, {}};
    EXPECT_EQ(Printed([&](auto& p) { p.PrintEstimate(notClean, 4); }),
              "Repair estimate for SNAP\n\nSource:\n  space: main\n  seq: 3\n  chunks: 4\n  size: 2.0 KiB\n"
              "  clean check parallel: 4\n\nClean check:\n  checked chunks: 4\n  checked bytes: 1.0 KiB\n"
              "  missing chunks: 2\n  corrupted chunks: 0\n\nsource snapshot is not clean.\nmissing samples:\n  - A\n"
              "  - B\nrepair estimate aborted.\n");

    RepairEstimateResult clean = notClean;
    // The same record with nothing missing now gets as far as the Plan block.
    clean.CleanCheck = {4, 1024, 0, 0, {}, {}};
    // The overhead is the repair shard bytes over the physical source bytes: 1 MiB / 8 MiB =
    // 0.125, printed as 12.50%.
    clean.Plan.RepairShardBytes = 1 << 20;
    clean.Plan.SourceCasPhysicalBytes = 8 << 20;
    clean.Plan.Groups.resize(2);
    // Groups are tallied by coding kind. Both are rdp_6_2 here, and the rdp_10_2 line must still
    // appear, with 0.
    clean.Plan.Groups[0].CodingKind = "rdp_6_2";
    clean.Plan.Groups[1].CodingKind = "rdp_6_2";
    clean.Plan.GroupCount = 2;
    const auto text = Printed([&](auto& p) { p.PrintEstimate(clean, 1); });
    EXPECT_NE(text.find("\nPlan:\n  rdp_10_2 groups: 0\n  rdp_6_2 groups: 2\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("  segment padding bytes: 0 B\n  effective overhead: 12.50%\n")) << text;
    // A zero denominator gives n/a instead of a division.
    EXPECT_EQ(RepairOutputPrinter::FormatRatio(5, 0), "n/a");
}

TEST(RepairOutputTest, PrepareStatusAndVerifyBlocks) {
    RepairPrepareResult prepare;
    prepare.RepairSetId = 7;
    prepare.ReusedExistingRepairSet = true;
    prepare.Snapshot = {1, "main", "SNAP"};
    const auto text = Printed([&](auto& p) { p.PrintPrepare(prepare, 2); });
    EXPECT_TRUE(text.starts_with("Repair prepare for SNAP\n\nRepairSet: 7\nReused existing complete RepairSet.\nSource:\n"))
        << text;
    // No plan sizes were filled in, so the overhead has nothing to be measured against and ends as
    // n/a.
    EXPECT_TRUE(text.ends_with("  effective overhead: n/a\n")) << text;

    RepairStatusResult status;
    // The first two rows share snapshot and space, so they must come under one Snapshot heading;
    // the third differs in both and opens a new one.
    status.Sets = {Set(1, "S2", "main", "complete"), Set(2, "S2", "main", "building"), Set(3, "S1", "work", "complete")};
    status.Sets[0].CompletedAt = "2025-01-31T08:09:11.0000000Z";
    const auto listing = Printed([&](auto& p) { p.PrintStatus(status); });
    EXPECT_TRUE(listing.starts_with("Repair status\n\nSnapshot S2\n  space: main\n  RepairSet 1\n    status: complete\n"))
        << listing;
    EXPECT_NE(listing.find("    created: 2025-01-31T08:09:10.1234567Z\n    completed: 2025-01-31T08:09:11.0000000Z\n"
                           "  RepairSet 2\n    status: building\n"),
              std::string::npos)
        << listing;
    // RepairSet 2 has no completion time, so its created line is followed directly by the next
    // snapshot's heading, with no empty completed line.
    EXPECT_NE(listing.find("    created: 2025-01-31T08:09:10.1234567Z\nSnapshot S1\n  space: work\n  RepairSet 3\n"),
              std::string::npos)
        << listing;

    // By position: the row, the verdict (false prints the broken line) and the issues, which
    // become the bullet list.
    RepairVerifyResult broken{Set(4, "S", "main", "complete"), false, {"one", "two"}};
    EXPECT_EQ(Printed([&](auto& p) { p.PrintVerify(broken); }),
              "Repair verify\n\nRepairSet: 4\nSnapshot: S\nSpace: main\nStatus: complete\n\nrepair layer broken.\n"
              "  - one\n  - two\n");
}

TEST(RepairOutputTest, RunPruneAndClearBlocks) {
    // RepairSet stays unset, which is what selects the not-found text. The snapshot and space
    // lines then have to come from the requested snapshot.
    RepairRunResult missing;
    missing.Snapshot = RepairSnapshotRef{1, "main", "S"};
    EXPECT_EQ(Printed([&](auto& p) { p.PrintRun(missing); }), "Repair run\n\nRepairSet not found.\nSnapshot: S\nSpace: main\n");

    RepairRunResult dry;
    dry.DryRun = true;
    dry.RepairSet = Set(2, "S", "main", "complete");
    dry.RunId = "R1";
    dry.DamagedNormalChunks = 52;
    dry.RecoverableChunks = 51;
    dry.UnrecoverableChunks = 1;
    // One entry more than the list shows: H0 to H49 are printed, and the 51st is folded into "...
    // 1 more". The empty reason prints no reason line.
    for (int i = 0; i < 51; ++i) dry.Results.push_back({"H" + std::to_string(i), "missing", "", true, false});
    // Not recoverable, so it goes to the second list with its reason below it. The counts set
    // above match the entries: 51 + 1 = 52.
    dry.Results.push_back({"BAD", "corrupted", "group shards missing", false, false});
    const auto text = Printed([&](auto& p) { p.PrintRun(dry); });
    EXPECT_TRUE(text.starts_with("Repair dry-run\n\nRepairSet: 2\nSnapshot: S\nSpace: main\nRunId: R1\n\n"
                                 "Missing/corrupted normal chunks: 52\nRecoverable from repair data: 51\nUnrecoverable: 1\n"
                                 "\nRecoverable:\n  H0 (missing)\n"))
        << text;
    EXPECT_TRUE(text.ends_with("  H49 (missing)\n  ... 1 more\n\nUnrecoverable:\n  BAD (corrupted)\n"
                               "    reason: group shards missing\n"))
        << text;

    RepairPruneResult prune;
    // DryRun is left unset, so the block must speak of a completed prune. Categories without
    // entries still print their zero counts.
    prune.IncompleteSets = {Set(5, "S", "main", "building")};
    prune.OrphanRepairGroupIds = {9};
    prune.OrphanRepairChunks = {"AB"};
    prune.OrphanRepairBytes = 10;
    prune.DeletedRepairSetRows = 1;
    EXPECT_EQ(Printed([&](auto& p) { p.PrintPrune(prune); }),
              "Repair prune completed\nOrphan RepairSets, groups, and repair shards were deleted.\n\n"
              "Deleted-snapshot RepairSets: 0\nIncomplete/broken RepairSets: 1\n"
              "  RepairSet 5: snapshot=S, space=main, status=building\nOrphan RepairGroups: 1\n  RepairGroup 9\n"
              "Orphan repair shards: 1\nOrphan repair shard bytes: 10 B\n  AB\n\nDeleted RepairSet rows: 1\n"
              "Deleted RepairGroup rows: 0\nDeleted repair shard files: 0\n");

    // By position: scope, dry-run flag, 1 set row, 2 group rows, 4 shard rows, 4 files, 2048
    // bytes. The three trailing zeros do not show in a dry run, which ends by saying that nothing
    // was deleted.
    RepairClearResult clear{"space 'main'", true, 1, 2, 4, 4, 2048, 0, 0, 0};
    EXPECT_EQ(Printed([&](auto& p) { p.PrintClear(clear); }),
              "Repair clear dry-run\nScope: space 'main'\n\nRepairSet rows: 1\nRepairGroup rows: 2\nRepairShard rows: 4\n"
              "Repair shard files: 4\nRepair shard bytes: 2.0 KiB\n\nNo repair data was deleted.\n");
}

TEST(RepairOutputTest, ProgressLines) {
    std::ostringstream err;
    // The false means no terminal: every drawn line is ended by a newline and none is rewritten.
    RepairProgressReporter reporter(err, false, "repair prepare");
    RepairProgress value;
    value.Stage = RepairProgressStage::WritingRepairGroups;
    value.Current = 12;
    value.Total = 40;
    // 1536 KiB is 1.5 MiB, and 1.5 / 6.0 = 25.0%. The counts 12/40 would give 30%, so this pins
    // the percentage to the bytes.
    value.CurrentBytes = 1536 * 1024;
    value.TotalBytes = 6 * 1024 * 1024;
    EXPECT_EQ(reporter.BuildLine(value), "repair prepare: writing repair groups (12/40, 1.5 MiB/6.0 MiB 25.0%)");
    RepairProgress message;
    // A message replaces the stage text and loses its outer spaces. In the check below, a blank
    // prefix falls back to "repair".
    message.Message = "  starting repair estimate ";
    EXPECT_EQ(RepairProgressReporter(err, false, " ").BuildLine(message), "repair: starting repair estimate");
    EXPECT_EQ(RepairProgressReporter::FormatBytesProgress(512, 1024), "512 B/1.0 KiB 50.0%");

    // Throttled: the second report is drawn only by FinishLine; a final one is drawn at once.
    reporter.Report(message);
    reporter.Report(value);
    EXPECT_EQ(err.str(), "repair prepare: starting repair estimate\n");
    // Draws the report that was held back, so the last known progress is not lost when the command
    // ends.
    reporter.FinishLine(true);
    EXPECT_EQ(err.str(), "repair prepare: starting repair estimate\n" + reporter.BuildLine(value) + "\n");
    RepairProgress final;
    final.Stage = RepairProgressStage::Completed;
    reporter.Report(final);
    reporter.FinishLine(true);
    EXPECT_TRUE(err.str().ends_with("repair prepare: completed\n")) << err.str();

    // On a terminal the line is rewritten in place and ended once.
    std::ostringstream tty;
    RepairProgressReporter console(tty, true, "repair verify");
    console.Report(value);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    console.Report(final);
    console.FinishLine(true);
    const std::string first = "repair verify: writing repair groups (12/40, 1.5 MiB/6.0 MiB 25.0%)";
    const std::string second = "repair verify: completed";
    // The second line is padded to the length of the first, or the tail of the longer one would
    // stay on screen: 67 - 24 = 43 spaces.
    EXPECT_EQ(tty.str(), "\r" + first + "\r" + second + std::string(first.size() - second.size(), ' ') + "\n");
}

TEST(RepairOutputTest, RollbackFailures) {
    // Each case pairs an aggregate error with the full text expected: a headline with the inner
    // messages in brackets, then one numbered line per inner error, in their order.
    const struct {
        AggregateError failure;
        std::string lines;
    } cases[] = {
        {AggregateError("Repair mutation failed and rollback also failed.",
                        {std::make_exception_ptr(IoError("disk gone")),
                         std::make_exception_ptr(SqliteError(5, "database is locked", "/w/repair.db",
                                                             SqliteError::Access::Write))}),
         "Error: Repair mutation failed and rollback also failed. (disk gone) (The repair database could not be "
         "written (database is locked).)\n  [1] disk gone\n  [2] The repair database could not be written "
         "(database is locked).\n"},
        // What ran out is said in words, as every other failure of the machine.
        {AggregateError("Repair mutation failed and rollback also failed.",
                        {std::make_exception_ptr(IoError("disk gone")), std::make_exception_ptr(std::bad_alloc())}),
         "Error: Repair mutation failed and rollback also failed. (disk gone) (Out of memory.)\n  [1] disk gone\n"
         "  [2] Out of memory while rolling back the repair.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(RepairCommand::IsRepairRollbackFailure(c.failure));
        std::ostringstream err;
        RepairCommand::PrintRepairRollbackFailure(c.failure, err);
        EXPECT_EQ(err.str(), c.lines);
    }
    // The word "rollback" stands only in the innermost error, two levels down, and the whole must
    // still count as a rollback failure.
    const AggregateError nested("outer", {std::make_exception_ptr(
                                             AggregateError("x", {std::make_exception_ptr(IoError("rollback failed"))}))});
    EXPECT_TRUE(RepairCommand::IsRepairRollbackFailure(nested));
    EXPECT_FALSE(RepairCommand::IsRepairRollbackFailure(AggregateError("plain", {})));
    // The word alone is not enough: a single error that is no aggregate does not count.
    EXPECT_FALSE(RepairCommand::IsRepairRollbackFailure(IoError("rollback")));
}

} // namespace
} // namespace kavel::cli
