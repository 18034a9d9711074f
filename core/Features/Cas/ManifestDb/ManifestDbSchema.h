#pragma once
// The schema of manifest.db (stored on disk): tables, indexes and the meta facts written on every
// open for writing. Every statement is idempotent.
//
//   meta                 key/value facts; "schema_version" is the only one read back
//   snapshots            one row per snapshot (status 0 pending, 1 complete, 2 deleted in older
//                        databases), UNIQUE(space, snapshot_id), seq never reused (AUTOINCREMENT)
//   snapshot_tombstones  deleted snapshots, keeping their seq and id taken
//   contents             one row per distinct file content, owned by the snapshot that first saw it
//   content_chunks       ordered chunk list of each content (ord 0..n-1), removed with its content
//   trees                one row per distinct KTREE payload; an empty payload means the payload is
//                        an external tree object in the tree store

#include <string>
#include <vector>

namespace kavel {

// Stored on disk.
inline constexpr int kManifestSchemaVersion = 1;
inline constexpr const char* kManifestSchemaVersionKey = "schema_version";

// snapshots.status. Stored on disk.
enum class ManifestSnapshotStatus : int {
    Pending = 0,
    Complete = 1,
    Deleted = 2,  // older databases only
};

// Whether a status read from a snapshot row is that of a completed snapshot.
constexpr bool IsCompleteStatus(long long status) { return status == static_cast<int>(ManifestSnapshotStatus::Complete); }

// A status as it stands in SQL text ("0", "1", "2"), for the statements that test or set one:
// "... WHERE status = " + ToSql(ManifestSnapshotStatus::Complete). It goes in as a literal, never
// as a bound parameter: SQLite uses the partial index ix_snapshots_not_complete only for a query
// whose WHERE it can see implies the index's, and plans every statement on a status by its value.
inline std::string ToSql(ManifestSnapshotStatus status) { return std::to_string(static_cast<int>(status)); }
// " AND status = 1": what a statement on snapshots appends to its WHERE to read completed snapshots
// only; nothing where the table has no status column (every row of such an older database is one).
inline std::string AndSnapshotIsComplete(bool hasStatusColumn) {
    return hasStatusColumn ? " AND status = " + ToSql(ManifestSnapshotStatus::Complete) : std::string();
}

class ManifestDbSchema {
public:
    ManifestDbSchema() = delete;

    // The statements ManifestDb::ApplySchema runs, in order: the six tables, the first eight
    // indexes, the eight meta upserts (the last one built from kManifestSchemaVersion).
    static const std::vector<std::string>& Statements();

    // Creation of snapshot_tombstones (also used by the tombstone migration).
    static const char* CreateSnapshotTombstonesSql();

    // The conflict clause of every insert of a trees row (the save's writer, fuse): a row that is
    // already there keeps its first_seen_seq, but where its payload or entry count differs from
    // what the writer holds (a damaged row: the payload no longer hashes to its tree_hash) both are
    // written again, so that a new snapshot never references a row it cannot read.
    static constexpr const char* kTreeRowConflictClause =
        " ON CONFLICT(tree_hash) DO UPDATE SET entry_count = excluded.entry_count, payload = excluded.payload"
        " WHERE trees.payload IS NOT excluded.payload OR trees.entry_count IS NOT excluded.entry_count";
};

} // namespace kavel
