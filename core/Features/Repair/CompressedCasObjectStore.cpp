/*
 * Reads, measures, checks, replaces and restores single compressed chunk files, reaching the store
 * through the StoreFolder of its ObjectFileWriter. GetChunkPath turns a chunk id into a path,
 * RelativeOf makes that a name below the store root, and the folder object opens or probes it. A
 * replacement runs in a fixed order: check the new bytes, move the old file to the backup folder,
 * write the new one, flush. The record it returns is what RestoreCompressedObjectBackup needs to
 * undo it, under the same stripe lock.
 */
#include "core/Features/Repair/CompressedCasObjectStore.h"

#include <cerrno>
#include <limits>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ZstdCodec.h"
#include "core/Features/Repair/RepairFiles.h"
#include "core/Features/Repair/RepairHashText.h"
#include "core/Features/Repair/RepairLayout.h"
#include "core/Features/Repair/RepairStripeLocks.h"

namespace kavel {

namespace {

using Stripes = RepairStripeLocks<CompressedCasObjectStore>;

void ValidateChunkIdNotBlank(const std::string& chunkId) {
    if (TextUtil::IsBlank(chunkId)) throw ArgumentError("Chunk id must not be null or whitespace.", "chunkId");
}

// The access-denied error of a path that left its folder.
void EnsureInsideDirectory(const std::string& path, const std::string& directory, const std::string& message) {
    if (!PathText::IsUnderDirectory(path, directory)) {
        throw IoError(message + ": " + PathText::GetFullPath(path), EACCES);
    }
}

std::string CasRootOf(std::string_view workspaceRoot) {
    RepairLayout::ValidateWorkspaceRoot(workspaceRoot);
    return KavelPaths::GetCasStoreRoot(PathText::NormalizeRoot(workspaceRoot));
}

} // namespace

CompressedCasObjectStore::CompressedCasObjectStore(std::string_view workspaceRoot)
    : m_casRoot(CasRootOf(workspaceRoot)), m_writer(m_casRoot, ObjectFileWriter::Durability::FlushEachObject) {}

// The optional is dereferenced unchecked, so path must lie below the chunk store root, as
// GetChunkPath's results do.
std::string CompressedCasObjectStore::RelativeOf(const std::string& path) const {
    return *m_writer.Folder().RelativeOf(path);
}

// Two checks end in the same error: the text must be a valid hash, and KavelPaths must give a path
// for it. Text such as ../x fails the first and is not joined to the root.
std::string CompressedCasObjectStore::GetChunkPath(const std::string& chunkId) const {
    ValidateChunkIdNotBlank(chunkId);
    std::optional<std::string> path;
    if (RepairHashText::IsValid(chunkId)) path = KavelPaths::TryGetCasChunkPath(m_casRoot, chunkId);
    if (!path) throw ArgumentError("Invalid chunk id.", "chunkId");
    return *path;
}

std::vector<std::uint8_t> CompressedCasObjectStore::LoadCompressedObject(const std::string& chunkId,
                                                                         const CancellationToken& token,
                                                                         std::optional<std::int64_t> maxLength) const {
    const std::string path = GetChunkPath(chunkId);
    token.ThrowIfCancellationRequested();
    // Never read through a link: a linked chunk file or fan-out folder reads as a damaged chunk.
    return RepairFiles::ReadWholeFile(OpenCompressedObject(chunkId), path, maxLength);
}

posix::UniqueFd CompressedCasObjectStore::OpenCompressedObject(const std::string& chunkId) const {
    return m_writer.Folder().OpenForRead(RelativeOf(GetChunkPath(chunkId)));
}

std::int64_t CompressedCasObjectStore::GetCompressedObjectLength(const std::string& chunkId) const {
    const std::string path = GetChunkPath(chunkId);
    const posix::BeneathEntry entry = m_writer.Folder().Probe(RelativeOf(path));
    if (entry.kind != posix::BeneathKind::Regular) posix::ThrowErrno(ENOENT, path);
    return static_cast<std::int64_t>(entry.size);
}

void CompressedCasObjectStore::ValidateCompressedObject(const std::string& chunkId,
                                                        std::span<const std::uint8_t> compressed,
                                                        std::int64_t expectedRawLength) {
    ValidateChunkIdNotBlank(chunkId);
    if (expectedRawLength < 0) {
        throw ArgumentOutOfRangeError("expectedRawLength", "Expected raw length must be >= 0.");
    }
    // The cap stays within the 32-bit range: an expected length of 5,000,000,000 gives
    // 2,147,483,647.
    const auto cap = static_cast<std::size_t>(
        std::min<std::int64_t>(expectedRawLength, std::numeric_limits<std::int32_t>::max()));
    auto mismatch = [&](unsigned long long actual) {
        return InvalidOperationError("compressed CAS object raw length mismatch. expected=" +
                                     std::to_string(expectedRawLength) + ", actual=" + std::to_string(actual));
    };
    std::vector<std::uint8_t> raw;
    // Too long and too short are found in different places. With 100 bytes expected, a frame
    // holding 120 exceeds the cap and the decoder's exception becomes the mismatch error, while
    // one holding 80 decodes without error and fails the size comparison below.
    try {
        ZstdCodec::Decompress(compressed, raw, cap, "Compressed CAS object", chunkId);
    } catch (const ChunkLengthExceededError& error) {
        throw mismatch(error.ActualLength());
    }
    if (static_cast<std::int64_t>(raw.size()) != expectedRawLength) throw mismatch(raw.size());
    // Hashed over the raw bytes, not the frame, so differently compressed frames of one chunk
    // share its id.
    const std::string computed = Blake3HashCalculator::HashHex(std::span<const std::uint8_t>(raw));
    if (computed != chunkId) {
        throw InvalidOperationError("compressed CAS object chunk id mismatch. expected=" + chunkId +
                                    ", computed=" + computed);
    }
}

RepairCompressedObjectBackup CompressedCasObjectStore::RepairCompressedObjectWithBackup(
    const std::string& chunkId, std::span<const std::uint8_t> compressed, std::int64_t expectedRawLength,
    const std::string& backupRoot, const CancellationToken& token) {
    // The argument checks and the decoding come before the lock and before any folder is made, so
    // rejected bytes leave the disk unchanged and do not hold up other chunks on the stripe. The
    // token is not looked at again: once begun, a replacement runs on to success or rollback.
    if (TextUtil::IsBlank(backupRoot)) throw ArgumentError("Backup root must not be null or whitespace.", "backupRoot");
    token.ThrowIfCancellationRequested();
    const std::string path = GetChunkPath(chunkId);
    ValidateCompressedObject(chunkId, compressed, expectedRawLength);

    std::lock_guard lock(Stripes::For(chunkId));
    const StoreFolder& folder = m_writer.Folder();
    const std::string relative = RelativeOf(path);
    const std::string name(StoreFolder::SplitRelative(relative).second);
    posix::MakeDirectories(backupRoot);
    RepairCompressedObjectBackup backup;
    backup.ChunkId = chunkId;
    backup.ObjectPath = path;
    backup.BackupPath = PathText::Combine(backupRoot, chunkId + ".zst");
    EnsureInsideDirectory(backup.BackupPath, backupRoot, "normal CAS backup path is outside repair-run backup directory");
    // A link at the chunk's name or its fan-out folders refuses the repair before anything moves.
    backup.HadExistingObject = folder.ObjectPresentForWrite(relative);
    const posix::UniqueFd backupFolder = posix::OpenDirectory(backupRoot, posix::FollowLinks::No);
    const std::string backupName = chunkId + ".zst";
    std::optional<posix::UniqueFd> chunkFolder;
    try {
        // An old backup must go first: the handler below takes a file at this name for the one
        // moved by this call, and would otherwise put a stale backup back as the chunk.
        posix::UnlinkAt(backupFolder.Get(), backupName, false, backup.BackupPath);
        if (backup.HadExistingObject) {
            chunkFolder = folder.OpenFolderForWrite(StoreFolder::SplitRelative(relative).first, false);
            posix::RenameReplaceAt(chunkFolder->Get(), name, backupFolder.Get(), backupName, backup.BackupPath, path);
        }
        // NoReplace needs the name free, which the move above has seen to. AlreadyPresent
        // therefore means that another writer put a file there in between; it is thrown as EEXIST
        // so that it takes the rollback path too.
        auto outcome = m_writer.Write(
            path, kTempMarker,
            [&](int fd, const std::string& tempPath) { posix::WriteAll(fd, compressed.data(), compressed.size(), tempPath); },
            ObjectFileWriter::Placement::NoReplace);
        if (outcome == ObjectFileWriter::Outcome::AlreadyPresent) {
            throw IoError(posix::ErrnoMessage(EEXIST, path), EEXIST);
        }
        // The new entry, and the old file's move to the backup, on disk before the caller records them.
        m_writer.SyncCreatedEntries();
        if (backup.HadExistingObject) posix::FsyncDirectory(backupRoot);
    } catch (...) {
        // Both conditions are needed: without chunkFolder nothing was moved, and without a file at
        // the backup name the move itself failed. The rename back replaces, so it also covers a
        // new file already in place when a flush failed.
        if (chunkFolder && posix::LstatAt(backupFolder.Get(), backupName, backup.BackupPath)) {
            try {
                posix::RenameReplaceAt(backupFolder.Get(), backupName, chunkFolder->Get(), name, path,
                                       backup.BackupPath);
            } catch (...) {
                // The original failure is the one to report; the backup stays where it is.
            }
        }
        throw;
    }
    return backup;
}

void CompressedCasObjectStore::RestoreCompressedObjectBackup(const RepairCompressedObjectBackup& backup,
                                                             const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    std::lock_guard lock(Stripes::For(backup.ChunkId));
    const std::string folder = PathText::GetDirectoryName(backup.ObjectPath);
    const std::string relative = RelativeOf(backup.ObjectPath);
    const auto [relativeFolder, name] = StoreFolder::SplitRelative(relative);
    if (backup.HadExistingObject) {
        // Checked before the chunk's folders are made, so a lost backup fails with its own message
        // and leaves the current chunk file alone.
        if (!posix::Lstat(backup.BackupPath)) throw FileNotFoundError("Normal CAS backup not found.", ENOENT);
        const auto chunkFolder = m_writer.Folder().OpenFolderForWrite(relativeFolder, true);
        const std::string backupFolder = PathText::GetDirectoryName(backup.BackupPath);
        const posix::UniqueFd backupFd = posix::OpenDirectory(backupFolder, posix::FollowLinks::No);
        posix::RenameReplaceAt(backupFd.Get(), std::string(StoreFolder::SplitRelative(backup.BackupPath).second),
                               chunkFolder->Get(), std::string(name), backup.ObjectPath, backup.BackupPath);
    } else {
        m_writer.Folder().RemoveObject(relative);
    }
    // Both branches change the folder's entries, by a rename or a removal, so it is the folder
    // that is flushed.
    posix::FsyncDirectory(folder);
}

} // namespace kavel
