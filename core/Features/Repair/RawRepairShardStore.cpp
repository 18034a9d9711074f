/*
 * Keeps repair shards as files named by the BLAKE3 hash of their bytes, so equal content is stored
 * once. StoreShard writes through an ObjectFileWriter with deferred durability: until
 * SyncCreatedEntries a shard may still sit under a temporary path, which is why loads, lengths and
 * existence checks ask for a pending path before the final one. Deletion has two stages:
 * StageDeleteShard moves the file into a staging folder, then RestoreStagedShard moves it back or
 * PurgeStagedShard drops it. Storing, staging, restoring and removing one hash are serialised by
 * its stripe lock.
 */
#include "core/Features/Repair/RawRepairShardStore.h"

#include <algorithm>
#include <cerrno>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Repair/RepairFiles.h"
#include "core/Features/Repair/RepairHashText.h"
#include "core/Features/Repair/RepairLayout.h"
#include "core/Features/Repair/RepairStripeLocks.h"

namespace kavel {

namespace {

using Stripes = RepairStripeLocks<RawRepairShardStore>;

// Gathers the hashes of shard files below folder, in listing order. The root is depth 0 and
// recursion stops at 8, deeper than the two fan-out levels need. A file counts wherever it lies:
// its folder is not compared with its hash, so a hash found in two folders is added twice.
void CollectShardHashes(const std::string& folder, int depth, std::vector<std::string>& hashes) {
    std::vector<posix::DirEntry> entries;
    try {
        entries = posix::ListDirectory(folder);
    } catch (const FileNotFoundError&) {
        return;
    } catch (const DirectoryNotFoundError&) {
        return;
    }
    for (const auto& entry : entries) {
        const std::string path = folder + "/" + entry.name;
        posix::FileKind kind = entry.kind;
        // Some file systems do not report an entry's type in the listing, so it is looked up here.
        // Lstat looks at a link itself, so a link is neither descended into nor counted; an entry
        // gone by now is skipped.
        if (kind == posix::FileKind::None) {
            auto status = posix::Lstat(path);
            if (!status) continue;
            kind = status->kind;
        }
        if (kind == posix::FileKind::Directory) {
            if (depth < 8) CollectShardHashes(path, depth + 1, hashes);
        } else if (kind == posix::FileKind::Regular && entry.name.ends_with(RawRepairShardStore::kShardExtension)) {
            std::string name = entry.name.substr(0, entry.name.size() - RawRepairShardStore::kShardExtension.size());
            if (RepairHashText::IsValid(name)) hashes.push_back(std::move(name));
        }
    }
}


std::string NormalizedRoot(std::string_view workspaceRoot) {
    RepairLayout::ValidateWorkspaceRoot(workspaceRoot);
    return PathText::NormalizeRoot(workspaceRoot);
}

} // namespace

// m_root must be declared before m_writer, since members are initialised in declaration order and
// the writer's folder is derived from m_root.
RawRepairShardStore::RawRepairShardStore(std::string_view workspaceRoot)
    : m_root(NormalizedRoot(workspaceRoot)),
      m_writer(KavelPaths::GetRepairShardRoot(m_root), ObjectFileWriter::Durability::Deferred) {}

std::string RawRepairShardStore::RelativeOf(const std::string& path) const {
    return *m_writer.Folder().RelativeOf(path);
}

// Gives nothing for a missing entry, a folder or a link, so callers can treat all three as no
// shard.
std::optional<std::int64_t> RawRepairShardStore::RegularFileLength(const std::string& path) const {
    const posix::BeneathEntry entry = m_writer.Folder().Probe(RelativeOf(path));
    if (entry.kind != posix::BeneathKind::Regular) return std::nullopt;
    return static_cast<std::int64_t>(entry.size);
}

std::string RawRepairShardStore::ComputeHash(std::span<const std::uint8_t> bytes) {
    return Blake3HashCalculator::HashHex(bytes);
}

std::optional<std::string> RawRepairShardStore::TryGetShardPath(std::string_view shardHash) const {
    if (!RepairHashText::IsValid(shardHash)) return std::nullopt;
    return KavelPaths::TryGetRepairShardPath(m_root, shardHash);
}

std::string RawRepairShardStore::GetShardPathOrThrow(const std::string& shardHash) const {
    if (TextUtil::IsBlank(shardHash)) {
        throw ArgumentError("Repair shard hash must not be null or whitespace.", "shardHash");
    }
    auto path = TryGetShardPath(shardHash);
    if (!path) throw ArgumentError("Invalid repair shard hash.", "shardHash");
    return *path;
}

RepairShardStoreResult RawRepairShardStore::StoreShard(std::span<const std::uint8_t> bytes,
                                                      const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    RepairShardStoreResult result;
    result.ShardHash = ComputeHash(bytes);
    result.Length = static_cast<std::int64_t>(bytes.size());
    const std::string path = GetShardPathOrThrow(result.ShardHash);
    // A shard already on disk replaces Length with the file's own: for 4,096 bytes handed in and a
    // 1,000-byte file under that hash, the result says 1,000. A pending shard leaves Length as
    // handed in.
    auto present = [&]() -> bool {
        if (m_writer.PendingTempPath(path)) return true;
        // A link at the shard's name or its fan-out folders refuses the store before it writes.
        const StoreFolder& folder = m_writer.Folder();
        if (!folder.ObjectPresentForWrite(RelativeOf(path))) return false;
        result.Length = static_cast<std::int64_t>(folder.Probe(RelativeOf(path)).size);
        return true;
    };
    // This first look spares shards already stored the lock. The second, under the lock, is needed
    // because another thread may have stored the same bytes while this one waited.
    if (present()) return result;

    std::lock_guard lock(Stripes::For(result.ShardHash));
    if (present()) return result;
    auto outcome = m_writer.Write(
        path, kTempMarker,
        [&](int fd, const std::string& tempPath) { posix::WriteAll(fd, bytes.data(), bytes.size(), tempPath); },
        ObjectFileWriter::Placement::NoReplace);
    // The stripe lock works only within the process, so another process may still place the file
    // first; NoReplace then keeps that file and Created is false.
    result.Created = outcome == ObjectFileWriter::Outcome::Created;
    return result;
}

// StoreShard does not do this itself, so call it after a batch of shards and before recording them
// as durable.
void RawRepairShardStore::SyncCreatedEntries() {
    m_writer.SyncCreatedEntries();
}

std::vector<std::uint8_t> RawRepairShardStore::LoadShard(const std::string& shardHash, const CancellationToken& token,
                                                         std::optional<std::int64_t> maxLength) const {
    const std::string path = GetShardPathOrThrow(shardHash);
    token.ThrowIfCancellationRequested();
    const StoreFolder& folder = m_writer.Folder();
    // The pending path can go stale between the lookup and the open; TryOpenForRead then gives
    // nothing and the final path is read. The bytes are not compared with the hash here.
    if (auto pending = m_writer.PendingTempPath(path)) {
        // Placed meanwhile: read it under its final name.
        if (auto fd = folder.TryOpenForRead(RelativeOf(*pending))) return RepairFiles::ReadWholeFile(*fd, *pending, maxLength);
    }
    // Never read through a link: a linked shard file or fan-out folder reads as a damaged shard.
    return RepairFiles::ReadWholeFile(folder.OpenForRead(RelativeOf(path)), path, maxLength);
}

std::int64_t RawRepairShardStore::GetShardLength(const std::string& shardHash) const {
    const std::string path = GetShardPathOrThrow(shardHash);
    if (auto pending = m_writer.PendingTempPath(path)) {
        if (auto length = RegularFileLength(*pending)) return *length;
    }
    // Anything but a regular file (a folder, a planted link, a linked folder on the way) counts as
    // no shard file.
    auto length = RegularFileLength(path);
    if (!length) posix::ThrowErrno(ENOENT, path);
    return *length;
}

// Pending is asked before final: a shard placed between the two questions is found by the second,
// while the reverse order could miss it.
bool RawRepairShardStore::ShardExists(std::string_view shardHash) const {
    auto path = TryGetShardPath(shardHash);
    if (!path) return false;
    return m_writer.PendingTempPath(*path).has_value() || RegularFileLength(*path).has_value();
}

std::optional<RepairShardStagedDelete> RawRepairShardStore::StageDeleteShard(const std::string& shardHash,
                                                                             const std::string& stagingRoot) {
    // Nothing to delete is no error: blank, malformed and absent hashes return nothing. A blank
    // hash does so even before the staging root is checked.
    if (TextUtil::IsBlank(shardHash)) return std::nullopt;
    if (TextUtil::IsBlank(stagingRoot)) throw ArgumentError("Staging root must not be null or whitespace.", "stagingRoot");
    auto path = TryGetShardPath(shardHash);
    if (!path) return std::nullopt;

    std::lock_guard lock(Stripes::For(shardHash));
    // A link at the shard's name or its fan-out folders refuses the deletion before anything moves.
    const StoreFolder& folder = m_writer.Folder();
    const std::string relative = RelativeOf(*path);
    if (!folder.ObjectPresentForWrite(relative)) return std::nullopt;
    const std::string stagingFolder = PathText::Combine(stagingRoot, shardHash.substr(0, 2));
    const posix::UniqueFd stagingFd = OpenStagingFolder(stagingFolder, /*create=*/true);
    RepairShardStagedDelete staged;
    staged.ShardHash = shardHash;
    staged.OriginalPath = *path;
    // The random part lets one hash be staged more than once without a clash. A hash starting with
    // ab12 goes into the staging subfolder ab, named by the hash, a dot, the random text and the
    // extension.
    const std::string stagedName = shardHash + "." + RandomHex::Create32() + std::string(kShardExtension);
    staged.StagedPath = stagingFolder + "/" + stagedName;
    const auto [relativeFolder, name] = StoreFolder::SplitRelative(relative);
    const auto shardFolder = folder.OpenFolderForWrite(relativeFolder, false);
    if (!shardFolder || posix::RenameNoReplaceAt(shardFolder->Get(), std::string(name), stagingFd.Get(), stagedName,
                                                 staged.StagedPath, *path) == posix::RenameResult::TargetExists) {
        throw IoError(posix::ErrnoMessage(EEXIST, staged.StagedPath), EEXIST);
    }
    return staged;
}

void RawRepairShardStore::RestoreStagedShard(const RepairShardStagedDelete& staged) {
    std::lock_guard lock(Stripes::For(staged.ShardHash));
    const std::string stagingFolder = PathText::GetDirectoryName(staged.StagedPath);
    const std::string stagedName = PathText::GetFileName(staged.StagedPath);
    const posix::UniqueFd stagingFd = OpenStagingFolder(stagingFolder, /*create=*/false);
    const auto stagedEntry = posix::ProbeBeneath(stagingFd.Get(), stagedName, staged.StagedPath);
    // Already restored or purged, so a repeated restore does nothing.
    if (stagedEntry.kind == posix::BeneathKind::Missing) return;
    if (stagedEntry.kind != posix::BeneathKind::Regular) throw IoError(posix::UnsafeLinkMessage(staged.StagedPath));
    const StoreFolder& folder = m_writer.Folder();
    const std::string relative = RelativeOf(staged.OriginalPath);
    const auto [relativeFolder, name] = StoreFolder::SplitRelative(relative);
    const auto shardFolder = *folder.OpenFolderForWrite(relativeFolder, true);
    // The file may appear between the presence check and the rename, so both are tested. Either
    // way the staged copy is dropped and the file in the store stays.
    if (folder.ObjectPresentForWrite(relative) ||
        posix::RenameNoReplaceAt(stagingFd.Get(), stagedName, shardFolder.Get(), std::string(name),
                                 staged.OriginalPath, staged.StagedPath) == posix::RenameResult::TargetExists) {
        posix::UnlinkAt(stagingFd.Get(), stagedName, false, staged.StagedPath);  // the same content was stored again meanwhile
    }
}

void RawRepairShardStore::PurgeStagedShard(const RepairShardStagedDelete& staged) const {
    try {
        const posix::UniqueFd stagingFd = OpenStagingFolder(PathText::GetDirectoryName(staged.StagedPath), false);
        posix::UnlinkAt(stagingFd.Get(), PathText::GetFileName(staged.StagedPath), false, staged.StagedPath);
    } catch (const KavelError&) {
        // Left in the staging folder, which gc clears.
    }
}

posix::UniqueFd RawRepairShardStore::OpenStagingFolder(const std::string& folder, bool create) const {
    // The slash in the prefix keeps neighbours out: with root /w, the folder /w/stage/ab is opened
    // as stage/ab beneath the root, while /w2/stage is refused.
    const std::string prefix = m_root + "/";
    if (!folder.starts_with(prefix)) throw ArgumentError("Staging root must lie in the workspace.", "stagingRoot");
    return posix::OpenDirectoryBeneath(m_root, std::string_view(folder).substr(prefix.size()), create);
}

bool RawRepairShardStore::RemoveShardFile(const std::string& shardHash) {
    const std::string path = GetShardPathOrThrow(shardHash);
    std::lock_guard lock(Stripes::For(shardHash));
    return m_writer.Folder().RemoveObject(RelativeOf(path));
}

// The part before the first extension must be a whole valid hash, so a foreign file that merely
// contains the marker is not taken for a leftover.
bool RawRepairShardStore::IsTemporaryName(std::string_view name) {
    return ObjectFileWriter::IsTempName(name, kShardExtension, kTempMarker) &&
           RepairHashText::IsValid(name.substr(0, name.find(kShardExtension)));
}

// Temporary files of a store still in progress match the same pattern, so run this only when no
// writer has pending shards.
std::int64_t RawRepairShardStore::RemoveLeftoverTemporaryFiles() const {
    const StoreFolder& folder = m_writer.Folder();
    std::int64_t removed = 0;
    // The root and its two fan-out levels, each listed without following a link; files lie in the
    // second level.
    std::vector<std::string> folders{""};
    // Depth 0 lists the root and yields ab, depth 1 yields ab/12, and depth 2 looks at the files
    // in ab/12. Plain files met on the upper levels also enter next, but the Directory test drops
    // them in the following round.
    for (int depth = 0; depth < 3; ++depth) {
        std::vector<std::string> next;
        for (const auto& relative : folders) {
            std::vector<posix::DirEntry> entries;
            try {
                const auto status = folder.Probe(relative);
                if (status.kind != posix::BeneathKind::Directory) continue;
                entries = posix::ListDirectory(folder.PathOf(relative));
            } catch (const KavelError&) {
                continue;
            }
            for (const auto& entry : entries) {
                const std::string child = relative.empty() ? entry.name : relative + "/" + entry.name;
                if (depth < 2) {
                    next.push_back(child);
                } else if (IsTemporaryName(entry.name) && folder.Probe(child).kind == posix::BeneathKind::Regular) {
                    try {
                        if (folder.RemoveObject(child)) ++removed;
                    } catch (const KavelError&) {
                        // Left for the next prune.
                    }
                }
            }
        }
        folders = std::move(next);
    }
    return removed;
}

std::vector<std::string> RawRepairShardStore::ListShardHashes() const {
    std::vector<std::string> hashes;
    const std::string shardRoot = KavelPaths::GetRepairShardRoot(m_root);
    auto status = posix::Lstat(shardRoot);
    // A shard root that is missing or a link gives an empty list. Sorting makes the result
    // independent of the listing order; duplicates stay in.
    if (!status || status->kind != posix::FileKind::Directory) return hashes;
    CollectShardHashes(shardRoot, 0, hashes);
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}

} // namespace kavel
