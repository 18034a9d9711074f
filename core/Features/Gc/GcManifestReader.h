#pragma once
// The two reads of manifest.db that garbage collection does with its own SQL: the finalized
// snapshots to mark from (with their root trees) and the evidence of earlier deletions. Each opens its own read-only,
// query-only connection with a 5,000 ms busy time-out and checks that snapshots, trees and
// content_chunks exist.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"

namespace kavel {

class GcManifestReader {
public:
    struct DeletedStats {
        std::int64_t Count = 0;
        std::int64_t MinSeq = 0;
        std::int64_t MaxSeq = 0;
    };

    // The file's length, 0 when it cannot be read.
    static std::int64_t GetManifestDbBytesBestEffort(const std::string& path) noexcept;
    // A snapshot to mark from.
    struct FinalizedSnapshot {
        std::int64_t Seq = 0;
        std::string RootTreeHash;
        bool CaseSensitive = true;  // how the names of its trees are checked
    };

    // The first limit snapshots with status 1, a non-empty root tree and a seq above afterSeq, seq
    // ascending, read from the table itself (seq is its row id, so no index decides). A database
    // whose snapshots lack is_windows or case_sensitive fails with InvalidOperationError "Manifest DB
    // schema is missing required snapshot columns." when it has such a snapshot.
    static std::vector<FinalizedSnapshot> ReadFinalizedSnapshots(const std::string& manifestDbPath,
                                                                 std::int64_t afterSeq, std::int64_t limit,
                                                                 const CancellationToken& token);
    // Tombstones with a root tree (rows with status 2 in a database without the tombstone table).
    static DeletedStats ReadTombstonedSnapshotStats(const std::string& manifestDbPath, const CancellationToken& token);
};

} // namespace kavel
