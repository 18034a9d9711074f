#pragma once
// The tripwire of a snapshot: the number, byte sum and BLAKE3 hash of the file contents first seen
// in it. The hash (stored on disk as new_file_content_hash, algorithm "blake3") covers, for every
// contents row with first_seen_seq = seq in ascending content_hash order (SQLite's default
// collation), the content_hash text as UTF-8 followed by bytes as a signed 64-bit little-endian
// integer, without separators, keys or domain tags. No new contents: the hash of empty input.

#include <cstdint>
#include <string>

#include "core/Common/Cancellation.h"
#include "core/Common/Sqlite.h"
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
};

} // namespace kavel
