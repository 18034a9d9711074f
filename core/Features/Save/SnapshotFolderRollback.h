#pragma once
// The folders a run that creates a snapshot (save, fuse) made for it: deleted again with everything
// in them, longest path first and never following links, unless the run completed.

#include <set>
#include <string>

namespace kavel {

class SnapshotFolderRollback {
public:
    SnapshotFolderRollback() = default;
    ~SnapshotFolderRollback();
    SnapshotFolderRollback(const SnapshotFolderRollback&) = delete;
    SnapshotFolderRollback& operator=(const SnapshotFolderRollback&) = delete;

    // Blank paths are ignored; the path is kept as given.
    void RegisterDirectory(const std::string& path);
    // Deletes the registered folders now. Never throws; a later call (or the destructor) does nothing more.
    void Abort() noexcept;

    bool Completed = false;

private:
    std::set<std::string> m_paths;
};

} // namespace kavel
