/*
 * Opens the manifest database for each query, checks that it can be marked from, and hands the
 * query to ManifestDbReader. No connection outlives its call, so callers may page through a long
 * history without holding one open. The file size lookup stands apart: it touches only the file
 * system and reports failure as 0.
 */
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
    // Makes SQLite itself refuse changes to the data through this connection, on top of the
    // read-only open.
    connection.Execute("PRAGMA query_only=ON;");
    const auto count = connection.QueryInt64(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('snapshots','trees','content_chunks');");
    // Table names are unique, so a count of 3 means that all three exist; with one gone the count
    // is 2 and marking stops before any query runs.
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
        // An absent status and an exception both give 0, so 0 does not prove that the file is
        // empty.
        const auto status = posix::Stat(path);
        return status ? static_cast<std::int64_t>(status->size) : 0;
    } catch (...) {
        return 0;
    }
}

std::vector<GcManifestReader::FinalizedSnapshot> GcManifestReader::ReadFinalizedSnapshots(
    const std::string& manifestDbPath, std::int64_t afterSeq, std::int64_t limit, const CancellationToken& token) {
    SqliteConnection connection = OpenForMarking(manifestDbPath, token);
    // The schema is probed on the same connection, so the query fits the database it is about to
    // read. To get the next slice, pass the last returned Seq as afterSeq.
    const auto schema = ManifestDbReader::ProbeSchema(connection, token);
    return ManifestDbReader::ReadCompletedSnapshotRoots(connection, schema, afterSeq, limit, token);
}

GcManifestReader::DeletedStats GcManifestReader::ReadTombstonedSnapshotStats(const std::string& manifestDbPath,
                                                                             const CancellationToken& token) {
    SqliteConnection connection = OpenForMarking(manifestDbPath, token);
    return ManifestDbReader::ReadDeletedSnapshotStats(connection);
}

} // namespace kavel
