/*
 * Checks that a byte stream is cut into chunks at places chosen by its content, within a minimum
 * and a maximum size. One helper drains a chunk sequence over a memory stream, and a second, plain
 * implementation of the cut rule supplies the expected offsets and lengths. Comparing the two over
 * several sizes, read patterns and buffer reuse shows that buffering has no influence on the cuts.
 * Other tests cover the mask, the argument checks, the effect of an insertion and cancellation.
 */
#include "core/Features/Cas/FastCdcChunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/MemoryReadStream.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// The defaulted comparison lets whole vectors of cuts be compared at once.
struct Cut {
    std::int64_t offset;
    std::int32_t length;
    bool operator==(const Cut&) const = default;
};

// With recycle, every chunk's buffer goes back to the sequence after a copy is kept, as the saver
// does with large files.
std::vector<ChunkBlock> ChunkAll(const FastCdcChunker& chunker, std::string_view bytes,
                                 std::size_t maxReadSize = std::numeric_limits<std::size_t>::max(),
                                 bool recycle = false) {
    MemoryReadStream stream(bytes, maxReadSize);
    auto sequence = chunker.Chunk(stream);
    std::vector<ChunkBlock> chunks;
    while (auto chunk = sequence->Next()) {
        if (!recycle) {
            chunks.push_back(std::move(*chunk));
            continue;
        }
        // The copy must come before the move: once the buffer is handed back, the sequence may
        // fill it with later bytes, and the kept chunk must not change with it.
        chunks.push_back(*chunk);
        sequence->Recycle(std::move(chunk->Data));
    }
    // Asking again after the end must keep giving nothing.
    EXPECT_FALSE(sequence->Next().has_value());
    return chunks;
}

std::vector<Cut> Cuts(const std::vector<ChunkBlock>& chunks) {
    std::vector<Cut> cuts;
    for (const auto& c : chunks) cuts.push_back({c.Offset, c.Length});
    return cuts;
}

// The cut rule written out byte by byte, independently of the chunker's buffering.
std::vector<Cut> ReferenceCuts(std::string_view bytes, std::uint32_t minSize, std::uint32_t maxSize, std::uint32_t mask) {
    const auto& gear = FastCdcChunker::GearTable();
    std::vector<Cut> cuts;
    std::uint32_t hash = 0;
    std::uint32_t length = 0;
    std::int64_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The shift moves older bytes upwards until they leave the 32 bits, so the lowest k bits
        // depend on just the last k bytes of the chunk. The cast keeps bytes above 127 from
        // becoming negative indexes where char is signed.
        hash = (hash << 1) + gear[static_cast<std::uint8_t>(bytes[i])];
        ++length;
        // Bytes before the minimum still feed the hash, they just cannot end a chunk. The maximum
        // cuts whatever the hash says.
        if ((length >= minSize && (hash & mask) == 0) || length >= maxSize) {
            cuts.push_back({start, static_cast<std::int32_t>(length)});
            start += length;
            // Starting again from zero makes a chunk's end depend on its own bytes alone.
            hash = 0;
            length = 0;
        }
    }
    // What is left at the end becomes a chunk even when it is shorter than the minimum.
    if (length > 0) cuts.push_back({start, static_cast<std::int32_t>(length)});
    return cuts;
}

TEST(FastCdcChunkerTest, GearTableAndMask) {
    const auto& gear = FastCdcChunker::GearTable();
    EXPECT_EQ(gear[0], 0x87985AA5u);
    EXPECT_EQ(gear[1], 0x155B24A3u);
    EXPECT_EQ(gear[255], 0x0A872CE9u);

    struct Case { std::int32_t avg; std::uint32_t mask; };
    // The mask has one bit fewer than the rounded-down base-2 logarithm of the average, but at
    // least one. For 4 MiB, which is 2 to the 22nd, that is 21 bits or 0x1FFFFF; 6000 rounds down
    // to 4096, or 2 to the 12th, and gives 11 bits, 0x7FF.
    for (Case c : {Case{4 * 1024 * 1024, 0x1FFFFFu}, Case{8, 0x3u}, Case{16, 0x7u}, Case{2, 0x1u}, Case{3, 0x1u},
                   Case{6000, 0x7FFu}}) {
        EXPECT_EQ(FastCdcChunker::ComputeMask(c.avg), c.mask) << c.avg;
    }
}

TEST(FastCdcChunkerTest, InvalidSizesNameTheirParameter) {
    struct Case { std::int32_t min, avg, max; const char* param; };
    // The minimum must be at least 1, the average above the minimum, and the maximum not below the
    // average; sizes 1, 2, 2 further down show that the last two may be equal.
    for (Case c : {Case{8, 8, 16, "avgSize"}, Case{0, 4, 8, "minSize"}, Case{-1, 4, 8, "minSize"},
                   Case{2, 8, 4, "maxSize"}}) {
        try {
            FastCdcChunker chunker(c.min, c.avg, c.max);
            ADD_FAILURE() << "no error for " << c.param;
        } catch (const ArgumentOutOfRangeError& e) {
            EXPECT_EQ(e.ParamName(), c.param);
        }
    }
    EXPECT_NO_THROW(FastCdcChunker(1, 2, 2));
}

TEST(FastCdcChunkerTest, ZerosWithSaveSizesAreCutOnlyByTheMaximum) {
    FastCdcChunker chunker(FastCdcChunker::kSaveMinSize, FastCdcChunker::kSaveAvgSize, FastCdcChunker::kSaveMaxSize);
    // The gear value for byte 0 is odd, so the hash stays odd after every zero and never matches a
    // mask that contains the lowest bit. 20 MiB therefore splits into 8, 8 and 4 MiB.
    std::string zeros(20 * 1024 * 1024, '\0');
    auto chunks = ChunkAll(chunker, zeros);
    EXPECT_EQ(Cuts(chunks), (std::vector<Cut>{{0, 8388608}, {8388608, 8388608}, {16777216, 4194304}}));
    for (const auto& c : chunks) {
        EXPECT_EQ(c.Data.size(), static_cast<std::size_t>(c.Length));
        EXPECT_EQ(std::count(c.Data.begin(), c.Data.end(), 0), c.Length);
    }
}

TEST(FastCdcChunkerTest, EmptyAndShortStreams) {
    FastCdcChunker chunker(FastCdcChunker::kSaveMinSize, FastCdcChunker::kSaveAvgSize, FastCdcChunker::kSaveMaxSize);
    // An empty stream gives no chunk at all, not one of length 0.
    EXPECT_TRUE(ChunkAll(chunker, "").empty());
    auto one = ChunkAll(chunker, "hello");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].Offset, 0);
    EXPECT_EQ(std::string(one[0].Data.begin(), one[0].Data.end()), "hello");
}

// Small sizes give many cuts; every read pattern must give the reference cuts and the right bytes.
TEST(FastCdcChunkerTest, AnyReadPatternGivesTheReferenceCuts) {
    struct Sizes { std::int32_t min, avg, max; std::size_t randomBytes; };
    for (Sizes s : {Sizes{64, 256, 1024, 200003}, Sizes{1, 2, 3, 20000}, Sizes{2048, 8192, 8192, 400009},
                    Sizes{100000, 140000, 300000, 1500007}}) {
        FastCdcChunker chunker(s.min, s.avg, s.max);
        // Random bytes cut by the mask, then a long run of one byte value cut by the maximum.
        std::string data = test::RandomBytes(s.randomBytes, 42) + std::string(static_cast<std::size_t>(s.max) * 2 + 5, 'x');
        auto expected = ReferenceCuts(data, s.min, s.max, chunker.Mask());
        // Guards against a comparison that passes with hardly any cuts in the data.
        ASSERT_GT(expected.size(), 3u);
        for (std::size_t readSize : {std::size_t{1}, std::size_t{7}, std::size_t{8192}, std::size_t{65539},
                                     std::numeric_limits<std::size_t>::max()})
        for (bool recycle : {false, true}) {
            auto chunks = ChunkAll(chunker, data, readSize, recycle);
            ASSERT_EQ(Cuts(chunks), expected) << "min " << s.min << " read " << readSize << " recycle " << recycle;
            // The last chunk is left out because it may be shorter than the minimum.
            for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
                EXPECT_GE(chunks[i].Length, s.min);
                EXPECT_LE(chunks[i].Length, s.max);
            }
            for (const auto& c : chunks) {
                ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(c.Data.data()), c.Data.size()),
                          std::string_view(data).substr(static_cast<std::size_t>(c.Offset), static_cast<std::size_t>(c.Length)));
            }
        }
    }
}

TEST(FastCdcChunkerTest, InsertionNearStartLeavesLaterChunksIdentical) {
    FastCdcChunker chunker(1024, 8192, 65536);
    std::string original = test::RandomBytes(2 * 1024 * 1024, 9);
    std::string edited = original;
    edited.insert(100, "inserted bytes");
    auto before = ChunkAll(chunker, original);
    auto after = ChunkAll(chunker, edited);
    ASSERT_GT(before.size(), 10u);
    std::size_t shared = 0;
    // Chunks are compared from the end backwards, with i = 2 pairing the two last ones. The first
    // two chunks of the original are never compared, since the insertion at byte 100 may have
    // moved their cuts.
    for (std::size_t i = 2; i < before.size(); ++i) {
        const auto& b = before[before.size() - 1 - (i - 2)];
        const auto& a = after[after.size() - 1 - (i - 2)];
        if (a.Data != b.Data) break;
        // The inserted text is 14 bytes long, so equal chunks sit exactly that much later.
        EXPECT_EQ(a.Offset, b.Offset + 14);
        ++shared;
    }
    EXPECT_GE(shared, before.size() - 3);
}

TEST(FastCdcChunkerTest, CancellationEndsTheSequence) {
    FastCdcChunker chunker(64, 256, 1024);
    std::string data = test::RandomBytes(100000, 1);
    CancellationSource source;
    MemoryReadStream stream(data);
    auto sequence = chunker.Chunk(stream, source.Token());
    ASSERT_TRUE(sequence->Next().has_value());
    source.Cancel();
    bool threw = false;
    try {
        // Chunks may still come out after the cancel; the test just requires the error before the
        // data runs out.
        while (sequence->Next()) {
        }
    } catch (const OperationCanceledError&) {
        threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_FALSE(sequence->Next().has_value());
}

} // namespace
} // namespace kavel
