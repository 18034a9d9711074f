#pragma once
// Answers whether a chunk is stored.

#include <string_view>

namespace kavel {

// Implementations are safe for concurrent use.
class ICasChunkPresence {
public:
    virtual ~ICasChunkPresence() = default;
    virtual bool Exists(std::string_view chunkId) = 0;
};

} // namespace kavel
