#include "tests/support/AllocationsFailFrom.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// While armed (> 0), the allocation that brings it to 1 and every one after fail.
std::atomic<long> g_allocationsBeforeFailure{0};
std::atomic<bool> g_allocationFailed{false};

} // namespace

// Every block comes from malloc(), so the deletes below give it back with free(): the library's own
// would too, but a sanitizer's runtime, which stands in for those not replaced here, takes such a
// block for one that malloc() made and delete freed (and the other way round for the nothrow new
// that a temporary buffer of the library takes).
void* operator new(std::size_t size) {
    long left = g_allocationsBeforeFailure.load(std::memory_order_relaxed);
    while (left > 1 && !g_allocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) {
        g_allocationFailed.store(true);
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace kavel::test {

AllocationsFailFrom::AllocationsFailFrom(long n) {
    g_allocationFailed.store(false);
    g_allocationsBeforeFailure.store(n);
}

AllocationsFailFrom::~AllocationsFailFrom() { g_allocationsBeforeFailure.store(0); }

bool AllocationsFailFrom::Failed() { return g_allocationFailed.load(); }

} // namespace kavel::test
