#include "core/Features/Gc/GcManifestReader.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

namespace kavel {

namespace {

SqliteConnection OpenForMarking(const std::string& manifestDbPath, const CancellationToken& token) {
    if (TextUtil::IsBlank(manifestDbPath)) throw ArgumentError("manifestDbPath is required.", "manifestDbPath");
    token.ThrowIfCancellationRequested();
    SqliteConnection connection = SqliteConnection::Open(manifestDbPath, SqliteOpenMode::ReadOnly);
    connection.SetBusyTimeout(5000);
    connection.Execute("PRAGMA query_only=ON;");
    const auto count = connection.QueryInt64(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('snapshots','trees','content_chunks');");
    if (!count || *count < 3) {
        throw InvalidOperationError(
            "manifest.db schema is missing required tables ('snapshots', 'trees', and/or 'content_chunks'). The "
            "workspace may be corrupted or not migrated.");
    }
    return connection;
}

} // namespace

std::int64_t GcManifestReader::GetManifestDbBytesBestEffort(const std::string& path) noexcept {
    try {
        const auto status = posix::Stat(path);
        return status ? static_cast<std::int64_t>(status->size) : 0;
    } catch (...) {
        return 0;
    }
}

std::vector<GcManifestReader::FinalizedSnapshot> GcManifestReader::ReadFinalizedSnapshots(
    const std::string& manifestDbPath, std::int64_t afterSeq, std::int64_t limit, const CancellationToken& token) {
    SqliteConnection connection = OpenForMarking(manifestDbPath, token);
    const auto schema = ManifestDbReader::ProbeSchema(connection, token);
    const bool columns = schema.SnapshotsHasIsWindows && schema.SnapshotsHasCaseSensitive;
    auto statement = connection.Prepare(
        std::string("SELECT seq, root_tree_hash, ") + (columns ? "case_sensitive" : "1") +
        " FROM snapshots WHERE status = 1 AND root_tree_hash IS NOT NULL AND length(root_tree_hash) > 0 AND seq > $after "
        "ORDER BY seq LIMIT $limit;");
    statement.Bind("$after", afterSeq);
    statement.Bind("$limit", limit);
    std::vector<FinalizedSnapshot> snapshots;
    snapshots.reserve(64);
    while (statement.Step()) {
        token.ThrowIfCancellationRequested();
        if (statement.IsNull(0)) continue;
        if (!columns) throw InvalidOperationError("Manifest DB schema is missing required snapshot columns.");
        snapshots.push_back({statement.GetInt64(0), statement.GetText(1), statement.GetInt64OrNull(2).value_or(0) != 0});
    }
    return snapshots;
}

GcManifestReader::DeletedStats GcManifestReader::ReadTombstonedSnapshotStats(const std::string& manifestDbPath,
                                                                             const CancellationToken& token) {
    SqliteConnection connection = OpenForMarking(manifestDbPath, token);
    const char* table = connection.TableExists("snapshot_tombstones")
                            ? "SELECT COUNT(*), MIN(seq), MAX(seq) FROM snapshot_tombstones WHERE root_tree_hash IS "
                              "NOT NULL AND length(root_tree_hash) > 0;"
                            : "SELECT COUNT(*), MIN(seq), MAX(seq) FROM snapshots WHERE status = 2 AND root_tree_hash "
                              "IS NOT NULL AND length(root_tree_hash) > 0;";
    auto statement = connection.Prepare(table);
    DeletedStats stats;
    if (statement.Step()) {
        stats.Count = statement.GetInt64OrNull(0).value_or(0);
        stats.MinSeq = statement.GetInt64OrNull(1).value_or(0);
        stats.MaxSeq = statement.GetInt64OrNull(2).value_or(0);
    }
    return stats;
}

} // namespace kavel
