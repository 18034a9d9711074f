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

    bool operator==(const FileMetaCacheEntry&) const = default;
};

} // namespace kavel
