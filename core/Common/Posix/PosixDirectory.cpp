/*
 * Reads folders entry by entry with readdir and wraps the system calls that act on a name relative
 * to an open folder. Open and OpenAt obtain a descriptor, FdOpenDir turns it into a DIR*, and the
 * stream owns that until it is closed, moved from or destroyed. A walk can pass Fd() and a name
 * from Next to the *At functions, which then act in that open folder even if its path has since
 * been renamed.
 */
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixStatConversion.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace kavel::posix {

namespace {

// Takes over fd: on success closedir releases it along with the DIR, on failure it is closed here,
// so the caller must not close it in either case.
DIR* FdOpenDir(int fd, const std::string& path) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        ThrowErrno(err, path, true);
    }
    return dir;
}

} // namespace

// The source is left with a null m_dir, so its destructor closes nothing and its Next reports the
// end.
DirectoryStream::DirectoryStream(DirectoryStream&& other) noexcept
    : m_dir(std::exchange(other.m_dir, nullptr)), m_path(std::move(other.m_path)) {}

DirectoryStream& DirectoryStream::operator=(DirectoryStream&& other) noexcept {
    // Without this check a self-move would close the very listing it is meant to keep.
    if (this != &other) {
        Close();
        m_dir = std::exchange(other.m_dir, nullptr);
        m_path = std::move(other.m_path);
    }
    return *this;
}

DirectoryStream::~DirectoryStream() { Close(); }

void DirectoryStream::Close() noexcept {
    if (m_dir) ::closedir(static_cast<DIR*>(m_dir));
    m_dir = nullptr;
}

// The descriptor still belongs to the DIR, so callers must not close it.
int DirectoryStream::Fd() const noexcept { return m_dir ? ::dirfd(static_cast<DIR*>(m_dir)) : -1; }

DirectoryStream DirectoryStream::Open(const std::string& path, FollowLinks follow) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == FollowLinks::No ? O_NOFOLLOW : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) ThrowErrno(errno, path, true);
    return DirectoryStream(FdOpenDir(fd, path), path);
}

DirectoryStream DirectoryStream::OpenAt(int dirFd, const std::string& name, const std::string& pathForErrors) {
    int fd;
    do {
        fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) ThrowErrno(errno, pathForErrors, true);
    return DirectoryStream(FdOpenDir(fd, pathForErrors), pathForErrors);
}

std::optional<DirEntry> DirectoryStream::Next() {
    if (!m_dir) return std::nullopt;
    for (;;) {
        // readdir returns null both at the end and on failure and leaves errno alone at the end,
        // so only a cleared errno tells the two apart.
        errno = 0;
        dirent* e = ::readdir(static_cast<DIR*>(m_dir));
        if (!e) {
            if (errno != 0) ThrowErrno(errno, m_path, true);
            return std::nullopt;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        return DirEntry{e->d_name, detail::FileKindFromDirent(e->d_type), e->d_ino};
    }
}

std::optional<FileStatus> LstatAt(int dirFd, const std::string& name, const std::string& pathForErrors) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        ThrowErrno(errno, pathForErrors);
    }
    return detail::FileStatusFromStat(st);
}

std::string ReadLinkAt(int dirFd, const std::string& name, const std::string& pathForErrors) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) ThrowErrno(errno, pathForErrors);
        // readlinkat cuts a long target without an error, so a full buffer may hold only part of
        // it. A target of 255 bytes returns at once; one of 256 fills the buffer and is read again
        // with 512.
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

bool UnlinkAt(int dirFd, const std::string& name, bool directory, const std::string& pathForErrors) {
    if (::unlinkat(dirFd, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0) return true;
    if (errno == ENOENT) return false;
    ThrowErrno(errno, pathForErrors, directory);
}

bool MakeDirectoryAt(int dirFd, const std::string& name, unsigned permissions, const std::string& pathForErrors) {
    if (::mkdirat(dirFd, name.c_str(), permissions) == 0) return true;
    // EEXIST also covers a file or a link, so false doesn't prove that a folder is there.
    if (errno == EEXIST) return false;
    ThrowErrno(errno, pathForErrors, true);
}

bool IsPrivilegedUser() { return ::geteuid() == 0; }

void CreateFifo(const std::string& path, unsigned permissions) {
    if (::mkfifo(path.c_str(), permissions) != 0) ThrowErrno(errno, path);
}

void ChangeMode(const std::string& path, unsigned permissions) {
    if (::chmod(path.c_str(), permissions) != 0) ThrowErrno(errno, path);
}

void ChangeModeNoFollowAt(int dirFd, const std::string& name, unsigned permissions, const std::string& pathForErrors) {
    if (::fchmodat(dirFd, name.c_str(), permissions, AT_SYMLINK_NOFOLLOW) != 0) ThrowErrno(errno, pathForErrors);
}

int AtWorkingDirectory() noexcept { return AT_FDCWD; }

std::uint32_t EffectiveUserId() noexcept { return static_cast<std::uint32_t>(::geteuid()); }

std::string MakeTemporaryDirectory(const std::string& prefix) {
    std::string path = prefix + "XXXXXX";
    // mkdtemp writes the final name into path itself, so the error text builds the template
    // afresh.
    if (::mkdtemp(path.data()) == nullptr) ThrowErrno(errno, prefix + "XXXXXX", true);
    return path;
}

} // namespace kavel::posix
