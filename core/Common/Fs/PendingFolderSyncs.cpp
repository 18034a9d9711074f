#include "core/Common/Fs/PendingFolderSyncs.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixSync.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Common/Threads/WorkerThreads.h"

namespace kavel {

void PendingFolderSyncs::Add(const std::string& folder, std::optional<std::uint64_t> device) {
    std::lock_guard lock(m_mutex);
    auto [it, inserted] = m_folders.try_emplace(folder, device);
    if (!inserted && device) it->second = device;
}

std::function<void(const std::string&)> PendingFolderSyncs::RecordNewEntries() {
    return [this](const std::string& folder) { Add(folder); };
}

namespace {

// Whether error, met while opening a recorded folder, says the folder is gone (nothing there, or a
// part of its path no folder) or was replaced by a link or an entry that is no folder.
bool IsGoneOrReplaced(int error) noexcept { return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV; }

} // namespace

void PendingFolderSyncs::ReachBelow(const std::string& basePath, int baseFd) {
    std::lock_guard lock(m_mutex);
    m_bases[basePath] = baseFd;
}

std::optional<posix::UniqueFd> PendingFolderSyncs::OpenForSync(const std::string& folder, Missing missing) const {
    std::optional<std::pair<std::string, int>> base;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [path, fd] : m_bases) {
            const bool below = folder == path || (folder.size() > path.size() && folder.starts_with(path) &&
                                                  (path.back() == '/' || folder[path.size()] == '/'));
            if (below && (!base || path.size() > base->first.size())) base = std::make_pair(path, fd);
        }
    }
    try {
        if (!base) {
            if (missing == Missing::Skip) {
                const auto status = posix::Lstat(folder);
                if (!status || status->kind != posix::FileKind::Directory) return std::nullopt;
                return posix::OpenDirectory(folder, posix::FollowLinks::No);
            }
            return posix::OpenDirectory(folder);
        }
        std::string_view relative = std::string_view(folder).substr(base->first.size());
        if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
        if (auto fd = posix::TryOpenFolderNoLinks(base->second, relative, folder)) return fd;
        posix::ThrowErrno(ENOENT, folder, true);
    } catch (const IoError& error) {
        // Gone, or a link or a file where the folder was: not the folder recorded.
        if (missing == Missing::Skip && IsGoneOrReplaced(error.ErrorNumber())) return std::nullopt;
        throw;
    }
}

void PendingFolderSyncs::Sync(Missing missing) {
    std::map<std::string, std::optional<std::uint64_t>> folders;
    {
        std::lock_guard lock(m_mutex);
        folders.swap(m_folders);
    }
    const bool bySystem = m_strategy == Strategy::ByCount && folders.size() > kSyncFileSystemAbove;
    auto keep = [&](auto from) {
        std::lock_guard lock(m_mutex);
        for (; from != folders.end(); ++from) m_folders.insert(*from);
    };
    try {
        if (bySystem) {
            // One open folder of each file system, found through the bases (or by path where none
            // covers it), each one judged by the missing rule as a folder flushed on its own is.
            std::map<std::uint64_t, std::pair<std::string, posix::UniqueFd>> fileSystems;
            for (const auto& [folder, device] : folders) {
                auto fd = OpenForSync(folder, missing);
                if (!fd) continue;
                const std::uint64_t on = device ? *device : posix::Fstat(fd->Get(), folder).device;
                if (!fileSystems.count(on)) fileSystems.emplace(on, std::make_pair(folder, std::move(*fd)));
            }
            for (const auto& [device, folder] : fileSystems) posix::SyncFileSystem(folder.second.Get(), folder.first);
        }
    } catch (...) {
        keep(folders.begin());
        throw;
    }
    if (bySystem) return;
    if (folders.size() > kSyncFileSystemAbove) {
        SyncEachOnThreads(folders, missing);
        return;
    }
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        try {
            if (auto fd = OpenForSync(it->first, missing)) posix::FsyncDirectory(fd->Get(), it->first);
        } catch (...) {
            keep(it);
            throw;
        }
    }
}

void PendingFolderSyncs::SyncEachOnThreads(std::map<std::string, std::optional<std::uint64_t>>& folders,
                                           Missing missing) {
    // Slices of the folders, each flushed by one thread: the flushes wait for the disk, not the CPU,
    // and the file system commits the flushes that wait together at once.
    std::vector<const std::string*> all;
    all.reserve(folders.size());
    for (const auto& [folder, device] : folders) all.push_back(&folder);
    const std::size_t parts = static_cast<std::size_t>(KavelOsMemory::CapWorkersToBudget(
        static_cast<int>(std::min<std::size_t>(kFlushingThreads, all.size())), KavelOsMemory::kLightWorkerBytes));
    std::vector<std::exception_ptr> errors(parts);
    auto flushSlice = [&](std::size_t part) {
        try {
            for (std::size_t i = part; i < all.size(); i += parts) {
                if (auto fd = OpenForSync(*all[i], missing)) posix::FsyncDirectory(fd->Get(), *all[i]);
            }
        } catch (...) {
            errors[part] = std::current_exception();
        }
    };
    RunPartsOnThreads(parts, flushSlice);
    for (const auto& error : errors) {
        if (!error) continue;
        // Which of the others are durable is not known: every one stays recorded.
        std::lock_guard lock(m_mutex);
        for (const auto& entry : folders) m_folders.insert(entry);
        std::rethrow_exception(error);
    }
}

bool PendingFolderSyncs::Empty() const {
    std::lock_guard lock(m_mutex);
    return m_folders.empty();
}

std::set<std::string> PendingFolderSyncs::Folders() const {
    std::lock_guard lock(m_mutex);
    std::set<std::string> folders;
    for (const auto& [folder, device] : m_folders) folders.insert(folder);
    return folders;
}

void PendingFolderSyncs::SyncFileSystemsOf(const std::map<std::string, std::optional<std::uint64_t>>& folders) {
    std::map<std::uint64_t, std::string> fileSystems;
    for (const auto& [folder, device] : folders) {
        if (device) {
            fileSystems.emplace(*device, folder);
        } else if (auto status = posix::Stat(folder)) {
            fileSystems.emplace(status->device, folder);
        }
    }
    for (const auto& [device, folder] : fileSystems) posix::SyncFileSystem(folder);
}

} // namespace kavel
