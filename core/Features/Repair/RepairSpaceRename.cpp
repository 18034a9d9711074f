/*
 * Moves the repair sets of a space to a new name inside repair.db. RenameSpace opens the database,
 * checks its tables, reads the affected sets, then updates each set's space and, where its chunk
 * rows are whole, its fingerprint. The check, reads and updates share one transaction, so a
 * failure before the commit leaves the old name and old fingerprints together. RequireTablesWhole
 * runs the check alone, with the caller's token.
 */
#include "core/Features/Repair/RepairSpaceRename.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Repair/RepairDbSchema.h"
#include "core/Features/Repair/RepairSourceFingerprint.h"

namespace kavel {

namespace {

constexpr std::int64_t kRepairDbVersion = 1;  // stored on disk: user_version of repair.db

// What is remembered of a RepairSet row between the select and the updates; SourceChunkCount is
// the count that LoadSource must reach.
struct SetToMove {
    std::int64_t Id = 0;
    std::string SnapshotId;
    std::int64_t SourceChunkCount = 0;
};

// The set's chunks as the fingerprint names them; nothing when the rows no longer cover the
// source (a set whose prepare never completed), which then keeps its fingerprint.
std::optional<RepairSourceChunkSet> LoadSource(SqliteConnection& connection, const SetToMove& set,
                                               const std::string& space) {
    // The inner join drops a chunk row whose group member is gone, so such a loss shows up as a
    // short count below.
    auto statement = connection.Prepare(
        "SELECT c.chunk_hash, m.source_length FROM RepairSetChunk c "
        "JOIN RepairGroupMember m ON m.group_id = c.group_id AND m.member_index = c.member_index "
        "WHERE c.repair_set_id = $id ORDER BY c.chunk_hash;");
    statement.Bind("$id", set.Id);
    RepairSourceChunkSet source;
    source.Snapshot.Space = space;
    source.Snapshot.SnapshotId = set.SnapshotId;
    while (statement.Step()) {
        RepairSourceChunk chunk;
        // Ids are stored as blobs, but the fingerprint hashes their text, which must be in upper
        // case to match.
        chunk.SourceChunkHash = TextUtil::ToUpperAscii(TextUtil::ToHexLower(statement.GetBlobView(0)));
        chunk.SourceChunkLength = static_cast<std::int32_t>(statement.GetInt64(1));
        source.Chunks.push_back(std::move(chunk));
    }
    // With a stored count of 3 and only 2 joined rows, a fingerprint would describe a source that
    // never existed.
    if (static_cast<std::int64_t>(source.Chunks.size()) != set.SourceChunkCount) return std::nullopt;
    return source;
}

// Expects an even number of valid hexadecimal digits and checks nothing. "4F" gives 4 * 16 + 15 =
// 79; setting bit 0x20 makes 'F' and 'f' alike.
std::vector<std::uint8_t> HexToBytes(const std::string& hex) {
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
    }
    return bytes;
}

// The workspace's repair.db, opened read-write (a read-only connection would leave its log files
// behind); nothing without one, or for one of another schema version, which a rename leaves alone.
std::optional<SqliteConnection> OpenCurrentRepairDb(const std::string& workspaceRoot) {
    const std::string path = KavelPaths::GetRepairDbPath(workspaceRoot);
    if (!posix::Lstat(path)) return std::nullopt;
    auto connection = SqliteConnection::Open(path, SqliteOpenMode::ReadWrite);
    // SQLite keeps this setting per connection and ignores a change inside a transaction, so it is
    // made before one begins.
    connection.Execute("PRAGMA foreign_keys=ON;");
    if (connection.QueryInt64("PRAGMA user_version;").value_or(0) != kRepairDbVersion) return std::nullopt;
    return connection;
}

} // namespace

std::int64_t RepairSpaceRename::RenameSpace(const std::string& workspaceRoot, const std::string& oldName,
                                            const std::string& newName) {
    auto opened = OpenCurrentRepairDb(workspaceRoot);
    if (!opened) return 0;
    SqliteConnection& connection = *opened;

    // Immediate takes the write lock at once, so no other writer can change the rows between the
    // check and the updates.
    SqliteTransaction transaction(connection, SqliteTransactionKind::Immediate);
    // Not cancelled half-way: the rename's steps test the token only between them.
    RepairDbSchema::RequireTablesWhole(connection, {});
    std::vector<SetToMove> sets;
    {
        // The rows are collected first and the statement ends with this block, because the updates
        // change the very column it filters on.
        auto statement = connection.Prepare(
            "SELECT id, source_snapshot_id, source_chunk_count FROM RepairSet WHERE space = $old ORDER BY id;");
        statement.Bind("$old", oldName);
        while (statement.Step()) sets.push_back({statement.GetInt64(0), statement.GetText(1), statement.GetInt64(2)});
    }
    auto moveSpace = connection.Prepare("UPDATE RepairSet SET space = $new WHERE id = $id;");
    auto setFingerprint = connection.Prepare("UPDATE RepairSet SET source_fingerprint = $fingerprint WHERE id = $id;");
    for (const auto& set : sets) {
        moveSpace.Bind("$new", newName).Bind("$id", set.Id);
        moveSpace.Run();
        moveSpace.Reset();
        // A set without a whole source still moves to the new name and still counts in the
        // returned number.
        if (auto source = LoadSource(connection, set, newName)) {
            setFingerprint.BindBlob("$fingerprint", HexToBytes(RepairSourceFingerprint::Compute(*source)))
                .Bind("$id", set.Id);
            setFingerprint.Run();
            setFingerprint.Reset();
        }
    }
    transaction.Commit();
    return static_cast<std::int64_t>(sets.size());
}

void RepairSpaceRename::RequireTablesWhole(const std::string& workspaceRoot, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    if (auto connection = OpenCurrentRepairDb(workspaceRoot)) RepairDbSchema::RequireTablesWhole(*connection, token);
}

} // namespace kavel
