#pragma once
// What a completed scoped save did: its base, how many scopes it kept of each kind, and the paths
// it saved and deleted, each as it read them (so a typed '\' shows whether it named one entry or
// separated folders).

#include <cstddef>
#include <string>
#include <vector>

#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"

namespace kavel {

struct ScopedSaveResult {
    ManifestSnapshotRef Base;
    std::size_t ScopeDirs = 0;            // folders kept after normalising and reducing the typed ones
    std::size_t ScopeFiles = 0;           // files kept so
    std::vector<std::string> SavedDirs;   // kept folders the working folder holds: scanned
    std::vector<std::string> SavedFiles;  // kept files the working folder holds: scanned
    std::vector<std::string> Deleted;     // kept paths the working folder lacks: deleted from the base
};

} // namespace kavel
