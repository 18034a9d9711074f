#pragma once
// External tree objects: KTREE payloads too large to keep inline in the manifest database, stored as
// zstd-compressed files named by the tree hash.
//
// Layout (stored on disk): <root>/<h[0..2)>/<h[2..4)>/<h>.ktree.zst. A payload below 2 MiB is one
// zstd frame (content size in the header). From 2 MiB on it is a container of independently
// compressed 1 MiB pieces (all integers unsigned 32-bit little-endian):
//   offset 0: "KTREECH1" (8 bytes)   offset 8: version 1 (1 byte)   offset 9: raw piece size (4 bytes)
//   then one record per piece until the end of the file:
//     raw length (4 bytes), compressed length (4 bytes), one zstd frame of that many bytes.
// There is no record count, trailer or checksum. A zstd frame never starts with the magic, so the
// first 8 bytes tell the two forms apart. Temporary names while writing: "<final>.tmp.<32 hex>"
// (from memory) and "<final>.tmp_<32 hex>" (from a spool file); a damaged object being replaced is
// moved aside to such a name too.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/FileReadStream.h"
#include "core/Features/Cas/IReadStream.h"
#include "core/Features/Cas/ObjectFileWriter.h"

namespace kavel {

// Safe for concurrent use. Stores of the same hash in one process are serialised by 256 stripe locks
// shared by every instance; across processes the move without overwriting decides.
class ZstdTreeObjectStore {
public:
    static constexpr std::string_view kMagic = "KTREECH1";              // stored on disk
    static constexpr std::uint8_t kContainerVersion = 1;                // stored on disk
    static constexpr std::size_t kContainerThreshold = 2 * 1024 * 1024; // payloads this large or larger
    static constexpr std::uint32_t kPieceSize = 1024 * 1024;            // raw piece size written
    static constexpr std::uint32_t kMaxPieceSize = 8 * 1024 * 1024;     // accepted on read
    static constexpr std::uint32_t kMaxCompressedPieceSize = 64 * 1024 * 1024;
    static constexpr std::string_view kExtension = ".ktree.zst";        // stored on disk
    static constexpr std::string_view kMemoryTempMarker = ".tmp.";     // stored on disk (leftovers)
    static constexpr std::string_view kSpoolTempMarker = ".tmp_";      // stored on disk (leftovers)
    static constexpr std::size_t kStripeCount = 256;

    // Whether a file name in the store is a temporary name ("<hash>.ktree.zst" + ".tmp." or ".tmp_"
    // + 32 hex digits).
    static bool IsTemporaryName(std::string_view name) {
        return ObjectFileWriter::IsTempName(name, kExtension, kMemoryTempMarker) ||
               ObjectFileWriter::IsTempName(name, kExtension, kSpoolTempMarker);
    }

    struct StoreResult {
        std::string Path;       // the tree object file
        bool Created = false;   // true when this call created it
        bool Replaced = false;  // true when this call replaced a damaged object (Created stays false)
    };

    // Reads a container record by record; memory is bounded by one piece plus its frame.
    // Not seekable. Owns the file.
    class ChunkedDecompressReadStream final : public IReadStream {
    public:
        ChunkedDecompressReadStream(FileReadStream file, std::uint32_t rawPieceSize);
        std::size_t Read(std::span<std::uint8_t> buffer, const CancellationToken& token = {}) override;

    private:
        bool LoadNextPiece();

        FileReadStream m_file;
        std::uint32_t m_rawPieceSize;
        std::vector<std::uint8_t> m_compressed;
        std::vector<std::uint8_t> m_piece;
        std::size_t m_piecePosition = 0;
        bool m_ended = false;
    };

    // rootDirectory blank -> ArgumentNullError("rootDirectory"); trailing '/' are removed.
    ZstdTreeObjectStore(const std::string& rootDirectory, int compressionLevel);

    // Stores the payload (treeHash must be its hash). An existing object is decoded and hashed once
    // per instance: when it holds this payload it is kept as it is; when it does not (damaged,
    // unreadable), it is replaced without any move overwriting (see ObjectFileWriter's
    // ReplaceDamaged) and flushed at once. Blank hash -> ArgumentNullError("treeHash"); a hash
    // shorter than 4 characters -> ArgumentError "Invalid tree hash." ("treeHash"). Write failures
    // remove the temporary file and propagate.
    StoreResult StoreTreeDetailed(const std::string& treeHash, std::span<const std::uint8_t> ktreePayload);
    // As StoreTreeDetailed, compressing piece by piece from a spool file holding the payload (which
    // is left to the caller). Blank spool path -> ArgumentNullError("rawPayloadPath").
    StoreResult StoreTreeFromFileDetailed(const std::string& treeHash, const std::string& rawPayloadPath);

    // The payload bytes, read as a stream and never more than maxPayloadBytes of them (the most its
    // tree can hold), checked against treeHash. A missing object -> FileNotFoundError; container
    // format errors -> InvalidDataError / EndOfStreamError; a damaged frame, a payload larger than
    // maxPayloadBytes or one that does not hash to treeHash -> IoError
    // "Tree object file is corrupt: '<path>' (<detail>)". Every error of the object's file names the
    // tree and the file (TreeReadError): a container's "Invalid rawLen in chunked KTREE container."
    // reads "Invalid rawLen in chunked KTREE container. (tree_hash='<hash>', file='<path>')". The
    // token is tested for every piece read.
    std::vector<std::uint8_t> LoadTree(const std::string& treeHash, std::uint64_t maxPayloadBytes,
                                       const CancellationToken& token = {});
    // A stream of the payload bytes, owned by the caller (errors as LoadTree, raised while reading).
    // The payload is hashed as it streams: the read that meets its end (the one that returns 0)
    // throws the IoError of LoadTree when it does not hash to treeHash, and so does every read after
    // it. A reader that stops before the end has not had the check. A plain object larger than any
    // frame of a payload below the container threshold can be fails here.
    std::unique_ptr<IReadStream> OpenTreeReadStream(const std::string& treeHash);

    // Makes the folder entries of every object (and fan-out folder) this instance created since the
    // last call durable, one fsync per touched folder.
    void SyncCreatedEntries();

    std::string GetPathOrThrow(std::string_view treeHash) const;
    const std::string& RootDirectory() const noexcept { return m_root; }
    const ObjectFileWriter& Writer() const noexcept { return m_writer; }

private:
    // Reads the container header after the magic; nothing when the file is a plain frame.
    static std::optional<std::uint32_t> TryReadChunkedHeader(FileReadStream& file);
    // One frame below 2 MiB, else the container.
    void WritePayload(int fd, const std::string& tempPath, std::span<const std::uint8_t> payload) const;
    void WriteSingleFrame(int fd, const std::string& tempPath, std::span<const std::uint8_t> payload) const;
    void WriteContainerHeader(int fd, const std::string& tempPath) const;
    void WriteContainerRecord(int fd, const std::string& tempPath, std::span<const std::uint8_t> piece) const;

    // Whether the object at path is stored; a link or another kind of entry there, or on the way,
    // refuses with the "blocked for safety" error.
    bool IsPresentForWrite(const std::string& path) const;
    // The object file at path opened for reading without following links (a link reads as damaged).
    FileReadStream OpenObject(const std::string& path) const;
    std::unique_ptr<IReadStream> OpenStream(const std::string& path) const;
    // OpenStream with the payload checked against treeHash at its end (see OpenTreeReadStream).
    std::unique_ptr<IReadStream> OpenCheckedStream(const std::string& treeHash, const std::string& path) const;
    // Whether the object at path holds exactly payloadSize bytes that hash to treeHash; any failure
    // to read it counts as no. Remembered once yes.
    bool HoldsPayload(const std::string& treeHash, const std::string& path, std::uint64_t payloadSize);
    bool KnownIntact(const std::string& treeHash) const;
    void RememberIntact(const std::string& treeHash);
    // Under the hash's stripe lock: writes the object, over a damaged one when present is true.
    StoreResult Place(const std::string& treeHash, StoreResult result, bool present, std::string_view tempMarker,
                      const std::function<void(int fd, const std::string& tempPath)>& writeContent);

    std::string m_root;
    int m_compressionLevel;
    ObjectFileWriter m_writer;
    mutable std::mutex m_intactMutex;              // guards m_intact
    std::unordered_set<std::string> m_intact;      // objects found intact or written by this instance
};

} // namespace kavel
