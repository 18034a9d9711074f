#pragma once
// Line-level difference of two line indexes, compared only through their 64-bit hashes.
//
// Every block is trimmed of its common prefix and suffix; small blocks are solved exactly with a
// longest-common-subsequence table; large blocks are split at lines that occur exactly once on each
// side (unique-line anchors, kept in a longest increasing order). A block the engine will not split
// further, and every block left once the time budget is spent, becomes a replacement block (all its
// left lines deleted, then all its right lines inserted).

#include <cstdint>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Diff/DiffTextProgress.h"
#include "core/Features/Diff/LineIndex.h"

namespace kavel {

enum class DiffSegmentKind : std::int32_t {
    Equal = 0,   // lines on both sides
    Delete = 1,  // lines only on the left
    Insert = 2,  // lines only on the right
};

std::string ToString(DiffSegmentKind kind);

// A run of lines. For Insert, LeftStart is the left position before which the right lines stand;
// for Delete, RightStart is the right position at which the left lines were removed.
struct DiffSegment {
    DiffSegmentKind Kind = DiffSegmentKind::Equal;
    std::int32_t LeftStart = 0;
    std::int32_t LeftCount = 0;
    std::int32_t RightStart = 0;
    std::int32_t RightCount = 0;

    bool operator==(const DiffSegment&) const = default;
    std::string ToString() const;
};

struct LineDiffOptions {
    // A block may be solved exactly when its two line counts together are at most twice this (values
    // below 1 count as 1).
    std::int32_t ExactLines = 10000;
    // The most distinct hashes a block side may have and still be searched for anchors; <= 0: no anchors.
    std::int32_t MaxAnchors = 500000;
    // Time budget of one run in milliseconds; <= 0: no limit.
    std::int32_t TimeoutMs = 10000;

    bool operator==(const LineDiffOptions&) const = default;
    std::string ToString() const;
};

struct LineDiffResult {
    // In file order; they partition both files, none is empty, no two neighbours share a kind.
    std::vector<DiffSegment> Segments;
    bool TimedOut = false;   // the time budget ran out during the run

    bool operator==(const LineDiffResult&) const = default;
};

class LineDiffEngine {
public:
    // The largest table the exact solution may allocate (cells of 32 bits).
    static constexpr std::int64_t kMaxExactCells = 25000000;
    // Anchor levels deeper than this are solved as replacement blocks.
    static constexpr int kMaxDepth = 64;

    // Runs on the caller's thread and reads no files. Throws OperationCanceledError (partial
    // segments are dropped) and ArgumentError for an index of more than 2^31 - 1 lines.
    // Running out of time is not an error: the result is complete with TimedOut set.
    static LineDiffResult Diff(const LineIndex& left, const LineIndex& right, const LineDiffOptions& options,
                               const DiffTextProgressSink& sink, const CancellationToken& token);
};

} // namespace kavel
