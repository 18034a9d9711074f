#include "core/Common/Posix/PosixCopy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/MoveWarnings.h"
#include "core/Common/Posix/PosixDirectory.h"

namespace kavel::posix::detail {

namespace {

constexpr std::size_t kCopyBufferBytes = 1024 * 1024;
constexpr std::size_t kCopyRangeBytes = 1024 * 1024 * 1024;
// The two ACLs a new entry may take over from the folder it is made in: an entry whose source has
// neither must not keep them.
constexpr std::array<const char*, 2> kInheritableAcls = {"system.posix_acl_access", "system.posix_acl_default"};

int OpenAtRetry(int dirFd, const std::string& name, int flags, unsigned permissions = 0) {
    int fd;
    do {
        fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, permissions);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The path under which the l*xattr calls reach name in dirFd without following a link there.
std::string PathAt(int dirFd, const std::string& name) {
    if (dirFd == AT_FDCWD || (!name.empty() && name.front() == '/')) return name;
    return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

// One entry whose metadata is read or set: through its open descriptor (a file or a folder), or
// by its name (a link, a FIFO, a socket or a device, which are not opened).
struct Entry {
    int fd = -1;
    int dirFd = -1;
    std::string name;
    bool isLink = false;

    std::string Path() const { return PathAt(dirFd, name); }
    ssize_t ListAttributes(char* buffer, std::size_t size) const {
        return fd >= 0 ? ::flistxattr(fd, buffer, size) : ::llistxattr(Path().c_str(), buffer, size);
    }
    ssize_t GetAttribute(const char* key, char* buffer, std::size_t size) const {
        return fd >= 0 ? ::fgetxattr(fd, key, buffer, size) : ::lgetxattr(Path().c_str(), key, buffer, size);
    }
    int SetAttribute(const char* key, const std::string& value) const {
        return fd >= 0 ? ::fsetxattr(fd, key, value.data(), value.size(), 0)
                       : ::lsetxattr(Path().c_str(), key, value.data(), value.size(), 0);
    }
    int RemoveAttribute(const char* key) const {
        return fd >= 0 ? ::fremovexattr(fd, key) : ::lremovexattr(Path().c_str(), key);
    }
    int ChangeOwner(uid_t uid, gid_t gid) const {
        return fd >= 0 ? ::fchown(fd, uid, gid) : ::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    }
    int ChangeMode(mode_t mode) const {
        return fd >= 0 ? ::fchmod(fd, mode) : ::fchmodat(dirFd, name.c_str(), mode, 0);
    }
    int SetTimes(const struct timespec (&times)[2]) const {
        return fd >= 0 ? ::futimens(fd, times) : ::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
};

// Reads a value whose size the call tells when asked with no buffer (an attribute list or value),
// asking again when it grew in between. Nothing, with error set, when the call fails.
template <typename Call>
std::optional<std::string> ReadSized(const Call& call, int& error) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0) {
            error = errno;
            return std::nullopt;
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        if (size == 0) return value;
        const ssize_t read = call(value.data(), value.size());
        if (read >= 0) {
            value.resize(static_cast<std::size_t>(read));
            return value;
        }
        if (errno != ERANGE) {
            error = errno;
            return std::nullopt;
        }
    }
    error = ERANGE;
    return std::nullopt;
}

// The items of metadata one copied entry could not keep, each with its cause.
class Refusals {
public:
    void Add(const std::string& item, int error) { m_items.push_back(item + " (" + ErrnoCause(error) + ")"); }
    void Report(MoveWarnings* warnings, const std::string& from, const std::string& to) const {
        if (warnings != nullptr && !m_items.empty()) warnings->Add(MoveWarnings::FormatLine(from, to, m_items));
    }

private:
    std::vector<std::string> m_items;
};

bool RefusesAttributes(int error) { return error == ENOTSUP || error == ENOSYS; }

void KeepAttributes(const Entry& source, const Entry& target, Refusals& refusals) {
    int error = 0;
    const auto list = ReadSized([&](char* buffer, std::size_t size) { return source.ListAttributes(buffer, size); },
                                error);
    if (!list) {
        // A source file system without extended attributes has none to keep.
        if (!RefusesAttributes(error)) refusals.Add("the extended attributes", error);
        return;
    }
    std::array<bool, kInheritableAcls.size()> sourceHas{};
    for (std::size_t at = 0; at < list->size();) {
        const std::string key(list->c_str() + at);
        at += key.size() + 1;
        if (key.empty()) continue;
        for (std::size_t i = 0; i < kInheritableAcls.size(); ++i) {
            sourceHas[i] = sourceHas[i] || key == kInheritableAcls[i];
        }
        const auto value = ReadSized(
            [&](char* buffer, std::size_t size) { return source.GetAttribute(key.c_str(), buffer, size); }, error);
        if (!value) {
            // ENODATA: removed from the source meanwhile.
            if (error != ENODATA) refusals.Add("the extended attribute '" + key + "'", error);
            continue;
        }
        if (target.SetAttribute(key.c_str(), *value) != 0) refusals.Add("the extended attribute '" + key + "'", errno);
    }
    for (std::size_t i = 0; i < kInheritableAcls.size(); ++i) {
        if (!sourceHas[i] && !target.isLink) (void)target.RemoveAttribute(kInheritableAcls[i]);
    }
}

// The owner first (a change of owner drops capabilities and set-id bits), then the extended
// attributes, the mode (which also sets an ACL's mask) and last the times.
void KeepMetadata(const Entry& source, const Entry& target, const struct stat& status, Refusals& refusals) {
    bool ownerKept = true;
    if (target.ChangeOwner(status.st_uid, status.st_gid) != 0) {
        const int error = errno;
        ownerKept = false;
        if (error == EPERM && ::geteuid() != 0) {
            (void)target.ChangeOwner(static_cast<uid_t>(-1), status.st_gid);  // the group where it is one of ours
        } else {
            refusals.Add("the owner", error);
        }
    }
    KeepAttributes(source, target, refusals);
    if (!target.isLink) {
        mode_t mode = status.st_mode & 07777;
        if (!ownerKept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        if (target.ChangeMode(mode) != 0) refusals.Add("the mode", errno);
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (target.SetTimes(times) != 0) refusals.Add("the times", errno);
}

// Copies bytes from the position begin of in to the same position of out, up to end: by the
// kernel while it copies, else through buffer. A kernel copy that stops short of end (some network
// and FUSE file systems answer 0 early) goes on with plain reads; a read that meets the end of the
// file before end means the source shrank.
void CopyRange(int in, int out, std::uint64_t begin, std::uint64_t end, bool& kernelCopies, std::vector<char>& buffer,
               const std::string& fromPath, const std::string& toPath, const std::function<void()>& checkpoint) {
    (void)Seek(in, static_cast<std::int64_t>(begin), SEEK_SET, fromPath);
    (void)Seek(out, static_cast<std::int64_t>(begin), SEEK_SET, toPath);
    std::uint64_t left = end - begin;
    while (left > 0) {
        if (checkpoint) checkpoint();
        if (kernelCopies) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyRangeBytes));
            const auto copied = CopyRangeSome(in, out, size, toPath);
            if (copied && *copied > 0) {
                left -= *copied;
                continue;
            }
            kernelCopies = false;  // the positions stay where the kernel left them
        }
        buffer.resize(kCopyBufferBytes);
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        const std::size_t read = ReadSome(in, buffer.data(), size, fromPath);
        if (read == 0) throw IoError(ChangedWhileCopiedMessage(fromPath));
        WriteAll(out, buffer.data(), read, toPath);
        left -= read;
    }
}

} // namespace

UniqueFd OpenFolderAt(int dirFd, const std::string& name, const std::string& path) {
    const int fd = OpenAtRetry(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) ThrowErrno(errno, path, true);
    return UniqueFd(fd);
}

void CopyFileTo(const MoveEnd& from, const MoveEnd& to, const struct stat& source, MoveWarnings* warnings) {
    int fd = OpenAtRetry(from.dirFd, from.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) ThrowErrno(errno, from.path);
    const UniqueFd in(fd);
    const FileStatus opened = Fstat(in.Get(), from.path);
    if (opened.kind != FileKind::Regular || opened.inode != static_cast<std::uint64_t>(source.st_ino)) {
        throw IoError(NotRegularFileMessage(from.path));
    }
    const int flags = ::fcntl(in.Get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(in.Get(), F_SETFL, flags & ~O_NONBLOCK);

    fd = OpenAtRetry(to.dirFd, to.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) ThrowErrno(errno, to.path);
    const UniqueFd out(fd);
    CopyFileData(in.Get(), out.Get(), from.path, to.path, {});
    Refusals refusals;
    KeepMetadata(Entry{in.Get()}, Entry{out.Get()}, source, refusals);
    Fsync(out.Get(), to.path);
    refusals.Report(warnings, from.path, to.path);
}

void CopyLinkTo(const MoveEnd& from, const MoveEnd& to, const struct stat& source, MoveWarnings* warnings) {
    const std::string target = ReadLinkAt(from.dirFd, from.name, from.path);
    if (::symlinkat(target.c_str(), to.dirFd, to.name.c_str()) != 0) {
        const int error = errno;
        if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) {
            throw IoError(UnsupportedMessage("symbolic links", to.path), error);
        }
        ThrowErrno(error, to.path);
    }
    Refusals refusals;
    KeepMetadata(Entry{-1, from.dirFd, from.name, true}, Entry{-1, to.dirFd, to.name, true}, source, refusals);
    refusals.Report(warnings, from.path, to.path);
}

namespace {

// A FIFO, socket or device, made anew (mknod; a device only where the process may make one).
void CopySpecialTo(const MoveEnd& from, const MoveEnd& to, const struct stat& source, MoveWarnings* warnings) {
    if (::mknodat(to.dirFd, to.name.c_str(), (source.st_mode & S_IFMT) | 0600, source.st_rdev) != 0) {
        ThrowErrno(errno, to.path);
    }
    Refusals refusals;
    KeepMetadata(Entry{-1, from.dirFd, from.name}, Entry{-1, to.dirFd, to.name}, source, refusals);
    refusals.Report(warnings, from.path, to.path);
}

// Whether the folder name in the open folder folderFd lies on another mount than the folder that
// holds it:
// a copy or removal that stands in for a rename never enters it (a rename would have taken the
// mount along, not its files).
bool IsOtherMount(int folderFd, const std::string& name) {
    const auto inner = MountIdAt(folderFd, name, FollowLinks::No);
    const auto outer = MountIdAt(folderFd, FolderOf(name), FollowLinks::Yes);
    return !inner || !outer || *inner != *outer;
}

std::vector<std::string> EntryNames(int folderFd, const std::string& path, std::string_view leaveOut) {
    std::vector<std::string> names;
    DirectoryStream listing = DirectoryStream::OpenAt(folderFd, ".", path);
    while (const auto entry = listing.Next()) {
        if (entry->name != leaveOut) names.push_back(entry->name);
    }
    return names;
}

} // namespace

void CopyFolderTo(const MoveEnd& from, const MoveEnd& to, const struct stat& source, std::string_view skipTopName,
                  MoveWarnings* warnings, std::vector<CopiedEntry>* copied) {
    const UniqueFd in = OpenFolderAt(from.dirFd, from.name, from.path);
    if (Fstat(in.Get(), from.path).inode != static_cast<std::uint64_t>(source.st_ino)) {
        ThrowErrno(ENOENT, from.path, true);  // replaced since it was looked at
    }
    if (::mkdirat(to.dirFd, to.name.c_str(), 0700) != 0) ThrowErrno(errno, to.path, true);
    const UniqueFd out = OpenFolderAt(to.dirFd, to.name, to.path);
    for (const std::string& name : EntryNames(in.Get(), from.path, skipTopName)) {
        const std::string fromPath = from.path + "/" + name;
        const std::string toPath = to.path + "/" + name;
        struct stat status {};
        if (::fstatat(in.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            ThrowErrno(errno, fromPath);
        }
        const MoveEnd fromEntry{in.Get(), name, fromPath};
        const MoveEnd toEntry{out.Get(), name, toPath};
        CopiedEntry entry{name, status, {}};
        if (S_ISREG(status.st_mode)) {
            CopyFileTo(fromEntry, toEntry, status, warnings);
        } else if (S_ISLNK(status.st_mode)) {
            CopyLinkTo(fromEntry, toEntry, status, warnings);
        } else if (S_ISDIR(status.st_mode)) {
            if (IsOtherMount(in.Get(), name)) throw IoError(OtherFileSystemMessage(fromPath, toPath), EXDEV);
            CopyFolderTo(fromEntry, toEntry, status, {}, warnings, copied != nullptr ? &entry.entries : nullptr);
        } else {
            CopySpecialTo(fromEntry, toEntry, status, warnings);
        }
        if (copied != nullptr) copied->push_back(std::move(entry));
    }
    Refusals refusals;
    KeepMetadata(Entry{in.Get()}, Entry{out.Get()}, source, refusals);
    FsyncDirectory(out.Get(), to.path);
    refusals.Report(warnings, from.path, to.path);
}

namespace {

// Whether the open files a and b hold the same bytes.
bool SameBytes(int a, int b) {
    constexpr std::size_t kCompareBytes = 64 * 1024;
    std::vector<char> left(kCompareBytes);
    std::vector<char> right(kCompareBytes);
    for (;;) {
        const std::size_t read = ReadFull(a, left.data(), left.size(), {});
        if (read == 0) return ReadFull(b, right.data(), 1, {}) == 0;
        if (ReadFull(b, right.data(), read, {}) != read ||
            !std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(read), right.begin())) {
            return false;
        }
    }
}

// aName in aDirFd and bName in bDirFd, both opened with flags (never following a link); nothing when
// either cannot be opened.
std::optional<std::pair<UniqueFd, UniqueFd>> OpenBoth(int aDirFd, const std::string& aName, int bDirFd,
                                                      const std::string& bName, int flags) {
    const int aFd = OpenAtRetry(aDirFd, aName, flags | O_NOFOLLOW);
    if (aFd < 0) return std::nullopt;
    UniqueFd a(aFd);
    const int bFd = OpenAtRetry(bDirFd, bName, flags | O_NOFOLLOW);
    if (bFd < 0) return std::nullopt;
    return std::pair(std::move(a), UniqueFd(bFd));
}

bool SameEntry(int aFolderFd, int bFolderFd, const std::string& name) {
    struct stat a {};
    struct stat b {};
    if (::fstatat(aFolderFd, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(bFolderFd, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0 ||
        (a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) {
        return false;
    }
    if (S_ISDIR(a.st_mode)) {
        if (IsOtherMount(aFolderFd, name) || IsOtherMount(bFolderFd, name)) return false;
        const auto folders = OpenBoth(aFolderFd, name, bFolderFd, name, O_RDONLY | O_DIRECTORY);
        return folders && HoldsSameEntries(folders->first.Get(), folders->second.Get(), {});
    }
    if (S_ISLNK(a.st_mode)) return ReadLinkAt(aFolderFd, name, name) == ReadLinkAt(bFolderFd, name, name);
    if (S_ISREG(a.st_mode)) {
        if (a.st_size != b.st_size) return false;
        const auto files = OpenBoth(aFolderFd, name, bFolderFd, name, O_RDONLY | O_NONBLOCK);
        return files && SameBytes(files->first.Get(), files->second.Get());
    }
    return a.st_rdev == b.st_rdev;
}

} // namespace

bool HoldsSameEntries(int a, int b, std::string_view skipTopName) noexcept {
    try {
        std::vector<std::string> names = EntryNames(a, {}, skipTopName);  // what fails gives false: no path is told
        std::vector<std::string> others = EntryNames(b, {}, {});
        std::sort(names.begin(), names.end());
        std::sort(others.begin(), others.end());
        if (names != others) return false;
        return std::all_of(names.begin(), names.end(),
                           [&](const std::string& name) { return SameEntry(a, b, name); });
    } catch (...) {
        return false;
    }
}

namespace {

enum class ChangeTime { Compared, Ignored };

// Whether now is still the entry that was copied as then. Removing one hard link of a file changes
// the change time of the others: once removals have begun, it is not compared.
bool IsAsCopied(const struct stat& now, const struct stat& then, ChangeTime changeTime) {
    if (now.st_dev != then.st_dev || now.st_ino != then.st_ino || (now.st_mode & S_IFMT) != (then.st_mode & S_IFMT)) {
        return false;
    }
    if (S_ISDIR(now.st_mode)) return true;  // its times change as its entries go
    return now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
           (changeTime == ChangeTime::Ignored ||
            (now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec));
}

} // namespace

bool StillHoldsCopied(int folderFd, std::string_view keep, const std::vector<CopiedEntry>& copied) noexcept {
    try {
        std::vector<std::string> names = EntryNames(folderFd, {}, keep);
        if (names.size() != copied.size()) return false;
        for (const CopiedEntry& entry : copied) {
            struct stat status {};
            if (::fstatat(folderFd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !IsAsCopied(status, entry.status, ChangeTime::Compared)) {
                return false;
            }
            if (S_ISDIR(status.st_mode)) {
                const int fd = OpenAtRetry(folderFd, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (fd < 0) return false;
                const UniqueFd inner(fd);
                if (!StillHoldsCopied(inner.Get(), {}, entry.entries)) return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool RemoveCopiedEntriesAt(int folderFd, const std::string& path, const std::vector<CopiedEntry>& copied,
                           std::size_t& removed) {
    bool all = true;
    for (const CopiedEntry& entry : copied) {
        const std::string child = path + "/" + entry.name;
        struct stat status {};
        if (::fstatat(folderFd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            ThrowErrno(errno, child);
        }
        if (!IsAsCopied(status, entry.status, ChangeTime::Ignored)) {
            all = false;  // made or changed since it was copied: it stays
            continue;
        }
        const bool folder = S_ISDIR(status.st_mode);
        if (folder) {
            if (IsOtherMount(folderFd, entry.name)) ThrowErrno(EBUSY, child, true);
            const UniqueFd inner = OpenFolderAt(folderFd, entry.name, child);
            if (!RemoveCopiedEntriesAt(inner.Get(), child, entry.entries, removed) ||
                !EntryNames(inner.Get(), child, {}).empty()) {
                all = false;
                continue;
            }
        }
        if (::unlinkat(folderFd, entry.name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            ThrowErrno(errno, child, folder);
        }
        ++removed;
    }
    return all;
}

void RemoveEntriesAt(int folderFd, const std::string& path, std::string_view keep, std::size_t& removed) {
    for (const std::string& name : EntryNames(folderFd, path, keep)) {
        const std::string child = path + "/" + name;
        struct stat status {};
        if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            ThrowErrno(errno, child);
        }
        const bool folder = S_ISDIR(status.st_mode);
        if (folder) {
            if (IsOtherMount(folderFd, name)) ThrowErrno(EBUSY, child, true);
            const UniqueFd inner = OpenFolderAt(folderFd, name, child);
            RemoveEntriesAt(inner.Get(), child, {}, removed);
        }
        if (::unlinkat(folderFd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            ThrowErrno(errno, child, folder);
        }
        ++removed;
    }
}

void RemoveTreeQuietly(int dirFd, const std::string& name) noexcept {
    try {
        struct stat status {};
        if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(status.st_mode)) {
            if (IsOtherMount(dirFd, name)) return;
            const int fd = OpenAtRetry(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (fd >= 0) {
                const UniqueFd folder(fd);
                for (const std::string& entry : EntryNames(folder.Get(), name, {})) {
                    RemoveTreeQuietly(folder.Get(), entry);
                }
            }
        }
        (void)::unlinkat(dirFd, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0);
    } catch (...) {
        // What cannot be listed stays.
    }
}

} // namespace kavel::posix::detail

namespace kavel::posix {

std::string ChangedWhileCopiedMessage(const std::string& fromPath) {
    return "'" + fromPath + "' changed while it was copied.";
}

void CopyFileData(int in, int out, const std::string& fromPath, const std::string& toPath,
              const std::function<void()>& checkpoint) {
    const FileStatus before = Fstat(in, fromPath);
    const std::uint64_t length = before.size;
    bool kernelCopies = true;
    std::vector<char> buffer;
    std::uint64_t position = 0;
    while (position < length) {
        const off_t data = ::lseek(in, static_cast<off_t>(position), SEEK_DATA);
        if (data < 0) {
            const int error = errno;
            if (error == ENXIO) break;  // a hole up to the end, or the end itself
            if (error != EINVAL && error != ENOTSUP) ThrowErrno(error, fromPath);
            detail::CopyRange(in, out, position, length, kernelCopies, buffer, fromPath, toPath, checkpoint);
            break;
        }
        if (static_cast<std::uint64_t>(data) >= length) break;  // data written after the copy began
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) ThrowErrno(errno, fromPath);
        const std::uint64_t rangeEnd = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), length);
        detail::CopyRange(in, out, static_cast<std::uint64_t>(data), rangeEnd, kernelCopies, buffer, fromPath, toPath,
                  checkpoint);
        position = rangeEnd;
    }
    Truncate(out, length, toPath);
    const FileStatus after = Fstat(in, fromPath);
    if (after.inode != before.inode || after.size != before.size || after.lastWriteTicks != before.lastWriteTicks ||
        after.changeTicks != before.changeTicks) {
        throw IoError(ChangedWhileCopiedMessage(fromPath));
    }
}

} // namespace kavel::posix
