/*
 * Checks that ManifestSnapshotNames takes snapshot names from the table rows even when the key
 * index has lost one. The test stores rows and a tombstone, damages the index, reads the names
 * once and then asks them two things: whether a space and id have a row, and whether a folder is
 * named by a row or, on request, by a tombstone.
 */
#include "core/Features/Cas/ManifestDb/ManifestSnapshotNames.h"

#include <gtest/gtest.h>

#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "tests/support/IndexDamage.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// The names come from the tables: an index that lost a row's entry hides nothing.
TEST(ManifestSnapshotNamesTest, RowsTombstonesAndFoldersAreReadFromTheTables) {
    test::TempDir dir;
    const std::string path = KavelPaths::GetManifestDbPath(dir.Path());
    // Row 2 and the tombstone store a folder that differs from their own space or id, and row 2
    // writes its path with a leading './' and a trailing '/'.
    ManifestDb::Open(path).Connection().Execute(
        "INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
        "created_utc_ticks, status) VALUES"
        "(1, 'main', 'id1', 'cas:1', '.kavel/snapshots/main/id1', 0, 1, 5, 1),"
        "(2, 'prod', 'id2', 'cas:1', './.kavel/snapshots/old/id2/', 0, 1, 5, 0);"
        "INSERT INTO snapshot_tombstones(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, "
        "case_sensitive, created_utc_ticks, deleted_utc_ticks) VALUES"
        "(3, 'main', 'id3', 'cas:1', '.kavel/snapshots/gone/id9', 0, 1, 5, 6);");
    test::DamageIndex(path, "sqlite_autoindex_snapshots_1", "UPDATE snapshots SET snapshot_id='idx' WHERE seq=1;");

    auto connection = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
    // Proves that the damage works: an ordinary query goes through the index and misses id1. If it
    // found the row, the expectations below would show nothing about reading the table.
    ASSERT_EQ(connection.QueryInt64("SELECT COUNT(*) FROM snapshots WHERE space='main' AND snapshot_id='id1';"), 0);
    const auto names = ManifestSnapshotNames::Read(connection, {});
    EXPECT_TRUE(names.HasRow("main", "id1"));
    EXPECT_TRUE(names.HasRow("prod", "id2"));
    // 'idx' exists only in the damaged index. The two lines after it show that a row needs both
    // its space and its id to match, and that a tombstone is not a row.
    EXPECT_FALSE(names.HasRow("main", "idx"));
    EXPECT_FALSE(names.HasRow("main", "id2"));
    EXPECT_FALSE(names.HasRow("main", "id3"));

    struct Case {
        const char* space;
        const char* id;
        bool byRows;        // without tombstones
        bool byAnything;    // with tombstones
    };
    // No row or tombstone has the id id9, so gone/id9 can match only through the tombstone's
    // stored path, and main/id9 fails because the space in that path is another one.
    const Case cases[] = {
        {"main", "id1", true, true},  {"other", "id1", true, true},  // the id, in any space
        {"old", "id2", true, true},                                    // the folder a row names
        {"main", "id3", false, true}, {"other", "id3", false, true},  // a tombstone's id
        {"gone", "id9", false, true},                                  // a tombstone's folder
        {"main", "idx", false, false}, {"main", "id9", false, false},
    };
    for (const auto& c : cases) {
        // The last argument says whether tombstones count, so each folder is asked once without
        // them and once with them.
        EXPECT_EQ(names.NamesFolder(c.space, c.id, false), c.byRows) << c.space << "/" << c.id;
        EXPECT_EQ(names.NamesFolder(c.space, c.id, true), c.byAnything) << c.space << "/" << c.id;
    }
}

} // namespace
} // namespace kavel
