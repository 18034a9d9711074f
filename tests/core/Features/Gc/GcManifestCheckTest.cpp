/*
 * Checks the static helpers of GcManifestCheck with fixed inputs, without opening a database. One
 * test feeds chunk rows that do or do not add up to a content's size, one throws errors through
 * the damage wrapper to see which are turned into a single message, and one sends a content line
 * through formatting and parsing. The tests share only the two ids below.
 */
#include "core/Features/Gc/GcManifestCheck.h"

#include <gtest/gtest.h>

#include <optional>

namespace kavel {
namespace {

// Both ids are 64 hex digits, one in upper and one in lower case, so the passing rows show that
// either case is accepted.
const std::string kA(64, 'A');
const std::string kB(64, 'b');

TEST(GcManifestCheckTest, ChunkRowsMustCoverTheContent) {
    struct Case {
        const char* name;
        std::int64_t bytes;
        std::optional<std::vector<ManifestContentChunkRow>> rows;
        const char* problem;  // nullptr: the rows pass
    };
    const Case cases[] = {
        {"whole list", 30, std::vector<ManifestContentChunkRow>{{0, kA, 10}, {1, kB, 20}}, nullptr},
        {"empty content without rows", 0, std::nullopt, nullptr},
        {"no rows", 30, std::nullopt, "no content_chunks rows for content_hash='H', bytes=30."},
        {"empty list", 30, std::vector<ManifestContentChunkRow>{}, "no content_chunks rows for content_hash='H'"},
        {"last row lost", 30, std::vector<ManifestContentChunkRow>{{0, kA, 10}},
         "content_chunks lengths of content_hash='H' add up to 10, bytes=30."},
        {"length too large", 30, std::vector<ManifestContentChunkRow>{{0, kA, 10}, {1, kB, 21}}, "add up to 31"},
        {"id not a chunk id", 30, std::vector<ManifestContentChunkRow>{{0, kA, 10}, {1, kA.substr(1) + "G", 20}},
         "is not a chunk id."},
        {"short id in an empty content", 0, std::vector<ManifestContentChunkRow>{{0, "AB", 0}}, "is not a chunk id."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Absent rows arrive as nullptr and an empty list as a pointer to an empty vector; the
        // table holds both, as each must fail for 30 bytes.
        auto check = [&] { GcManifestCheck::CheckContentChunks("H", c.bytes, c.rows ? &*c.rows : nullptr); };
        if (!c.problem) {
            EXPECT_NO_THROW(check());
            continue;
        }
        try {
            check();
            ADD_FAILURE() << "passed";
        } catch (const InvalidDataError& error) {
            EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << error.what();
        }
    }
}

TEST(GcManifestCheckTest, DamageErrorsBecomeOneMessage) {
    auto message = [](auto&& step) -> std::string {
        // Only ManifestDamagedError is caught; another exception leaves the lambda and fails the
        // test.
        try {
            GcManifestCheck::RethrowingDamage(step);
        } catch (const ManifestDamagedError& error) {
            return error.what();
        }
        return "passed";
    };
    EXPECT_EQ(message([] { throw InvalidDataError("bad ord"); }),
              "The manifest database is damaged (bad ord); nothing was removed. Run 'kavel verify'.");
    // 11 and 26 are SQLite's codes for a corrupt file and for a file that is no database.
    EXPECT_EQ(message([] { throw SqliteError(11, "database disk image is malformed", "/w/manifest.db"); }),
              "The manifest database is damaged (database disk image is malformed); nothing was removed. Run 'kavel "
              "verify'.");
    EXPECT_EQ(message([] { throw SqliteError(26, "file is not a database", "/w/manifest.db"); }),
              "The manifest database is damaged (file is not a database); nothing was removed. Run 'kavel verify'.");
    // A busy database, an I/O error, a full disk, a file that cannot be opened or a missing table
    // is no damage: the error keeps its own cause.
    for (const int code : {1, 5, 10, 13, 14}) {
        EXPECT_THROW(GcManifestCheck::RethrowingDamage([code] { throw SqliteError(code, "failed", "/w/manifest.db"); }),
                     SqliteError)
            << code;
    }
    EXPECT_THROW(GcManifestCheck::RethrowingDamage([] { throw InvalidOperationError("refused"); }),
                 InvalidOperationError);
}

TEST(GcManifestCheckTest, ContentLinesCarryTheSize) {
    std::string hash;
    std::int64_t bytes = 0;
    // The size does not fit in 32 bits, so a narrower parse would show.
    ASSERT_TRUE(GcManifestCheck::ParseContentLine(GcManifestCheck::FormatContentLine(kA, 123456789012), hash, bytes));
    EXPECT_EQ(hash, kA);
    EXPECT_EQ(bytes, 123456789012);
    // In turn: nothing, a hash without a size, a size without a hash, text after the number, and
    // an empty number.
    for (const char* bad : {"", kA.c_str(), " 12", "H 12x", "H "}) {
        EXPECT_FALSE(GcManifestCheck::ParseContentLine(bad, hash, bytes)) << bad;
    }
}

} // namespace
} // namespace kavel
