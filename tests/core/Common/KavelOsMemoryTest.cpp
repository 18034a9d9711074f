// The one rule by which pools whose workers hold large buffers fit the memory budget.
#include "core/Common/KavelOsMemory.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kavel {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

struct CapCase {
    int wanted;
    std::int64_t bytesPerWorker;
    std::int64_t available;
    int expected;
};

TEST(KavelOsMemoryTest, CapsWorkersToHalfTheAvailableMemory) {
    const CapCase cases[] = {
        {8, 64 * kMiB, 256 * kMiB, 2},        // 128 MiB for the workers
        {8, 112 * kMiB, 256 * kMiB, 1},
        {8, 24 * kMiB, 256 * kMiB, 5},
        {8, 64 * kMiB, 64 * kMiB, 1},         // never below one worker
        {8, 64 * kMiB, 1, 1},                 // a cgroup used up
        {8, 24 * kMiB, 64LL * 1024 * kMiB, 8},  // the budget holds all that are wanted
        {8, 64 * kMiB, 0, 8},                 // the memory could not be read
        {0, 64 * kMiB, 256 * kMiB, 1},
        {-3, 64 * kMiB, 0, 1},
        {8, 0, 256 * kMiB, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KavelOsMemory::CapWorkersToBudget(c.wanted, c.bytesPerWorker, c.available), c.expected)
            << c.wanted << " workers of " << c.bytesPerWorker << " bytes in " << c.available;
    }
}

TEST(KavelOsMemoryTest, CapsWorkersToWhatThisProcessMayTake) {
    const std::int64_t available = KavelOsMemory::TryGetAvailableMemoryBytesBestEffort();
    ASSERT_GT(available, 0);
    // About 4 (the figure moves a little between two readings).
    const int workers = KavelOsMemory::CapWorkersToBudget(1000, available / 8);
    EXPECT_GE(workers, 3);
    EXPECT_LE(workers, 5);
}

} // namespace
} // namespace kavel
