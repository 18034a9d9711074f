#pragma once
// The clock the progress reporters throttle by when their caller gives none.

#include <chrono>
#include <cstdint>
#include <functional>

namespace kavel::cli {

// A clock giving the milliseconds passed since this call.
inline std::function<std::int64_t()> MillisecondsSinceNow() {
    const auto start = std::chrono::steady_clock::now();
    return [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
}

} // namespace kavel::cli
