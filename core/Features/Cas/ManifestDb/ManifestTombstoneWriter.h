#pragma once
// The statements that turn a snapshot row into its tombstone inside a write transaction the caller
// holds on its connection: the row copied to snapshot_tombstones with its deletion time, then
// removed from snapshots. Prepared once, for a run that deletes snapshot after snapshot while the
// schema stays as it is; the caller creates snapshot_tombstones first
// (ManifestDbSchema::CreateSnapshotTombstonesSql) and makes its checks between the steps. Rows are
// found by their seq, the table's own key. SQLite's errors reach the caller.

#include <cstdint>

#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

class ManifestTombstoneWriter {
public:
    explicit ManifestTombstoneWriter(SqliteConnection& connection);

    // Copies the snapshots row of seq to snapshot_tombstones, deleted at deletedUtcTicks. Where a
    // tombstone of that seq or key is already there, none is written.
    void CopyToTombstone(std::int64_t seq, std::int64_t deletedUtcTicks);
    // Removes the snapshots row of seq.
    void RemoveRow(std::int64_t seq);
    // Whether snapshots holds a row of seq.
    bool HoldsRow(std::int64_t seq);

private:
    SqliteStatement m_copy;
    SqliteStatement m_remove;
    SqliteStatement m_holds;
};

} // namespace kavel
