#pragma once
// The folders whose entries (names made, moved in or out, removed) must reach the disk before a
// later step relies on them, flushed together: one fsync per folder, or, when many folders are
// involved, one syncfs per file system (while entries are still being made, each folder fsync
// waits for its own journal commit, so thousands of them cost far more than one flush of the
// whole file system). Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/Common/Posix/Posix.h"

namespace kavel {

class PendingFolderSyncs {
public:
    // Above this many folders, Sync flushes whole file systems instead of each folder (with
    // Strategy::ByCount), and flushes each folder on several threads (with Strategy::EachFolder).
    static constexpr std::size_t kSyncFileSystemAbove = 64;

    // How Sync makes the recorded folders durable.
    enum class Strategy {
        // Each folder on its own up to kSyncFileSystemAbove of them, one syncfs per file system
        // above (for a caller still making entries while others flush).
        ByCount,
        // Each folder on its own however many there are, for a caller whose folders' changes are
        // all made before it flushes them (on a journalling file system the first flush then
        // commits them all, and the others find nothing left to do), where a syncfs would also
        // wait for every other program's data on the file system.
        EachFolder,
    };

    explicit PendingFolderSyncs(Strategy strategy = Strategy::ByCount) : m_strategy(strategy) {}

    // Records folder; device: the file system holding it, when known (else found by a stat).
    void Add(const std::string& folder, std::optional<std::uint64_t> device = std::nullopt);
    // Folders below basePath are opened for their flush through baseFd, an open folder that the
    // caller keeps open until the last Sync, without following a link below it: no path given to
    // the system is then longer than the one below the base (a folder deep in the working folder
    // may have a full path longer than the system takes). The deepest base that holds a folder is
    // used.
    void ReachBelow(const std::string& basePath, int baseFd);
    // A callback for posix::MakeDirectories' onCreated that records each folder that got a new
    // entry (so that the new names are durable after Sync). Valid while this object lives.
    std::function<void(const std::string&)> RecordNewEntries();

    // What Sync does with a recorded folder that is gone (nothing there, or a part of its path no
    // folder) or that a link or an entry that is no folder has replaced: fail, or pass over it (for
    // a caller that removed it and recorded its parent, whose entry its removal is). Any other
    // error of reaching a folder (access denied, an I/O error, no descriptor left) fails either way.
    enum class Missing { Fail, Skip };

    // Makes every recorded folder's entries durable and forgets them. On failure what is not yet
    // durable stays recorded and the error propagates.
    void Sync(Missing missing = Missing::Fail);

    bool Empty() const;
    // The folders waiting for Sync (for tests and diagnostics).
    std::set<std::string> Folders() const;

    // One syncfs per file system holding any of the folders (a folder's file system found by a stat
    // when it is not given). Throws per the failing syncfs.
    static void SyncFileSystemsOf(const std::map<std::string, std::optional<std::uint64_t>>& folders);

private:
    // Each-folder flushes of more than kSyncFileSystemAbove folders run on this many threads.
    static constexpr std::size_t kFlushingThreads = 8;
    // Flushes each of folders on up to kFlushingThreads threads (the calling one included); on
    // failure every one of them stays recorded and the first error propagates.
    void SyncEachOnThreads(std::map<std::string, std::optional<std::uint64_t>>& folders, Missing missing);

    // The folder opened for its flush; nothing when it is gone or replaced and missing is Skip.
    std::optional<posix::UniqueFd> OpenForSync(const std::string& folder, Missing missing) const;

    const Strategy m_strategy;
    mutable std::mutex m_mutex;  // guards m_folders and m_bases
    std::map<std::string, std::optional<std::uint64_t>> m_folders;
    std::map<std::string, int> m_bases;  // base path -> open folder
};

} // namespace kavel
