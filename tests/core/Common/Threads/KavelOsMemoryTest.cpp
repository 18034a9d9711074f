// The one rule by which pools whose workers hold large buffers fit the memory budget.
#include "core/Common/Threads/KavelOsMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "tests/support/TestSupport.h"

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

// What this process has mapped (VmSize), in bytes. Read without allocating, as the code under test
// reads it: a stream's buffer could grow the heap while it is read and leave it grown after.
std::int64_t MappedBytes() {
    char text[64] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return 0;
    return std::strtoll(text, nullptr, 10) * ::sysconf(_SC_PAGESIZE);
}

using Figures = std::array<std::int64_t, 4>;

// Runs probe in a child process whose address-space limit is what it has mapped plus headroom
// bytes (a negative headroom: less than it has mapped), and gives back the figures it made.
std::optional<Figures> UnderAddressSpaceLimit(std::int64_t headroom, const std::function<Figures()>& probe) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(fds[0]);
        const std::int64_t limit = std::max<std::int64_t>(MappedBytes() + headroom, 4096);
        struct rlimit rl {static_cast<rlim_t>(limit), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
        const Figures figures = probe();
        const bool written = ::write(fds[1], figures.data(), sizeof figures) == static_cast<ssize_t>(sizeof figures);
        ::_exit(written ? 0 : 3);
    }
    ::close(fds[1]);
    Figures figures{};
    const bool read = ::read(fds[0], figures.data(), sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return figures;
}

bool HasAddressSpaceLimit() {
    struct rlimit rl {};
    return ::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY;
}

TEST(KavelOsMemoryAddressSpaceTest, AvailableMemoryIsBoundedByTheAddressSpaceLimitLessWhatIsMapped) {
    if (HasAddressSpaceLimit()) GTEST_SKIP() << "the tests run under an address-space limit";
    EXPECT_EQ(posix::AddressSpaceLeftBytes(), std::nullopt);

    const std::int64_t headroom = 512 * kMiB;
    const auto figures = UnderAddressSpaceLimit(headroom, [] {
        return Figures{posix::AddressSpaceLeftBytes().value_or(-1), posix::AvailableMemoryBytes(),
                       KavelOsMemory::TryGetAvailableMemoryBytesBestEffort(), 0};
    });
    ASSERT_TRUE(figures.has_value());
    const auto [left, available, best, unused] = *figures;
    // What the probe itself maps while it reads (a file buffer) comes off the headroom.
    EXPECT_LE(left, headroom);
    EXPECT_GT(left, headroom - 16 * kMiB);
    EXPECT_GT(available, 0);
    EXPECT_LE(available, headroom);
    EXPECT_GT(best, 0);
    EXPECT_LE(best, headroom);
}

TEST(KavelOsMemoryAddressSpaceTest, AMappedAddressSpaceLimitLeavesTheLeastToPlanWith) {
    if (HasAddressSpaceLimit()) GTEST_SKIP() << "the tests run under an address-space limit";
    if (test::kSanitizerBuild) GTEST_SKIP() << "a sanitizer's runtime cannot allocate in an address space used up";
    const auto figures = UnderAddressSpaceLimit(-64 * kMiB, [] {
        return Figures{posix::AddressSpaceLeftBytes().value_or(-1), posix::AvailableMemoryBytes(),
                       KavelOsMemory::CapWorkersToBudget(16, KavelOsMemory::kLightWorkerBytes), 0};
    });
    ASSERT_TRUE(figures.has_value());
    EXPECT_EQ((*figures)[0], 0);
    EXPECT_EQ((*figures)[1], 1);  // known, and used up: not 0, which means "unknown"
    EXPECT_EQ((*figures)[2], 1);
}

// Under an address-space limit a worker's thread reserves its stack there: a pool of light workers
// is lowered to the stacks the limit holds, where without the limit it keeps them all.
TEST(KavelOsMemoryAddressSpaceTest, WorkersCountTheirThreadStacksUnderAnAddressSpaceLimit) {
    if (HasAddressSpaceLimit()) GTEST_SKIP() << "the tests run under an address-space limit";
    const std::int64_t perWorker = posix::ThreadStackBytes() + KavelOsMemory::kLightWorkerBytes;
    ASSERT_GE(posix::ThreadStackBytes(), 64 * 1024);
    if (KavelOsMemory::TryGetAvailableMemoryBytesBestEffort() < 2 * 64 * KavelOsMemory::kLightWorkerBytes) {
        GTEST_SKIP() << "too little memory for 64 light workers";
    }
    EXPECT_EQ(KavelOsMemory::CapWorkersToBudget(64, KavelOsMemory::kLightWorkerBytes), 64);

    // Half of the headroom is the workers' share: ten workers' worth of it.
    const auto figures = UnderAddressSpaceLimit(20 * perWorker, [] {
        return Figures{KavelOsMemory::CapWorkersToBudget(64, KavelOsMemory::kLightWorkerBytes),
                       KavelOsMemory::CapWorkersToBudget(4, KavelOsMemory::kLightWorkerBytes), 0, 0};
    });
    ASSERT_TRUE(figures.has_value());
    EXPECT_GE((*figures)[0], 8);
    EXPECT_LE((*figures)[0], 10);
    EXPECT_EQ((*figures)[1], 4);
}

TEST(KavelOsMemoryTest, AThreadStackFitsWhereItLeavesTheReserve) {
    const std::int64_t stack = 8 * kMiB;
    const std::int64_t reserve = KavelOsMemory::kThreadStartReserveBytes;
    const struct {
        std::optional<std::int64_t> left;
        bool fits;
    } cases[] = {
        {std::nullopt, true},  // no limit
        {stack + reserve, true},
        {stack + reserve + 1, true},
        {stack + reserve - 1, false},
        {stack, false},  // the system would grant the stack, and leave the run nothing
        {0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KavelOsMemory::ThreadStackFits(c.left, stack), c.fits) << c.left.value_or(-1) << " bytes left";
    }
}

// Under an address-space limit a thread starts only where its stack leaves the reserve: one that
// the system would still grant is refused as a refused start is, and the caller goes on without.
TEST(KavelOsMemoryAddressSpaceTest, AThreadStartsOnlyWhereItsStackLeavesTheReserve) {
    if (HasAddressSpaceLimit()) GTEST_SKIP() << "the tests run under an address-space limit";
    if (test::kSanitizerBuild) GTEST_SKIP() << test::kAddressSpaceLimitUnderSanitizer;
    // 1 when a thread started and ran, else the error number of its refusal.
    const auto start = [] {
        try {
            bool ran = false;
            StartThread([&ran] { ran = true; }).join();
            return Figures{ran ? 1 : -1, 0, 0, 0};
        } catch (const ThreadStartError& refusal) {
            return Figures{refusal.ErrorNumber(), 0, 0, 0};
        }
    };
    const std::int64_t stack = posix::ThreadStackBytes();
    const std::int64_t reserve = KavelOsMemory::kThreadStartReserveBytes;
    const auto roomy = UnderAddressSpaceLimit(stack + reserve + 16 * kMiB, start);
    ASSERT_TRUE(roomy.has_value());
    EXPECT_EQ((*roomy)[0], 1);
    const auto tight = UnderAddressSpaceLimit(stack + reserve / 2, start);
    ASSERT_TRUE(tight.has_value());
    EXPECT_EQ((*tight)[0], ENOMEM);
}

// With the threshold fixed, a large buffer freed goes back to the system at once, however many
// were freed before (glibc would otherwise raise its threshold and keep them in its free lists).
TEST(KavelOsMemoryAllocatorTest, FreedLargeBuffersGoBackToTheSystem) {
    const auto figures = UnderAddressSpaceLimit(4096 * kMiB, [] {
        posix::ReturnFreedBlocksAbove(KavelOsMemory::kLargeBlockBytes);
        std::int64_t kept = 0;
        for (int i = 0; i < 4; ++i) {
            auto* block = static_cast<char*>(std::malloc(8 * kMiB));
            if (block == nullptr) return Figures{-1, 0, 0, 0};
            for (std::int64_t at = 0; at < 8 * kMiB; at += 4096) block[at] = 1;
            std::free(block);
            kept = std::max<std::int64_t>(kept, static_cast<std::int64_t>(mallinfo2().fordblks));
        }
        return Figures{kept, 0, 0, 0};
    });
    ASSERT_TRUE(figures.has_value());
    EXPECT_GE((*figures)[0], 0);
    EXPECT_LT((*figures)[0], 8 * kMiB);
}

} // namespace
} // namespace kavel
