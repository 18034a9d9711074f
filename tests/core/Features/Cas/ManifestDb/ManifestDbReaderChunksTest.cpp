/*
 * Checks two reads of content_chunks: a lazy stream over one content's rows, and a batch read that
 * maps many content hashes to their ordered chunk ids. The tests write rows through the fixture's
 * connection and then open a ManifestDbReader on the same database path, so writer and reader meet
 * through the file. Damaged lists, bad arguments and a missing table must end in specific error
 * types, and for the batch read in exact messages too.
 */
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"

namespace kavel {
namespace {

using test::ManifestFixture;

TEST(ManifestDbReaderChunksTest, StreamGivesOneContentInOrdOrder) {
    ManifestFixture fixture;
    // Inserted as ord 2, 0, 1, so the expected 0, 1, 2 can't come from insertion order. The OTHER
    // row must stay out of H's stream.
    fixture.AddChunk("H", 2, "C2", 30);
    fixture.AddChunk("H", 0, "C0", 10);
    fixture.AddChunk("H", 1, "C1", 20);
    fixture.AddChunk("OTHER", 0, "X", 5);
    ManifestDbReader reader(fixture.DbPath());

    std::vector<ManifestContentChunkRow> rows;
    for (const auto& row : reader.EnumerateContentChunks("H")) rows.push_back(row);
    EXPECT_EQ(rows, (std::vector<ManifestContentChunkRow>{{0, "C0", 10}, {1, "C1", 20}, {2, "C2", 30}}));
    EXPECT_FALSE(reader.EnumerateContentChunks("NONE").Next());

    // A consumer that stops early: the stream's statement and connection go with it. (Without
    // write-ahead logging a reading statement blocks an exclusive lock.)
    fixture.Db().Execute("PRAGMA journal_mode=DELETE;");
    auto tryExclusive = [&] {
        try {
            fixture.Db().Execute("BEGIN EXCLUSIVE; COMMIT;");
            return true;
        } catch (const SqliteError&) {
            return false;
        }
    };
    {
        // One Next() leaves two of H's three rows unread, so the statement still holds its read
        // lock. The reader outlives the block, so destroying the stream must be enough to release
        // the lock.
        auto stream = reader.EnumerateContentChunks("H");
        EXPECT_EQ(stream.Next()->ChunkId, "C0");
        EXPECT_FALSE(tryExclusive());
    }
    EXPECT_TRUE(tryExclusive());
    // Arguments are checked when reading starts.
    auto blank = reader.EnumerateContentChunks(" ");
    EXPECT_THROW(blank.Next(), ArgumentNullError);
}

TEST(ManifestDbReaderChunksTest, BatchReadsManyContentsAcrossStatements) {
    ManifestFixture fixture;
    std::vector<std::string> hashes;
    fixture.Db().Execute("BEGIN");
    // Content i gets i % 3 chunks: 367 contents get none, 367 get one and 366 get two, hence 733
    // map entries below. A content without chunks, such as H0, is absent from the map and not
    // mapped to an empty list.
    for (int i = 0; i < 1100; ++i) {
        std::string hash = "H" + std::to_string(i);
        hashes.push_back(hash);
        for (int ord = 0; ord < i % 3; ++ord) fixture.AddChunk(hash, ord, hash + "-" + std::to_string(ord));
    }
    fixture.Db().Execute("COMMIT");
    std::reverse(hashes.begin(), hashes.end());
    hashes.push_back("MISSING");
    ManifestDbReader reader(fixture.DbPath());

    auto map = reader.ReadContentChunkIdsByContentHashes(hashes);
    EXPECT_EQ(map.size(), 733u);  // contents with 1 or 2 chunks
    EXPECT_FALSE(map.contains("H0"));
    EXPECT_FALSE(map.contains("MISSING"));
    EXPECT_EQ(map.at("H1"), std::vector<std::string>{"H1-0"});
    EXPECT_EQ(map.at("H1099"), (std::vector<std::string>{"H1099-0"}));
    EXPECT_EQ(map.at("H512"), (std::vector<std::string>{"H512-0", "H512-1"}));
    EXPECT_TRUE(reader.ReadContentChunkIdsByContentHashes({}).empty());
}

TEST(ManifestDbReaderChunksTest, BatchRejectsDamagedChunkLists) {
    struct Case {
        std::vector<std::pair<int, std::string>> chunks;  // ord, id
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{0, "A"}, {1, "B"}, {3, "D"}},
         "Invalid manifest DB state: non-contiguous content_chunks ord. content_hash='H', expected=2, got=3."},
        {{{1, "B"}}, "Invalid manifest DB state: non-contiguous content_chunks ord. content_hash='H', expected=0, got=1."},
        {{{0, "A"}, {1, ""}}, "Invalid manifest DB state: chunk_id is null/empty. content_hash='H'."},
    };
    // A new database for each case, because the primary key (content_hash, ord) would refuse H's
    // repeated ords. G is intact, so the message must name H. With ords 0, 1, 3 the third row
    // should have been 2, which gives expected=2, got=3.
    for (const auto& c : cases) {
        ManifestFixture fixture;
        fixture.AddChunk("G", 0, "fine");
        for (const auto& [ord, id] : c.chunks) fixture.AddChunk("H", ord, id);
        ManifestDbReader reader(fixture.DbPath());
        try {
            reader.ReadContentChunkIdsByContentHashes({"G", "H"});
            ADD_FAILURE() << c.message;
        } catch (const InvalidDataError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ManifestDbReaderChunksTest, ArgumentsAndMissingTable) {
    ManifestFixture fixture("CREATE TABLE snapshots (seq INTEGER PRIMARY KEY, space TEXT, snapshot_id TEXT);");
    ManifestDbReader reader(fixture.DbPath());
    try {
        reader.ReadContentChunkIdsByContentHashes({"A"});
        ADD_FAILURE();
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "Manifest DB does not contain content_chunks.");
    }
    EXPECT_THROW(reader.EnumerateContentChunks("A").Next(), InvalidOperationError);

    ManifestFixture current;
    try {
        // One blank hash rejects the whole batch, even next to a usable one.
        ManifestDbReader(current.DbPath()).ReadContentChunkIdsByContentHashes({"A", " "});
        ADD_FAILURE();
    } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), "content hash is null/empty");
    }
}

} // namespace
} // namespace kavel
