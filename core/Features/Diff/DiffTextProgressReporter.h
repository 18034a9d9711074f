#pragma once
// Throttle around a text-diff progress sink: forwards at most one ordinary value per 200 ms;
// forced values (phase changes, final values) and the first value always get through.
// Owned by one stage at a time and not locked.

#include <cstdint>

#include "core/Features/Diff/DiffProgressThrottle.h"
#include "core/Features/Diff/DiffTextProgress.h"

namespace kavel {

class DiffTextProgressReporter {
public:
    static constexpr std::int64_t kIntervalMs = DiffProgressThrottle::kIntervalMs;

    // Starts the reporter's clock. The sink may be empty.
    explicit DiffTextProgressReporter(DiffTextProgressSink sink);

    // Forwards or drops value. An error thrown by the sink propagates to the caller.
    void Report(const DiffTextProgress& value, bool force);

private:
    DiffTextProgressSink m_sink;
    DiffProgressThrottle m_throttle;
};

} // namespace kavel
