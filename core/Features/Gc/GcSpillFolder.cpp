/*
 * Performs file operations of a spill folder relative to an open descriptor, passing the joined
 * path along so that errors can name the place. Open starts from a path, while Reopen and Child
 * both go through OpenBelow, which turns a missing folder into an exception. The descriptor is
 * held as a shared pointer to const, so copies and queued removals keep it open without being able
 * to replace it.
 */
#include "core/Features/Gc/GcSpillFolder.h"

#include <cerrno>
#include <utility>

#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"

namespace kavel {

namespace {

// The folder below dirFd at relative ("" for dirFd's own), never through a link.
std::shared_ptr<const posix::UniqueFd> OpenBelow(int dirFd, std::string_view relative, const std::string& path) {
    auto fd = posix::TryOpenFolderNoLinks(dirFd, relative, path);
    // An empty result becomes an ENOENT exception, so callers never receive a null pointer.
    if (!fd) posix::ThrowErrno(ENOENT, path, true);
    return std::make_shared<const posix::UniqueFd>(std::move(*fd));
}

} // namespace

GcSpillFolder::GcSpillFolder(std::shared_ptr<const posix::UniqueFd> fd, std::string path)
    : m_fd(std::move(fd)), m_path(std::move(path)) {}

GcSpillFolder GcSpillFolder::Open(const std::string& path) {
    return GcSpillFolder(std::make_shared<const posix::UniqueFd>(posix::OpenDirectory(path, posix::FollowLinks::No)),
                         path);
}

GcSpillFolder GcSpillFolder::Reopen(int dirFd, const std::string& path) {
    // The empty name opens dirFd's own folder anew, so this object keeps working after the caller
    // closes dirFd.
    return GcSpillFolder(OpenBelow(dirFd, {}, path), path);
}

GcSpillFolder GcSpillFolder::Child(const std::string& name, Create create) const {
    std::string path = PathOf(name);
    // Making the folder proves nothing about what stands at name afterwards; the open that follows
    // decides, and refuses a link.
    if (create == Create::IfMissing) posix::MakeDirectoryAt(Fd(), name, 0755, path);
    auto fd = OpenBelow(Fd(), name, path);
    return GcSpillFolder(std::move(fd), std::move(path));
}

SafeFs::FolderId GcSpillFolder::Id() const {
    // Asked of the descriptor, so the answer stays that of the opened folder even if its path now
    // leads elsewhere.
    const posix::FileStatus status = posix::Fstat(Fd(), m_path);
    return SafeFs::FolderId{status.device, status.inode};
}

std::string GcSpillFolder::PathOf(std::string_view name) const {
    std::string path = m_path;
    path += '/';
    path += name;
    return path;
}

posix::UniqueFd GcSpillFolder::OpenFile(const std::string& name, posix::OpenMode mode) const {
    return posix::OpenFileAt(Fd(), name, mode, 0644, PathOf(name));
}

std::optional<posix::FileStatus> GcSpillFolder::Status(const std::string& name) const {
    return posix::LstatAt(Fd(), name, PathOf(name));
}

bool GcSpillFolder::RemoveFile(const std::string& name) const { return posix::UnlinkAt(Fd(), name, false, PathOf(name)); }

std::vector<posix::DirEntry> GcSpillFolder::List() const { return posix::ListDirectoryAt(Fd(), m_path); }

} // namespace kavel
