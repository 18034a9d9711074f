#pragma once
// The two reads of manifest.db that garbage collection does on connections of its own: the
// finalized snapshots to mark from (with their root trees) and the evidence of earlier deletions.
// Each opens its own read-only, query-only connection with a 5,000 ms busy time-out and checks that
// snapshots, trees and content_chunks exist.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"

namespace kavel {

class GcManifestReader {
public:
    using DeletedStats = ManifestDeletedSnapshotStats;
    // A snapshot to mark from.
    using FinalizedSnapshot = ManifestSnapshotRoot;

    // The file's length, 0 when it cannot be read.
    static std::int64_t GetManifestDbBytesBestEffort(const std::string& path) noexcept;

    // ManifestDbReader::ReadCompletedSnapshotRoots: the first limit snapshots with status complete,
    // a non-empty root tree and a seq above afterSeq, seq ascending.
    static std::vector<FinalizedSnapshot> ReadFinalizedSnapshots(const std::string& manifestDbPath,
                                                                 std::int64_t afterSeq, std::int64_t limit,
                                                                 const CancellationToken& token);
    // Tombstones with a root tree (rows with status deleted in a database without the tombstone
    // table): ManifestDbReader::ReadDeletedSnapshotStats.
    static DeletedStats ReadTombstonedSnapshotStats(const std::string& manifestDbPath, const CancellationToken& token);
};

} // namespace kavel
