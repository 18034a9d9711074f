#pragma once
// Content-defined chunking with a gear rolling hash, one mask, a minimum and a maximum size.
//
// Cut rule, per byte b (H is a 32-bit hash, L the current chunk's length, both 0 at a chunk start):
//   H = H * 2 + gear[b] (mod 2^32);  L = L + 1;
//   cut after b when (L >= minSize and (H & mask) == 0) or L >= maxSize.
// The bytes before the minimum roll into H like all others, and there is a single mask (no
// normalised chunking). These rules decide which chunks deduplicate against the store: changing
// any of them, or the gear table, stops new saves from sharing chunks with older ones.

#include <array>
#include <cstdint>

#include "core/Features/Cas/IChunker.h"

namespace kavel {

class FastCdcChunker final : public IChunker {
public:
    // The sizes a save uses.
    static constexpr std::int32_t kSaveMinSize = 32 * 1024;
    static constexpr std::int32_t kSaveAvgSize = 4 * 1024 * 1024;
    static constexpr std::int32_t kSaveMaxSize = 8 * 1024 * 1024;

    // Throws ArgumentOutOfRangeError naming "minSize" (minSize <= 0), "avgSize" (avgSize <= minSize)
    // or "maxSize" (maxSize < avgSize), tested in that order.
    FastCdcChunker(std::int32_t minSize, std::int32_t avgSize, std::int32_t maxSize);

    std::unique_ptr<IChunkSequence> Chunk(IReadStream& stream, const CancellationToken& token = {}) const override;

    // 2^max(floor(log2(avgSize)) - 1, 1) - 1.
    static std::uint32_t ComputeMask(std::int32_t avgSize);
    // The 256 gear values (xorshift32 with shifts 13, 17, 5 from 0x12345678; entry i is the state
    // after step i + 1). Built once per process.
    static const std::array<std::uint32_t, 256>& GearTable();

    std::int32_t MinSize() const noexcept { return m_minSize; }
    std::int32_t AvgSize() const noexcept { return m_avgSize; }
    std::int32_t MaxSize() const noexcept { return m_maxSize; }
    std::uint32_t Mask() const noexcept { return m_mask; }

private:
    std::int32_t m_minSize;
    std::int32_t m_avgSize;
    std::int32_t m_maxSize;
    std::uint32_t m_mask;
};

} // namespace kavel
