#pragma once
// The tree diff: compares two sides given as streams of DiffFile rows and sorts every path into
// right-only, left-only, changed or unchanged (and, with Detail, mtime-changed among the unchanged
// regular files).
//
// The right side is read completely first into an insertion-ordered map keyed by the normalised
// path under the options' comparer; when available memory runs low (or cannot be read at all) the
// map moves to a temporary SQLite index (SqliteRightIndex) and later rows go straight there. The
// left side is then streamed once and matched row by row; what is left unmatched on the right is
// right-only, in the order the right stream first delivered it. Unlimited lists (negative
// ListLimit) go to spool files (DiskBackedStringList) by default.
//
// Stateless; each call keeps its state to itself. When a call ends without a result (an error or
// a cancellation) every index and list it created is released, so no spill file outlives it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Diff/DiffFileStream.h"
#include "core/Features/Diff/DiffOptions.h"
#include "core/Features/Diff/DiffProgress.h"
#include "core/Features/Diff/DiffResult.h"
#include "core/Features/Diff/DiffRightEntry.h"

namespace kavel {

class DiffService {
public:
    using RightEntry = DiffRightEntry;

    // When and how the right side moves to the index.
    struct RightSpoolPolicy {
        std::int64_t UseThreshold = 0;
        std::int64_t ReserveThreshold = 0;
        std::int32_t CheckEvery = 0;
        bool StartSpilled = false;
        bool operator==(const RightSpoolPolicy&) const = default;
    };

    // options absent: the defaults. progress may be empty.
    DiffResult Diff(DiffFileStream left, DiffFileStream right, const std::optional<DiffOptions>& options,
                    const DiffProgressSink& progress, const CancellationToken& token) const;

    // The spill rule for the options, reading the available memory once through the options' probe.
    static RightSpoolPolicy ComputeRightSpoolPolicy(const DiffOptions& options);
    // The available memory through the options' probe, else the system's reading.
    static std::int64_t ReadAvailableMemory(const DiffOptions& options);
    // a + b, or the largest 64-bit value on overflow.
    static std::int64_t SafeAdd(std::int64_t a, std::int64_t b) noexcept;
    static bool IsSameContent(const DiffFile& left, const RightEntry& right);
    static bool IsMtimeChanged(const DiffFile& left, const RightEntry& right);
};

} // namespace kavel
