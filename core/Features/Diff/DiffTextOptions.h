#pragma once
// Limits and rendering settings of one text diff. The diff-text command sets all of them.

#include <cstdint>
#include <string>

namespace kavel {

struct DiffTextOptions {
    std::int32_t ContextLines = 3;          // context lines of the unified diff; negative counts as 0
    std::int64_t MaxBytes = 536870912;      // a larger side is refused; <= 0: no limit (512 MiB)
    std::int64_t MaxLines = 5000000;        // a side with more lines is refused; <= 0: no limit
    std::int32_t TimeoutMs = 10000;         // time budget of the line diff; <= 0: none
    std::int32_t ExactLines = 10000;        // bound for the exact solution of a block
    std::int32_t MaxAnchors = 500000;       // bound of the anchor search; <= 0: no anchors
    std::int32_t MaxHunks = 200;            // most hunks written; <= 0: no limit
    std::int32_t MaxOutputLines = 20000;    // most output lines; <= 0: no limit

    bool operator==(const DiffTextOptions&) const = default;
};

} // namespace kavel
