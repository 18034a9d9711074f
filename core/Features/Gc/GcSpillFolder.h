#pragma once
// An open folder of a garbage collection run's spill files (the run folder or one of its bucket
// folders). Its files are made, read, looked at, listed and removed below its descriptor (*at calls,
// O_NOFOLLOW at the file's name), and its subfolders are opened below it without following a link:
// never by a path through the folders above, so that a folder on the way swapped for a link
// meanwhile leads no write, read or removal out of the run folder. Path() only names the folder in
// messages. Copies share the descriptor, which closes with the last of them; every method may be
// called from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"

namespace kavel {

class GcSpillFolder {
public:
    enum class Create { No, IfMissing };

    // No folder: IsOpen() is false, and Shared() null.
    GcSpillFolder() = default;
    // Opens the folder at path (a link at its last name is refused; links above it are followed,
    // as its caller named it). Throws per ThrowErrno.
    static GcSpillFolder Open(const std::string& path);
    // Opens the folder dirFd names (a descriptor that stays the caller's), under the name path.
    static GcSpillFolder Reopen(int dirFd, const std::string& path);

    // The folder name in this one, made first (0755) with Create::IfMissing where nothing stands
    // there, then opened without following a link: a link or a file there throws IoError
    // UnsafeLinkMessage, a missing folder per ThrowErrno (ENOENT).
    GcSpillFolder Child(const std::string& name, Create create) const;

    bool IsOpen() const noexcept { return m_fd != nullptr; }
    int Fd() const noexcept { return m_fd ? m_fd->Get() : -1; }
    const std::string& Path() const noexcept { return m_path; }
    // "<Path()>/<name>", for messages.
    std::string PathOf(std::string_view name) const;
    // The folder's device and inode number. Throws per ThrowErrno.
    SafeFs::FolderId Id() const;
    // The shared descriptor, for removals queued to other threads.
    const std::shared_ptr<const posix::UniqueFd>& Shared() const noexcept { return m_fd; }

    // The file name opened in this folder, never through a link at that name (IoError
    // UnsafeLinkMessage); other errors per ThrowErrno.
    posix::UniqueFd OpenFile(const std::string& name, posix::OpenMode mode) const;
    // The entry name as it is (a link as a link); nothing when it is not there.
    std::optional<posix::FileStatus> Status(const std::string& name) const;
    // Unlinks the file (or link) name; false when it was not there. Throws for other errors.
    bool RemoveFile(const std::string& name) const;
    // The folder's entries but "." and "..".
    std::vector<posix::DirEntry> List() const;

private:
    GcSpillFolder(std::shared_ptr<const posix::UniqueFd> fd, std::string path);

    std::shared_ptr<const posix::UniqueFd> m_fd;
    std::string m_path;
};

} // namespace kavel
