#pragma once
// The check that stands before every removal decided from the rows of snapshots or
// snapshot_tombstones (garbage collection, deletion and its trash recovery, repair prune, the
// clean-up of pending snapshots), and that verify and validate run as well. "PRAGMA quick_check"
// does not compare an index with its table, so a query answered from a damaged index gives rows
// the table does not hold. The check fails on the first of:
//   - "PRAGMA integrity_check(snapshots)" or "(snapshot_tombstones)" not answering "ok": each
//     table against its indexes (the rest of the file is quick_check's; checking these two tables
//     costs a fraction of it);
//   - a status that is not an integer this program reads: 0, 1, or 2 (older databases);
//   - a pending row (status 0) older than a completed snapshot or a tombstone: under the
//     repository lock a pending row is only ever the newest, left by a run that died.
// Tables a database lacks are skipped. Every statement ends on cancellation (SqliteCancelScope).

#include <optional>
#include <string>

#include "core/Common/Cancellation.h"
#include "core/Common/Sqlite.h"

namespace kavel {

class ManifestSnapshotTablesCheck {
public:
    ManifestSnapshotTablesCheck() = delete;

    // The first problem, or nothing. Throws OperationCanceledError and SqliteError.
    static std::optional<std::string> FindProblem(SqliteConnection& connection, const CancellationToken& token);

    // Throws ManifestDamagedError naming the first problem, or the error of a check that could
    // not run (a busy database stays a SqliteError); OperationCanceledError.
    static void Require(SqliteConnection& connection, const CancellationToken& token);
    // The same on a read-only connection of its own. A missing file has nothing to check.
    static void Require(const std::string& manifestDbPath, const CancellationToken& token);
};

} // namespace kavel
