// Storing: hash the bytes; under the id's stripe lock a present file ends the call (never read or
// rewritten); otherwise compress into one frame written piece by piece to a temporary
// file next to the target, fsync, close and move it into place without overwriting. Repair does the
// same but replaces the target. Loading reads the whole file and decompresses it in one call.

#include "core/Features/Cas/ZstdCasChunkStore.h"

#include <algorithm>
#include <functional>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/FastCdcChunker.h"
#include "core/Features/Cas/ZstdCodec.h"

namespace kavel {

static_assert(ZstdCasChunkStore::kReadingThreadBytes == 3LL * FastCdcChunker::kSaveMaxSize);

namespace {

constexpr std::string_view kCorruptWhat = "Chunk file";

std::array<std::mutex, ZstdCasChunkStore::kStripeCount>& Stripes() {
    static std::array<std::mutex, ZstdCasChunkStore::kStripeCount> stripes;
    return stripes;
}

void ValidateChunkId(const std::string& chunkId) {
    if (TextUtil::IsBlank(chunkId)) throw ArgumentError("Chunk id must not be null or whitespace.", "chunkId");
    // Ids come from databases that may have been tampered with; an id is a file name, never a path.
    if (chunkId.find('/') != std::string::npos || chunkId.find('\0') != std::string::npos || chunkId == "." ||
        chunkId == "..") {
        throw ArgumentError("Invalid chunk id.", "chunkId");
    }
}

// The root itself, checked before anything is built on it.
const std::string& CheckedRoot(const std::string& rootDirectory, int compressionLevel) {
    if (TextUtil::IsBlank(rootDirectory)) throw ArgumentNullError("rootDirectory");
    if (compressionLevel < 0) throw ArgumentOutOfRangeError("compressionLevel", "compressionLevel must be >= 0.");
    return rootDirectory;
}

} // namespace

ZstdCasChunkStore::ZstdCasChunkStore(const std::string& rootDirectory, int compressionLevel, Placement placement)
    : m_root(TrimRoot(CheckedRoot(rootDirectory, compressionLevel))),
      m_compressionLevel(compressionLevel),
      m_writer(m_root, placement == Placement::Batched ? ObjectFileWriter::Durability::Deferred
                                                       : ObjectFileWriter::Durability::FlushEachObject) {}

std::string ZstdCasChunkStore::TrimRoot(const std::string& rootDirectory) {
    std::string root = rootDirectory;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string ZstdCasChunkStore::ComputeChunkId(std::span<const std::uint8_t> bytes) {
    return Blake3HashCalculator::HashHex(bytes);
}

std::string ZstdCasChunkStore::GetChunkPath(std::string_view chunkId) const {
    if (auto path = KavelPaths::TryGetCasChunkPath(m_root, chunkId)) return *path;
    // Ids shorter than the fan-out live directly in the root.
    std::string path = m_root;
    if (path.back() != '/') path += '/';
    path.append(chunkId);
    path.append(kChunkExtension);
    return path;
}

std::mutex& ZstdCasChunkStore::StripeFor(std::string_view chunkId) const {
    std::size_t hash = std::hash<std::string_view>{}(chunkId) & 0x7FFFFFFFu;
    return Stripes()[hash % kStripeCount];
}

void ZstdCasChunkStore::WriteChunkFile(const std::string& path, std::span<const std::uint8_t> bytes,
                                       ObjectFileWriter::Placement placement, bool& created) {
    auto outcome = m_writer.Write(
        path, kTempMarker,
        [&](int fd, const std::string& tempPath) {
            ZstdCodec::CompressFrameTo(bytes, m_compressionLevel, [&](std::span<const std::uint8_t> piece) {
                posix::WriteAll(fd, piece.data(), piece.size(), tempPath);
            });
        },
        placement);
    created = outcome == ObjectFileWriter::Outcome::Created;
}

StoreChunkResult ZstdCasChunkStore::StoreChunk(std::span<const std::uint8_t> bytes, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    if (bytes.size() > kMaxChunkSize) throw ArgumentOutOfRangeError("bytes");
    StoreChunkResult result;
    result.Ref.ChunkId = ComputeChunkId(bytes);
    result.Ref.Length = static_cast<std::int32_t>(bytes.size());
    const std::string path = GetChunkPath(result.Ref.ChunkId);
    std::lock_guard lock(StripeFor(result.Ref.ChunkId));
    // A chunk pending here is stored; the writer finds one already in place (or refuses what stands
    // at its name) once it has opened the chunk's folder.
    if (m_writer.PendingTempPath(path)) return result;
    WriteChunkFile(path, bytes, ObjectFileWriter::Placement::NoReplace, result.Created);
    return result;
}

void ZstdCasChunkStore::RepairChunk(const std::string& chunkId, std::span<const std::uint8_t> bytes,
                                    const CancellationToken& token) {
    ValidateChunkId(chunkId);
    token.ThrowIfCancellationRequested();
    std::string computed = ComputeChunkId(bytes);
    if (computed != chunkId) {
        throw InvalidOperationError("RepairChunkAsync: chunkId mismatch. expected=" + chunkId + ", computed=" + computed);
    }
    std::lock_guard lock(StripeFor(chunkId));
    bool created = false;
    WriteChunkFile(GetChunkPath(chunkId), bytes, ObjectFileWriter::Placement::Replace, created);
}

posix::UniqueFd ZstdCasChunkStore::OpenChunkFile(const std::string& chunkId, std::uint64_t maxLength, std::string& path,
                                                 std::uint64_t& size, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    path = GetChunkPath(chunkId);
    const StoreFolder& folder = m_writer.Folder();
    posix::UniqueFd fd;
    // A chunk stored by this instance and not yet placed is read from its temporary file (which may
    // be moved into place meanwhile: then from the final path).
    if (auto pending = m_writer.PendingTempPath(path)) {
        if (auto opened = folder.TryOpenForRead(*folder.RelativeOf(*pending))) fd = std::move(*opened);
    }
    // Nothing below the store is read through a link: a linked chunk file or fan-out folder reads
    // as a damaged chunk.
    if (!fd) fd = folder.OpenForRead(*folder.RelativeOf(path));
    size = static_cast<std::uint64_t>(posix::Fstat(fd.Get(), path).size);
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, kMaxChunkSize));
    // No frame of at most cap bytes is larger than this (zstd's bound plus room for a skippable frame).
    const std::uint64_t largestFrame = ZstdCodec::CompressBound(cap) + 64;
    if (size > largestFrame) {
        throw IoError(ZstdCodec::CorruptMessage(kCorruptWhat, path, "File is larger than its chunk can be"));
    }
    return fd;
}

std::string ZstdCasChunkStore::ReadChunk(const std::string& chunkId, std::uint64_t maxLength,
                                         std::vector<std::uint8_t>& out, const CancellationToken& token) const {
    std::string path;
    std::uint64_t size = 0;
    auto fd = OpenChunkFile(chunkId, maxLength, path, size, token);
    const auto lease = m_readBuffers.Acquire();
    std::vector<std::uint8_t>& compressed = *lease;
    compressed.resize(static_cast<std::size_t>(size));
    std::size_t read = posix::ReadFull(fd.Get(), compressed.data(), compressed.size(), path);
    compressed.resize(read);
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, kMaxChunkSize));
    ZstdCodec::Decompress(compressed, out, cap, kCorruptWhat, path);
    return path;
}

std::uint64_t ZstdCasChunkStore::ReadChunkTo(const std::string& chunkId, std::uint64_t maxLength,
                                             const ZstdCodec::FrameSink& sink, const CancellationToken& token) const {
    ValidateChunkId(chunkId);
    std::string path;
    std::uint64_t size = 0;
    auto fd = OpenChunkFile(chunkId, maxLength, path, size, token);
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, kMaxChunkSize));
    return ZstdCodec::DecompressStream(fd.Get(), cap, sink, kCorruptWhat, path);
}

std::vector<std::uint8_t> ZstdCasChunkStore::LoadChunk(const std::string& chunkId, std::uint64_t maxLength,
                                                       ChunkCheck check, const CancellationToken& token) {
    ValidateChunkId(chunkId);
    std::vector<std::uint8_t> bytes;
    std::string path = ReadChunk(chunkId, maxLength, bytes, token);
    if (check == ChunkCheck::Id && !TextUtil::EqualsOrdinalIgnoreCase(ComputeChunkId(bytes), chunkId)) {
        throw IoError(ZstdCodec::CorruptMessage(kCorruptWhat, path, "content does not match the chunk id"));
    }
    return bytes;
}

void ZstdCasChunkStore::AppendChunkToHasher(const std::string& chunkId, std::uint64_t maxLength,
                                            IIncrementalHasher& hasher, const CancellationToken& token) {
    // Streamed: neither the file nor the chunk is held whole.
    ReadChunkTo(chunkId, maxLength, [&hasher](std::span<const std::uint8_t> piece) { hasher.Append(piece); }, token);
}

void ZstdCasChunkStore::SyncCreatedEntries() {
    m_writer.SyncCreatedEntries();
}

} // namespace kavel
