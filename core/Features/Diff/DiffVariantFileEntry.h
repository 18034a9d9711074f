#pragma once
// What is known about one workspace-relative path on a resolved side, without reading its content.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Features/Diff/DiffVariantRef.h"

namespace kavel {

struct DiffVariantFileEntry {
    DiffVariantRef Ref;
    // '/'-separated workspace-relative path; for a file found in a snapshot, as the snapshot stores it.
    std::string LogicalPath;
    bool Exists = false;        // a regular file (both sides) or a folder (working folder only)
    bool IsDirectory = false;   // working folder only
    bool IsSpecial = false;     // working folder only: a symbolic link or another non-regular file
    std::int64_t Bytes = 0;     // size of the file (0 for a folder or a missing path)
    std::optional<std::string> ContentHash;  // snapshot side: the stored content hash
    std::optional<std::string> WorkingPath;  // working folder: the full path, also when missing

    bool operator==(const DiffVariantFileEntry&) const = default;
    std::string ToString() const;
};

} // namespace kavel
