#pragma once
// The outcome of a text diff: Equal and Different are successes; the others carry an "Error: "
// message for the user.

#include <cstdint>
#include <optional>
#include <string>

namespace kavel {

enum class DiffTextStatus : std::int32_t {
    Equal = 0,
    Different = 1,
    LeftMissing = 2,
    RightMissing = 3,
    BothMissing = 4,
    Binary = 5,
    TooLarge = 6,
    TooManyLines = 7,
    Error = 8,
};

struct DiffTextResult {
    DiffTextStatus Status = DiffTextStatus::Error;
    std::string Message;
    std::optional<std::string> DiffText;  // the unified diff; only for Different
    bool TimedOut = false;                // the line diff ran out of time
    bool OutputTruncated = false;         // the unified diff was cut by a limit
    bool MaxHunksReached = false;
    bool MaxOutputLinesReached = false;

    bool IsSuccess() const noexcept { return static_cast<std::int32_t>(Status) < 2; }
    bool operator==(const DiffTextResult&) const = default;
};

} // namespace kavel
