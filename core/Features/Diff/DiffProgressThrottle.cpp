/*
 * Lets a progress value through by the time since the last one passed.
 */
#include "core/Features/Diff/DiffProgressThrottle.h"

namespace kavel {

DiffProgressThrottle::DiffProgressThrottle() : m_start(std::chrono::steady_clock::now()) {}

bool DiffProgressThrottle::TryPass(bool force) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    // A forced value restarts the interval too: forced at 150 ms, ordinary values wait until 350.
    if (!force && m_lastForwardedMs >= 0 && now - m_lastForwardedMs < kIntervalMs) return false;
    m_lastForwardedMs = now;
    return true;
}

} // namespace kavel
