#pragma once
// Durable placement of immutable object files (chunks, tree objects) and the batched flush of what
// was placed.
//
// An object is written to a temporary name next to its final path (created with O_EXCL, mode 0644)
// and moved into place without overwriting only once its bytes are on disk, so a crash at any moment
// leaves either no file under the final name or the complete object. Two ways to get the bytes on
// disk:
//   - FlushEachObject: fsync the temporary file, close it, move it into place at once;
//   - Deferred: close the temporary file unflushed and remember it ("pending"); PlacePending (run by
//     SyncCreatedEntries, and by the writer's own placing thread once maxPending objects wait, while
//     every caller goes on writing) flushes every pending file (each with fdatasync when few are
//     pending, else with one syncfs per file system, which also writes every other program's data
//     there) and only then moves them into place. One fsync costs a journal commit (milliseconds), so a save of
//     many small files pays one commit per batch instead of one per object. A Write that finds
//     twice a batch waiting waits for the placing thread (bounding what stays pending); a placement
//     of the placing thread that fails fails the Writes after it, and SyncCreatedEntries tries
//     again.
// SyncCreatedEntries then makes the new folder entries durable (one fsync per folder, or one syncfs
// per file system when many folders are involved). A caller runs it once before it records anything
// that references the objects. Pending objects that were never placed are discarded (their temporary
// files removed) when the writer is destroyed.
//
// Every object lies below the writer's store folder, and nothing below that folder is followed
// through a symbolic link (see StoreFolder): a link, or another kind of entry, where a fan-out
// folder belongs refuses the write with the "blocked for safety" error; temporary files are created
// and moved inside their folder opened without following links.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/Common/Fs/PendingFolderSyncs.h"
#include "core/Common/Fs/StoreFolder.h"
#include "core/Common/Threads/WorkerThreads.h"

namespace kavel {

class ObjectFileWriter {
public:
    enum class Placement { NoReplace, Replace, ReplaceDamaged };
    enum class Outcome { Created, AlreadyPresent };
    enum class Durability { FlushEachObject, Deferred };

    static constexpr std::size_t kDefaultMaxPending = 4096;

    // storeRoot: the folder every object path lies below.
    explicit ObjectFileWriter(std::string storeRoot, Durability durability = Durability::FlushEachObject,
                              std::size_t maxPending = kDefaultMaxPending);
    ~ObjectFileWriter();
    ObjectFileWriter(const ObjectFileWriter&) = delete;
    ObjectFileWriter& operator=(const ObjectFileWriter&) = delete;

    // Writes one object. writeContent receives the open temporary file (fd) and its path and writes
    // the whole object. Placement::Replace always places at once (and replaces an existing file).
    // Placement::ReplaceDamaged places at once too, over an existing file the caller found damaged,
    // and never overwrites: that file is first moved aside to a temporary name, the new object is
    // moved in, the folder is flushed, and only then is the damaged copy removed; a crash leaves the
    // damaged file, no file or the new object under the final name, never other bytes (a link or
    // another kind of entry there throws the "blocked for safety" error; when another writer places
    // the object between the two moves, its file stays and the result is AlreadyPresent).
    // With Placement::NoReplace an existing final file is kept (AlreadyPresent, writeContent not
    // called; a link or another kind of entry there throws the "blocked for safety" error); in
    // Deferred mode the object becomes pending and the result is Created (a move that later finds the
    // target present removes the temporary file). Missing folders are created. On any failure the
    // temporary file is removed and the error propagates. finalPath must lie below the store folder (else
    // ArgumentError naming finalPath). Thread-safe.
    Outcome Write(const std::string& finalPath, std::string_view tempMarker,
                  const std::function<void(int fd, const std::string& tempPath)>& writeContent, Placement placement);

    // The temporary file holding a pending object's bytes, or nothing when it is not pending.
    std::optional<std::string> PendingTempPath(const std::string& finalPath) const;
    std::size_t PendingObjectCount() const;
    // Waits until the placing thread has no placement asked for or running (for tests and
    // diagnostics).
    void WaitForPlacements();

    // Flushes every pending object to disk (fdatasync of each, or syncfs for many) and moves it
    // into place (a large batch on a few threads). On failure the objects not yet placed stay
    // pending and the error propagates. Thread-safe.
    void PlacePending();

    // PlacePending, then fsyncs (or syncfs) every folder in which an entry (a file or a folder) was
    // created since the last successful call. On failure what is not yet durable stays recorded and
    // the error propagates. Thread-safe.
    void SyncCreatedEntries();

    // Folders waiting for SyncCreatedEntries (for tests and diagnostics).
    std::set<std::string> PendingFolders() const;

    const StoreFolder& Folder() const noexcept { return m_folder; }

    // finalPath + marker + 32 lower-case hexadecimal random digits.
    static std::string NewTempPath(const std::string& finalPath, std::string_view marker);
    // Whether name is the name of a temporary file that NewTempPath gives an object named
    // "<stem><extension>" (stem not empty) with marker: what a writer killed before it placed the
    // object leaves behind.
    static bool IsTempName(std::string_view name, std::string_view extension, std::string_view marker);
    // The folder part of path ("." when it has none).
    static std::string ParentOf(const std::string& path);

private:
    struct PendingObject {
        std::string tempPath;
        std::uint64_t device = 0;  // the file system holding the temporary file
    };

    // The folder holding finalPath's relative path, opened (and made) without following links.
    posix::UniqueFd OpenObjectFolder(std::string_view relativeFolder);
    // device: the file system holding the folder's new entry, when known (else found by a stat).
    void RecordCreatedEntryIn(const std::string& folder, std::optional<std::uint64_t> device = std::nullopt);
    // Removes a temporary file below the store folder; errors are ignored.
    void RemoveQuietly(const std::string& tempPath) const noexcept;
    // Moves a placed-later object from its temporary name to its final name (in one folder).
    posix::RenameResult MoveIntoPlace(int folderFd, const std::string& tempPath, const std::string& finalPath);
    // Placement::ReplaceDamaged's moves, flush and removal (see Write).
    posix::RenameResult PlaceOverDamaged(int folderFd, const std::string& tempPath, const std::string& finalPath,
                                         std::string_view tempMarker);

    const StoreFolder m_folder;
    const Durability m_durability;
    const std::size_t m_maxPending;
    std::mutex m_placeMutex;                                    // serialises PlacePending
    void PlacePendingLocked();  // PlacePending with m_placeMutex held
    // Asks the placing thread (started on first use) for a placement; waits while twice a batch is
    // pending. Throws what the placing thread's last placement failed with.
    void RequestPlacement(std::size_t pending);
    void PlacingLoop();
    // Flushes each pending object's temporary file (sorted by final path) to disk.
    void FlushEach(std::span<const std::pair<std::string, PendingObject>> objects);
    // Moves flushed objects (sorted by final path) into place and out of the pending map.
    void MovePlaced(std::span<const std::pair<std::string, PendingObject>> objects);
    // Folders with entries not yet durable, with the file system holding them when known.
    PendingFolderSyncs m_pendingFolders;
    mutable std::mutex m_mutex;  // guards m_pendingObjects and the placing thread's state below
    std::unordered_map<std::string, PendingObject> m_pendingObjects;  // by final path
    std::condition_variable m_placeWanted;   // the placing thread waits for work
    std::condition_variable m_roomMade;      // writers wait for a placement to end
    bool m_placementRequested = false;
    bool m_placing = false;                  // the placing thread is placing
    bool m_stopping = false;
    std::exception_ptr m_placeError;         // the placing thread's last failure
    WorkerThread m_placer;                  // joined before the pending objects are discarded
    bool m_placerRefused = false;            // the system refused m_placer: callers place (guarded by m_mutex)
};

} // namespace kavel
