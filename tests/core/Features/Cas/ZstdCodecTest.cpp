/*
 * Round-trips inputs through ZstdCodec and checks its frames with zstd's own header functions. The
 * tests for sequences of frames build their input by calling zstd directly, so the decoders also
 * meet headers that carry no content size. Both decoders then run behind wrappers with one
 * signature, which turn a result or an exception into a comparable value, so one loop puts the
 * same cases and caps to each. The last test feeds made-up zstd error codes to the error mapping,
 * with no decoding at all.
 */
#include "core/Features/Cas/ZstdCodec.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <new>
#include <string>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// The view borrows the string's memory. A temporary, as in Bytes("again"), lives until the end of
// the full call expression, so it may be passed to a call but its view must not be kept.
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
        // zstd measures only the first frame here, so equality with the whole buffer rules out a
        // second frame or trailing bytes.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
        // A header without the field would give ZSTD_CONTENTSIZE_UNKNOWN, not 0, so the empty
        // input is a real check too.
        EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), input.size());
        std::vector<std::uint8_t> decoded;
        ZstdCodec::Decompress(frame, decoded, input.size(), "Chunk file", "test");
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), input);
    }
}

TEST(ZstdCodecTest, SinkErrorsPropagateAndTheContextStaysUsable) {
    const std::string input = test::RandomBytes(1024 * 1024, 3);
    // The sink throws on its first piece and leaves a frame unfinished; the next call has to start
    // a new frame with nothing left over from this one.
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

    // One-shot frames on a reused context ignore what the streamed frames set on it.
    std::vector<std::uint8_t> oneShot;
    ZstdCodec::CompressFrame(Bytes(input), 3, oneShot);
    // The vector still holds "again", so the comparison below also shows that decoding replaces
    // old content and does not append to it.
    ZstdCodec::Decompress(oneShot, decoded, input.size(), "Tree object", "test");
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), input);
}

// One frame of input; withSize false leaves the content size out of its header (as a streaming
// compressor does).
std::string Frame(const std::string& input, bool withSize) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Clearing the flag is what drops the size: when the first call already passes ZSTD_e_end,
    // zstd learns the size from the input even without a pledge.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, withSize ? 1 : 0);
    if (withSize) ZSTD_CCtx_setPledgedSrcSize(cctx, input.size());
    // The loop below never swaps or drains this buffer, so the whole frame must fit in it.
    std::string frame(ZSTD_compressBound(input.size()) + 64, '\0');
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    while (ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(cctx);
    frame.resize(out.pos);
    return frame;
}

// What both decoders make of src with the cap maxSize: the bytes, or the error's type and text.
struct Decoded {
    // Empty on every error, even if the streamed decoder had already delivered some pieces.
    std::string bytes;
    std::string error;
};
Decoded DecodeInMemory(const std::string& src, std::size_t maxSize) {
    try {
        std::vector<std::uint8_t> out;
        ZstdCodec::Decompress(Bytes(src), out, maxSize, "Chunk file", "p");
        return {std::string(out.begin(), out.end()), ""};
    } catch (const ChunkLengthExceededError& e) {
        return {"", std::string("too large: ") + e.what()};
    } catch (const IoError& e) {
        return {"", e.what()};
    }
}
Decoded DecodeStreamed(const std::string& src, std::size_t maxSize) {
    test::TempDir dir;
    test::WriteFile(dir / "f", src);
    const posix::UniqueFd fd = posix::OpenFile(dir / "f", posix::OpenMode::Read, 0644, posix::FollowLinks::No);
    std::string bytes;
    try {
        ZstdCodec::DecompressStream(fd.Get(), maxSize, [&](std::span<const std::uint8_t> piece) {
            bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        }, "Chunk file", "p");
        return {bytes, ""};
    } catch (const ChunkLengthExceededError& e) {
        return {"", std::string("too large: ") + e.what()};
    } catch (const IoError& e) {
        return {"", e.what()};
    }
}

// Every complete sequence of valid frames decodes, whether its frames declare their sizes or not
// and whatever size they end on (a frame that ends with the output exactly full is complete); a
// sequence cut inside a frame or longer than the cap does not.
TEST(ZstdCodecTest, EveryCompleteFrameSequenceDecodesInMemoryAndStreamed) {
    // 128 KiB is zstd's largest block and 1 MiB is eight of them, so both inputs end on a block
    // boundary; the 301,000 bytes of c end 38,856 bytes into their third block.
    const std::string a = test::RandomBytes(131072, 1);
    const std::string b = test::RandomBytes(1 << 20, 2);
    const std::string c = std::string(300000, 'c') + test::RandomBytes(1000, 3);
    struct Case {
        const char* name;
        std::string src;
        std::string bytes;
    };
    const std::vector<Case> valid = {
        {"128 KiB without size", Frame(a, false), a},
        {"1 MiB without size", Frame(b, false), b},
        {"8 MiB of zeros without size", Frame(std::string(8 << 20, '\0'), false), std::string(8 << 20, '\0')},
        {"two frames with sizes", Frame(a, true) + Frame(c, true), a + c},
        {"without size, then with", Frame(b, false) + Frame(a, true), b + a},
        {"with size, then without", Frame(c, true) + Frame(a, false), c + a},
        {"an empty frame first", Frame("", true) + Frame(c, true), c},
        {"three frames", Frame(a, true) + Frame(a, false) + Frame(c, true), a + a + c},
    };
    for (const auto& v : valid) {
        SCOPED_TRACE(v.name);
        for (auto decode : {DecodeInMemory, DecodeStreamed}) {
            for (std::size_t cap : {v.bytes.size(), v.bytes.size() + 100}) {
                const Decoded decoded = decode(v.src, cap);
                EXPECT_EQ(decoded.error, "");
                EXPECT_TRUE(decoded.bytes == v.bytes);
            }
            const std::string cut = v.src.substr(0, v.src.size() - 3);
            EXPECT_NE(decode(cut, v.bytes.size()).error.find("Chunk file is corrupt: 'p' ("), std::string::npos);
            // For an empty result, size() - 1 would wrap to the largest size_t and lift the cap.
            if (!v.bytes.empty()) {
                // The cap covers the whole sequence: a + c is 432,072 bytes, and at a cap of
                // 432,071 each frame alone would still fit.
                EXPECT_TRUE(decode(v.src, v.bytes.size() - 1).error.starts_with("too large: "));
            }
        }
    }
}

// A decoder that runs out of memory says nothing about the object: that is no corrupt object.
TEST(ZstdCodecTest, ADecoderOutOfMemoryIsNoCorruptObject) {
    // zstd returns errors as negated codes in a size_t, so code 20 becomes SIZE_MAX - 19.
    const auto errorResult = [](ZSTD_ErrorCode code) { return static_cast<std::size_t>(-static_cast<int>(code)); };
    EXPECT_THROW(ZstdCodec::ThrowUndecodable(errorResult(ZSTD_error_memory_allocation), "Chunk file", "/c.zst"),
                 std::bad_alloc);
    try {
        ZstdCodec::ThrowUndecodable(errorResult(ZSTD_error_corruption_detected), "Chunk file", "/c.zst");
        FAIL() << "nothing raised";
    } catch (const IoError& error) {
        // The words in parentheses are zstd's own text for the code, so this match depends on the
        // library's wording.
        EXPECT_EQ(std::string(error.what()), "Chunk file is corrupt: '/c.zst' (Data corruption detected)");
    }
}

} // namespace
} // namespace kavel
