#pragma once
// The repository lock of one run: finding the workspace upwards from the current folder, taking its
// lock file (exclusive between processes, with the pid, host and time written into it) and letting
// it go when the command ends.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"

namespace kavel::cli {

// Raised when another process holds the repository lock. Its message is two lines.
class RepoLockException : public KavelError {
public:
    using KavelError::KavelError;
};

// Raised when the lock file or its folder is a symbolic link (or not the expected kind of entry): the
// host refuses to write through it.
class UnsafeLockPathException : public KavelError {
public:
    using KavelError::KavelError;
};

// Raised when the lock file cannot be opened as the command needs it: the workspace is on a
// read-only file system, this user may not write (or, for a command that only reads, read) the lock
// file, or another failure of the file system. Its message is one line naming the cause and the path.
class LockAccessException : public KavelError {
public:
    using KavelError::KavelError;
};

// What a run does to the workspace (ICliCommand::OnlyReads), and so how it may open the lock file.
enum class RunAccess { Writes, OnlyReads };

// Releases the repository lock (if any) when destroyed or on Release(). While it holds the lock, no
// other kavel process writes the workspace's store and temporary folders (SqliteWritersExcluded).
class LockReleaser {
public:
    LockReleaser() = default;
    // granted: Writes when the lock file was opened for writing (the workspace can be written),
    // OnlyReads when it was opened for reading.
    LockReleaser(posix::UniqueFd fd, RunAccess granted, const std::string& root);
    bool HoldsLock() const noexcept { return m_fd.IsValid(); }
    bool CanWrite() const noexcept { return HoldsLock() && m_granted == RunAccess::Writes; }
    // Closes the lock file; a second call does nothing.
    void Release() noexcept;

private:
    posix::UniqueFd m_fd;
    RunAccess m_granted = RunAccess::OnlyReads;
    std::unique_ptr<SqliteWritersExcluded> m_excluded;
};

class RepositoryLock {
public:
    // Whether the host takes the repository lock before running the command word.
    static bool CommandNeedsLock(std::string_view commandName);
    // The first folder upwards from the current folder that holds ".kavel", or nothing.
    static std::optional<std::string> FindRepoRoot();
    // The same search from a given folder.
    static std::optional<std::string> FindRepoRootFrom(const std::string& folder);
    // Takes the lock of the workspace at root, writing the lock lines after locking (a releaser
    // holding nothing where root has no .kavel folder). A run that only reads falls back to a lock
    // file it may only read where it may not write one (a read-only file system, no permission), and
    // to no lock where none exists and none can be made. Throws RepoLockException when another
    // process holds it, LockAccessException when the lock file cannot be opened as the command needs
    // it, and UnsafeLockPathException for a linked lock path.
    static LockReleaser AcquireRepoFileLock(const std::string& root, RunAccess access = RunAccess::Writes);
};

} // namespace kavel::cli
