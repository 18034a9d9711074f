#include "core/Features/Cas/FastCdcChunker.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/Common/Errors.h"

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

private:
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

    // Rolls the hash over the unscanned bytes. Returns the length of the chunk when a cut point was
    // found (the chunk is buffer[0, length)), else 0 with every byte scanned.
    std::size_t Scan() {
        const std::uint32_t* gear = kGearTable.data();
        const std::uint8_t* data = m_buffer.get();
        const std::uint32_t mask = m_mask;
        const std::uint32_t minSize = m_minSize;
        const std::uint32_t maxSize = m_maxSize;
        std::uint32_t hash = m_hash;
        std::uint32_t length = static_cast<std::uint32_t>(m_scanned);
        const std::uint32_t end = static_cast<std::uint32_t>(m_filled);
        while (length < end) {
            hash = (hash << 1) + gear[data[length]];
            ++length;
            // Equivalent to (length >= min && (hash & mask) == 0) || length >= max, as min < max.
            if ((hash & mask) == 0 ? length >= minSize : length >= maxSize) {
                m_hash = 0;
                m_scanned = length;
                return length;
            }
        }
        m_hash = hash;
        m_scanned = length;
        return 0;
    }

    ChunkBlock Emit(std::size_t length) {
        ChunkBlock block;
        block.Offset = m_chunkStart;
        block.Length = static_cast<std::int32_t>(length);
        block.Data.assign(m_buffer.get(), m_buffer.get() + length);
        // Keep the bytes already read past the cut as the start of the next chunk (unscanned).
        std::size_t rest = m_filled - length;
        if (rest > 0) std::memmove(m_buffer.get(), m_buffer.get() + length, rest);
        m_filled = rest;
        m_scanned = 0;
        m_hash = 0;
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
    std::size_t m_capacity = 0;
    std::size_t m_filled = 0;    // bytes in m_buffer
    std::size_t m_scanned = 0;   // bytes of m_buffer rolled into m_hash (the current length L)
    std::uint32_t m_hash = 0;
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
