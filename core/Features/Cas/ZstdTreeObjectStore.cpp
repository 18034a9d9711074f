// Storing: a present object that decodes to the payload (checked once per instance) ends the call;
// otherwise, under the hash's stripe lock, the payload is written to a temporary file next to the
// target (one frame below 2 MiB, else the container), fsynced, closed and moved into place without
// overwriting (a damaged object is first moved aside). Loading probes the first 8 bytes for the magic
// and reads either the records of the container or one plain zstd stream. Every read, streamed or
// whole, hashes the payload as it goes and checks it against the tree hash at its end; a whole load
// also stops at the most its tree can hold.

#include "core/Features/Cas/ZstdTreeObjectStore.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

#include <zstd.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/TreeReadError.h"
#include "core/Features/Cas/ZstdCodec.h"

namespace kavel {

namespace {

constexpr std::string_view kCorruptWhat = "Tree object file";
// A plain object holds one frame of a payload below the container threshold: a frame that declares
// or decodes to more is damaged, and is refused before its declared size is allocated.
constexpr std::size_t kMaxPlainPayload = ZstdTreeObjectStore::kContainerThreshold - 1;
constexpr int kMaxPlainWindowLog = 21;  // 2 MiB, just above kMaxPlainPayload
// No plain object is larger: one frame of kMaxPlainPayload bytes, with room for a few frame headers.
const std::uint64_t kMaxPlainFileSize = ZstdCodec::CompressBound(kMaxPlainPayload) + 64;
constexpr std::size_t kIoBufferSize = 65536;
constexpr std::size_t kLoadBlockSize = 1024 * 1024;  // the pieces a whole load reads into

std::array<std::mutex, ZstdTreeObjectStore::kStripeCount>& Stripes() {
    static std::array<std::mutex, ZstdTreeObjectStore::kStripeCount> stripes;
    return stripes;
}

std::mutex& StripeFor(std::string_view treeHash) {
    return Stripes()[std::hash<std::string_view>{}(treeHash) & (ZstdTreeObjectStore::kStripeCount - 1)];
}

void PutUInt32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

std::uint32_t GetUInt32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

const std::string& CheckedRoot(const std::string& rootDirectory) {
    if (TextUtil::IsBlank(rootDirectory)) throw ArgumentNullError("rootDirectory");
    return rootDirectory;
}

// A plain object read as one zstd stream, failing when the data ends inside a frame.
class ZstdFrameReadStream final : public IReadStream {
public:
    explicit ZstdFrameReadStream(FileReadStream file) : m_file(std::move(file)), m_input(kIoBufferSize) {
        m_dctx = ZSTD_createDCtx();
        if (!m_dctx) throw std::bad_alloc();
        // The window a valid plain object needs: a frame that asks for more is refused at its header.
        ZSTD_DCtx_setParameter(m_dctx, ZSTD_d_windowLogMax, kMaxPlainWindowLog);
    }
    ~ZstdFrameReadStream() override { ZSTD_freeDCtx(m_dctx); }
    ZstdFrameReadStream(const ZstdFrameReadStream&) = delete;
    ZstdFrameReadStream& operator=(const ZstdFrameReadStream&) = delete;

    std::size_t Read(std::span<std::uint8_t> buffer, const CancellationToken& token) override {
        token.ThrowIfCancellationRequested();
        if (buffer.empty() || m_ended) return 0;
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        while (output.pos < output.size) {
            if (m_inputPos == m_inputSize && !m_fileEnded) {
                m_inputSize = m_file.Read(std::span<std::uint8_t>(m_input.data(), m_input.size()), token);
                m_inputPos = 0;
                if (m_inputSize == 0) m_fileEnded = true;
            }
            ZSTD_inBuffer input{m_input.data(), m_inputSize, m_inputPos};
            const std::size_t outputBefore = output.pos;
            const std::size_t inputBefore = m_inputPos;
            std::size_t result = ZSTD_decompressStream(m_dctx, &output, &input);
            m_inputPos = input.pos;
            if (ZSTD_isError(result)) ZstdCodec::ThrowUndecodable(result, kCorruptWhat, m_file.Path());
            m_decoded += output.pos - outputBefore;
            if (m_decoded > kMaxPlainPayload) {
                throw ChunkLengthExceededError(
                    ZstdCodec::CorruptMessage(kCorruptWhat, m_file.Path(), "Frame content size exceeds the limit"),
                    m_decoded, kMaxPlainPayload);
            }
            const bool progress = m_inputPos > inputBefore || output.pos > outputBefore;
            // 0 means a frame is complete and flushed; the hint of an idle decoder says nothing.
            if (progress) m_inFrame = result != 0;
            if (!progress && m_fileEnded && m_inputPos == m_inputSize) {
                if (m_inFrame) {
                    throw IoError(ZstdCodec::CorruptMessage(kCorruptWhat, m_file.Path(),
                                                            "Truncated input: the data ends inside a frame"));
                }
                m_ended = true;
                break;
            }
        }
        return output.pos;
    }

private:
    FileReadStream m_file;
    ZSTD_DCtx* m_dctx = nullptr;
    std::vector<std::uint8_t> m_input;
    std::size_t m_inputPos = 0;
    std::size_t m_inputSize = 0;
    std::uint64_t m_decoded = 0;
    bool m_fileEnded = false;
    bool m_inFrame = true;  // an object holds at least one frame
    bool m_ended = false;
};

// The payload of one object, hashed as it is handed out: the read that meets the end checks it
// against the tree hash, so no reader reaches the end of a payload the object does not hold. A
// failed check fails every later read too (but one of no bytes). An error of the object's records
// or frames names the tree and its file (TreeReadError).
class TreeHashCheckingStream final : public IReadStream {
public:
    TreeHashCheckingStream(std::unique_ptr<IReadStream> inner, std::string treeHash, std::string path)
        : m_inner(std::move(inner)), m_treeHash(std::move(treeHash)), m_path(std::move(path)) {}

    std::size_t Read(std::span<std::uint8_t> buffer, const CancellationToken& token) override {
        if (buffer.empty()) return 0;
        if (m_mismatch) ThrowMismatch();
        if (m_checked) return 0;
        std::size_t read = 0;
        try {
            read = m_inner->Read(buffer, token);
        } catch (...) {
            TreeReadError::RethrowNamed(m_treeHash, m_path);
        }
        if (read > 0) {
            m_hasher.Append(std::span<const std::uint8_t>(buffer.data(), read));
            return read;
        }
        m_checked = true;
        m_mismatch = !TextUtil::EqualsOrdinalIgnoreCase(m_hasher.FinalizeHexAndReset(), m_treeHash);
        if (m_mismatch) ThrowMismatch();
        return 0;
    }

private:
    [[noreturn]] void ThrowMismatch() const {
        throw IoError(ZstdCodec::CorruptMessage(kCorruptWhat, m_path, "content does not match the tree hash"));
    }

    std::unique_ptr<IReadStream> m_inner;
    std::string m_treeHash;
    std::string m_path;
    Blake3HashCalculator::Blake3IncrementalHasher m_hasher;
    bool m_checked = false;
    bool m_mismatch = false;
};

std::vector<std::uint8_t> ReadToEnd(IReadStream& stream, std::size_t initialCapacity, const CancellationToken& token) {
    std::vector<std::uint8_t> out;
    out.reserve(initialCapacity);
    std::size_t used = 0;
    for (;;) {
        if (out.size() - used < kIoBufferSize) out.resize(std::max(out.size() * 2, used + kIoBufferSize));
        std::size_t read = stream.Read(std::span<std::uint8_t>(out.data() + used, out.size() - used), token);
        if (read == 0) break;
        used += read;
    }
    out.resize(used);
    return out;
}

void ValidateHashArgument(const std::string& treeHash) {
    if (TextUtil::IsBlank(treeHash)) throw ArgumentNullError("treeHash");
}

// A stored object is replaced only by the payload its name promises.
void CheckReplacement(const std::string& payloadHash, const std::string& treeHash) {
    if (!TextUtil::EqualsOrdinalIgnoreCase(payloadHash, treeHash)) {
        throw InvalidOperationError("Tree payload does not match tree_hash='" + treeHash + "'.");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

ZstdTreeObjectStore::ChunkedDecompressReadStream::ChunkedDecompressReadStream(FileReadStream file,
                                                                             std::uint32_t rawPieceSize)
    : m_file(std::move(file)), m_rawPieceSize(rawPieceSize) {}

bool ZstdTreeObjectStore::ChunkedDecompressReadStream::LoadNextPiece() {
    std::uint8_t header[8];
    std::size_t got = m_file.Read(std::span<std::uint8_t>(header, sizeof header));
    if (got < sizeof header) return false;  // none or a partial record header: the container ends
    std::uint32_t rawLength = GetUInt32(header);
    std::uint32_t compressedLength = GetUInt32(header + 4);
    if (rawLength < 1 || rawLength > kMaxPieceSize || rawLength > m_rawPieceSize) {
        throw InvalidDataError("Invalid rawLen in chunked KTREE container.");
    }
    if (compressedLength < 1 || compressedLength > kMaxCompressedPieceSize) {
        throw InvalidDataError("Invalid compLen in chunked KTREE container.");
    }
    m_compressed.resize(compressedLength);
    if (m_file.Read(std::span<std::uint8_t>(m_compressed.data(), m_compressed.size())) < compressedLength) {
        throw EndOfStreamError();
    }
    ZstdCodec::Decompress(m_compressed, m_piece, rawLength, kCorruptWhat, m_file.Path());
    m_piecePosition = 0;
    return true;
}

std::size_t ZstdTreeObjectStore::ChunkedDecompressReadStream::Read(std::span<std::uint8_t> buffer,
                                                                   const CancellationToken& token) {
    std::size_t done = 0;
    while (done < buffer.size() && !m_ended) {
        if (m_piecePosition == m_piece.size()) {
            token.ThrowIfCancellationRequested();
            if (!LoadNextPiece()) {
                m_ended = true;
                m_piece.clear();
                m_piecePosition = 0;
                break;
            }
            continue;
        }
        std::size_t count = std::min(buffer.size() - done, m_piece.size() - m_piecePosition);
        std::memcpy(buffer.data() + done, m_piece.data() + m_piecePosition, count);
        m_piecePosition += count;
        done += count;
    }
    return done;
}

// ---------------------------------------------------------------------------------------------

ZstdTreeObjectStore::ZstdTreeObjectStore(const std::string& rootDirectory, int compressionLevel)
    : m_root(StoreFolder(CheckedRoot(rootDirectory)).Root()), m_compressionLevel(compressionLevel), m_writer(m_root) {}

std::unique_ptr<IReadStream> ZstdTreeObjectStore::OpenStream(const std::string& path) const {
    FileReadStream file = OpenObject(path);
    if (auto pieceSize = TryReadChunkedHeader(file)) {
        return std::make_unique<ChunkedDecompressReadStream>(std::move(file), *pieceSize);
    }
    if (posix::Fstat(file.Fd(), path).size > kMaxPlainFileSize) {
        throw IoError(ZstdCodec::CorruptMessage(kCorruptWhat, path, "File is larger than a plain tree object can be"));
    }
    posix::Seek(file.Fd(), 0, SEEK_SET, path);
    return std::make_unique<ZstdFrameReadStream>(std::move(file));
}

std::unique_ptr<IReadStream> ZstdTreeObjectStore::OpenCheckedStream(const std::string& treeHash,
                                                                    const std::string& path) const {
    std::unique_ptr<IReadStream> stream;
    try {
        stream = OpenStream(path);
    } catch (...) {
        TreeReadError::RethrowNamed(treeHash, path);
    }
    return std::make_unique<TreeHashCheckingStream>(std::move(stream), treeHash, path);
}

bool ZstdTreeObjectStore::KnownIntact(const std::string& treeHash) const {
    std::lock_guard lock(m_intactMutex);
    return m_intact.contains(treeHash);
}

void ZstdTreeObjectStore::RememberIntact(const std::string& treeHash) {
    std::lock_guard lock(m_intactMutex);
    m_intact.insert(treeHash);
}

bool ZstdTreeObjectStore::HoldsPayload(const std::string& treeHash, const std::string& path,
                                       std::uint64_t payloadSize) {
    if (KnownIntact(treeHash)) return true;
    bool holds = false;
    try {
        auto stream = OpenCheckedStream(treeHash, path);
        std::vector<std::uint8_t> buffer(kIoBufferSize);
        std::uint64_t total = 0;
        for (;;) {
            const std::size_t read = stream->Read(std::span<std::uint8_t>(buffer.data(), buffer.size()));
            if (read == 0) break;  // the end, and the payload is the tree's
            total += read;
            if (total > payloadSize) break;  // more than the payload: not this object
        }
        holds = total == payloadSize;
    } catch (const std::exception&) {
        holds = false;  // damaged or unreadable: written again
    }
    if (holds) RememberIntact(treeHash);
    return holds;
}

ZstdTreeObjectStore::StoreResult ZstdTreeObjectStore::Place(
    const std::string& treeHash, StoreResult result, bool present, std::string_view tempMarker,
    const std::function<void(int fd, const std::string& tempPath)>& writeContent) {
    std::lock_guard lock(StripeFor(treeHash));
    // Another call of this instance may have put the object right meanwhile.
    if (present && KnownIntact(treeHash)) return result;
    // Without a present object the writer checks again, in the folder it opens.
    const auto placement = present ? ObjectFileWriter::Placement::ReplaceDamaged : ObjectFileWriter::Placement::NoReplace;
    const auto outcome = m_writer.Write(result.Path, tempMarker, writeContent, placement);
    if (outcome == ObjectFileWriter::Outcome::Created) {
        // A replaced object is not this call's creation: older snapshots name it, and nobody may
        // remove it as a leftover of this run.
        (present ? result.Replaced : result.Created) = true;
        RememberIntact(treeHash);
    }
    return result;
}

bool ZstdTreeObjectStore::IsPresentForWrite(const std::string& path) const {
    return m_writer.Folder().ObjectPresentForWrite(*m_writer.Folder().RelativeOf(path));
}

FileReadStream ZstdTreeObjectStore::OpenObject(const std::string& path) const {
    // Nothing below the store is read through a link: a linked object or fan-out folder reads as a
    // damaged tree object.
    const StoreFolder& folder = m_writer.Folder();
    return FileReadStream(folder.OpenForRead(*folder.RelativeOf(path)), path);
}

std::string ZstdTreeObjectStore::GetPathOrThrow(std::string_view treeHash) const {
    // A hash is a file name, never a path (hashes come from databases that may have been tampered with).
    auto path = KavelPaths::TryGetTreeObjectPath(m_root, treeHash);
    if (!path || treeHash.find('/') != std::string_view::npos || treeHash.find('\0') != std::string_view::npos) {
        throw ArgumentError("Invalid tree hash.", "treeHash");
    }
    return *path;
}

void ZstdTreeObjectStore::WriteSingleFrame(int fd, const std::string& tempPath,
                                           std::span<const std::uint8_t> payload) const {
    std::vector<std::uint8_t> frame;
    ZstdCodec::CompressFrame(payload, m_compressionLevel, frame);
    posix::WriteAll(fd, frame.data(), frame.size(), tempPath);
}

void ZstdTreeObjectStore::WriteContainerHeader(int fd, const std::string& tempPath) const {
    std::uint8_t header[13];
    std::memcpy(header, kMagic.data(), kMagic.size());
    header[8] = kContainerVersion;
    PutUInt32(header + 9, kPieceSize);
    posix::WriteAll(fd, header, sizeof header, tempPath);
}

void ZstdTreeObjectStore::WriteContainerRecord(int fd, const std::string& tempPath,
                                               std::span<const std::uint8_t> piece) const {
    std::vector<std::uint8_t> frame;
    ZstdCodec::CompressFrame(piece, m_compressionLevel, frame);
    std::uint8_t header[8];
    PutUInt32(header, static_cast<std::uint32_t>(piece.size()));
    PutUInt32(header + 4, static_cast<std::uint32_t>(frame.size()));
    posix::WriteAll(fd, header, sizeof header, tempPath);
    posix::WriteAll(fd, frame.data(), frame.size(), tempPath);
}

void ZstdTreeObjectStore::WritePayload(int fd, const std::string& tempPath, std::span<const std::uint8_t> payload) const {
    if (payload.size() < kContainerThreshold) {
        WriteSingleFrame(fd, tempPath, payload);
        return;
    }
    WriteContainerHeader(fd, tempPath);
    for (std::size_t offset = 0; offset < payload.size(); offset += kPieceSize) {
        WriteContainerRecord(fd, tempPath, payload.subspan(offset, std::min<std::size_t>(kPieceSize, payload.size() - offset)));
    }
}

ZstdTreeObjectStore::StoreResult ZstdTreeObjectStore::StoreTreeDetailed(const std::string& treeHash,
                                                                       std::span<const std::uint8_t> ktreePayload) {
    ValidateHashArgument(treeHash);
    StoreResult result;
    result.Path = GetPathOrThrow(treeHash);
    const bool present = IsPresentForWrite(result.Path);
    if (present && HoldsPayload(treeHash, result.Path, ktreePayload.size())) return result;
    if (present) CheckReplacement(Blake3HashCalculator::HashHex(ktreePayload), treeHash);
    return Place(treeHash, std::move(result), present, kMemoryTempMarker,
                 [&](int fd, const std::string& tempPath) { WritePayload(fd, tempPath, ktreePayload); });
}

ZstdTreeObjectStore::StoreResult ZstdTreeObjectStore::StoreTreeFromFileDetailed(const std::string& treeHash,
                                                                               const std::string& rawPayloadPath) {
    ValidateHashArgument(treeHash);
    if (TextUtil::IsBlank(rawPayloadPath)) throw ArgumentNullError("rawPayloadPath");
    StoreResult result;
    result.Path = GetPathOrThrow(treeHash);
    const bool present = IsPresentForWrite(result.Path);

    FileReadStream spool = FileReadStream::Open(rawPayloadPath, posix::FollowLinks::No);
    const std::uint64_t spoolSize = posix::Fstat(spool.Fd(), rawPayloadPath).size;
    if (present && HoldsPayload(treeHash, result.Path, spoolSize)) return result;
    if (present) {
        FileReadStream check = FileReadStream::Open(rawPayloadPath, posix::FollowLinks::No);
        CheckReplacement(Blake3HashCalculator().ComputeHash(check), treeHash);
    }
    return Place(treeHash, std::move(result), present, kSpoolTempMarker,
        [&](int fd, const std::string& tempPath) {
            if (spoolSize < kContainerThreshold) {
                WritePayload(fd, tempPath, ReadToEnd(spool, static_cast<std::size_t>(spoolSize) + 1, {}));
                return;
            }
            std::vector<std::uint8_t> piece(kPieceSize);
            WriteContainerHeader(fd, tempPath);
            for (;;) {
                std::size_t read = spool.Read(std::span<std::uint8_t>(piece.data(), piece.size()));
                if (read == 0) break;
                WriteContainerRecord(fd, tempPath, std::span<const std::uint8_t>(piece.data(), read));
                if (read < piece.size()) break;
            }
        });
}

std::optional<std::uint32_t> ZstdTreeObjectStore::TryReadChunkedHeader(FileReadStream& file) {
    std::uint8_t magic[8];
    if (file.Read(std::span<std::uint8_t>(magic, sizeof magic)) < sizeof magic) return std::nullopt;
    if (std::memcmp(magic, kMagic.data(), sizeof magic) != 0) return std::nullopt;
    std::uint8_t version = 0;
    if (file.Read(std::span<std::uint8_t>(&version, 1)) < 1 || version != kContainerVersion) {
        throw InvalidDataError("Unknown chunked KTREE container version.");
    }
    std::uint8_t size[4];
    if (file.Read(std::span<std::uint8_t>(size, sizeof size)) < sizeof size) {
        throw InvalidDataError("Truncated chunked KTREE container header.");
    }
    std::uint32_t rawPieceSize = GetUInt32(size);
    if (rawPieceSize < 1 || rawPieceSize > kMaxPieceSize) {
        throw InvalidDataError("Invalid rawChunkSize in chunked KTREE container.");
    }
    return rawPieceSize;
}

std::vector<std::uint8_t> ZstdTreeObjectStore::LoadTree(const std::string& treeHash, std::uint64_t maxPayloadBytes,
                                                        const CancellationToken& token) {
    ValidateHashArgument(treeHash);
    token.ThrowIfCancellationRequested();
    const std::string path = GetPathOrThrow(treeHash);
    auto stream = OpenCheckedStream(treeHash, path);
    // Read in blocks and joined at the end, so that no buffer is ever copied while it grows: a
    // damaged object stops one byte past what the tree can hold (that byte says it is damaged) and
    // costs no more memory than the largest valid payload of its tree.
    std::vector<std::vector<std::uint8_t>> blocks;
    std::uint64_t used = 0;
    for (;;) {
        if (blocks.empty() || blocks.back().size() == kLoadBlockSize) blocks.emplace_back().reserve(kLoadBlockSize);
        std::vector<std::uint8_t>& block = blocks.back();
        const std::size_t filled = block.size();
        block.resize(kLoadBlockSize);
        const std::size_t read = stream->Read(std::span<std::uint8_t>(block.data() + filled, kLoadBlockSize - filled), token);
        block.resize(filled + read);
        if (read == 0) break;  // the end, and the payload is the tree's
        used += read;
        if (used > maxPayloadBytes) {
            throw IoError(ZstdCodec::CorruptMessage(kCorruptWhat, path, "Payload is larger than its tree can hold"));
        }
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(static_cast<std::size_t>(used));
    for (auto& block : blocks) {
        payload.insert(payload.end(), block.begin(), block.end());
        std::vector<std::uint8_t>().swap(block);
    }
    return payload;
}

std::unique_ptr<IReadStream> ZstdTreeObjectStore::OpenTreeReadStream(const std::string& treeHash) {
    ValidateHashArgument(treeHash);
    return OpenCheckedStream(treeHash, GetPathOrThrow(treeHash));
}

void ZstdTreeObjectStore::SyncCreatedEntries() {
    m_writer.SyncCreatedEntries();
}

} // namespace kavel
