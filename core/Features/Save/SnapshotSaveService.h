#pragma once
// One save of a workspace's working folder as a new snapshot of a space, whole or scoped: what the
// save and autosave commands run. It draws the snapshot id, creates the snapshot folder with its
// note, runs the full save (SaveService) or the scoped one (ScopedSaveService) over a staged
// file-metadata cache, and commits the cache once the snapshot is complete. It prints nothing:
// progress goes through the sink, everything else comes back as a SnapshotSaveResult. A save that
// fails or is cancelled removes its own traces (the snapshot folder, the pending row, the chunks it
// created) before its error propagates.

#include <optional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"
#include "core/Features/Save/SaveProgress.h"
#include "core/Features/Save/SnapshotSaveRequest.h"
#include "core/Features/Save/SnapshotSaveResult.h"

namespace kavel {

class SnapshotSaveService {
public:
    // Stored on disk: the version of the snapshots a save writes.
    static constexpr const char* kVersion = "cas:1";

    // The base of a scoped save in the workspace at root (ScopedSaveService::ResolveBase, with its
    // errors). Called before PrepareSnapshot: a base the save cannot take leaves nothing behind, and
    // its messages name only snapshots that exist.
    static ManifestSnapshotRef ResolveBase(const std::string& root, const std::string& space,
                                           const std::optional<std::string>& baseSpec, const CancellationToken& token);

    // Makes the store's folders under root (durably) and draws the id of a new snapshot of space.
    // Errors propagate: nothing of the snapshot exists yet.
    static std::string PrepareSnapshot(const std::string& root, const std::string& space);

    // Saves the working folder as the snapshot request.SnapshotId and commits the file-metadata
    // cache (see the steps in the source). Blocks; progress reaches the sink from several workers.
    // Errors (OperationCanceledError among them): the engines' errors (see SaveService::RunCore and
    // ScopedSaveService::Run), the manifest's and the note's; the run's traces are gone when they
    // propagate, unless the snapshot had committed. A failed or cancelled update of the cache after
    // the commit is no error: it comes back in the result.
    static SnapshotSaveResult Run(const SnapshotSaveRequest& request, const SaveProgressSink& progress,
                                  const CancellationToken& token);
};

} // namespace kavel
