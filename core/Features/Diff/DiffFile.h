#pragma once
// One row of a diff side (a regular file, a folder or a symbolic link), shared by every diff source
// and comparison.
//
// Content-hash conventions, followed by every source so that two sides compare:
//   regular file: the BLAKE3 digest of the whole content as 64 hexadecimal digits (compared ignoring
//                 case and surrounding white space);
//   folder:       the single letter "D";
//   link:         "L|" + link kind ("file", "directory" or "unknown") + "|" + target.

#include <cstdint>
#include <optional>
#include <string>

namespace kavel {

enum class DiffEntryKind : std::int32_t {
    RegularFile = 0,
    Symlink = 1,
    Directory = 2,
};

std::string ToString(DiffEntryKind kind);

struct DiffFile {
    std::string Path;                              // relative to the side's root, '/'-separated
    std::optional<std::string> HashAlg;            // informational, never compared
    std::optional<std::string> ContentHash;        // identity of the content (see above)
    std::optional<std::int64_t> Size;              // byte length of a regular file
    std::optional<std::int64_t> LastWriteTimeUtc;  // UTC ticks (100 ns since 0001-01-01)
    DiffEntryKind Kind = DiffEntryKind::RegularFile;
    std::optional<std::string> LinkKind;           // "file", "directory" or "unknown"
    std::optional<std::string> LinkTarget;

    bool operator==(const DiffFile&) const = default;
    std::string ToString() const;
};

// The content hash of a folder row.
inline constexpr const char* kDiffDirectoryHash = "D";

// "L|<kind>|<target>" (an absent target writes nothing after the second bar).
std::string MakeSymlinkContentHash(const std::string& linkKind, const std::optional<std::string>& target);

} // namespace kavel
