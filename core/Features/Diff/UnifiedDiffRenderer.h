#pragma once
// Renders line-diff segments as unified-diff text: two header lines naming the sides, then hunks of
// changed lines with context. No file text is held: the text of each printed line is read back from
// the compared file through its line index when its hunk is written. Output is bounded by a maximum
// number of hunks and of output lines; reaching either ends the text with a note. Every line ends
// with LF.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Diff/DiffTextProgress.h"
#include "core/Features/Diff/LineDiffEngine.h"
#include "core/Features/Diff/LineIndex.h"

namespace kavel {

struct UnifiedDiffOptions {
    std::int32_t ContextLines = 3;        // equal lines around a change; negative counts as 0
    std::int32_t MaxHunks = 200;          // <= 0: no limit
    std::int32_t MaxOutputLines = 20000;  // ordinary lines (headers included, final note excluded); <= 0: no limit
    std::string LeftLabel = "left";       // written after "--- "
    std::string RightLabel = "right";     // written after "+++ "

    bool operator==(const UnifiedDiffOptions&) const = default;
};

struct UnifiedDiffRenderResult {
    std::string Text;
    bool OutputTruncated = false;         // either limit was reached
    bool MaxHunksReached = false;
    bool MaxOutputLinesReached = false;

    bool operator==(const UnifiedDiffRenderResult&) const = default;
};

class UnifiedDiffRenderer {
public:
    // Reads the printed lines from the indexes' files. Throws the file system's errors when a file can
    // no longer be opened, and OperationCanceledError. A line the file no longer fully holds is
    // printed with the bytes that could still be read.
    static UnifiedDiffRenderResult Render(const LineIndex& left, const LineIndex& right,
                                          const std::vector<DiffSegment>& segments, const UnifiedDiffOptions& options,
                                          const DiffTextProgressSink& sink, const CancellationToken& token);
};

} // namespace kavel
