#pragma once
// The snapshot records the manifest reader gives out: resolution results, single rows read by seq
// and list rows. Values that an older database cannot provide are filled in or left absent as each
// record's comment says.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"

namespace kavel {

// A resolved snapshot: its seq and id.
struct ManifestSnapshotRef {
    std::int64_t Seq = 0;
    std::string SnapshotId;
    bool operator==(const ManifestSnapshotRef&) const = default;
};

// Every column of a snapshots row. Columns an older database lacks read as: Version and
// SnapshotRootRel empty, IsWindows false, CaseSensitive true, Status 1, RootTreeHash absent, counts 0.
struct ManifestSnapshotBaseRow {
    std::int64_t Seq = 0;
    std::string Space;
    std::string SnapshotId;
    std::string Version;
    std::string SnapshotRootRel;
    bool IsWindows = false;
    bool CaseSensitive = true;
    std::int32_t Status = static_cast<std::int32_t>(ManifestSnapshotStatus::Complete);
    std::optional<std::string> RootTreeHash;
    std::int64_t FileCount = 0;
    std::int64_t DirCount = 0;
    std::int64_t SymlinkCount = 0;
    std::int64_t TotalBytes = 0;
    bool operator==(const ManifestSnapshotBaseRow&) const = default;
};

// Every column of a snapshots row of the current schema: the base row, the creation time and the
// tripwire of the contents first seen in the snapshot (ManifestDbTripwire.h). Read where every
// column must be there: a database that lacks one fails the read.
struct ManifestSnapshotRecord : ManifestSnapshotBaseRow {
    std::int64_t CreatedUtcTicks = 0;
    std::optional<std::string> NewFileContentHashAlg;
    std::optional<std::string> NewFileContentHash;
    std::int64_t NewFileContentCount = 0;
    std::int64_t NewFileContentBytes = 0;
    bool operator==(const ManifestSnapshotRecord&) const = default;
};

// A completed snapshot's root tree, as garbage collection marks from it.
struct ManifestSnapshotRoot {
    std::int64_t Seq = 0;
    std::string RootTreeHash;
    bool CaseSensitive = true;  // how the names of its trees are checked
    bool operator==(const ManifestSnapshotRoot&) const = default;
};

// The deleted snapshots that keep a root tree: how many, and their lowest and highest seq (0 when
// there are none).
struct ManifestDeletedSnapshotStats {
    std::int64_t Count = 0;
    std::int64_t MinSeq = 0;
    std::int64_t MaxSeq = 0;
    bool operator==(const ManifestDeletedSnapshotStats&) const = default;
};

// The header used by history, validate and fuse. Missing columns: Version and SnapshotRootRel
// empty, IsWindows true, the optional values absent.
struct ManifestSnapshotHeader {
    std::int64_t Seq = 0;
    std::string Space;
    std::string SnapshotId;
    std::string Version;
    std::string SnapshotRootRel;
    bool IsWindows = true;
    std::optional<std::int32_t> Status;
    std::optional<std::int64_t> FileCount;
    std::optional<std::int64_t> SymlinkCount;
    std::optional<std::int64_t> TotalBytes;
    bool operator==(const ManifestSnapshotHeader&) const = default;
};

// Identity and flags. Missing columns: IsWindows true, Status absent.
struct ManifestSnapshotMeta {
    std::int64_t Seq = 0;
    std::string Space;
    std::string SnapshotId;
    bool IsWindows = true;
    std::optional<std::int32_t> Status;
    bool operator==(const ManifestSnapshotMeta&) const = default;
};

// What a tree walk needs. Reading it fails on a database without is_windows, case_sensitive or
// root_tree_hash and on a row without a root tree hash; Status is absent without a status column.
struct ManifestSnapshotTreeMeta {
    std::int64_t Seq = 0;
    std::string Space;
    std::string SnapshotId;
    bool IsWindows = false;
    bool CaseSensitive = true;
    std::optional<std::int32_t> Status;
    std::string RootTreeHash;
    bool operator==(const ManifestSnapshotTreeMeta&) const = default;
};

// One row of a snapshot list. Missing columns: Version and SnapshotRootRel empty, IsWindows true,
// the optional values absent.
struct ManifestSnapshotLiteRow {
    std::int64_t Seq = 0;
    std::string Space;
    std::string SnapshotId;
    std::string Version;
    std::string SnapshotRootRel;
    bool IsWindows = true;
    std::optional<std::int64_t> CreatedUtcTicks;
    std::optional<std::int32_t> Status;
    std::optional<std::int64_t> FileCount;
    std::optional<std::int64_t> TotalBytes;
    bool operator==(const ManifestSnapshotLiteRow&) const = default;
};

} // namespace kavel
