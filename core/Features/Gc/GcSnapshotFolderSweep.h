#pragma once
// What killed commands leave in .kavel/snapshots, cleared by a garbage collection whose manifest
// checks passed:
//   - a snapshot folder .kavel/snapshots/<space>/<id> that no row of snapshots (any status) or
//     snapshot_tombstones names, neither by its id (in any space) nor by snapshot_root_rel (left
//     by a save or fuse killed after it wrote the note and before its row): moved to
//     .kavel/tmp/trash/<space>/<id>[_<32 hex>]/snapshot-dir, which the run's temporary-folder
//     clean-up then empties. The names are read once from the tables themselves
//     (ManifestSnapshotNames), never through an index;
//   - a note's temporary file ".note.md.<32 hex>.tmp" in a snapshot folder (a note write that was
//     killed): removed.
// Only space folders whose names pass the space-name rule are looked at (never a rename's
// "__tmp_rename_*" folder), and nothing at all while a space rename is pending (its journal is in
// .kavel/tmp). Nothing below .kavel/snapshots is reached through a symbolic link, and a link found
// there is neither followed nor removed. Best effort: a failure skips the entry or ends the sweep.
// Runs under the repository lock.

#include <cstdint>
#include <string>

#include "core/Common/Base/Cancellation.h"

namespace kavel {

class GcSnapshotFolderSweep {
public:
    GcSnapshotFolderSweep() = delete;

    struct Result {
        std::int64_t FoldersTrashed = 0;
        std::int64_t NoteTempFilesRemoved = 0;
    };

    // Throws only OperationCanceledError.
    static Result Run(const std::string& workspaceRoot, const CancellationToken& token);
};

} // namespace kavel
