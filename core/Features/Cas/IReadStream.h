#pragma once
// A forward-only source of bytes (a file, a buffer, a decompressing reader). The hashing, chunking
// and tree-reading code consume their input through this interface.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/Common/Base/Cancellation.h"

namespace kavel {

// Not thread-safe: one reader at a time. The caller that created a stream owns it.
class IReadStream {
public:
    virtual ~IReadStream() = default;
    // Reads up to buffer.size() bytes and returns how many were read; 0 only at the end of the
    // stream (or for an empty buffer). Throws the read's error, or OperationCanceledError when the
    // token is cancelled before the read.
    virtual std::size_t Read(std::span<std::uint8_t> buffer, const CancellationToken& token = {}) = 0;
};

} // namespace kavel
