#pragma once
// Cuts a stream into content-defined chunks, produced lazily one at a time.

#include <memory>
#include <optional>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/ChunkBlock.h"
#include "core/Features/Cas/IReadStream.h"

namespace kavel {

// The chunks of one stream, in stream order. One consumer at a time.
class IChunkSequence {
public:
    virtual ~IChunkSequence() = default;
    // The next chunk, or nothing once the stream is exhausted (and on every later call). Reads the
    // stream as needed; read errors and cancellation propagate and end the sequence.
    virtual std::optional<ChunkBlock> Next() = 0;
    // Hands back the Data of an earlier chunk so that later chunks can reuse its memory. Optional:
    // a sequence may ignore it.
    virtual void Recycle(std::vector<std::uint8_t>&& data) { (void)data; }
};

// Implementations are immutable and may be shared by threads, each with its own sequence.
class IChunker {
public:
    virtual ~IChunker() = default;
    // A sequence over the stream from its current position to its end. The stream is borrowed: it
    // must outlive the sequence, and it is never closed by it.
    virtual std::unique_ptr<IChunkSequence> Chunk(IReadStream& stream, const CancellationToken& token = {}) const = 0;
};

} // namespace kavel
