#pragma once
// Stores, repairs and loads chunks by their id.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/ChunkRef.h"

namespace kavel {

struct StoreChunkResult {
    ChunkRef Ref;          // Offset 0 and the raw length; the caller sets the offset in its file
    bool Created = false;  // true when this call created the chunk file
};

// What a chunk load checks besides decoding the frame.
enum class ChunkCheck {
    LengthCap,  // only the length cap (for callers that compare content hashes themselves)
    Id,         // the length cap, and the bytes must hash to the chunk id
};

// The cap for loads that do not know the chunk's recorded length: no save writes a larger chunk.
inline constexpr std::uint64_t kUnknownChunkLengthCap = 8u * 1024u * 1024u;

// Implementations are safe for concurrent use by any number of threads.
class IChunkStore {
public:
    virtual ~IChunkStore() = default;
    // Stores the bytes under their id unless a chunk file with that id already exists.
    virtual StoreChunkResult StoreChunk(std::span<const std::uint8_t> bytes, const CancellationToken& token = {}) = 0;
    // Rewrites the chunk file of chunkId from bytes that hash to chunkId, replacing a damaged file.
    virtual void RepairChunk(const std::string& chunkId, std::span<const std::uint8_t> bytes,
                             const CancellationToken& token = {}) = 0;
    // The raw bytes of a stored chunk, decompressed with maxLength as a cap: a frame that declares
    // or decodes to more bytes is corrupt (ChunkLengthExceededError, an IoError, raised before
    // anything that size is allocated). With ChunkCheck::Id the bytes must also hash to chunkId, else
    // IoError "Chunk file is corrupt: '<path>' (content does not match the chunk id)". A missing
    // file -> FileNotFoundError; an undecodable one -> IoError "Chunk file is corrupt: ...".
    virtual std::vector<std::uint8_t> LoadChunk(const std::string& chunkId, std::uint64_t maxLength, ChunkCheck check,
                                                const CancellationToken& token = {}) = 0;

    // A chunk whose length is not at hand: capped at the largest chunk a save writes, id checked.
    std::vector<std::uint8_t> LoadChunk(const std::string& chunkId, const CancellationToken& token = {}) {
        return LoadChunk(chunkId, kUnknownChunkLengthCap, ChunkCheck::Id, token);
    }
};

} // namespace kavel
