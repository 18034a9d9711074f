#pragma once
// One save of a workspace's working folder, whole or scoped, as the save commands ask for it.

#include <optional>
#include <string>
#include <vector>

#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"

namespace kavel {

struct SnapshotSaveRequest {
    std::string Root;                    // the workspace root, which is the working folder
    std::string Space;                   // an existing space with a valid name
    std::string SnapshotId;              // SnapshotSaveService::PrepareSnapshot's answer
    std::optional<std::string> Message;  // the note; none writes an empty note.md
    int Parallelism = 1;                 // the effective degree, already clamped
    bool Full = false;                   // every file is read again, whatever the file-metadata cache says
    // Whole-folder saves only: commit nothing when the new tree equals the newest committed
    // snapshot of the space (same root tree hash).
    bool OnlyWhenChanged = false;
    // A scoped save (either list not empty): the typed folders and files to scan, and its base
    // (SnapshotSaveService::ResolveBase's answer).
    std::vector<std::string> ScopeDirs;
    std::vector<std::string> ScopeFiles;
    std::optional<ManifestSnapshotRef> Base;

    bool IsScoped() const { return !ScopeDirs.empty() || !ScopeFiles.empty(); }
};

} // namespace kavel
