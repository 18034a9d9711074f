// The refusal shim's syscall (see FsRefusalShim.h): an openat2 meets what an open does; every other
// call, the shim's own system calls too, goes to the kernel as it came.
#include "tests/shim/FsRefusalShim.h"

#include <atomic>
#include <cstdarg>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/shim/WrapperArguments.h"

using namespace kavel::refusal_shim;

extern "C" {

// Stands in for the C library's, so that an openat2 is refused, logged and counted as open and openat
// are (see RefusedOpen and AfterOpen).
long syscall(long number, ...) {
    long argument[6];
    KAVEL_SYSCALL_ARGUMENTS(number, argument);
    using Syscall = long (*)(long, ...);
    static std::atomic<Syscall> next{nullptr};
    const Syscall call = NextDefinition(next, "syscall");
    if (number == SYS_openat2 && argument[2] != 0) {
        const int dir = static_cast<int>(argument[0]);
        const auto* path = reinterpret_cast<const char*>(argument[1]);
        const int flags = static_cast<int>(reinterpret_cast<const open_how*>(argument[2])->flags);
        if (RefusedOpen(dir, path, flags, __builtin_return_address(0)) != 0) return -1;
        const bool made = MakesEntry(dir, path, flags);
        return AfterOpen(call(number, argument[0], argument[1], argument[2], argument[3], argument[4], argument[5]), dir,
                         path, flags, made);
    }
    return call(number, argument[0], argument[1], argument[2], argument[3], argument[4], argument[5]);
}

} // extern "C"
