// The repair sets follow a space rename, directly and through the rename's recovery.
#include <gtest/gtest.h>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Repair/RepairSourceFingerprint.h"
#include "core/Features/Repair/RepairSpaceRename.h"
#include "core/Features/Space/SpaceService.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"

namespace kavel {
namespace {

const std::string kChunkA(64, 'A');
const std::string kChunkB = std::string(63, '0') + "b";

// One complete set of space main, snapshot s1, over chunks A (length 10) and B (length 20) of one
// group, plus a set of space work; the fingerprints are those of main.
void AddSets(SqliteConnection& db) {
    db.Execute(
        "INSERT INTO RepairGroup(group_key, coding_kind, data_slot_count, parity_slot_count, actual_data_count,"
        " virtual_zero_count, shard_size, segment_size, source_cas_bytes, padded_data_bytes, repair_shard_bytes,"
        " padding_bytes, status, created_at) VALUES(x'01', 'rdp_2_2', 2, 2, 2, 0, 64, 16, 50, 128, 128, 78,"
        " 'complete', 't');");
    db.Execute("INSERT INTO RepairGroupMember(group_id, member_index, chunk_hash, source_length, compressed_length,"
               " is_virtual_zero) VALUES(1, 0, x'" + kChunkA + "', 10, 20, 0), (1, 1, x'" + kChunkB +
               "', 20, 30, 0);");
    for (const char* space : {"main", "work"}) {
        db.Execute(std::string("INSERT INTO RepairSet(source_snapshot_id, space, source_fingerprint, source_chunk_count,"
                               " source_total_bytes, source_cas_physical_bytes, source_verified_at, source_state,"
                               " strategy_id, algorithm_id, algorithm_version, status, created_at) VALUES('s1', '") +
                   space + "', x'00', 2, 30, 50, 't', 'clean', 'snapshot_local_repair_v1',"
                           " 'snapshot_local_rdp_repair_v1', 1, 'complete', 't');");
        db.Execute("INSERT INTO RepairSetChunk VALUES(last_insert_rowid(), x'" + kChunkA + "', 1, 0), (" +
                   "(SELECT MAX(id) FROM RepairSet), x'" + kChunkB + "', 1, 1);");
    }
}

std::string ExpectedFingerprint(const std::string& space) {
    RepairSourceChunkSet source;
    source.Snapshot.Space = space;
    source.Snapshot.SnapshotId = "s1";
    source.Chunks.push_back({kChunkA, 10});
    source.Chunks.push_back({TextUtil::ToUpperAscii(kChunkB), 20});
    return RepairSourceFingerprint::Compute(source);
}

std::string Sets(const std::string& root) {
    auto db = SqliteConnection::Open(KavelPaths::GetRepairDbPath(root), SqliteOpenMode::ReadOnly);
    auto statement = db.Prepare("SELECT space, hex(source_fingerprint) FROM RepairSet ORDER BY id;");
    std::string text;
    while (statement.Step()) text += statement.GetText(0) + ":" + statement.GetText(1) + "\n";
    return text;
}

TEST(RepairSpaceRenameTest, MovesTheSetsOfTheSpaceWithFingerprintsForTheNewName) {
    test::TempDir root;
    EXPECT_EQ(RepairSpaceRename::RenameSpace(root.Path(), "main", "prod"), 0);  // no repair.db
    {
        auto db = test::CreateRepairDbForTest(root.Path());
        AddSets(db);
    }
    EXPECT_EQ(RepairSpaceRename::RenameSpace(root.Path(), "main", "prod"), 1);
    const std::string expected = "prod:" + ExpectedFingerprint("prod") + "\nwork:00\n";
    EXPECT_EQ(Sets(root.Path()), expected);
    // A second call (a recovery repeating the step) changes nothing.
    EXPECT_EQ(RepairSpaceRename::RenameSpace(root.Path(), "main", "prod"), 0);
    EXPECT_EQ(Sets(root.Path()), expected);
    // Back again: the fingerprint of main.
    EXPECT_EQ(RepairSpaceRename::RenameSpace(root.Path(), "prod", "main"), 1);
    EXPECT_EQ(Sets(root.Path()), "main:" + ExpectedFingerprint("main") + "\nwork:00\n");

    // A database of another version is left alone.
    {
        auto db = SqliteConnection::Open(KavelPaths::GetRepairDbPath(root.Path()), SqliteOpenMode::ReadWrite);
        db.Execute("PRAGMA user_version=2;");
    }
    EXPECT_EQ(RepairSpaceRename::RenameSpace(root.Path(), "main", "prod"), 0);
    EXPECT_EQ(Sets(root.Path()), "main:" + ExpectedFingerprint("main") + "\nwork:00\n");
}

TEST(RepairSpaceRenameTest, SpaceRenameAndItsRecoveryCarryTheRepairSets) {
    test::TempDir root;
    posix::MakeDirectories(root / ".kavel/snapshots/main");
    {
        auto db = test::CreateRepairDbForTest(root.Path());
        AddSets(db);
    }
    SpaceService service(root.Path());
    service.Rename("main", "prod", {});
    EXPECT_EQ(Sets(root.Path()), "prod:" + ExpectedFingerprint("prod") + "\nwork:00\n");

    // Interrupted after the folder moved and the database step ran for nothing yet (phase 2 with
    // no manifest): the recovery completes the rename, repair sets included.
    const std::string temp = "__tmp_rename_0123456789abcdef0123456789abcdef";
    posix::RenameNoReplace(root / ".kavel/snapshots/prod", root / (".kavel/snapshots/" + temp));
    SpaceService::WriteSpaceRenameJournal(service.GetSpaceRenameJournalPath(), {"prod", "live", temp, 2});
    service.Create("other", {});
    service.Rename("other", "x", {});  // runs the recovery first
    EXPECT_TRUE(posix::Lstat(root / ".kavel/snapshots/live"));
    EXPECT_EQ(Sets(root.Path()), "live:" + ExpectedFingerprint("live") + "\nwork:00\n");

    // Interrupted in phase 1 with nothing in the manifest: the recovery moves everything back.
    posix::RenameNoReplace(root / ".kavel/snapshots/live", root / (".kavel/snapshots/" + temp));
    RepairSpaceRename::RenameSpace(root.Path(), "live", "next");
    SpaceService::WriteSpaceRenameJournal(service.GetSpaceRenameJournalPath(), {"live", "next", temp, 1});
    service.Rename("x", "y", {});
    EXPECT_TRUE(posix::Lstat(root / ".kavel/snapshots/live"));
    EXPECT_EQ(Sets(root.Path()), "live:" + ExpectedFingerprint("live") + "\nwork:00\n");
}

} // namespace
} // namespace kavel
