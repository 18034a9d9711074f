#pragma once
// Progress of the tree diff and of the fast snapshot comparison.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kavel {

enum class DiffProgressPhase : std::int32_t {
    LoadingLeft = 0,
    LoadingRight = 1,
    Comparing = 2,
    Finalizing = 3,
    Done = 4,
};

std::string ToString(DiffProgressPhase phase);

struct DiffProgress {
    DiffProgressPhase Phase = DiffProgressPhase::LoadingLeft;
    std::optional<std::int64_t> TotalLeft;
    std::optional<std::int64_t> TotalRight;
    std::int64_t LoadedLeft = 0;
    std::int64_t LoadedRight = 0;
    std::int64_t ComparedLeft = 0;
    std::int64_t RightOnly = 0;
    std::int64_t LeftOnly = 0;
    std::int64_t Changed = 0;
    std::int64_t Unchanged = 0;

    bool operator==(const DiffProgress&) const = default;
    std::string ToString() const;
};

// Receives progress values; called from the diff's own flow, between rows.
using DiffProgressSink = std::function<void(const DiffProgress&)>;

} // namespace kavel
