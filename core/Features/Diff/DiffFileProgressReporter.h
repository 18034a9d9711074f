#pragma once
// Throttle around a single-file comparison's progress sink: at most one ordinary value per 200 ms;
// forced values and the first value always go out. Used by one flow at a time.

#include <cstdint>

#include "core/Features/Diff/DiffFileProgress.h"
#include "core/Features/Diff/DiffProgressThrottle.h"

namespace kavel {

class DiffFileProgressReporter {
public:
    static constexpr std::int64_t kIntervalMs = DiffProgressThrottle::kIntervalMs;

    explicit DiffFileProgressReporter(DiffFileProgressSink sink);
    void Report(const DiffFileProgress& value, bool force);

private:
    DiffFileProgressSink m_sink;
    DiffProgressThrottle m_throttle;
};

} // namespace kavel
