#pragma once
// The compressed chunk files of the normal chunk store, read and replaced byte for byte (never
// recompressed) by the repair layer: <chunk store root>/<id[0..2)>/<id[2..4)>/<id>.zst, one zstd
// frame of the raw chunk. A replaced chunk file is kept as <backup root>/<id>.zst until the caller
// discards the backup folder.
//
// Chunk ids handed in must be 64 hexadecimal digits; any other id is never turned into a path and
// fails with ArgumentError "Invalid chunk id." naming chunkId (a blank one with "Chunk id must not be
// null or whitespace.").
//
// Nothing below the chunk store root is followed through a symbolic link: reads meet a linked chunk
// file or fan-out folder as a damaged chunk; a replacement refuses it with the "blocked for safety"
// error before anything moves.
//
// Thread-safe. Replacing and restoring one chunk are serialised inside the process by stripe locks
// shared by every instance (1,024 stripes); loads and lengths take no lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/ObjectFileWriter.h"

namespace kavel {

struct RepairCompressedObjectBackup {
    std::string ChunkId;
    std::string ObjectPath;   // the chunk file's path in the chunk store
    std::string BackupPath;   // where the previous chunk file was moved
    bool HadExistingObject = false;  // a chunk file existed before (and now lives at BackupPath)
    bool operator==(const RepairCompressedObjectBackup&) const = default;
};

class CompressedCasObjectStore {
public:
    static constexpr std::string_view kTempMarker = ".tmp_";  // stored on disk (leftovers)

    // Blank root: ArgumentError "Workspace root must not be null or empty." naming workspaceRoot.
    explicit CompressedCasObjectStore(std::string_view workspaceRoot);

    // The chunk file's bytes, read whole; a missing file: FileNotFoundError (DirectoryNotFoundError
    // when a folder on the way is missing). A link standing at the chunk's name is not followed. With
    // maxLength, a longer file is an IoError and is not read.
    std::vector<std::uint8_t> LoadCompressedObject(const std::string& chunkId, const CancellationToken& token = {},
                                                   std::optional<std::int64_t> maxLength = std::nullopt) const;
    // The chunk file opened for reading (errors as LoadCompressedObject).
    posix::UniqueFd OpenCompressedObject(const std::string& chunkId) const;
    // The chunk file's length; a missing one (or anything but a regular file): FileNotFoundError.
    std::int64_t GetCompressedObjectLength(const std::string& chunkId) const;

    // Checks that compressed decompresses to expectedRawLength bytes whose BLAKE3 is chunkId (exact
    // case). Errors: expectedRawLength < 0 -> ArgumentOutOfRangeError "Expected raw length must be >=
    // 0." naming expectedRawLength; a damaged frame -> the decoder's IoError; another length ->
    // InvalidOperationError "compressed CAS object raw length mismatch. expected=<e>, actual=<a>";
    // another id -> InvalidOperationError "compressed CAS object chunk id mismatch. expected=<id>,
    // computed=<id>". The bytes are decoded with expectedRawLength as the cap.
    static void ValidateCompressedObject(const std::string& chunkId, std::span<const std::uint8_t> compressed,
                                         std::int64_t expectedRawLength);

    // Validates the new bytes (nothing is touched when they fail), moves the current chunk file (if
    // any) to <backupRoot>/<id>.zst (replacing an old backup there), writes the new bytes to a
    // temporary file, flushes it and moves it into place without overwriting, then flushes the
    // chunk's folder and the backup folder. A failure on the way removes the temporary file, puts
    // the previous chunk file back and propagates. Blank backup root: ArgumentError "Backup root must
    // not be null or whitespace." naming backupRoot.
    RepairCompressedObjectBackup RepairCompressedObjectWithBackup(const std::string& chunkId,
                                                                  std::span<const std::uint8_t> compressed,
                                                                  std::int64_t expectedRawLength,
                                                                  const std::string& backupRoot,
                                                                  const CancellationToken& token = {});

    // Undoes a replacement: moves the backup over the chunk file (FileNotFoundError "Normal CAS
    // backup not found." when it is gone), or deletes the new chunk file when none existed before;
    // then flushes the chunk's folder.
    void RestoreCompressedObjectBackup(const RepairCompressedObjectBackup& backup, const CancellationToken& token = {});

    // The chunk file's path; errors as described at the top.
    std::string GetChunkPath(const std::string& chunkId) const;
    const std::string& CasRoot() const noexcept { return m_casRoot; }

private:
    // The chunk path below the chunk store root.
    std::string RelativeOf(const std::string& path) const;

    std::string m_casRoot;
    ObjectFileWriter m_writer;
};

} // namespace kavel
