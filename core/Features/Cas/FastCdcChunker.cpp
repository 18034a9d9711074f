#include "core/Features/Cas/FastCdcChunker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Common/Base/Errors.h"

namespace kavel {

namespace {

constexpr std::array<std::uint32_t, 256> CreateGearTable() {
    std::array<std::uint32_t, 256> table{};
    std::uint32_t state = 0x12345678u;
    for (std::size_t i = 0; i < table.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        table[i] = state;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kGearTable = CreateGearTable();
static_assert(kGearTable[0] == 0x87985AA5u && kGearTable[1] == 0x155B24A3u && kGearTable[255] == 0x0A872CE9u);

// Bytes asked of the stream per read. Reads land directly behind the bytes of the current chunk,
// so chunk bytes are copied once: into the Data handed to the consumer.
constexpr std::size_t kReadSize = 64 * 1024;
// First capacity of the working buffer; it grows by doubling up to maxSize + kReadSize, so small
// files never allocate a maximum-sized buffer.
constexpr std::size_t kInitialCapacity = 128 * 1024;

constexpr std::size_t kNoHit = static_cast<std::size_t>(-1);
// Hash bytes rolled in before the first examined position. Bit j of the hash depends only on the
// last j + 1 bytes, so for a mask of m < 32 low bits a hash started from 0 that far back agrees,
// in the masked bits, with the hash rolled from the chunk's first byte.
constexpr std::size_t kWarmUp = 32;
constexpr std::size_t kLanes = 4;

// The first index i in [from, end) whose rolling hash H (rolled H = H * 2 + gear[b] from the chunk's
// start at index 0) has (H & mask) == 0, or kNoHit. Requires mask < 2^31 - 1 (fewer than 32 bits).
//
// The hash is a chain (each byte waits for the previous one), so one lane runs at about one byte per
// two cycles. The range is cut into kLanes parts rolled side by side, each started kWarmUp bytes
// early; per byte that is one table lookup, a shift, an add, an AND and a compare.
std::size_t FindFirstMaskHit(const std::uint8_t* data, std::size_t from, std::size_t end, std::uint32_t mask) {
    const std::uint32_t* gear = kGearTable.data();
    auto warm = [&](std::size_t position) {
        std::uint32_t hash = 0;
        for (std::size_t i = position >= kWarmUp ? position - kWarmUp : 0; i < position; ++i) hash = (hash << 1) + gear[data[i]];
        return hash;
    };
    const std::size_t count = end - from;
    const std::size_t part = count / kLanes;
    if (part < 4 * kWarmUp) {
        std::uint32_t hash = warm(from);
        for (std::size_t i = from; i < end; ++i) {
            hash = (hash << 1) + gear[data[i]];
            if ((hash & mask) == 0) return i;
        }
        return kNoHit;
    }
    const std::uint8_t* p0 = data + from;
    const std::uint8_t* p1 = p0 + part;
    const std::uint8_t* p2 = p1 + part;
    const std::uint8_t* p3 = p2 + part;
    std::uint32_t h0 = warm(from);
    std::uint32_t h1 = warm(from + part);
    std::uint32_t h2 = warm(from + 2 * part);
    std::uint32_t h3 = warm(from + 3 * part);
    std::size_t first[kLanes] = {kNoHit, kNoHit, kNoHit, kNoHit};
    for (std::size_t t = 0; t < part; ++t) {
        h0 = (h0 << 1) + gear[p0[t]];
        h1 = (h1 << 1) + gear[p1[t]];
        h2 = (h2 << 1) + gear[p2[t]];
        h3 = (h3 << 1) + gear[p3[t]];
        if (((h0 & mask) == 0) | ((h1 & mask) == 0) | ((h2 & mask) == 0) | ((h3 & mask) == 0)) [[unlikely]] {
            if ((h0 & mask) == 0) return from + t;  // the earliest lane: nothing can come before it
            if ((h1 & mask) == 0 && first[1] == kNoHit) first[1] = from + part + t;
            if ((h2 & mask) == 0 && first[2] == kNoHit) first[2] = from + 2 * part + t;
            if ((h3 & mask) == 0 && first[3] == kNoHit) first[3] = from + 3 * part + t;
        }
    }
    for (std::size_t lane = 1; lane < kLanes; ++lane) {
        if (first[lane] != kNoHit) return first[lane];
    }
    // The last lane continues over what the even split left over.
    for (std::size_t i = from + kLanes * part; i < end; ++i) {
        h3 = (h3 << 1) + gear[data[i]];
        if ((h3 & mask) == 0) return i;
    }
    return kNoHit;
}

class FastCdcSequence final : public IChunkSequence {
public:
    FastCdcSequence(const FastCdcChunker& chunker, IReadStream& stream, CancellationToken token)
        : m_minSize(static_cast<std::uint32_t>(chunker.MinSize())),
          m_maxSize(static_cast<std::uint32_t>(chunker.MaxSize())),
          m_mask(chunker.Mask()),
          m_stream(stream),
          m_token(std::move(token)) {}

    std::optional<ChunkBlock> Next() override {
        if (m_done) return std::nullopt;
        try {
            return NextCore();
        } catch (...) {
            Finish();
            throw;
        }
    }

    void Recycle(std::vector<std::uint8_t>&& data) override {
        if (m_done || m_spares.size() >= kMaxSpares || data.capacity() == 0) return;
        m_spares.push_back(std::move(data));
    }

private:
    // Recycled chunk buffers kept for reuse: a fresh multi-megabyte buffer per chunk costs a page
    // fault per 4 KiB page on first touch, more than copying the bytes into it.
    static constexpr std::size_t kMaxSpares = 2;

    std::optional<ChunkBlock> NextCore() {
        for (;;) {
            if (m_scanned < m_filled) {
                std::size_t cut = Scan();
                if (cut != 0) return Emit(cut);
            }
            // Every byte in the buffer is scanned and no cut was found, so the chunk is shorter than
            // the maximum and the buffer has room for one more read once grown.
            m_token.ThrowIfCancellationRequested();
            EnsureRoom();
            std::size_t read = m_stream.Read(std::span<std::uint8_t>(m_buffer.get() + m_filled, kReadSize), m_token);
            if (read == 0) {
                if (m_filled == 0) {
                    Finish();
                    return std::nullopt;
                }
                std::optional<ChunkBlock> last = Emit(m_filled);
                Finish();
                return last;
            }
            m_filled += read;
        }
    }

    // Looks for the cut point among the bytes not examined yet. Returns the length of the chunk when
    // one was found (the chunk is buffer[0, length)), else 0 with every byte examined.
    std::size_t Scan() {
        const std::size_t firstCandidate = std::max<std::size_t>(m_scanned, m_minSize - 1);  // L >= minSize
        const std::size_t end = std::min<std::size_t>(m_filled, m_maxSize);                  // L <= maxSize
        if (firstCandidate < end) {
            std::size_t hit = FindFirstMaskHit(m_buffer.get(), firstCandidate, end, m_mask);
            if (hit != kNoHit) {
                m_scanned = hit + 1;
                return hit + 1;
            }
        }
        if (m_filled >= m_maxSize) {
            m_scanned = m_maxSize;
            return m_maxSize;
        }
        m_scanned = m_filled;
        return 0;
    }

    ChunkBlock Emit(std::size_t length) {
        ChunkBlock block;
        block.Offset = m_chunkStart;
        block.Length = static_cast<std::int32_t>(length);
        if (!m_spares.empty()) {
            block.Data = std::move(m_spares.back());
            m_spares.pop_back();
            // Grow a reused buffer straight to the maximum so that it is not reallocated again.
            if (block.Data.capacity() < length) block.Data.reserve(m_maxSize);
        }
        block.Data.assign(m_buffer.get(), m_buffer.get() + length);
        // Keep the bytes already read past the cut as the start of the next chunk (unscanned).
        std::size_t rest = m_filled - length;
        if (rest > 0) std::memmove(m_buffer.get(), m_buffer.get() + length, rest);
        m_filled = rest;
        m_scanned = 0;
        m_chunkStart += static_cast<std::int64_t>(length);
        return block;
    }

    void EnsureRoom() {
        std::size_t needed = m_filled + kReadSize;
        if (needed <= m_capacity) return;
        std::size_t capacity = std::max(m_capacity * 2, kInitialCapacity);
        capacity = std::max(std::min<std::size_t>(capacity, static_cast<std::size_t>(m_maxSize) + kReadSize), needed);
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
        if (m_filled > 0) std::memcpy(grown.get(), m_buffer.get(), m_filled);
        m_buffer = std::move(grown);
        m_capacity = capacity;
    }

    void Finish() {
        m_done = true;
        m_buffer.reset();
        m_spares.clear();
        m_spares.shrink_to_fit();
        m_capacity = 0;
        m_filled = 0;
        m_scanned = 0;
    }

    const std::uint32_t m_minSize;
    const std::uint32_t m_maxSize;
    const std::uint32_t m_mask;
    IReadStream& m_stream;
    CancellationToken m_token;

    std::unique_ptr<std::uint8_t[]> m_buffer;  // bytes of the current chunk from its start, then unscanned bytes
    std::vector<std::vector<std::uint8_t>> m_spares;
    std::size_t m_capacity = 0;
    std::size_t m_filled = 0;    // bytes in m_buffer
    std::size_t m_scanned = 0;   // bytes of m_buffer examined for a cut (the current length L)
    std::int64_t m_chunkStart = 0;
    bool m_done = false;
};

} // namespace

FastCdcChunker::FastCdcChunker(std::int32_t minSize, std::int32_t avgSize, std::int32_t maxSize)
    : m_minSize(minSize), m_avgSize(avgSize), m_maxSize(maxSize), m_mask(0) {
    if (minSize <= 0) throw ArgumentOutOfRangeError("minSize");
    if (avgSize <= minSize) throw ArgumentOutOfRangeError("avgSize");
    if (maxSize < avgSize) throw ArgumentOutOfRangeError("maxSize");
    m_mask = ComputeMask(avgSize);
}

std::uint32_t FastCdcChunker::ComputeMask(std::int32_t avgSize) {
    int k = 0;
    for (std::int32_t v = avgSize; v > 1; v /= 2) ++k;
    int bits = std::max(k - 1, 1);
    return (1u << bits) - 1u;
}

const std::array<std::uint32_t, 256>& FastCdcChunker::GearTable() {
    return kGearTable;
}

std::unique_ptr<IChunkSequence> FastCdcChunker::Chunk(IReadStream& stream, const CancellationToken& token) const {
    return std::make_unique<FastCdcSequence>(*this, stream, token);
}

} // namespace kavel
