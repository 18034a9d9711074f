#pragma once
// The rows of the manifest reader's tree walks, file enumerations and chunk lists.

#include <cstdint>
#include <optional>
#include <string>

namespace kavel {

// Entry kinds of a tree payload (stored on disk in each entry's kind byte).
enum class ManifestTreeEntryKind : std::uint8_t {
    File = 1,
    Directory = 2,
    Symlink = 3,
};

// One entry met by a tree walk. RelativePath is the entry's path below the walk's root, joined
// with '/'. The kind decides which of the other fields are set.
struct ManifestTreeEntryRow {
    std::string RelativePath;
    std::optional<std::string> ContentHash;   // files
    std::optional<std::string> LinkKind;      // symbolic links
    std::optional<std::string> LinkTarget;    // symbolic links
    std::optional<std::string> ChildTreeHash; // folders
    std::int64_t Bytes = 0;                   // files
    std::int64_t LastWriteUtcTicks = 0;       // files
    ManifestTreeEntryKind Kind = ManifestTreeEntryKind::File;
    bool operator==(const ManifestTreeEntryRow&) const = default;
};

struct ManifestDirRow {
    std::string RelativePath;
    bool operator==(const ManifestDirRow&) const = default;
};

// The two link fields are empty text when the tree holds none.
struct ManifestSymlinkRow {
    std::string RelativePath;
    std::string LinkKind;
    std::string LinkTarget;
    bool operator==(const ManifestSymlinkRow&) const = default;
};

struct ManifestFileRow {
    std::string RelativePath;
    std::int64_t Bytes = 0;
    std::string ContentHash;
    bool operator==(const ManifestFileRow&) const = default;
};

// One file or symbolic link of a snapshot as the diff engine reads it. Kind is 0 for a file and 1
// for a symbolic link. LastWriteUtcTicks is present only for files read from a tree.
struct ManifestDiffEntryRow {
    std::string RelativePath;
    std::string ContentHash;                 // empty for a link
    std::optional<std::string> LinkKind;     // links only
    std::optional<std::string> LinkTarget;   // links only
    std::int64_t Bytes = 0;                  // 0 for a link
    std::int32_t Kind = 0;
    std::optional<std::int64_t> LastWriteUtcTicks;
    bool operator==(const ManifestDiffEntryRow&) const = default;
};

// One chunk of a file content, in content order.
struct ManifestContentChunkRow {
    std::int32_t Ord = 0;
    std::string ChunkId;
    std::int32_t ChunkLen = 0;
    bool operator==(const ManifestContentChunkRow&) const = default;
};

} // namespace kavel
