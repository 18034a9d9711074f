/*
 * Runs the repair services against real workspaces: files are written and saved as snapshots, then
 * prepared, estimated, verified or listed. Results are checked in three places: the returned
 * structs, the rows of the repair database read through the sqlite3 shell, and the shard files on
 * disk. The helpers target space main and by default selector "@0", so a test has to save before
 * the call that should see its new files. Damage is made from outside the services, by changing
 * chunk files, shard files or rows between calls.
 */
#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Repair/CompressedCasObjectStore.h"
#include "core/Features/Repair/RdpCodec.h"
#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairEstimateService.h"
#include "core/Features/Repair/RepairPrepareService.h"
#include "core/Features/Repair/RepairStatusService.h"
#include "core/Features/Repair/RepairVerifyService.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel {
namespace {

class RepairServicesTest : public test::WorkspaceFixture {
protected:
    // The length depends on i, so no two files share content. The first parameter continues the
    // numbering: WriteFiles(3, 10) adds f10 to f12 and leaves f0 to f9 as they were.
    void WriteFiles(int count, int first = 0) {
        for (int i = first; i < first + count; ++i) {
            test::WriteFile(m_ws / ("f" + std::to_string(i)), test::RandomBytes(2000 + static_cast<std::size_t>(i), 40 + i));
        }
    }
    RepairPrepareResult Prepare(const RepairProgressSink& progress = {}, const CancellationToken& token = {}) {
        return RepairPrepareService().Prepare({m_ws.Path(), "main", "@0", 2}, progress, token);
    }
    RepairVerifyResult Verify(const std::string& selector = "@0") {
        return RepairVerifyService().Verify({m_ws.Path(), "main", selector}, {});
    }
    // Several statements in one query give their results on separate lines, as in "2\n13". Updates
    // also go through here, past the services.
    std::string RepairSql(const std::string& query) const {
        return Shell("sqlite3 " + test::Quote(KavelPaths::GetRepairDbPath(m_ws.Path())) + " " + test::Quote(query));
    }
    // Sorted, so that two listings can be compared as plain strings. The paths are relative to the
    // workspace root.
    std::string ShardFiles() const { return Shell("find .kavel/store/repair/shards -type f | sort"); }
    // A sink that runs action once, at the n-th report with this message.
    static RepairProgressSink At(std::string message, int n, std::function<void()> action) {
        // The count sits behind a shared pointer because the sink may be copied, and all copies
        // must count together. Reports with another message are not counted, since the comparison
        // comes before the increment.
        auto seen = std::make_shared<int>(0);
        return [=](const RepairProgress& p) {
            if (p.Message == message && ++*seen == n) action();
        };
    }
};

TEST_F(RepairServicesTest, ASecondSnapshotTakesOverTheGroupsOfItsChunks) {
    WriteFiles(10);
    SaveOk();
    const auto first = Prepare();
    EXPECT_EQ(first.NewGroupCount, 1);
    EXPECT_EQ(first.CreatedRepairShardCount, 2);

    // The second snapshot has 13 chunks: ten already covered by group 1, and three that need a new
    // group.
    WriteFiles(3, 10);
    SaveOk();
    const auto second = Prepare();
    EXPECT_FALSE(second.ReusedExistingRepairSet);
    EXPECT_EQ(second.RepairSetId, 2);
    EXPECT_EQ(second.ReusedGroupCount, 1);
    EXPECT_EQ(second.NewGroupCount, 1);
    EXPECT_EQ(second.Plan.Groups[0].ExistingGroupId, 1);
    // Reuse adds no group row, so two sets share two groups in total. The 13 rows of set 2 are its
    // ten taken-over chunks plus three new ones.
    EXPECT_EQ(RepairSql("SELECT count(*) FROM RepairGroup; SELECT count(*) FROM RepairSetChunk WHERE repair_set_id = 2;"),
              "2\n13");
    EXPECT_TRUE(Verify("@0").Ok);
    EXPECT_TRUE(Verify("@1").Ok);

    const auto status = RepairStatusService().GetStatus({m_ws.Path(), std::nullopt});
    ASSERT_EQ(status.Sets.size(), 2u);
    EXPECT_EQ(status.Sets[0].Id, 2);  // the newer snapshot first
}

TEST_F(RepairServicesTest, AOneChunkGroupHasTheChunkAsItsFirstParity) {
    WriteFiles(1);
    SaveOk();
    const auto result = Prepare();
    const auto& group = result.Plan.Groups.at(0);
    EXPECT_EQ(group.CodingKind, "rdp_2_2");
    CompressedCasObjectStore store(m_ws.Path());
    // EncodeGroup returns the parity in memory, so it can be compared without reading any shard
    // file.
    const auto parity = RepairPrepareService::EncodeGroup(group, store);
    ASSERT_EQ(parity.size(), 2u);
    auto chunk = store.LoadCompressedObject(*group.Members[0].ChunkHash);
    // Parity shards have the full shard size while the chunk file may be shorter, so it is filled
    // up with zeros before the comparison.
    chunk.resize(static_cast<std::size_t>(group.ShardSize), 0);
    EXPECT_EQ(parity[0], chunk);  // P = the chunk XOR an empty slot
    EXPECT_EQ(parity[1].size(), static_cast<std::size_t>(group.ShardSize));
}

// Groups are encoded a window of their segments at a time: the parity must equal the codec's
// encoding of the whole chunk files, also when the segments span several windows and the members
// end at different places.
TEST_F(RepairServicesTest, EncodingByWindowsEqualsEncodingTheWholeChunkFiles) {
    for (int i = 0; i < 3; ++i) {
        // The sizes are 5 windows, 8 windows plus 1234 bytes and 11 windows plus 2468 bytes, so
        // the members differ in length and do not all end on a window boundary.
        const auto size = static_cast<std::size_t>(RepairPrepareService::kEncodeWindow) * (5 + 3 * i) + 1234 * i;
        test::WriteFile(m_ws / ("big" + std::to_string(i)), test::RandomBytes(size, 70 + i));
    }
    SaveOk();
    const auto result = Prepare();
    CompressedCasObjectStore store(m_ws.Path());
    ASSERT_FALSE(result.Plan.Groups.empty());
    for (const auto& group : result.Plan.Groups) {
        const auto& variant = RdpVariant::FromKind(group.CodingKind);
        // Without a segment longer than one window, the comparison below would not exercise the
        // step from one window to the next.
        ASSERT_GT(static_cast<std::size_t>(group.SegmentSize), RepairPrepareService::kEncodeWindow);
        std::vector<RdpShard> slots(static_cast<std::size_t>(variant.DataShardCount));
        // Slots of members without a chunk hash stay empty, which is how the codec receives
        // virtual members.
        for (const auto& member : group.Members) {
            if (member.ChunkHash) slots[static_cast<std::size_t>(member.MemberIndex)] = store.LoadCompressedObject(*member.ChunkHash);
        }
        const auto whole = RdpCodec(variant).Encode(slots, {variant.SegmentCount, group.SegmentSize, group.ShardSize});
        EXPECT_EQ(RepairPrepareService::EncodeGroup(group, store), whole) << group.CodingKind;
    }
    EXPECT_TRUE(Verify().Ok);
}

TEST_F(RepairServicesTest, CancelingOrFailingPartWayRemovesWhatTheRunWrote) {
    WriteFiles(1);
    SaveOk();
    // This finished set is the baseline: one set, one group and its shard files must survive both
    // broken runs below.
    Prepare();
    const auto before = ShardFiles();
    WriteFiles(20, 1);
    SaveOk();

    // Canceled after the first new group was recorded.
    CancellationSource cancel;
    EXPECT_THROW(Prepare(At("saving RDP repair metadata", 2, [&] { cancel.Cancel(); }), cancel.Token()),
                 OperationCanceledError);
    // The count of groups matters as much as that of sets: a group row recorded before the cancel
    // must be gone too.
    EXPECT_EQ(RepairSql("SELECT count(*) FROM RepairSet; SELECT count(*) FROM RepairGroup;"), "1\n1");
    EXPECT_EQ(ShardFiles(), before);

    // A chunk file that changes length after planning.
    const auto grow = [&] { Shell("find .kavel/store/cas -name '*.zst' -exec sh -c 'printf x >> \"$1\"' _ {} \\;"); };
    // The sink appends one byte to the chunk files at the first encoding report. By then the plan
    // holds the old lengths, so reading a chunk finds a length that differs from the planned one.
    const auto message = test::MessageOfCall([&] { Prepare(At("encoding RDP repair group", 1, grow)); });
    EXPECT_TRUE(message.starts_with("Normal CAS compressed length mismatch for ")) << message;
    EXPECT_NE(message.find(", actual="), std::string::npos) << message;
    EXPECT_EQ(RepairSql("SELECT count(*) FROM RepairSet;"), "1");
    EXPECT_EQ(ShardFiles(), before);
}

TEST_F(RepairServicesTest, VerifyFindsARewrittenChunkFileButNoFingerprintChange) {
    WriteFiles(2);
    SaveOk();
    Prepare();
    // One chunk file gets another length; its content (and so the fingerprint) is not looked at.
    const auto path = Shell("find .kavel/store/cas -name '*.zst' | sort | head -n 1");
    Shell("printf x >> " + test::Quote(path));
    const auto result = Verify();
    ASSERT_TRUE(result.RepairSet);
    EXPECT_FALSE(result.Ok);
    // The issues are joined so that one search covers them all and a failure prints the whole
    // list.
    std::string all;
    for (const auto& issue : result.Issues) all += issue + "\n";
    // Two levels notice the extra byte: the set's stored total of physical bytes, and the stored
    // compressed length of the single member.
    EXPECT_NE(all.find("source_cas_physical_bytes mismatch: stored="), std::string::npos) << all;
    EXPECT_NE(all.find("compressed_length mismatch."), std::string::npos) << all;
    // The group's stored total still matches its stored members.
    EXPECT_EQ(all.find("source_cas_bytes mismatch"), std::string::npos) << all;
    EXPECT_EQ(all.find("fingerprint"), std::string::npos) << all;
}

TEST_F(RepairServicesTest, VerifyFindsAGroupWhoseShardSizeItsRowsAndFilesContradict) {
    WriteFiles(2);
    SaveOk();
    Prepare();
    // Verifying before the update shows that the failure afterwards comes from the changed row
    // alone.
    EXPECT_TRUE(Verify().Ok);
    // Only shard_size changes, to the largest signed 32-bit value. The segment size and the shard
    // files keep their old values, so both can contradict it.
    RepairSql("UPDATE RepairGroup SET shard_size = 2147483647;");
    const auto result = Verify();
    EXPECT_FALSE(result.Ok);
    std::string all;
    for (const auto& issue : result.Issues) all += issue + "\n";
    EXPECT_NE(all.find("RepairGroup 1 has a shard size that its rows contradict (shard size 2147483647, segment size "),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("length mismatch: shard_size=2147483647, actual="), std::string::npos) << all;
}

TEST_F(RepairServicesTest, EstimateWritesNothingAndReusesGroupsWithLostShards) {
    WriteFiles(3);
    SaveOk();
    std::vector<RepairProgress> reports;
    auto estimate = RepairEstimateService().Estimate({m_ws.Path(), "main", "@0", 2},
                                                     [&](const RepairProgress& p) { reports.push_back(p); });
    EXPECT_TRUE(estimate.CleanCheck.IsClean());
    EXPECT_EQ(estimate.Plan.NewGroupCount, 1);
    // Not even an empty database file may be left behind by an estimate.
    EXPECT_FALSE(test::Exists(KavelPaths::GetRepairDbPath(m_ws.Path())));
    // An assertion that stops the test is needed here, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().Message, "estimate complete");
    EXPECT_TRUE(reports.back().IsFinal);

    Prepare();
    const std::string lost = Shell("find .kavel/store/repair/shards -type f | sort | head -n 1");
    test::RemoveTree(m_ws / lost);
    estimate = RepairEstimateService().Estimate({m_ws.Path(), "main", "@0", 2}, {});
    // The group still counts as reused although one of its shard files is gone.
    EXPECT_EQ(estimate.Plan.ReusedGroupCount, 1);
    EXPECT_FALSE(test::Exists(m_ws / lost));  // an estimate writes nothing
    // A new snapshot of the same chunks reuses the group, whose lost shard file the prepare makes again.
    SaveOk();
    Prepare();
    // The second set proves that the last prepare worked on the new snapshot and did not just
    // return the first set.
    EXPECT_EQ(RepairSql("SELECT count(*) FROM RepairSet;"), "2");
    EXPECT_TRUE(test::Exists(m_ws / lost));

    // A root of only spaces is refused like an empty one.
    EXPECT_EQ(test::MessageOfCall([&] { RepairEstimateService().Estimate({" ", "main", "@0", 1}, {}); }),
              "Workspace root must not be null or empty.");
    EXPECT_EQ(test::MessageOfCall([&] { RepairPrepareService().Prepare({m_ws.Path(), "main", "", 1}, {}); }),
              "Selector must not be null or empty.");
}

} // namespace
} // namespace kavel
