/*
 * Fingerprints and counts the contents rows that one snapshot was the first to record, and checks
 * the database's foreign keys. Hash and statistics select on the same first_seen_seq value, so
 * they describe the same rows as long as the table does not change between the calls. The foreign
 * key functions ignore the snapshot and look at the whole database: one counts all violations and
 * keeps samples, the other throws at the first. Nothing here writes to the database.
 */
#include "core/Features/Cas/ManifestDb/ManifestDbTripwire.h"

#include <cstdlib>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

constexpr std::size_t kFeedBufferBytes = 65536;

// SQLite reports a NULL rowid for a row of a WITHOUT ROWID table, so the fields stay optional.
ManifestDbTripwire::ForeignKeyViolation ReadViolation(const SqliteStatement& row) {
    const int columns = row.ColumnCount();
    ManifestDbTripwire::ForeignKeyViolation violation;
    if (columns > 0) violation.Table = row.GetTextOrNull(0);
    if (columns > 1) violation.RowId = row.GetInt64OrNull(1);
    if (columns > 2) violation.Parent = row.GetTextOrNull(2);
    if (columns > 3) violation.FkId = row.GetInt64OrNull(3);
    return violation;
}

} // namespace

ManifestDbTripwire::HashResult ManifestDbTripwire::ComputeNewFileContentHash(SqliteConnection& connection,
                                                                             IIncrementalHasher& hasher,
                                                                             std::int64_t seq) {
    return ComputeNewFileContentHash(connection, seq, hasher, CancellationToken{});
}

ManifestDbTripwire::HashResult ManifestDbTripwire::ComputeNewFileContentHash(SqliteConnection& connection,
                                                                             std::int64_t seq,
                                                                             IIncrementalHasher& hasher,
                                                                             const CancellationToken& token) {
    // The digest depends on row order, so ORDER BY is needed to give equal sets of rows equal
    // hashes.
    auto select = connection.Prepare(
        "SELECT content_hash, bytes FROM contents WHERE first_seen_seq=$seq ORDER BY content_hash;");
    select.Bind("$seq", seq);
    // Rows are gathered into one buffer and handed to the hasher in large pieces.
    std::vector<std::uint8_t> buffer;
    buffer.reserve(kFeedBufferBytes + 256);
    while (select.Step()) {
        token.ThrowIfCancellationRequested();
        const std::string hash = select.GetText(0);
        const auto bytes = static_cast<std::uint64_t>(select.GetInt64(1));
        buffer.insert(buffer.end(), hash.begin(), hash.end());
        // The size follows the hash text as eight bytes, lowest first, whatever the machine's byte
        // order: 258 becomes 02 01 00 00 00 00 00 00. Changing this layout changes every tripwire
        // value.
        for (int i = 0; i < 8; ++i) buffer.push_back(static_cast<std::uint8_t>(bytes >> (8 * i)));
        // Tested after a whole row is added, so a piece can exceed the limit slightly; the 256
        // spare bytes reserved above absorb that without reallocation for ordinary hash lengths.
        if (buffer.size() >= kFeedBufferBytes) {
            hasher.Append(buffer);
            buffer.clear();
        }
    }
    // Feeds the remainder; with no matching rows the buffer is empty and the result is the hash of
    // empty input.
    hasher.Append(buffer);
    return HashResult{kAlgorithm, hasher.FinalizeHexAndReset()};
}

ManifestDbTripwire::StatsResult ManifestDbTripwire::ComputeNewFileContentStats(SqliteConnection& connection,
                                                                               std::int64_t seq,
                                                                               const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    // SUM over no rows is NULL, which COALESCE turns into 0.
    auto select = connection.Prepare(
        "SELECT COUNT(*), COALESCE(SUM(bytes),0) FROM contents WHERE first_seen_seq=$seq;");
    select.Bind("$seq", seq);
    if (!select.Step()) return {};
    return StatsResult{select.GetInt64(0), select.GetInt64(1)};
}

bool ManifestDbTripwire::IsEnabled() { return IsEnabledValue(std::getenv(kEnvironmentVariable)); }

// The whole value must match, ignoring case: "TRUE" enables, while " 1" with a space or an empty
// value does not.
bool ManifestDbTripwire::IsEnabledValue(const char* value) {
    if (value == nullptr) return false;
    const std::string_view text(value);
    for (std::string_view on : {"1", "true", "yes", "on"}) {
        if (TextUtil::EqualsOrdinalIgnoreCase(text, on)) return true;
    }
    return false;
}

ManifestDbTripwire::ForeignKeyCheckResult ManifestDbTripwire::RunForeignKeyCheck(SqliteConnection& connection,
                                                                                 std::size_t maxSamples,
                                                                                 const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    auto check = connection.Prepare("PRAGMA foreign_key_check;");
    ForeignKeyCheckResult result;
    while (check.Step()) {
        token.ThrowIfCancellationRequested();
        ++result.ViolationCount;
        // Counting continues once the samples are full: five violations with maxSamples 2 give a
        // count of 5 and two samples.
        if (result.Samples.size() < maxSamples) result.Samples.push_back(ReadViolation(check));
    }
    return result;
}

// Missing numbers print as 0 and missing names as "?", so "rowid=0" can also mean that no rowid
// was reported.
std::string ManifestDbTripwire::FormatViolation(const ForeignKeyViolation& violation) {
    return violation.Table.value_or("?") + " rowid=" + std::to_string(violation.RowId.value_or(0)) +
           " parent=" + violation.Parent.value_or("?") + " fkid=" + std::to_string(violation.FkId.value_or(0));
}

void ManifestDbTripwire::ThrowIfForeignKeyViolation(SqliteConnection& connection, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    auto check = connection.Prepare("PRAGMA foreign_key_check;");
    // A single row proves a violation, so the scan stops there instead of counting the rest.
    if (!check.Step()) return;
    throw InvalidOperationError("manifest.db foreign_key_check failed: table=" + FormatViolation(ReadViolation(check)));
}

} // namespace kavel
