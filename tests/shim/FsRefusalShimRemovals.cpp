// Removals, for the refusal shim (see FsRefusalShim.h): the kill before a removal
// (KAVEL_TEST_KILL_AT_UNLINK), the removal refused (KAVEL_TEST_FAIL_REMOVE_AT) and the power cut
// at a removal.
#include "tests/shim/FsRefusalShim.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavel::refusal_shim {

namespace {

// Ends the process when it is about to remove the entry name in the folder dirFd, at the removal
// KAVEL_TEST_KILL_AT_UNLINK and KAVEL_TEST_KILL_AT_UNLINK_COUNT name.
void KillIfRemoving(int dirFd, const char* name) {
    static std::atomic<long> removals{0};
    const char* prefix = std::getenv("KAVEL_TEST_KILL_AT_UNLINK");
    if (prefix == nullptr || *prefix == '\0' || !EntryStartsWith(dirFd, name, prefix)) return;
    const char* count = std::getenv("KAVEL_TEST_KILL_AT_UNLINK_COUNT");
    if (count == nullptr || *count == '\0' || ++removals == std::strtol(count, nullptr, 10)) ::raise(SIGKILL);
}

} // namespace

} // namespace kavel::refusal_shim

using namespace kavel::refusal_shim;

extern "C" {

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

} // extern "C"
