#pragma once
// One chunk of a file content: which chunk, where it sits in the content and how long it is.

#include <cstdint>
#include <string>

namespace kavel {

struct ChunkRef {
    std::string ChunkId;      // hash text of the chunk's raw bytes
    std::int64_t Offset = 0;  // position of the chunk in the file content
    std::int32_t Length = 0;  // raw length in bytes

    bool operator==(const ChunkRef&) const = default;
};

} // namespace kavel
