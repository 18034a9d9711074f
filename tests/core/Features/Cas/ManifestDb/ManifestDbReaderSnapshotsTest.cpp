/*
 * Checks how the reader turns rows of the snapshots table into its base row, header, meta, tree
 * meta and list types. Each test builds a small database with the fixture, adds rows in a chosen
 * state and opens a reader on its path. The lookups by seq are compared on complete, pending,
 * absent and old-schema rows, because they differ in what they return and what they throw. The
 * list queries are checked for order, limits and the rows they leave out, and for rejecting bad
 * arguments before a database is needed.
 */
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"

namespace kavel {
namespace {

using test::ManifestFixture;

// A snapshots table from before is_windows, case_sensitive, status, root_tree_hash and the counts.
constexpr const char* kOldestSnapshotsSql =
    "CREATE TABLE snapshots (seq INTEGER PRIMARY KEY AUTOINCREMENT, space TEXT NOT NULL, snapshot_id TEXT NOT NULL);";

// One row is read through every by-seq method, so a column bound to the wrong field shows up. The
// counts differ for that reason: 3 files, 2 folders, 1 symlink and 300 bytes. The header carries
// no folder count, so its list goes from 3 straight to 1.
TEST(ManifestDbReaderSnapshotsTest, RowsOfTheCurrentSchema) {
    ManifestFixture fixture;
    const auto seq = fixture.AddSnapshot("main", "20260101T000000Z-aaaa", 1, "ROOTHASH");
    ManifestDbReader reader(fixture.DbPath());

    auto base = reader.ReadSnapshotBaseRow(seq);
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, (ManifestSnapshotBaseRow{seq, "main", "20260101T000000Z-aaaa", "cas:1",
                                              ".kavel/snapshots/main/20260101T000000Z-aaaa", false, true, 1,
                                              std::string("ROOTHASH"), 3, 2, 1, 300}));
    EXPECT_EQ(reader.GetSnapshotHeader(seq),
              (ManifestSnapshotHeader{seq, "main", "20260101T000000Z-aaaa", "cas:1",
                                      ".kavel/snapshots/main/20260101T000000Z-aaaa", false, 1, 3, 1, 300}));
    EXPECT_EQ(reader.GetSnapshotMeta(seq), (ManifestSnapshotMeta{seq, "main", "20260101T000000Z-aaaa", false, 1}));
    EXPECT_EQ(reader.GetSnapshotTreeMeta(seq),
              (ManifestSnapshotTreeMeta{seq, "main", "20260101T000000Z-aaaa", false, true, 1, "ROOTHASH"}));
    EXPECT_EQ(reader.GetSnapshotCreatedUtcTicks(seq), 638000000000000000);
}

// Zero is treated differently by method: the base row lookup rejects it as out of range, while the
// header, meta and tree meta report it as not found, like the absent seq 99. For 99 the base row
// and the ticks come back empty, and nothing is thrown.
TEST(ManifestDbReaderSnapshotsTest, MissingRowsAndSeqLimits) {
    ManifestFixture fixture;
    fixture.AddSnapshot("main", "a");
    ManifestDbReader reader(fixture.DbPath());

    EXPECT_THROW(reader.ReadSnapshotBaseRow(0), ArgumentOutOfRangeError);
    EXPECT_THROW(reader.GetSnapshotHeader(-1), ArgumentOutOfRangeError);
    EXPECT_FALSE(reader.ReadSnapshotBaseRow(99));
    EXPECT_FALSE(reader.GetSnapshotCreatedUtcTicks(99));
    for (std::int64_t seq : {0, 99}) {
        const std::string expected = "Snapshot seq=" + std::to_string(seq) + " not found.";
        try {
            reader.GetSnapshotHeader(seq);
            ADD_FAILURE();
        } catch (const InvalidOperationError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_THROW(reader.GetSnapshotMeta(seq), InvalidOperationError);
        EXPECT_THROW(reader.GetSnapshotTreeMeta(seq), InvalidOperationError);
    }
}

// A null root and an empty one are different states. The tree meta throws for the null of the
// pending row but returns the empty string as it is, so a caller has to test for it. The header
// serves a pending row, and the id list leaves it out.
TEST(ManifestDbReaderSnapshotsTest, PendingAndEmptyRootRows) {
    ManifestFixture fixture;
    const auto pending = fixture.AddSnapshot("main", "p", 0, std::nullopt);
    const auto emptyRoot = fixture.AddSnapshot("main", "e", 1, std::string());
    ManifestDbReader reader(fixture.DbPath());

    try {
        reader.GetSnapshotTreeMeta(pending);
        ADD_FAILURE();
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "Snapshot does not have root_tree_hash.");
    }
    EXPECT_EQ(reader.GetSnapshotHeader(pending).Status, 0);
    EXPECT_EQ(reader.GetSnapshotTreeMeta(emptyRoot).RootTreeHash, "");
    EXPECT_EQ(reader.ListSnapshotIdsBySpaceOrderedByIdDesc("main"), std::vector<std::string>{"e"});
}

// The defaults for a missing column depend on the row type. Without is_windows the base row says
// false, while the header, the meta and the lite row say true. Without status the base row says 1
// and the meta leaves it unset. Code that moves from one method to another on an old database gets
// other values.
TEST(ManifestDbReaderSnapshotsTest, OlderDatabaseFillsMissingColumns) {
    ManifestFixture fixture(kOldestSnapshotsSql);
    fixture.Db().Execute("INSERT INTO snapshots VALUES(4, 'main', 'old');");
    ManifestDbReader reader(fixture.DbPath());

    EXPECT_EQ(reader.ReadSnapshotBaseRow(4),
              (ManifestSnapshotBaseRow{4, "main", "old", "", "", false, true, 1, std::nullopt, 0, 0, 0, 0}));
    EXPECT_EQ(reader.GetSnapshotHeader(4), (ManifestSnapshotHeader{4, "main", "old", "", "", true}));
    EXPECT_EQ(reader.GetSnapshotMeta(4), (ManifestSnapshotMeta{4, "main", "old", true, std::nullopt}));
    EXPECT_FALSE(reader.GetSnapshotCreatedUtcTicks(4));
    auto lite = reader.ListSnapshotsLite("main", false);
    ASSERT_EQ(lite.size(), 1u);
    EXPECT_EQ(lite[0], (ManifestSnapshotLiteRow{4, "main", "old", "", "", true}));
    // The row exists, but the tree meta has no default for the missing columns. It fails with a
    // schema error, which is distinct from the error for a null root in a current database.
    try {
        reader.GetSnapshotTreeMeta(4);
        ADD_FAILURE();
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "Manifest DB schema is missing required snapshot columns.");
    }

    // With the tree columns but no status: the tree meta has no status.
    ManifestFixture noStatus(
        "CREATE TABLE snapshots (seq INTEGER PRIMARY KEY, space TEXT, snapshot_id TEXT, is_windows INTEGER,"
        " case_sensitive INTEGER, root_tree_hash TEXT);");
    noStatus.Db().Execute("INSERT INTO snapshots VALUES(2, 'main', 'x', 1, 0, 'R');");
    // The stored 1 and 0 arrive as true and false, and the root as R. The status stays unset and
    // does not become 1, so the caller can tell that the column is absent.
    EXPECT_EQ(ManifestDbReader(noStatus.DbPath()).GetSnapshotTreeMeta(2),
              (ManifestSnapshotTreeMeta{2, "main", "x", true, false, std::nullopt, "R"}));
}

// Ids sort in descending order and equal ids by space in ascending order, so alpha/20260103
// precedes main/20260103. The pending 20260104 is in neither kind of list. The blank id is dropped
// from the id list but kept in the lite list, where it comes last because a space sorts before the
// digits.
TEST(ManifestDbReaderSnapshotsTest, ListsOrderByIdAndSkipIncompleteRows) {
    ManifestFixture fixture;
    fixture.AddSnapshot("main", "20260103");
    fixture.AddSnapshot("other", "20260102");
    fixture.AddSnapshot("main", "20260101");
    fixture.AddSnapshot("main", "20260104", 0, std::nullopt);
    fixture.AddSnapshot("alpha", "20260103");
    fixture.AddSnapshot("main", "   ");
    ManifestDbReader reader(fixture.DbPath());

    EXPECT_EQ(reader.ListSnapshotIdsBySpaceOrderedByIdDesc("main"),
              (std::vector<std::string>{"20260103", "20260101"}));
    // The limit counts rows after the filter: the pending 20260104 would be the highest id, yet
    // the one row returned is 20260103.
    EXPECT_EQ(reader.ListSnapshotIdsBySpaceOrderedByIdDesc("main", 1), std::vector<std::string>{"20260103"});
    EXPECT_TRUE(reader.ListSnapshotIdsBySpaceOrderedByIdDesc("empty").empty());

    auto spaceAndId = [](const std::vector<ManifestSnapshotLiteRow>& rows) {
        std::vector<std::string> texts;
        for (const auto& row : rows) texts.push_back(row.Space + "/" + row.SnapshotId);
        return texts;
    };
    EXPECT_EQ(spaceAndId(reader.ListSnapshotsLite(std::nullopt, true)),
              (std::vector<std::string>{"alpha/20260103", "main/20260103", "other/20260102", "main/20260101",
                                        "main/   "}));
    EXPECT_EQ(spaceAndId(reader.ListSnapshotsLite(std::string("main"), false, 1)),
              std::vector<std::string>{"main/20260103"});
    // Seq is 2 because this row was the second one added, whatever its place in the sorted lists.
    auto row = reader.ListSnapshotsLite(std::string("other"), false).at(0);
    EXPECT_EQ(row, (ManifestSnapshotLiteRow{2, "other", "20260102", "cas:1", ".kavel/snapshots/other/20260102", false,
                                            638000000000000000, 1, 3, 300}));
}

// The path cannot be opened, so a reader that opened the database first would throw a
// FileNotFoundError here. Getting the argument errors proves that the checks run before any file
// access.
TEST(ManifestDbReaderSnapshotsTest, ListArgumentsAreCheckedBeforeOpening) {
    // No database at all: argument errors come first.
    ManifestDbReader reader("/nonexistent/manifest.db");
    try {
        reader.ListSnapshotsLite(std::string("main"), true);
        ADD_FAILURE();
    } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), "space must be null when allSpaces is true.");
    }
    for (int limit : {0, -3}) {
        try {
            reader.ListSnapshotIdsBySpaceOrderedByIdDesc("main", limit);
            ADD_FAILURE();
        } catch (const ArgumentOutOfRangeError& e) {
            EXPECT_STREQ(e.what(), "limit must be > 0.");
        }
        EXPECT_THROW(reader.ListSnapshotsLite(std::nullopt, false, limit), ArgumentOutOfRangeError);
    }
    EXPECT_THROW(reader.ListSnapshotIdsBySpaceOrderedByIdDesc(""), ArgumentNullError);
}

} // namespace
} // namespace kavel
