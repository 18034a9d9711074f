#pragma once
// One resolved side of a single-file comparison: the working folder or one snapshot of a space.

#include <cstdint>
#include <optional>
#include <string>

namespace kavel {

enum class DiffVariantRefKind : std::int32_t {
    Snapshot = 0,
    WorkingFolder = 1,
};

struct DiffVariantRef {
    DiffVariantRefKind Kind = DiffVariantRefKind::WorkingFolder;
    std::string Token;                          // the side exactly as the caller passed it
    std::string Display;                        // the token for a snapshot, "." for the working folder
    std::optional<std::string> ManifestDbPath;  // full path of manifest.db (snapshot only)
    std::int64_t SnapshotSeq = 0;               // the snapshot row's seq (0 for the working folder)
    std::optional<std::string> SnapshotId;      // the id the lookup found (snapshot only)
    bool IsWindowsSnapshot = false;             // the snapshot's Windows flag
    bool CaseSensitive = true;                  // the snapshot's case rule; the working folder is case-sensitive
    bool HasTree = false;                       // the snapshot has a non-blank root tree hash

    bool operator==(const DiffVariantRef&) const = default;
    std::string ToString() const;
};

} // namespace kavel
