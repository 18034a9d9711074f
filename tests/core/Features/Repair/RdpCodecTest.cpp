/*
 * Checks the repair codec, which adds two parity shards to a group of data shards and rebuilds up
 * to two lost ones using XOR on segments. A layout is made first from the longest data shard;
 * Encode, EncodeInto and Recover then take that same layout. Encode accepts shards shorter than
 * the layout's size, while Recover wants those it is given at full size. Besides round trips, the
 * tests pin the parity bytes, the field arithmetic, the layout sizes and the error messages.
 */
#include "core/Features/Repair/RdpCodec.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"

namespace kavel {
namespace {

// Different seeds give the shards different bytes, so a recovery that mixed up two shards would
// not compare equal by chance.
RdpShard Bytes(std::size_t size, std::uint32_t seed) {
    std::string text = test::RandomBytes(size, seed);
    return RdpShard(text.begin(), text.end());
}

// Recovered data comes back at full shard size, so originals are extended with zeros before they
// are compared or passed to Recover. The layout must come from the longest shard; otherwise resize
// would cut bytes off.
RdpShard Padded(RdpShard shard, const RdpLayout& layout) {
    shard.resize(static_cast<std::size_t>(layout.ShardSize), 0);
    return shard;
}

// Every variant, and for each every choice of at most two absent shards among data and parity:
// the rebuilt shards equal the originals byte for byte. Data shards vary in length (one empty, as a
// virtual zero member, and one the longest) and the longest length is not a multiple of w; in the
// two-shard variant a segment spans more than one of the encoder's blocks.
TEST(RdpCodecTest, RebuildsEveryPairOfAbsentShardsInEveryVariant) {
    for (const auto& variant : RdpVariant::All) {
        SCOPED_TRACE(variant.ToString());
        const RdpCodec codec(variant);
        const auto n = static_cast<std::size_t>(variant.DataShardCount);
        std::vector<RdpShard> data;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t longExtra = variant == RdpVariant::Rdp2_2 ? 90001 : 5000;
            // With ten data shards, shard 1 is empty and shard 9 has 1000 + 333 + 5000 = 6333
            // bytes. Four segments of 1584 bytes then give a shard size of 6336. With two data
            // shards none is empty, as shard 1 is also the longest.
            std::size_t length = i == 1 && n > 2 ? 0 : 1000 + 37 * i + (i == n - 1 ? longExtra : 0);
            data.push_back(Bytes(length, static_cast<std::uint32_t>(i + 1)));
        }
        std::int64_t longest = 0;
        for (const auto& shard : data) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(shard.size()));
        const RdpLayout layout = RdpLayout::Create(variant, longest);
        const auto parity = codec.Encode(data, layout);
        ASSERT_EQ(parity.size(), 2u);

        std::vector<RdpShard> all;
        for (const auto& shard : data) all.push_back(Padded(shard, layout));
        all.push_back(parity[0]);
        all.push_back(parity[1]);
        const std::size_t total = all.size();
        // The index total means that no shard is lost in that place. With two data and two parity
        // shards, total is 4 and the loops make 11 rounds: one with nothing lost, four with one
        // lost, six with two lost.
        for (std::size_t a = 0; a <= total; ++a) {
            for (std::size_t b = a; b <= total; ++b) {
                if (b == a && a != total) continue;  // (a, total) is one absent shard, (total, total) none
                std::vector<std::optional<RdpShard>> dataIn;
                std::vector<std::optional<RdpShard>> parityIn;
                for (std::size_t s = 0; s < total; ++s) {
                    // A lost shard stays an empty optional in its own position, because Recover
                    // tells from the position which shard is missing.
                    std::optional<RdpShard> shard;
                    if (s != a && s != b) shard = all[s];
                    (s < n ? dataIn : parityIn).push_back(std::move(shard));
                }
                SCOPED_TRACE("absent " + std::to_string(a) + "," + std::to_string(b));
                // The inputs are moved away here, which is why both lists are built anew in each
                // round.
                auto result = codec.Recover(std::move(dataIn), std::move(parityIn), layout);
                const int absentData = (a < n) + (b < n && b != a);
                const int absentParity = (a >= n && a < total) + (b >= n && b < total && b != a);
                EXPECT_EQ(result.MissingDataShardCount, absentData);
                EXPECT_EQ(result.MissingParityShardCount, absentParity);
                // Shards that were supplied are compared as well, so recovery must also leave
                // those unchanged.
                for (std::size_t s = 0; s < n; ++s) ASSERT_EQ(result.DataShards[s], all[s]) << "data " << s;
                ASSERT_EQ(result.ParityShards[0], all[n]);
                ASSERT_EQ(result.ParityShards[1], all[n + 1]);
            }
        }
    }
}

TEST(RdpCodecTest, TwoByTwoParityIsTheDocumentedBitMatrix) {
    // A = (A0, A1), B = (B0, B1), segments of 3 bytes.
    const RdpShard a = {1, 2, 3, 4, 5, 6};
    const RdpShard b = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    const RdpLayout layout = RdpLayout::Create(RdpVariant::Rdp2_2, 6);
    ASSERT_EQ(layout.SegmentSize, 3);
    const auto parity = RdpCodec(RdpVariant::Rdp2_2).Encode({a, b}, layout);
    RdpShard p(6);
    RdpShard q(6);
    // Written out by hand so that the stored parity format cannot change unnoticed: a codec that
    // changed Encode and Recover together would still pass the round trips. For x = 0, p[0] is 1 ^
    // 0x10 = 0x11 and q[3] is 4 ^ 0x10 ^ 0x40 = 0x54.
    for (int x = 0; x < 3; ++x) {
        p[x] = a[x] ^ b[x];                  // A0 ^ B0
        p[3 + x] = a[3 + x] ^ b[3 + x];      // A1 ^ B1
        q[x] = a[x] ^ b[3 + x];              // A0 ^ B1
        q[3 + x] = a[3 + x] ^ b[x] ^ b[3 + x];  // A1 ^ B0 ^ B1
    }
    EXPECT_EQ(parity[0], p);
    EXPECT_EQ(parity[1], q);
}

TEST(RdpCodecTest, CoefficientsArePowersOfXInEachField) {
    const std::vector<std::uint32_t> w4 = {1, 2, 4, 8, 3, 6, 12, 11, 5, 10};
    std::uint32_t c = 1;
    for (std::uint32_t expected : w4) {
        EXPECT_EQ(c, expected);
        // Multiplying by 2 shifts left by one, and a result that leaves the four bits is reduced
        // with 0x13: 8 becomes 16, and 16 ^ 0x13 is 3. The ten values differ from each other, so
        // each can serve as a separate coefficient.
        c = RdpCodec::GfMultiply(c, 2, 4, 0x13);
    }
    EXPECT_EQ(RdpCodec::GfMultiply(4, 2, 3, 0xB), 3u);
    EXPECT_EQ(RdpCodec::GfMultiply(7, 0, 3, 0xB), 0u);
    EXPECT_EQ(RdpCodec::GfMultiply(2, 2, 2, 0x7), 3u);
}

TEST(RdpCodecTest, LayoutsFollowTheLongestDataShard) {
    struct Case {
        RdpVariant variant;
        std::int64_t maxLength;
        std::int32_t segment;
        std::int32_t shard;
    };
    // The segment is the longest length divided by the segment count, rounded up, and at least 1.
    // Length 10 in four segments gives 3 and a shard of 12; length 0 still gives one byte per
    // segment, so shards are never empty.
    const Case cases[] = {
        {RdpVariant::Rdp10_2, 10, 3, 12}, {RdpVariant::Rdp4_2, 9, 3, 9},  {RdpVariant::Rdp6_2, 0, 1, 3},
        {RdpVariant::Rdp2_2, 1, 1, 2},    {RdpVariant::Rdp10_2, 0, 1, 4}, {RdpVariant::Rdp10_2, 8 << 20, 2 << 20, 8 << 20},
    };
    for (const auto& c : cases) {
        auto layout = RdpLayout::Create(c.variant, c.maxLength);
        EXPECT_EQ(layout, (RdpLayout{c.variant.SegmentCount, c.segment, c.shard})) << c.variant.ToString();
    }
    EXPECT_EQ(test::MessageOfCall([] { RdpLayout::Create(RdpVariant::Rdp2_2, -1); }),
              "Max data length must be >= 0.");
    // Two segments of 2147483648 bytes each are one byte past the signed 32-bit range.
    EXPECT_EQ(test::MessageOfCall([] { RdpLayout::Create(RdpVariant::Rdp2_2, 2 * 2147483648LL); }),
              "RDP segment size exceeds supported in-memory buffer length.");
    // Here the segment of 2147483647 just fits, but the shard of two such segments does not, so
    // the shard size needs its own check.
    EXPECT_THROW(RdpLayout::Create(RdpVariant::Rdp2_2, 2 * 2147483647LL), InvalidOperationError);
}

TEST(RdpCodecTest, AllEmptyShardsGiveZeroParity) {
    const RdpLayout layout = RdpLayout::Create(RdpVariant::Rdp6_2, 0);
    const auto parity = RdpCodec(RdpVariant::Rdp6_2).Encode(std::vector<RdpShard>(6), layout);
    // Six empty shards count as zeros, and the smallest layout has three one-byte segments, hence
    // three zero bytes in each parity shard.
    EXPECT_EQ(parity[0], RdpShard(3, 0));
    EXPECT_EQ(parity[1], RdpShard(3, 0));
}

TEST(RdpCodecTest, RejectsBadInputWithItsMessage) {
    const RdpCodec codec(RdpVariant::Rdp2_2);
    const RdpLayout layout = RdpLayout::Create(RdpVariant::Rdp2_2, 4);  // shard size 4
    const RdpShard full(4, 7);
    const RdpShard shortShard(3, 7);
    using Shards = std::vector<std::optional<RdpShard>>;
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Each case breaks one rule. A layout of 2 rows of 2 bytes cannot have size 5; a 3-bit field
    // has seven nonzero values, too few for eight shards; two equations with the same mask 0b01
    // leave the second unknown open.
    const Case cases[] = {
        {[&] { codec.Encode({full}, layout); }, "Expected 2 data shards, got 1."},
        {[&] { codec.Encode({full, RdpShard(5, 1)}, layout); },
         "Data shard exceeds RDP layout shard size."},
        {[&] { codec.Encode({full, shortShard}, RdpLayout{3, 2, 6}); },
         "RDP layout row count does not match variant."},
        {[&] { codec.Encode({full, shortShard}, RdpLayout{2, 2, 5}); }, "Invalid RDP layout."},
        {[&] {
             RdpShard p(4);
             RdpShard q(3);
             const std::span<const std::uint8_t> data[] = {full, full};
             codec.EncodeInto(data, layout, p, q);
         },
         "Parity buffers must be of the RDP layout shard size."},
        {[&] { codec.Recover(Shards{full, std::nullopt}, Shards{std::nullopt}, layout); },
         "Expected 2 parity shards, got 1."},
        {[&] { codec.Recover(Shards{std::nullopt, std::nullopt}, Shards{std::nullopt, full}, layout); },
         "RDP group has more missing shards than repair parity can recover."},
        {[&] { codec.Recover(Shards{shortShard, std::nullopt}, Shards{full, full}, layout); },
         "All supplied data shards must be padded to the RDP layout shard size."},
        {[&] { codec.Recover(Shards{full, std::nullopt}, Shards{full, shortShard}, layout); },
         "All supplied parity shards must be padded to the RDP layout shard size."},
        {[&] { RdpVariant::FromKind("RDP_2_2"); }, "Unknown RDP variant: RDP_2_2"},
        {[&] { RdpCodec(RdpVariant{"x", 3, 8, 2}); },
         "RDP variant has more data shards than its XOR matrix field can address."},
        {[&] { RdpCodec(RdpVariant{"x", 3, 4, 3}); },
         "RDP repair codec requires exactly two parity shards."},
        {[&] { RdpCodec(RdpVariant{"x", 5, 4, 2}); }, "Unsupported XOR-matrix field size."},
        {[&] { RdpCodec::SolveBinarySystem({{0b01, RdpShard(2)}, {0b01, RdpShard(2)}}, 2, 2); },
         "RDP recovery equations are underdetermined."},
        {[&] { RdpCodec::SolveBinarySystem({}, 64, 2); },
         "Too many unknown RDP blocks for the current bit-mask solver."},
    };
    for (const auto& c : cases) EXPECT_EQ(test::MessageOfCall(c.call), c.message);
    // A shard one byte short is accepted by Encode and counts as ending in a zero byte.
    RdpShard padded = shortShard;
    padded.push_back(0);
    EXPECT_EQ(codec.Encode({full, shortShard}, layout), codec.Encode({full, padded}, layout));
    // Comparing addresses shows that the lookup hands out the entry of the shared table and not a
    // copy.
    EXPECT_EQ(&RdpVariant::FromKind("rdp_6_2"), &RdpVariant::All[1]);
    // Reused parity buffers are overwritten whatever they held.
    RdpShard p(4, 0xEE);
    // Filled with nonzero bytes because a codec that XORed into the buffers without clearing them
    // would still pass with zeroed ones.
    RdpShard q(4, 0xEE);
    const std::span<const std::uint8_t> data[] = {full, shortShard};
    codec.EncodeInto(data, layout, p, q);
    EXPECT_EQ((std::vector<RdpShard>{p, q}), codec.Encode({full, shortShard}, layout));
}

} // namespace
} // namespace kavel
