#pragma once
// The check that stands before every removal decided from the rows of manifest.db, and that verify
// and validate run as well. "PRAGMA quick_check" does not compare an index with its table, so a
// query answered from a damaged index gives rows the table does not hold: a deletion by
// first_seen_seq takes rows of other snapshots, a chunk list read by content hash names another
// content's chunks. The check covers one of two sets of tables:
//   - Snapshots: snapshots and snapshot_tombstones, whose rows decide what a deletion, repair prune
//     and the clean-up of pending snapshots take;
//   - All: those, and contents, content_chunks and trees, whose rows decide what garbage collection
//     keeps and what the clean-up of a pending snapshot removes with it (deleting a content reaches
//     its chunk list through the content_chunks keys).
// It fails on the first of:
//   - "PRAGMA integrity_check(<table>)" not answering "ok" for a snapshot table: each table against
//     its indexes (the rest of the file is quick_check's);
//   - a status that is not an integer this program reads: 0, 1, or 2 (older databases);
//   - a pending row (status 0) older than a completed snapshot or a tombstone: under the
//     repository lock a pending row is only ever the newest, left by a run that died;
//   - with All, an index of contents, content_chunks or trees that does not hold exactly the rows
//     of its table (SqliteIndexCheck: the same finding as integrity_check's, in sequential reads;
//     integrity_check's lookups would cost seconds per index on a manifest of a million files).
// Tables a database lacks are skipped. Every statement ends on cancellation (SqliteCancelScope).

#include <cstdint>
#include <optional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

enum class ManifestTableSet { Snapshots, All };

class ManifestTablesCheck {
public:
    ManifestTablesCheck() = delete;

    // The first problem, or nothing. Throws OperationCanceledError and SqliteError.
    static std::optional<std::string> FindProblem(SqliteConnection& connection, ManifestTableSet tables,
                                                  const CancellationToken& token);

    // As FindProblem, but a page SQLite finds damaged (SqliteError::IsCorrupt) is the problem too,
    // named as DamageProblemOf names it. Any other error of SQLite stops the check with its own
    // cause (a full disk, an I/O error, a busy database is no damage): OperationCanceledError,
    // SqliteError.
    static std::optional<std::string> FindProblemOrReadError(SqliteConnection& connection, ManifestTableSet tables,
                                                             const CancellationToken& token);

    // The pending-row rule for the oldest pending row (status 0) at oldestPending: the problem
    // "pending snapshot seq=P is older than snapshot seq=N" when a completed row or a tombstone is
    // newer, else nothing. The newest completed row is read from the end of the table itself.
    static std::optional<std::string> PendingOlderThanNewestProblem(SqliteConnection& connection,
                                                                    std::int64_t oldestPending);

    // Throws ManifestDamagedError naming the first problem, the SqliteError of a check that could
    // not run, or OperationCanceledError.
    static void Require(SqliteConnection& connection, ManifestTableSet tables, const CancellationToken& token);
    // The same on a read-only connection of its own. A missing file has nothing to check.
    static void Require(const std::string& manifestDbPath, ManifestTableSet tables, const CancellationToken& token);
};

} // namespace kavel
