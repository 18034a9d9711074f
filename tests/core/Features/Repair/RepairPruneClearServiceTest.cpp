// Prune and clear over hand-written repair data: which sets, groups and shard files go, the
// two-phase deletion with its rollback, and the healing of an interrupted deletion.
#include <gtest/gtest.h>

#include <memory>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Gc/GcFeatureFactory.h"
#include "core/Features/Gc/GcService.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RepairClearService.h"
#include "core/Features/Repair/RepairPruneService.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel {
namespace {

// A prune that checks the manifests as the command does.
RepairPruneService Pruner() {
    // The caller's token is handed on, so cancelling the prune reaches the manifest check too.
    return RepairPruneService([](const std::string& root, const CancellationToken& token) {
        GcFeatureFactory::CreateService()->CheckManifests(root, 4, token);
    });
}

// Chunks in a workspace's chunk store and a repair.db; groups are made per test.
class RepairDataFixture {
public:
    // The four chunks have 7, 207, 407 and 607 raw bytes. Their different contents give four
    // different ids, which lets the tests build overlapping groups from them by index.
    explicit RepairDataFixture(const std::string& root) : m_root(root) {
        test::RepairTestChunkStore chunks(KavelPaths::GetCasStoreRoot(root));
        for (int i = 0; i < 4; ++i) {
            const std::string raw = "chunk " + std::to_string(i) + std::string(200 * i, 'z');
            m_ids.push_back(chunks.Put(raw));
            m_lengths.push_back(static_cast<std::int32_t>(raw.size()));
        }
        m_db = test::CreateRepairDbForTest(root);
    }
    // A group over chunks [first, first + count) linked to setId (0: to no set).
    std::int64_t Group(std::int64_t setId, int first, int count) {
        // The range must stay within the four chunks, so first + count may not exceed 4. With this
        // variant each group brings two parity shards, hence two shard rows and two shard files.
        return test::AddProtectedGroupForTest(m_root, m_db, setId, {m_ids.begin() + first, m_ids.begin() + first + count},
                                              {m_lengths.begin() + first, m_lengths.begin() + first + count},
                                              RdpVariant::Rdp2_2);
    }
    // Only the link row is added, which turns an existing group into one shared by two sets.
    void Link(std::int64_t setId, std::int64_t groupId) {
        m_db.Execute("INSERT INTO RepairSetGroup VALUES(" + std::to_string(setId) + ", " + std::to_string(groupId) + ");");
    }
    // The sqlite3 tool reads the database in its own process and so sees committed rows only. A
    // table without rows makes group_concat return NULL, printed as nothing: an emptied database
    // reads "sets|", "groups|" and "shards|0" on three lines.
    std::string Rows() const {
        return test::TrimNewline(test::RunShell("sqlite3 .kavel/store/repair/repair.db \"SELECT 'sets', group_concat(id) "
                                                "FROM RepairSet; SELECT 'groups', group_concat(id) FROM RepairGroup; "
                                                "SELECT 'shards', count(*) FROM RepairShard;\"",
                                                m_root)
                                     .out);
    }
    // This is the view from the disk, while Rows and ShardsOf read the database. Tests compare the
    // two to show that files and rows were removed together.
    std::vector<std::string> ShardFiles() const { return RawRepairShardStore(m_root).ListShardHashes(); }
    // The group's shard hashes, sorted as the store lists its files.
    std::vector<std::string> ShardsOf(std::int64_t groupId) {
        std::vector<std::string> hashes;
        // hex() gives the blob as upper-case text, the same form as the names in ShardFiles, so
        // the two lists can be compared directly.
        auto s = m_db.Prepare("SELECT hex(shard_hash) FROM RepairShard WHERE group_id = $g ORDER BY 1;");
        s.Bind("$g", groupId);
        while (s.Step()) hashes.push_back(s.GetText(0));
        return hashes;
    }

    std::string m_root;
    SqliteConnection m_db;
    // m_ids and m_lengths run in parallel: entry i of each describes chunk i, with the length
    // taken before compression.
    std::vector<std::string> m_ids;
    std::vector<std::int32_t> m_lengths;
};

class RepairPruneServiceTest : public test::WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        test::WriteFile(m_ws / "a", "a");
        SaveOk();
        // A set naming this snapshot counts as live. The tests use made-up ids such as
        // "deleted-snapshot" for sets whose snapshot has vanished.
        m_snapshotId = Sql("SELECT snapshot_id FROM snapshots WHERE space = 'main';");
        m_data = std::make_unique<RepairDataFixture>(m_ws.Path());
    }
    // An empty space name means that the sets of every space are considered.
    RepairPruneResult Prune(const std::string& space, bool dryRun) {
        return Pruner().Prune({m_ws.Path(), space, dryRun}, {});
    }

    std::string m_snapshotId;
    std::unique_ptr<RepairDataFixture> m_data;
};

TEST_F(RepairPruneServiceTest, RemovesVanishedSetsWithTheirOrphansAfterADryRunThatListsThem) {
    auto& d = *m_data;
    const auto live = test::AddRepairSetForTest(d.m_db, "main", m_snapshotId);
    const auto gone = test::AddRepairSetForTest(d.m_db, "main", "deleted-snapshot");
    // Three groups of two shards each give six shard files. The live set also holds shared, so it
    // must survive; own hangs on the vanished set alone and unlinked on nothing, which makes
    // orphans of both.
    const auto shared = d.Group(live, 0, 2);
    d.Link(gone, shared);
    const auto own = d.Group(gone, 2, 2);
    const auto unlinked = d.Group(0, 1, 2);
    const auto orphanShards = d.ShardsOf(own);
    const auto unlinkedShards = d.ShardsOf(unlinked);
    // Taken before the dry run, to prove afterwards that no row changed.
    const std::string rows = d.Rows();

    const auto dry = Prune("", true);
    ASSERT_EQ(dry.DeletedSnapshotSets.size(), 1u);
    EXPECT_EQ(dry.DeletedSnapshotSets[0].Id, gone);
    EXPECT_EQ(dry.OrphanRepairGroupIds, (std::vector<std::int64_t>{own, unlinked}));
    // Two orphan groups with two shards each.
    EXPECT_EQ(dry.OrphanRepairChunks.size(), 4u);
    EXPECT_GT(dry.OrphanRepairBytes, 0);
    // The dry run lists what would go but counts no file as deleted.
    EXPECT_EQ(dry.DeletedRepairShardFiles, 0);
    EXPECT_EQ(d.Rows(), rows);
    EXPECT_EQ(d.ShardFiles().size(), 6u);
    // Not even the staging folder may be created by a dry run.
    EXPECT_FALSE(posix::Lstat(m_ws / ".kavel/tmp/repair/rollback"));

    const auto real = Prune("", false);
    // One vanished set, two orphan groups and their four shard files go; the live set keeps its
    // shared group with the remaining two files.
    EXPECT_EQ(real.DeletedRepairSetRows, 1);
    EXPECT_EQ(real.DeletedRepairGroupRows, 2);
    EXPECT_EQ(real.DeletedRepairShardFiles, 4);
    EXPECT_EQ(d.Rows(), "sets|" + std::to_string(live) + "\ngroups|" + std::to_string(shared) + "\nshards|2");
    EXPECT_EQ(d.ShardFiles(), d.ShardsOf(shared));
    // The staging folder stays, empty but for its sub-folders.
    EXPECT_EQ(Shell("find .kavel/tmp/repair/rollback -type f"), "");

    // Once the last snapshot's set is gone too, repair.db is emptied and its ids restart.
    d.m_db.Execute("UPDATE RepairSet SET source_snapshot_id = 'also-deleted';");
    Prune("", false);
    EXPECT_EQ(d.Rows(), "sets|\ngroups|\nshards|0");
    EXPECT_TRUE(d.ShardFiles().empty());
    // Sets had been numbered earlier in this database, so getting 1 again shows that the counter
    // was reset and not just the rows deleted.
    EXPECT_EQ(test::AddRepairSetForTest(d.m_db, "main", "x"), 1);
}

TEST_F(RepairPruneServiceTest, ASpaceKeepsWhatOtherSpacesUseAndAFailedDeleteRestoresEverything) {
    auto& d = *m_data;
    ASSERT_EQ(Kavel({"space", "create", "work"}).exitCode, 0);
    // The save gives the space work a snapshot of its own, without which its set would count as
    // vanished.
    ASSERT_EQ(Kavel({"save", "--space", "work"}).exitCode, 0);
    const std::string workSnapshot = Sql("SELECT snapshot_id FROM snapshots WHERE space = 'work';");
    // The snapshot of this set exists, so it is the building status alone that makes it removable.
    const auto building = test::AddRepairSetForTest(d.m_db, "main", m_snapshotId, "building");
    const auto work = test::AddRepairSetForTest(d.m_db, "work", workSnapshot);
    // The group starts out in main's set and is then linked to work's as well, while own stays
    // with main only. Removing main's set may therefore orphan own but not shared.
    const auto shared = d.Group(building, 0, 2);
    d.Link(work, shared);
    const auto own = d.Group(building, 2, 2);

    // The metadata transaction fails: every staged shard file goes back and the set stays.
    d.m_db.Execute("CREATE TRIGGER keep BEFORE DELETE ON RepairSet BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    const auto filesBefore = d.ShardFiles();
    // The text raised by the trigger comes through in the parentheses, which ties the failure to
    // the delete of the set row and not to some earlier step.
    EXPECT_EQ(test::MessageOfCall([&] { Prune("main", false); }), "The repair database could not be written (kept).");
    EXPECT_EQ(d.ShardFiles(), filesBefore);
    EXPECT_EQ(Shell("find .kavel/tmp/repair/rollback -type f"), "");
    // Without this the next prune would fail in the same way.
    d.m_db.Execute("DROP TRIGGER keep;");

    // Only main's sets are considered; work's live set keeps the group it shares.
    const auto result = Prune("main", false);
    // The set is reported as incomplete rather than as one with a deleted snapshot, since main's
    // snapshot is still there.
    EXPECT_TRUE(result.DeletedSnapshotSets.empty());
    EXPECT_EQ(result.IncompleteSets.size(), 1u);
    EXPECT_EQ(result.DeletedRepairSetRows, 1);
    EXPECT_EQ(result.OrphanRepairGroupIds, (std::vector<std::int64_t>{own}));
    EXPECT_EQ(d.Rows(), "sets|" + std::to_string(work) + "\ngroups|" + std::to_string(shared) + "\nshards|2");
    EXPECT_EQ(d.ShardFiles(), d.ShardsOf(shared));
}

TEST_F(RepairPruneServiceTest, AnInterruptedDeletionIsPutBackFirst) {
    auto& d = *m_data;
    const auto set = test::AddRepairSetForTest(d.m_db, "main", m_snapshotId);
    const auto group = d.Group(set, 0, 2);
    const auto hashes = d.ShardsOf(group);
    // A deletion killed after staging: one shard file in a staging folder, the other staged while
    // a copy was stored again.
    RawRepairShardStore store(m_ws.Path());
    // The folder sits below the rollback folder, where a later prune looks for files that an
    // earlier one left behind.
    const std::string staging = m_ws / ".kavel/tmp/repair/rollback/prune-0123456789abcdef0123456789abcdef";
    // Staging takes the file out of the store, so hashes[0] now exists in the staging folder only.
    store.StageDeleteShard(hashes[0], staging);
    const auto second = store.StageDeleteShard(hashes[1], staging);
    // The shard's own folder may be gone after staging, so it is made again before the copy is
    // written.
    posix::MakeDirectories(PathText::GetDirectoryName(second->OriginalPath));
    test::WriteFile(second->OriginalPath, test::ReadFile(second->StagedPath));

    // The space "other" has no sets, so any change seen after these prunes comes from the healing
    // and not from pruning.
    Prune("other", true);  // a dry run changes nothing
    // Only the copy of hashes[1] that was stored again is in place; hashes[0] is still staged.
    EXPECT_EQ(d.ShardFiles().size(), 1u);
    const auto result = Prune("other", false);
    // Putting files back, or dropping a staged duplicate, does not count as deleting shard files.
    EXPECT_EQ(result.DeletedRepairShardFiles, 0);
    // One file was moved back and the other was already there. Both belong to a live set, so the
    // prune that follows keeps them.
    EXPECT_EQ(d.ShardFiles().size(), 2u);
    EXPECT_EQ(Shell("find .kavel/tmp/repair/rollback -type f"), "");
}

TEST(RepairPruneWithoutDataTest, WithoutRepairDbEveryShardFileIsAnOrphanUnlessASpaceIsGiven) {
    test::TempDir root;
    RawRepairShardStore store(root.Path());
    store.StoreShard(test::AsBytes("one"));
    store.StoreShard(test::AsBytes("two"));
    store.SyncCreatedEntries();
    // With no database nothing tells which space a shard file belongs to, so a prune of one space
    // reports nothing and leaves both files.
    EXPECT_EQ(Pruner().Prune({root.Path(), "main", false}, {}), (RepairPruneResult{}));
    EXPECT_EQ(store.ListShardHashes().size(), 2u);
    const auto result = Pruner().Prune({root.Path(), "", false}, {});
    EXPECT_EQ(result.OrphanRepairChunks.size(), 2u);
    // The two shards hold three bytes each.
    EXPECT_EQ(result.OrphanRepairBytes, 6);
    EXPECT_EQ(result.DeletedRepairShardFiles, 2);
    EXPECT_TRUE(store.ListShardHashes().empty());
}

TEST(RepairClearServiceTest, RequestNeedsExactlyOneScopeAndOneAction) {
    struct Case {
        RepairClearRequest request;
        std::string message;
    };
    const std::string scope = "repair clear requires exactly one scope: --space <space> or --all-spaces.";
    const std::string action = "repair clear requires exactly one action: --dry-run or --force.";
    // The request's values are the root, the space, all spaces, dry run and force. Each case
    // breaks one rule: a blank root, both scopes, no scope, both actions, no action.
    const Case cases[] = {
        {{" ", "main", false, true, false}, "Workspace root must not be null or empty."},
        {{"/w", "main", true, true, false}, scope},
        {{"/w", "", false, true, true}, scope},
        {{"/w", "main", false, true, true}, action},
        {{"/w", "", true, false, false}, action},
    };
    for (const auto& c : cases) {
        // The folder /w plays no part, because the request is refused before the service works on
        // it.
        EXPECT_EQ(test::MessageOfCall([&] { RepairClearService().Clear(c.request, {}); }), c.message);
    }
}

TEST(RepairClearServiceTest, OneSpaceKeepsWhatOthersUseAllSpacesRemovesEverything) {
    test::TempDir root;
    RepairDataFixture d(root.Path());
    const auto main1 = test::AddRepairSetForTest(d.m_db, "main", "m1");
    const auto work = test::AddRepairSetForTest(d.m_db, "work", "w1");
    const auto shared = d.Group(main1, 0, 2);
    d.Link(work, shared);
    const auto own = d.Group(main1, 2, 2);
    // This becomes group 3. With it there are three groups and six shard files.
    d.Group(0, 1, 2);  // linked to no set
    RawRepairShardStore store(root.Path());
    // A seventh shard file, known to the disk but not to repair.db.
    store.StoreShard(test::AsBytes("named by no row"));
    store.SyncCreatedEntries();

    const auto dry = RepairClearService().Clear({root.Path(), "main", false, true, false}, {});
    // Clearing main would take one set, the group own and its two shards. Group 3 and the unnamed
    // file are left out, since nothing ties them to main. The byte count depends on the compressed
    // sizes, so it is taken from the result itself.
    EXPECT_EQ(dry, (RepairClearResult{"space 'main'", true, 1, 1, 2, 2, dry.RepairShardBytes, 0, 0, 0}));
    EXPECT_EQ(d.ShardFiles().size(), 7u);

    const auto space = RepairClearService().Clear({root.Path(), "main", false, false, true}, {});
    EXPECT_EQ(space.DeletedRepairSetRows, 1);
    EXPECT_EQ(space.DeletedRepairGroupRows, 1);
    EXPECT_EQ(space.DeletedRepairShardFiles, 2);
    // What stays is work's set, the shared group and group 3, with two shard rows each.
    EXPECT_EQ(d.Rows(), "sets|" + std::to_string(work) + "\ngroups|" + std::to_string(shared) + ",3\nshards|4");
    for (const auto& hash : d.ShardsOf(shared)) EXPECT_TRUE(store.ShardExists(hash));
    // The rows of the cleared group went along with its files.
    EXPECT_TRUE(d.ShardsOf(own).empty());

    const auto all = RepairClearService().Clear({root.Path(), "", true, false, true}, {});
    EXPECT_EQ(all.Scope, "all spaces");
    EXPECT_EQ(all.DeletedRepairSetRows, 1);
    EXPECT_EQ(all.DeletedRepairGroupRows, 2);
    // Four files of the two remaining groups plus the one that no row names.
    EXPECT_EQ(all.DeletedRepairShardFiles, 5);
    EXPECT_EQ(d.Rows(), "sets|\ngroups|\nshards|0");
    EXPECT_TRUE(d.ShardFiles().empty());
}

TEST(RepairClearServiceTest, WithoutRepairDbOnlyAllSpacesRemovesShardFiles) {
    test::TempDir root;
    RawRepairShardStore store(root.Path());
    store.StoreShard(test::AsBytes("left over"));
    store.SyncCreatedEntries();
    const auto space = RepairClearService().Clear({root.Path(), "main", false, false, true}, {});
    // The other counts keep their zero defaults: a single space cannot claim a shard file when no
    // rows exist.
    EXPECT_EQ(space, (RepairClearResult{"space 'main'", false}));
    EXPECT_EQ(store.ListShardHashes().size(), 1u);
    const auto all = RepairClearService().Clear({root.Path(), "", true, false, true}, {});
    EXPECT_EQ(all.RepairShardFiles, 1);
    // The shard "left over" is nine bytes long.
    EXPECT_EQ(all.RepairShardBytes, 9);
    EXPECT_EQ(all.DeletedRepairShardFiles, 1);
    EXPECT_TRUE(store.ListShardHashes().empty());
}

} // namespace
} // namespace kavel
