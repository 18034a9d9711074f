// The program's main, its threads and its child processes, for the refusal shim (see
// FsRefusalShim.h): allocations are counted from main on, and from a thread's start routine on; a
// thread or process start fails where KAVEL_TEST_FAULT's "thread" or "process" says so.
#include "tests/shim/FsRefusalShim.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace kavel::refusal_shim {

namespace {

// The program's main, called by the wrapper __libc_start_main hands the C library instead.
using MainFunction = int (*)(int, char**, char**);
MainFunction g_main = nullptr;

int CountingMain(int argc, char** argv, char** environment) {
    g_countAllocations.store(true);
    t_inProgram = true;
    return g_main(argc, argv, environment);
}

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

} // namespace

} // namespace kavel::refusal_shim

using namespace kavel::refusal_shim;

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
