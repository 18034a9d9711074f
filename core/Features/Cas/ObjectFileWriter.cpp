#include "core/Features/Cas/ObjectFileWriter.h"

#include <algorithm>
#include <map>
#include <span>
#include <thread>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/PendingFolderSyncs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Posix/PosixSync.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Threads/KavelOsMemory.h"
#include "core/Common/Threads/WorkerThreads.h"

namespace kavel {

namespace {

// Up to this many pending objects, a placement flushes each object's file (fdatasync) instead of
// whole file systems: syncfs also waits for every other program's unwritten data on the file
// system (seconds beside a large copy), each fdatasync only for its own file. On a file system with
// nothing else to write, 32 flushes cost about 3 ms against 1 ms for one syncfs; beside 1 GiB of
// other data, 16 flushes cost 0.3 s against 0.6 s, 64 already 0.6 s against 0.3 s.
constexpr std::size_t kFlushEachObjectUpTo = 32;
// The moves of a placed batch run on up to this many threads, each taking this many objects at least.
constexpr std::size_t kMovingThreads = 4;
constexpr std::size_t kObjectsPerMovingThread = 256;
// Deferred objects at least this large start their writeback as soon as they are written.
constexpr std::int64_t kEarlyWritebackBytes = 1024 * 1024;

std::string_view NameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

} // namespace

ObjectFileWriter::ObjectFileWriter(std::string storeRoot, Durability durability, std::size_t maxPending)
    : m_folder(std::move(storeRoot)), m_durability(durability), m_maxPending(maxPending == 0 ? 1 : maxPending) {}

ObjectFileWriter::~ObjectFileWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_placeWanted.notify_all();
    (void)m_placer.JoinAndTakeError();  // PlacingLoop keeps its errors in m_placeError
    // Never placed: the caller did not ask for these objects to become durable.
    for (const auto& [finalPath, pending] : m_pendingObjects) RemoveQuietly(pending.tempPath);
}

void ObjectFileWriter::RemoveQuietly(const std::string& tempPath) const noexcept {
    try {
        if (const auto relative = m_folder.RelativeOf(tempPath)) m_folder.RemoveObject(*relative);
    } catch (...) {
        // noexcept clean-up: a leftover under a temporary name is never taken for an object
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

bool ObjectFileWriter::IsTempName(std::string_view name, std::string_view extension, std::string_view marker) {
    constexpr std::size_t kRandomDigits = 32;
    if (name.size() <= extension.size() + marker.size() + kRandomDigits) return false;  // the stem is not empty
    const std::string_view random = name.substr(name.size() - kRandomDigits);
    const std::string_view object = name.substr(0, name.size() - kRandomDigits - marker.size());
    return name.substr(object.size(), marker.size()) == marker && object.ends_with(extension) &&
           random.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

void ObjectFileWriter::RecordCreatedEntryIn(const std::string& folder, std::optional<std::uint64_t> device) {
    m_pendingFolders.Add(folder, device);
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

posix::RenameResult ObjectFileWriter::PlaceOverDamaged(int folderFd, const std::string& tempPath,
                                                       const std::string& finalPath, std::string_view tempMarker) {
    const std::string finalName(NameOf(finalPath));
    const std::string asidePath = NewTempPath(finalPath, tempMarker);
    const std::string asideName(NameOf(asidePath));
    bool setAside = false;
    try {
        if (posix::RenameNoReplaceAt(folderFd, finalName, folderFd, asideName, asidePath) ==
            posix::RenameResult::TargetExists) {
            throw IoError(posix::ErrnoMessage(EEXIST, asidePath), EEXIST);
        }
        setAside = true;
    } catch (const FileNotFoundError&) {
        // Gone meanwhile: the new object simply takes the free name.
    }
    posix::RenameResult moved;
    try {
        moved = MoveIntoPlace(folderFd, tempPath, finalPath);
    } catch (...) {
        // The damaged file goes back to its name, unless something took that name meanwhile.
        if (setAside) {
            try {
                posix::RenameNoReplaceAt(folderFd, asideName, folderFd, finalName, finalPath);
            } catch (...) {
                // the damaged file stays under its aside name; the placing error is rethrown below
            }
        }
        throw;
    }
    // Both moves on disk before the damaged copy goes.
    posix::Fsync(folderFd, ParentOf(finalPath));
    if (setAside) {
        try {
            posix::UnlinkAt(folderFd, asideName, false, asidePath);
        } catch (...) {
            // A leftover under a temporary name is never taken for the object.
        }
    }
    return moved;
}

ObjectFileWriter::Outcome ObjectFileWriter::Write(const std::string& finalPath, std::string_view tempMarker,
                                                  const std::function<void(int, const std::string&)>& writeContent,
                                                  Placement placement) {
    const auto relative = m_folder.RelativeOf(finalPath);
    if (!relative) throw ArgumentError("The object path is not below the store folder.", "finalPath");
    const std::string folder = ParentOf(finalPath);
    const std::string tempPath = NewTempPath(finalPath, tempMarker);
    const posix::UniqueFd folderFd = OpenObjectFolder(StoreFolder::SplitRelative(*relative).first);
    if (placement != Placement::Replace) {
        // A stored object is never rewritten (unless damaged); a link or another kind of entry at
        // its name is refused.
        if (const auto status = posix::LstatAt(folderFd.Get(), std::string(NameOf(finalPath)), finalPath)) {
            if (status->kind != posix::FileKind::Regular) throw IoError(posix::UnsafeLinkMessage(finalPath));
            if (placement == Placement::NoReplace) return Outcome::AlreadyPresent;
        }
    }
    const std::string tempName(NameOf(tempPath));
    posix::UniqueFd fd = posix::CreateNewFileAt(folderFd.Get(), tempName, 0644, tempPath);
    if (!fd) throw IoError(posix::ErrnoMessage(EEXIST, tempPath), EEXIST);
    auto removeTemp = [&]() noexcept {
        try {
            posix::UnlinkAt(folderFd.Get(), tempName, false, tempPath);
        } catch (...) {
            // a leftover under a temporary name is never taken for the object
        }
    };
    const bool deferred = m_durability == Durability::Deferred && placement == Placement::NoReplace;
    try {
        writeContent(fd.Get(), tempPath);
        std::uint64_t device = 0;
        if (!deferred) {
            posix::Fsync(fd.Get(), tempPath);
        } else {
            const auto status = posix::Fstat(fd.Get(), tempPath);
            device = status.device;
            // Large objects start on their way to disk now, so the batch flush does not write
            // gigabytes at the end of a run.
            if (status.size >= kEarlyWritebackBytes) posix::StartWriteback(fd.Get());
        }
        fd.Reset();
        if (deferred) {
            std::size_t pending;
            {
                std::lock_guard lock(m_mutex);
                m_pendingObjects.insert_or_assign(finalPath, PendingObject{tempPath, device});
                pending = m_pendingObjects.size();
            }
            // The object is pending (and stays so for SyncCreatedEntries) whatever happens below.
            if (pending >= m_maxPending) RequestPlacement(pending);
            return Outcome::Created;
        }
        if (placement != Placement::Replace) {
            const auto moved = placement == Placement::NoReplace
                                   ? MoveIntoPlace(folderFd.Get(), tempPath, finalPath)
                                   : PlaceOverDamaged(folderFd.Get(), tempPath, finalPath, tempMarker);
            if (moved == posix::RenameResult::TargetExists) {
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
            stillOurs = it == m_pendingObjects.end() || it->second.tempPath != tempPath;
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
    return it->second.tempPath;
}

std::size_t ObjectFileWriter::PendingObjectCount() const {
    std::lock_guard lock(m_mutex);
    return m_pendingObjects.size();
}

void ObjectFileWriter::RequestPlacement(std::size_t pending) {
    std::unique_lock lock(m_mutex);
    if (m_placeError) std::rethrow_exception(m_placeError);
    if (!m_placer.joinable() && !m_placerRefused) {
        try {
            m_placer = StartThread([this] { PlacingLoop(); });
        } catch (const ThreadStartError&) {
            m_placerRefused = true;
        }
    }
    if (m_placerRefused) {
        // The system refuses the thread: the objects are placed here, one caller at a time.
        lock.unlock();
        PlacePending();
        return;
    }
    m_placementRequested = true;
    m_placeWanted.notify_one();
    if (pending < 2 * m_maxPending) return;
    m_roomMade.wait(lock, [&] { return m_pendingObjects.size() < 2 * m_maxPending || m_placeError || m_stopping; });
    if (m_placeError) std::rethrow_exception(m_placeError);
}

void ObjectFileWriter::WaitForPlacements() {
    std::unique_lock lock(m_mutex);
    m_roomMade.wait(lock, [&] { return (!m_placementRequested && !m_placing) || m_stopping; });
}

void ObjectFileWriter::PlacingLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_placeWanted.wait(lock, [&] { return m_placementRequested || m_stopping; });
        if (m_stopping) return;
        m_placementRequested = false;
        m_placing = true;
        lock.unlock();
        std::exception_ptr error;
        try {
            PlacePending();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        m_placing = false;
        if (error) m_placeError = error;  // a placement that succeeds clears it
        m_roomMade.notify_all();
    }
}

void ObjectFileWriter::PlacePending() {
    std::lock_guard place(m_placeMutex);
    PlacePendingLocked();
    std::lock_guard lock(m_mutex);
    m_placeError = nullptr;
}

void ObjectFileWriter::PlacePendingLocked() {
    std::vector<std::pair<std::string, PendingObject>> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.assign(m_pendingObjects.begin(), m_pendingObjects.end());
    }
    if (batch.empty()) return;
    // Sorted, the objects of one folder follow each other: each folder is opened once (without
    // following links) by the one thread that flushes or moves its objects.
    std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Every byte of every pending object on disk before any of them gets its final name.
    if (batch.size() <= kFlushEachObjectUpTo) {
        FlushEach(batch);
    } else {
        std::map<std::string, std::optional<std::uint64_t>> folders;
        for (const auto& [finalPath, pending] : batch) folders.try_emplace(ParentOf(pending.tempPath), pending.device);
        PendingFolderSyncs::SyncFileSystemsOf(folders);
    }
    std::size_t parts = std::clamp<std::size_t>(batch.size() / kObjectsPerMovingThread, 1, kMovingThreads);
    if (parts > 1) {
        parts = static_cast<std::size_t>(
            KavelOsMemory::CapWorkersToBudget(static_cast<int>(parts), KavelOsMemory::kLightWorkerBytes));
    }
    std::vector<std::exception_ptr> errors(parts);
    auto moveSlice = [&](std::size_t part) {
        try {
            MovePlaced(std::span(batch).subspan(batch.size() * part / parts,
                                                batch.size() * (part + 1) / parts - batch.size() * part / parts));
        } catch (...) {
            errors[part] = std::current_exception();
        }
    };
    RunPartsOnThreads(parts, moveSlice);
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
    m_roomMade.notify_all();
}

void ObjectFileWriter::FlushEach(std::span<const std::pair<std::string, PendingObject>> objects) {
    std::string openFolder;
    posix::UniqueFd folderFd;
    for (const auto& [finalPath, pending] : objects) {
        const std::string folder = ParentOf(finalPath);
        if (!folderFd || folder != openFolder) {
            const auto relative = m_folder.RelativeOf(finalPath);
            folderFd = OpenObjectFolder(StoreFolder::SplitRelative(*relative).first);
            openFolder = folder;
        }
        const posix::UniqueFd fd = posix::OpenFileAt(folderFd.Get(), std::string(NameOf(pending.tempPath)),
                                                     posix::OpenMode::Read, 0, pending.tempPath);
        posix::FlushFileData(fd.Get(), pending.tempPath);
    }
}

void ObjectFileWriter::MovePlaced(std::span<const std::pair<std::string, PendingObject>> objects) {
    std::string openFolder;
    posix::UniqueFd folderFd;
    for (const auto& [finalPath, pending] : objects) {
        const std::string& tempPath = pending.tempPath;
        const std::string folder = ParentOf(finalPath);
        if (!folderFd || folder != openFolder) {
            const auto relative = m_folder.RelativeOf(finalPath);
            folderFd = OpenObjectFolder(StoreFolder::SplitRelative(*relative).first);
            openFolder = folder;
        }
        // Entries leave the pending map only after the move, so readers find the bytes throughout.
        if (MoveIntoPlace(folderFd.Get(), tempPath, finalPath) == posix::RenameResult::TargetExists) {
            posix::UnlinkAt(folderFd.Get(), std::string(NameOf(tempPath)), false, tempPath);
        } else {
            RecordCreatedEntryIn(folder, pending.device);
        }
        std::lock_guard lock(m_mutex);
        auto it = m_pendingObjects.find(finalPath);
        if (it != m_pendingObjects.end() && it->second.tempPath == tempPath) m_pendingObjects.erase(it);
    }
}

void ObjectFileWriter::SyncCreatedEntries() {
    PlacePending();
    m_pendingFolders.Sync();
}

std::set<std::string> ObjectFileWriter::PendingFolders() const { return m_pendingFolders.Folders(); }

} // namespace kavel
