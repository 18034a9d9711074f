/*
 * Turns the memory and address-space figures read through posix into worker counts, a yes or no
 * for a new thread's stack, and allocator settings. The overloads with fewer parameters read the
 * system and pass the figures to the ones that only calculate. A figure that cannot be read counts
 * as unknown, which neither lowers a worker count nor refuses a thread.
 */
#include "core/Common/Threads/KavelOsMemory.h"

#include <algorithm>

#include "core/Common/Posix/Posix.h"

namespace kavel {

std::int64_t KavelOsMemory::TryGetAvailableMemoryBytesBestEffort() noexcept {
    try {
        const std::int64_t bytes = posix::AvailableMemoryBytes();
        return bytes > 0 ? bytes : 0;
    } catch (...) {
        return 0;
    }
}

int KavelOsMemory::CapWorkersToBudget(int wanted, std::int64_t bytesPerWorker) noexcept {
    std::int64_t perWorker = bytesPerWorker;
    try {
        // A thread's stack is reserved address space: it counts where that space is limited.
        if (bytesPerWorker > 0 && posix::AddressSpaceLeftBytes()) perWorker += posix::ThreadStackBytes();
    } catch (...) {
        // limits unknown: a worker counts without its stack
    }
    return CapWorkersToBudget(wanted, perWorker, TryGetAvailableMemoryBytesBestEffort());
}

int KavelOsMemory::CapWorkersToBudget(int wanted, std::int64_t bytesPerWorker, std::int64_t availableBytes) noexcept {
    const int workers = std::max(wanted, 1);
    if (availableBytes <= 0 || bytesPerWorker <= 0) return workers;
    // With 1 GiB available and 100 MiB per worker, half of it fits 5 workers, so 8 wanted become
    // 5. With 100 MiB available the division gives 0, which the clamp raises to 1.
    const std::int64_t fit = availableBytes / kWorkerBudgetDivisor / bytesPerWorker;
    return static_cast<int>(std::clamp<std::int64_t>(fit, 1, workers));
}

bool KavelOsMemory::ThreadStackFits() noexcept {
    try {
        const auto left = posix::AddressSpaceLeftBytes();
        return !left || ThreadStackFits(left, posix::ThreadStackBytes());
    } catch (...) {
        return true;  // the system still decides
    }
}

bool KavelOsMemory::ThreadStackFits(std::optional<std::int64_t> addressSpaceLeft, std::int64_t stackBytes) noexcept {
    if (!addressSpaceLeft) return true;
    // Exactly the reserve left over is enough: 72 MiB left and an 8 MiB stack pass.
    return *addressSpaceLeft - std::max<std::int64_t>(stackBytes, 0) >= kThreadStartReserveBytes;
}

void KavelOsMemory::FitAllocatorToMemoryLimits() noexcept {
    posix::BoundAllocatorArenasToAddressSpace();
    const std::int64_t available = TryGetAvailableMemoryBytesBestEffort();
    // 0 means unknown, not tight, so it changes nothing here.
    if (available > 0 && available < kTightMemoryBytes) posix::ReturnFreedBlocksAbove(kLargeBlockBytes);
}

} // namespace kavel
