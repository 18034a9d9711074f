#pragma once
// What the file-metadata cache remembers of one file that a save read and chunked.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Features/Cas/ChunkRef.h"

namespace kavel {

struct FileMetaCacheEntry {
    std::string LogicalPath;                 // key: workspace-relative, '/'-separated
    std::int64_t Length = 0;                 // file length in bytes
    std::int64_t LastWriteTimeUtcTicks = 0;  // last-write time, 100 ns ticks since 0001-01-01 UTC
    std::string ContentHash;                 // hash text of the whole content
    std::vector<ChunkRef> Chunks;            // the file's chunks in file order
    // The file's inode number and change time (st_ctim, ticks as above) when it was read; 0 in a row
    // written without them (by an older version), which then describes no file.
    std::uint64_t Inode = 0;
    std::int64_t ChangeTimeUtcTicks = 0;

    // True when the row describes a file of this length, last-write time, inode and change time:
    // the one test by which a save reuses the row and a restore trusts it. Every write moves the
    // change time, and so do chmod, chown and a change of the link count; only the kernel sets it,
    // so a copy that puts the old length and last-write time back (cp -p, touch -d) still differs.
    // Another file put under the name has another inode.
    bool Describes(std::int64_t length, std::int64_t lastWriteTicks, std::uint64_t inode,
                   std::int64_t changeTicks) const noexcept {
        return ChangeTimeUtcTicks != 0 && Length == length && LastWriteTimeUtcTicks == lastWriteTicks &&
               Inode == inode && ChangeTimeUtcTicks == changeTicks;
    }

    bool operator==(const FileMetaCacheEntry&) const = default;
};

} // namespace kavel
