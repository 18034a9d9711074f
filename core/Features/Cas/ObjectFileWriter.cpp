#include "core/Features/Cas/ObjectFileWriter.h"

#include <map>
#include <vector>

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Posix/PosixSync.h"
#include "core/Common/RandomHex.h"

namespace kavel {

namespace {

// Above this many folders, SyncCreatedEntries flushes whole file systems instead of each folder.
constexpr std::size_t kSyncFileSystemAbove = 64;
// Deferred objects at least this large start their writeback as soon as they are written.
constexpr std::int64_t kEarlyWritebackBytes = 1024 * 1024;

std::string_view NameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

// One syncfs per file system holding any of the folders.
void SyncFileSystemsOf(const std::set<std::string>& folders) {
    std::map<std::uint64_t, std::string> fileSystems;
    for (const auto& folder : folders) {
        auto status = posix::Stat(folder);
        if (status) fileSystems.emplace(status->device, folder);
    }
    for (const auto& [device, folder] : fileSystems) posix::SyncFileSystem(folder);
}

} // namespace

ObjectFileWriter::ObjectFileWriter(std::string storeRoot, Durability durability, std::size_t maxPending)
    : m_folder(std::move(storeRoot)), m_durability(durability), m_maxPending(maxPending == 0 ? 1 : maxPending) {}

ObjectFileWriter::~ObjectFileWriter() {
    // Never placed: the caller did not ask for these objects to become durable.
    for (const auto& [finalPath, tempPath] : m_pendingObjects) RemoveQuietly(tempPath);
}

void ObjectFileWriter::RemoveQuietly(const std::string& tempPath) const noexcept {
    try {
        if (const auto relative = m_folder.RelativeOf(tempPath)) m_folder.RemoveObject(*relative);
    } catch (...) {
    }
}

std::string ObjectFileWriter::ParentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string ObjectFileWriter::NewTempPath(const std::string& finalPath, std::string_view marker) {
    std::string path = finalPath;
    path += marker;
    path += RandomHex::Create32();
    return path;
}

void ObjectFileWriter::RecordCreatedEntryIn(const std::string& folder) {
    std::lock_guard lock(m_folderMutex);
    m_pendingFolders.insert(folder);
}

posix::UniqueFd ObjectFileWriter::OpenObjectFolder(std::string_view relativeFolder) {
    return *m_folder.OpenFolderForWrite(relativeFolder, true,
                                        [this](const std::string& folder) { RecordCreatedEntryIn(folder); });
}

posix::RenameResult ObjectFileWriter::MoveIntoPlace(int folderFd, const std::string& tempPath,
                                                    const std::string& finalPath) {
    return posix::RenameNoReplaceAt(folderFd, std::string(NameOf(tempPath)), folderFd, std::string(NameOf(finalPath)),
                                    finalPath);
}

ObjectFileWriter::Outcome ObjectFileWriter::Write(const std::string& finalPath, std::string_view tempMarker,
                                                  const std::function<void(int, const std::string&)>& writeContent,
                                                  Placement placement) {
    const auto relative = m_folder.RelativeOf(finalPath);
    if (!relative) throw ArgumentError("The object path is not below the store folder.", "finalPath");
    const std::string folder = ParentOf(finalPath);
    const std::string tempPath = NewTempPath(finalPath, tempMarker);
    const posix::UniqueFd folderFd = OpenObjectFolder(StoreFolder::SplitRelative(*relative).first);
    const std::string tempName(NameOf(tempPath));
    posix::UniqueFd fd = posix::CreateNewFileAt(folderFd.Get(), tempName, 0644, tempPath);
    if (!fd) throw IoError(posix::ErrnoMessage(EEXIST, tempPath), EEXIST);
    auto removeTemp = [&]() noexcept {
        try {
            posix::UnlinkAt(folderFd.Get(), tempName, false, tempPath);
        } catch (...) {
        }
    };
    const bool deferred = m_durability == Durability::Deferred && placement == Placement::NoReplace;
    try {
        writeContent(fd.Get(), tempPath);
        if (!deferred) {
            posix::Fsync(fd.Get(), tempPath);
        } else if (posix::Fstat(fd.Get(), tempPath).size >= kEarlyWritebackBytes) {
            // Large objects start on their way to disk now, so the batch flush does not write
            // gigabytes at the end of a run.
            posix::StartWriteback(fd.Get());
        }
        fd.Reset();
        if (deferred) {
            std::size_t pending;
            {
                std::lock_guard lock(m_mutex);
                m_pendingObjects.insert_or_assign(finalPath, tempPath);
                pending = m_pendingObjects.size();
            }
            // One writer places a full batch while the others go on writing; only when twice a
            // batch is waiting do they queue up behind it (bounding what stays pending).
            if (pending >= 2 * m_maxPending) {
                PlacePending();
            } else if (pending >= m_maxPending) {
                std::unique_lock place(m_placeMutex, std::try_to_lock);
                if (place) PlacePendingLocked();
            }
            return Outcome::Created;
        }
        if (placement == Placement::NoReplace) {
            if (MoveIntoPlace(folderFd.Get(), tempPath, finalPath) == posix::RenameResult::TargetExists) {
                removeTemp();
                return Outcome::AlreadyPresent;
            }
        } else {
            posix::RenameReplaceAt(folderFd.Get(), tempName, folderFd.Get(), std::string(NameOf(finalPath)), finalPath);
        }
    } catch (...) {
        fd.Reset();
        bool stillOurs = true;
        if (deferred) {
            // A failure of PlacePending after registering: the object stays pending for the next try.
            std::lock_guard lock(m_mutex);
            auto it = m_pendingObjects.find(finalPath);
            stillOurs = it == m_pendingObjects.end() || it->second != tempPath;
        }
        if (stillOurs) removeTemp();
        throw;
    }
    RecordCreatedEntryIn(folder);
    return Outcome::Created;
}

std::optional<std::string> ObjectFileWriter::PendingTempPath(const std::string& finalPath) const {
    std::lock_guard lock(m_mutex);
    auto it = m_pendingObjects.find(finalPath);
    if (it == m_pendingObjects.end()) return std::nullopt;
    return it->second;
}

std::size_t ObjectFileWriter::PendingObjectCount() const {
    std::lock_guard lock(m_mutex);
    return m_pendingObjects.size();
}

void ObjectFileWriter::PlacePending() {
    std::lock_guard place(m_placeMutex);
    PlacePendingLocked();
}

void ObjectFileWriter::PlacePendingLocked() {
    std::vector<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.assign(m_pendingObjects.begin(), m_pendingObjects.end());
    }
    if (batch.empty()) return;
    // Every byte of every pending object on disk before any of them gets its final name.
    std::set<std::string> folders;
    for (const auto& [finalPath, tempPath] : batch) folders.insert(ParentOf(tempPath));
    SyncFileSystemsOf(folders);
    // Each folder opened once per batch, without following links.
    std::map<std::string, posix::UniqueFd> folderFds;
    for (const auto& [finalPath, tempPath] : batch) {
        const std::string folder = ParentOf(finalPath);
        auto open = folderFds.find(folder);
        if (open == folderFds.end()) {
            const auto relative = m_folder.RelativeOf(finalPath);
            open = folderFds.emplace(folder, OpenObjectFolder(StoreFolder::SplitRelative(*relative).first)).first;
        }
        // Entries leave the pending map only after the move, so readers find the bytes throughout.
        if (MoveIntoPlace(open->second.Get(), tempPath, finalPath) == posix::RenameResult::TargetExists) {
            posix::UnlinkAt(open->second.Get(), std::string(NameOf(tempPath)), false, tempPath);
        } else {
            RecordCreatedEntryIn(folder);
        }
        std::lock_guard lock(m_mutex);
        auto it = m_pendingObjects.find(finalPath);
        if (it != m_pendingObjects.end() && it->second == tempPath) m_pendingObjects.erase(it);
    }
}

void ObjectFileWriter::SyncCreatedEntries() {
    PlacePending();
    std::set<std::string> folders;
    {
        std::lock_guard lock(m_folderMutex);
        folders.swap(m_pendingFolders);
    }
    // Many folders: one syncfs per file system commits every folder entry at once, which costs far
    // less than thousands of folder fsyncs (each waits for its own journal commit).
    if (folders.size() > kSyncFileSystemAbove) {
        try {
            SyncFileSystemsOf(folders);
        } catch (...) {
            std::lock_guard lock(m_folderMutex);
            m_pendingFolders.insert(folders.begin(), folders.end());
            throw;
        }
        return;
    }
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        try {
            posix::FsyncDirectory(*it);
        } catch (...) {
            std::lock_guard lock(m_folderMutex);
            m_pendingFolders.insert(it, folders.end());
            throw;
        }
    }
}

std::set<std::string> ObjectFileWriter::PendingFolders() const {
    std::lock_guard lock(m_folderMutex);
    return m_pendingFolders;
}

} // namespace kavel
