/*
 * Keeps the repair metadata of a workspace in one SQLite database: sets per space and snapshot,
 * the groups they share, group members, shards, set links and a run log. Each call leases a
 * connection, the kept one or one of its own, and writes of several statements run in one
 * immediate transaction. A set is inserted as building with zero totals, then groups are inserted
 * and linked, then the set is completed; the Find methods for sets return completed ones only.
 * Index health is checked once per table and remembered, and decides whether a lookup may use
 * indexes, falls back to the table's rows or fails.
 */
#include "core/Features/Repair/RepairDb.h"

#include <algorithm>
#include <set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/FileMetaTimeText.h"
#include "core/Features/Repair/RepairDbHashCodec.h"
#include "core/Features/Repair/RepairDbSchema.h"

namespace kavel {
namespace {

void CheckRoot(std::string_view root) {
    if (TextUtil::IsBlank(root)) throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot");
}

// The switch has no default; a value cast in from outside the enum falls through to the throw.
SqliteOpenMode ToSqliteMode(RepairDbOpenMode mode) {
    switch (mode) {
    case RepairDbOpenMode::ReadWriteCreate: return SqliteOpenMode::ReadWriteCreate;
    case RepairDbOpenMode::ReadWrite: return SqliteOpenMode::ReadWrite;
    case RepairDbOpenMode::ReadOnly: return SqliteOpenMode::ReadOnly;
    }
    throw ArgumentOutOfRangeError("openMode");
}

// A RepairSet row without its fingerprint: the key columns at 0 to 2, the detail columns from
// firstDetail on (RepairSetTable's order).
RepairSetRow ReadSetColumns(const SqliteStatement& r, int firstDetail) {
    // Columns are taken by position, so the order of the reads below must stay that of the SELECT.
    // With firstDetail 4 the details run from column 4 to 21, with 3 from 3 to 20.
    RepairSetRow row;
    row.Id = r.GetInt64(0);
    row.SourceSnapshotId = r.GetText(1);
    row.Space = r.GetText(2);
    int c = firstDetail;
    row.SourceChunkCount = r.GetInt64(c++);
    row.SourceTotalBytes = r.GetInt64(c++);
    row.SourceCasPhysicalBytes = r.GetInt64(c++);
    row.RepairShardBytes = r.GetInt64(c++);
    row.PaddingBytes = r.GetInt64(c++);
    row.SegmentPaddingBytes = r.GetInt64(c++);
    row.GroupCount = r.GetInt64(c++);
    row.DataShardCount = r.GetInt64(c++);
    row.ParityShardCount = r.GetInt64(c++);
    row.VirtualZeroCount = r.GetInt64(c++);
    row.SourceVerifiedAt = r.GetText(c++);
    row.SourceState = r.GetText(c++);
    row.StrategyId = r.GetText(c++);
    row.AlgorithmId = r.GetText(c++);
    row.AlgorithmVersion = r.GetInt(c++);
    row.Status = r.GetText(c++);
    row.CreatedAt = r.GetText(c++);
    // The one nullable column: it stays NULL until CompleteRdpRepairSet writes the completion
    // time.
    row.CompletedAt = r.GetTextOrNull(c);
    return row;
}

// ReadRdpGroupRow reads these by number, id at 0 to created_at at 14. A column added anywhere but
// at the end shifts every later one there.
std::string GroupColumns() {
    return "id, group_key, coding_kind, data_slot_count, parity_slot_count, actual_data_count, virtual_zero_count, "
           "shard_size, segment_size, source_cas_bytes, padded_data_bytes, repair_shard_bytes, padding_bytes, status, "
           "created_at";
}

RepairGroupMemberRow ReadMemberRow(const SqliteStatement& r) {
    RepairGroupMemberRow row;
    row.Id = r.GetInt64(0);
    row.GroupId = r.GetInt64(1);
    row.MemberIndex = r.GetInt(2);
    // A slot without a chunk is stored with a NULL hash, and the field then keeps its default
    // instead of going through the blob decoder.
    if (!r.IsNull(3)) row.ChunkHash = RepairDbHashCodec::BlobToHex(r, 3);
    row.SourceLength = r.GetInt(4);
    row.CompressedLength = r.GetInt64(5);
    row.IsVirtualZero = r.GetInt64(6) != 0;
    return row;
}

RepairShardRow ReadShardRow(const SqliteStatement& r) {
    return RepairShardRow{r.GetInt64(0), r.GetInt64(1), r.GetInt(2), RepairDbHashCodec::BlobToHex(r, 3),
                          r.GetInt64(4), r.GetText(5)};
}

// ReadSetChunkRow depends on this order: set 0, hash 1, group 2, member index 3.
constexpr std::string_view kSetChunkColumns = "repair_set_id, chunk_hash, group_id, member_index";

RepairSetChunkRow ReadSetChunkRow(const SqliteStatement& r) {
    return RepairSetChunkRow{r.GetInt64(0), RepairDbHashCodec::BlobToHex(r, 1), r.GetInt64(2), r.GetInt(3)};
}

// Collects the whole result before returning, so callers never hold an open statement. The token
// is looked at after each row; a cancellation throws and the rows read so far are dropped.
template <typename Row, typename Reader>
std::vector<Row> ReadAll(SqliteStatement& statement, Reader reader, const CancellationToken& token) {
    std::vector<Row> rows;
    while (statement.Step()) {
        rows.push_back(reader(statement));
        token.ThrowIfCancellationRequested();
    }
    return rows;
}

// The tables SQLite changes through their indexes: their unique keys decide the conflicts of a
// group insert and of a link (whose REPLACE deletes the row a key names), and a delete's cascades
// find the rows they remove through them. RepairSet is not among them: see the delete.
constexpr std::string_view kChangedThroughIndexes[] = {"RepairSetGroup", "RepairSetChunk", "RepairGroup",
                                                       "RepairGroupMember", "RepairShard"};

// Sorts and removes repeats, so an id given twice is deleted and counted once: {7, 3, 7} becomes
// {3, 7}.
std::vector<std::int64_t> DistinctAscending(const std::vector<std::int64_t>& ids) {
    std::set<std::int64_t> distinct(ids.begin(), ids.end());
    return {distinct.begin(), distinct.end()};
}

} // namespace

// Only checks its arguments and works out the path; no connection is held afterwards. Connections
// are opened per call, or by KeepConnectionOpen.
RepairDb::RepairDb(std::string_view workspaceRoot, RepairDbOpenMode openMode, RepairDbIndexDamage onIndexDamage)
    : m_openMode(openMode), m_onIndexDamage(onIndexDamage) {
    CheckRoot(workspaceRoot);
    // The result is dropped on purpose: the call is here to reject an invalid mode at construction
    // instead of at the first open.
    ToSqliteMode(openMode);
    m_dbPath = KavelPaths::GetRepairDbPath(workspaceRoot);
    // In the create mode the database may not exist yet, so nothing is required of it here. The
    // other two modes need a database that is already there with the current schema.
    if (openMode != RepairDbOpenMode::ReadWriteCreate) RepairDbSchema::RequireCurrentExisting(m_dbPath);
}

bool RepairDb::Exists(std::string_view workspaceRoot) {
    CheckRoot(workspaceRoot);
    return RepairDbSchema::HasDatabase(KavelPaths::GetRepairDbPath(workspaceRoot));
}

// Every time column written in this class goes through here, so they all share one text format.
std::string RepairDb::ToDbTime(std::int64_t utcTicks) { return FileMetaTimeText::Format(utcTicks); }

// Foreign key enforcement is a setting of each SQLite connection, and SQLite ignores a change to
// it inside a transaction. It is therefore set here, before any statement runs; the cascades of
// the deletes depend on it.
SqliteConnection RepairDb::OpenNew() const {
    auto connection = RepairDbSchema::OpenConnection(m_dbPath, ToSqliteMode(m_openMode));
    // Each commit is on the disk when it returns (the connection's full flush), but on the
    // connection a prepare keeps open (KeepConnectionOpen). Reads of a table's own rows sort them (a
    // set's chunk rows by hash): in memory, as the rows read are held anyway, instead of in a file of
    // the temporary folder, which a full one would refuse.
    connection.Execute("PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;");
    return connection;
}

// While a connection is kept, every call shares it and so gets its settings, including the weaker
// flush. Otherwise the lease is built from a new connection. A cancelled token stops the call
// before anything is opened.
RepairDb::ConnectionLease RepairDb::Open(const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    if (m_kept) return ConnectionLease(*m_kept);
    return ConnectionLease(OpenNew());
}

// Keeps one connection for all following calls until the returned object is destroyed. Keeping
// does not nest: a second call while one is kept throws, as the first holder to end would
// otherwise take the connection from the other.
RepairDb::KeptConnection RepairDb::KeepConnectionOpen(const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    if (m_kept) throw InvalidOperationError("The repair database connection is already kept open.");
    m_kept = std::make_unique<SqliteConnection>(OpenNew());
    // No flush per commit on it: the prepare makes its shard files durable before the rows naming
    // them, and the completion of a set commits with a full flush (see CompleteRdpRepairSet).
    m_kept->Execute("PRAGMA synchronous=NORMAL;");
    return KeptConnection(*this);
}

// Reaches into the owner, so the RepairDb has to outlive the object. Leases taken from the kept
// connection must have ended by now too.
RepairDb::KeptConnection::~KeptConnection() {
    if (m_owner) m_owner->m_kept.reset();
}

// Returns a description of the damage, or nullopt when the table and its indexes are whole. Both
// outcomes are remembered, so a table is normally checked once per RepairDb. If the check throws,
// for instance on cancellation, nothing is stored and the next call checks again.
std::optional<std::string> RepairDb::TableProblem(SqliteConnection& connection, std::string_view table,
                                                  const CancellationToken& token) const {
    {
        const std::lock_guard lock(m_checkedMutex);
        if (auto found = m_checked.find(table); found != m_checked.end()) return found->second;
    }
    const std::string_view tables[] = {table};
    // Runs without the lock, so a long check of one table does not hold up lookups of another. Two
    // threads may then check the same table at once; emplace keeps the result stored first.
    auto problem = RepairDbSchema::FindTablesProblem(connection, tables, token);
    const std::lock_guard lock(m_checkedMutex);
    m_checked.emplace(std::string(table), problem);
    return problem;
}

// Throws for the first damaged table and leaves the rest unchecked. The ReadTable choice plays no
// part here: a write has to go through the indexes and cannot fall back to the rows.
void RepairDb::RequireWhole(SqliteConnection& connection, std::span<const std::string_view> tables,
                            const CancellationToken& token) const {
    for (const auto table : tables) {
        if (auto problem = TableProblem(connection, table, token)) throw RepairDbSchema::DamagedError(*problem);
    }
}

// Does the checks up front for all indexed tables. As the results are remembered, later lookups
// and writes on this object do not repeat them.
void RepairDb::RequireTablesWhole(const CancellationToken& token) const {
    auto lease = Open(token);
    RequireWhole(*lease, RepairDbSchema::kIndexedTables, token);
}

// Makes the same demand as DeleteRepairSetsAndGroupsAtomic, so a caller can learn that the delete
// would be refused before it starts on anything else. RepairSet is left out because the delete
// rebuilds its indexes itself.
void RepairDb::RequireDeletable(const CancellationToken& token) const {
    auto lease = Open(token);
    RequireWhole(*lease, kChangedThroughIndexes, token);
}

// Builds the text after FROM. For RepairShard with Lookup::Indexes it gives "RepairShard" when the
// table is whole and "RepairShard NOT INDEXED" when it is damaged and ReadTable was chosen;
// otherwise it throws. NOT INDEXED keeps SQLite off the indexes, so a damaged one cannot hide or
// invent rows. The name becomes part of the SQL, so it must be a table name and never a value.
std::string RepairDb::Source(SqliteConnection& connection, std::string_view table, Lookup lookup,
                             const CancellationToken& token) const {
    const std::string ownRows = std::string(table) + " NOT INDEXED";
    if (lookup == Lookup::OwnRows) return ownRows;
    const auto problem = TableProblem(connection, table, token);
    if (!problem) return std::string(table);
    if (m_onIndexDamage == RepairDbIndexDamage::ReadTable) return ownRows;
    throw RepairDbSchema::DamagedError(*problem);
}

// Puts the fingerprint between the key and the detail columns, at position 3; ReadRepairSetRow
// counts on that.
std::string RepairDb::RepairSetColumns() {
    return std::string(RepairSetTable::kKeyColumns) + ", " + std::string(RepairSetTable::kFingerprintColumn) + ", " +
           std::string(RepairSetTable::kDetailColumns);
}

RepairSetRow RepairDb::ReadRepairSetRow(const SqliteStatement& r) {
    // The details start at 4 here because the fingerprint takes column 3.
    RepairSetRow row = ReadSetColumns(r, 4);
    row.SourceFingerprint = RepairDbHashCodec::BlobToHex(r, 3);
    return row;
}

// The statement belongs to the connection passed in, which has to stay open for as long as the
// caller steps through it.
SqliteStatement RepairDb::PrepareSpaces(SqliteConnection& connection) {
    return connection.Prepare("SELECT DISTINCT space FROM " + std::string(RepairSetTable::kName) +
                              " NOT INDEXED ORDER BY space ASC;");
}

// Leaves out the fingerprint, so its rows must be read with ReadRepairSetListingRow and not
// ReadRepairSetRow, whose details start one column later. The id settles the order among sets of
// the same snapshot. As with PrepareSpaces, the connection must outlive the statement.
SqliteStatement RepairDb::PrepareRepairSetListing(SqliteConnection& connection, const std::string& space) {
    auto statement = connection.Prepare("SELECT " + std::string(RepairSetTable::kKeyColumns) + ", " +
                                        std::string(RepairSetTable::kDetailColumns) + " FROM " +
                                        std::string(RepairSetTable::kName) +
                                        " NOT INDEXED WHERE space = :space ORDER BY source_snapshot_id DESC, id ASC;");
    statement.Bind(":space", space);
    return statement;
}

RepairSetRow RepairDb::ReadRepairSetListingRow(const SqliteStatement& r) {
    // Every column but completed_at, the last, must hold a value.
    for (int column = 0; column + 1 < r.ColumnCount(); ++column) {
        if (r.IsNull(column)) throw InvalidDataError("NULL in a required repair set column.");
    }
    // Without the fingerprint the details start at 3, which makes completed_at column 20, the one
    // the loop above skips.
    return ReadSetColumns(r, 3);
}

RepairGroupRdpRow RepairDb::ReadRdpGroupRow(const SqliteStatement& r) {
    RepairGroupRdpRow row;
    row.Id = r.GetInt64(0);
    row.GroupKey = RepairDbHashCodec::BlobToHex(r, 1);
    row.CodingKind = r.GetText(2);
    row.DataSlotCount = r.GetInt(3);
    row.ParitySlotCount = r.GetInt(4);
    row.ActualDataCount = r.GetInt(5);
    row.VirtualZeroCount = r.GetInt(6);
    row.ShardSize = r.GetInt(7);
    row.SegmentSize = r.GetInt(8);
    row.SourceCasBytes = r.GetInt64(9);
    row.PaddedDataBytes = r.GetInt64(10);
    row.RepairShardBytes = r.GetInt64(11);
    row.PaddingBytes = r.GetInt64(12);
    row.Status = r.GetText(13);
    row.CreatedAt = r.GetText(14);
    return row;
}

// Starts a set: all totals are 0, the status is building and completed_at is NULL until
// CompleteRdpRepairSet fills them in. The creation time is the verification time, as both columns
// take :verified. Returns the new row id, which the link, complete and delete calls need.
std::int64_t RepairDb::InsertRdpRepairSetBuilding(const RepairSnapshotRef& snapshot, const std::string& sourceFingerprint,
                                                  std::int64_t sourceChunkCount, std::int64_t sourceTotalBytes,
                                                  std::int64_t sourceCasPhysicalBytes, std::int64_t verifiedAtTicks,
                                                  const CancellationToken& token) const {
    // Decoded before a connection is opened, so a fingerprint that cannot be decoded fails without
    // touching the database.
    const auto fingerprint = RepairDbHashCodec::HexToBlob(sourceFingerprint, "sourceFingerprint");
    const std::string verifiedAt = ToDbTime(verifiedAtTicks);
    auto lease = Open(token);
    auto& connection = *lease;
    // A set is begun only where its groups can be linked and the set deleted again.
    RequireWhole(connection, kChangedThroughIndexes, token);
    auto insert = connection.Prepare(
        "INSERT INTO RepairSet (source_snapshot_id, space, source_fingerprint, source_chunk_count, source_total_bytes, "
        "source_cas_physical_bytes, repair_shard_bytes, padding_bytes, segment_padding_bytes, group_count, "
        "data_shard_count, parity_shard_count, virtual_zero_count, source_verified_at, source_state, strategy_id, "
        "algorithm_id, algorithm_version, status, created_at, completed_at) VALUES (:snapshot, :space, :fingerprint, "
        ":chunks, :total, :cas, 0, 0, 0, 0, 0, 0, 0, :verified, :state, :strategy, :algorithm, :version, :status, "
        ":verified, NULL);");
    insert.Bind(":snapshot", snapshot.SnapshotId)
        .Bind(":space", snapshot.Space)
        .BindBlob(":fingerprint", fingerprint)
        .Bind(":chunks", sourceChunkCount)
        .Bind(":total", sourceTotalBytes)
        .Bind(":cas", sourceCasPhysicalBytes)
        .Bind(":verified", verifiedAt)
        .Bind(":state", RepairDbValues::kSourceStateClean)
        .Bind(":strategy", RepairDbValues::kStrategyId)
        .Bind(":algorithm", RepairDbValues::kAlgorithmId)
        .Bind(":version", static_cast<std::int64_t>(RepairDbValues::kAlgorithmVersion))
        .Bind(":status", RepairDbValues::kStatusBuilding);
    // The last point at which a cancellation leaves no row behind: the insert runs outside an
    // explicit transaction and so commits by itself.
    token.ThrowIfCancellationRequested();
    insert.Run();
    return connection.LastInsertRowId();
}

// Stores a group with its members and shards in one transaction, without linking it to a set.
// Commit is reached only when every row went in, so other connections see the whole group or none
// of it.
std::int64_t RepairDb::InsertRdpGroupComplete(const RdpRepairPlanGroup& group, const std::vector<RepairPreparedShard>& shards,
                                              std::int64_t createdAtTicks, const CancellationToken& token) const {
    const auto key = RepairDbHashCodec::GroupKeyToBlob(group.GroupKey);
    auto lease = Open(token);
    auto& connection = *lease;
    RequireWhole(connection, kChangedThroughIndexes, token);
    // Immediate takes the write lock at the start. A competing writer then makes the call wait or
    // fail here and not halfway through the rows.
    SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
    const std::int64_t groupId = InsertGroupRows(connection, group, shards, createdAtTicks, token);
    transaction.Commit();
    return groupId;
}

// Needs a transaction opened by the caller and does not commit. The group row has to come first,
// as members and shards refer to its id.
std::int64_t RepairDb::InsertGroupRows(SqliteConnection& connection, const RdpRepairPlanGroup& group,
                                       const std::vector<RepairPreparedShard>& shards, std::int64_t createdAtTicks,
                                       const CancellationToken& token) {
    const auto key = RepairDbHashCodec::GroupKeyToBlob(group.GroupKey);
    auto insertGroup = connection.Prepare(
        "INSERT INTO RepairGroup (group_key, coding_kind, data_slot_count, parity_slot_count, actual_data_count, "
        "virtual_zero_count, shard_size, segment_size, source_cas_bytes, padded_data_bytes, repair_shard_bytes, "
        "padding_bytes, status, created_at) VALUES (:key, :kind, :slots, :parity, :actual, :zero, :shard, :segment, "
        ":cas, :padded, :repair, :padding, :status, :created);");
    insertGroup.BindBlob(":key", key)
        .Bind(":kind", group.CodingKind)
        .Bind(":slots", group.DataSlotCount)
        .Bind(":parity", group.ParitySlotCount)
        .Bind(":actual", group.ActualDataCount)
        .Bind(":zero", group.VirtualZeroCount)
        .Bind(":shard", group.ShardSize)
        .Bind(":segment", group.SegmentSize)
        .Bind(":cas", group.SourceCasBytes)
        .Bind(":padded", group.PaddedDataBytes)
        .Bind(":repair", group.RepairShardBytes)
        .Bind(":padding", group.PaddingBytes)
        .Bind(":status", RepairDbValues::kStatusBuilding)
        .Bind(":created", ToDbTime(createdAtTicks));
    insertGroup.Run();
    // Must be read before the member inserts below, because each insert on this connection
    // replaces the last row id.
    const std::int64_t groupId = connection.LastInsertRowId();

    auto insertMember = connection.Prepare(
        "INSERT INTO RepairGroupMember (group_id, member_index, chunk_hash, source_length, compressed_length, "
        "is_virtual_zero) VALUES (:group, :index, :hash, :source, :compressed, :zero);");
    for (const auto& member : group.Members) {
        token.ThrowIfCancellationRequested();
        insertMember.Reset();
        insertMember.Bind(":group", groupId).Bind(":index", member.MemberIndex);
        // NULL is bound explicitly: a reset in SQLite keeps the earlier bindings, so the previous
        // member's hash could otherwise end up in a slot that has no chunk.
        if (!member.ChunkHash || TextUtil::IsBlank(*member.ChunkHash)) {
            insertMember.BindNull(":hash");
        } else {
            insertMember.BindBlob(":hash", RepairDbHashCodec::HexToBlob(*member.ChunkHash, "ChunkHash"));
        }
        insertMember.Bind(":source", member.SourceLength)
            .Bind(":compressed", member.CompressedLength)
            .Bind(":zero", member.IsVirtualZero ? 1 : 0);
        insertMember.Run();
    }

    auto insertShard = connection.Prepare(
        "INSERT INTO RepairShard (group_id, shard_index, shard_hash, shard_length, status) "
        "VALUES (:group, :index, :hash, :length, :status);");
    for (const auto& shard : shards) {
        token.ThrowIfCancellationRequested();
        insertShard.Reset();
        insertShard.Bind(":group", groupId)
            .Bind(":index", shard.ShardIndex)
            .BindBlob(":hash", RepairDbHashCodec::HexToBlob(shard.ShardHash, "ShardHash"))
            .Bind(":length", shard.ShardLength)
            .Bind(":status", RepairDbValues::kStatusComplete);
        insertShard.Run();
    }

    // The group turns complete only after its last member and shard row. The building status above
    // is committed together with this update, so it never shows outside the transaction.
    auto complete = connection.Prepare("UPDATE RepairGroup SET status = :status WHERE id = :id;");
    complete.Bind(":status", RepairDbValues::kStatusComplete).Bind(":id", groupId);
    complete.Run();
    return groupId;
}

// Links one group that is already stored. The set link and its chunk rows commit together, so the
// set never names a group without the chunks it covers there.
void RepairDb::LinkRepairSetGroupWithChunks(std::int64_t repairSetId, std::int64_t groupId,
                                            const std::vector<RdpRepairPlanMember>& members,
                                            const CancellationToken& token) const {
    auto lease = Open(token);
    auto& connection = *lease;
    RequireWhole(connection, kChangedThroughIndexes, token);
    SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
    LinkGroupRows(connection, repairSetId, groupId, members, token);
    transaction.Commit();
}

// Stores a batch under a single commit: if any group fails, none of the batch is kept. New groups
// are inserted, reused ones only linked. The returned ids follow the order of groups, so for a
// reused group 12 followed by a new one stored as 31 the result is {12, 31}.
std::vector<std::int64_t> RepairDb::InsertAndLinkRdpGroups(std::int64_t repairSetId,
                                                           const std::vector<const RdpRepairPlanGroup*>& groups,
                                                           const std::vector<std::vector<RepairPreparedShard>>& shards,
                                                           std::int64_t createdAtTicks,
                                                           const CancellationToken& token) const {
    // The two lists are matched by position, so a reused group needs an entry too, though its
    // shards are not read.
    if (groups.size() != shards.size()) throw ArgumentError("Every group needs its list of shards.", "shards");
    auto lease = Open(token);
    auto& connection = *lease;
    RequireWhole(connection, kChangedThroughIndexes, token);
    SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
    std::vector<std::int64_t> ids;
    ids.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const RdpRepairPlanGroup& group = *groups[i];
        const std::int64_t groupId = group.Reused ? group.ExistingGroupId.value_or(0)
                                                  : InsertGroupRows(connection, group, shards[i], createdAtTicks, token);
        LinkGroupRows(connection, repairSetId, groupId, group.Members, token);
        ids.push_back(groupId);
    }
    transaction.Commit();
    return ids;
}

// Needs the caller's transaction. Linking a set and group again leaves the existing link alone,
// while a chunk row whose unique key is already taken is replaced, so the later link decides which
// group and member index a chunk points to.
void RepairDb::LinkGroupRows(SqliteConnection& connection, std::int64_t repairSetId, std::int64_t groupId,
                             const std::vector<RdpRepairPlanMember>& members, const CancellationToken& token) {
    auto link = connection.Prepare("INSERT OR IGNORE INTO RepairSetGroup (repair_set_id, group_id) VALUES (:set, :group);");
    link.Bind(":set", repairSetId).Bind(":group", groupId);
    link.Run();
    auto chunk = connection.Prepare(
        "INSERT OR REPLACE INTO RepairSetChunk (repair_set_id, chunk_hash, group_id, member_index) "
        "VALUES (:set, :hash, :group, :index);");
    for (const auto& member : members) {
        token.ThrowIfCancellationRequested();
        // Virtual zero slots and members without a hash stand for no stored chunk. They appear in
        // RepairGroupMember only, so FindRdpSetChunk never leads to one.
        if (member.IsVirtualZero || !member.ChunkHash || TextUtil::IsBlank(*member.ChunkHash)) continue;
        chunk.Reset();
        chunk.Bind(":set", repairSetId)
            .BindBlob(":hash", RepairDbHashCodec::HexToBlob(*member.ChunkHash, "ChunkHash"))
            .Bind(":group", groupId)
            .Bind(":index", member.MemberIndex);
        chunk.Run();
    }
}

// Ends the work on a set: writes the totals from the plan and turns the status to complete, in one
// update. From this commit on the Find methods can return the set, so it has to come after all its
// groups are linked.
void RepairDb::CompleteRdpRepairSet(std::int64_t repairSetId, const RdpRepairPlan& plan, std::int64_t completedAtTicks,
                                    const CancellationToken& token) const {
    auto lease = Open(token);
    auto& connection = *lease;
    // Everything the set names is durable once this commit is.
    connection.Execute("PRAGMA synchronous=FULL;");
    SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
    auto update = connection.Prepare(
        "UPDATE RepairSet SET repair_shard_bytes = :repair, padding_bytes = :padding, segment_padding_bytes = :segment, "
        "group_count = :groups, data_shard_count = :data, parity_shard_count = :parity, virtual_zero_count = :zero, "
        "status = :status, completed_at = :completed WHERE id = :id;");
    update.Bind(":repair", plan.RepairShardBytes)
        .Bind(":padding", plan.PaddingBytes)
        .Bind(":segment", plan.SegmentPaddingBytes)
        .Bind(":groups", plan.GroupCount)
        .Bind(":data", plan.DataShardCount)
        .Bind(":parity", plan.ParityShardCount)
        .Bind(":zero", plan.VirtualZeroCount)
        .Bind(":status", RepairDbValues::kStatusComplete)
        .Bind(":completed", ToDbTime(completedAtTicks))
        .Bind(":id", repairSetId);
    token.ThrowIfCancellationRequested();
    update.Run();
    transaction.Commit();
    // Only a kept connection goes on serving calls and needs its lighter setting back; one opened
    // for this call ends with the lease.
    if (m_kept) connection.Execute("PRAGMA synchronous=NORMAL;");
}

// Takes back what a prepare stored. It accepts no token, so the caller cannot cancel the cleanup
// halfway, and it asks for the metadata to be reset if no set is left.
RepairDeleteResult RepairDb::DeleteRepairPrepareArtifacts(std::int64_t repairSetId,
                                                          const std::vector<std::int64_t>& groupIds) const {
    return DeleteRepairSetsAndGroupsAtomic({repairSetId}, groupIds, true);
}

// The shared path of the list queries: lease, choose the source, bind, read everything. The lease
// lasts until the rows are copied out. The positions used by read must match the order of columns.
template <typename Row>
std::vector<Row> RepairDb::SelectRows(std::string_view table, Lookup lookup, const std::string& columns,
                                      const std::string& rest, const std::function<void(SqliteStatement&)>& bind,
                                      Row (*read)(const SqliteStatement&), const CancellationToken& token) const {
    auto lease = Open(token);
    auto query = (*lease).Prepare("SELECT " + columns + " FROM " + Source(*lease, table, lookup, token) + " " + rest);
    // A query without parameters passes nullptr, as ListAllRdpGroupIds does.
    if (bind) bind(query);
    return ReadAll<Row>(query, read, token);
}

// Like SelectRows but reads the first row only, and gives nullopt when there is none. Here bind is
// called unchecked, so one must be passed.
template <typename Row>
std::optional<Row> RepairDb::SelectRow(std::string_view table, Lookup lookup, const std::string& columns,
                                       const std::string& rest, const std::function<void(SqliteStatement&)>& bind,
                                       Row (*read)(const SqliteStatement&), const CancellationToken& token) const {
    auto lease = Open(token);
    auto query = (*lease).Prepare("SELECT " + columns + " FROM " + Source(*lease, table, lookup, token) + " " + rest);
    bind(query);
    if (!query.Step()) return std::nullopt;
    return read(query);
}

// The highest id wins, and sets still building are passed over: with complete sets 4 and 9 and a
// building set 11, the result is 9.
std::optional<RepairSetRow> RepairDb::FindLatestCompleteRepairSet(const std::string& space, const std::string& snapshotId,
                                                                  const CancellationToken& token) const {
    return SelectRow<RepairSetRow>(
        RepairSetTable::kName, Lookup::OwnRows, RepairSetColumns(),
        "WHERE space = :space AND source_snapshot_id = :snapshot AND status = :status ORDER BY id DESC LIMIT 1;",
        [&](SqliteStatement& q) {
            q.Bind(":space", space).Bind(":snapshot", snapshotId).Bind(":status", RepairDbValues::kStatusComplete);
        },
        &RepairDb::ReadRepairSetRow, token);
}

// Finds a set only if it was built from the same source by the algorithm and version in use now. A
// set of another algorithm version does not match, even with an equal fingerprint.
std::optional<RepairSetRow> RepairDb::FindCompleteRepairSetByFingerprint(const std::string& space,
                                                                         const std::string& snapshotId,
                                                                         const std::string& sourceFingerprint,
                                                                         const CancellationToken& token) const {
    const auto fingerprint = RepairDbHashCodec::HexToBlob(sourceFingerprint, "sourceFingerprint");
    return SelectRow<RepairSetRow>(
        RepairSetTable::kName, Lookup::OwnRows, RepairSetColumns(),
        "WHERE space = :space AND source_snapshot_id = :snapshot AND source_fingerprint = :fingerprint AND "
        "algorithm_id = :algorithm AND algorithm_version = :version AND status = :status ORDER BY id DESC LIMIT 1;",
        [&](SqliteStatement& q) {
            q.Bind(":space", space)
                .Bind(":snapshot", snapshotId)
                .BindBlob(":fingerprint", fingerprint)
                .Bind(":algorithm", RepairDbValues::kAlgorithmId)
                .Bind(":version", static_cast<std::int64_t>(RepairDbValues::kAlgorithmVersion))
                .Bind(":status", RepairDbValues::kStatusComplete);
        },
        &RepairDb::ReadRepairSetRow, token);
}

// A blank space lists the sets of all spaces. Sets still building are included, so a caller has to
// look at the status.
std::vector<RepairSetSummary> RepairDb::ListRepairSetSummaries(const std::string& space,
                                                               const CancellationToken& token) const {
    const bool all = TextUtil::IsBlank(space);
    return SelectRows<RepairSetSummary>(
        RepairSetTable::kName, Lookup::OwnRows, RepairSetColumns(),
        std::string(all ? "" : "WHERE space = :space ") + "ORDER BY space ASC, source_snapshot_id DESC, id ASC;",
        [&](SqliteStatement& q) {
            // Bound only when the WHERE clause is there, as the SQL for all spaces has no :space
            // parameter.
            if (!all) q.Bind(":space", space);
        },
        &RepairDb::ReadRepairSetRow, token);
}

std::vector<RepairGroupRdpRow> RepairDb::ListCompleteRdpGroups(const CancellationToken& token) const {
    return SelectRows<RepairGroupRdpRow>(
        "RepairGroup", Lookup::OwnRows, GroupColumns(), "WHERE status = :status ORDER BY id;",
        [](SqliteStatement& q) { q.Bind(":status", RepairDbValues::kStatusComplete); }, &RepairDb::ReadRdpGroupRow,
        token);
}

// Still a direct lookup despite NOT INDEXED: that rules out separate indexes, while SQLite finds a
// row by its integer primary key in the table itself.
std::optional<RepairGroupRdpRow> RepairDb::GetRdpGroupById(std::int64_t groupId, const CancellationToken& token) const {
    return SelectRow<RepairGroupRdpRow>("RepairGroup", Lookup::OwnRows, GroupColumns(), "WHERE id = :id LIMIT 1;",
                                        [&](SqliteStatement& q) { q.Bind(":id", groupId); }, &RepairDb::ReadRdpGroupRow,
                                        token);
}

// Uses the index because without it each group would cost a scan of the whole member table. The
// first call pays for the check of that table. Ordering by member_index returns the slots in
// coding order whatever order they were inserted in.
std::vector<RepairGroupMemberRow> RepairDb::ListRdpGroupMembers(std::int64_t groupId, const CancellationToken& token) const {
    return SelectRows<RepairGroupMemberRow>(
        "RepairGroupMember", Lookup::Indexes,
        "id, group_id, member_index, chunk_hash, source_length, compressed_length, is_virtual_zero",
        "WHERE group_id = :group ORDER BY member_index;", [&](SqliteStatement& q) { q.Bind(":group", groupId); },
        &ReadMemberRow, token);
}

std::vector<RepairShardRow> RepairDb::ListRepairShardsByGroup(std::int64_t groupId, const CancellationToken& token) const {
    return SelectRows<RepairShardRow>(
        "RepairShard", Lookup::Indexes, "id, group_id, shard_index, shard_hash, shard_length, status",
        "WHERE group_id = :group ORDER BY shard_index;", [&](SqliteStatement& q) { q.Bind(":group", groupId); },
        &ReadShardRow, token);
}

std::vector<RepairSetGroupRow> RepairDb::ListRepairSetGroups(std::int64_t repairSetId, const CancellationToken& token) const {
    return SelectRows<RepairSetGroupRow>(
        "RepairSetGroup", Lookup::Indexes, "repair_set_id, group_id", "WHERE repair_set_id = :set ORDER BY group_id;",
        [&](SqliteStatement& q) { q.Bind(":set", repairSetId); },
        [](const SqliteStatement& r) { return RepairSetGroupRow{r.GetInt64(0), r.GetInt64(1)}; }, token);
}

std::vector<RepairSetChunkRow> RepairDb::ListRepairSetChunks(std::int64_t repairSetId, const CancellationToken& token) const {
    // Read once per verification: one scan costs no more than checking the table would.
    return SelectRows<RepairSetChunkRow>(
        "RepairSetChunk", Lookup::OwnRows, std::string(kSetChunkColumns), "WHERE repair_set_id = :set ORDER BY chunk_hash;",
        [&](SqliteStatement& q) { q.Bind(":set", repairSetId); }, &ReadSetChunkRow, token);
}

// Gives the group and member index under which a set covers a chunk, or nullopt if the set has no
// row for that hash.
std::optional<RepairSetChunkRow> RepairDb::FindRdpSetChunk(std::int64_t repairSetId, const std::string& chunkHash,
                                                           const CancellationToken& token) const {
    const auto hash = RepairDbHashCodec::HexToBlob(chunkHash, "chunkHash");
    return SelectRow<RepairSetChunkRow>(
        "RepairSetChunk", Lookup::Indexes, std::string(kSetChunkColumns),
        "WHERE repair_set_id = :set AND chunk_hash = :hash LIMIT 1;",
        [&](SqliteStatement& q) { q.Bind(":set", repairSetId).BindBlob(":hash", hash); }, &ReadSetChunkRow, token);
}

// Returns every group, whatever its status and whether or not a set links to it.
std::vector<std::int64_t> RepairDb::ListAllRdpGroupIds(const CancellationToken& token) const {
    return SelectRows<std::int64_t>(
        "RepairGroup", Lookup::OwnRows, "id", "ORDER BY id;", nullptr,
        [](const SqliteStatement& r) { return r.GetInt64(0); }, token);
}

// Removes the given sets and then the given groups in one transaction. It does not itself look at
// whether a remaining set uses a group, so the caller has to pick groups that may go. Ids with no
// row are skipped without an error.
RepairDeleteResult RepairDb::DeleteRepairSetsAndGroupsAtomic(const std::vector<std::int64_t>& repairSetIds,
                                                             const std::vector<std::int64_t>& groupIds,
                                                             bool normalizeWhenEmpty, const CancellationToken& token) const {
    auto lease = Open(token);
    auto& connection = *lease;
    RequireWhole(connection, kChangedThroughIndexes, token);
    // Found out before the transaction, so that the check does not hold the write lock. Damage
    // here does not stop the call, unlike damage to the tables above.
    const bool setIndexesDamaged = TableProblem(connection, "RepairSet", token).has_value();
    SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
    // Sets are read from the table's own rows, so damaged indexes of it decided nothing; but a
    // delete keeps them up to date and stops at an entry it cannot find. Rebuilt from the rows,
    // they let the delete through.
    if (setIndexesDamaged) connection.Execute("REINDEX RepairSet;");
    RepairDeleteResult result;
    auto deleteSet = connection.Prepare("DELETE FROM RepairSet WHERE id = :id;");
    for (auto id : DistinctAscending(repairSetIds)) {
        deleteSet.Reset();
        deleteSet.Bind(":id", id);
        deleteSet.Run();
        // SQLite's change count covers the rows the statement deleted directly, not those removed
        // by cascades. For ids {5, 5, 8} with 8 already gone, the total is 1.
        result.DeletedSets += connection.Changes();
    }
    auto deleteGroup = connection.Prepare("DELETE FROM RepairGroup WHERE id = :id;");
    for (auto id : DistinctAscending(groupIds)) {
        deleteGroup.Reset();
        deleteGroup.Bind(":id", id);
        deleteGroup.Run();
        result.DeletedGroups += connection.Changes();
    }
    // Part of the same transaction, so the sets and what is left over after the last of them
    // disappear in one step. Rows removed here are not added to DeletedGroups.
    if (normalizeWhenEmpty) result.Normalized = NormalizeEmptyRepairMetadataInTransaction(connection);
    transaction.Commit();
    return result;
}

// Acts only when no set is left, and a set still building counts as one. It then clears every
// repair table, including the run log and groups the caller did not name. Must run inside the
// caller's transaction.
bool RepairDb::NormalizeEmptyRepairMetadataInTransaction(SqliteConnection& connection) {
    if (connection.QueryInt64("SELECT 1 FROM RepairSet NOT INDEXED LIMIT 1;").has_value()) return false;
    // Rows that refer to others go before the rows they refer to, so the foreign keys hold after
    // each statement. Removing the sqlite_sequence entries lets the ids start from 1 again.
    connection.Execute(
        "DELETE FROM RepairRunLog; DELETE FROM RepairSetChunk; DELETE FROM RepairSetGroup; DELETE FROM RepairShard; "
        "DELETE FROM RepairGroupMember; DELETE FROM RepairGroup; DELETE FROM RepairSet; "
        "DELETE FROM sqlite_sequence WHERE name IN ('RepairSet', 'RepairGroup', 'RepairGroupMember', 'RepairShard', "
        "'RepairRunLog');");
    return true;
}

// Writes all entries or none. The token is looked at only when the connection is leased; once the
// inserts begin they run to the end.
void RepairDb::InsertRunLogsAtomic(const std::vector<RepairRunLogEntry>& entries, const CancellationToken& token) const {
    if (entries.empty()) return;
    auto lease = Open(token);
    auto& connection = *lease;
    SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
    auto insert = connection.Prepare(
        "INSERT INTO RepairRunLog (repair_set_id, source_snapshot_id, source_chunk_hash, source_chunk_length, old_state, "
        "status, reason, repaired_at) VALUES (:set, :snapshot, :hash, :length, :old, :status, :reason, :at);");
    for (const auto& entry : entries) {
        insert.Reset();
        insert.Bind(":set", entry.RepairSetId)
            .Bind(":snapshot", entry.SourceSnapshotId)
            .BindBlob(":hash", RepairDbHashCodec::HexToBlob(entry.SourceChunkHash, "SourceChunkHash"))
            .Bind(":length", entry.SourceChunkLength)
            .Bind(":old", entry.OldState)
            .Bind(":status", entry.Status)
            .Bind(":at", ToDbTime(entry.RepairedAtTicks));
        // A missing and a blank reason are both stored as NULL, so readers have a single form of
        // "no reason" to handle.
        if (entry.Reason && !TextUtil::IsBlank(*entry.Reason)) {
            insert.Bind(":reason", *entry.Reason);
        } else {
            insert.BindNull(":reason");
        }
        insert.Run();
    }
    transaction.Commit();
}

} // namespace kavel
