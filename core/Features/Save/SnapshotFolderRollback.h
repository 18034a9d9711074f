#pragma once
// The folders a run that creates a snapshot (save, fuse) made for it: deleted again with everything
// in them, longest path first, unless the run completed. Each is reached from the workspace root
// without following a link at any name (SafeFs::DeleteTreeBelow): a folder on the way that another
// program replaced with a link meanwhile leaves that folder as it is.

#include <set>
#include <string>
#include <utility>

namespace kavel {

class SnapshotFolderRollback {
public:
    explicit SnapshotFolderRollback(std::string workspaceRoot) : m_root(std::move(workspaceRoot)) {}
    ~SnapshotFolderRollback();
    SnapshotFolderRollback(const SnapshotFolderRollback&) = delete;
    SnapshotFolderRollback& operator=(const SnapshotFolderRollback&) = delete;

    // A folder below the workspace root. Blank paths are ignored; the path is kept as given.
    void RegisterDirectory(const std::string& path);
    // Deletes the registered folders now. Never throws; a later call (or the destructor) does nothing more.
    void Abort() noexcept;

    bool Completed = false;

private:
    std::string m_root;
    std::set<std::string> m_paths;
};

} // namespace kavel
