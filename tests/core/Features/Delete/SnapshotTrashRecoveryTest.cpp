#include "core/Features/Delete/SnapshotTrashRecovery.h"

#include <gtest/gtest.h>

#include <map>

#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "tests/support/IndexDamage.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// Which trash roots each set of names claims: every name (garbage collection) keeps what another
// space's row or a row's folder names; a deletion asks only each root's own row, through the key,
// and an index that disagrees with its table makes it claim nothing.
TEST(SnapshotTrashRecoveryTest, EachSetOfNamesClaimsItsTrashRoots) {
    using Names = SnapshotTrashRecovery::Names;
    struct Expected {
        bool found;
        bool canMoveBack;
    };
    struct Root {
        const char* path;  // below .kavel/tmp/trash
        std::map<Names, Expected> expected;
    };
    const std::vector<Root> roots = {
        {"main/id1", {{Names::All, {true, true}}, {Names::OwnRows, {true, true}}}},
        {"main/id2_0123456789abcdef0123456789abcdef", {{Names::All, {true, true}}, {Names::OwnRows, {true, true}}}},
        {"prod/id1", {{Names::All, {true, false}}, {Names::OwnRows, {false, false}}}},  // another space's id
        {"old/id9", {{Names::All, {true, false}}, {Names::OwnRows, {false, false}}}},   // a row's folder
        {"main/gone", {{Names::All, {false, false}}, {Names::OwnRows, {false, false}}}},
    };
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "key swapped for id1 and id2" : "sound");
        test::TempDir dir;
        const std::string root = dir.Path();
        const std::string path = KavelPaths::GetManifestDbPath(root);
        ManifestDb::Open(path).Connection().Execute(
            "INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
            "created_utc_ticks, status) VALUES (1, 'main', 'id1', 'cas:1', '.kavel/snapshots/main/id1', 0, 1, 5, 1),"
            "(2, 'main', 'id2', 'cas:1', '.kavel/snapshots/old/id9', 0, 1, 5, 1);");
        if (damaged) {
            test::DamageIndex(path, "sqlite_autoindex_snapshots_1",
                              "UPDATE snapshots SET snapshot_id = 'moving' WHERE seq = 1; UPDATE snapshots SET "
                              "snapshot_id = 'id1' WHERE seq = 2; UPDATE snapshots SET snapshot_id = 'id2' WHERE seq = 1;");
        }
        for (const auto& r : roots) test::WriteFile(root + "/.kavel/tmp/trash/" + r.path + "/snapshot-dir/note.md", "n");
        for (const Names names : {Names::All, Names::OwnRows}) {
            SCOPED_TRACE(names == Names::All ? "all names" : "own rows");
            std::map<std::string, SnapshotTrashRecovery::Interrupted> found;
            for (auto& item : SnapshotTrashRecovery::FindInterruptedDeletes(root, names)) {
                found.emplace(item.TrashRoot.substr(root.size() + std::string("/.kavel/tmp/trash/").size()), item);
            }
            for (const auto& r : roots) {
                SCOPED_TRACE(r.path);
                // A damaged key claims nothing through it; every name is read from the table.
                const Expected want = damaged && names == Names::OwnRows ? Expected{false, false} : r.expected.at(names);
                const auto it = found.find(r.path);
                ASSERT_EQ(it != found.end(), want.found);
                if (it != found.end()) {
                    EXPECT_EQ(it->second.CanMoveBack, want.canMoveBack);
                }
            }
        }
        // A deletion's heal puts back what its own rows claim and leaves the rest where it was.
        const auto healed = SnapshotTrashRecovery::HealInterruptedDeletes(root, Names::OwnRows);
        EXPECT_EQ(healed.Restored, damaged ? 0 : 2);
        EXPECT_EQ(test::Exists(root + "/.kavel/snapshots/main/id1/"), !damaged);
        EXPECT_EQ(test::Exists(root + "/.kavel/snapshots/main/id2/"), !damaged);
        for (const char* kept : {"prod/id1", "old/id9", "main/gone"}) {
            EXPECT_TRUE(test::Exists(root + "/.kavel/tmp/trash/" + std::string(kept) + "/snapshot-dir")) << kept;
        }
    }
}

} // namespace
} // namespace kavel
