#pragma once
// What a scoped save is handed: the workspace, its base, the typed scopes and the collaborators of
// the run (everything borrowed: the pointers outlive the run).

#include <functional>
#include <string>
#include <vector>

#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"
#include "core/Features/Save/SaveProgress.h"

namespace kavel {

class IFileMetaCache;
class IChunkStore;
class IHashCalculator;
class ManifestDbSnapshotWriter;

struct ScopedSaveRequest {
    std::string Root;
    ManifestSnapshotRef Base;  // ResolveBase's answer, read before the save made anything
    std::vector<std::string> ScopeDirs;
    std::vector<std::string> ScopeFiles;
    IFileMetaCache* Cache = nullptr;
    IChunkStore* ChunkStore = nullptr;
    std::string CasRoot;
    const IHashCalculator* HashCalculator = nullptr;
    SaveProgressSink Progress;
    std::function<void(const std::string&)> SkippedLine;
    ManifestDbSnapshotWriter* Writer = nullptr;
    std::string ManifestPath;
    int Parallelism = 1;
    bool Full = false;
};

} // namespace kavel
