#pragma once
// One-shot zstd compression and decompression of single frames. Contexts are reused across calls
// and threads (creating a context costs more than compressing a small chunk). Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavel {

class ZstdCodec {
public:
    // Compresses src into one frame at level (0: the library's default level) with the content
    // size in the frame header, into out (replacing its contents; a caller that compresses many
    // frames keeps out for them all). Throws InvalidOperationError when zstd fails.
    static void CompressFrame(std::span<const std::uint8_t> src, int level, std::vector<std::uint8_t>& out);

    // The same frame written piece by piece to sink (pieces of at most a few hundred KiB), so that
    // no buffer the size of the compressed frame is needed. Errors of sink propagate.
    using FrameSink = std::function<void(std::span<const std::uint8_t>)>;
    static void CompressFrameTo(std::span<const std::uint8_t> src, int level, const FrameSink& sink);

    // Decompresses src, which must hold exactly one or more complete frames, into out (replacing its
    // contents). A damaged or cut-off frame, or trailing bytes that are not a frame: IoError
    // "<what> is corrupt: '<path>' (<zstd message>)". A frame that declares more than maxSize bytes
    // (checked before allocating), or decodes to more: ChunkLengthExceededError with the same kind of
    // message, carrying the declared (or decoded) size and maxSize.
    static void Decompress(std::span<const std::uint8_t> src, std::vector<std::uint8_t>& out, std::size_t maxSize,
                           std::string_view what, const std::string& path);

    // As Decompress, reading the frames from fd (from its current position to its end) and handing
    // the decoded bytes to sink piece by piece, so neither the file nor the decoded object is ever
    // held whole; returns the number of bytes decoded. Errors as Decompress (read errors as IoError
    // naming path); sink may have been given part of the bytes when an error ends the call.
    static std::uint64_t DecompressStream(int fd, std::size_t maxSize, const FrameSink& sink, std::string_view what,
                                          const std::string& path);

    // The largest frame that maxSize bytes compress to.
    static std::size_t CompressBound(std::size_t maxSize);

    // The corrupt-object message used by Decompress.
    static std::string CorruptMessage(std::string_view what, const std::string& path, std::string_view detail);
    // Raises what a decoder's result that is not a success means: std::bad_alloc when the decoder
    // ran out of memory (no finding about the object), else the corrupt-object IoError with the
    // decoder's words ("Src size is incorrect" for a result that is no error code).
    [[noreturn]] static void ThrowUndecodable(std::size_t result, std::string_view what, const std::string& path);
};

} // namespace kavel
