// The refusal shim's allocators (see FsRefusalShim.h): malloc and the others, and operator new and
// delete on them, fail where KAVEL_TEST_FAIL_ALLOC_FROM or KAVEL_TEST_FAULT's "malloc" says so, and
// hand on to the sanitizer's allocator where the program has one, else to the C library's.
#include "tests/shim/FsRefusalShim.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
// A program built with ThreadSanitizer or AddressSanitizer brings that sanitizer's allocator, whose
// free (and every other call the shim does not stand in for) takes back what the wrappers below
// hand out: they must get their blocks from it, not from the C library's. Weak: null in a program
// without a sanitizer (__interceptor_malloc: see FsRefusalShim.h).
void* __interceptor_calloc(std::size_t count, std::size_t size) __attribute__((weak));
void* __interceptor_realloc(void* block, std::size_t size) __attribute__((weak));
void* __interceptor_memalign(std::size_t alignment, std::size_t size) __attribute__((weak));
}

namespace kavel::refusal_shim {

void* NextMalloc(std::size_t size) {
    return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}

namespace {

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

// Counts one allocation; true (errno ENOMEM) when it is to fail.
bool FaultedAlloc() {
    if (t_inShim || !t_inProgram || !g_countAllocations.load(std::memory_order_relaxed)) return false;
    if (!Faulted(kMallocFault)) return false;
    errno = ENOMEM;
    return true;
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

bool FailsAlloc(std::size_t size) {
    if (size < g_failAllocFrom) return false;
    errno = ENOMEM;
    return true;
}

} // namespace

} // namespace kavel::refusal_shim

using namespace kavel::refusal_shim;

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
