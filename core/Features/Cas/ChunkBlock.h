#pragma once
// One chunk cut from a stream by a chunker.

#include <cstdint>
#include <vector>

namespace kavel {

struct ChunkBlock {
    std::int64_t Offset = 0;          // position of the chunk's first byte in the stream
    std::int32_t Length = 0;          // number of bytes; always Data.size()
    std::vector<std::uint8_t> Data;   // the chunk's bytes, owned by the consumer
};

} // namespace kavel
