/*
 * Wraps the Linux calls for files, folders, links and locks, so that failures arrive as typed
 * exceptions carrying the path. Most functions make the system call, repeat it where a signal can
 * interrupt it, turn an expected outcome such as a missing file into an empty optional or false,
 * and pass other errors to ThrowErrno. Opened descriptors travel in UniqueFd, which closes them
 * when an exception passes. Renames are handed to detail::Move, and the functions around
 * IsMoveRemainder clear up what a folder move cut short has left behind. Apart from errno, the
 * functions here share no state.
 */
#include "core/Common/Posix/Posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/PosixCopy.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixMove.h"
#include "core/Common/Posix/PosixStatConversion.h"

namespace kavel::posix {

// Builds the text for ThrowErrno. directoryExpected changes only the ENOENT wording; ENOTDIR is
// worded as a missing part of the path either way, since a component that should be a folder is
// not one.
std::string ErrnoMessage(int errorNumber, const std::string& path, bool directoryExpected) {
    switch (errorNumber) {
    case ENOENT:
        return directoryExpected ? "Could not find a part of the path '" + path + "'."
                                 : "Could not find file '" + path + "'.";
    case ENOTDIR:
        return "Could not find a part of the path '" + path + "'.";
    case ENOSPC:
    case EDQUOT:
        return "There is not enough space on the disk. : '" + path + "'";
    case EACCES:
    case EPERM:
        return "Access to the path '" + path + "' is denied.";
    default:
        return std::string(std::strerror(errorNumber)) + " : '" + path + "'";
    }
}

// Gives a cause without the path, to be set inside a longer sentence; 0 gives an empty string.
std::string ErrnoCause(int errorNumber) {
    switch (errorNumber) {
    case 0:
        return {};
    case ENOSPC:
    case EDQUOT:
        return "the disk is full";
    case EROFS:
        return "the file system is read-only";
    case EACCES:
    case EPERM:
        return "permission denied";
    default: {
        std::string text = std::strerror(errorNumber);
        // Only an ASCII capital is lowered, so "Input/output error" becomes "input/output error"
        // and other text stays as it is.
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
        return text;
    }
    }
}

// Never returns: each case throws. Callers such as MakeDirectory rely on this and have no return
// after the call. errorNumber is a copy, so building the message cannot change it even if errno
// moves.
void ThrowErrno(int errorNumber, const std::string& path, bool directoryExpected) {
    std::string message = ErrnoMessage(errorNumber, path, directoryExpected);
    switch (errorNumber) {
    case ENOENT:
        if (directoryExpected) throw DirectoryNotFoundError(message, errorNumber);
        throw FileNotFoundError(message, errorNumber, path);
    case ENOTDIR:
        throw DirectoryNotFoundError(message, errorNumber);
    case ENOSPC:
    case EDQUOT:
        throw DiskFullError(message, errorNumber);
    default:
        throw IoError(message, errorNumber);
    }
}

// Takes ownership of fd; a negative value leaves the object empty. fd must not be the descriptor
// already held, which would be closed and then kept. The result of close is dropped, so a caller
// that must know its data arrived calls Fsync first.
void UniqueFd::Reset(int fd) noexcept {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

namespace {

// CreateNew fails if anything stands at the name, a dangling link included (O_EXCL).
// CreateOrTruncate and Append give descriptors that cannot be read from.
int OpenFlags(OpenMode mode) {
    switch (mode) {
    case OpenMode::Read: return O_RDONLY;
    case OpenMode::ReadWrite: return O_RDWR;
    case OpenMode::CreateNew: return O_RDWR | O_CREAT | O_EXCL;
    case OpenMode::CreateOrTruncate: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::CreateOrOpen: return O_RDWR | O_CREAT;
    case OpenMode::Append: return O_WRONLY | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

// Returns a negative value with errno set, which the caller must read before making another call.
// O_CLOEXEC keeps the descriptor from programs started by exec.
int OpenRaw(const std::string& path, int flags, unsigned permissions) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, permissions);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A read opens without blocking (a FIFO or a device standing where a file was expected must not
// hold the open), so that the kind can be checked on the open descriptor itself.
int ReadFlags(OpenMode mode) { return mode == OpenMode::Read ? O_NONBLOCK : 0; }

// For a read: refuses anything but a regular file, then makes the descriptor blocking again.
UniqueFd CheckOpenedForRead(UniqueFd fd, OpenMode mode, const std::string& path) {
    // Other modes come back unchecked and were opened without O_NONBLOCK, so there is nothing to
    // undo.
    if (mode != OpenMode::Read) return fd;
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0) ThrowErrno(errno, path);
    // fd is owned by this function, so the throw also closes it.
    if (!S_ISREG(status.st_mode)) throw IoError(NotRegularFileMessage(path));
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

} // namespace

std::string ReadToEnd(int fd, const std::string& pathForErrors, std::size_t maxBytes) {
    std::string text;
    char buffer[65536];
    for (;;) {
        std::size_t n = ReadSome(fd, buffer, sizeof buffer, pathForErrors);
        if (n == 0) break;
        // Checked before the append, so text never exceeds maxBytes. With maxBytes 10 and 8 bytes
        // held, a read of 2 passes and a read of 3 throws. The size is not asked for beforehand,
        // so a file that grows while it is read is caught too.
        if (text.size() + n > maxBytes) throw IoError(TooLargeMessage(pathForErrors, maxBytes));
        text.append(buffer, n);
    }
    return text;
}

std::string NotRegularFileMessage(const std::string& path) { return "The path '" + path + "' is not a regular file."; }

std::string NotFolderMessage(const std::string& path) { return "The path '" + path + "' is not a folder."; }

std::string TooLargeMessage(const std::string& path, std::size_t maxBytes) {
    return "The file '" + path + "' is larger than " + std::to_string(maxBytes) + " bytes.";
}

// FollowLinks::No refuses a link only as the last component; links in the folders before it are
// still followed.
UniqueFd OpenFile(const std::string& path, OpenMode mode, unsigned permissions, FollowLinks follow) {
    int flags = OpenFlags(mode) | ReadFlags(mode) | (follow == FollowLinks::No ? O_NOFOLLOW : 0);
    int fd = OpenRaw(path, flags, permissions);
    if (fd < 0) ThrowErrno(errno, path);
    return CheckOpenedForRead(UniqueFd(fd), mode, path);
}

std::optional<UniqueFd> TryOpenFile(const std::string& path, OpenMode mode, unsigned permissions, FollowLinks follow) {
    int flags = OpenFlags(mode) | ReadFlags(mode) | (follow == FollowLinks::No ? O_NOFOLLOW : 0);
    int fd = OpenRaw(path, flags, permissions);
    if (fd < 0) {
        // Only ENOENT counts as absent, whether the file, a folder above it or the target of a
        // followed link is missing. A file standing where a folder should be (ENOTDIR) still
        // throws.
        if (errno == ENOENT) return std::nullopt;
        ThrowErrno(errno, path);
    }
    return CheckOpenedForRead(UniqueFd(fd), mode, path);
}

// O_PATH yields a descriptor that only names the entry: it can be passed to Fstat but not read or
// written. It needs no read permission on the entry and does not wait on a FIFO. With O_NOFOLLOW,
// a link is opened as itself.
std::optional<UniqueFd> TryOpenForStatus(const std::string& path) {
    const int fd = OpenRaw(path, O_PATH | O_NOFOLLOW, 0);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        ThrowErrno(errno, path);
    }
    return UniqueFd(fd);
}

namespace {

// Runs advise on the regular file at path (opened without following a link and without blocking, so
// that a FIFO that replaced the file must not hold the caller) with its length; anything else there
// and every failure is passed over.
template <typename Advise>
void AdviseRegularFile(const std::string& path, Advise advise) noexcept {
    const int fd = OpenRaw(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) advise(fd, status.st_size);
    ::close(fd);
}

} // namespace

void AnnounceRead(const std::string& path) noexcept {
    // Offset 0 with length 0 means the whole file. The result is dropped, because this is only a
    // hint.
    AdviseRegularFile(path, [](int fd, off_t) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED); });
}

void AnnounceRead(const std::string& path, std::uint64_t maxBytes) noexcept {
    AdviseRegularFile(path, [maxBytes](int fd, off_t size) {
        constexpr off_t kStep = 2 * 1024 * 1024;
        // A file over the limit gets no hint at all, rather than one for its first part.
        if (static_cast<std::uint64_t>(size) > maxBytes) return;
        // Asks piece by piece and stops at the first refusal. A file of 5 MiB gives calls at 0, 2
        // and 4 MiB, the last for the 1 MiB that is left.
        for (off_t offset = 0; offset < size; offset += kStep) {
            if (::posix_fadvise(fd, offset, std::min(kStep, size - offset), POSIX_FADV_WILLNEED) != 0) return;
        }
    });
}

void AnnounceReadWithinMemory(const std::string& path) noexcept {
    constexpr std::int64_t kMemoryShare = 8;
    std::int64_t available = 0;
    try {
        available = AvailableMemoryBytes();
    } catch (...) {
        return;  // nothing known of the memory left: no hint
    }
    // The limit is an eighth of what is available: 4,000,000,000 bytes allow files up to
    // 500,000,000. Zero or less gives no hint, and also keeps a negative value out of the unsigned
    // cast.
    if (available > 0) AnnounceRead(path, static_cast<std::uint64_t>(available / kMemoryShare));
}

UniqueFd OpenDirectory(const std::string& path, FollowLinks follow) {
    // O_DIRECTORY makes the open fail with ENOTDIR on anything but a folder, so a FIFO cannot hold
    // it and no later check of the kind is needed.
    int fd = OpenRaw(path, O_RDONLY | O_DIRECTORY | (follow == FollowLinks::No ? O_NOFOLLOW : 0), 0);
    if (fd < 0) ThrowErrno(errno, path, true);
    return UniqueFd(fd);
}

// May return less than size without being at the end; only 0 for a nonzero size means end of file.
// Callers that need a full buffer use ReadFull.
std::size_t ReadSome(int fd, void* buffer, std::size_t size, const std::string& pathForErrors) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) ThrowErrno(errno, pathForErrors);
    }
}

// An empty result means the kernel cannot copy between these two descriptors this way, so the
// caller needs another means; 0 means the input is at its end. The null offsets make both file
// positions advance with the copy, so a plain read and write loop can carry on from where an
// earlier call stopped.
std::optional<std::size_t> CopyRangeSome(int in, int out, std::size_t size, const std::string& pathForErrors) {
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        switch (errno) {
        case EINTR: continue;
        case EXDEV:
        case EINVAL:
        case ENOSYS:
        case EOPNOTSUPP:
        // EBADF is also the answer for an output opened with O_APPEND, which plain writes can
        // still serve.
        case EBADF: return std::nullopt;
        default: ThrowErrno(errno, pathForErrors);
        }
    }
}

// Loops over short reads, so a result below size means that the file ended there. It does not
// throw for that; the caller must compare the count.
std::size_t ReadFull(int fd, void* buffer, std::size_t size, const std::string& pathForErrors) {
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = ReadSome(fd, p + done, size - done, pathForErrors);
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Like ReadFull, but reads at offset and leaves the descriptor's position alone. Each pass reads
// from offset + done: after 6 of 10 bytes at offset 100, the next asks for 4 at 106.
std::size_t PreadFull(int fd, void* buffer, std::size_t size, std::uint64_t offset, const std::string& pathForErrors) {
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(errno, pathForErrors);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// write may take only part of the data: of 10 bytes it may accept 6, and the next pass sends the
// other 4. If a later pass throws, the bytes already accepted stay in the file.
void WriteAll(int fd, const void* data, std::size_t size, const std::string& pathForErrors) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(errno, pathForErrors);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Writes at offset without moving the descriptor's position. Not for a descriptor opened with
// OpenMode::Append: Linux then appends whatever the offset says.
void PwriteAll(int fd, const void* data, std::size_t size, std::uint64_t offset, const std::string& pathForErrors) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(errno, pathForErrors);
        }
        p += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
}

// Also lengthens: a file shorter than length is extended, and the added part reads as zeros.
void Truncate(int fd, std::uint64_t length, const std::string& pathForErrors) {
    while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) ThrowErrno(errno, pathForErrors);
    }
}

std::uint64_t Seek(int fd, std::int64_t offset, int whence, const std::string& pathForErrors) {
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (r < 0) ThrowErrno(errno, pathForErrors);
    return static_cast<std::uint64_t>(r);
}

// Returns only once fsync has succeeded. It covers the file's data, not the entry that names it;
// that takes FsyncDirectory on the folder.
void Fsync(int fd, const std::string& pathForErrors) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) ThrowErrno(errno, pathForErrors);
    }
}

void FsyncDirectory(const std::string& path) {
    const UniqueFd fd = OpenDirectory(path);
    FsyncDirectory(fd.Get(), path);
}

void FsyncDirectory(int fd, const std::string& pathForErrors) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == EROFS) return;  // file systems that cannot sync folders
        ThrowErrno(errno, pathForErrors, true);
    }
}

std::string ReadAllText(const std::string& path, FollowLinks follow, std::size_t maxBytes) {
    UniqueFd fd = OpenFile(path, OpenMode::Read, 0644, follow);
    return ReadToEnd(fd.Get(), path, maxBytes);
}

// An empty optional means that no file is there, while an empty file gives an empty string. One
// that is too large or not regular throws, as in ReadAllText.
std::optional<std::string> TryReadAllText(const std::string& path, FollowLinks follow, std::size_t maxBytes) {
    auto fd = TryOpenFile(path, OpenMode::Read, 0644, follow);
    if (!fd) return std::nullopt;
    return ReadToEnd(fd->Get(), path, maxBytes);
}

// The path-based renames all go through detail::Move. They differ in the mode and in whether the
// caller's MoveWarnings is passed along to be filled.
RenameResult RenameNoReplace(const std::string& from, const std::string& to) {
    return detail::Move({AT_FDCWD, from, from}, {AT_FDCWD, to, to}, detail::MoveMode::NoReplace);
}

RenameResult RenameNoReplace(const std::string& from, const std::string& to, MoveWarnings& warnings) {
    return detail::Move({AT_FDCWD, from, from}, {AT_FDCWD, to, to}, detail::MoveMode::NoReplace, &warnings);
}

void RenameReplace(const std::string& from, const std::string& to) {
    detail::Move({AT_FDCWD, from, from}, {AT_FDCWD, to, to}, detail::MoveMode::Replace);
}

void RenameReplace(const std::string& from, const std::string& to, MoveWarnings& warnings) {
    detail::Move({AT_FDCWD, from, from}, {AT_FDCWD, to, to}, detail::MoveMode::Replace, &warnings);
}

namespace {

// The real folder name of dirFd, opened without following a link there; nothing for anything else.
std::optional<UniqueFd> OpenRealFolderAt(int dirFd, const std::string& name, const std::string& path) {
    try {
        return detail::OpenFolderAt(dirFd, name, path);
    } catch (const IoError&) {
        // Only an IoError, or a type derived from it, counts as no real folder; running out of
        // memory still reaches the caller.
        return std::nullopt;
    }
}

// The mark counts only as a regular file: a link or folder of that name is no mark, and neither is
// one that cannot be examined.
bool HoldsMoveMark(int folderFd) {
    struct stat mark {};
    return ::fstatat(folderFd, detail::kMoveRemainderMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode);
}

// Whether the open folder holds no entry; false when it cannot be listed.
bool HoldsNoEntries(int folderFd) noexcept {
    try {
        return ListDirectoryAt(folderFd, ".").empty();
    } catch (...) {
        return false;
    }
}

// Whether the open folder is the source of a move to the real folder copyName of copyDirFd that was
// cut short once its copy was whole.
bool IsRemainderFolder(int folderFd, int copyDirFd, const std::string& copyName) {
    // Without a real folder at the copy's place nothing counts as a remainder, so
    // RemoveMoveRemainderAt cannot delete a folder that has no counterpart. The tests below run
    // from the cheapest to the full comparison, which is needed only when neither the mark nor
    // emptiness settles it.
    const auto copy = OpenRealFolderAt(copyDirFd, copyName, copyName);
    if (!copy) return false;
    // A copy is placed only once it is whole, and its source marked only after that: before the
    // mark, the two hold the same. The mark goes last but for the folder itself, so a removal cut
    // short between the two leaves the source empty.
    return HoldsMoveMark(folderFd) || HoldsNoEntries(folderFd) ||
           detail::HoldsSameEntries(folderFd, copy->Get(), detail::kMoveRemainderMark);
}

} // namespace

bool IsMoveRemainder(const std::string& path, const std::string& copy) {
    return IsMoveRemainderAt(AT_FDCWD, path, AT_FDCWD, copy);
}

bool IsMoveRemainderAt(int dirFd, const std::string& name, int copyDirFd, const std::string& copyName) {
    const auto folder = OpenRealFolderAt(dirFd, name, name);
    return folder && IsRemainderFolder(folder->Get(), copyDirFd, copyName);
}

bool RemoveMoveRemainder(const std::string& path, const std::string& copy) {
    return RemoveMoveRemainderAt(AT_FDCWD, path, path, AT_FDCWD, copy, copy);
}

// Finishes the removal that a cut-short move left undone, and can itself be cut short and run
// again. False means that the folder was not judged a remainder and nothing was changed.
bool RemoveMoveRemainderAt(int dirFd, const std::string& name, const std::string& path, int copyDirFd,
                           const std::string& copyName, const std::string& copy) {
    // Judged and emptied through one descriptor: a folder moved into its place meanwhile is neither.
    const auto folder = OpenRealFolderAt(dirFd, name, path);
    if (!folder || !IsRemainderFolder(folder->Get(), copyDirFd, copyName)) return false;
    // Marked before the first entry goes: once some are removed, source and copy no longer compare
    // equal, and only the mark lets a later run recognise the folder.
    if (!HoldsMoveMark(folder->Get())) detail::MarkAsMoveRemainder(folder->Get(), path, copy);
    std::size_t removed = 0;
    // The mark is passed as the entry to spare, so it outlasts the others and is unlinked
    // separately below.
    detail::RemoveEntriesAt(folder->Get(), path, detail::kMoveRemainderMark, removed);
    if (::unlinkat(folder->Get(), detail::kMoveRemainderMark, 0) != 0 && errno != ENOENT) {
        ThrowErrno(errno, path + "/" + detail::kMoveRemainderMark);
    }
    if (UnlinkAt(dirFd, name, true, path)) {
        // AT_FDCWD is no open descriptor and cannot be given to fsync, so the parent is opened by
        // its path in that case.
        if (dirFd == AT_FDCWD) {
            FsyncDirectory(detail::FolderOf(path));
        } else {
            FsyncDirectory(dirFd, detail::FolderOf(path));
        }
    }
    return true;
}

void RemoveInterruptedMoveCopy(const std::string& target) noexcept {
    detail::RemoveTreeQuietly(AT_FDCWD, detail::TemporaryCopyName(target));
}

void RemoveInterruptedMoveCopyAt(int dirFd, const std::string& name) noexcept {
    try {
        // The temporary name is derived from the target's name alone, so a later run can find the
        // copy without any record of the move.
        detail::RemoveTreeQuietly(dirFd, detail::TemporaryCopyName(name));
    } catch (...) {
        // no memory for the name: the copy stays for the next recovery
    }
}

std::string UnsupportedMessage(const std::string& operation, const std::string& path) {
    return "The file system does not support " + operation + ": '" + path + "'.";
}

std::string OtherFileSystemMessage(const std::string& path, const std::string& target) {
    return "'" + path + "' is on another file system than '" + target + "'; it cannot be moved there.";
}

// Checks ahead of a move whether a rename could work at all. The entry is examined with lstat,
// since a rename moves a link itself, and the target's folder with stat, since links on the way
// there are followed. If either cannot be examined, the function returns without a verdict.
void ThrowIfOnOtherFileSystem(const std::string& path, const std::string& target) {
    const std::string folder = detail::FolderOf(target);
    struct stat entryStatus {};
    struct stat folderStatus {};
    if (::lstat(path.c_str(), &entryStatus) != 0 || ::stat(folder.c_str(), &folderStatus) != 0) return;
    bool other = entryStatus.st_dev != folderStatus.st_dev;
    if (!other) {
        // rename(2) crosses no mount, not even between two mounts of one file system (a bind mount).
        const auto entryMount = detail::MountIdAt(AT_FDCWD, path, FollowLinks::No);
        const auto folderMount = detail::MountIdAt(AT_FDCWD, folder, FollowLinks::Yes);
        // Both mount ids must be known for a difference to count; otherwise the device numbers
        // alone decide.
        other = entryMount && folderMount && *entryMount != *folderMount;
    }
    if (other) throw IoError(OtherFileSystemMessage(path, target), EXDEV);
}

// Empty when nothing stands at the path, which includes "a/b" where a is a file (ENOTDIR). A link
// is described as itself, even one that leads nowhere.
std::optional<FileStatus> Lstat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        ThrowErrno(errno, path);
    }
    return detail::FileStatusFromStat(st);
}

// Follows links, so a link that leads nowhere gives an empty optional here, while Lstat reports
// the link.
std::optional<FileStatus> Stat(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        ThrowErrno(errno, path);
    }
    return detail::FileStatusFromStat(st);
}

FileStatus Fstat(int fd, const std::string& pathForErrors) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowErrno(errno, pathForErrors);
    return detail::FileStatusFromStat(st);
}

std::optional<std::int64_t> BirthTimeTicks(const std::string& path) { return BirthTimeTicksAt(AT_FDCWD, path); }

std::optional<std::int64_t> BirthTimeTicksAt(int dirFd, const std::string& name) {
    struct statx stx {};
    if (::statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
    // statx succeeds even on a file system that records no birth time and only leaves this bit
    // clear. Without the check, the zeroed field would pass for a birth in 1970.
    if (!(stx.stx_mask & STATX_BTIME)) return std::nullopt;
    return TicksFromUnix(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
}

// A tick is 100 ns, and ticks counts from an earlier epoch than Unix time, hence the subtraction
// of kUnixEpochTicks.
void SetLastWriteTicks(const std::string& path, std::int64_t ticks) {
    std::int64_t unixTicks = ticks - kUnixEpochTicks;
    std::int64_t seconds = unixTicks / 10000000LL;
    std::int64_t rest = unixTicks % 10000000LL;
    // Division rounds toward zero, but tv_nsec must not be negative. One tick before 1970 gives
    // seconds 0 and rest -1, which becomes seconds -1 and rest 9999999, that is 999999900 ns.
    if (rest < 0) {
        rest += 10000000LL;
        seconds -= 1;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(rest * 100);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) ThrowErrno(errno, path);
}

namespace {

// Reads and closes dir (also when the list finds no memory).
std::vector<DirEntry> ReadEntries(DIR* dir, const std::string& path) {
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
    std::vector<DirEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each pass because the work in between may have set it.
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) ThrowErrno(errno, path, true);
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // The kind comes from the listing without a stat for each entry; some file systems report
        // DT_UNKNOWN there.
        entries.push_back(DirEntry{e->d_name, detail::FileKindFromDirent(e->d_type), e->d_ino});
    }
    return entries;
}

} // namespace

std::vector<DirEntry> ListDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) ThrowErrno(errno, path, true);
    return ReadEntries(dir, path);
}

std::vector<DirEntry> ListDirectoryAt(int dirFd, const std::string& pathForErrors) {
    // Opening "." gives a second descriptor with its own read position, so the listing starts at
    // the beginning and the caller's dirFd is neither moved nor closed.
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ThrowErrno(errno, pathForErrors, true);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved first, because close may overwrite errno. After a failed fdopendir the descriptor
        // is still ours to close; after success it belongs to dir, and closedir closes it.
        const int error = errno;
        ::close(fd);
        ThrowErrno(error, pathForErrors, true);
    }
    return ReadEntries(dir, pathForErrors);
}

bool MakeDirectory(const std::string& path, unsigned permissions) {
    if (::mkdir(path.c_str(), permissions) == 0) return true;
    // False says only that the name is taken, perhaps by a file; a caller that needs a folder
    // there must check.
    if (errno == EEXIST) return false;
    ThrowErrno(errno, path, true);
}

void MakeDirectories(const std::string& path, unsigned permissions) { MakeDirectories(path, permissions, {}); }

// Makes missing parents first by calling itself. For "/a/b/c" where only "/a" exists, it makes
// "/a/b" and calls onCreated("/a"), then makes "/a/b/c" and calls onCreated("/a/b"). Folders
// already made stay if a later step throws.
void MakeDirectories(const std::string& path, unsigned permissions,
                     const std::function<void(const std::string&)>& onCreated) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw IoError(NotFolderMessage(path), ENOTDIR);
    }
    // A link that leads nowhere stands where the folder belongs: no folder can be made there.
    if (errno == ENOENT && ::lstat(path.c_str(), &st) == 0) throw IoError(NotFolderMessage(path), ENOTDIR);
    auto slash = path.find_last_of('/');
    // A slash at position 0 means that the parent is the root, which needs no making.
    if (slash != std::string::npos && slash > 0) MakeDirectories(path.substr(0, slash), permissions, onCreated);
    if (::mkdir(path.c_str(), permissions) == 0) {
        if (onCreated) {
            // Passes the folder that got the new entry, not the new folder, because that is the
            // one to flush.
            onCreated(slash == std::string::npos ? std::string(".")
                      : slash == 0               ? std::string("/")
                                                 : path.substr(0, slash));
        }
        return;
    }
    const int error = errno;
    // EEXIST is also the normal end for a trailing slash: "a/b/" first makes "a/b" through the
    // recursion, and then finds it here.
    if (error != EEXIST) ThrowErrno(error, path, true);
    // Made by another process meanwhile, or something else (a FIFO, a file, a link that leads
    // nowhere) stands there.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw IoError(NotFolderMessage(path), ENOTDIR);
}

// Removes a link itself, never what it points to. False means that nothing was there, so removing
// twice is no error.
bool RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    ThrowErrno(errno, path);
}

// Takes only an empty folder; one that still holds entries throws.
bool RemoveDirectory(const std::string& path) {
    if (::rmdir(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    ThrowErrno(errno, path, true);
}

std::string ReadLink(const std::string& path) {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) ThrowErrno(errno, path);
        // readlink cuts a long target short without an error, so a result that fills the buffer
        // may be incomplete. The read is repeated with 512 bytes, then 1024, until there is room
        // to spare.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

void CreateSymlink(const std::string& target, const std::string& linkPath) {
    if (::symlink(target.c_str(), linkPath.c_str()) == 0) return;
    const int error = errno;
    // EPERM here is the file system's answer, not a permission (that is EACCES).
    if (error == EPERM || error == ENOSYS || error == EOPNOTSUPP) {
        throw IoError(UnsupportedMessage("symbolic links", linkPath), error);
    }
    ThrowErrno(error, linkPath);
}

// The lock belongs to the open file, not to the process: a second open of the same file conflicts
// even within one process, and closing the last descriptor of this open releases it. False means
// that another holder has it; the call does not wait. The lock is advisory and does not stop reads
// or writes.
bool TryLockExclusive(int fd, const std::string& pathForErrors) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) ThrowErrno(errno, pathForErrors);
    }
}

} // namespace kavel::posix
