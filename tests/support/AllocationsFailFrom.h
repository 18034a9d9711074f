#pragma once
// A test program that uses this gets its own operator new, which fails (std::bad_alloc) from a
// chosen allocation on while an AllocationsFailFrom lives: running out of memory at each step of
// an operation in turn, in the program's own process. Allocations of the C library (malloc, and so
// SQLite's) are not counted.

namespace kavel::test {

// While it lives, the nth allocation through operator new from now on (n >= 1), on any thread, and
// every one after it fail.
class AllocationsFailFrom {
public:
    explicit AllocationsFailFrom(long n);
    ~AllocationsFailFrom();
    AllocationsFailFrom(const AllocationsFailFrom&) = delete;
    AllocationsFailFrom& operator=(const AllocationsFailFrom&) = delete;

    // Whether an allocation has failed since it was made.
    static bool Failed();
};

} // namespace kavel::test
