#pragma once
// The tripwire of a snapshot: the number, byte sum and BLAKE3 hash of the file contents first seen
// in it. The hash (stored on disk as new_file_content_hash, algorithm "blake3") covers, for every
// contents row with first_seen_seq = seq in ascending content_hash order (SQLite's default
// collation), the content_hash text as UTF-8 followed by bytes as a signed 64-bit little-endian
// integer, without separators, keys or domain tags. No new contents: the hash of empty input.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Cas/IIncrementalHasher.h"

namespace kavel {

class ManifestDbTripwire {
public:
    ManifestDbTripwire() = delete;

    // Stored on disk in new_file_content_hash_alg.
    static constexpr const char* kAlgorithm = "blake3";

    struct HashResult {
        std::string Algorithm;
        std::string Hash;  // 64 upper-case hexadecimal characters
    };
    struct StatsResult {
        std::int64_t Count = 0;
        std::int64_t Bytes = 0;
    };

    // Used by the snapshot writer. The hasher is finalised and left empty for reuse.
    static HashResult ComputeNewFileContentHash(SqliteConnection& connection, IIncrementalHasher& hasher,
                                                std::int64_t seq);
    // Used by verification; honours the token between rows.
    static HashResult ComputeNewFileContentHash(SqliteConnection& connection, std::int64_t seq,
                                                IIncrementalHasher& hasher, const CancellationToken& token);
    // COUNT(*) and SUM(bytes) of the contents first seen in seq; (0, 0) when no row comes back.
    static StatsResult ComputeNewFileContentStats(SqliteConnection& connection, std::int64_t seq,
                                                  const CancellationToken& token = {});

    // ---- Foreign-key tripwire -----------------------------------------------------------------

    // The environment switch of the foreign-key check run before a deletion commits.
    static constexpr const char* kEnvironmentVariable = "KAVEL_MANIFESTDB_TRIPWIRE";
    // True when KAVEL_MANIFESTDB_TRIPWIRE is "1", "true", "yes" or "on" (ASCII case ignored, not
    // trimmed); unset, blank or anything else is off.
    static bool IsEnabled();
    static bool IsEnabledValue(const char* value);

    // One row of "PRAGMA foreign_key_check;". Columns that are NULL (rowid of a table without row
    // ids) or missing stay absent.
    struct ForeignKeyViolation {
        std::optional<std::string> Table;
        std::optional<std::int64_t> RowId;
        std::optional<std::string> Parent;
        std::optional<std::int64_t> FkId;
        bool operator==(const ForeignKeyViolation&) const = default;
    };
    struct ForeignKeyCheckResult {
        std::int64_t ViolationCount = 0;             // every row the pragma gave
        std::vector<ForeignKeyViolation> Samples;    // the first maxSamples of them
        bool IsOk() const noexcept { return ViolationCount == 0; }
    };

    // Runs "PRAGMA foreign_key_check;" on the caller's connection (inside its transaction, if any)
    // and counts every row, keeping the first maxSamples. Honours the token between rows.
    static ForeignKeyCheckResult RunForeignKeyCheck(SqliteConnection& connection, std::size_t maxSamples,
                                                    const CancellationToken& token = {});
    // "<table> rowid=<rowid> parent=<parent> fkid=<fkid>"; absent texts as "?", absent numbers as 0.
    static std::string FormatViolation(const ForeignKeyViolation& violation);
    // Reads at most one violation; when there is one, throws InvalidOperationError
    // "manifest.db foreign_key_check failed: table=<table> rowid=<rowid> parent=<parent> fkid=<fkid>"
    // (absent texts as "?", absent numbers as 0). For a deletion about to commit.
    static void ThrowIfForeignKeyViolation(SqliteConnection& connection, const CancellationToken& token = {});
};

} // namespace kavel
