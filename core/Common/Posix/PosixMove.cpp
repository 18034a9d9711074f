#include "core/Common/Posix/PosixMove.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/MoveWarnings.h"
#include "core/Common/Posix/PosixCopy.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"

namespace kavel::posix::detail {

namespace {

// name with its last component replaced by leaf (leaf alone when name has no folder part).
std::string Sibling(const std::string& name, const std::string& leaf) {
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? leaf : name.substr(0, slash + 1) + leaf;
}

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


// The file system does not take RENAME_NOREPLACE.
bool RefusesFlag(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }
// The file system cannot make (another) hard link.
bool RefusesHardLink(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK; }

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
            if (::unlinkat(from.dirFd, from.name.c_str(), 0) == 0 || errno == ENOENT) return RenameResult::Moved;
            // The entry stays where it was: the new name, which did not exist before, goes again.
            error = errno;
            RemoveQuietly(to);
            ThrowErrno(error, from.path);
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

// "'<to>' holds a copy of '<from>', which could not be removed: <the source's error>".
IoError SourceKeptError(const MoveEnd& from, const MoveEnd& to, const IoError& error) {
    return IoError("'" + to.path + "' holds a copy of '" + from.path + "', which could not be removed: " + error.what(),
                   error.ErrorNumber());
}

[[noreturn]] void ThrowSourceKept(const MoveEnd& from, const MoveEnd& to, int error) {
    try {
        ThrowErrno(error, from.path);
    } catch (const IoError& source) {
        throw SourceKeptError(from, to, source);
    }
}

// What a copy could not keep, held until the copy is known to stay at its target: a copy that is
// taken again kept nothing short.
class CopyRefusals {
public:
    explicit CopyRefusals(MoveWarnings* warnings) : m_warnings(warnings) {}
    // Where the copy reports; null when the caller wants no lines.
    MoveWarnings* Collector() { return m_warnings != nullptr ? &m_lines : nullptr; }
    // The copy stays: its lines go to the caller's warnings.
    void Keep() {
        if (m_warnings == nullptr) return;
        for (auto& line : m_lines.Take()) m_warnings->Add(std::move(line));
    }

private:
    MoveWarnings* m_warnings;
    MoveWarnings m_lines;
};

// Whether from (not followed) and the folder that is to hold to lie on one mount.
bool OnOneMount(const MoveEnd& from, const MoveEnd& to) {
    const auto source = MountIdAt(from.dirFd, from.name, FollowLinks::No);
    const auto target = MountIdAt(to.dirFd, FolderOf(to.name), FollowLinks::Yes);
    return source && target && *source == *target;
}

// A file or link: a copy under a temporary name beside the target, moved there as a move within
// one file system would be; the source is removed once the copy is on disk under the target name.
RenameResult MoveEntryAcross(const MoveEnd& from, const MoveEnd& to, MoveMode mode, const struct stat& source,
                             CopyRefusals& refusals) {
    // Errors about the copy name the target: the temporary name is the move's own affair.
    const std::string tempName = TemporaryCopyName(to.name);
    const MoveEnd temp{to.dirFd, tempName, to.path};
    RemoveQuietly(temp);  // a copy an earlier, killed move to this target left
    try {
        if (S_ISLNK(source.st_mode)) {
            CopyLinkTo(from, temp, source, refusals.Collector());
        } else {
            CopyFileTo(from, temp, source, refusals.Collector());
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
    // or whose source cannot be removed, goes again, unless it already replaced the old target.
    try {
        SyncFolderOf(to);
    } catch (...) {
        if (mode == MoveMode::NoReplace) {
            RemoveQuietly(to);
        } else {
            refusals.Keep();
        }
        throw;
    }
    if (::unlinkat(from.dirFd, from.name.c_str(), 0) != 0 && errno != ENOENT) {
        const int error = errno;
        if (mode == MoveMode::Replace) {
            refusals.Keep();
            ThrowSourceKept(from, to, error);
        }
        RemoveQuietly(to);
        ThrowErrno(error, from.path);
    }
    refusals.Keep();
    return RenameResult::Moved;
}

// Takes away again the folder copy placed at to, a target that did not exist before: under its
// temporary name first, so that no removal cut short leaves part of a copy at the target, where it
// would pass for a whole one. When it cannot be renamed, it stays whole. Nothing when it went; else
// what stands where, for the error of the move.
std::optional<std::string> TakeBackFolderCopy(const MoveEnd& from, const MoveEnd& to) noexcept {
    try {
        const std::string tempName = TemporaryCopyName(to.name);
        const std::string tempPath = TemporaryCopyName(to.path);
        std::string cause = "it could not be renamed";
        try {
            if (MoveWithin(to, MoveEnd{to.dirFd, tempName, tempPath}, MoveMode::NoReplace) == RenameResult::Moved) {
                RemoveTreeQuietly(to.dirFd, tempName);
                if (!StatNoFollow(MoveEnd{to.dirFd, tempName, tempPath})) return std::nullopt;
                return "Part of the copy of '" + from.path + "' stays at '" + tempPath + "'; it could not be removed.";
            }
        } catch (const std::exception& error) {
            cause = error.what();
        }
        return "The copy of '" + from.path + "' stays at '" + to.path + "'; it could not be taken back: " + cause;
    } catch (...) {
        return "The copy of '" + from.path + "' may stay at '" + to.path + "'.";
    }
}

// Rethrows the error being handled, an IoError with what the take-back left (nothing: unchanged).
[[noreturn]] void RethrowAfterTakeBack(const std::optional<std::string>& left) {
    if (!left) throw;
    try {
        throw;
    } catch (const IoError& error) {
        throw IoError(std::string(error.what()) + " " + *left, error.ErrorNumber());
    }
}

// After a folder's copy is in place: marks the source as the rest of a move, then removes from it
// what was copied, the mark last. A source that changed since it was copied is kept whole (the copy
// goes again where it may); what was made or changed in it while the rest went stays, unmarked.
// Throws as PosixMove.h says.
void RemoveMovedFolder(const MoveEnd& from, const MoveEnd& to, MoveMode mode, const std::vector<CopiedEntry>& copied,
                       CopyRefusals& refusals) {
    std::size_t removed = 0;
    try {
        const UniqueFd source = OpenFolderAt(from.dirFd, from.name, from.path);
        const std::string markPath = from.path + "/" + kMoveRemainderMark;
        if (!StillHoldsCopied(source.Get(), kMoveRemainderMark, copied)) {
            throw IoError(ChangedWhileCopiedMessage(from.path));
        }
        MarkAsMoveRemainder(source.Get(), from.path, to.path);
        if (!RemoveCopiedEntriesAt(source.Get(), from.path, copied, removed) ||
            !StillHoldsCopied(source.Get(), kMoveRemainderMark, {})) {
            // Something new stands in the source: it is no rest of this move, and a recovery must
            // not take it for one.
            UnlinkAt(source.Get(), kMoveRemainderMark, false, markPath);
            throw IoError(ChangedWhileCopiedMessage(from.path));
        }
        try {
            UnlinkAt(source.Get(), kMoveRemainderMark, false, markPath);
            ++removed;
            UnlinkAt(from.dirFd, from.name, true, from.path);
        } catch (...) {
            // An empty source that cannot go: marked again, so that a recovery knows it for a rest.
            if (removed > 0) {
                try {
                    (void)OpenFileAt(source.Get(), kMoveRemainderMark, OpenMode::CreateOrTruncate, 0600, markPath);
                } catch (...) {
                    // no mark: the error that ends the move is the one rethrown below
                }
            }
            throw;
        }
    } catch (const IoError& error) {
        if (removed > 0 || mode == MoveMode::Replace) {
            refusals.Keep();
            throw SourceKeptError(from, to, error);
        }
        // Nothing of the source went: the copy, at a target that did not exist before, goes again.
        try {
            const UniqueFd source = OpenFolderAt(from.dirFd, from.name, from.path);
            (void)::unlinkat(source.Get(), kMoveRemainderMark, 0);
        } catch (...) {
            // a source that cannot be opened keeps its mark; the copy still goes back below
        }
        RethrowAfterTakeBack(TakeBackFolderCopy(from, to));
    }
    refusals.Keep();
    try {
        SyncFolderOf(from);
    } catch (...) {
        // The move is complete; a crash before this reaches the disk leaves at most an empty source.
    }
}

// A folder the kernel will not rename inside one mount: copied as a tree beside its target, placed
// there, and the source removed.
RenameResult MoveFolderAcross(const MoveEnd& from, const MoveEnd& to, MoveMode mode, const struct stat& source,
                              CopyRefusals& refusals) {
    const std::string tempName = TemporaryCopyName(to.name);
    const MoveEnd temp{to.dirFd, tempName, to.path};
    RemoveTreeQuietly(to.dirFd, tempName);  // a copy an earlier, killed move to this target left
    std::vector<CopiedEntry> copied;
    try {
        // A mark in the source is an earlier move's own: the copy does not take it along.
        CopyFolderTo(from, temp, source, kMoveRemainderMark, refusals.Collector(), &copied);
        const auto placed = MoveWithin(temp, to, mode);
        if (!placed) throw IoError(OtherFileSystemMessage(from.path, to.path), EXDEV);
        if (*placed == RenameResult::TargetExists) {
            RemoveTreeQuietly(to.dirFd, tempName);
            return RenameResult::TargetExists;
        }
    } catch (...) {
        RemoveTreeQuietly(to.dirFd, tempName);
        throw;
    }
    try {
        SyncFolderOf(to);
    } catch (...) {
        if (mode == MoveMode::NoReplace) RethrowAfterTakeBack(TakeBackFolderCopy(from, to));
        refusals.Keep();
        throw;
    }
    RemoveMovedFolder(from, to, mode, copied, refusals);
    return RenameResult::Moved;
}

RenameResult MoveAcross(const MoveEnd& from, const MoveEnd& to, MoveMode mode, MoveWarnings* warnings) {
    const struct stat source = SourceStatus(from);
    const bool folder = S_ISDIR(source.st_mode);
    if ((folder && !OnOneMount(from, to)) || (!folder && !S_ISREG(source.st_mode) && !S_ISLNK(source.st_mode))) {
        throw IoError(OtherFileSystemMessage(from.path, to.path), EXDEV);
    }
    if (mode == MoveMode::NoReplace && StatNoFollow(to)) return RenameResult::TargetExists;
    CopyRefusals refusals(warnings);
    return folder ? MoveFolderAcross(from, to, mode, source, refusals)
                  : MoveEntryAcross(from, to, mode, source, refusals);
}

} // namespace

RenameResult Move(const MoveEnd& from, const MoveEnd& to, MoveMode mode, MoveWarnings* warnings) {
    if (const auto moved = MoveWithin(from, to, mode)) return *moved;
    return MoveAcross(from, to, mode, warnings);
}

void MarkAsMoveRemainder(int folderFd, const std::string& path, const std::string& copyPath) {
    const std::string markPath = path + "/" + kMoveRemainderMark;
    const UniqueFd mark = OpenFileAt(folderFd, kMoveRemainderMark, OpenMode::CreateOrTruncate, 0600, markPath);
    const std::string text = copyPath + "\n";
    WriteAll(mark.Get(), text.data(), text.size(), markPath);
    Fsync(mark.Get(), markPath);
    FsyncDirectory(folderFd, path);
}

std::string FolderOf(const std::string& name) {
    const auto slash = name.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : name.substr(0, slash);
}

std::string TemporaryCopyName(const std::string& target) { return Sibling(target, TempLeafFor(target)); }

std::optional<std::uint64_t> MountIdAt(int dirFd, const std::string& name, FollowLinks follow) {
    struct statx status {};
    const int flags = follow == FollowLinks::Yes ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(dirFd, name.c_str(), flags, STATX_MNT_ID, &status) != 0) return std::nullopt;
    if ((status.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
    return status.stx_mnt_id;
}

} // namespace kavel::posix::detail
