#pragma once
// What a diff window is asked to compare, as the main view's commands and the Files tab build it
// and the diff window family reads it.

#include <QString>
#include <cstdint>
#include <optional>

namespace kavel::gui {

// One side of what the diff window compares.
struct DiffSide {
    QString Kind;  // "snapshot" or "workspace"
    QString SpaceName;   // a snapshot side's space
    QString SnapshotId;  // a snapshot side's id or selector
    QString RelativePath;  // the workspace-relative item; empty for the whole tree
    QString FilePath;      // a working-folder item's full path on disk; empty for snapshot sides
    std::optional<std::int64_t> SizeBytes;  // the item's size when the builder knew it
    bool operator==(const DiffSide&) const = default;
};

// What the diff window compares: a snapshot on the left, the working folder or a snapshot on the
// right, the whole tree or one item.
struct DiffRequest {
    QString WorkspaceRoot;
    DiffSide Left;
    DiffSide Right;
    QString RelativePath;  // empty: the whole tree
    bool IsFolder = false;  // the item is a folder (also set for the whole tree)
    bool operator==(const DiffRequest&) const = default;
};

} // namespace kavel::gui
