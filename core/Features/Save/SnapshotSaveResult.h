#pragma once
// What a save of the working folder did: whether it committed a snapshot, what it skipped, what a
// scoped save saved and deleted, and how the update of the file-metadata cache ended.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/Features/Save/ScopedSaveResult.h"

namespace kavel {

// The file-metadata cache is updated after the snapshot committed; the snapshot stands either way.
enum class FileMetaCacheUpdate { Committed, Canceled, Failed };

struct SnapshotSaveResult {
    std::string ManifestPath;
    int ZstdLevel = 0;
    // False only for a save asked to commit nothing unchanged whose working folder equals the newest
    // snapshot of the space (UnchangedSnapshotId): no row, no folder, no note stayed.
    bool Committed = false;
    std::optional<std::string> UnchangedSnapshotId;
    std::vector<std::string> SkippedLines;  // the lines of the skipped entries, in the order found
    std::optional<ScopedSaveResult> Scope;  // a scoped save's
    FileMetaCacheUpdate CacheUpdate = FileMetaCacheUpdate::Committed;
    std::exception_ptr CacheFailure;        // the cause, when CacheUpdate is Failed
};

} // namespace kavel
