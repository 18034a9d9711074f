#pragma once
// Feeds a stored chunk's raw bytes into a hasher without handing them out.

#include <cstdint>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/IIncrementalHasher.h"

namespace kavel {

class IChunkStoreIncrementalReader {
public:
    virtual ~IChunkStoreIncrementalReader() = default;
    // Appends the chunk's decompressed bytes to hasher (which is not finalised), decompressed with
    // maxLength as a cap (see IChunkStore::LoadChunk); the id is not checked.
    virtual void AppendChunkToHasher(const std::string& chunkId, std::uint64_t maxLength, IIncrementalHasher& hasher,
                                     const CancellationToken& token = {}) = 0;
};

} // namespace kavel
