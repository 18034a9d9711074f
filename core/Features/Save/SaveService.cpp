#include "core/Features/Save/SaveService.h"

#include <algorithm>
#include <limits>

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"

namespace kavel {

std::int32_t SaveService::ComputeSpillAfterCount(std::int64_t availableBytes, std::int32_t bytesPerItem,
                                                 std::int64_t defaultBudgetBytes, std::int32_t minimumCount,
                                                 std::int32_t divisor, std::int64_t reserveBytes) {
    std::int64_t budget;
    if (availableBytes > 0) {
        const std::int64_t afterReserve = availableBytes - reserveBytes;
        budget = afterReserve <= 0 ? 0 : std::min(afterReserve, availableBytes / divisor);
    } else {
        budget = defaultBudgetBytes;
    }
    std::int64_t count = budget / bytesPerItem;
    count = std::max<std::int64_t>(count, minimumCount);
    count = std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(count);
}

std::int64_t SaveService::GetAvailableMemoryBytesBestEffort() {
    try {
        return std::max<std::int64_t>(posix::AvailableMemoryBytes(), 0);
    } catch (...) {
        return 0;
    }
}

} // namespace kavel
