#pragma once
// Lock stripes for the repair stores: each store class (the Owner) has its own 1,024 mutexes for the
// whole process, and a shard hash or chunk id always maps to the same one. Two keys may share a
// stripe; callers never hold two stripes at once.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace kavel {

template <typename Owner>
class RepairStripeLocks {
public:
    static constexpr std::size_t kStripeCount = 1024;

    static std::mutex& For(std::string_view key) {
        static std::array<std::mutex, kStripeCount> stripes;
        const std::size_t hash = std::hash<std::string_view>{}(key) & 0x7FFFFFFFu;
        return stripes[hash % kStripeCount];
    }
};

} // namespace kavel
