#pragma once
// What the newest completed snapshot of a space holds, by path: which content each file has and
// which tree each folder has. A save asks it whether the rows of a content or a tree are in the
// manifest already: everything a completed snapshot references has its rows there (a snapshot
// completes only after they are written, and nothing removes them while the snapshot exists; the
// save holds the repository lock), so a save need not write them again.
//
// Folders are read lazily, on one private connection, every payload checked against its tree hash
// (an external tree also no larger than its row's entry count allows), and held only until the
// save has finished the folder (ForgetFolder): a save holds the folders it is working in and their
// ancestors, not the whole tree. A folder is kept as its payload's bytes with a sorted index into
// them. Every doubt
// (no snapshot, a damaged or unreadable tree, a missing folder) answers false, so the save writes
// those rows (and puts a damaged tree object right); cancellation of the token given to TryOpen
// throws OperationCanceledError. Safe for concurrent use; the index remembers the last folder each
// thread asked about (in a slot of its own, for up to kThreadSlots threads), so the files of one
// folder take the index's lock once.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/TreeRowLookup.h"

namespace kavel {

class PreviousSnapshotIndex {
public:
    // Nothing when the space has no completed snapshot, or it cannot be read.
    static std::unique_ptr<PreviousSnapshotIndex> TryOpen(const std::string& manifestDbPath, const std::string& space,
                                                          const CancellationToken& token = {});

    // True when the snapshot has a file at logicalPath whose content hash is exactly contentHash.
    bool HoldsFile(const std::string& logicalPath, const std::string& contentHash);
    // True when the snapshot's folder at folderPath (the root for "") has exactly this tree hash and
    // that tree's own row reads and checks.
    bool HoldsTree(const std::string& folderPath, const std::string& treeHash);

    // The save has finished the folder at folderPath (its tree is built and its files are done): it
    // is no longer held. Asking about it again reads it again.
    void ForgetFolder(const std::string& folderPath);

    // The snapshot's root tree hash.
    const std::string& RootTreeHash() const noexcept { return m_rootTreeHash; }

private:
    // A name and the hash beside it (a file's content hash, a folder's tree hash), as views into
    // the folder's payload.
    struct Named {
        std::string_view Name;
        std::string_view Hash;
    };
    struct Folder {
        std::vector<std::uint8_t> Payload;
        std::vector<Named> Files;    // sorted by name (bytes)
        std::vector<Named> Folders;  // sorted by name (bytes)

        static std::optional<std::string_view> Find(const std::vector<Named>& sorted, std::string_view name);
    };

    PreviousSnapshotIndex(std::unique_ptr<ManifestDbReader> reader, SqliteConnection connection,
                          std::string rootTreeHash, CancellationToken token);
    // The folder at path, read when first asked for; null when the snapshot has none there.
    std::shared_ptr<const Folder> FolderAt(const std::string& path);
    std::shared_ptr<const Folder> Load(const std::string& treeHash);
    std::optional<std::string> TreeHashOf(const std::string& path);

    std::unique_ptr<ManifestDbReader> m_reader;
    std::string m_rootTreeHash;
    const CancellationToken m_token;

    // The folder the threads of one slot asked about last.
    struct alignas(64) LastFolder {
        std::mutex Mutex;  // guards the rest
        std::string Path;
        std::shared_ptr<const Folder> Held;
        bool Known = false;
    };
    static constexpr std::size_t kThreadSlots = 64;
    std::array<LastFolder, kThreadSlots> m_lastFolders;

    std::mutex m_mutex;  // guards m_connection, m_lookup, m_folders and m_loading
    SqliteConnection m_connection;
    TreeRowLookup m_lookup;
    std::unordered_map<std::string, std::shared_ptr<const Folder>> m_folders;  // path -> folder or null
    std::unordered_set<std::string> m_loading;  // folders a thread is reading now
    std::condition_variable m_loaded;           // a folder was read (or its reading failed)
};

} // namespace kavel
