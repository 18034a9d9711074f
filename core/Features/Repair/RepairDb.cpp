#include "core/Features/Repair/RepairDb.h"

#include <algorithm>
#include <set>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/TextUtil.h"
#include "core/Features/Cas/FileMetaTimeText.h"

namespace kavel {

namespace {

constexpr std::int64_t kSchemaVersion = 1;  // stored on disk: user_version

constexpr const char* kSetColumns =
    "id, source_snapshot_id, space, source_fingerprint, source_chunk_count, source_total_bytes, "
    "source_cas_physical_bytes, repair_shard_bytes, padding_bytes, segment_padding_bytes, group_count, "
    "data_shard_count, parity_shard_count, virtual_zero_count, source_verified_at, source_state, strategy_id, "
    "algorithm_id, algorithm_version, status, created_at, completed_at";

constexpr const char* kGroupColumns =
    "id, group_key, coding_kind, data_slot_count, parity_slot_count, actual_data_count, virtual_zero_count, "
    "shard_size, segment_size, source_cas_bytes, padded_data_bytes, repair_shard_bytes, padding_bytes, status, "
    "created_at";

std::string BlobToHex(const SqliteStatement& statement, int column) {
    return TextUtil::ToUpperAscii(TextUtil::ToHexLower(statement.GetBlobView(column)));
}

int HexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::uint8_t> HexToBlob(const std::string& hex, const std::string& paramName) {
    if (TextUtil::IsBlank(hex)) throw ArgumentError("Hash must not be null or empty.", paramName);
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    bool valid = hex.size() % 2 == 0;
    for (std::size_t i = 0; valid && i < bytes.size(); ++i) {
        const int high = HexDigit(hex[2 * i]);
        const int low = HexDigit(hex[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        if (valid) bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    if (!valid) throw ArgumentError("Hash must be hex: " + paramName, paramName);
    return bytes;
}

RepairSetRow ReadRepairSetRow(const SqliteStatement& s) {
    RepairSetRow row;
    row.Id = s.GetInt64(0);
    row.SourceSnapshotId = s.GetText(1);
    row.Space = s.GetText(2);
    row.SourceFingerprint = BlobToHex(s, 3);
    row.SourceChunkCount = s.GetInt64(4);
    row.SourceTotalBytes = s.GetInt64(5);
    row.SourceCasPhysicalBytes = s.GetInt64(6);
    row.RepairShardBytes = s.GetInt64(7);
    row.PaddingBytes = s.GetInt64(8);
    row.SegmentPaddingBytes = s.GetInt64(9);
    row.GroupCount = s.GetInt64(10);
    row.DataShardCount = s.GetInt64(11);
    row.ParityShardCount = s.GetInt64(12);
    row.VirtualZeroCount = s.GetInt64(13);
    row.SourceVerifiedAt = s.GetText(14);
    row.SourceState = s.GetText(15);
    row.StrategyId = s.GetText(16);
    row.AlgorithmId = s.GetText(17);
    row.AlgorithmVersion = s.GetInt(18);
    row.Status = s.GetText(19);
    row.CreatedAt = s.GetText(20);
    row.CompletedAt = s.GetTextOrNull(21);
    return row;
}

RepairGroupRdpRow ReadRdpGroupRow(const SqliteStatement& s) {
    RepairGroupRdpRow row;
    row.Id = s.GetInt64(0);
    row.GroupKey = BlobToHex(s, 1);
    row.CodingKind = s.GetText(2);
    row.DataSlotCount = s.GetInt(3);
    row.ParitySlotCount = s.GetInt(4);
    row.ActualDataCount = s.GetInt(5);
    row.VirtualZeroCount = s.GetInt(6);
    row.ShardSize = s.GetInt(7);
    row.SegmentSize = s.GetInt(8);
    row.SourceCasBytes = s.GetInt64(9);
    row.PaddedDataBytes = s.GetInt64(10);
    row.RepairShardBytes = s.GetInt64(11);
    row.PaddingBytes = s.GetInt64(12);
    row.Status = s.GetText(13);
    row.CreatedAt = s.GetText(14);
    return row;
}

std::vector<std::int64_t> DistinctAscending(const std::vector<std::int64_t>& ids) {
    std::set<std::int64_t> distinct(ids.begin(), ids.end());
    return {distinct.begin(), distinct.end()};
}

// Empties every table and restarts the ids when no set is left; says whether it did.
bool NormalizeEmptyRepairMetadataInTransaction(SqliteConnection& connection) {
    if (connection.QueryInt64("SELECT 1 FROM RepairSet LIMIT 1;")) return false;
    connection.Execute(
        "DELETE FROM RepairRunLog; DELETE FROM RepairSetChunk; DELETE FROM RepairSetGroup; DELETE FROM RepairShard; "
        "DELETE FROM RepairGroupMember; DELETE FROM RepairGroup; DELETE FROM RepairSet; "
        "DELETE FROM sqlite_sequence WHERE name IN ('RepairSet', 'RepairGroup', 'RepairGroupMember', 'RepairShard', "
        "'RepairRunLog');");
    return true;
}

} // namespace

RepairDb::RepairDb(std::string_view workspaceRoot, RepairDbOpenMode openMode) {
    if (TextUtil::IsBlank(workspaceRoot)) {
        throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot");
    }
    switch (openMode) {
        case RepairDbOpenMode::ReadWriteCreate: m_mode = SqliteOpenMode::ReadWriteCreate; break;
        case RepairDbOpenMode::ReadWrite: m_mode = SqliteOpenMode::ReadWrite; break;
        case RepairDbOpenMode::ReadOnly: m_mode = SqliteOpenMode::ReadOnly; break;
        default: throw ArgumentOutOfRangeError("openMode");
    }
    m_path = KavelPaths::GetRepairDbPath(workspaceRoot);
    if (openMode == RepairDbOpenMode::ReadWriteCreate) return;
    if (!posix::Lstat(m_path)) throw FileNotFoundError("Repair DB not found.");
    bool current = false;
    try {
        auto connection = SqliteConnection::Open(m_path, SqliteOpenMode::ReadOnly);
        current = connection.QueryInt64("PRAGMA user_version;").value_or(0) == kSchemaVersion;
    } catch (const SqliteError&) {
        current = false;
    }
    if (!current) throw InvalidDataError("Repair DB schema version is not supported: " + m_path);
}

bool RepairDb::Exists(std::string_view workspaceRoot) {
    if (TextUtil::IsBlank(workspaceRoot)) {
        throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot");
    }
    return posix::Lstat(KavelPaths::GetRepairDbPath(workspaceRoot)).has_value();
}

std::string RepairDb::ToDbTime(std::int64_t utcTicks) { return FileMetaTimeText::Format(utcTicks); }

SqliteConnection RepairDb::Open(const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    auto connection = SqliteConnection::Open(m_path, m_mode);
    connection.SetBusyTimeout(30000);
    connection.Execute("PRAGMA foreign_keys=ON;");
    return connection;
}

std::optional<RepairSetRow> RepairDb::FindLatestCompleteRepairSet(const std::string& space,
                                                                  const std::string& snapshotId,
                                                                  const CancellationToken& token) const {
    auto connection = Open(token);
    auto s = connection.Prepare(std::string("SELECT ") + kSetColumns +
                                " FROM RepairSet WHERE space = $space AND source_snapshot_id = $snapshot"
                                " AND status = 'complete' ORDER BY id DESC LIMIT 1;");
    s.Bind("$space", space).Bind("$snapshot", snapshotId);
    if (!s.Step()) return std::nullopt;
    return ReadRepairSetRow(s);
}

std::vector<RepairSetSummary> RepairDb::ListRepairSetSummaries(const std::string& space,
                                                               const CancellationToken& token) const {
    auto connection = Open(token);
    const bool all = TextUtil::IsBlank(space);
    auto s = connection.Prepare(std::string("SELECT ") + kSetColumns + " FROM RepairSet" +
                                (all ? "" : " WHERE space = $space") +
                                " ORDER BY space ASC, source_snapshot_id DESC, id ASC;");
    if (!all) s.Bind("$space", space);
    std::vector<RepairSetSummary> rows;
    while (s.Step()) rows.push_back(ReadRepairSetRow(s));
    return rows;
}

std::optional<RepairGroupRdpRow> RepairDb::GetRdpGroupById(std::int64_t groupId, const CancellationToken& token) const {
    auto connection = Open(token);
    auto s = connection.Prepare(std::string("SELECT ") + kGroupColumns + " FROM RepairGroup WHERE id = $id LIMIT 1;");
    s.Bind("$id", groupId);
    if (!s.Step()) return std::nullopt;
    return ReadRdpGroupRow(s);
}

std::vector<RepairGroupMemberRow> RepairDb::ListRdpGroupMembers(std::int64_t groupId,
                                                                const CancellationToken& token) const {
    auto connection = Open(token);
    auto s = connection.Prepare(
        "SELECT id, group_id, member_index, chunk_hash, source_length, compressed_length, is_virtual_zero "
        "FROM RepairGroupMember WHERE group_id = $id ORDER BY member_index ASC;");
    s.Bind("$id", groupId);
    std::vector<RepairGroupMemberRow> rows;
    while (s.Step()) {
        RepairGroupMemberRow row;
        row.Id = s.GetInt64(0);
        row.GroupId = s.GetInt64(1);
        row.MemberIndex = s.GetInt(2);
        if (!s.IsNull(3)) row.ChunkHash = BlobToHex(s, 3);
        row.SourceLength = s.GetInt(4);
        row.CompressedLength = s.GetInt64(5);
        row.IsVirtualZero = s.GetInt64(6) != 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<RepairShardRow> RepairDb::ListRepairShardsByGroup(std::int64_t groupId,
                                                              const CancellationToken& token) const {
    auto connection = Open(token);
    auto s = connection.Prepare(
        "SELECT id, group_id, shard_index, shard_hash, shard_length, status FROM RepairShard "
        "WHERE group_id = $id ORDER BY shard_index ASC;");
    s.Bind("$id", groupId);
    std::vector<RepairShardRow> rows;
    while (s.Step()) {
        rows.push_back({s.GetInt64(0), s.GetInt64(1), s.GetInt(2), BlobToHex(s, 3), s.GetInt64(4), s.GetText(5)});
    }
    return rows;
}

std::vector<RepairSetGroupRow> RepairDb::ListRepairSetGroups(std::int64_t repairSetId,
                                                             const CancellationToken& token) const {
    auto connection = Open(token);
    auto s = connection.Prepare(
        "SELECT repair_set_id, group_id FROM RepairSetGroup WHERE repair_set_id = $id ORDER BY group_id ASC;");
    s.Bind("$id", repairSetId);
    std::vector<RepairSetGroupRow> rows;
    while (s.Step()) rows.push_back({s.GetInt64(0), s.GetInt64(1)});
    return rows;
}

std::optional<RepairSetChunkRow> RepairDb::FindRdpSetChunk(std::int64_t repairSetId, const std::string& chunkHash,
                                                           const CancellationToken& token) const {
    const auto blob = HexToBlob(chunkHash, "chunkHash");
    auto connection = Open(token);
    auto s = connection.Prepare(
        "SELECT repair_set_id, chunk_hash, group_id, member_index FROM RepairSetChunk "
        "WHERE repair_set_id = $id AND chunk_hash = $hash LIMIT 1;");
    s.Bind("$id", repairSetId).BindBlob("$hash", blob);
    if (!s.Step()) return std::nullopt;
    return RepairSetChunkRow{s.GetInt64(0), BlobToHex(s, 1), s.GetInt64(2), s.GetInt(3)};
}

std::vector<std::int64_t> RepairDb::ListAllRdpGroupIds(const CancellationToken& token) const {
    auto connection = Open(token);
    auto s = connection.Prepare("SELECT id FROM RepairGroup ORDER BY id ASC;");
    std::vector<std::int64_t> ids;
    while (s.Step()) ids.push_back(s.GetInt64(0));
    return ids;
}

RepairDeleteResult RepairDb::DeleteRepairSetsAndGroupsAtomic(const std::vector<std::int64_t>& repairSetIds,
                                                               const std::vector<std::int64_t>& groupIds,
                                                               bool normalizeWhenEmpty,
                                                               const CancellationToken& token) const {
    auto connection = Open(token);
    SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
    RepairDeleteResult result;
    {
        auto s = connection.Prepare("DELETE FROM RepairSet WHERE id = $id;");
        for (std::int64_t id : DistinctAscending(repairSetIds)) {
            s.Bind("$id", id);
            s.Run();
            result.DeletedSets += connection.Changes();
            s.Reset();
        }
    }
    {
        auto s = connection.Prepare("DELETE FROM RepairGroup WHERE id = $id;");
        for (std::int64_t id : DistinctAscending(groupIds)) {
            s.Bind("$id", id);
            s.Run();
            result.DeletedGroups += connection.Changes();
            s.Reset();
        }
    }
    if (normalizeWhenEmpty) result.Normalized = NormalizeEmptyRepairMetadataInTransaction(connection);
    transaction.Commit();
    return result;
}

void RepairDb::InsertRunLogsAtomic(const std::vector<RepairRunLogEntry>& entries,
                                   const CancellationToken& token) const {
    if (entries.empty()) return;
    auto connection = Open(token);
    SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
    auto s = connection.Prepare(
        "INSERT INTO RepairRunLog(repair_set_id, source_snapshot_id, source_chunk_hash, source_chunk_length, "
        "old_state, status, reason, repaired_at) VALUES($set, $snapshot, $hash, $length, $old, $status, $reason, "
        "$at);");
    for (const auto& entry : entries) {
        s.Bind("$set", entry.RepairSetId)
            .Bind("$snapshot", entry.SourceSnapshotId)
            .BindBlob("$hash", HexToBlob(entry.SourceChunkHash, "SourceChunkHash"))
            .Bind("$length", static_cast<std::int64_t>(entry.SourceChunkLength))
            .Bind("$old", entry.OldState)
            .Bind("$status", entry.Status)
            .Bind("$at", ToDbTime(entry.RepairedAtTicks));
        if (entry.Reason && !TextUtil::IsBlank(*entry.Reason)) {
            s.Bind("$reason", *entry.Reason);
        } else {
            s.BindNull("$reason");
        }
        s.Run();
        s.Reset();
    }
    transaction.Commit();
}

} // namespace kavel
