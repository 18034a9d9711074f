#include "core/Common/Fs/ScratchFolder.h"

#include <cerrno>
#include <utility>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Fs/WriteRefusal.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

namespace {

constexpr int kNameAttempts = 8;
constexpr std::string_view kPrivateRootPrefix = "kavel-tmp-";

// Makes a new folder in parent, which must exist; its path.
std::string MakeNewIn(const std::string& parent, const std::function<std::string()>& newName, unsigned permissions) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string candidate = parent + "/" + newName();
        if (posix::MakeDirectoryDurably(candidate, permissions)) return candidate;
    }
    throw IoError("Cannot create a temporary folder in '" + parent + "'.");
}

// Scratch files never go through a symbolic link out of the workspace's .kavel folder.
void RequireFolderOrNothing(const std::string& path) {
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
    int refused = ENOSPC;
    if (place == Place::Workspace) {
        try {
            for (const std::string& folder : {tempRoot, areaFolder}) RequireFolderOrNothing(folder);
            const auto free = roomNeeded > 0 ? posix::FreeSpaceBytes(ExistingFolderOf(areaFolder)) : std::nullopt;
            if (!free || *free >= roomNeeded) {
                posix::MakeDirectoriesDurably(areaFolder, permissions);
                m_path = MakeNewIn(areaFolder, newName, permissions);
                return;
            }
        } catch (const IoError& error) {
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
        const std::string inWorkspace = IsFull(refused) ? posix::ErrnoMessage(refused, refusedPath)
                                                        : WriteRefusal::InWorkspace(refused, workspaceRoot, refusedPath);
        throw IoError(inWorkspace + " " + WriteRefusal::InTemporaryFolder(error.ErrorNumber(), system) +
                          " Set TMPDIR to a folder that kavel can write to.",
                      error.ErrorNumber());
    }
    try {
        // The lock is taken before the file gets its name: a root whose ".owner" can be locked by
        // another is one whose maker is gone.
        const posix::UniqueFd root = posix::OpenDirectory(m_privateRoot, posix::FollowLinks::No);
        const std::string making = std::string(kOwnerName) + ".new";
        m_owner = posix::CreateNewFileAt(root.Get(), making, 0600, m_privateRoot + "/" + making);
        if (!m_owner || !posix::TryLockExclusive(m_owner.Get(), m_privateRoot + "/" + making)) {
            throw IoError("Cannot create a temporary folder in '" + system + "'.");
        }
        if (posix::RenameNoReplace(m_privateRoot + "/" + making, m_privateRoot + "/" + std::string(kOwnerName)) !=
            posix::RenameResult::Moved) {
            throw IoError("Cannot create a temporary folder in '" + system + "'.");
        }
        const std::string privateArea = m_privateRoot + "/" + std::string(area);
        posix::MakeDirectory(privateArea, permissions);
        m_path = MakeNewIn(privateArea, newName, permissions);
    } catch (...) {
        SafeFs::DeleteTreeNoFollowSymlink(m_privateRoot);
        m_owner.Reset();
        throw;
    }
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_privateRoot(std::exchange(other.m_privateRoot, {})),
      m_owner(std::move(other.m_owner)) {}

ScratchFolder::~ScratchFolder() {
    if (!m_privateRoot.empty()) SafeFs::DeleteTreeNoFollowSymlink(m_privateRoot);
    m_owner.Reset();  // the lock goes once the folder is gone
}

void ScratchFolder::RemoveAbandoned() noexcept {
    try {
        const std::string system = posix::TempDirectory();
        const std::uint32_t user = posix::EffectiveUserId();
        for (const auto& entry : posix::ListDirectory(system)) {
            try {
                if (!entry.name.starts_with(kPrivateRootPrefix) ||
                    entry.name.size() != kPrivateRootPrefix.size() + 32) {
                    continue;
                }
                const std::string root = system + "/" + entry.name;
                const auto status = posix::Lstat(root);
                if (!status || status->kind != posix::FileKind::Directory || status->ownerId != user) continue;
                auto owner = posix::TryOpenFile(root + "/" + std::string(kOwnerName), posix::OpenMode::Read, 0600,
                                                posix::FollowLinks::No);
                if (!owner || !posix::TryLockExclusive(owner->Get(), root)) continue;  // in use, or being made
                SafeFs::DeleteTreeNoFollowSymlink(root);
            } catch (...) {
                // one that cannot be looked at stays
            }
        }
    } catch (...) {
    }
}

std::string ScratchFolder::MissingTemporaryFolderMessage(const std::string& folder) {
    return "The temporary folder '" + folder + "' is missing or not a folder; set TMPDIR to a folder that kavel can "
           "write to.";
}

} // namespace kavel
