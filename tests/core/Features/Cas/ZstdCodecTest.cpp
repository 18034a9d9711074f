#include "core/Features/Cas/ZstdCodec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ZstdCodecTest, StreamedFrameIsOneFrameWithItsContentSizeAndDecodesToTheInput) {
    for (std::string input : {std::string(), std::string("abc"), test::RandomBytes(3 * 1024 * 1024 + 17, 7),
                              std::string(5 * 1024 * 1024, 'z')}) {
        std::vector<std::uint8_t> frame;
        std::size_t pieces = 0;
        ZstdCodec::CompressFrameTo(Bytes(input), 4, [&](std::span<const std::uint8_t> piece) {
            ++pieces;
            frame.insert(frame.end(), piece.begin(), piece.end());
        });
        EXPECT_GE(pieces, 1u);
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
        EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), input.size());
        std::vector<std::uint8_t> decoded;
        ZstdCodec::Decompress(frame, decoded, input.size(), "Chunk file", "test");
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), input);
    }
}

TEST(ZstdCodecTest, SinkErrorsPropagateAndTheContextStaysUsable) {
    const std::string input = test::RandomBytes(1024 * 1024, 3);
    EXPECT_THROW(ZstdCodec::CompressFrameTo(Bytes(input), 3,
                                            [](std::span<const std::uint8_t>) { throw std::runtime_error("disk full"); }),
                 std::runtime_error);
    std::vector<std::uint8_t> frame;
    ZstdCodec::CompressFrameTo(Bytes("again"), 3, [&](std::span<const std::uint8_t> piece) {
        frame.insert(frame.end(), piece.begin(), piece.end());
    });
    std::vector<std::uint8_t> decoded;
    ZstdCodec::Decompress(frame, decoded, 5, "Chunk file", "test");
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "again");

    // One-shot frames on the same thread's context ignore what the streamed frames set on it.
    auto oneShot = ZstdCodec::CompressFrame(Bytes(input), 3);
    ZstdCodec::Decompress(oneShot, decoded, input.size(), "Tree object", "test");
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), input);
}

} // namespace
} // namespace kavel
