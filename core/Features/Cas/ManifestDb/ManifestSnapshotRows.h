#pragma once
// The snapshot records the manifest reader gives out: resolution results, single rows read by seq
// and list rows. Values that an older database cannot provide are filled in or left absent as each
// record's comment says.

#include <cstdint>
#include <optional>
#include <string>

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
    std::int32_t Status = 1;
    std::optional<std::string> RootTreeHash;
    std::int64_t FileCount = 0;
    std::int64_t DirCount = 0;
    std::int64_t SymlinkCount = 0;
    std::int64_t TotalBytes = 0;
    bool operator==(const ManifestSnapshotBaseRow&) const = default;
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
