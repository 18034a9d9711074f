/*
 * Checks the manifest's tables in a fixed order and stops at the first problem, which it returns
 * as text. FindProblem does the work inside a cancel scope: integrity of the snapshot tables, then
 * the status values and the age of pending rows, then the indexes of the larger tables when asked.
 * FindProblemOrReadError adds corruption errors to the problems, and Require turns a problem into
 * an exception.
 */
#include "core/Features/Cas/ManifestDb/ManifestTablesCheck.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/SqliteCancelScope.h"
#include "core/Common/Sqlite/SqliteIndexCheck.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"

namespace kavel {

namespace {

// Used just for the connection Require opens itself; a connection the caller passes in keeps its
// own timeout.
constexpr int kBusyTimeoutMs = 5000;

std::optional<std::string> FindStatusProblem(SqliteConnection& connection) {
    if (!ManifestDb::ColumnExists(connection, "snapshots", "status")) return std::nullopt;
    // The typeof test is what catches a null status, because NULL NOT IN (...) is itself NULL and
    // would not select the row. quote() gives a printable text for a value of whatever type.
    auto odd = connection.Prepare(
        "SELECT seq, quote(status) FROM snapshots NOT INDEXED WHERE typeof(status) <> 'integer' OR status NOT IN (" +
        ToSql(ManifestSnapshotStatus::Pending) + ", " + ToSql(ManifestSnapshotStatus::Complete) + ", " +
        ToSql(ManifestSnapshotStatus::Deleted) + ") LIMIT 1;");
    if (odd.Step()) {
        return "snapshots seq=" + std::to_string(odd.GetInt64(0)) + " has status " + odd.GetText(1) +
               ", not 0, 1 or 2";
    }
    const auto pending = connection.QueryInt64("SELECT MIN(seq) FROM snapshots NOT INDEXED WHERE status = " +
                                               ToSql(ManifestSnapshotStatus::Pending) + ";");
    if (!pending) return std::nullopt;
    // The oldest pending row is enough: if no finished row is newer than it, none is newer than a
    // later pending one.
    return ManifestTablesCheck::PendingOlderThanNewestProblem(connection, *pending);
}

} // namespace

std::optional<std::string> ManifestTablesCheck::PendingOlderThanNewestProblem(SqliteConnection& connection,
                                                                              std::int64_t oldestPending) {
    // Read from the end of the table: the newest rows come first, so this stops at once.
    auto newest = connection.QueryInt64("SELECT seq FROM snapshots NOT INDEXED WHERE status <> " +
                                        ToSql(ManifestSnapshotStatus::Pending) + " ORDER BY seq DESC LIMIT 1;");
    if (connection.TableExists("snapshot_tombstones")) {
        const auto tombstone = connection.QueryInt64("SELECT MAX(seq) FROM snapshot_tombstones;");
        // Tombstones count as well, since the newest snapshot may have been deleted and left no
        // snapshots row. With a completed row 9 and a tombstone 12, newest becomes 12, so a
        // pending row 7 is a problem and a pending row 13 is not.
        if (tombstone && (!newest || *tombstone > *newest)) newest = tombstone;
    }
    if (newest && *newest > oldestPending) {
        return "pending snapshot seq=" + std::to_string(oldestPending) + " is older than snapshot seq=" +
               std::to_string(*newest);
    }
    return std::nullopt;
}

std::optional<std::string> ManifestTablesCheck::FindProblem(SqliteConnection& connection, ManifestTableSet tables,
                                                            const CancellationToken& token) {
    SqliteCancelScope scope(connection, token);
    return scope.Run([&]() -> std::optional<std::string> {
        // Comes first, so that an index at odds with its table is reported before any row is
        // judged.
        if (auto problem = connection.FindIntegrityProblem({"snapshots", "snapshot_tombstones"})) return problem;
        if (connection.TableExists("snapshots")) {
            if (auto problem = FindStatusProblem(connection)) return problem;
        }
        // The table set decides only what follows; the snapshot tables get the same checks for
        // both values.
        if (tables == ManifestTableSet::Snapshots) return std::nullopt;
        for (const char* table : {"contents", "content_chunks", "trees"}) {
            if (auto problem = SqliteIndexCheck::FindProblem(connection, table)) return problem;
        }
        return std::nullopt;
    });
}

std::optional<std::string> ManifestTablesCheck::FindProblemOrReadError(SqliteConnection& connection,
                                                                       ManifestTableSet tables,
                                                                       const CancellationToken& token) {
    try {
        return FindProblem(connection, tables, token);
    } catch (const SqliteError& error) {
        // Only corruption is turned into a problem text; a busy or full database says nothing
        // about the tables and goes on to the caller as the error it is.
        if (!error.IsCorrupt()) throw;
        return DamageProblemOf(error);
    }
}

void ManifestTablesCheck::Require(SqliteConnection& connection, ManifestTableSet tables,
                                  const CancellationToken& token) {
    if (auto problem = FindProblemOrReadError(connection, tables, token)) throw ManifestDamagedError(*problem);
}

void ManifestTablesCheck::Require(const std::string& manifestDbPath, ManifestTableSet tables,
                                  const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    // Tested before the open, because a read-only open does not create a missing file but fails on
    // it.
    if (!posix::Lstat(manifestDbPath)) return;
    SqliteConnection connection = SqliteConnection::Open(manifestDbPath, SqliteOpenMode::ReadOnly);
    connection.SetBusyTimeout(kBusyTimeoutMs);
    Require(connection, tables, token);
}

} // namespace kavel
