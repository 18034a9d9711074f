/*
 * Checks how ManifestSnapshotKeyLookup finds a snapshot by space and id when the key index may
 * disagree with its table. The first test damages that index and looks keys up one by one,
 * expecting a found row, no entry or a disagreement. The second asks on a sound database whether a
 * space holds an id that is longer than a given one and begins with it.
 */
#include "core/Features/Cas/ManifestDb/ManifestSnapshotKeyLookup.h"

#include <gtest/gtest.h>

#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "tests/support/IndexDamage.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using Answer = ManifestSnapshotKeyLookup::Answer;

// What the key answers, on sound indexes and on an index that disagrees with its table: an entry
// the table does not back is never taken for a row.
TEST(ManifestSnapshotKeyLookupTest, FindsARowOnlyWhereTheTableBacksTheKey) {
    struct Damage {
        const char* name;
        const char* sql;  // run on a copy whose key index pages are then written back; none: sound
    };
    struct Lookup {
        const char* space;
        const char* id;
        Answer answer;
        std::int64_t seq;  // when Found
    };
    // One state of the index with the lookups made on it, so that keys the damage hits and keys it
    // leaves alone are asked of the same file.
    struct Case {
        Damage damage;
        std::vector<Lookup> lookups;
    };
    // The swap goes through 'moving' because the key is unique and two rows cannot hold 'id1' at
    // once. Afterwards the index leads from id1 to seq 2 and from id2 to seq 1, while the table
    // has them the other way round, so both disagree. In the last case the index holds idz for seq
    // 1: id1 has no entry, and idz leads to a row named id1. The sound case also shows that letter
    // case counts and that a mere beginning such as 'id' is no match.
    const Case cases[] = {
        {{"sound", nullptr},
         {{"main", "id1", Answer::Found, 1}, {"main", "id2", Answer::Found, 2}, {"other", "id1", Answer::Found, 3},
          {"main", "ID1", Answer::NoEntry, 0}, {"other", "id2", Answer::NoEntry, 0},
          {"main", "id", Answer::NoEntry, 0}}},
        {{"the key gives id1 the rowid of id2 and id2 that of id1",
          "UPDATE snapshots SET snapshot_id = 'moving' WHERE seq = 1; UPDATE snapshots SET snapshot_id = 'id1' "
          "WHERE seq = 2; UPDATE snapshots SET snapshot_id = 'id2' WHERE seq = 1;"},
         {{"main", "id1", Answer::Disagrees, 0}, {"main", "id2", Answer::Disagrees, 0},
          {"other", "id1", Answer::Found, 3}}},
        {{"the key lost id1's entry for another", "UPDATE snapshots SET snapshot_id = 'idz' WHERE seq = 1;"},
         {{"main", "id1", Answer::NoEntry, 0}, {"main", "idz", Answer::Disagrees, 0},
          {"main", "id2", Answer::Found, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage.name);
        // A new directory for each case, so no damage carries over.
        test::TempDir dir;
        const std::string path = KavelPaths::GetManifestDbPath(dir.Path());
        // Only seq 2 gets status 0, which lets the status check below tell a value read from the
        // row from a constant.
        ManifestDb::Open(path).Connection().Execute(
            "INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
            "created_utc_ticks, status) VALUES (1, 'main', 'id1', 'cas:1', '', 0, 1, 5, 1),"
            "(2, 'main', 'id2', 'cas:1', '', 0, 1, 5, 0), (3, 'other', 'id1', 'cas:1', '', 0, 1, 5, 1);");
        if (c.damage.sql) test::DamageIndex(path, "sqlite_autoindex_snapshots_1", c.damage.sql);
        // Opened after the damage, so the connection reads the changed index pages.
        auto connection = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
        for (const auto& lookup : c.lookups) {
            SCOPED_TRACE(std::string(lookup.space) + "/" + lookup.id);
            const auto result = ManifestSnapshotKeyLookup::Find(connection, "snapshots", lookup.space, lookup.id);
            EXPECT_EQ(result.Outcome, lookup.answer);
            // Seq and Status are compared only for a found row; for the other answers the 0 in the
            // case is a filler.
            if (lookup.answer != Answer::Found) continue;
            EXPECT_EQ(result.Seq, lookup.seq);
            EXPECT_EQ(result.Status, lookup.seq == 2 ? 0 : 1);
        }
        // The tombstone table is empty and the second table does not exist. Both give NoEntry, so
        // a missing table is an answer and not an exception.
        EXPECT_EQ(ManifestSnapshotKeyLookup::Find(connection, "snapshot_tombstones", "main", "id1").Outcome,
                  Answer::NoEntry);
        EXPECT_EQ(ManifestSnapshotKeyLookup::Find(connection, "no_such_table", "main", "id1").Outcome,
                  Answer::NoEntry);
    }
}

TEST(ManifestSnapshotKeyLookupTest, HasLongerKeyFindsIdsThatBeginWithTheId) {
    test::TempDir dir;
    const std::string path = KavelPaths::GetManifestDbPath(dir.Path());
    // 'acd' is in another space than 'ac', so a search that ignored the space would give the wrong
    // answer for main/ac. The last id ends in the character U+00FF, which a search with too low an
    // upper end would miss.
    ManifestDb::Open(path).Connection().Execute(
        "INSERT INTO snapshots(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
        "created_utc_ticks, status) VALUES (1, 'main', 'ab', 'cas:1', '', 0, 1, 5, 1),"
        "(2, 'main', 'abc', 'cas:1', '', 0, 1, 5, 1), (3, 'main', 'ac', 'cas:1', '', 0, 1, 5, 1),"
        "(4, 'other', 'acd', 'cas:1', '', 0, 1, 5, 1), (5, 'main', 'x' || char(255), 'cas:1', '', 0, 1, 5, 1);");
    auto connection = SqliteConnection::Open(path, SqliteOpenMode::ReadOnly);
    struct Case {
        const char* space;
        std::string id;
        bool longer;
    };
    // The id itself does not count as longer: main/abc is false though that row exists, and
    // main/ab is true because of 'abc'. With an empty id any id of the space is longer, so main
    // gives true and the space 'none', which has no rows, gives false.
    const Case cases[] = {
        {"main", "ab", true}, {"main", "abc", false}, {"main", "ac", false}, {"other", "ac", true},
        {"main", "a", true},  {"main", "x", true},     {"main", "", true},    {"none", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ManifestSnapshotKeyLookup::HasLongerKey(connection, "snapshots", c.space, c.id), c.longer)
            << c.space << "/" << c.id;
    }
}

} // namespace
} // namespace kavel
