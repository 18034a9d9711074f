#include "core/Features/Repair/CompressedCasObjectStore.h"

#include <cerrno>
#include <limits>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/TextUtil.h"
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
    if (!KavelPaths::IsUnderDirectory(path, directory)) {
        throw IoError(message + ": " + KavelPaths::GetFullPath(path), EACCES);
    }
}

} // namespace

CompressedCasObjectStore::CompressedCasObjectStore(std::string_view workspaceRoot)
    : m_writer(ObjectFileWriter::Durability::FlushEachObject) {
    RepairLayout::ValidateWorkspaceRoot(workspaceRoot);
    m_casRoot = KavelPaths::GetCasStoreRoot(KavelPaths::NormalizeRoot(workspaceRoot));
}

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
    return RepairFiles::ReadWholeFile(path, maxLength);
}

std::int64_t CompressedCasObjectStore::GetCompressedObjectLength(const std::string& chunkId) const {
    const std::string path = GetChunkPath(chunkId);
    auto length = RepairFiles::RegularFileLength(path);
    if (!length) posix::ThrowErrno(ENOENT, path);
    return *length;
}

void CompressedCasObjectStore::ValidateCompressedObject(const std::string& chunkId,
                                                        std::span<const std::uint8_t> compressed,
                                                        std::int64_t expectedRawLength) {
    ValidateChunkIdNotBlank(chunkId);
    if (expectedRawLength < 0) {
        throw ArgumentOutOfRangeError("expectedRawLength", "Expected raw length must be >= 0.");
    }
    const auto cap = static_cast<std::size_t>(
        std::min<std::int64_t>(expectedRawLength, std::numeric_limits<std::int32_t>::max()));
    auto mismatch = [&](unsigned long long actual) {
        return InvalidOperationError("compressed CAS object raw length mismatch. expected=" +
                                     std::to_string(expectedRawLength) + ", actual=" + std::to_string(actual));
    };
    std::vector<std::uint8_t> raw;
    try {
        ZstdCodec::Decompress(compressed, raw, cap, "Compressed CAS object", chunkId);
    } catch (const ChunkLengthExceededError& error) {
        throw mismatch(error.ActualLength());
    }
    if (static_cast<std::int64_t>(raw.size()) != expectedRawLength) throw mismatch(raw.size());
    const std::string computed = Blake3HashCalculator::HashHex(std::span<const std::uint8_t>(raw));
    if (computed != chunkId) {
        throw InvalidOperationError("compressed CAS object chunk id mismatch. expected=" + chunkId +
                                    ", computed=" + computed);
    }
}

RepairCompressedObjectBackup CompressedCasObjectStore::RepairCompressedObjectWithBackup(
    const std::string& chunkId, std::span<const std::uint8_t> compressed, std::int64_t expectedRawLength,
    const std::string& backupRoot, const CancellationToken& token) {
    if (TextUtil::IsBlank(backupRoot)) throw ArgumentError("Backup root must not be null or whitespace.", "backupRoot");
    token.ThrowIfCancellationRequested();
    const std::string path = GetChunkPath(chunkId);
    ValidateCompressedObject(chunkId, compressed, expectedRawLength);

    std::lock_guard lock(Stripes::For(chunkId));
    posix::MakeDirectories(KavelPaths::GetDirectoryName(path));
    posix::MakeDirectories(backupRoot);
    RepairCompressedObjectBackup backup;
    backup.ChunkId = chunkId;
    backup.ObjectPath = path;
    backup.BackupPath = KavelPaths::Combine(backupRoot, chunkId + ".zst");
    EnsureInsideDirectory(backup.BackupPath, backupRoot, "normal CAS backup path is outside repair-run backup directory");
    backup.HadExistingObject = posix::Lstat(path).has_value();
    try {
        posix::RemoveFile(backup.BackupPath);
        if (backup.HadExistingObject) posix::RenameReplace(path, backup.BackupPath);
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
        if (backup.HadExistingObject && posix::Lstat(backup.BackupPath)) {
            try {
                posix::RenameReplace(backup.BackupPath, path);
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
    const std::string folder = KavelPaths::GetDirectoryName(backup.ObjectPath);
    if (backup.HadExistingObject) {
        if (!posix::Lstat(backup.BackupPath)) throw FileNotFoundError("Normal CAS backup not found.", ENOENT);
        posix::MakeDirectories(folder);
        posix::RenameReplace(backup.BackupPath, backup.ObjectPath);
    } else {
        posix::RemoveFile(backup.ObjectPath);
    }
    posix::FsyncDirectory(folder);
}

} // namespace kavel
