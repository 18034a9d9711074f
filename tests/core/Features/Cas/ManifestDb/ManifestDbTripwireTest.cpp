/*
 * Checks the consistency tools for the manifest database: the switch that enables them, the
 * foreign key check, and the statistics and digest of contents new in a snapshot. Tests that need
 * data run on an in-memory database with the real schema, planting rows by SQL and comparing
 * results with values worked out by hand.
 */
#include "core/Features/Cas/ManifestDb/ManifestDbTripwire.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"

namespace kavel {
namespace {

// An in-memory database with the manifest schema; foreign keys off, so that violations can be planted.
SqliteConnection SchemaDb() {
    auto connection = SqliteConnection::OpenMemory();
    ManifestDb::ApplySchema(connection);
    // Set after ApplySchema so that enforcement is off whatever the schema step did. SQLite's
    // foreign_key_check still finds bad rows when enforcement is off.
    connection.Execute("PRAGMA foreign_keys=OFF;");
    return connection;
}

TEST(ManifestDbTripwireTest, EnvironmentSwitchAcceptsOnlyTheFourWordsIgnoringCase) {
    struct Case {
        const char* value;
        bool on;
    };
    // Case is ignored but spaces are not trimmed, so "ON" enables the switch and "on " does not.
    // The null pointer stands for an unset variable.
    const Case cases[] = {{nullptr, false}, {"", false}, {" ", false}, {"1", true}, {"true", true}, {"TRUE", true},
                          {"Yes", true},    {"ON", true}, {"on ", false}, {" yes", false}, {"2", false}, {"0", false},
                          {"enabled", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(ManifestDbTripwire::IsEnabledValue(c.value), c.on) << (c.value ? c.value : "(unset)");
    }
}

TEST(ManifestDbTripwireTest, ForeignKeyCheckCountsEveryViolationAndKeepsSamples) {
    auto db = SchemaDb();
    EXPECT_TRUE(ManifestDbTripwire::RunForeignKeyCheck(db, 4).IsOk());
    EXPECT_NO_THROW(ManifestDbTripwire::ThrowIfForeignKeyViolation(db));

    // Six chunk rows of contents that do not exist.
    for (int i = 0; i < 6; ++i) {
        db.Execute("INSERT INTO content_chunks(content_hash, ord, chunk_id, chunk_len) VALUES('H" + std::to_string(i) +
                   "', 0, 'C', 1);");
    }
    // The 4 limits the samples kept, not the counting: six bad rows give a count of 6 and four
    // samples.
    const auto check = ManifestDbTripwire::RunForeignKeyCheck(db, 4);
    EXPECT_FALSE(check.IsOk());
    EXPECT_EQ(check.ViolationCount, 6);
    ASSERT_EQ(check.Samples.size(), 4u);
    EXPECT_EQ(ManifestDbTripwire::FormatViolation(check.Samples[0]), "content_chunks rowid=1 parent=contents fkid=0");

    try {
        // The exception names just the first violation, in the same terms as FormatViolation but
        // with a table= prefix.
        ManifestDbTripwire::ThrowIfForeignKeyViolation(db);
        FAIL() << "expected a violation";
    } catch (const InvalidOperationError& error) {
        EXPECT_STREQ(error.what(),
                     "manifest.db foreign_key_check failed: table=content_chunks rowid=1 parent=contents fkid=0");
    }
}

TEST(ManifestDbTripwireTest, AbsentColumnsFormatAsPlaceholders) {
    EXPECT_EQ(ManifestDbTripwire::FormatViolation({}), "? rowid=0 parent=? fkid=0");
}

TEST(ManifestDbTripwireTest, ForeignKeyCheckHonoursCancellation) {
    auto db = SchemaDb();
    CancellationSource source;
    // The token is cancelled before the check starts, so the throw does not depend on timing or on
    // there being any violations.
    source.Cancel();
    EXPECT_THROW(ManifestDbTripwire::RunForeignKeyCheck(db, 4, source.Token()), OperationCanceledError);
}

TEST(ManifestDbTripwireTest, StatsAndHashCoverOnlyContentsFirstSeenInTheSnapshot) {
    auto db = SchemaDb();
    // B is inserted before A on purpose, so the digest below depends on the query's ordering. C
    // belongs to snapshot 8 and must be left out.
    db.Execute("INSERT INTO contents(content_hash, bytes, first_seen_seq) VALUES('B', 2, 7), ('A', 5, 7), ('C', 9, 8);");
    const auto stats = ManifestDbTripwire::ComputeNewFileContentStats(db, 7);
    EXPECT_EQ(stats.Count, 2);
    // This 7 is the byte total 2 + 5, not the snapshot seq that happens to be equal.
    EXPECT_EQ(stats.Bytes, 7);
    const auto none = ManifestDbTripwire::ComputeNewFileContentStats(db, 99);
    EXPECT_EQ(none.Count, 0);
    EXPECT_EQ(none.Bytes, 0);

    // The digest input is built by hand: for each content in hash order, its hash text followed by
    // its size as eight little-endian bytes. A with 5 bytes gives "A", 05 and seven zero bytes,
    // then B follows with 02.
    std::string input = "A";
    // The explicit length 8 is needed because a plain string literal conversion would stop at the
    // first zero byte.
    input += std::string("\x05\0\0\0\0\0\0\0", 8);
    input += "B";
    input += std::string("\x02\0\0\0\0\0\0\0", 8);
    Blake3HashCalculator calculator;
    auto hasher = calculator.CreateIncrementalHasher();
    const auto hash = ManifestDbTripwire::ComputeNewFileContentHash(db, 7, *hasher, CancellationToken{});
    EXPECT_EQ(hash.Algorithm, "blake3");
    EXPECT_EQ(hash.Hash, Blake3HashCalculator::HashHex(input));
    // The hasher is reset: a second run gives the same digest.
    EXPECT_EQ(ManifestDbTripwire::ComputeNewFileContentHash(db, 7, *hasher, CancellationToken{}).Hash, hash.Hash);
}

} // namespace
} // namespace kavel
