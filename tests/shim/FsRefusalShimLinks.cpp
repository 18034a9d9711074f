// Renames and links, for the refusal shim (see FsRefusalShim.h), and the refusals of file systems
// without hard or symbolic links, permission bits or times set by a program (KAVEL_TEST_FS_REFUSE);
// the kill right after a rename (KAVEL_TEST_KILL_AT_RENAME), the counted rename fault and the power
// cut at a rename.
#include "tests/shim/FsRefusalShim.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavel::refusal_shim {

namespace {

// Whether KAVEL_TEST_FS_REFUSE lists word.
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

// Ends the process when result is that of a rename to newName in newDir (KAVEL_TEST_KILL_AT_RENAME);
// returns result.
int AfterRename(int result, int newDir, const char* newName) {
    if (result == 0 && SyncLogged()) {
        char path[8192];
        if (EntryPathOf(newDir, newName, path, sizeof path)) LogCall("rename", path);
    }
    const char* prefix = std::getenv("KAVEL_TEST_KILL_AT_RENAME");
    if (result == 0 && prefix != nullptr && *prefix != '\0' && EntryStartsWith(newDir, newName, prefix)) {
        ::raise(SIGKILL);
    }
    return result;
}

} // namespace

} // namespace kavel::refusal_shim

using namespace kavel::refusal_shim;

extern "C" {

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

int fchmod(int fd, mode_t mode) {
    if (Refuses("modes")) return Fail(EPERM);
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

int futimens(int fd, const struct timespec times[2]) {
    if (Refuses("times")) return Fail(EPERM);
    return static_cast<int>(::syscall(SYS_utimensat, fd, nullptr, times, 0));
}

} // extern "C"
