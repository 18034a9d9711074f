#pragma once
// The two completed snapshots a fuse merges, each resolved in its own space.

#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"

namespace kavel {

struct FuseInputs {
    ManifestSnapshotRef LeftRef;
    ManifestSnapshotRef RightRef;
    ManifestSnapshotHeader Left;
    ManifestSnapshotHeader Right;

    // Only snapshots with the same path-key normalization (is_windows) can be fused.
    bool SamePathKeys() const { return Left.IsWindows == Right.IsWindows; }
};

} // namespace kavel
