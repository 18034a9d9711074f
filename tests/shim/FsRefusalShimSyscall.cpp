// The refusal shim's syscall (see FsRefusalShim.h): the shim's own system calls pass through it
// too, and go to the kernel as they came.
#include "tests/shim/FsRefusalShim.h"

#include <atomic>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/shim/WrapperArguments.h"

using namespace kavel::refusal_shim;

extern "C" {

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
