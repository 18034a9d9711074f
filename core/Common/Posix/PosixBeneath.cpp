/*
 * Reaches entries below an open folder so that a symbolic link on the way stops the lookup instead
 * of redirecting it. The probe and the Try functions go through OpenNoLinksRaw, which asks openat2
 * or, failing that, walks component by component; both report through errno, which callers save at
 * once and turn into a kind, an empty result or an exception. The folder-creating calls do their
 * own walk, because each missing folder is made and announced in turn. Renames are handed to
 * detail::Move. The one piece of shared state is a process-wide flag that goes from false to true
 * and is not reset.
 */
#include "core/Common/Posix/PosixBeneath.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Posix/PosixMove.h"

namespace kavel::posix {

namespace {

// Set once the kernel has said it has no openat2 (or a filter forbids it).
std::atomic<bool> g_noOpenat2{false};

// Empty names are dropped, so "a//b/" gives "a" and "b", and "" or "/" gives an empty list.
std::vector<std::string> SplitNames(std::string_view relative) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        if (end > start) names.emplace_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

int OpenAtRetry(int dirFd, const char* name, int flags, unsigned permissions) {
    int fd;
    do {
        fd = ::openat(dirFd, name, flags, permissions);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The fallback: each folder on the way tested for a link, then opened with O_NOFOLLOW.
int OpenByComponents(int dirFd, std::string_view relative, int flags, unsigned permissions) {
    const std::vector<std::string> names = SplitNames(relative);
    if (names.empty()) return OpenAtRetry(dirFd, ".", flags, permissions);
    UniqueFd current;
    // Borrowed: first the caller's descriptor, which is not closed here, then whichever one
    // current owns.
    int at = dirFd;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        // O_PATH asks for no read permission on the folder, so one that may be searched but not
        // listed can still be passed through.
        const int fd = OpenAtRetry(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) {
            const int error = errno;
            struct stat st {};
            // With O_DIRECTORY and O_NOFOLLOW a link fails as ENOTDIR, just like a plain file, so
            // a second look tells them apart. A link becomes ELOOP, as openat2 reports it;
            // otherwise the saved error is put back, since fstatat may have overwritten errno.
            errno = ::fstatat(at, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : error;
            return -1;
        }
        current.Reset(fd);
        at = fd;
    }
    // Only the last name gets the caller's flags; a final link is refused because OpenNoLinksRaw
    // has already added O_NOFOLLOW.
    return OpenAtRetry(at, names.back().c_str(), flags, permissions);
}

// The first component of relative (below dirFd) that is a symbolic link; empty when none is found.
std::string FirstLinkComponent(int dirFd, std::string_view relative) {
    // For "a/b/c" this looks at "a", "a/b" and "a/b/c" in turn. Each lookup resolves the names
    // before it again, which is why it stops at the first one that is not a folder.
    std::string prefix;
    for (const std::string& name : SplitNames(relative)) {
        if (!prefix.empty()) prefix += '/';
        prefix += name;
        struct stat st {};
        if (::fstatat(dirFd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
        if (S_ISLNK(st.st_mode)) return prefix;
        if (!S_ISDIR(st.st_mode)) return {};
    }
    return {};
}

} // namespace

int OpenNoLinksRaw(int dirFd, std::string_view relative, int flags, unsigned permissions) {
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (!g_noOpenat2.load(std::memory_order_relaxed)) {
        // openat2 answers ENOENT to an empty path, so the folder itself is asked for as ".".
        const std::string path = relative.empty() ? std::string(".") : std::string(relative);
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? permissions : 0;
        // RESOLVE_BENEATH makes an absolute path or a ".." that climbs above dirFd fail with
        // EXDEV, which is why callers handle EXDEV along with ELOOP.
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
        long fd;
        // EAGAIN means the kernel could not rule out an escape through ".." while something was
        // being renamed or mounted; trying again is the documented answer.
        do {
            fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
        } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        // Any other error is the final answer. Only ENOSYS is remembered; after EPERM the next
        // call tries openat2 again. Relaxed order is enough, as the flag guards no other data and
        // a thread that misses it just makes one more failing call.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
        // EPERM may be a real permission error: the fallback meets it again.
        if (errno == ENOSYS) g_noOpenat2.store(true, std::memory_order_relaxed);
    }
    return OpenByComponents(dirFd, relative, flags, permissions);
}

std::optional<UniqueFd> OpenFolderPathNoFollow(const std::string& path, BeneathKind& kind) {
    const int fd = OpenAtRetry(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0) {
        kind = BeneathKind::Directory;
        return UniqueFd(fd);
    }
    const int error = errno;
    // ENOTDIR and ELOOP do not say whether a link, another entry or a non-folder higher up was
    // met, so lstat decides below.
    if (error != ENOTDIR && error != ELOOP) {
        if (error == ENOENT) {
            kind = BeneathKind::Missing;
            return std::nullopt;
        }
        ThrowErrno(error, path, true);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // The entry may have gone since the open failed; that counts as missing, not as an error.
        if (errno != ENOENT && errno != ENOTDIR) ThrowErrno(errno, path, true);
        kind = BeneathKind::Missing;
    } else {
        kind = S_ISLNK(st.st_mode) ? BeneathKind::Link : BeneathKind::Other;
    }
    return std::nullopt;
}

BeneathEntry ProbeBeneath(int dirFd, std::string_view relative, const std::string& pathForErrors) {
    BeneathEntry entry;
    // O_PATH neither needs read permission nor waits on a FIFO or wakes a device. It also opens a
    // final link itself, so that case shows up in fstat below, while ELOOP stands for a link on
    // the way.
    const int fd = OpenNoLinksRaw(dirFd, relative, O_PATH);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return entry;
        if (error == ELOOP || error == EXDEV) {
            entry.kind = BeneathKind::Link;
            entry.offending = FirstLinkComponent(dirFd, relative);
            // The search is a second lookup and finds nothing if the link has gone meanwhile; the
            // whole path is then named.
            if (entry.offending.empty()) entry.offending = std::string(relative);
            return entry;
        }
        ThrowErrno(error, pathForErrors);
    }
    const UniqueFd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowErrno(errno, pathForErrors);
    if (S_ISREG(st.st_mode)) {
        entry.kind = BeneathKind::Regular;
        entry.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        entry.kind = BeneathKind::Directory;
    } else {
        entry.kind = S_ISLNK(st.st_mode) ? BeneathKind::Link : BeneathKind::Other;
        entry.offending = std::string(relative);
    }
    return entry;
}

std::optional<UniqueFd> TryOpenRegularBeneath(int dirFd, std::string_view relative, const std::string& pathForErrors) {
    // Non-blocking: a FIFO standing at the name must not hold the open.
    const int fd = OpenNoLinksRaw(dirFd, relative, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return std::nullopt;
        if (error == ELOOP || error == EXDEV) throw IoError(NotRegularFileMessage(pathForErrors));
        ThrowErrno(error, pathForErrors);
    }
    UniqueFd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowErrno(errno, pathForErrors);
    // The type is taken from the descriptor, not the name, so it describes the very file that is
    // returned.
    if (!S_ISREG(st.st_mode)) throw IoError(NotRegularFileMessage(pathForErrors));
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK was needed for the open alone; a failure to clear it is ignored because it has no
    // effect on reads of a regular file.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return opened;
}

std::optional<UniqueFd> TryOpenFolderNoLinks(int dirFd, std::string_view relative, const std::string& pathForErrors) {
    const int fd = OpenNoLinksRaw(dirFd, relative, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) return UniqueFd(fd);
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    // Unlike in TryOpenRegularBeneath, ENOTDIR is an error here and not "missing": something other
    // than a folder stands where one is expected.
    if (error == ELOOP || error == ENOTDIR || error == EXDEV) throw IoError(UnsafeLinkMessage(pathForErrors), error);
    ThrowErrno(error, pathForErrors, true);
}

std::optional<std::pair<UniqueFd, std::string>> TryOpenParentBeneath(const std::string& root, const std::string& path) {
    // Length of root plus its '/': for root "/srv" and path "/srv/a/b" it is 5, which leaves
    // "a/b", split into folder "a" and name "b". The root "/" already ends in its separator, hence
    // 1.
    const std::size_t prefix = root == "/" ? 1 : root.size() + 1;
    // The length test comes first and keeps path[root.size()] in range. The separator test keeps
    // "/srv2/a" from counting as below "/srv".
    if (path.size() <= prefix || path.compare(0, root.size(), root) != 0 || (root != "/" && path[root.size()] != '/')) {
        return std::nullopt;
    }
    const std::string_view relative = std::string_view(path).substr(prefix);
    const std::size_t slash = relative.rfind('/');
    // An entry directly below root has an empty folder part, which opens root itself.
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    const int rootFd = OpenAtRetry(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (rootFd < 0) ThrowErrno(errno, root, true);
    const UniqueFd top(rootFd);
    auto parent = TryOpenFolderNoLinks(top.Get(), folder, path.substr(0, path.size() - name.size() - 1));
    if (!parent) return std::nullopt;
    return std::make_pair(std::move(*parent), std::move(name));
}

UniqueFd OpenFolderBeneath(int dirFd, const std::string& dirPath, std::string_view relative, bool create,
                           const std::function<void(const std::string&)>& onCreated) {
    // An empty callback is passed on as empty; wrapped in the lambda it would look set, and
    // calling it would throw std::bad_function_call.
    if (!onCreated) return OpenFolderBeneathTelling(dirFd, dirPath, relative, create, {});
    return OpenFolderBeneathTelling(dirFd, dirPath, relative, create,
                                    [&onCreated](int, const std::string& parentPath) { onCreated(parentPath); });
}

UniqueFd OpenFolderBeneathTelling(int dirFd, const std::string& dirPath, std::string_view relative, bool create,
                                  const std::function<void(int, const std::string&)>& onCreated) {
    // Opening "." gives a descriptor of our own, so dirFd stays the caller's and an empty relative
    // still has a folder to return.
    UniqueFd current(OpenAtRetry(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!current) ThrowErrno(errno, dirPath, true);
    std::string path = dirPath;
    for (const std::string& name : SplitNames(relative)) {
        const std::string parentPath = path;
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        // O_NOFOLLOW does not stop "..", which is no link but would climb out of the folder.
        if (name == "." || name == "..") throw IoError(UnsafeLinkMessage(path));
        int fd = OpenAtRetry(current.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.Get(), name.c_str(), 0755) == 0) {
                // Runs before the walk moves on, while current is still the parent: for "a/b"
                // below "/s", making "b" reports "/s/a".
                if (onCreated) onCreated(current.Get(), parentPath);
            } else if (errno != EEXIST) {
                ThrowErrno(errno, path, true);
            }
            fd = OpenAtRetry(current.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        }
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) throw IoError(UnsafeLinkMessage(path), errno);
            ThrowErrno(errno, path, true);
        }
        current.Reset(fd);
    }
    return current;
}

RenameResult RenameNoReplaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                               const std::string& pathForErrors, const std::string& fromPathForErrors,
                               MoveWarnings* warnings) {
    const std::string& fromPath = fromPathForErrors.empty() ? fromName : fromPathForErrors;
    // The paths serve messages, while the descriptors and names say what is moved; NoReplace
    // leaves an existing target to be told through the result.
    return detail::Move({fromDir, fromName, fromPath}, {toDir, toName, pathForErrors}, detail::MoveMode::NoReplace,
                        warnings);
}

void RenameReplaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                     const std::string& pathForErrors, const std::string& fromPathForErrors, MoveWarnings* warnings) {
    const std::string& fromPath = fromPathForErrors.empty() ? fromName : fromPathForErrors;
    detail::Move({fromDir, fromName, fromPath}, {toDir, toName, pathForErrors}, detail::MoveMode::Replace, warnings);
}

} // namespace kavel::posix
