#pragma once
// Progress of a single-file comparison, and the sink type it is reported to.

#include <cstdint>
#include <functional>

namespace kavel {

enum class DiffFileProgressPhase : std::int32_t {
    Resolving = 0,
    HashingLeft = 1,
    HashingRight = 2,
    Done = 3,
};

struct DiffFileProgress {
    DiffFileProgressPhase Phase = DiffFileProgressPhase::Resolving;
    std::int64_t CurrentBytes = 0;  // bytes hashed so far
    std::int64_t TotalBytes = 0;    // the file's size as looked up (0 outside the hashing phases)

    bool operator==(const DiffFileProgress&) const = default;
};

// An empty function means "no sink".
using DiffFileProgressSink = std::function<void(const DiffFileProgress&)>;

} // namespace kavel
