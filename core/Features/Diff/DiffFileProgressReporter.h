#pragma once
// Throttle around a single-file comparison's progress sink: at most one ordinary value per 200 ms;
// forced values and the first value always go out. Used by one flow at a time.

#include <chrono>
#include <cstdint>

#include "core/Features/Diff/DiffFileProgress.h"

namespace kavel {

class DiffFileProgressReporter {
public:
    static constexpr std::int64_t kIntervalMs = 200;

    explicit DiffFileProgressReporter(DiffFileProgressSink sink);
    void Report(const DiffFileProgress& value, bool force);

private:
    DiffFileProgressSink m_sink;
    std::chrono::steady_clock::time_point m_start;
    std::int64_t m_lastForwardedMs = -1;
};

} // namespace kavel
