#pragma once
// The available memory, at best effort; sizes the in-memory parts of save, restore and diff before
// they spill to disk, and the worker pools of every command. Thread-safe.

#include <cstdint>
#include <optional>

namespace kavel {

class KavelOsMemory {
public:
    // What this process may still take in bytes: the host's MemAvailable, or less where a memory
    // cgroup or the address-space limit (`ulimit -v`, less what the process has mapped) leaves
    // less; 0 when it cannot be read. Never throws.
    static std::int64_t TryGetAvailableMemoryBytesBestEffort() noexcept;

    // The share of the available memory that the buffers of a pool's workers may take together:
    // the rest stays for what does not grow with the workers (database caches, the in-memory sets
    // that spill at a share of the same figure, the page cache of the files being read).
    static constexpr std::int64_t kWorkerBudgetDivisor = 2;
    // What a worker that holds no large buffer takes: the stack it touches, its share of the
    // allocator's free lists, a database statement or a few ids in flight.
    static constexpr std::int64_t kLightWorkerBytes = 1024 * 1024;

    // The workers a pool starts when each holds up to bytesPerWorker: wanted, lowered so that the
    // workers fit the available memory's worker share, never below 1. Under an address-space limit
    // each worker also counts the stack its thread reserves. wanted (at least 1) when the available
    // memory cannot be read. Every pool asks this. Never throws.
    static int CapWorkersToBudget(int wanted, std::int64_t bytesPerWorker) noexcept;
    // The same rule for a given available memory (0: unknown) and per-worker figure.
    static int CapWorkersToBudget(int wanted, std::int64_t bytesPerWorker, std::int64_t availableBytes) noexcept;

    // What a run keeps of the address space beside the stacks of its threads: the most that the work
    // of one thread holds (a save worker's chunks in flight, eight of the largest size), which runs
    // on a thread the run has already where no other can start. Without it, a thread granted its
    // stack at a limit just large enough for that stack left the run too little for its buffers:
    // the run failed at that limit and passed at a smaller one.
    static constexpr std::int64_t kThreadStartReserveBytes = 64LL * 1024 * 1024;
    // Whether a new thread may take its stack: always without an address-space limit; under one,
    // where the space left holds the stack and kThreadStartReserveBytes after it. Every thread start
    // asks this (WorkerThreads.h): one refused goes on as a start the system refuses does. Never
    // throws.
    static bool ThreadStackFits() noexcept;
    // The same rule for a given address space left (nothing: no limit) and stack size.
    static bool ThreadStackFits(std::optional<std::int64_t> addressSpaceLeft, std::int64_t stackBytes) noexcept;

    // Below this much available memory at the start, freed large buffers go back to the system at
    // once instead of staying in the allocator's free lists (see posix::ReturnFreedBlocksAbove).
    static constexpr std::int64_t kTightMemoryBytes = 1024LL * 1024 * 1024;
    // The size from which a buffer counts as large there.
    static constexpr std::int64_t kLargeBlockBytes = 1024 * 1024;

    // Fits the allocator to the limits the program starts under: under an address-space limit it
    // keeps the allocator from reserving a large block of it for each thread (see
    // posix::BoundAllocatorArenasToAddressSpace); with little memory available (a small memory
    // cgroup, `ulimit -v`) the chunk buffers that workers free go back to the system. Called once
    // at the start of the program, before any other thread. Never throws.
    static void FitAllocatorToMemoryLimits() noexcept;
};

} // namespace kavel
