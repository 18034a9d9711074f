#include "core/Features/Cas/ZstdCodec.h"

#include <algorithm>
#include <memory>
#include <new>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer
#include <zstd.h>
#include <zstd_errors.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Threads/ObjectPool.h"

namespace kavel {

namespace {

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* ctx) const noexcept { ZSTD_freeCCtx(ctx); }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};

// The contexts and buffers of one call, reused by later calls on any thread (making a context costs
// more than compressing a small chunk).
struct CodecState {
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx;
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx;
    std::vector<std::uint8_t> piece;      // output of streamed compression
    std::vector<std::uint8_t> streamIn;   // file pieces of streamed decompression
    std::vector<std::uint8_t> streamOut;  // decoded pieces of streamed decompression
};

using CodecStates = ObjectPool<CodecState>;

// Never destroyed: a worker still decoding while the process ends has its state to hand back.
CodecStates::Lease AcquireState() {
    static CodecStates* const states = new CodecStates;
    return states->Acquire();
}

ZSTD_CCtx* CompressionContext(CodecState& state) {
    if (!state.cctx) {
        state.cctx.reset(ZSTD_createCCtx());
        if (!state.cctx) throw std::bad_alloc();
    }
    return state.cctx.get();
}

ZSTD_DCtx* DecompressionContext(CodecState& state) {
    if (!state.dctx) {
        state.dctx.reset(ZSTD_createDCtx());
        if (!state.dctx) throw std::bad_alloc();
    }
    return state.dctx.get();
}

// A zstd compression result; std::bad_alloc where zstd found no memory, else InvalidOperationError
// naming the zstd error.
std::size_t CheckCompression(std::size_t result) {
    if (!ZSTD_isError(result)) return result;
    if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) throw std::bad_alloc();
    throw InvalidOperationError(std::string("zstd compression failed: ") + ZSTD_getErrorName(result));
}

[[noreturn]] void ThrowTooLarge(std::string_view what, const std::string& path, unsigned long long actual,
                                std::size_t maxSize) {
    throw ChunkLengthExceededError(ZstdCodec::CorruptMessage(what, path, "Frame content size exceeds the limit"), actual,
                                   maxSize);
}

// Streaming decompression for frames whose header does not record the content size.
void DecompressStreaming(ZSTD_DCtx* dctx, std::span<const std::uint8_t> src, std::vector<std::uint8_t>& out,
                         std::size_t maxSize, std::string_view what, const std::string& path) {
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    out.clear();
    ZSTD_inBuffer input{src.data(), src.size(), 0};
    std::size_t remaining = 0;  // 0 when the last frame is complete
    const std::size_t step = ZSTD_DStreamOutSize();
    for (;;) {
        std::size_t used = out.size();
        if (used > maxSize) ThrowTooLarge(what, path, used, maxSize);
        out.resize(std::min(used + step, maxSize + 1));
        ZSTD_outBuffer output{out.data() + used, out.size() - used, 0};
        remaining = ZSTD_decompressStream(dctx, &output, &input);
        out.resize(used + output.pos);
        if (ZSTD_isError(remaining)) ZstdCodec::ThrowUndecodable(remaining, what, path);
        // All input taken and either the last frame complete and flushed, or the output not filled:
        // the decoder has nothing more to give (a frame that ends with the output exactly full is
        // complete; asking again would start a frame that is not there).
        if (input.pos == input.size && (remaining == 0 || output.pos < output.size)) break;
    }
    if (out.size() > maxSize) ThrowTooLarge(what, path, out.size(), maxSize);
    if (remaining != 0) throw IoError(ZstdCodec::CorruptMessage(what, path, "Truncated input: the data ends inside a frame"));
}

} // namespace

std::uint64_t ZstdCodec::DecompressStream(int fd, std::size_t maxSize, const FrameSink& sink, std::string_view what,
                                          const std::string& path) {
    const auto lease = AcquireState();
    CodecState& state = *lease;
    ZSTD_DCtx* dctx = DecompressionContext(state);
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    const std::size_t inSize = ZSTD_DStreamInSize();
    const std::size_t outSize = ZSTD_DStreamOutSize();
    if (state.streamIn.size() < inSize) state.streamIn.resize(inSize);
    if (state.streamOut.size() < outSize) state.streamOut.resize(outSize);
    std::uint8_t* const in = state.streamIn.data();
    std::uint8_t* const out = state.streamOut.data();

    std::size_t filled = posix::ReadFull(fd, in, inSize, path);
    // The first frame's declared size, checked before decoding anything (as Decompress does).
    const unsigned long long declared = ZSTD_getFrameContentSize(in, filled);
    if (declared == ZSTD_CONTENTSIZE_ERROR) {
        const std::size_t result = ZSTD_decompressDCtx(dctx, nullptr, 0, in, filled);
        ZstdCodec::ThrowUndecodable(result, what, path);
    }
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > maxSize) ThrowTooLarge(what, path, declared, maxSize);
    // Never more than one byte past the limit is decoded: that byte says the object is too large.
    // Further frames may follow the first; the decoder checks each frame against its declared size.
    const std::uint64_t limit = maxSize;

    std::uint64_t total = 0;
    std::size_t remaining = 0;  // 0 when the last frame is complete
    ZSTD_inBuffer input{in, filled, 0};
    bool endOfFile = filled < inSize;
    for (;;) {
        if (input.pos == input.size && !endOfFile) {
            filled = posix::ReadFull(fd, in, inSize, path);
            endOfFile = filled < inSize;
            input = ZSTD_inBuffer{in, filled, 0};
        }
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(outSize, limit + 1 - total));
        ZSTD_outBuffer output{out, room, 0};
        remaining = ZSTD_decompressStream(dctx, &output, &input);
        if (ZSTD_isError(remaining)) ThrowUndecodable(remaining, what, path);
        total += output.pos;
        if (total > limit) ThrowTooLarge(what, path, total, maxSize);
        if (output.pos > 0) sink(std::span<const std::uint8_t>(out, output.pos));
        // All input taken and the last frame complete, or the output not filled: the decoder has
        // nothing more to give.
        if (endOfFile && input.pos == input.size && (remaining == 0 || output.pos < output.size)) break;
    }
    if (remaining != 0) throw IoError(CorruptMessage(what, path, "Truncated input: the data ends inside a frame"));
    return total;
}

std::size_t ZstdCodec::CompressBound(std::size_t maxSize) {
    return ZSTD_compressBound(maxSize);
}

void ZstdCodec::ThrowUndecodable(std::size_t result, std::string_view what, const std::string& path) {
    if (!ZSTD_isError(result)) throw IoError(CorruptMessage(what, path, "Src size is incorrect"));
    if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) throw std::bad_alloc();
    throw IoError(CorruptMessage(what, path, ZSTD_getErrorName(result)));
}

std::string ZstdCodec::CorruptMessage(std::string_view what, const std::string& path, std::string_view detail) {
    std::string message(what);
    message += " is corrupt: '";
    message += path;
    message += "' (";
    message += detail;
    message += ")";
    return message;
}

void ZstdCodec::CompressFrame(std::span<const std::uint8_t> src, int level, std::vector<std::uint8_t>& out) {
    const auto lease = AcquireState();
    ZSTD_CCtx* cctx = CompressionContext(*lease);
    out.resize(ZSTD_compressBound(src.size()));
    const std::size_t written =
        CheckCompression(ZSTD_compressCCtx(cctx, out.data(), out.size(), src.data(), src.size(), level));
    out.resize(written);
}

void ZstdCodec::CompressFrameTo(std::span<const std::uint8_t> src, int level, const FrameSink& sink) {
    constexpr std::size_t kPieceBytes = 256 * 1024;
    const auto lease = AcquireState();
    ZSTD_CCtx* cctx = CompressionContext(*lease);
    CheckCompression(ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters));
    CheckCompression(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level));
    // The input stays in place for the whole frame: no copy of it into the context's own buffer.
    CheckCompression(ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 1));
    CheckCompression(ZSTD_CCtx_setPledgedSrcSize(cctx, src.size()));  // the header records the content size
    auto& piece = lease->piece;
    if (piece.size() < kPieceBytes) piece.resize(kPieceBytes);
    ZSTD_inBuffer input{src.data(), src.size(), 0};
    for (;;) {
        ZSTD_outBuffer output{piece.data(), piece.size(), 0};
        std::size_t remaining = CheckCompression(ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end));
        if (output.pos > 0) sink(std::span<const std::uint8_t>(piece.data(), output.pos));
        if (remaining == 0) break;
    }
}

void ZstdCodec::Decompress(std::span<const std::uint8_t> src, std::vector<std::uint8_t>& out, std::size_t maxSize,
                           std::string_view what, const std::string& path) {
    const auto lease = AcquireState();
    ZSTD_DCtx* dctx = DecompressionContext(*lease);
    unsigned long long contentSize = ZSTD_getFrameContentSize(src.data(), src.size());
    if (contentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
        DecompressStreaming(dctx, src, out, maxSize, what, path);
        return;
    }
    if (contentSize == ZSTD_CONTENTSIZE_ERROR) {
        // Let the decoder name the problem (bad magic number, header cut off...).
        std::size_t result = ZSTD_decompressDCtx(dctx, nullptr, 0, src.data(), src.size());
        ZstdCodec::ThrowUndecodable(result, what, path);
    }
    if (contentSize > maxSize) ThrowTooLarge(what, path, contentSize, maxSize);
    out.resize(static_cast<std::size_t>(contentSize));
    std::size_t written = ZSTD_decompressDCtx(dctx, out.data(), out.size(), src.data(), src.size());
    if (ZSTD_isError(written) && ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall) {
        // More bytes than the first frame declares: further frames follow it (or the data is
        // damaged, which the stream decoder reports), all of them decoded within maxSize.
        DecompressStreaming(dctx, src, out, maxSize, what, path);
        return;
    }
    if (ZSTD_isError(written)) ThrowUndecodable(written, what, path);
    if (written != out.size()) throw IoError(CorruptMessage(what, path, "Frame content size mismatch"));
}

} // namespace kavel
