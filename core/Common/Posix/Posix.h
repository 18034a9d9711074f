#pragma once
// The POSIX layer: the only code of kavel that includes the system headers. Everything here
// retries on EINTR and turns errno plus a path into the matching exception of Errors.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::posix {

class MoveWarnings;

// ---------------------------------------------------------------------------------------------
// Errors

// Throws the exception matching errorNumber for an operation on path:
//   ENOENT            -> FileNotFoundError "Could not find file '<path>'." naming path as its file
//                        name (DirectoryNotFoundError
//                        "Could not find a part of the path '<path>'." when directoryExpected)
//   ENOTDIR           -> DirectoryNotFoundError "Could not find a part of the path '<path>'."
//   ENOSPC, EDQUOT    -> DiskFullError "There is not enough space on the disk. : '<path>'"
//   EACCES, EPERM     -> IoError "Access to the path '<path>' is denied."
//   anything else     -> IoError "<strerror> : '<path>'"
[[noreturn]] void ThrowErrno(int errorNumber, const std::string& path, bool directoryExpected = false);
// The same message ThrowErrno would use, without throwing.
std::string ErrnoMessage(int errorNumber, const std::string& path, bool directoryExpected = false);
// errorNumber as a short lower-case cause: "the disk is full" (ENOSPC, EDQUOT), "the file system is
// read-only" (EROFS), "permission denied" (EACCES, EPERM), else strerror's text with a lower-case
// first letter; "" for 0.
std::string ErrnoCause(int errorNumber);

// ---------------------------------------------------------------------------------------------
// File descriptors

// Owns one file descriptor; closes it when destroyed. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return m_fd; }
    bool IsValid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return IsValid(); }
    int Release() noexcept {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1) noexcept;

private:
    int m_fd = -1;
};

// Open modes for OpenFile. Every open is O_CLOEXEC.
enum class OpenMode {
    Read,            // O_RDONLY
    ReadWrite,       // O_RDWR
    CreateNew,       // O_RDWR | O_CREAT | O_EXCL
    CreateOrTruncate,// O_WRONLY | O_CREAT | O_TRUNC
    CreateOrOpen,    // O_RDWR | O_CREAT
    Append,          // O_WRONLY | O_CREAT | O_APPEND
};

enum class FollowLinks { Yes, No };

// Opens path; throws per ThrowErrno. With FollowLinks::No a final symbolic link is refused (ELOOP).
// OpenMode::Read never blocks in the open (a FIFO or a device there does not hold it) and accepts
// only a regular file: anything else throws IoError NotRegularFileMessage(path).
UniqueFd OpenFile(const std::string& path, OpenMode mode, unsigned permissions = 0644,
                  FollowLinks follow = FollowLinks::Yes);
// As OpenFile, returning nothing when the file does not exist (ENOENT) instead of throwing.
std::optional<UniqueFd> TryOpenFile(const std::string& path, OpenMode mode, unsigned permissions = 0644,
                                    FollowLinks follow = FollowLinks::Yes);
// A descriptor of path (not followed through a final link) that only tells the file's status
// (O_PATH, for Fstat): unlike closing any other descriptor of the file, closing it drops none of
// the record locks the process holds on the file. Nothing when the file does not exist.
std::optional<UniqueFd> TryOpenForStatus(const std::string& path);
// Asks the kernel to start reading a regular file into memory now, so that a read of it soon after
// does not wait for the disk. Only a hint: links are not followed, anything but a regular file is
// left alone, and failures are ignored.
void AnnounceRead(const std::string& path) noexcept;
// The same for the whole file where it is at most maxBytes long (else nothing), asked for in steps:
// the kernel cuts one request to the device's read-ahead window (often 128 KiB), so the single
// request above starts the reading of a large file only.
void AnnounceRead(const std::string& path, std::uint64_t maxBytes) noexcept;
// The same for a file read row by row soon (a database: on a cold cache each of its lookups would
// wait for the disk), whole where it takes at most an eighth of the memory left (AvailableMemoryBytes).
void AnnounceReadWithinMemory(const std::string& path) noexcept;
// Opens a folder (O_DIRECTORY | O_RDONLY), for fsync or *at calls.
UniqueFd OpenDirectory(const std::string& path, FollowLinks follow = FollowLinks::Yes);

// Reads up to size bytes (fewer only at end of file). Returns the count; 0 at end of file.
std::size_t ReadFull(int fd, void* buffer, std::size_t size, const std::string& pathForErrors);
// One read() call, retried on EINTR. Returns 0 at end of file.
std::size_t ReadSome(int fd, void* buffer, std::size_t size, const std::string& pathForErrors);
// Reads up to size bytes at offset (fewer only at end of file).
std::size_t PreadFull(int fd, void* buffer, std::size_t size, std::uint64_t offset, const std::string& pathForErrors);
// One copy_file_range() call from in's position to out's position, retried on EINTR: the kernel moves
// the bytes without a trip through user memory. Returns the count (0 at end of file), or nullopt when
// these two files cannot be copied that way (the caller then reads and writes).
std::optional<std::size_t> CopyRangeSome(int in, int out, std::size_t size, const std::string& pathForErrors);
// Copies the open regular file in to the open new file out, whole or not at all: the data ranges
// SEEK_DATA and SEEK_HOLE find (holes stay holes; a file system that cannot tell copies the whole
// file), by the kernel while it copies, else by reads and writes; out then gets in's length. A
// source that grows, shrinks or is written while it is copied (its length, modification or change
// time differ afterwards from before) throws IoError ChangedWhileCopiedMessage(fromPath); out then
// holds a partial copy, which the caller removes. checkpoint (may be empty) runs before each piece
// and may throw to stop the copy. Errors name fromPath for reading, toPath for writing.
void CopyFileData(int in, int out, const std::string& fromPath, const std::string& toPath,
                  const std::function<void()>& checkpoint);
// "'<fromPath>' changed while it was copied."
std::string ChangedWhileCopiedMessage(const std::string& fromPath);
// Writes every byte or throws.
void WriteAll(int fd, const void* data, std::size_t size, const std::string& pathForErrors);
void PwriteAll(int fd, const void* data, std::size_t size, std::uint64_t offset, const std::string& pathForErrors);
void Truncate(int fd, std::uint64_t length, const std::string& pathForErrors);
std::uint64_t Seek(int fd, std::int64_t offset, int whence, const std::string& pathForErrors);

// Flushes a file's data and metadata to disk.
void Fsync(int fd, const std::string& pathForErrors);
// Flushes a folder's entries to disk (nothing on a file system that cannot flush folders).
void FsyncDirectory(const std::string& path);
// The same for the open folder fd, named pathForErrors in errors.
void FsyncDirectory(int fd, const std::string& pathForErrors);

// Reads a whole regular file (opened as OpenFile with OpenMode::Read). Throws per ThrowErrno, and
// IoError TooLargeMessage(path, maxBytes) as soon as it holds more than maxBytes. Try...: nothing
// when the file does not exist.
std::string ReadAllText(const std::string& path, FollowLinks follow = FollowLinks::Yes,
                        std::size_t maxBytes = static_cast<std::size_t>(-1));
std::optional<std::string> TryReadAllText(const std::string& path, FollowLinks follow = FollowLinks::Yes,
                                          std::size_t maxBytes = static_cast<std::size_t>(-1));
// Reads from fd's position to the end of the file, as ReadAllText does after it opened the file.
std::string ReadToEnd(int fd, const std::string& pathForErrors,
                      std::size_t maxBytes = static_cast<std::size_t>(-1));
// "The path '<path>' is not a regular file."
std::string NotRegularFileMessage(const std::string& path);
// "The path '<path>' is not a folder."
std::string NotFolderMessage(const std::string& path);
// "The file '<path>' is larger than <maxBytes> bytes."
std::string TooLargeMessage(const std::string& path, std::size_t maxBytes);

// ---------------------------------------------------------------------------------------------
// Names and moves

enum class RenameResult { Moved, TargetExists };

// Moves from to to without ever replacing an existing target (renameat2 RENAME_NOREPLACE; where
// the file system refuses the flag: link+unlink for files, test-then-rename for folders and where
// hard links are refused too). A file or link on another file system is copied (holes, extended
// attributes, owner, mode and times kept where the target takes them), flushed and placed under the
// same rule before from is removed; so is a folder that the kernel will not rename inside one mount
// (overlayfs's lower layer); a folder on another file system or mount throws IoError
// OtherFileSystemMessage(from, to) and nothing changes (see PosixMove.h).
// Returns TargetExists when to already exists; throws for any other failure. With warnings, a
// copy's metadata that the target refused is reported there (MoveWarnings.h).
RenameResult RenameNoReplace(const std::string& from, const std::string& to);
RenameResult RenameNoReplace(const std::string& from, const std::string& to, MoveWarnings& warnings);
// Moves from to to, replacing a file target (rename(2)); across file systems as RenameNoReplace.
// A copy that replaced the target stays there even when from cannot be removed afterwards.
void RenameReplace(const std::string& from, const std::string& to);
void RenameReplace(const std::string& from, const std::string& to, MoveWarnings& warnings);
// Whether the folder at path (not followed) is the source of a folder move to copy (a real folder)
// that copied and was cut short once its copy was whole there: it holds the mark of PosixMove.h (its
// removal had begun), or nothing at all (its removal had come to its last step), or, not marked yet,
// exactly what copy holds (names, kinds, bytes and link targets, at every depth).
bool IsMoveRemainder(const std::string& path, const std::string& copy);
// Removes what is left at path of such a source, marking it first where it was not marked yet (so
// that a removal cut short is found again), never following a link. False, with nothing changed,
// when path is not one. Throws per ThrowErrno.
bool RemoveMoveRemainder(const std::string& path, const std::string& copy);
// The same for the entry name of the open folder dirFd and the copy copyName of copyDirFd, each
// reached below its descriptor (path and copy name them in errors and in the mark).
bool IsMoveRemainderAt(int dirFd, const std::string& name, int copyDirFd, const std::string& copyName);
bool RemoveMoveRemainderAt(int dirFd, const std::string& name, const std::string& path, int copyDirFd,
                           const std::string& copyName, const std::string& copy);
// Removes what a move to target that was cut short while it copied left beside target (a partial
// copy under the move's temporary name). Never throws.
void RemoveInterruptedMoveCopy(const std::string& target) noexcept;
// The same for the target name in the open folder dirFd, the copy reached below that descriptor.
void RemoveInterruptedMoveCopyAt(int dirFd, const std::string& name) noexcept;
// "The file system does not support <operation>: '<path>'." (an operation such as "symbolic links").
std::string UnsupportedMessage(const std::string& operation, const std::string& path);
// "'<path>' is on another file system than '<target>'; it cannot be moved there."
std::string OtherFileSystemMessage(const std::string& path, const std::string& target);
// Throws IoError OtherFileSystemMessage(path, target) (errno EXDEV) when the entry at path (a link
// not followed) lies on another file system, or another mount, than the folder that is to hold
// target (no rename crosses either, a bind mount of the same file system included): a test before
// a folder move that changes other things first. Nothing when either cannot be found (the move
// itself then reports it).
void ThrowIfOnOtherFileSystem(const std::string& path, const std::string& target);

// ---------------------------------------------------------------------------------------------
// File status

enum class FileKind { None, Regular, Directory, Symlink, Fifo, Socket, CharDevice, BlockDevice, Other };

struct FileStatus {
    FileKind kind = FileKind::None;
    std::uint64_t size = 0;
    std::int64_t lastWriteTicks = 0;  // .NET ticks (100 ns since 0001-01-01 UTC)
    std::int64_t changeTicks = 0;     // st_ctim as .NET ticks: any change of the bytes or the inode
    std::uint64_t linkCount = 0;
    std::uint32_t mode = 0;          // st_mode
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t ownerId = 0;       // st_uid
};

// lstat/stat; nothing when the path does not exist (ENOENT, ENOTDIR). Throws for other errors.
std::optional<FileStatus> Lstat(const std::string& path);
std::optional<FileStatus> Stat(const std::string& path);
FileStatus Fstat(int fd, const std::string& pathForErrors);
// Birth time as .NET ticks (statx), where the file system records it.
std::optional<std::int64_t> BirthTimeTicks(const std::string& path);
// The same for the entry name in the open folder dirFd (a link itself, not its target).
std::optional<std::int64_t> BirthTimeTicksAt(int dirFd, const std::string& name);

// ticks = seconds * 10^7 + nanoseconds / 100 + 621355968000000000
constexpr std::int64_t kUnixEpochTicks = 621355968000000000LL;
constexpr std::int64_t TicksFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
    return seconds * 10000000LL + nanoseconds / 100 + kUnixEpochTicks;
}
// Current UTC time as .NET ticks.
std::int64_t UtcNowTicks();
// Sets the modification time of path (not following a final link) from .NET ticks.
void SetLastWriteTicks(const std::string& path, std::int64_t ticks);

// ---------------------------------------------------------------------------------------------
// Folders and links

struct DirEntry {
    std::string name;
    FileKind kind = FileKind::None;  // from d_type; None when the file system did not say
    std::uint64_t inode = 0;         // d_ino: at a mount point the covered folder's, not the mounted root's
};

// Lists a folder's entries except "." and "..", in the order the system returns them.
std::vector<DirEntry> ListDirectory(const std::string& path);
// The entries of the folder open at dirFd (an O_PATH descriptor will do), as ListDirectory;
// pathForErrors names it.
std::vector<DirEntry> ListDirectoryAt(int dirFd, const std::string& pathForErrors);

// Creates one folder. Returns false when something already exists there.
bool MakeDirectory(const std::string& path, unsigned permissions = 0755);
// Creates the folder and its missing parents (like mkdir -p); links to folders on the way are
// followed. Throws when a component is not a folder, a link that leads nowhere included (at once,
// nothing made): IoError NotFolderMessage(component) with ENOTDIR.
void MakeDirectories(const std::string& path, unsigned permissions = 0755);
// The same; onCreated receives the path of each folder that got a new entry ("." for the current
// folder), parents first: to record it (PendingFolderSyncs::RecordNewEntries) or to flush it
// (FlushNewEntry in PosixDurable.h).
void MakeDirectories(const std::string& path, unsigned permissions,
                     const std::function<void(const std::string&)>& onCreated);
// unlink/rmdir; false when the entry did not exist. Throw on other errors.
bool RemoveFile(const std::string& path);
bool RemoveDirectory(const std::string& path);
std::string ReadLink(const std::string& path);
// symlink(2). A file system without symbolic links (EPERM, ENOSYS, EOPNOTSUPP) throws IoError
// UnsupportedMessage("symbolic links", linkPath) carrying the errno; else per ThrowErrno.
void CreateSymlink(const std::string& target, const std::string& linkPath);

// ---------------------------------------------------------------------------------------------
// Locks

// flock(LOCK_EX | LOCK_NB): true when the lock was taken, false when another holder has it.
bool TryLockExclusive(int fd, const std::string& pathForErrors);

// ---------------------------------------------------------------------------------------------
// Process, machine and folders

// The system's words for a signal, as a child that it ended is reported ("Killed" for 9,
// "Segmentation fault" for 11); "Unknown signal <n>" for a number the system does not name.
std::string SignalDescription(int signal);
// The memory this process may still take, in bytes: the least of MemAvailable from /proc/meminfo,
// CgroupMemoryLeftBytes() and AddressSpaceLeftBytes(). At least 1 where a cgroup or an
// address-space limit is set; else MemAvailable, 0 when that cannot be read.
std::int64_t AvailableMemoryBytes();
// What the address-space limit of the process (RLIMIT_AS's soft limit, `ulimit -v`) leaves it, in
// bytes: the limit less what the process has mapped (VmSize, from /proc/self/statm; reserved
// thread stacks and allocator arenas included); 0 when the mappings reach it. Nothing when no
// limit is set or the mappings cannot be read. Never throws.
std::optional<std::int64_t> AddressSpaceLeftBytes();
// The address space that the stack of a new thread reserves: the stack size of the default thread
// attributes (the soft stack limit at the start, 8 MiB on most systems), its guard page included.
std::int64_t ThreadStackBytes() noexcept;
// glibc reserves 64 MiB of address space for each allocator arena it makes (one per thread that
// allocates, up to eight per processor), which fills a tight address-space limit long before the
// memory is used. Under such a limit, bounds the arenas to what a quarter of the address space
// left holds (the main arena always; 1 to 3 in all under a few hundred MB). Without a limit nothing
// changes. To be called once at the start, before a second thread allocates. Never throws.
void BoundAllocatorArenasToAddressSpace() noexcept;
// glibc serves a block from the system (and gives it back when freed) only above a threshold that
// it raises to the size of each such block freed, up to 32 MiB: after the first chunk buffers are
// freed, later ones come from its free lists and stay there, a worker's worth per arena. Fixes the
// threshold at thresholdBytes, so that every freed large buffer goes back to the system at once.
void ReturnFreedBlocksAbove(std::int64_t thresholdBytes) noexcept;
// Where the memory cgroups of this process are found: the process's cgroup list and its mount
// table. Tests point them at files of their own, whose mounts name folders of their own.
struct CgroupSources {
    std::string ProcessCgroups = "/proc/self/cgroup";
    std::string MountInfo = "/proc/self/mountinfo";
};
// What the memory cgroups of the process leave it, in bytes: over its cgroup and every ancestor
// visible under a mount of the hierarchy (cgroup v2, and v1's memory controller), the least of the
// limit (v2 memory.max; v1 memory.stat's hierarchical_memory_limit, which covers the ancestors
// above the mount too) minus the usage (memory.current; memory.usage_in_bytes) less its reclaimable
// page cache (memory.stat's inactive_file; v1 total_inactive_file); 0 when the usage reaches the
// limit. Nothing when no cgroup sets a limit or none can be read. Never throws.
std::optional<std::int64_t> CgroupMemoryLeftBytes(const CgroupSources& sources = {});
// Processors this process may run on (sched_getaffinity), at least 1.
int ProcessorCount();
// Bytes free for unprivileged users on the file system holding path; nothing on failure.
std::optional<std::uint64_t> FreeSpaceBytes(const std::string& path);
// Whether the file system holding path is mounted read-only (statvfs); false when it cannot be told.
bool IsOnReadOnlyFileSystem(const std::string& path);
// Whether this process may make a new entry in the folder at path: write and search permission for
// its effective ids, on a file system that is not read-only (faccessat with AT_EACCESS).
bool CanCreateIn(const std::string& folder);
// Whether this process may write the file at path: write permission for its effective ids, on a
// file system that is not read-only (faccessat with AT_EACCESS).
bool CanWriteFile(const std::string& path);
// The errno that a write into the folder at path meets, as far as the system tells without writing:
// EROFS when its file system is mounted read-only, ENOSPC when that has no block or file node left
// for this user, EACCES when this process may not make an entry in the folder (CanCreateIn); 0 when
// none of these holds or the folder cannot be asked.
int ProbeWriteRefusal(const std::string& path);
// Whether a write of up to largestWrite bytes at the end of the file at path can meet this process's
// file-size limit (RLIMIT_FSIZE, ulimit -f): there is a limit, and the file is that close to it.
// False when the file does not exist or cannot be looked at.
bool NearsFileSizeLimit(const std::string& path, std::uint64_t largestWrite);
// Raises this process's soft limit of open files (RLIMIT_NOFILE) to its hard limit, for the runs
// that keep many files open at once (a shell or a service often starts with 1024 or less). A limit
// that cannot be raised stays as it is; never fails.
void RaiseOpenFilesLimit() noexcept;
// How many more descriptors this process may open now: its soft limit of open files less the
// descriptors open (those listed in /proc/self/fd). Nothing where the limit is unlimited or either
// figure cannot be read.
std::optional<std::size_t> SpareDescriptors();
// $XDG_DATA_HOME/kavel, else ~/.local/share/kavel (not created here).
std::string UserDataDirectory();
// $TMPDIR, else /tmp.
std::string TempDirectory();
std::string CurrentDirectory();
// realpath(3); nothing when the path does not exist (or cannot be resolved). std::bad_alloc when
// memory ran out: no unresolved path stands in for the real one.
std::optional<std::string> RealPath(const std::string& path);
std::optional<std::string> GetEnvironment(const char* name);
std::string HostName();
std::string OsDescription();

// Fills buffer with random bytes from getrandom(2).
void RandomBytes(void* buffer, std::size_t size);
// A version-7 UUID (RFC 9562): 48-bit Unix milliseconds, version and variant bits, random rest.
std::array<std::uint8_t, 16> NewUuidV7();
std::array<std::uint8_t, 16> NewUuidV7(std::int64_t unixMilliseconds);

// Console
bool IsTerminal(int fd);
// Columns of the terminal on fd; nothing when it is not a terminal.
std::optional<int> TerminalWidth(int fd);
int ProcessId();

} // namespace kavel::posix
