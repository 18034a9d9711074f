// A library for LD_PRELOAD that makes the program under test meet the refusals of file systems
// without hard links or symbolic links (FAT and exFAT through FUSE, many network file systems).
// KAVEL_TEST_FS_REFUSE lists what is refused, as words separated by commas:
//   noreplace  renameat2 with RENAME_NOREPLACE fails with EINVAL (the flag is not supported);
//   hardlinks  link and linkat fail with EPERM (no hard links on this file system);
//   symlinks   symlink and symlinkat fail with ENOSYS (no symbolic links);
//   modes      fchmod fails with EPERM (a file system that keeps no permission bits);
//   times      futimens fails with EPERM (one that keeps no times set by a program).
// KAVEL_TEST_KILL_AT_FSYNC, a path: the process kills itself (SIGKILL) when it flushes (fsync,
// fdatasync) a file or folder whose path starts with it, as a crash at that instant would end it.
// KAVEL_TEST_KILL_AT_CREATE, a number N: the process kills itself (SIGKILL) right after its N-th
// successful call that makes a folder (mkdir, mkdirat) or opens a file with O_CREAT, so a file made
// there is still empty.
// KAVEL_TEST_KILL_AT_UNLINK, a path: the same when it is about to remove an entry (unlink, unlinkat,
// rmdir) whose path starts with it; with KAVEL_TEST_KILL_AT_UNLINK_COUNT, a number N, only at the
// N-th such removal.
// KAVEL_TEST_KILL_AT_RENAME, a path: the same right after it has renamed an entry (rename, renameat,
// renameat2) to a name whose path starts with it, so the entry stands under its new name.
// KAVEL_TEST_COPY_RANGE_SHORT, a number N: copy_file_range copies at most 64 KiB a call (by reads
// and writes of its own, on any two files) and answers 0 at its N-th call, as some network and FUSE
// file systems stop early.
// KAVEL_TEST_GROW_WHILE_COPYING, a path: the first read or copy_file_range from a file whose path
// starts with it first appends "grown" to that file, as a program writing it meanwhile would.
// KAVEL_TEST_ADD_WHILE_COPYING, a path: the same, but a new file "added-while-copying" is made beside
// the file read instead.
// KAVEL_TEST_FAIL_ALLOC_FROM, a number of bytes: every allocation (malloc, calloc, realloc and the
// aligned ones, and so operator new) of at least that many bytes fails with ENOMEM, as where memory
// ran out for a large buffer while small ones still get through.
// KAVEL_TEST_FULL_AT_CREATE, a path: opening a file with O_CREAT whose path starts with it fails with
// ENOSPC, as on a disk with no block left for a new entry.
// KAVEL_TEST_EMFILE_AT_OPEN, a path: opening that file (open, openat; the path as given, or the
// folder's path and the name) fails with EMFILE, as where the descriptors ran out at that open.
// KAVEL_TEST_SWAP_AT_OPEN, a pattern of paths (fnmatch with FNM_PATHNAME: a '*' stands for a part of
// one name), with KAVEL_TEST_SWAP_LINK_TO, a path: right after the N-th successful open (open,
// openat, opendir, and openat2 through syscall; O_PATH too) of a folder whose path matches the pattern (N is
// KAVEL_TEST_SWAP_AT_OPEN_COUNT, 1 when it is not set), that folder is moved aside to "<path>.swapped"
// and a symbolic link to KAVEL_TEST_SWAP_LINK_TO is put in its place, as another program could at
// that instant; the line "swap <path>" then goes to KAVEL_TEST_SYNC_LOG, when it names a file. With
// KAVEL_TEST_SWAP_MOVES_AWAY set (not empty) the folder is moved to KAVEL_TEST_SWAP_LINK_TO itself
// (where nothing may stand yet) instead, and the link leads to it there.
// KAVEL_TEST_FULL_AT_WRITE, a path: every write (write, pwrite, writev, pwritev, copy_file_range)
// to a file whose path starts with it fails with ENOSPC, as where the disk fills while that file
// grows, though a look at the file system finds room.
// KAVEL_TEST_SIGNAL_AT_CREATE, a text, with KAVEL_TEST_SIGNAL, a signal number: the first time the
// process opens a file with O_CREAT whose path contains the text, that thread sends itself the
// signal once the file is made: a signal the process takes in (SIGTERM: a cancel) has been handled
// when the call returns.
// KAVEL_TEST_SYNC_LOG, a file: every flush and rename is appended to it as a line, "fsync <path>",
// "fdatasync <path>", "syncfs <path>" or "rename <new path>", in the order the calls return (a
// flushed entry whose path is longer than the kernel names is "inode <number>" instead).
// KAVEL_TEST_FAIL_FLUSH_OF, a path, where a '*' stands for any name (a run of characters but '/'):
// every flush (fsync, fdatasync, syncfs) of a file or folder at a path it matches fails with EIO, as
// on a disk whose write-back there failed.
// KAVEL_TEST_FAIL_REMOVE_AT, a path of the same kind: every removal (unlink, unlinkat, rmdir) of an
// entry at a path it matches fails with EACCES, as where a program's rights or an attribute keep it.
// KAVEL_TEST_FLUSH_LOG, a file: what a test needs to judge the flushes that failed, one line a call
// in the order the calls return, its fields separated by tabs: "flushed <path>" for a flush that
// succeeded (fsync, fdatasync, syncfs: the path of the descriptor), "failed <path>" for one that
// failed, "wrote <path>" for each change of a file's bytes or length (write, pwrite, writev,
// pwritev, copy_file_range to it, ftruncate, fallocate), "made <path>" for a file or folder made (an
// open with O_CREAT that made the file, mkdir, mkdirat; openat2 with O_CREAT through syscall is
// logged as made whether or not the file was there), "moved <old path> <new path>" for a rename or a
// hard link (rename, renameat, renameat2, link, linkat: the bytes then stand under the new name) and
// "removed <path>" for a removal (unlink, unlinkat, rmdir).
// KAVEL_TEST_FAULT, "<kind>:<N>" or "<kind>:<N>+": the N-th call of that kind made by the process
// fails, once, or (with "+") that call and every later one, as a limit that has been reached does.
// Kinds:
//   thread     pthread_create fails with EAGAIN (a process-count limit: a pids cgroup, RLIMIT_NPROC);
//   malloc     malloc, calloc, realloc, reallocarray and the aligned allocators (and so operator new)
//              fail with ENOMEM (memory that ran out); counted from the program's main on, and in
//              every other thread from its start routine on, so the loader's, the C library's and a
//              sanitizer's start of the process or of a thread get what they ask for;
//   open       open, openat and their 64 forms fail with EMFILE (a full descriptor table);
//   write      write, pwrite, writev, pwritev and copy_file_range fail with ENOSPC (a full disk), on
//              descriptors above 2 only (standard output and error are not counted);
//   fsync      fsync, fdatasync and syncfs fail with EIO;
//   rename     rename, renameat and renameat2 fail with EIO;
//   process    fork, and clone for a new process (without CLONE_THREAD: how Qt starts a child),
//              fail with EAGAIN (a process-count limit that refuses the child, not a thread).
// The count is the process's, over all its threads: where threads race, the call a number names
// differs from run to run.
// KAVEL_TEST_FAULT_COUNTS, a file: when the process exits, one line "<kind> <calls>" for each kind
// is appended to it, so that a test can count the calls of a clean run before it fails each in turn;
// and the moment KAVEL_TEST_FAULT first fails a call, the line "failed <N>" (that call's number), so
// that a test knows the fault was met even where the process ends without running its exit.
// KAVEL_TEST_CUT_AT, "<kind>:<N>", with KAVEL_TEST_CUT_MOUNT, the path of a mounted ext4 file
// system: right after the N-th successful call of that kind made by the process, the file system is
// shut down as a power loss would leave it (EXT4_IOC_SHUTDOWN with EXT4_GOING_FLAGS_NOLOGFLUSH on its
// root: nothing not yet committed to its journal survives, what xfstests does) and the process kills
// itself (SIGKILL): a power cut at that instant. Kinds:
//   rename     rename, renameat and renameat2;
//   fsync      fsync and fdatasync;
//   write      write, pwrite, writev, pwritev and copy_file_range, on descriptors above 2 only;
//   create     a file opened with O_CREAT (open, openat, and openat2 through syscall) or a folder
//              made (mkdir, mkdirat);
//   unlink     unlink, unlinkat and rmdir.
// The count is the process's, over every file system and all its threads.
// Everything else goes to the kernel unchanged.

// The wrappers below stand in for the C library's own under their own names: no fortified inline
// versions of them, and open is not renamed open64.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <link.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <linux/types.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tests/shim/WrapperArguments.h"

namespace {

// The counted faults (KAVEL_TEST_FAULT). Every counted call passes through Faulted. The setting is
// read by the shim's constructor, before the program runs, and kept in plain values: an allocation
// must not wait on a guarded static while the setting is read.
enum FaultKind { kThreadFault, kMallocFault, kOpenFault, kWriteFault, kFsyncFault, kRenameFault, kProcessFault, kFaultKinds };
constexpr const char* kFaultNames[kFaultKinds] = {"thread", "malloc", "open", "write", "fsync", "rename", "process"};

int g_faultKind = -1;       // the kind that fails, -1 for none
long g_faultNth = 0;        // the first call that fails (1-based)
bool g_faultSticky = false; // every call from g_faultNth on, not that one alone
std::atomic<long> g_faultCalls[kFaultKinds];
std::atomic<bool> g_faultMet{false};  // a call has been failed
const char* g_countsFile = nullptr;   // KAVEL_TEST_FAULT_COUNTS, or null
// Allocations are counted once the program's main runs (see __libc_start_main below).
std::atomic<bool> g_countAllocations{false};
// Set while the shim itself calls into the C library (dlsym, the counts' file): its allocations are
// neither counted nor failed.
__attribute__((tls_model("initial-exec"))) thread_local bool t_inShim = false;
// Set once the thread runs the program's own code: the main thread from main on, every other from
// its start routine on (see pthread_create below). What runs a new thread before that (a sanitizer's
// runtime reads the thread's attributes there, with an allocation it cannot do without) gets what it
// asks for.
__attribute__((tls_model("initial-exec"))) thread_local bool t_inProgram = false;

} // namespace

// Present (see the allocator wrappers) only in a program built with a sanitizer.
extern "C" void* __interceptor_malloc(std::size_t size) __attribute__((weak));

namespace {

// Where a sanitizer's runtime lies in memory, when the program has one. Its own calls are not the
// program's, and are neither counted nor failed: its symbolizer opens the program's files to name
// the frames of a report, and with those opens refused, no suppression could match.
std::uintptr_t g_runtimeStart = 0;
std::uintptr_t g_runtimeEnd = 0;

__attribute__((constructor(101))) void FindSanitizerRuntime() {
    if (__interceptor_malloc == nullptr) return;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) -> int {
            std::uintptr_t start = UINTPTR_MAX;
            std::uintptr_t end = 0;
            for (int each = 0; each < info->dlpi_phnum; ++each) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[each];
                if (segment.p_type != PT_LOAD) continue;
                start = std::min<std::uintptr_t>(start, info->dlpi_addr + segment.p_vaddr);
                end = std::max<std::uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
            }
            const auto probe = reinterpret_cast<std::uintptr_t>(&__interceptor_malloc);
            if (probe < start || probe >= end) return 0;
            g_runtimeStart = start;
            g_runtimeEnd = end;
            return 1;
        },
        nullptr);
}

// Whether a call returns to the sanitizer's runtime.
bool FromRuntime(const void* caller) {
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    return at >= g_runtimeStart && at < g_runtimeEnd;
}

__attribute__((constructor(101))) void ReadFaultSetting() {
    g_countsFile = std::getenv("KAVEL_TEST_FAULT_COUNTS");
    if (g_countsFile != nullptr && *g_countsFile == '\0') g_countsFile = nullptr;
    const char* text = std::getenv("KAVEL_TEST_FAULT");
    if (text == nullptr) return;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return;
    int kind = -1;
    for (int each = 0; each < kFaultKinds; ++each) {
        const std::size_t length = std::strlen(kFaultNames[each]);
        if (static_cast<std::size_t>(colon - text) == length && std::strncmp(text, kFaultNames[each], length) == 0) {
            kind = each;
        }
    }
    char* end = nullptr;
    const long nth = std::strtol(colon + 1, &end, 10);
    if (nth <= 0) return;
    g_faultNth = nth;
    g_faultSticky = end != nullptr && *end == '+';
    g_faultKind = kind;
}

// Appends text (length bytes) to the counts' file, with system calls only: no allocation, no lock.
void AppendToCounts(const char* text, std::size_t length) {
    if (g_countsFile == nullptr) return;
    const long fd = ::syscall(SYS_openat, AT_FDCWD, g_countsFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)::syscall(SYS_write, fd, text, length);
    (void)::syscall(SYS_close, fd);
}

// Writes "failed <call>" to the counts' file the first time a call is failed.
void NoteFaultMet(long call) {
    if (g_faultMet.exchange(true)) return;
    char digits[24];
    int at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + call % 10);
        call /= 10;
    } while (call > 0 && at > 0);
    char line[40] = "failed ";
    std::size_t length = 7;
    for (; at < static_cast<int>(sizeof digits); ++at) line[length++] = digits[at];
    line[length++] = '\n';
    const int saved = errno;
    AppendToCounts(line, length);
    errno = saved;
}

// Counts one call of kind; true when it is to fail.
bool Faulted(FaultKind kind) {
    const long call = ++g_faultCalls[kind];
    if (g_faultKind != kind) return false;
    if (!(g_faultSticky ? call >= g_faultNth : call == g_faultNth)) return false;
    NoteFaultMet(call);
    return true;
}

// Counts one allocation; true (errno ENOMEM) when it is to fail.
bool FaultedAlloc() {
    if (t_inShim || !t_inProgram || !g_countAllocations.load(std::memory_order_relaxed)) return false;
    if (!Faulted(kMallocFault)) return false;
    errno = ENOMEM;
    return true;
}

// The power cut (KAVEL_TEST_CUT_AT, KAVEL_TEST_CUT_MOUNT), read by the shim's constructor.
enum CutKind { kCutRename, kCutFsync, kCutWrite, kCutCreate, kCutUnlink, kCutKinds };
constexpr const char* kCutNames[kCutKinds] = {"rename", "fsync", "write", "create", "unlink"};
int g_cutKind = -1;             // the kind whose call cuts, -1 for none
long g_cutNth = 0;              // the call after which the power goes (1-based)
const char* g_cutMount = nullptr;
std::atomic<long> g_cutCalls[kCutKinds];

__attribute__((constructor(101))) void ReadCutSetting() {
    const char* text = std::getenv("KAVEL_TEST_CUT_AT");
    g_cutMount = std::getenv("KAVEL_TEST_CUT_MOUNT");
    if (text == nullptr || g_cutMount == nullptr || *g_cutMount == '\0') return;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return;
    for (int each = 0; each < kCutKinds; ++each) {
        const std::size_t length = std::strlen(kCutNames[each]);
        if (static_cast<std::size_t>(colon - text) == length && std::strncmp(text, kCutNames[each], length) == 0) {
            g_cutNth = std::strtol(colon + 1, nullptr, 10);
            if (g_cutNth > 0) g_cutKind = each;
        }
    }
}

// As the kernel's fs/ext4/ext4.h defines them (no installed header carries them).
constexpr unsigned long kExt4IocShutdown = _IOR('X', 125, __u32);
constexpr __u32 kExt4GoingFlagsNoLogFlush = 0x2;

// Counts one successful call of kind (result >= 0) and, at the one KAVEL_TEST_CUT_AT names, shuts
// the file system at KAVEL_TEST_CUT_MOUNT down and ends the process; returns result.
long AfterCutCall(CutKind kind, long result) {
    if (result < 0 || g_cutKind != kind || ++g_cutCalls[kind] != g_cutNth) return result;
    const long root = ::syscall(SYS_openat, AT_FDCWD, g_cutMount, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (root >= 0) {
        __u32 flags = kExt4GoingFlagsNoLogFlush;
        (void)::syscall(SYS_ioctl, root, kExt4IocShutdown, &flags);
    }
    ::raise(SIGKILL);
    return result;
}

// AfterCutCall for a write to fd: standard output and error are not counted.
long AfterWrite(int fd, long result) { return fd > 2 ? AfterCutCall(kCutWrite, result) : result; }

// KAVEL_TEST_FULL_AT_WRITE, or null.
const char* g_fullAtWrite = nullptr;

__attribute__((constructor(101))) void ReadFullAtWrite() {
    g_fullAtWrite = std::getenv("KAVEL_TEST_FULL_AT_WRITE");
    if (g_fullAtWrite != nullptr && *g_fullAtWrite == '\0') g_fullAtWrite = nullptr;
}

bool PathStartsWith(int fd, const char* prefix);

// Counts one write to fd, where fd is above standard error; true (errno ENOSPC) when it is to fail.
bool FaultedWrite(int fd) {
    if (fd <= 2) return false;
    if (Faulted(kWriteFault) || (g_fullAtWrite != nullptr && PathStartsWith(fd, g_fullAtWrite))) {
        errno = ENOSPC;
        return true;
    }
    return false;
}

// Appends the counts to KAVEL_TEST_FAULT_COUNTS at exit.
__attribute__((destructor)) void WriteFaultCounts() {
    if (g_countsFile == nullptr) return;
    t_inShim = true;
    char text[512];
    int length = 0;
    for (int kind = 0; kind < kFaultKinds; ++kind) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%s %ld\n",
                                kFaultNames[kind], g_faultCalls[kind].load());
    }
    AppendToCounts(text, static_cast<std::size_t>(length));
}

// The program's main, called by the wrapper __libc_start_main hands the C library instead.
using MainFunction = int (*)(int, char**, char**);
MainFunction g_main = nullptr;

int CountingMain(int argc, char** argv, char** environment) {
    g_countAllocations.store(true);
    t_inProgram = true;
    return g_main(argc, argv, environment);
}
bool Refuses(const char* word) {
    const char* list = std::getenv("KAVEL_TEST_FS_REFUSE");
    if (list == nullptr) return false;
    const std::size_t length = std::strlen(word);
    for (const char* at = list; *at != '\0';) {
        const char* end = std::strchr(at, ',');
        const std::size_t size = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
        if (size == length && std::strncmp(at, word, length) == 0) return true;
        if (!end) break;
        at = end + 1;
    }
    return false;
}

// fd's path as /proc/self/fd tells it, in path (size bytes); false when it cannot be read.
bool PathOf(int fd, char* path, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, path, size - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    return true;
}

// Whether fd's path starts with prefix.
bool PathStartsWith(int fd, const char* prefix) {
    char path[4096];
    return PathOf(fd, path, sizeof path) && std::strncmp(path, prefix, std::strlen(prefix)) == 0;
}

// The path of the entry name in the folder dirFd, in path (size bytes).
bool EntryPathOf(int dirFd, const char* name, char* path, std::size_t size) {
    if (name[0] == '/') {
        std::snprintf(path, size, "%s", name);
        return true;
    }
    char folder[4096];
    if (dirFd == AT_FDCWD) {
        if (::getcwd(folder, sizeof folder) == nullptr) return false;
    } else if (!PathOf(dirFd, folder, sizeof folder)) {
        return false;
    }
    std::snprintf(path, size, "%s/%s", folder, name);
    return true;
}

// Whether the entry name in the folder dirFd has a path that starts with prefix.
bool EntryStartsWith(int dirFd, const char* name, const char* prefix) {
    char path[8192];
    return EntryPathOf(dirFd, name, path, sizeof path) && std::strncmp(path, prefix, std::strlen(prefix)) == 0;
}

// Appends "<call> <path>" to the file KAVEL_TEST_SYNC_LOG names (one write, so lines of threads do
// not mix), when it names one.
void LogCall(const char* call, const char* path) {
    const char* log = std::getenv("KAVEL_TEST_SYNC_LOG");
    if (log == nullptr || *log == '\0') return;
    char line[8400];
    const int length = std::snprintf(line, sizeof line, "%s %s\n", call, path);
    if (length <= 0) return;
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return;
    (void)::syscall(SYS_write, fd, line, static_cast<std::size_t>(std::min<int>(length, sizeof line - 1)));
    (void)::syscall(SYS_close, fd);
}

void LogFdCall(const char* call, int fd) {
    if (std::getenv("KAVEL_TEST_SYNC_LOG") == nullptr) return;
    char path[4096];
    if (PathOf(fd, path, sizeof path)) {
        LogCall(call, path);
        return;
    }
    // The kernel names no path longer than it takes: the entry by its inode.
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    std::snprintf(path, sizeof path, "inode %llu", static_cast<unsigned long long>(status.st_ino));
    LogCall(call, path);
}

// Appends "<what>\t<path>[\t<second>]" to the file KAVEL_TEST_FLUSH_LOG names, when it names one.
void LogFlushEvent(const char* what, const char* path, const char* second = nullptr) {
    const char* log = std::getenv("KAVEL_TEST_FLUSH_LOG");
    if (log == nullptr || *log == '\0') return;
    char line[16600];
    const int length = second != nullptr ? std::snprintf(line, sizeof line, "%s\t%s\t%s\n", what, path, second)
                                         : std::snprintf(line, sizeof line, "%s\t%s\n", what, path);
    if (length <= 0 || length >= static_cast<int>(sizeof line)) return;
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return;
    (void)::syscall(SYS_write, fd, line, static_cast<std::size_t>(length));
    (void)::syscall(SYS_close, fd);
}

bool FlushLogged() {
    const char* log = std::getenv("KAVEL_TEST_FLUSH_LOG");
    return log != nullptr && *log != '\0';
}

// LogFlushEvent for the file or folder open at fd.
void LogFlushEventOf(const char* what, int fd) {
    if (!FlushLogged()) return;
    char path[4096];
    if (PathOf(fd, path, sizeof path)) LogFlushEvent(what, path);
}

// LogFlushEvent("wrote") for a write of result bytes (or a change of length) to fd; returns result.
long AfterChange(int fd, long result) {
    if (result >= 0 && fd > 2) LogFlushEventOf("wrote", fd);
    return result;
}

// LogFlushEvent for the entry name in the folder dirFd.
void LogEntryEvent(const char* what, int dirFd, const char* name, int otherDir = AT_FDCWD,
                   const char* otherName = nullptr) {
    if (!FlushLogged()) return;
    char path[8192];
    char other[8192];
    if (!EntryPathOf(dirFd, name, path, sizeof path)) return;
    if (otherName != nullptr && !EntryPathOf(otherDir, otherName, other, sizeof other)) return;
    LogFlushEvent(what, path, otherName != nullptr ? other : nullptr);
}

// Ends the process when result is that of a rename to newName in newDir (KAVEL_TEST_KILL_AT_RENAME);
// returns result.
int AfterRename(int result, int newDir, const char* newName) {
    if (result == 0 && std::getenv("KAVEL_TEST_SYNC_LOG") != nullptr) {
        char path[8192];
        if (EntryPathOf(newDir, newName, path, sizeof path)) LogCall("rename", path);
    }
    const char* prefix = std::getenv("KAVEL_TEST_KILL_AT_RENAME");
    if (result == 0 && prefix != nullptr && *prefix != '\0' && EntryStartsWith(newDir, newName, prefix)) {
        ::raise(SIGKILL);
    }
    return result;
}

void KillIfRemoving(int dirFd, const char* name) {
    static std::atomic<long> removals{0};
    const char* prefix = std::getenv("KAVEL_TEST_KILL_AT_UNLINK");
    if (prefix == nullptr || *prefix == '\0' || !EntryStartsWith(dirFd, name, prefix)) return;
    const char* count = std::getenv("KAVEL_TEST_KILL_AT_UNLINK_COUNT");
    if (count == nullptr || *count == '\0' || ++removals == std::strtol(count, nullptr, 10)) ::raise(SIGKILL);
}

int Fail(int error) {
    errno = error;
    return -1;
}

// Whether path is one pattern matches, a '*' in it standing for any run of characters but '/'.
bool Matches(const char* pattern, const char* path) {
    if (*pattern == '\0') return *path == '\0';
    if (*pattern == '*') {
        for (const char* rest = path;; ++rest) {
            if (Matches(pattern + 1, rest)) return true;
            if (*rest == '\0' || *rest == '/') return false;
        }
    }
    return *pattern == *path && Matches(pattern + 1, path + 1);
}

// Whether fd's path is one KAVEL_TEST_FAIL_FLUSH_OF matches (see the top).
bool FlushRefused(int fd) {
    const char* refused = std::getenv("KAVEL_TEST_FAIL_FLUSH_OF");
    if (refused == nullptr || *refused == '\0') return false;
    char path[4096];
    return PathOf(fd, path, sizeof path) && Matches(refused, path);
}

// A flush the fault fails: logged as failed (KAVEL_TEST_FLUSH_LOG), errno EIO.
int FailFlush(int fd) {
    LogFlushEventOf("failed", fd);
    return Fail(EIO);
}

// Logs the outcome of a flush of fd; returns result.
int AfterFlush(const char* call, int fd, int result) {
    if (result == 0) LogFdCall(call, fd);
    LogFlushEventOf(result == 0 ? "flushed" : "failed", fd);
    return result;
}

// Counts a successful creating call (result >= 0) and ends the process at the one
// KAVEL_TEST_KILL_AT_CREATE names; returns result.
long AfterCreate(long result) {
    static std::atomic<long> created{0};
    const char* limit = std::getenv("KAVEL_TEST_KILL_AT_CREATE");
    if (result < 0 || limit == nullptr || *limit == '\0') return result;
    if (++created == std::strtol(limit, nullptr, 10)) ::raise(SIGKILL);
    return result;
}

// Sends KAVEL_TEST_SIGNAL at the first file made under a path containing
// KAVEL_TEST_SIGNAL_AT_CREATE (see the top).
void SignalIfCreating(long result, int dir, const char* path) {
    static std::atomic<bool> sent{false};
    const char* text = std::getenv("KAVEL_TEST_SIGNAL_AT_CREATE");
    const char* number = std::getenv("KAVEL_TEST_SIGNAL");
    if (result < 0 || text == nullptr || *text == '\0' || number == nullptr || sent.load()) return;
    char full[8192];
    if (path[0] == '/' || dir == AT_FDCWD) {
        std::snprintf(full, sizeof full, "%s", path);
    } else {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        const ssize_t length = ::readlink(link, full, 4095);
        if (length <= 0) return;
        std::snprintf(full + length, sizeof full - static_cast<std::size_t>(length), "/%s", path);
    }
    if (std::strstr(full, text) == nullptr || sent.exchange(true)) return;
    ::raise(static_cast<int>(std::strtol(number, nullptr, 10)));
}

// Appends to the file open at fd the first time a copy reads from a file under
// KAVEL_TEST_GROW_WHILE_COPYING.
void GrowIfCopying(int fd) {
    static std::atomic<bool> done{false};
    const char* grow = std::getenv("KAVEL_TEST_GROW_WHILE_COPYING");
    const char* add = std::getenv("KAVEL_TEST_ADD_WHILE_COPYING");
    const char* prefix = grow != nullptr && *grow != '\0' ? grow : add;
    if (prefix == nullptr || *prefix == '\0' || done.load() || !PathStartsWith(fd, prefix)) return;
    if (done.exchange(true)) return;
    char path[4096];
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, path, sizeof path - 32);
    if (length <= 0) return;
    path[length] = '\0';
    if (prefix == add) {
        char* slash = std::strrchr(path, '/');
        if (slash == nullptr) return;
        std::snprintf(slash + 1, 32, "added-while-copying");
    }
    const long out = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) return;
    (void)::syscall(SYS_write, out, "grown", 5);
    (void)::syscall(SYS_close, out);
}

// Whether the entry name in the folder dir is the file KAVEL_TEST_EMFILE_AT_OPEN names.
bool OpensRefusedFile(int dir, const char* name) {
    const char* refused = std::getenv("KAVEL_TEST_EMFILE_AT_OPEN");
    if (refused == nullptr || *refused == '\0') return false;
    char path[8192];
    return EntryPathOf(dir, name, path, sizeof path) && std::strcmp(path, refused) == 0;
}

// Swaps the folder just opened (name in the folder dir, the open's result) for a link, at the open
// KAVEL_TEST_SWAP_AT_OPEN and KAVEL_TEST_SWAP_AT_OPEN_COUNT name (see the top).
void SwapIfOpened(long result, int dir, const char* name) {
    const char* pattern = std::getenv("KAVEL_TEST_SWAP_AT_OPEN");
    const char* target = std::getenv("KAVEL_TEST_SWAP_LINK_TO");
    if (result < 0 || pattern == nullptr || *pattern == '\0' || target == nullptr || *target == '\0') return;
    char path[8192];
    if (!EntryPathOf(dir, name, path, sizeof path - 16)) return;
    // A folder opened as "." below itself, or with a '/' at its end, is that folder.
    for (std::size_t length = std::strlen(path); length > 1;) {
        if (path[length - 1] == '/') {
            path[--length] = '\0';
        } else if (length > 2 && path[length - 1] == '.' && path[length - 2] == '/') {
            length -= 2;
            path[length] = '\0';
        } else {
            break;
        }
    }
    if (::fnmatch(pattern, path, FNM_PATHNAME) != 0) return;
    struct stat status {};
    if (::syscall(SYS_newfstatat, AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) return;
    static std::atomic<long> opens{0};
    const char* count = std::getenv("KAVEL_TEST_SWAP_AT_OPEN_COUNT");
    const long nth = count != nullptr && *count != '\0' ? std::strtol(count, nullptr, 10) : 1;
    if (++opens != nth) return;
    char aside[8192];
    const char* away = std::getenv("KAVEL_TEST_SWAP_MOVES_AWAY");
    if (away != nullptr && *away != '\0') {
        std::snprintf(aside, sizeof aside, "%s", target);
    } else {
        std::snprintf(aside, sizeof aside, "%s.swapped", path);
    }
    const int saved = errno;
    if (::syscall(SYS_renameat2, AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0 &&
        ::syscall(SYS_symlinkat, target, AT_FDCWD, path) == 0) {
        LogCall("swap", path);
    }
    errno = saved;
}

// caller: where the call returns to.
int OpenAt(int dir, const char* path, int flags, mode_t mode, const void* caller) {
    if ((!FromRuntime(caller) && Faulted(kOpenFault)) || OpensRefusedFile(dir, path)) return Fail(EMFILE);
    const char* full = std::getenv("KAVEL_TEST_FULL_AT_CREATE");
    if ((flags & O_CREAT) != 0 && full != nullptr && *full != '\0' && EntryStartsWith(dir, path, full)) {
        return Fail(ENOSPC);
    }
    struct stat before {};
    const bool made = (flags & O_CREAT) != 0 && FlushLogged() &&
                      ::syscall(SYS_newfstatat, dir, path, &before, AT_SYMLINK_NOFOLLOW) != 0;
    const long fd = ::syscall(SYS_openat, dir, path, flags, mode);
    if (made && fd >= 0) LogEntryEvent("made", dir, path);
    if ((flags & O_CREAT) != 0) SignalIfCreating(fd, dir, path);
    SwapIfOpened(fd, dir, path);
    return static_cast<int>((flags & O_CREAT) != 0 ? AfterCutCall(kCutCreate, AfterCreate(fd)) : fd);
}

// The least size an allocation fails at (KAVEL_TEST_FAIL_ALLOC_FROM), none until the shim's
// constructor has read it: what allocates before (the loader, a sanitizer's start) may do so before
// the environment can be read, and must not keep a setting read too early.
std::size_t g_failAllocFrom = SIZE_MAX;

__attribute__((constructor(101))) void ReadFailAllocSetting() {
    const char* text = std::getenv("KAVEL_TEST_FAIL_ALLOC_FROM");
    const std::size_t value = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    if (value != 0) g_failAllocFrom = value;
}

std::size_t FailAllocFrom() { return g_failAllocFrom; }

bool FailsAlloc(std::size_t size) {
    if (size < FailAllocFrom()) return false;
    errno = ENOMEM;
    return true;
}


} // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
// A program built with ThreadSanitizer or AddressSanitizer brings that sanitizer's allocator, whose
// free (and every other call the shim does not stand in for) takes back what the wrappers below
// hand out: they must get their blocks from it, not from the C library's. Weak: null in a program
// without a sanitizer.
void* __interceptor_malloc(std::size_t size) __attribute__((weak));
void* __interceptor_calloc(std::size_t count, std::size_t size) __attribute__((weak));
void* __interceptor_realloc(void* block, std::size_t size) __attribute__((weak));
void* __interceptor_memalign(std::size_t alignment, std::size_t size) __attribute__((weak));
}

namespace {

// The allocator behind the wrappers: the sanitizer's where the program has one, else the C library's.
void* NextMalloc(std::size_t size) {
    return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}
void* NextCalloc(std::size_t count, std::size_t size) {
    return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}
void* NextRealloc(void* block, std::size_t size) {
    return __interceptor_realloc != nullptr ? __interceptor_realloc(block, size) : __libc_realloc(block, size);
}
void* NextMemalign(std::size_t alignment, std::size_t size) {
    return __interceptor_memalign != nullptr ? __interceptor_memalign(alignment, size)
                                             : __libc_memalign(alignment, size);
}

} // namespace

extern "C" {

void* malloc(std::size_t size) { return FailsAlloc(size) || FaultedAlloc() ? nullptr : NextMalloc(size); }

void* calloc(std::size_t count, std::size_t size) {
    return (count != 0 && FailsAlloc(count * size)) || FaultedAlloc() ? nullptr : NextCalloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    return FailsAlloc(size) || FaultedAlloc() ? nullptr : NextRealloc(block, size);
}

void* reallocarray(void* block, std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, bytes);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return FailsAlloc(size) || FaultedAlloc() ? nullptr : NextMemalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    return FailsAlloc(size) || FaultedAlloc() ? nullptr : NextMemalign(alignment, size);
}

void* valloc(std::size_t size) { return memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    if (FailsAlloc(size) || FaultedAlloc()) return ENOMEM;
    void* block = NextMemalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *result = block;
    return 0;
}

} // extern "C"

// operator new and delete, as the C++ library's own: blocks from the wrappers above, so that every
// allocation is counted and failed as one. The C++ library's take theirs from malloc, but a
// sanitizer's operator new goes to its allocator directly, past the wrappers.
namespace {

void* NewBlock(std::size_t size, std::size_t alignment) {
    if (size == 0) size = 1;
    for (;;) {
        void* block = alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? malloc(size) : memalign(alignment, size);
        if (block != nullptr) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* NewBlockOrNull(std::size_t size, std::size_t alignment) noexcept {
    try {
        return NewBlock(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

void* operator new(std::size_t size) { return NewBlock(size, 0); }
void* operator new[](std::size_t size) { return NewBlock(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return NewBlock(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return NewBlock(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return NewBlockOrNull(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return NewBlockOrNull(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return NewBlockOrNull(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return NewBlockOrNull(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }

extern "C" {

// Stands in for the C library's, to count allocations from the program's main on.
int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtldFini)(),
                      void* stackEnd) {
    using Start = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);
    t_inShim = true;
    const Start next = reinterpret_cast<Start>(::dlsym(RTLD_NEXT, "__libc_start_main"));
    t_inShim = false;
    g_main = main;
    return next(CountingMain, argc, argv, init, fini, rtldFini, stackEnd);
}

int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags) {
    if (Faulted(kRenameFault)) return Fail(EIO);
    if ((flags & RENAME_NOREPLACE) != 0 && Refuses("noreplace")) return Fail(EINVAL);
    const int result =
        static_cast<int>(AfterCutCall(kCutRename, ::syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, flags)));
    if (result == 0) LogEntryEvent("moved", oldDir, oldPath, newDir, newPath);
    return AfterRename(result, newDir, newPath);
}

int renameat(int oldDir, const char* oldPath, int newDir, const char* newPath) {
    return renameat2(oldDir, oldPath, newDir, newPath, 0);
}

int rename(const char* oldPath, const char* newPath) { return renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, 0); }

int linkat(int oldDir, const char* oldPath, int newDir, const char* newPath, int flags) {
    if (Refuses("hardlinks")) return Fail(EPERM);
    const int result = static_cast<int>(::syscall(SYS_linkat, oldDir, oldPath, newDir, newPath, flags));
    if (result == 0) LogEntryEvent("moved", oldDir, oldPath, newDir, newPath);
    return result;
}

int link(const char* oldPath, const char* newPath) { return linkat(AT_FDCWD, oldPath, AT_FDCWD, newPath, 0); }

int symlinkat(const char* target, int newDir, const char* linkPath) {
    if (Refuses("symlinks")) return Fail(ENOSYS);
    return static_cast<int>(::syscall(SYS_symlinkat, target, newDir, linkPath));
}

int symlink(const char* target, const char* linkPath) { return symlinkat(target, AT_FDCWD, linkPath); }

int mkdirat(int dir, const char* path, mode_t mode) {
    const long result = ::syscall(SYS_mkdirat, dir, path, mode);
    if (result == 0) LogEntryEvent("made", dir, path);
    return static_cast<int>(AfterCutCall(kCutCreate, AfterCreate(result)));
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(dir, path, flags, mode, __builtin_return_address(0));
}

int openat64(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(dir, path, flags, mode, __builtin_return_address(0));
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(AT_FDCWD, path, flags, mode, __builtin_return_address(0));
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    KAVEL_OPEN_MODE(flags, mode);
    return OpenAt(AT_FDCWD, path, flags, mode, __builtin_return_address(0));
}

// The C library opens the folder of an opendir with a call of its own, past the wrappers above.
DIR* opendir(const char* path) {
    using OpenDir = DIR* (*)(const char*);
    static std::atomic<OpenDir> next{nullptr};
    OpenDir real = next.load();
    if (real == nullptr) {
        t_inShim = true;
        real = reinterpret_cast<OpenDir>(::dlsym(RTLD_NEXT, "opendir"));
        t_inShim = false;
        next.store(real);
    }
    DIR* dir = real(path);
    SwapIfOpened(dir != nullptr ? 0 : -1, AT_FDCWD, path);
    return dir;
}

int unlinkat(int dirFd, const char* path, int flags) {
    KillIfRemoving(dirFd, path);
    const char* kept = std::getenv("KAVEL_TEST_FAIL_REMOVE_AT");
    if (kept != nullptr && *kept != '\0') {
        char entry[8192];
        if (EntryPathOf(dirFd, path, entry, sizeof entry) && Matches(kept, entry)) return Fail(EACCES);
    }
    char removed[8192];
    const bool named = FlushLogged() && EntryPathOf(dirFd, path, removed, sizeof removed);
    const int result = static_cast<int>(AfterCutCall(kCutUnlink, ::syscall(SYS_unlinkat, dirFd, path, flags)));
    if (result == 0 && named) LogFlushEvent("removed", removed);
    return result;
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

int fchmod(int fd, mode_t mode) {
    if (Refuses("modes")) return Fail(EPERM);
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

int futimens(int fd, const struct timespec times[2]) {
    if (Refuses("times")) return Fail(EPERM);
    return static_cast<int>(::syscall(SYS_utimensat, fd, nullptr, times, 0));
}

ssize_t read(int fd, void* buffer, size_t size) {
    GrowIfCopying(fd);
    return static_cast<ssize_t>(::syscall(SYS_read, fd, buffer, size));
}

ssize_t write(int fd, const void* buffer, size_t size) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_write, fd, buffer, size))));
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_pwrite64, fd, buffer, size, offset))));
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_pwrite64, fd, buffer, size, offset))));
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_writev, fd, vector, count))));
}

ssize_t pwritev(int fd, const struct iovec* vector, int count, off_t offset) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_pwritev, fd, vector, count, offset, 0))));
}

ssize_t pwritev64(int fd, const struct iovec* vector, int count, off64_t offset) {
    if (FaultedWrite(fd)) return -1;
    return static_cast<ssize_t>(AfterChange(fd, AfterWrite(fd, ::syscall(SYS_pwritev, fd, vector, count, offset, 0))));
}

static ssize_t CopyFileRange(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size, unsigned int flags) {
    if (FaultedWrite(out)) return -1;
    GrowIfCopying(in);
    const char* shortAt = std::getenv("KAVEL_TEST_COPY_RANGE_SHORT");
    if (shortAt == nullptr || *shortAt == '\0' || inOffset != nullptr || outOffset != nullptr) {
        return static_cast<ssize_t>(::syscall(SYS_copy_file_range, in, inOffset, out, outOffset, size, flags));
    }
    static std::atomic<long> calls{0};
    if (++calls == std::strtol(shortAt, nullptr, 10)) return 0;
    char chunk[64 * 1024];
    const long read = ::syscall(SYS_read, in, chunk, size < sizeof chunk ? size : sizeof chunk);
    if (read <= 0) return static_cast<ssize_t>(read);
    for (long written = 0; written < read;) {
        const long n = ::syscall(SYS_write, out, chunk + written, read - written);
        if (n < 0) return -1;
        written += n;
    }
    return static_cast<ssize_t>(read);
}

ssize_t copy_file_range(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size, unsigned int flags) {
    return static_cast<ssize_t>(AfterChange(out, AfterWrite(out, CopyFileRange(in, inOffset, out, outOffset, size, flags))));
}

int ftruncate(int fd, off_t length) { return static_cast<int>(AfterChange(fd, ::syscall(SYS_ftruncate, fd, length))); }

int ftruncate64(int fd, off64_t length) {
    return static_cast<int>(AfterChange(fd, ::syscall(SYS_ftruncate, fd, length)));
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    return static_cast<int>(AfterChange(fd, ::syscall(SYS_fallocate, fd, mode, offset, length)));
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    return static_cast<int>(AfterChange(fd, ::syscall(SYS_fallocate, fd, mode, offset, length)));
}

static void KillIfFlushing(int fd) {
    const char* prefix = std::getenv("KAVEL_TEST_KILL_AT_FSYNC");
    if (prefix != nullptr && *prefix != '\0' && PathStartsWith(fd, prefix)) ::raise(SIGKILL);
}

int fsync(int fd) {
    KillIfFlushing(fd);
    if (Faulted(kFsyncFault) || FlushRefused(fd)) return FailFlush(fd);
    return AfterFlush("fsync", fd, static_cast<int>(AfterCutCall(kCutFsync, ::syscall(SYS_fsync, fd))));
}

int fdatasync(int fd) {
    KillIfFlushing(fd);
    if (Faulted(kFsyncFault) || FlushRefused(fd)) return FailFlush(fd);
    return AfterFlush("fdatasync", fd, static_cast<int>(AfterCutCall(kCutFsync, ::syscall(SYS_fdatasync, fd))));
}

int syncfs(int fd) {
    if (Faulted(kFsyncFault) || FlushRefused(fd)) return FailFlush(fd);
    return AfterFlush("syncfs", fd, static_cast<int>(::syscall(SYS_syncfs, fd)));
}

// Stands in for the C library's, to count the files openat2 makes (KAVEL_TEST_CUT_AT's "create");
// every call goes to the kernel as it came, the shim's own too.
long syscall(long number, ...) {
    long argument[6];
    KAVEL_SYSCALL_ARGUMENTS(number, argument);
    using Syscall = long (*)(long, ...);
    static std::atomic<Syscall> next{nullptr};
    Syscall call = next.load();
    if (call == nullptr) {
        const bool wasInShim = t_inShim;
        t_inShim = true;
        call = reinterpret_cast<Syscall>(::dlsym(RTLD_NEXT, "syscall"));
        t_inShim = wasInShim;
        next.store(call);
    }
    const long result = call(number, argument[0], argument[1], argument[2], argument[3], argument[4], argument[5]);
    if (number == SYS_openat2 && result >= 0) {
        const auto* how = reinterpret_cast<const open_how*>(argument[2]);
        if ((how->flags & O_CREAT) != 0) {
            LogEntryEvent("made", static_cast<int>(argument[0]), reinterpret_cast<const char*>(argument[1]));
            AfterCutCall(kCutCreate, result);
        }
        SwapIfOpened(result, static_cast<int>(argument[0]), reinterpret_cast<const char*>(argument[1]));
    }
    return result;
}


} // extern "C"

namespace {

struct ThreadRoutine {
    void* (*start)(void*);
    void* argument;
};

// A new thread's start routine: from here on its allocations are the program's.
void* RunThreadRoutine(void* block) {
    const ThreadRoutine routine = *static_cast<ThreadRoutine*>(block);
    std::free(block);
    t_inProgram = true;
    return routine.start(routine.argument);
}

// The C library's definition of name (the next after the shim's), looked up once into slot.
template <typename Function>
Function NextDefinition(std::atomic<Function>& slot, const char* name) {
    Function found = slot.load();
    if (found == nullptr) {
        t_inShim = true;
        found = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
        t_inShim = false;
        slot.store(found);
    }
    return found;
}

} // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static std::atomic<Create> next{nullptr};
    const Create create = NextDefinition(next, "pthread_create");
    if (Faulted(kThreadFault)) return EAGAIN;
    // The start routine and its argument, handed to the new thread (which frees the block); not an
    // allocation of the program's.
    auto* routine = static_cast<ThreadRoutine*>(NextMalloc(sizeof(ThreadRoutine)));
    if (routine == nullptr) return EAGAIN;
    *routine = {start, argument};
    const int result = create(thread, attributes, RunThreadRoutine, routine);
    if (result != 0) std::free(routine);
    return result;
}

// A new process. (vfork is left alone: a wrapper's frame would be the child's and the parent's.)
pid_t fork() {
    using Fork = pid_t (*)();
    static std::atomic<Fork> next{nullptr};
    const Fork real = NextDefinition(next, "fork");
    if (Faulted(kProcessFault)) {
        errno = EAGAIN;
        return -1;
    }
    return real();
}

// A new process or thread through the C library's clone; the C library's own threads do not come
// here. Only a new process (no CLONE_THREAD) is counted.
int clone(int (*function)(void*), void* stack, int flags, void* argument, ...) {
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static std::atomic<Clone> next{nullptr};
    const Clone real = NextDefinition(next, "clone");
    va_list rest;
    va_start(rest, argument);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    if ((flags & CLONE_THREAD) == 0 && Faulted(kProcessFault)) {
        errno = EAGAIN;
        return -1;
    }
    return real(function, stack, flags, argument, parentTid, tls, childTid);
}

} // extern "C"
