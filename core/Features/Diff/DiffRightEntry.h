#pragma once
// The comparable fields of one right-side row of a tree diff; the path is the key it is stored under.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Features/Diff/DiffFile.h"

namespace kavel {

struct DiffRightEntry {
    std::int32_t Kind = 0;  // DiffEntryKind value
    std::optional<std::int64_t> Size;
    std::optional<std::string> Hash;
    std::optional<std::int64_t> MtimeTicks;
    std::optional<std::string> LinkKind;
    std::optional<std::string> LinkTarget;

    bool operator==(const DiffRightEntry&) const = default;

    static DiffRightEntry FromDiffFile(const DiffFile& row) {
        return DiffRightEntry{static_cast<std::int32_t>(row.Kind), row.Size, row.ContentHash, row.LastWriteTimeUtc,
                              row.LinkKind, row.LinkTarget};
    }
};

} // namespace kavel
