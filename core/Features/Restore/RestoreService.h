#pragma once
// Puts a snapshot, or chosen paths of it, back into the working folder of a workspace, safely:
// extra items of the working folder are never touched; every item standing where the snapshot puts
// something is first moved into a stash folder; on any failure (cancellation included) the run is
// rolled back and the stashed items are moved back.
//
// Steps of one run (RestoreSafeFromDb):
//   1. draw a run id; the stash folder .kavel/tmp/restore-stash/<id> mirrors the stashed items'
//      relative paths, the journal spills to .kavel/tmp/restore-moved/<id>/moved.sqlite if needed;
//   2. folders (whole snapshot or a folder selection): each missing one is created, a real folder is
//      merged into, anything else (a file, any link) is stashed and replaced by a folder;
//   3. files, through the extract pipeline: the producer's row source stashes what stands at each
//      target (a real folder there fails the run) before the workers write the file;
//   4. links, one at a time, after the same stashing;
//   5. success: the stash folder is deleted; in every case the journal folder is deleted at the end.
// Every ancestor folder below the workspace root is checked with lstat before anything is placed
// below it: a link or a file standing where a folder is expected is stashed and replaced by a real
// folder, never followed.
//
// The journal records each item the run creates BEFORE creating it, and each item it stashes as soon
// as the move succeeded (never one whose move failed). The rollback reads it newest first: it deletes what the run created (folders only when empty) and moves back what it
// stashed. Paths the run never reached, folders it merged into and excluded items are left alone.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Cancellation.h"
#include "core/Features/Cas/IChunkStore.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSelection.h"
#include "core/Features/Extract/ExtractProgress.h"

namespace kavel {

class RestoreService {
public:
    static constexpr int kJournalInitialCapacity = 1024;

    struct DbSelection {
        ManifestDbSelection Selection;
        bool AsksForAnything = false;
    };

    // ArgumentNullError("chunkStore") when chunkStore is null.
    explicit RestoreService(std::shared_ptr<IChunkStore> chunkStore);

    // Blank texts: ArgumentNullError naming workspaceRoot, manifestDbPath, space or selector;
    // maxDegreeOfParallelism < 1: ArgumentOutOfRangeError. InvalidOperationError "Not a Kavel
    // workspace: '<root>'."; FileNotFoundError "manifest.db not found: '<path>'."; the selector and
    // snapshot errors. Later failures are raised unchanged after the rollback.
    void RestoreFromManifestDb(const std::string& workspaceRoot, const std::string& manifestDbPath,
                               const std::string& space, const std::string& selector, int maxDegreeOfParallelism,
                               const std::optional<std::vector<std::string>>& includePaths,
                               const ExtractProgressSink& progress, const CancellationToken& token);

    // A path without a trailing '/' asks for the file and the folder of that name, one with a
    // trailing '/' for the folder only; "." ends with the empty selection (whole snapshot).
    static DbSelection BuildDbSelection(const std::vector<std::string>& includePaths);

private:
    void RestoreSafeFromDb(const std::string& workspaceRoot, ManifestDbReader& reader, std::int64_t seq,
                           const ManifestDbSelection& selection, bool caseSensitive, int maxDegreeOfParallelism,
                           const std::optional<std::vector<std::string>>& includeFilter,
                           const ExtractProgressSink& progress, const CancellationToken& token);

    std::shared_ptr<IChunkStore> m_chunkStore;
};

} // namespace kavel
