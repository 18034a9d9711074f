#pragma once
// The one gateway of the repair services to repair.db. An instance is bound to a workspace and an
// open mode and holds no connection: every call opens its own connection (foreign keys on, SQLite's
// busy wait of 30 s), runs its statements and closes it, also when it fails. A run of many writes
// keeps one connection open instead (KeepConnectionOpen): opening and closing cost more than a small
// transaction, since the last connection to close checkpoints the write-ahead log. Every change but
// the set insert is one immediate transaction, so a failed call leaves the database as it was.
//
// Hash arguments are converted with RepairDbHashCodec under these parameter names, which appear in
// its messages: "sourceFingerprint", "ChunkHash" (members and linked chunks), "ShardHash",
// "SourceChunkHash" (run log) and "chunkHash" (FindRdpSetChunk). Text values in queries compare
// byte for byte, case included.
//
// Indexes: a damaged index must not decide. The reads of RepairSet (one row per set), of
// RepairGroup (by id, or all of it) and of a set's chunk rows (once per verification) read the
// tables' own rows. The reads repeated per group, set or chunk (a group's members and shards, a
// set's groups, a chunk's coverage) find rows through the indexes of their table, once this
// instance found that those agree with the table's rows; where they disagree, the read refuses
// with RepairDbSchema::DamagedError or, with RepairDbIndexDamage::ReadTable, reads the table's own
// rows (a scan per read). A change that SQLite makes through
// indexes (the link's conflicts, a delete's cascades) refuses on a damaged one; a delete rebuilds
// the indexes of RepairSet first, since nothing is read through them.
//
// Calls on one instance may overlap (each has its own connection), except while a connection is
// kept open: then they share it and must come from one thread. Writers wait for SQLite's
// write lock. Cancellation: reads and single-statement writes test the token before each
// statement; the group insert and the link before every member and shard; the deletes and the run
// log only before opening. SQLite errors pass unchanged.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Repair/RdpRepairPlan.h"
#include "core/Features/Repair/RepairDbRows.h"
#include "core/Features/Repair/RepairSource.h"

namespace kavel {

enum class RepairDbOpenMode { ReadWriteCreate = 0, ReadWrite = 1, ReadOnly = 2 };

// What a read does where the indexes it would use disagree with their table: refuse, or read the
// table's own rows (the repair run, which must get through).
enum class RepairDbIndexDamage { Refuse = 0, ReadTable = 1 };

class RepairDb {
public:
    // Blank root: ArgumentError "Workspace root must not be null or empty." naming workspaceRoot.
    // ReadWrite and ReadOnly first require an existing database at the current version
    // (RepairDbSchema::RequireCurrentExisting); ReadWriteCreate checks nothing (its owner runs
    // RepairDbSchema::Ensure before writing).
    RepairDb(std::string_view workspaceRoot, RepairDbOpenMode openMode,
             RepairDbIndexDamage onIndexDamage = RepairDbIndexDamage::Refuse);

    // Whether repair.db holds a database (RepairDbSchema::HasDatabase). Blank root: the error above.
    static bool Exists(std::string_view workspaceRoot);

    const std::string& DbPath() const noexcept { return m_dbPath; }

    // Every table of RepairDbSchema::kIndexedTables against its indexes (the check before a removal
    // is decided), remembered for this instance's later reads and changes. Throws
    // RepairDbSchema::DamagedError, SqliteError (a failure that is no damage: a full disk, a busy
    // database), OperationCanceledError.
    void RequireTablesWhole(const CancellationToken& token = {}) const;

    // While the returned object lives, every call of this instance runs on one connection opened
    // now (instead of a connection per call), each change still in its own transaction.
    class KeptConnection {
    public:
        KeptConnection(KeptConnection&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        KeptConnection(const KeptConnection&) = delete;
        KeptConnection& operator=(const KeptConnection&) = delete;
        KeptConnection& operator=(KeptConnection&&) = delete;
        ~KeptConnection();

    private:
        friend class RepairDb;
        explicit KeptConnection(const RepairDb& owner) : m_owner(&owner) {}
        const RepairDb* m_owner;
    };
    KeptConnection KeepConnectionOpen(const CancellationToken& token = {}) const;
    // The stored text of a UTC tick count.
    static std::string ToDbTime(std::int64_t utcTicks);

    // ---- Writes of the prepare ----
    // A "building" set with the source columns and zero totals; returns its id.
    std::int64_t InsertRdpRepairSetBuilding(const RepairSnapshotRef& snapshot, const std::string& sourceFingerprint,
                                            std::int64_t sourceChunkCount, std::int64_t sourceTotalBytes,
                                            std::int64_t sourceCasPhysicalBytes, std::int64_t verifiedAtTicks,
                                            const CancellationToken& token = {}) const;
    // The group with its members and shards, committed as "complete"; returns its id. A duplicate
    // group key, member or shard index, a bad hash or cancellation leaves none of its rows.
    std::int64_t InsertRdpGroupComplete(const RdpRepairPlanGroup& group, const std::vector<RepairPreparedShard>& shards,
                                        std::int64_t createdAtTicks, const CancellationToken& token = {}) const;
    // Records that the set uses the group and which chunks the group protects for it (a chunk
    // already linked to another group of the set moves to this one). Virtual zero members and
    // members without a hash write no chunk row.
    void LinkRepairSetGroupWithChunks(std::int64_t repairSetId, std::int64_t groupId,
                                      const std::vector<RdpRepairPlanMember>& members,
                                      const CancellationToken& token = {}) const;
    // A batch of the prepare in one immediate transaction: for each group in order, a new one
    // (Reused false) inserted as InsertRdpGroupComplete inserts it, with shards[i], a reused one
    // taken by its ExistingGroupId; then the set linked with it as LinkRepairSetGroupWithChunks
    // links. Gives the group id of each entry. A failure or cancellation leaves none of the batch's
    // rows.
    std::vector<std::int64_t> InsertAndLinkRdpGroups(std::int64_t repairSetId,
                                                     const std::vector<const RdpRepairPlanGroup*>& groups,
                                                     const std::vector<std::vector<RepairPreparedShard>>& shards,
                                                     std::int64_t createdAtTicks, const CancellationToken& token = {}) const;
    // Copies the plan's totals into the set and marks it "complete". An id without a row changes
    // nothing; a second complete set of the same source fails on the unique index.
    void CompleteRdpRepairSet(std::int64_t repairSetId, const RdpRepairPlan& plan, std::int64_t completedAtTicks,
                              const CancellationToken& token = {}) const;
    // Deletes the set and the given groups (normalising), without cancellation.
    RepairDeleteResult DeleteRepairPrepareArtifacts(std::int64_t repairSetId, const std::vector<std::int64_t>& groupIds) const;

    // ---- Reads ----
    std::optional<RepairSetRow> FindLatestCompleteRepairSet(const std::string& space, const std::string& snapshotId,
                                                            const CancellationToken& token = {}) const;
    std::optional<RepairSetRow> FindCompleteRepairSetByFingerprint(const std::string& space, const std::string& snapshotId,
                                                                   const std::string& sourceFingerprint,
                                                                   const CancellationToken& token = {}) const;
    // Every set of any status of the space, or of all spaces when it is blank; by space, then
    // snapshot id descending, then id.
    std::vector<RepairSetSummary> ListRepairSetSummaries(const std::string& space, const CancellationToken& token = {}) const;
    std::vector<RepairGroupRdpRow> ListCompleteRdpGroups(const CancellationToken& token = {}) const;
    std::optional<RepairGroupRdpRow> GetRdpGroupById(std::int64_t groupId, const CancellationToken& token = {}) const;
    std::vector<RepairGroupMemberRow> ListRdpGroupMembers(std::int64_t groupId, const CancellationToken& token = {}) const;
    std::vector<RepairShardRow> ListRepairShardsByGroup(std::int64_t groupId, const CancellationToken& token = {}) const;
    std::vector<RepairSetGroupRow> ListRepairSetGroups(std::int64_t repairSetId, const CancellationToken& token = {}) const;
    // By chunk hash (byte order, which is the order of the upper-case texts).
    std::vector<RepairSetChunkRow> ListRepairSetChunks(std::int64_t repairSetId, const CancellationToken& token = {}) const;
    std::optional<RepairSetChunkRow> FindRdpSetChunk(std::int64_t repairSetId, const std::string& chunkHash,
                                                     const CancellationToken& token = {}) const;
    std::vector<std::int64_t> ListAllRdpGroupIds(const CancellationToken& token = {}) const;

    // ---- Deletes ----
    // Deletes the distinct set ids, then the distinct group ids, each ascending (cascading to their
    // dependent rows), then, with normalizeWhenEmpty and no set left, empties every table and resets
    // the id counters. Cancellation is tested only before opening and while the tables the
    // cascades go through are checked (a damaged one: RepairDbSchema::DamagedError, nothing
    // deleted); damaged indexes of RepairSet are rebuilt in the delete's transaction.
    RepairDeleteResult DeleteRepairSetsAndGroupsAtomic(const std::vector<std::int64_t>& repairSetIds,
                                                       const std::vector<std::int64_t>& groupIds, bool normalizeWhenEmpty,
                                                       const CancellationToken& token = {}) const;
    // The check DeleteRepairSetsAndGroupsAtomic makes of the tables its cascades go through,
    // made ahead (and remembered), so that a caller can refuse before it moves any file.
    void RequireDeletable(const CancellationToken& token = {}) const;
    // Inside a delete's transaction: when no RepairSet row is left, deletes every row and the id
    // counters and answers true.
    static bool NormalizeEmptyRepairMetadataInTransaction(SqliteConnection& connection);

    // ---- Run log ----
    // An empty list neither opens nor creates the database.
    void InsertRunLogsAtomic(const std::vector<RepairRunLogEntry>& entries, const CancellationToken& token = {}) const;

    // The 22 RepairSet columns in schema order (RepairSetTable), and the row reader for them.
    static std::string RepairSetColumns();
    static RepairSetRow ReadRepairSetRow(const SqliteStatement& reader);

    // ---- Reads on a connection the caller opened (the desktop program's read-only reader) ----
    // Both read RepairSet's own rows (NOT INDEXED), so a damaged index neither hides a set nor
    // shows it under another space; step the statement and read each row.
    // The distinct spaces (blank ones included), in byte order, as column 0.
    static SqliteStatement PrepareSpaces(SqliteConnection& connection);
    // The sets of space, snapshot id descending, then id, with every column but the fingerprint (a
    // listing does not show it): read each row with ReadRepairSetListingRow.
    static SqliteStatement PrepareRepairSetListing(SqliteConnection& connection, const std::string& space);
    // The set of the row such a listing stands on, its SourceFingerprint empty. InvalidDataError
    // "NULL in a required repair set column." when a column other than completed_at is NULL.
    static RepairSetRow ReadRepairSetListingRow(const SqliteStatement& reader);
    static RepairGroupRdpRow ReadRdpGroupRow(const SqliteStatement& reader);

private:
    // The connection of one call: the kept one, or a new one closed with the lease.
    class ConnectionLease {
    public:
        explicit ConnectionLease(SqliteConnection& kept) : m_connection(&kept) {}
        explicit ConnectionLease(SqliteConnection&& own) : m_own(std::move(own)), m_connection(&*m_own) {}
        ConnectionLease(const ConnectionLease&) = delete;
        ConnectionLease& operator=(const ConnectionLease&) = delete;
        SqliteConnection& operator*() const noexcept { return *m_connection; }

    private:
        std::optional<SqliteConnection> m_own;
        SqliteConnection* m_connection;
    };

    ConnectionLease Open(const CancellationToken& token) const;

    // How a read finds the rows of its table: a scan of the table itself (NOT INDEXED; a lookup by
    // rowid still uses the table's own key), or through the table's indexes.
    enum class Lookup { OwnRows, Indexes };
    // The problem of table's indexes (nothing when they agree with its rows), checked once per
    // instance on connection.
    std::optional<std::string> TableProblem(SqliteConnection& connection, std::string_view table,
                                            const CancellationToken& token) const;
    // Refuses (RepairDbSchema::DamagedError) when the indexes of one of tables disagree with it.
    void RequireWhole(SqliteConnection& connection, std::span<const std::string_view> tables,
                      const CancellationToken& token) const;
    // What a read names after FROM: the table, or "<table> NOT INDEXED" for OwnRows and for a table
    // whose indexes disagree with it under RepairDbIndexDamage::ReadTable (refused otherwise).
    std::string Source(SqliteConnection& connection, std::string_view table, Lookup lookup,
                       const CancellationToken& token) const;
    // Every row (or the first) of "SELECT <columns> FROM <source> <rest>" on a leased connection;
    // bind (when given) binds its parameters, read reads one row.
    template <typename Row>
    std::vector<Row> SelectRows(std::string_view table, Lookup lookup, const std::string& columns,
                                const std::string& rest, const std::function<void(SqliteStatement&)>& bind,
                                Row (*read)(const SqliteStatement&), const CancellationToken& token) const;
    template <typename Row>
    std::optional<Row> SelectRow(std::string_view table, Lookup lookup, const std::string& columns,
                                 const std::string& rest, const std::function<void(SqliteStatement&)>& bind,
                                 Row (*read)(const SqliteStatement&), const CancellationToken& token) const;
    SqliteConnection OpenNew() const;
    // The rows of the group insert and of the link, inside the caller's transaction.
    static std::int64_t InsertGroupRows(SqliteConnection& connection, const RdpRepairPlanGroup& group,
                                        const std::vector<RepairPreparedShard>& shards, std::int64_t createdAtTicks,
                                        const CancellationToken& token);
    static void LinkGroupRows(SqliteConnection& connection, std::int64_t repairSetId, std::int64_t groupId,
                              const std::vector<RdpRepairPlanMember>& members, const CancellationToken& token);

    std::string m_dbPath;
    RepairDbOpenMode m_openMode;
    RepairDbIndexDamage m_onIndexDamage;
    mutable std::unique_ptr<SqliteConnection> m_kept;
    // The tables checked so far, with their problem (nothing: whole).
    mutable std::mutex m_checkedMutex;
    mutable std::map<std::string, std::optional<std::string>, std::less<>> m_checked;
};

} // namespace kavel
