#pragma once
// Helpers shared by the repair tests.

#include <cstdint>
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Cas/ZstdCodec.h"
#include "core/Features/Repair/CompressedCasObjectStore.h"
#include "core/Features/Repair/RawRepairShardStore.h"
#include "core/Features/Repair/RdpCodec.h"
#include "core/Features/Repair/RepairDbSchema.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {

// The message of the error call throws, or "(no error)".
template <typename F>
std::string MessageOfCall(F&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

inline std::span<const std::uint8_t> AsBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A chunk store in a folder of its own, with helpers to damage its files.
class RepairTestChunkStore {
public:
    explicit RepairTestChunkStore(const std::string& casRoot) : m_store(casRoot, 4) {}

    // Stores raw and returns its chunk id.
    std::string Put(const std::string& raw) { return m_store.StoreChunk(AsBytes(raw)).Ref.ChunkId; }
    // Replaces the chunk file of id with a valid frame of other bytes.
    void Overwrite(const std::string& id, const std::string& raw) {
        std::vector<std::uint8_t> frame;
        ZstdCodec::CompressFrame(AsBytes(raw), 4, frame);
        WriteFile(m_store.GetChunkPath(id), std::string(frame.begin(), frame.end()));
    }
    std::string PathOf(const std::string& id) const { return m_store.GetChunkPath(id); }

private:
    ZstdCasChunkStore m_store;
};

// An empty repair.db of the current schema at the workspace's repair path, and a connection to it
// for writing rows by hand.
inline SqliteConnection CreateRepairDbForTest(const std::string& workspaceRoot) {
    const std::string path = KavelPaths::GetRepairDbPath(workspaceRoot);
    RepairDbSchema::Ensure(path);
    auto db = SqliteConnection::Open(path, SqliteOpenMode::ReadWrite);
    db.Execute("PRAGMA foreign_keys=ON;");
    return db;
}

// The bytes a hexadecimal text denotes.
inline std::vector<std::uint8_t> HexBytes(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Inserts a RepairSet row (algorithm 1 unless given) and returns its id.
inline std::int64_t AddRepairSetForTest(SqliteConnection& db, const std::string& space, const std::string& snapshotId,
                                        const std::string& status = "complete", int algorithmVersion = 1) {
    auto s = db.Prepare(
        "INSERT INTO RepairSet(source_snapshot_id, space, source_fingerprint, source_chunk_count, source_total_bytes,"
        " source_cas_physical_bytes, source_verified_at, source_state, strategy_id, algorithm_id, algorithm_version,"
        " status, created_at) VALUES($id, $space, randomblob(32), 0, 0, 0, 't', 'clean', 'snapshot_local_repair_v1',"
        " 'snapshot_local_rdp_repair_v1', $version, $status, 't');");
    s.Bind("$id", snapshotId).Bind("$space", space).Bind("$version", algorithmVersion).Bind("$status", status);
    s.Run();
    return db.LastInsertRowId();
}

// Protects the chunk files of chunkIds (in the workspace's chunk store) with one group of kind,
// virtual zero members filling the free slots: encodes parity over the compressed files, stores
// the shards and writes the group's rows; links it to setId (with chunk rows) unless setId is 0.
// Returns the group id.
inline std::int64_t AddProtectedGroupForTest(const std::string& root, SqliteConnection& db, std::int64_t setId,
                                             const std::vector<std::string>& chunkIds,
                                             const std::vector<std::int32_t>& rawLengths,
                                             const RdpVariant& variant = RdpVariant::Rdp4_2) {
    CompressedCasObjectStore objects(root);
    std::vector<RdpShard> data(static_cast<std::size_t>(variant.DataShardCount));
    std::int64_t longest = 0;
    for (std::size_t i = 0; i < chunkIds.size(); ++i) {
        data[i] = objects.LoadCompressedObject(chunkIds[i]);
        longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(data[i].size()));
    }
    const RdpLayout layout = RdpLayout::Create(variant, longest);
    const auto parity = RdpCodec(variant).Encode(data, layout);
    RawRepairShardStore shards(root);
    static int keyCounter = 0;
    auto group = db.Prepare(
        "INSERT INTO RepairGroup(group_key, coding_kind, data_slot_count, parity_slot_count, actual_data_count,"
        " virtual_zero_count, shard_size, segment_size, source_cas_bytes, padded_data_bytes, repair_shard_bytes,"
        " padding_bytes, status, created_at) VALUES($key, $kind, $data, 2, $actual, $zero, $shard, $segment, 0, 0, 0,"
        " 0, 'complete', 't');");
    group.Bind("$key", "key-" + std::to_string(++keyCounter))
        .Bind("$kind", std::string(variant.Kind))
        .Bind("$data", variant.DataShardCount)
        .Bind("$actual", static_cast<int>(chunkIds.size()))
        .Bind("$zero", variant.DataShardCount - static_cast<int>(chunkIds.size()))
        .Bind("$shard", layout.ShardSize)
        .Bind("$segment", layout.SegmentSize);
    group.Run();
    const std::int64_t groupId = db.LastInsertRowId();
    for (int i = 0; i < variant.DataShardCount; ++i) {
        const bool real = i < static_cast<int>(chunkIds.size());
        auto member = db.Prepare(
            "INSERT INTO RepairGroupMember(group_id, member_index, chunk_hash, source_length, compressed_length,"
            " is_virtual_zero) VALUES($g, $i, $hash, $raw, $compressed, $zero);");
        member.Bind("$g", groupId).Bind("$i", i).Bind("$zero", real ? 0 : 1)
            .Bind("$raw", real ? rawLengths[i] : 0)
            .Bind("$compressed", static_cast<std::int64_t>(data[i].size()));
        if (real) member.BindBlob("$hash", HexBytes(chunkIds[i]));
        member.Run();
        if (real && setId != 0) {
            auto link = db.Prepare("INSERT INTO RepairSetChunk VALUES($s, $hash, $g, $i);");
            link.Bind("$s", setId).BindBlob("$hash", HexBytes(chunkIds[i])).Bind("$g", groupId).Bind("$i", i);
            link.Run();
        }
    }
    for (int i = 0; i < 2; ++i) {
        const auto stored = shards.StoreShard(parity[i]);
        auto row = db.Prepare("INSERT INTO RepairShard(group_id, shard_index, shard_hash, shard_length, status)"
                              " VALUES($g, $i, $hash, $length, 'complete');");
        row.Bind("$g", groupId).Bind("$i", i).BindBlob("$hash", HexBytes(stored.ShardHash)).Bind("$length", stored.Length);
        row.Run();
    }
    shards.SyncCreatedEntries();
    if (setId != 0) {
        auto link = db.Prepare("INSERT OR IGNORE INTO RepairSetGroup VALUES($s, $g);");
        link.Bind("$s", setId).Bind("$g", groupId);
        link.Run();
    }
    return groupId;
}

} // namespace kavel::test
