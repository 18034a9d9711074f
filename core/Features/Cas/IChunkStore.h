#pragma once
// Stores, repairs and loads chunks by their id.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/Common/Cancellation.h"
#include "core/Features/Cas/ChunkRef.h"

namespace kavel {

struct StoreChunkResult {
    ChunkRef Ref;          // Offset 0 and the raw length; the caller sets the offset in its file
    bool Created = false;  // true when this call created the chunk file
};

// Implementations are safe for concurrent use by any number of threads.
class IChunkStore {
public:
    virtual ~IChunkStore() = default;
    // Stores the bytes under their id unless a chunk file with that id already exists.
    virtual StoreChunkResult StoreChunk(std::span<const std::uint8_t> bytes, const CancellationToken& token = {}) = 0;
    // Rewrites the chunk file of chunkId from bytes that hash to chunkId, replacing a damaged file.
    virtual void RepairChunk(const std::string& chunkId, std::span<const std::uint8_t> bytes,
                             const CancellationToken& token = {}) = 0;
    // The raw bytes of a stored chunk (not re-hashed).
    virtual std::vector<std::uint8_t> LoadChunk(const std::string& chunkId, const CancellationToken& token = {}) = 0;
};

} // namespace kavel
