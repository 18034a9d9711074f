#pragma once
// What the compare export window exports: a snapshot item on the left, the working copy or another
// snapshot's item on the right. Immutable values built by the callers (the diff result window's
// compare launcher and the Files tab's compare export launch).

#include <QString>
#include <cstdint>
#include <optional>

namespace kavel::gui {

struct CompareExportSide {
    // Where the item lies on disk: a working-copy path, a copy the caller extracted, or "(cas)" for
    // an item that exists only in the store (the export extracts it). Required.
    QString FilePath;
    std::optional<QString> RelativePath;    // relative to the workspace root, as the caller had it
    std::optional<QString> Space;           // blank for a working-copy side
    std::optional<QString> SnapshotId;      // id or selector text; blank for a working-copy side
    std::optional<std::int64_t> SizeBytes;  // known size of a file

    // Both Space and SnapshotId are non-blank.
    bool IsSnapshotSide() const {
        return Space && !Space->trimmed().isEmpty() && SnapshotId && !SnapshotId->trimmed().isEmpty();
    }
    bool operator==(const CompareExportSide&) const = default;
};

struct CompareExportRequest {
    std::optional<QString> WorkspaceRoot;              // blank disables the right-side choice
    CompareExportSide Left;                            // always a snapshot item
    CompareExportSide Right;                           // as the caller opened it
    std::optional<CompareExportSide> WorkspaceSide;    // the working copy; none: Right serves
    bool IsDirectory = false;
    bool RightIsSnapshot = false;                      // the window opens with the type "snapshot"
    bool operator==(const CompareExportRequest&) const = default;
};

} // namespace kavel::gui
