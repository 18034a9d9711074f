/*
 * Copies successive pieces of a fixed byte span to the caller and advances a position, so a small
 * limit makes the consumer meet short reads.
 */
#pragma once
// An IReadStream over bytes in memory (not owned), optionally handing them out in pieces of at most
// maxReadSize bytes per read.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/Features/Cas/IReadStream.h"

namespace kavel {

class MemoryReadStream final : public IReadStream {
public:
    // A limit of 0 becomes 1, since otherwise each read would return 0 and look like the end.
    explicit MemoryReadStream(std::span<const std::uint8_t> bytes,
                              std::size_t maxReadSize = std::numeric_limits<std::size_t>::max())
        : m_bytes(bytes), m_maxReadSize(maxReadSize == 0 ? 1 : maxReadSize) {}
    explicit MemoryReadStream(std::string_view bytes,
                              std::size_t maxReadSize = std::numeric_limits<std::size_t>::max())
        : MemoryReadStream(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                         bytes.size()),
                           maxReadSize) {}

    std::size_t Read(std::span<std::uint8_t> buffer, const CancellationToken& token = {}) override {
        token.ThrowIfCancellationRequested();
        // With 10 bytes, a limit of 4 and a buffer of 8, reads return 4, 4, 2, then 0. The
        // position never passes the size, so the subtraction cannot wrap.
        std::size_t count = std::min({buffer.size(), m_bytes.size() - m_position, m_maxReadSize});
        // Empty spans may hold null pointers, which memcpy must not receive even for zero bytes.
        if (count > 0) std::memcpy(buffer.data(), m_bytes.data() + m_position, count);
        m_position += count;
        return count;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_maxReadSize;
    std::size_t m_position = 0;
};

} // namespace kavel
