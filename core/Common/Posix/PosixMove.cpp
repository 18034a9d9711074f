#include "core/Common/Posix/PosixMove.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/Common/Errors.h"
#include "core/Common/Posix/PosixDirectory.h"

namespace kavel::posix::detail {

namespace {

constexpr std::size_t kCopyBufferBytes = 1024 * 1024;
constexpr std::size_t kCopyRangeBytes = 1024 * 1024 * 1024;

// The file system does not take RENAME_NOREPLACE.
bool RefusesFlag(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }
// The file system cannot make (another) hard link.
bool RefusesHardLink(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK; }
// The file system cannot make a symbolic link.
bool RefusesSymlink(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// name with its last component replaced by leaf (leaf alone when name has no folder part).
std::string Sibling(const std::string& name, const std::string& leaf) {
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? leaf : name.substr(0, slash + 1) + leaf;
}

// The folder part of name ("." when it has none).
std::string FolderOf(const std::string& name) {
    const auto slash = name.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : name.substr(0, slash);
}

std::optional<struct stat> StatNoFollow(const MoveEnd& end) {
    struct stat st {};
    if (::fstatat(end.dirFd, end.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno(errno, end.path);
}

struct stat SourceStatus(const MoveEnd& from) {
    const auto status = StatNoFollow(from);
    if (!status) ThrowErrno(ENOENT, from.path);
    return *status;
}

void RemoveQuietly(const MoveEnd& end) noexcept { (void)::unlinkat(end.dirFd, end.name.c_str(), 0); }

// The temporary name of a copy beside its target: ".kavel-move-<32 hex>.tmp", the hex made from the
// target's own name. Every move to one target copies under the same name, so what a move killed
// while it copied left there (a partial or whole copy, next to a user's file where a restore's
// rollback puts an item back) is found, and removed, by the next move to that target: the rollback
// that finishes a killed one moves the same items again. No two moves to one target run at once.
std::string TempLeafFor(const std::string& targetName) {
    const auto slash = targetName.find_last_of('/');
    const std::string_view leaf =
        slash == std::string::npos ? std::string_view(targetName) : std::string_view(targetName).substr(slash + 1);
    // FNV-1a, 64 bits, from two offsets: a stable name, not a secret.
    std::uint64_t halves[2] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
    for (std::uint64_t& hash : halves) {
        for (const char c : leaf) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3ULL;
        }
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name = ".kavel-move-";
    for (const std::uint64_t hash : halves) {
        for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(hash >> shift) & 15];
    }
    return name + ".tmp";
}

// The move on one file system; nothing when the system says it crosses file systems (EXDEV).
std::optional<RenameResult> MoveWithin(const MoveEnd& from, const MoveEnd& to, MoveMode mode) {
    if (mode == MoveMode::Replace) {
        if (::renameat(from.dirFd, from.name.c_str(), to.dirFd, to.name.c_str()) == 0) return RenameResult::Moved;
        if (errno == EXDEV) return std::nullopt;
        ThrowErrno(errno, to.path);
    }
    if (::renameat2(from.dirFd, from.name.c_str(), to.dirFd, to.name.c_str(), RENAME_NOREPLACE) == 0) {
        return RenameResult::Moved;
    }
    int error = errno;
    if (error == EEXIST) return RenameResult::TargetExists;
    if (error == EXDEV) return std::nullopt;
    if (!RefusesFlag(error)) ThrowErrno(error, to.path);

    if (!S_ISDIR(SourceStatus(from).st_mode)) {
        if (::linkat(from.dirFd, from.name.c_str(), to.dirFd, to.name.c_str(), 0) == 0) {
            (void)::unlinkat(from.dirFd, from.name.c_str(), 0);
            return RenameResult::Moved;
        }
        error = errno;
        if (error == EEXIST) return RenameResult::TargetExists;
        if (error == EXDEV) return std::nullopt;
        if (!RefusesHardLink(error)) ThrowErrno(error, to.path);
    }
    // A folder, or a file system that refuses the flag and hard links alike: the target is tested,
    // then the entry renamed. Every kavel run that changes a workspace holds its repository lock, so
    // no other kavel run can create the target in between; only an outside process that creates the
    // same name at the same instant could be overwritten (rename never replaces a folder that holds
    // entries).
    if (StatNoFollow(to)) return RenameResult::TargetExists;
    if (::renameat(from.dirFd, from.name.c_str(), to.dirFd, to.name.c_str()) == 0) return RenameResult::Moved;
    if (errno == EXDEV) return std::nullopt;
    ThrowErrno(errno, to.path);
}

void CopyFileTo(const MoveEnd& from, const MoveEnd& temp, const struct stat& source) {
    int fd;
    do {
        fd = ::openat(from.dirFd, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) ThrowErrno(errno, from.path);
    const UniqueFd in(fd);
    const FileStatus opened = Fstat(in.Get(), from.path);
    if (opened.kind != FileKind::Regular || opened.inode != static_cast<std::uint64_t>(source.st_ino)) {
        throw IoError(NotRegularFileMessage(from.path));
    }
    const int flags = ::fcntl(in.Get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(in.Get(), F_SETFL, flags & ~O_NONBLOCK);

    do {
        fd = ::openat(temp.dirFd, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) ThrowErrno(errno, temp.path);
    const UniqueFd out(fd);
    bool kernelCopies = true;
    std::vector<char> buffer;
    for (;;) {
        if (kernelCopies) {
            const auto copied = CopyRangeSome(in.Get(), out.Get(), kCopyRangeBytes, temp.path);
            if (copied && *copied == 0) break;
            if (copied) continue;
            kernelCopies = false;  // the positions stay where the kernel left them
            buffer.resize(kCopyBufferBytes);
        }
        const std::size_t read = ReadSome(in.Get(), buffer.data(), buffer.size(), from.path);
        if (read == 0) break;
        WriteAll(out.Get(), buffer.data(), read, temp.path);
    }
    // The item's owner, mode and times where the file system keeps them (FAT keeps no owner).
    (void)::fchown(out.Get(), source.st_uid, source.st_gid);
    (void)::fchmod(out.Get(), source.st_mode & 07777);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    (void)::futimens(out.Get(), times);
    Fsync(out.Get(), temp.path);
}

void CopyLinkTo(const MoveEnd& from, const MoveEnd& temp, const struct stat& source) {
    const std::string target = ReadLinkAt(from.dirFd, from.name, from.path);
    if (::symlinkat(target.c_str(), temp.dirFd, temp.name.c_str()) != 0) {
        const int error = errno;
        if (RefusesSymlink(error)) throw IoError(UnsupportedMessage("symbolic links", temp.path), error);
        ThrowErrno(error, temp.path);
    }
    (void)::fchownat(temp.dirFd, temp.name.c_str(), source.st_uid, source.st_gid, AT_SYMLINK_NOFOLLOW);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    (void)::utimensat(temp.dirFd, temp.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void SyncFolderOf(const MoveEnd& end) {
    const std::string folder = FolderOf(end.name);
    int fd;
    do {
        fd = ::openat(end.dirFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) ThrowErrno(errno, FolderOf(end.path), true);
    const UniqueFd opened(fd);
    FsyncDirectory(opened.Get(), FolderOf(end.path));
}

// A copy under a temporary name beside the target, moved there as a move within one file system
// would be; the source is removed once the copy is on disk under the target name.
RenameResult MoveAcross(const MoveEnd& from, const MoveEnd& to, MoveMode mode) {
    const struct stat source = SourceStatus(from);
    if (!S_ISREG(source.st_mode) && !S_ISLNK(source.st_mode)) {
        throw IoError(OtherFileSystemMessage(from.path, to.path), EXDEV);
    }
    if (mode == MoveMode::NoReplace && StatNoFollow(to)) return RenameResult::TargetExists;
    // Errors about the copy name the target: the temporary name is the move's own affair.
    const std::string tempName = Sibling(to.name, TempLeafFor(to.name));
    const MoveEnd temp{to.dirFd, tempName, to.path};
    RemoveQuietly(temp);  // a copy an earlier, killed move to this target left
    try {
        if (S_ISLNK(source.st_mode)) {
            CopyLinkTo(from, temp, source);
        } else {
            CopyFileTo(from, temp, source);
        }
        const auto placed = MoveWithin(temp, to, mode);
        if (!placed) throw IoError(OtherFileSystemMessage(from.path, to.path), EXDEV);
        if (*placed == RenameResult::TargetExists) {
            RemoveQuietly(temp);
            return RenameResult::TargetExists;
        }
    } catch (...) {
        RemoveQuietly(temp);
        throw;
    }
    // Only the source or the copy may stay when this fails: a copy that is not known to be on disk,
    // or whose source cannot be removed, goes again.
    try {
        SyncFolderOf(to);
        if (::unlinkat(from.dirFd, from.name.c_str(), 0) != 0 && errno != ENOENT) ThrowErrno(errno, from.path);
    } catch (...) {
        RemoveQuietly(to);
        throw;
    }
    return RenameResult::Moved;
}

} // namespace

RenameResult Move(const MoveEnd& from, const MoveEnd& to, MoveMode mode) {
    if (const auto moved = MoveWithin(from, to, mode)) return *moved;
    return MoveAcross(from, to, mode);
}

} // namespace kavel::posix::detail
