#pragma once
// The progress value of the save engines, reported from the pipeline's workers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kavel {

struct SaveProgress {
    std::int64_t ProcessedFiles = 0;         // files whose processing has finished
    std::int64_t TotalFiles = 0;             // regular files enumerated so far
    std::int64_t ProcessedBytes = 0;         // sum of the lengths of the finished files
    std::int64_t TotalBytes = 0;             // sum of the lengths of the enumerated files
    std::optional<std::string> CurrentFile;  // logical path just finished; none in the closing reports
    bool IsTotalFinalized = false;           // the walk has found every file

    bool operator==(const SaveProgress&) const = default;
};

// A progress sink. Called concurrently from several workers; the sink serialises itself.
using SaveProgressSink = std::function<void(const SaveProgress&)>;

} // namespace kavel
