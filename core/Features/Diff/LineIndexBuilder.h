#pragma once
// Builds a LineIndex by reading a file once, front to back, in 1 MiB pieces. Also decides the two
// refusals of the text diff: a NUL byte makes the file binary, and more lines than allowed stop
// the build. Stateless.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Diff/DiffTextProgress.h"
#include "core/Features/Diff/LineIndex.h"

namespace kavel {

class LineIndexBuilder {
public:
    static constexpr std::size_t kReadBufferBytes = 1024 * 1024;

    // Reads filePath (which must exist) and returns its index or a refusal. maxLines <= 0 means no
    // limit. phase (IndexingLeft or IndexingRight) is only copied into the progress values.
    // Throws the file system's errors (FileNotFoundError, IoError) and OperationCanceledError
    // (tested before every read). The file is closed on every path.
    static LineIndexBuildResult Build(const std::string& filePath, std::int64_t maxLines, DiffTextProgressPhase phase,
                                      const DiffTextProgressSink& sink, const CancellationToken& token);

    // The one place where lines are appended. When maxLines > 0 and the list already holds that
    // many lines, sets tooMany and returns false without appending; otherwise clears tooMany,
    // appends and returns true.
    static bool TryAddLine(std::vector<LineInfo>& lines, std::int64_t offset, std::int64_t length, std::uint64_t hash,
                           std::int64_t maxLines, bool& tooMany);
};

} // namespace kavel
