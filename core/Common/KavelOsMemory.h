#pragma once
// The available physical memory, at best effort; sizes the in-memory parts of save, restore and
// diff before they spill to disk, and the worker pools whose workers hold large buffers.
// Thread-safe.

#include <cstdint>

namespace kavel {

class KavelOsMemory {
public:
    // What this process may still take in bytes (the host's MemAvailable, or less where a memory
    // cgroup leaves less); 0 when it cannot be read. Never throws.
    static std::int64_t TryGetAvailableMemoryBytesBestEffort() noexcept;

    // The share of the available memory that the buffers of a pool's workers may take together:
    // the rest stays for what does not grow with the workers (database caches, the in-memory sets
    // that spill at a share of the same figure, the page cache of the files being read).
    static constexpr std::int64_t kWorkerBudgetDivisor = 2;

    // The workers a pool starts when each holds up to bytesPerWorker: wanted, lowered so that the
    // workers' bytes fit the available memory's worker share, never below 1. wanted (at least 1)
    // when the available memory cannot be read. Every pool whose workers hold large buffers asks
    // this. Never throws.
    static int CapWorkersToBudget(int wanted, std::int64_t bytesPerWorker) noexcept;
    // The same rule for a given available memory (0: unknown).
    static int CapWorkersToBudget(int wanted, std::int64_t bytesPerWorker, std::int64_t availableBytes) noexcept;
};

} // namespace kavel
