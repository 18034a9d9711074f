#pragma once
// The timing rule of the diff progress reporters: at most one ordinary value per 200 ms; forced
// values and the first value always pass. Owned by one flow at a time and not locked.

#include <chrono>
#include <cstdint>

namespace kavel {

class DiffProgressThrottle {
public:
    static constexpr std::int64_t kIntervalMs = 200;

    // Starts the clock.
    DiffProgressThrottle();

    // True when a value reported now should go out (and counts it as gone out).
    bool TryPass(bool force);

private:
    std::chrono::steady_clock::time_point m_start;
    std::int64_t m_lastForwardedMs = -1;
};

} // namespace kavel
