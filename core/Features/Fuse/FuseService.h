#pragma once
// One fuse of two completed snapshots (LEFT wins on conflicting names, folders on both sides merge)
// into a new completed snapshot of an output space, without reading the working folder: what the
// fuse command runs. The merge itself is the manifest database's (ManifestDb::FuseSnapshots, over
// TreeFuseMerger); this service checks the spaces, resolves the two selectors, draws the new id,
// and creates the snapshot's folder and note around the merge. It prints nothing: refusals come
// back as records, errors propagate. A fuse that fails or is cancelled leaves neither the folder
// nor a snapshot row.
//
// A caller runs the steps in order, each of which may end the fuse: Check, then (with a service
// made for the request) ResolveInputs, DrawTarget and Run; the steps are apart because each ends
// a fuse in its own words. One thread uses a service; callers hold the repository lock.
//
// Depends on the manifest database, the notes feature and the snapshot-folder rollback of the save
// feature; nothing there depends on it.

#include <memory>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Fuse/FuseCheck.h"
#include "core/Features/Fuse/FuseInputs.h"
#include "core/Features/Fuse/FuseRequest.h"
#include "core/Features/Fuse/FuseTarget.h"

namespace kavel {

class ManifestDbReader;

class FuseService {
public:
    // The first reason the fuse of request cannot start (the output, left and right spaces in
    // that order, each by its name and then its folder; then manifest.db), or FuseRefusal::None.
    // Opens no database. File-system errors other than a missing entry propagate.
    static FuseCheck Check(const FuseRequest& request);

    // A fuse of request, which Check has let start. Opens nothing yet.
    explicit FuseService(FuseRequest request);
    ~FuseService();
    FuseService(const FuseService&) = delete;
    FuseService& operator=(const FuseService&) = delete;

    // Resolves the left selector in the left space and the right one in the right space, and reads
    // both headers. "@N" (culture-style integer, N >= 0) selects the N-th newest completed snapshot
    // of the space; any other text an exact id or a unique id prefix; the selector is not trimmed.
    // Errors: InvalidOperationError "Invalid snapshot selector. Expected @<n>." / "Invalid snapshot
    // selector. Expected @<non-negative int>.", the reader's resolution errors, OperationCanceledError.
    FuseInputs ResolveInputs(const CancellationToken& token);

    // Draws the id of the new snapshot of the output space, and names its folder and note. Errors
    // propagate: nothing of the snapshot exists yet.
    FuseTarget DrawTarget() const;

    // Creates the snapshot target by merging inputs in one transaction, with its folder and note
    // (see the steps in the source). Blocks. Errors (OperationCanceledError among them): the
    // manifest's, the merge's and the note's; the snapshot's folder is gone when they propagate.
    void Run(const FuseInputs& inputs, const FuseTarget& target, const CancellationToken& token);

private:
    FuseRequest m_request;
    // Reads both inputs; kept for the whole fuse, as the merge reads the same database.
    std::unique_ptr<ManifestDbReader> m_reader;
};

} // namespace kavel
