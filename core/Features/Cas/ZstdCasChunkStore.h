#pragma once
// The chunk store: every chunk of file content kept once, as one zstd frame in a file named by the
// BLAKE3 hash of the chunk's raw bytes.
//
// Layout (stored on disk): <root>/<id[0..2)>/<id[2..4)>/<id>.zst, holding exactly one zstd frame with
// the content size in its header and no header, trailer or checksum of our own. Ids shorter than 4
// characters live directly in the root. Until it is flushed and placed a chunk has the temporary
// name "<final path>.tmp_<32 hex digits>", which no chunk name can have; a crash leaves at most such
// leftovers, never a chunk name with other bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Threads/ObjectPool.h"
#include "core/Features/Cas/IChunkStore.h"
#include "core/Features/Cas/IChunkStoreIncrementalReader.h"
#include "core/Features/Cas/ObjectFileWriter.h"
#include "core/Features/Cas/ZstdCodec.h"

namespace kavel {

// Safe for concurrent use by any number of threads. Writers of the same chunk id in one process are
// serialised by stripe locks shared by every instance; across processes the move without overwriting
// decides which file stays.
class ZstdCasChunkStore final : public IChunkStore, public IChunkStoreIncrementalReader {
public:
    static constexpr std::size_t kStripeCount = 1024;
    static constexpr std::string_view kChunkExtension = ".zst";   // stored on disk
    static constexpr std::string_view kTempMarker = ".tmp_";      // stored on disk (leftovers)
    static constexpr std::size_t kMaxChunkSize = 0x7FFFFFFF;
    // What one thread that reads chunks holds at most, for chunks up to the largest a save cuts
    // (8 MiB): the chunk file's compressed bytes (kept for its next read), the whole chunk, and
    // its decoder's window and buffers. Pools of such readers size themselves by it.
    static constexpr std::int64_t kReadingThreadBytes = 3 * 8LL * 1024 * 1024;

    // Whether a file name in the store is a temporary name ("<id>.zst.tmp_<32 hex digits>").
    static bool IsTemporaryName(std::string_view name) {
        return ObjectFileWriter::IsTempName(name, kChunkExtension, kTempMarker);
    }

    // How new chunks reach their final names (see ObjectFileWriter).
    enum class Placement {
        // fsync each chunk file, then move it into place at once: the chunk is stored for good when
        // StoreChunk returns, for every reader.
        FlushEachChunk,
        // Keep new chunks pending and flush them in batches (one syncfs per batch); they reach their
        // final names in SyncCreatedEntries (or when a batch fills). For a writer such as a save, which
        // calls SyncCreatedEntries before recording the snapshot and deletes nothing it did not place.
        Batched,
    };

    // rootDirectory: the store folder (trailing '/' removed, never down to nothing); blank ->
    // ArgumentNullError("rootDirectory"). compressionLevel: 0 (zstd's default) or more; negative ->
    // ArgumentOutOfRangeError "compressionLevel must be >= 0." ("compressionLevel").
    ZstdCasChunkStore(const std::string& rootDirectory, int compressionLevel,
                      Placement placement = Placement::FlushEachChunk);

    // Returns at once (Created false) when the chunk file exists (or this instance holds it pending);
    // never reads or rewrites it. A symbolic link (or an entry other than a regular file) at the
    // chunk's name or at its fan-out folders throws IoError "... blocked for safety." before anything
    // is written. Otherwise compresses the bytes into a temporary file next to the
    // target, which reaches the final name, without overwriting, once its bytes are on disk: at once
    // (FlushEachChunk; a move that finds the target present reports Created false) or, Batched, when
    // SyncCreatedEntries or a full batch places it (LoadChunk reads it meanwhile; chunks still pending
    // when the store is destroyed are discarded). A write failure removes the temporary file and
    // propagates. Cancellation is tested once at the start.
    StoreChunkResult StoreChunk(std::span<const std::uint8_t> bytes, const CancellationToken& token = {}) override;

    // Blank id -> ArgumentError "Chunk id must not be null or whitespace." ("chunkId"); bytes that do
    // not hash to chunkId (case-sensitive) -> InvalidOperationError "RepairChunkAsync: chunkId
    // mismatch. expected=<id>, computed=<id>" with nothing written. Replaces an existing file at once
    // (fsync, then move).
    void RepairChunk(const std::string& chunkId, std::span<const std::uint8_t> bytes,
                     const CancellationToken& token = {}) override;

    // See IChunkStore::LoadChunk. A chunk file larger than any frame of maxLength bytes can be is
    // corrupt without being read whole.
    using IChunkStore::LoadChunk;
    std::vector<std::uint8_t> LoadChunk(const std::string& chunkId, std::uint64_t maxLength, ChunkCheck check,
                                        const CancellationToken& token = {}) override;
    void AppendChunkToHasher(const std::string& chunkId, std::uint64_t maxLength, IIncrementalHasher& hasher,
                             const CancellationToken& token = {}) override;
    // The chunk's bytes handed to sink piece by piece (a few hundred KiB at most), neither the file
    // nor the chunk held whole; returns their count. Errors as LoadChunk with ChunkCheck::LengthCap;
    // sink may have been given part of the bytes when an error ends the call.
    std::uint64_t ReadChunkTo(const std::string& chunkId, std::uint64_t maxLength, const ZstdCodec::FrameSink& sink,
                              const CancellationToken& token = {}) const;

    // Places every pending chunk (Batched), then makes the folder entries of everything this
    // instance created since the last call durable. Call once before recording anything that
    // references the new chunks (the snapshot's completion).
    void SyncCreatedEntries();

    std::string GetChunkPath(std::string_view chunkId) const;
    const std::string& RootDirectory() const noexcept { return m_root; }
    int CompressionLevel() const noexcept { return m_compressionLevel; }
    const ObjectFileWriter& Writer() const noexcept { return m_writer; }

    // The chunk id of raw bytes.
    static std::string ComputeChunkId(std::span<const std::uint8_t> bytes);
    // The store root without trailing '/' ("/" stays "/").
    static std::string TrimRoot(const std::string& rootDirectory);

private:
    std::mutex& StripeFor(std::string_view chunkId) const;
    // Opens a chunk file for reading (its temporary file while it is pending) after checking that it
    // is no larger than a frame of maxLength bytes can be; sets path to the file's final path.
    posix::UniqueFd OpenChunkFile(const std::string& chunkId, std::uint64_t maxLength, std::string& path,
                                  std::uint64_t& size, const CancellationToken& token) const;
    // Reads and decompresses a chunk file into out, capped at maxLength; returns the file's path.
    std::string ReadChunk(const std::string& chunkId, std::uint64_t maxLength, std::vector<std::uint8_t>& out,
                          const CancellationToken& token) const;
    void WriteChunkFile(const std::string& path, std::span<const std::uint8_t> bytes, ObjectFileWriter::Placement placement,
                        bool& created);

    std::string m_root;
    int m_compressionLevel;
    ObjectFileWriter m_writer;
    // The compressed contents of the chunk files that ReadChunk reads, reused across calls.
    mutable ObjectPool<std::vector<std::uint8_t>> m_readBuffers;
};

} // namespace kavel
