#pragma once
// The progress value of extract and restore, reported through a sink from several threads at once.

#include <cstdint>
#include <functional>
#include <string>

namespace kavel {

struct ExtractProgress {
    std::string CurrentItem;            // relative path just received or written, or a skip note
    std::int64_t ProcessedFiles = 0;    // files written so far
    std::int64_t FoundFiles = 0;        // file rows received so far
    std::int64_t ProcessedBytes = 0;    // bytes of the written files
    std::int64_t TotalBytes = 0;        // bytes of the received rows
    std::int64_t SkippedPaths = 0;      // requested file paths the snapshot does not hold
    std::int64_t RequestedPaths = 0;    // distinct requested file paths, 0 for a whole extract
    bool operator==(const ExtractProgress&) const = default;
};

// Must accept concurrent calls.
using ExtractProgressSink = std::function<void(const ExtractProgress&)>;

} // namespace kavel
