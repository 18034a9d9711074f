#pragma once
// One entry of a working-folder walk: a file, folder, link or special file, or a folder boundary
// marker (Kind RealDirectory with SpecialKind "__dir_enter" / "__dir_exit").

#include <cstdint>
#include <optional>
#include <string>

namespace kavel {

enum class WorkingFolderEntryKind {
    RegularFile = 0,       // a file that is not a link (also a file with several hard links)
    RealDirectory = 1,     // a folder that is not a link; also the kind of boundary markers
    SymlinkFile = 2,       // a link whose target is not a folder
    SymlinkDirectory = 3,  // a link whose target is a folder
    SymlinkUnknown = 4,    // a link whose target does not exist or cannot be examined
    SpecialFile = 5,       // a FIFO, socket or device, or a name that cannot be stored (see SpecialKind)
    Hardlink = 6,          // not produced by this system's walk
};

const char* ToString(WorkingFolderEntryKind kind) noexcept;

struct WorkingFolderEntry {
    // SpecialKind texts.
    static constexpr const char* kDirEnterMarker = "__dir_enter";
    static constexpr const char* kDirExitMarker = "__dir_exit";
    static constexpr const char* kFifo = "fifo";
    static constexpr const char* kSocket = "socket";
    static constexpr const char* kCharDevice = "char_device";
    static constexpr const char* kBlockDevice = "block_device";
    static constexpr const char* kSpecialOther = "special_other";
    // A name (or link target) that is not valid UTF-8: skipped, never stored lossily. LogicalPath
    // and PhysicalPath then hold the raw bytes.
    static constexpr const char* kInvalidUtf8Name = "invalid_utf8_name";
    static constexpr const char* kInvalidUtf8LinkTarget = "invalid_utf8_link_target";

    // Relative to the walked root (or the workspace root for a scoped walk), '/'-separated, no
    // leading or trailing '/'; empty for the walked root itself.
    std::string LogicalPath;
    // The full path on disk.
    std::string PhysicalPath;
    WorkingFolderEntryKind Kind = WorkingFolderEntryKind::RegularFile;
    // The file size for RegularFile, else 0.
    std::int64_t Length = 0;
    // The last-write time (UTC, .NET ticks) for RegularFile, else 0.
    std::int64_t LastWriteTimeUtcTicks = 0;
    // For RegularFile, else 0: the inode number and the change time (st_ctim, UTC, .NET ticks), which
    // tell a file whose bytes changed under the same length and last-write time.
    std::uint64_t Inode = 0;
    std::int64_t ChangeTimeUtcTicks = 0;
    // For links: the target text as stored in the link (possibly relative).
    std::optional<std::string> LinkTarget;
    // Boundary markers and special files: see the texts above.
    std::optional<std::string> SpecialKind;

    bool IsBoundary() const noexcept {
        return Kind == WorkingFolderEntryKind::RealDirectory && SpecialKind.has_value();
    }
    bool operator==(const WorkingFolderEntry&) const = default;
    // "WorkingFolderEntry { LogicalPath = a, PhysicalPath = /w/a, Kind = RegularFile, ... }"
    std::string ToString() const;
};

} // namespace kavel
