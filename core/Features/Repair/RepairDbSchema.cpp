/*
 * Creates the repair database, decides whether an existing one can be used, and checks its tables
 * against their indexes. SQLite's user_version is the marker that ties these together: Ensure
 * writes it only after the schema stands, and IsCurrentExisting and RequireCurrentExisting accept
 * a database by that number alone, without looking at its tables. An older layout is not migrated;
 * Ensure drops its tables with their rows and builds new ones. The index check is separate from
 * Ensure and runs only when a caller asks for it.
 */
#include "core/Features/Repair/RepairDbSchema.h"

#include <filesystem>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/SqliteCancelScope.h"
#include "core/Common/Sqlite/SqliteIndexCheck.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {
namespace {

void CheckPath(const std::string& path) {
    if (TextUtil::IsBlank(path)) throw ArgumentError("Repair DB path must not be null or empty.", "repairDbPath");
}

// Deleting a set takes its group links, chunk rows and run log with it, but leaves the groups,
// which other sets may use; deleting a group takes its members, shards and links. The key of
// RepairSetChunk lets a chunk belong to one group per set. The last index covers complete sets
// only, so several building sets of one source can coexist while a second complete one fails. IF
// NOT EXISTS leaves an existing table as it is, so a changed column reaches old databases only
// when kSchemaVersion changes too.
constexpr std::string_view kCreateSchema = R"SQL(
CREATE TABLE IF NOT EXISTS RepairSet (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_snapshot_id TEXT NOT NULL,
    space TEXT NOT NULL,
    source_fingerprint BLOB NOT NULL,
    source_chunk_count INTEGER NOT NULL,
    source_total_bytes INTEGER NOT NULL,
    source_cas_physical_bytes INTEGER NOT NULL,
    repair_shard_bytes INTEGER NOT NULL DEFAULT 0,
    padding_bytes INTEGER NOT NULL DEFAULT 0,
    segment_padding_bytes INTEGER NOT NULL DEFAULT 0,
    group_count INTEGER NOT NULL DEFAULT 0,
    data_shard_count INTEGER NOT NULL DEFAULT 0,
    parity_shard_count INTEGER NOT NULL DEFAULT 0,
    virtual_zero_count INTEGER NOT NULL DEFAULT 0,
    source_verified_at TEXT NOT NULL,
    source_state TEXT NOT NULL,
    strategy_id TEXT NOT NULL,
    algorithm_id TEXT NOT NULL,
    algorithm_version INTEGER NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    completed_at TEXT NULL
);
CREATE TABLE IF NOT EXISTS RepairGroup (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    group_key BLOB NOT NULL,
    coding_kind TEXT NOT NULL,
    data_slot_count INTEGER NOT NULL,
    parity_slot_count INTEGER NOT NULL,
    actual_data_count INTEGER NOT NULL,
    virtual_zero_count INTEGER NOT NULL,
    shard_size INTEGER NOT NULL,
    segment_size INTEGER NOT NULL,
    source_cas_bytes INTEGER NOT NULL,
    padded_data_bytes INTEGER NOT NULL,
    repair_shard_bytes INTEGER NOT NULL,
    padding_bytes INTEGER NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE(group_key)
);
CREATE TABLE IF NOT EXISTS RepairGroupMember (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    group_id INTEGER NOT NULL REFERENCES RepairGroup(id) ON DELETE CASCADE,
    member_index INTEGER NOT NULL,
    chunk_hash BLOB NULL,
    source_length INTEGER NOT NULL,
    compressed_length INTEGER NOT NULL,
    is_virtual_zero INTEGER NOT NULL,
    UNIQUE(group_id, member_index)
);
CREATE TABLE IF NOT EXISTS RepairShard (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    group_id INTEGER NOT NULL REFERENCES RepairGroup(id) ON DELETE CASCADE,
    shard_index INTEGER NOT NULL,
    shard_hash BLOB NOT NULL,
    shard_length INTEGER NOT NULL,
    status TEXT NOT NULL,
    UNIQUE(group_id, shard_index)
);
CREATE TABLE IF NOT EXISTS RepairSetGroup (
    repair_set_id INTEGER NOT NULL REFERENCES RepairSet(id) ON DELETE CASCADE,
    group_id INTEGER NOT NULL REFERENCES RepairGroup(id) ON DELETE CASCADE,
    PRIMARY KEY(repair_set_id, group_id)
);
CREATE TABLE IF NOT EXISTS RepairSetChunk (
    repair_set_id INTEGER NOT NULL REFERENCES RepairSet(id) ON DELETE CASCADE,
    chunk_hash BLOB NOT NULL,
    group_id INTEGER NOT NULL REFERENCES RepairGroup(id) ON DELETE CASCADE,
    member_index INTEGER NOT NULL,
    PRIMARY KEY(repair_set_id, chunk_hash)
);
CREATE TABLE IF NOT EXISTS RepairRunLog (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    repair_set_id INTEGER NOT NULL REFERENCES RepairSet(id) ON DELETE CASCADE,
    source_snapshot_id TEXT NOT NULL,
    source_chunk_hash BLOB NOT NULL,
    source_chunk_length INTEGER NOT NULL,
    old_state TEXT NOT NULL,
    status TEXT NOT NULL,
    reason TEXT NULL,
    repaired_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_repair_set_source_snapshot ON RepairSet(space, source_snapshot_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_repair_set_unique_complete_source
    ON RepairSet(space, source_snapshot_id, source_fingerprint, algorithm_id, algorithm_version)
    WHERE status = 'complete';
)SQL";

// Every repair table any version ever had, dependants first.
constexpr std::string_view kAllRepairTables[] = {
    "RepairRunLog",       "RepairSetChunk",    "RepairSetGroup", "RepairShard", "RepairGroupMember", "RepairGroup",
    "RepairSkippedChunk", "RepairRecipeChunk", "RepairTape",     "RepairRow",   "RepairSet",
};

} // namespace

// Refuses only versions above kSchemaVersion; a lower one passes, and Ensure then replaces its
// tables.
void RepairDbSchema::RefuseNewerVersion(SqliteConnection& connection, const std::string& repairDbPath) {
    if (ReadUserVersion(connection) > RepairDbValues::kSchemaVersion) {
        throw InvalidDataError(UnsupportedVersionMessage(repairDbPath));
    }
}

std::string RepairDbSchema::UnsupportedVersionMessage(const std::string& repairDbPath) {
    return "Repair DB schema version is not supported: " + repairDbPath;
}

// The busy timeout is set before any statement, so even the first version read waits for a lock
// instead of failing at once.
SqliteConnection RepairDbSchema::OpenConnection(const std::string& repairDbPath, SqliteOpenMode mode) {
    auto connection = SqliteConnection::Open(repairDbPath, mode);
    connection.SetBusyTimeout(RepairDbValues::kBusyTimeoutMilliseconds);
    return connection;
}

// Safe to repeat on a current database: no table is dropped, and the schema script adds only what
// is absent. The steps are not one transaction, so their order is what makes an interrupted run
// recoverable.
void RepairDbSchema::Ensure(const std::string& repairDbPath) {
    CheckPath(repairDbPath);
    const auto folder = std::filesystem::path(repairDbPath).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);

    // Must be asked before the open below, which creates the file; afterwards a new database could
    // not be told from an old one.
    const bool existed = HasDatabase(repairDbPath);
    try {
        auto connection = OpenConnection(repairDbPath, SqliteOpenMode::ReadWriteCreate);
        // Read before anything is written: a newer program's database is left exactly as it is.
        RefuseNewerVersion(connection, repairDbPath);
        // Switching to WAL writes to the file and lasts there, hence after the version check;
        // foreign_keys holds for this connection only.
        connection.Execute("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
        if (ReadUserVersion(connection) != RepairDbValues::kSchemaVersion) DropAllRepairTables(connection);
        CreateSchema(connection);
        // Last: a failure above leaves the version unset, so the next Ensure starts over.
        SetUserVersion(connection, RepairDbValues::kSchemaVersion);
    } catch (...) {
        // A creation that failed (a full disk, say) leaves no half-made database behind.
        if (!existed) {
            // The connection was local to the try block, so it is already closed when its files
            // are deleted. The main file goes last.
            for (const char* suffix : {"-wal", "-shm", ""}) SafeFs::TryDeleteFile(repairDbPath + suffix);
        }
        throw;
    }
}

// A file of zero bytes counts as no database unless its write-ahead log has content, since
// committed pages may still be there and not yet in the main file. Anything that is not a regular
// file, a symbolic link included, counts as present whatever its size.
bool RepairDbSchema::HasDatabase(const std::string& repairDbPath) {
    CheckPath(repairDbPath);
    const auto status = posix::Lstat(repairDbPath);
    if (!status) return false;
    if (status->kind != posix::FileKind::Regular || status->size > 0) return true;
    const auto log = posix::Lstat(repairDbPath + "-wal");
    return log && log->size > 0;
}

bool RepairDbSchema::IsCurrentExisting(const std::string& repairDbPath) {
    CheckPath(repairDbPath);
    // Tested first because the read-only open cannot create a missing file and would fail instead
    // of answering false.
    if (!HasDatabase(repairDbPath)) return false;
    auto connection = OpenConnection(repairDbPath, SqliteOpenMode::ReadOnly);
    return ReadUserVersion(connection) == RepairDbValues::kSchemaVersion;
}

// Keeps the two failures apart: no database gives FileNotFoundError, while a version either below
// or above the current one gives InvalidDataError.
void RepairDbSchema::RequireCurrentExisting(const std::string& repairDbPath) {
    CheckPath(repairDbPath);
    if (!HasDatabase(repairDbPath)) throw FileNotFoundError("Repair DB not found.", 0, repairDbPath);
    if (!IsCurrentExisting(repairDbPath)) throw InvalidDataError(UnsupportedVersionMessage(repairDbPath));
}

// SQLite reports 0 for a database whose version was never set, so a new file and an unfinished
// creation look alike here.
std::int64_t RepairDbSchema::ReadUserVersion(SqliteConnection& connection) {
    return connection.QueryInt64("PRAGMA user_version;").value_or(0);
}

void RepairDbSchema::SetUserVersion(SqliteConnection& connection, std::int64_t version) {
    connection.Execute("PRAGMA user_version=" + std::to_string(version) + ";");
}

void RepairDbSchema::DropAllRepairTables(SqliteConnection& connection) {
    connection.Execute("PRAGMA foreign_keys=OFF;");
    for (auto table : kAllRepairTables) connection.Execute("DROP TABLE IF EXISTS " + std::string(table) + ";");
    connection.Execute("PRAGMA foreign_keys=ON;");
}

void RepairDbSchema::CreateSchema(SqliteConnection& connection) { connection.Execute(kCreateSchema); }

// Gives the first problem found, in the order of tables, or nothing when all agree; later tables
// are then not checked.
std::optional<std::string> RepairDbSchema::FindTablesProblem(SqliteConnection& connection,
                                                             std::span<const std::string_view> tables,
                                                             const CancellationToken& token) {
    try {
        SqliteCancelScope scope(connection, token);
        return scope.Run([&]() -> std::optional<std::string> {
            for (const auto table : tables) {
                if (auto found = SqliteIndexCheck::FindProblem(connection, table)) return found;
            }
            return std::nullopt;
        });
    } catch (const SqliteError& error) {
        // Corruption met while reading is itself the finding and becomes a problem text. Other
        // errors, such as a busy database, say nothing about the tables and pass on.
        if (!error.IsCorrupt()) throw;
        return DamageProblemOf(error);
    }
}

// Only builds the error for the caller to throw. Its text promises that nothing was removed, so
// throw it before a removal takes effect.
InvalidDataError RepairDbSchema::DamagedError(const std::string& problem) {
    return InvalidDataError("The repair database is damaged (" + problem + "); nothing was removed.");
}

void RepairDbSchema::RequireTablesWhole(SqliteConnection& connection, const CancellationToken& token) {
    if (auto problem = FindTablesProblem(connection, kIndexedTables, token)) throw DamagedError(*problem);
}

} // namespace kavel
