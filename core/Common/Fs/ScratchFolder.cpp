/*
 * Gives one operation a scratch folder, in the workspace if it can and otherwise in a private root
 * under the system temporary folder. The constructor falls through to MakePrivate when the
 * workspace is skipped, short of room, full or refuses the write; both ways end in
 * MakeBelowTempRoot, which needs m_tempFd open. From then on an empty m_privateRoot marks the
 * workspace case and tells the destructor to delete nothing. A private root is guarded by the lock
 * in m_owner, held until its tree is gone, and RemoveAbandoned tries that same lock to tell a
 * leftover root from one in use.
 */
#include "core/Common/Fs/ScratchFolder.h"

#include <cerrno>
#include <utility>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Fs/WriteRefusal.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

namespace {

// Bounds both naming loops, so a newName that keeps returning a taken name ends in an IoError
// instead of looping forever.
constexpr int kNameAttempts = 8;
// RemoveAbandoned recognises private roots by this prefix and the length of the whole name, so a
// change to how MakePrivate builds the name must be made there too.
constexpr std::string_view kPrivateRootPrefix = "kavel-tmp-";

// Makes a new folder in parent, which must exist; its path.
std::string MakeNewIn(const std::string& parent, const std::function<std::string()>& newName, unsigned permissions) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string candidate = parent + "/" + newName();
        // False means the name is taken and the next one is tried. A refused write or a missing
        // parent leaves as an exception, which MakePrivate sorts by type and errno.
        if (posix::MakeDirectoryDurably(candidate, permissions)) return candidate;
    }
    throw IoError("Cannot create a temporary folder in '" + parent + "'.");
}

// Scratch files never go through a symbolic link out of the workspace's .kavel folder.
void RequireFolderOrNothing(const std::string& path) {
    // A missing path passes, since it is made later. Lstat looks at the entry itself, so a link is
    // refused even when it points to a folder.
    const auto status = posix::Lstat(path);
    if (status && status->kind != posix::FileKind::Directory) {
        throw IoError("Temporary folder is not a directory: '" + path + "'.");
    }
}

} // namespace

namespace {

constexpr std::string_view kOwnerName = ".owner";

// Whether errorNumber says the disk has no room (ENOSPC, EDQUOT).
bool IsFull(int errorNumber) noexcept { return errorNumber == ENOSPC || errorNumber == EDQUOT; }

// The nearest folder of path that exists: where its free space is counted.
std::string ExistingFolderOf(std::string path) {
    // Free space can only be asked of a path that exists, and on first use the area folder does
    // not: for /w/.kavel/tmp/gc with no .kavel yet, the walk goes up to /w. It stops where a path
    // is its own parent.
    while (!path.empty() && !posix::Lstat(path)) {
        const std::string parent = PathText::GetDirectoryName(path);
        if (parent == path) break;
        path = parent;
    }
    return path;
}

} // namespace

ScratchFolder::ScratchFolder(const std::string& workspaceRoot, std::string_view area,
                             const std::function<std::string()>& newName, unsigned permissions,
                             std::uint64_t roomNeeded, Place place) {
    const std::string tempRoot = KavelPaths::GetTempRoot(workspaceRoot);
    const std::string areaFolder = tempRoot + "/" + std::string(area);
    // Stays ENOSPC when no call fails, that is when the room is too small or the caller asked for
    // Place::System, so that MakePrivate still has a workspace error to report.
    int refused = ENOSPC;
    if (place == Place::Workspace) {
        try {
            // Both checks come before anything is made, so an entry of the wrong kind at either
            // place leaves the workspace unchanged.
            for (const std::string& folder : {tempRoot, areaFolder}) RequireFolderOrNothing(folder);
            const auto free = roomNeeded > 0 ? posix::FreeSpaceBytes(ExistingFolderOf(areaFolder)) : std::nullopt;
            // No figure, because none was asked for or none could be had, counts as enough room.
            // With 500 bytes needed and 400 free the block is skipped and control reaches
            // MakePrivate without an exception.
            if (!free || *free >= roomNeeded) {
                const std::string root = PathText::NormalizeRoot(workspaceRoot);
                const posix::UniqueFd rootFd = posix::OpenDirectory(root);
                // Each parent that gets a new entry is flushed, so that the new folders on the way
                // to the temp root survive a crash.
                m_tempFd = posix::OpenFolderBeneathTelling(
                    rootFd.Get(), root, PathText::RelativeBelow(root, tempRoot), true,
                    [](int parentFd, const std::string& parentPath) { posix::FsyncDirectory(parentFd, parentPath); });
                MakeBelowTempRoot(tempRoot, area, newName, permissions);
                return;
            }
        } catch (const IoError& error) {
            // Only a refused write or a full disk leads to the private root; other errors go to
            // the caller. The failed try may already have set m_tempFd, m_area and m_areaFd, which
            // MakePrivate assigns anew.
            if (!posix::IsWriteRefused(error.ErrorNumber()) && !IsFull(error.ErrorNumber())) throw;
            refused = error.ErrorNumber();
        }
    }
    MakePrivate(workspaceRoot, area, newName, permissions, refused, areaFolder);
}

void ScratchFolder::MakePrivate(const std::string& workspaceRoot, std::string_view area,
                                const std::function<std::string()>& newName, unsigned permissions, int refused,
                                const std::string& refusedPath) {
    const std::string system = posix::TempDirectory();
    try {
        m_privateRoot =
            MakeNewIn(system, [] { return std::string(kPrivateRootPrefix) + RandomHex::Create32(); }, 0700);
    } catch (const DirectoryNotFoundError&) {
        throw IoError(MissingTemporaryFolderMessage(system));
    } catch (const IoError& error) {
        if (!posix::IsWriteRefused(error.ErrorNumber())) throw;
        // The caller sees one error for two failures, so the workspace's earlier refusal is put in
        // front of the temporary folder's. The errno passed on is that of the temporary folder.
        const std::string inWorkspace = IsFull(refused) ? posix::ErrnoMessage(refused, refusedPath)
                                                        : WriteRefusal::InWorkspace(refused, workspaceRoot, refusedPath);
        throw IoError(inWorkspace + " " + WriteRefusal::InTemporaryFolder(error.ErrorNumber(), system) +
                          " Set TMPDIR to a folder that kavel can write to.",
                      error.ErrorNumber());
    }
    // The root exists from here on, but an exception leaves the constructor unfinished and the
    // destructor does not run, so the handler below has to delete the tree itself.
    try {
        // The lock is taken before the file gets its name: a root whose ".owner" can be locked by
        // another is one whose maker is gone.
        const posix::UniqueFd root = posix::OpenDirectory(m_privateRoot, posix::FollowLinks::No);
        const std::string making = std::string(kOwnerName) + ".new";
        m_owner = posix::CreateNewFileAt(root.Get(), making, 0600, m_privateRoot + "/" + making);
        if (!m_owner || !posix::TryLockExclusive(m_owner.Get(), m_privateRoot + "/" + making)) {
            throw IoError("Cannot create a temporary folder in '" + system + "'.");
        }
        // Until this rename RemoveAbandoned finds no owner file and leaves the root alone; after
        // it, the file it finds is already locked. Creating the file under its final name would
        // open a gap in which another run could take the lock and delete the root.
        if (posix::RenameNoReplace(m_privateRoot + "/" + making, m_privateRoot + "/" + std::string(kOwnerName)) !=
            posix::RenameResult::Moved) {
            throw IoError("Cannot create a temporary folder in '" + system + "'.");
        }
        m_tempFd = posix::OpenDirectory(m_privateRoot, posix::FollowLinks::No);
        MakeBelowTempRoot(m_privateRoot, area, newName, permissions);
    } catch (...) {
        // Same order as in the destructor: the tree goes while the lock is still held.
        SafeFs::DeleteTreeNoFollowSymlink(m_privateRoot);
        m_owner.Reset();
        throw;
    }
}

void ScratchFolder::MakeBelowTempRoot(const std::string& tempRoot, std::string_view area,
                                      const std::function<std::string()>& newName, unsigned permissions) {
    m_area = std::string(area);
    const std::string areaFolder = tempRoot + "/" + m_area;
    // True only when the area folder is new; one left by another operation is shared, and the temp
    // root then needs no flush.
    if (posix::MakeDirectoryAt(m_tempFd.Get(), m_area, permissions, areaFolder)) {
        posix::FsyncDirectory(m_tempFd.Get(), tempRoot);
    }
    auto areaFd = posix::TryOpenFolderNoLinks(m_tempFd.Get(), m_area, areaFolder);
    if (!areaFd) posix::ThrowErrno(ENOENT, areaFolder, true);
    m_areaFd = std::move(*areaFd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = newName();
        const std::string candidate = areaFolder + "/" + name;
        // False means the name is taken, so an existing folder is not reused.
        if (!posix::MakeDirectoryAt(m_areaFd.Get(), name, permissions, candidate)) continue;
        posix::FsyncDirectory(m_areaFd.Get(), areaFolder);
        auto folderFd = posix::TryOpenFolderNoLinks(m_areaFd.Get(), name, candidate);
        if (!folderFd) posix::ThrowErrno(ENOENT, candidate, true);
        m_folderFd = std::move(*folderFd);
        m_name = std::move(name);
        m_path = candidate;
        return;
    }
    throw IoError("Cannot create a temporary folder in '" + areaFolder + "'.");
}

// m_privateRoot is exchanged for an empty string because a moved-from string may keep its text;
// the old object's destructor would then delete the tree that the new object uses.
ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_privateRoot(std::exchange(other.m_privateRoot, {})),
      m_owner(std::move(other.m_owner)), m_tempFd(std::move(other.m_tempFd)), m_areaFd(std::move(other.m_areaFd)),
      m_folderFd(std::move(other.m_folderFd)), m_area(std::move(other.m_area)), m_name(std::move(other.m_name)) {}

ScratchFolder::~ScratchFolder() {
    m_folderFd.Reset();
    m_areaFd.Reset();
    m_tempFd.Reset();
    // Releasing m_owner before this would let RemoveAbandoned in another run lock the root and
    // delete it at the same time.
    if (!m_privateRoot.empty()) SafeFs::DeleteTreeNoFollowSymlink(m_privateRoot);
    m_owner.Reset();  // the lock goes once the folder is gone
}

void ScratchFolder::Remove() noexcept {
    // Makes a second call do nothing. The descriptor is closed even when some entries could not be
    // removed, so a later call does not retry them.
    if (!m_folderFd.IsValid()) return;
    SafeFs::EmptyFolderAt(m_folderFd.Get());
    m_folderFd.Reset();
    // The area folder is tried only once this folder is gone, and it stays while another operation
    // has a folder in it. A private root itself still waits for the destructor.
    if (SafeFs::RemoveEmptyFolderAt(m_areaFd.Get(), m_name)) SafeFs::RemoveEmptyFolderAt(m_tempFd.Get(), m_area);
}

void ScratchFolder::RemoveAbandoned() noexcept {
    try {
        const std::string system = posix::TempDirectory();
        const std::uint32_t user = posix::EffectiveUserId();
        for (const auto& entry : posix::ListDirectory(system)) {
            try {
                // The prefix has 10 characters, so only names of exactly 42 are looked at.
                if (!entry.name.starts_with(kPrivateRootPrefix) ||
                    entry.name.size() != kPrivateRootPrefix.size() + 32) {
                    continue;
                }
                const std::string root = system + "/" + entry.name;
                const auto status = posix::Lstat(root);
                // Lstat does not follow links, so a link bearing such a name is not a Directory
                // and is skipped, as are other users' roots.
                if (!status || status->kind != posix::FileKind::Directory || status->ownerId != user) continue;
                auto owner = posix::TryOpenFile(root + "/" + std::string(kOwnerName), posix::OpenMode::Read, 0600,
                                                posix::FollowLinks::No);
                // The lock taken here is held by owner until the end of this pass, so it covers
                // the deletion below and keeps a second cleaning run off the same root.
                if (!owner || !posix::TryLockExclusive(owner->Get(), root)) continue;  // in use, or being made
                SafeFs::DeleteTreeNoFollowSymlink(root);
            } catch (...) {
                // one that cannot be looked at stays
            }
        }
    } catch (...) {
        // the system's temporary folder cannot be listed: abandoned roots stay for a later run
    }
}

std::string ScratchFolder::MissingTemporaryFolderMessage(const std::string& folder) {
    return "The temporary folder '" + folder + "' is missing or not a folder; set TMPDIR to a folder that kavel can "
           "write to.";
}

} // namespace kavel
