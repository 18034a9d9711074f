#pragma once
// What the files of the refusal shim (tests/shim/FsRefusalShim*.cpp) share: the settings read from
// the environment, the counted faults and power cuts, the paths of descriptors and entries, and the
// logs. Each of those files includes this header first, before any other.
//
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
// KAVEL_TEST_EMFILE_AT_OPEN, a path: opening that file (open, openat, and openat2 through syscall;
// the path as given, or the folder's path and the name) fails with EMFILE, as where the descriptors
// ran out at that open.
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
// open with O_CREAT that made the file, mkdir, mkdirat), "moved <old path> <new path>" for a rename
// or a hard link (rename, renameat, renameat2, link, linkat: the bytes then stand under the new name)
// and "removed <path>" for a removal (unlink, unlinkat, rmdir).
// KAVEL_TEST_FAULT, "<kind>:<N>" or "<kind>:<N>+": the N-th call of that kind made by the process
// fails, once, or (with "+") that call and every later one, as a limit that has been reached does.
// Kinds:
//   thread     pthread_create fails with EAGAIN (a process-count limit: a pids cgroup, RLIMIT_NPROC);
//   malloc     malloc, calloc, realloc, reallocarray and the aligned allocators (and so operator new)
//              fail with ENOMEM (memory that ran out); counted from the program's main on, and in
//              every other thread from its start routine on, so the loader's, the C library's and a
//              sanitizer's start of the process or of a thread get what they ask for;
//   open       open, openat, their 64 forms and openat2 through syscall fail with EMFILE (a full
//              descriptor table);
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
//
// The files, by the calls they stand in for: FsRefusalShimState.cpp (the settings, the faults and
// cuts, paths), FsRefusalShimLog.cpp (the sync and flush logs), FsRefusalShimOpens.cpp (opens and
// folders made), FsRefusalShimLinks.cpp (renames, links and the refusals of KAVEL_TEST_FS_REFUSE),
// FsRefusalShimRemovals.cpp, FsRefusalShimWrites.cpp (reads, writes and lengths),
// FsRefusalShimFlushes.cpp, FsRefusalShimSyscall.cpp (syscall), FsRefusalShimAllocations.cpp
// (the allocators, operator new and delete) and FsRefusalShimProcesses.cpp (main, threads and
// processes).

// The wrappers of the shim stand in for the C library's own under their own names: no fortified
// inline versions of them, and open is not renamed open64.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <atomic>
#include <cstddef>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

// A sanitizer's allocator: present (not null) only in a program built with a sanitizer. Declared
// before the hidden part below, so that the program's definition is found.
extern "C" void* __interceptor_malloc(std::size_t size) __attribute__((weak));

// Shared between the files of the shim only: none of it is exported, so that the program's own
// names are not taken and the calls between the files go straight to the shim's code.
#pragma GCC visibility push(hidden)

namespace kavel::refusal_shim {

// The counted faults (KAVEL_TEST_FAULT). Every counted call passes through Faulted.
enum FaultKind { kThreadFault, kMallocFault, kOpenFault, kWriteFault, kFsyncFault, kRenameFault, kProcessFault, kFaultKinds };

// Counts one call of kind; true when it is to fail.
bool Faulted(FaultKind kind);

// Allocations are counted once the program's main runs (see __libc_start_main).
extern std::atomic<bool> g_countAllocations;
// Set while the shim itself calls into the C library (dlsym, the counts' file): its allocations are
// neither counted nor failed.
extern __attribute__((tls_model("initial-exec"))) thread_local bool t_inShim;
// Set once the thread runs the program's own code: the main thread from main on, every other from
// its start routine on (see pthread_create). What runs a new thread before that (a sanitizer's
// runtime reads the thread's attributes there, with an allocation it cannot do without) gets what it
// asks for.
extern __attribute__((tls_model("initial-exec"))) thread_local bool t_inProgram;

// Whether a call returns to the sanitizer's runtime.
bool FromRuntime(const void* caller);

// The C library's definition of name (the next after the shim's), looked up once into slot, with
// t_inShim set meanwhile.
template <typename Function>
Function NextDefinition(std::atomic<Function>& slot, const char* name) {
    Function found = slot.load();
    if (found == nullptr) {
        const bool wasInShim = t_inShim;
        t_inShim = true;
        found = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
        t_inShim = wasInShim;
        slot.store(found);
    }
    return found;
}

// The power cut (KAVEL_TEST_CUT_AT, KAVEL_TEST_CUT_MOUNT).
enum CutKind { kCutRename, kCutFsync, kCutWrite, kCutCreate, kCutUnlink, kCutKinds };

// Counts one successful call of kind (result >= 0) and, at the one KAVEL_TEST_CUT_AT names, shuts
// the file system at KAVEL_TEST_CUT_MOUNT down and ends the process; returns result.
long AfterCutCall(CutKind kind, long result);

// Sets errno to error; returns -1.
int Fail(int error);

// Whether path is one pattern matches, a '*' in it standing for any run of characters but '/'.
bool Matches(const char* pattern, const char* path);

// fd's path as /proc/self/fd tells it, in path (size bytes); false when it cannot be read.
bool PathOf(int fd, char* path, std::size_t size);
// Whether fd's path starts with prefix.
bool PathStartsWith(int fd, const char* prefix);
// The path of the entry name in the folder dirFd, in path (size bytes).
bool EntryPathOf(int dirFd, const char* name, char* path, std::size_t size);
// Whether the entry name in the folder dirFd has a path that starts with prefix.
bool EntryStartsWith(int dirFd, const char* name, const char* prefix);

// Appends "<call> <path>" to the file KAVEL_TEST_SYNC_LOG names (one write, so lines of threads do
// not mix), when it names one.
void LogCall(const char* call, const char* path);
// LogCall for the file or folder open at fd.
void LogFdCall(const char* call, int fd);
// Appends "<what>\t<path>[\t<second>]" to the file KAVEL_TEST_FLUSH_LOG names, when it names one.
void LogFlushEvent(const char* what, const char* path, const char* second = nullptr);
// Whether KAVEL_TEST_SYNC_LOG names a file.
bool SyncLogged();
// Whether KAVEL_TEST_FLUSH_LOG names a file.
bool FlushLogged();
// LogFlushEvent for the file or folder open at fd.
void LogFlushEventOf(const char* what, int fd);
// LogFlushEvent for the entry name in the folder dirFd.
void LogEntryEvent(const char* what, int dirFd, const char* name, int otherDir = AT_FDCWD,
                   const char* otherName = nullptr);

// The refusals of an open (open, openat, openat2) of path in the folder dir with flags, before it
// goes to the kernel: KAVEL_TEST_FAULT's "open" (not counted for a call from the sanitizer's runtime;
// caller: where the call returns to) and KAVEL_TEST_EMFILE_AT_OPEN fail it with EMFILE,
// KAVEL_TEST_FULL_AT_CREATE one with O_CREAT with ENOSPC. -1 (errno set) when it is refused, else 0.
int RefusedOpen(int dir, const char* path, int flags, const void* caller);
// Whether that open, asked before it is made, is to be logged as a file made: O_CREAT, no entry
// there yet, and KAVEL_TEST_FLUSH_LOG set.
bool MakesEntry(int dir, const char* path, int flags);
// What follows that open, whose result is fd: the "made" line where made (MakesEntry), the signal at
// a file made, the folder swapped for a link, the kill and the power cut at a create; returns fd.
long AfterOpen(long fd, int dir, const char* path, int flags, bool made);

// Swaps the folder just opened (name in the folder dir, the open's result) for a link, at the open
// KAVEL_TEST_SWAP_AT_OPEN and KAVEL_TEST_SWAP_AT_OPEN_COUNT name (see above).
void SwapIfOpened(long result, int dir, const char* name);

// The allocator behind the wrappers: the sanitizer's where the program has one, else the C library's.
void* NextMalloc(std::size_t size);

} // namespace kavel::refusal_shim

#pragma GCC visibility pop
