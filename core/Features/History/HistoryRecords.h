#pragma once
// The records the snapshot history gives out. Times are UTC .NET ticks (100 ns since 0001-01-01).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavel {

// One snapshot of a listing.
struct HistoryItem {
    std::int32_t Index = 0;                   // the "@N" that names it in its space, 0 = newest
    std::string Space;                        // the space of the manifest row
    std::string SnapshotId;
    std::optional<std::int64_t> CreatedUtc;   // from the id, else the row, else the folder
    std::optional<std::string> Mode;          // "logical", "physical" or nothing
    std::optional<std::string> Version;       // nothing when blank
    std::string RootPath;                     // absolute .kavel/snapshots/<space>/<id>
    std::optional<std::string> ManifestPath;  // manifest.db when it exists
    std::optional<std::int64_t> Files;
    std::optional<std::int64_t> Bytes;
    bool operator==(const HistoryItem&) const = default;
};

struct HistoryListResult {
    std::string Space;  // the effective space, or "*" for every space
    std::vector<HistoryItem> Items;
    bool operator==(const HistoryListResult&) const = default;
};

struct HistoryShowResult {
    std::string Space;
    std::string SnapshotId;
    std::optional<std::int64_t> CreatedUtc;
    std::optional<std::string> Mode;
    std::optional<std::string> Version;
    std::string RootPath;
    std::optional<std::string> ManifestPath;
    std::optional<std::int64_t> Files;
    std::optional<std::int64_t> Bytes;
    std::optional<std::string> Notes;  // always nothing
    bool operator==(const HistoryShowResult&) const = default;
};

struct HistoryResolveResult {
    std::string Space;
    std::string SnapshotId;
    std::string RootPath;
    std::optional<std::string> ManifestPath;
    bool operator==(const HistoryResolveResult&) const = default;
};

} // namespace kavel
