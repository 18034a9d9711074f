#pragma once
// Folder streaming and *at() calls relative to an open folder, for walks that must never follow a
// symbolic link that appears where a folder is expected (the working-folder walk, tree removal).

#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Posix/Posix.h"

namespace kavel::posix {

// An open folder listing (opendir/readdir), read one entry at a time. Move-only; closes on
// destruction. Not thread-safe.
class DirectoryStream {
public:
    DirectoryStream() = default;
    DirectoryStream(DirectoryStream&& other) noexcept;
    DirectoryStream& operator=(DirectoryStream&& other) noexcept;
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    ~DirectoryStream();

    // Opens the folder at path (O_DIRECTORY; with FollowLinks::No a link there fails with ELOOP
    // or ENOTDIR). Throws per ThrowErrno (directoryExpected).
    static DirectoryStream Open(const std::string& path, FollowLinks follow = FollowLinks::No);
    // Opens the folder name inside the open folder dirFd, never following a link. pathForErrors
    // names it in errors.
    static DirectoryStream OpenAt(int dirFd, const std::string& name, const std::string& pathForErrors);

    bool IsOpen() const noexcept { return m_dir != nullptr; }
    // The folder's descriptor, valid while the stream is open (for the *At calls below).
    int Fd() const noexcept;
    // The next entry except "." and ".."; nothing at the end. Throws per ThrowErrno.
    std::optional<DirEntry> Next();
    void Close() noexcept;

private:
    explicit DirectoryStream(void* dir, std::string path) : m_dir(dir), m_path(std::move(path)) {}
    void* m_dir = nullptr;  // DIR*
    std::string m_path;
};

// fstatat(dirFd, name, AT_SYMLINK_NOFOLLOW); nothing when the entry does not exist. Throws for
// other errors, naming pathForErrors.
std::optional<FileStatus> LstatAt(int dirFd, const std::string& name, const std::string& pathForErrors);
// readlinkat(dirFd, name). Throws per ThrowErrno.
std::string ReadLinkAt(int dirFd, const std::string& name, const std::string& pathForErrors);
// unlinkat(dirFd, name, directory ? AT_REMOVEDIR : 0); false when the entry did not exist.
// Throws for other errors.
bool UnlinkAt(int dirFd, const std::string& name, bool directory, const std::string& pathForErrors);
// mkdirat(dirFd, name, permissions); false when something already stands at name. Throws for other
// errors, naming pathForErrors.
bool MakeDirectoryAt(int dirFd, const std::string& name, unsigned permissions, const std::string& pathForErrors);
// True when the process runs with the effective user id 0 (permission checks do not apply).
bool IsPrivilegedUser();
// Creates a FIFO (mkfifo). Throws per ThrowErrno.
void CreateFifo(const std::string& path, unsigned permissions = 0644);
// chmod(2), following links. Throws per ThrowErrno.
void ChangeMode(const std::string& path, unsigned permissions);
// fchmodat(dirFd, name, AT_SYMLINK_NOFOLLOW): a symbolic link there is refused (it is never
// followed). dirFd may be AtWorkingDirectory() with a path as name. Throws per ThrowErrno.
void ChangeModeNoFollowAt(int dirFd, const std::string& name, unsigned permissions, const std::string& pathForErrors);
// The value that makes the *At calls read name relative to the current folder (AT_FDCWD).
int AtWorkingDirectory() noexcept;
// The effective user id of the process.
std::uint32_t EffectiveUserId() noexcept;
// mkdtemp(3) of prefix + "XXXXXX": a new folder with mode 0700 that did not exist before. Gives its
// path. Throws per ThrowErrno.
std::string MakeTemporaryDirectory(const std::string& prefix);

} // namespace kavel::posix
