#pragma once
// The request, result and progress records of content validation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"

namespace kavel {

// The snapshot a validation checks, and its header.
struct ValidateSnapshot {
    ManifestSnapshotRef Ref;
    ManifestSnapshotHeader Header;
};

struct ValidateDbServiceRequest {
    std::string ManifestDbPath;          // required
    std::int64_t SnapshotSeq = 0;        // 0 or more
    std::vector<std::string> Paths;      // relative file paths as typed (normalised by the service)
    std::vector<std::string> Dirs;       // relative folders as typed
    std::int32_t MaxDegreeOfParallelism = 1;  // 1 or more
};

// Values are stored nowhere; the names are printed.
enum class ValidateFailureKind : std::int32_t {
    FileMissingOnDisk = 0,
    ManifestMissingContentHash = 1,
    ContentHashMismatch = 2,
    SymlinkMissingOnDisk = 3,
    SymlinkTargetMismatch = 4,
    SymlinkKindMismatch = 5,
    ReadError = 6,
};

std::string_view ValidateFailureKindName(ValidateFailureKind kind) noexcept;

struct ValidateFailure {
    std::string RelativePath;
    ValidateFailureKind Kind = ValidateFailureKind::ReadError;
    std::string Message;
    std::optional<std::string> Expected;
    std::optional<std::string> Actual;
    bool operator==(const ValidateFailure&) const = default;
};

struct ValidateServiceResult {
    bool IsOk = false;
    std::string ManifestPath;
    std::string Root;                         // the snapshot's snapshot_root_rel; empty when never read
    std::int32_t TotalFilesInScope = 0;
    std::int32_t TotalSymlinksInScope = 0;    // always 0
    std::int64_t TotalBytesInScope = 0;
    std::int64_t CheckedBytes = 0;            // lengths of every file the workers finished
    std::vector<ValidateFailure> Failures;    // in no defined order
    std::vector<std::string> MissingPaths;    // typed paths and folders the snapshot does not hold
    std::optional<std::string> FatalError;    // set when the run was not carried out to the end

    static ValidateServiceResult Fatal(std::string manifestPath, std::optional<std::string> root, std::string error);
};

enum class ValidatePhase : std::int32_t {
    Hashing = 0,
    Symlinks = 1,
    Done = 2,
};

struct ValidateProgress {
    std::optional<std::string> CurrentFile;  // the file just finished; none in the first and last report
    std::int64_t ProcessedBytes = 0;
    std::int64_t TotalBytes = 0;             // known in advance, else 0; the scope in the last report
    std::int32_t ProcessedItems = 0;         // never above TotalItems while TotalItems > 0
    std::int32_t TotalItems = 0;
    std::int32_t ProcessedFiles = 0;
    std::int32_t TotalFiles = 0;
    std::int32_t ProcessedSymlinks = 0;
    std::int32_t TotalSymlinks = 0;
    ValidatePhase Phase = ValidatePhase::Hashing;
    bool operator==(const ValidateProgress&) const = default;
};

// Called from the hashing workers, possibly at once.
using ValidateProgressSink = std::function<void(const ValidateProgress&)>;

} // namespace kavel
