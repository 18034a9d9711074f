#pragma once
// The file format of repair.db (stored on disk): schema version 1 in user_version, write-ahead log,
// seven tables and two indexes (see CreateSchema in the source), hashes as BLOBs (RepairDbHashCodec)
// and times as UTC text "yyyy-MM-ddTHH:mm:ss.fffffffZ". Every value of the text columns below is
// stored on disk and compared exactly by the repair services and the desktop program's reader.
//
// Versions: a new file (user_version 0) or an older layout is rebuilt empty by Ensure; a file whose
// version is above the current one belongs to a newer program and is refused everywhere, Ensure
// included, and left untouched.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

struct RepairDbValues {
    static constexpr std::int64_t kSchemaVersion = 1;
    static constexpr std::string_view kStatusBuilding = "building";
    static constexpr std::string_view kStatusComplete = "complete";
    static constexpr std::string_view kSourceStateClean = "clean";
    static constexpr std::string_view kStrategyId = "snapshot_local_repair_v1";
    static constexpr std::string_view kAlgorithmId = "snapshot_local_rdp_repair_v1";
    static constexpr std::int32_t kAlgorithmVersion = 1;
    static constexpr std::string_view kRunLogStatusRepaired = "repaired";
    // SQLite's own wait on a locked database; set on every connection.
    static constexpr int kBusyTimeoutMilliseconds = 30000;
};

// The table RepairSet and its columns in schema order, named for the statements that read it: the
// repair services' and the desktop program's listing, which reads every column but the fingerprint.
struct RepairSetTable {
    static constexpr std::string_view kName = "RepairSet";
    // The columns before the fingerprint: the set's id, its snapshot and its space.
    static constexpr std::string_view kKeyColumns = "id, source_snapshot_id, space";
    static constexpr std::string_view kFingerprintColumn = "source_fingerprint";
    // The columns after the fingerprint: the source's counts, the set's totals, states and times.
    static constexpr std::string_view kDetailColumns =
        "source_chunk_count, source_total_bytes, source_cas_physical_bytes, repair_shard_bytes, padding_bytes, "
        "segment_padding_bytes, group_count, data_shard_count, parity_shard_count, virtual_zero_count, "
        "source_verified_at, source_state, strategy_id, algorithm_id, algorithm_version, status, created_at, "
        "completed_at";
};

class RepairDbSchema {
public:
    // Creates the database (and its folder) or brings it to the current version: a file below it
    // loses its repair tables and starts empty; a current file keeps every row. Blank path:
    // ArgumentError "Repair DB path must not be null or empty." naming repairDbPath. A file above
    // the current version: InvalidDataError "Repair DB schema version is not supported: <path>",
    // nothing changed. SQLite errors propagate; when the run began without a database (HasDatabase
    // false), a failure removes the file it created (and its journal files).
    static void Ensure(const std::string& repairDbPath);

    // Whether a database is there: an entry at the path that is not an empty file without a write-
    // ahead log (what a creation that failed before its first write, as on a full disk, leaves).
    static bool HasDatabase(const std::string& repairDbPath);
    // False when there is no database (HasDatabase); else whether its user_version is the current
    // one (opened read-only). Blank path: the error above.
    static bool IsCurrentExisting(const std::string& repairDbPath);
    // Blank path: the error above; no database: FileNotFoundError "Repair DB not found." (the path is
    // the error's file name); another version: InvalidDataError "Repair DB schema version is not
    // supported: <path>".
    static void RequireCurrentExisting(const std::string& repairDbPath);

    // A connection with the repair layer's settings: no symbolic link followed at the file, the
    // busy wait above. Foreign keys are left to the caller.
    static SqliteConnection OpenConnection(const std::string& repairDbPath, SqliteOpenMode mode);

    static std::int64_t ReadUserVersion(SqliteConnection& connection);
    // Refuses the database of a newer program, read before anything is written to it:
    // InvalidDataError UnsupportedVersionMessage(repairDbPath).
    static void RefuseNewerVersion(SqliteConnection& connection, const std::string& repairDbPath);
    static void SetUserVersion(SqliteConnection& connection, std::int64_t version);
    // Drops every repair table of any version, foreign keys off meanwhile.
    static void DropAllRepairTables(SqliteConnection& connection);
    // The seven tables and two indexes, each only when absent.
    static void CreateSchema(SqliteConnection& connection);

    // The tables whose indexes a read or change of repair data may go through, and the check of
    // them: each table against its indexes (SqliteIndexCheck). The sets of a space, the groups of
    // a set, the members and shards of a group and the chunk rows of a set can be found through
    // those indexes, and the cascades of a delete are, so a damaged one would orphan a set or give
    // it another set's rows. Tables a database lacks are skipped.
    static constexpr std::string_view kIndexedTables[] = {
        "RepairSet", "RepairSetGroup", "RepairSetChunk", "RepairGroup", "RepairGroupMember", "RepairShard",
    };
    // The first problem of the tables (also when SQLite finds the file malformed); nothing when
    // every index agrees with its table. Throws SqliteError for any other failure of SQLite (a full
    // disk, a busy database), OperationCanceledError.
    static std::optional<std::string> FindTablesProblem(SqliteConnection& connection,
                                                        std::span<const std::string_view> tables,
                                                        const CancellationToken& token);
    // "The repair database is damaged (<problem>); nothing was removed."
    static InvalidDataError DamagedError(const std::string& problem);
    // The check before repair data is removed (prune) or moved (a space rename): every table of
    // kIndexedTables. Throws DamagedError of the first problem, and as FindTablesProblem.
    static void RequireTablesWhole(SqliteConnection& connection, const CancellationToken& token);

    static std::string UnsupportedVersionMessage(const std::string& repairDbPath);
};

} // namespace kavel
