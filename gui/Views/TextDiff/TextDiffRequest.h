#pragma once
// What the text diff window compares: a snapshot side on the left, the working copy or another
// snapshot's copy on the right, each a file already on disk (it may be absent). Immutable values.

#include <QString>
#include <cstdint>
#include <optional>

namespace kavel::gui {

struct TextDiffSide {
    QString FilePath;                       // the file shown for this side; required, may not exist
    std::optional<QString> RelativePath;    // the item's workspace-relative path, as the caller had it
    std::optional<QString> Space;           // blank for a workspace side
    std::optional<QString> SnapshotId;      // id or selector; blank for a workspace side
    bool IsExtracted = false;               // a copy extracted from a snapshot
    std::optional<std::int64_t> SizeBytes;  // known size; none: the window measures the file

    // Both Space and SnapshotId are non-blank.
    bool IsSnapshotSide() const {
        return Space && !Space->trimmed().isEmpty() && SnapshotId && !SnapshotId->trimmed().isEmpty();
    }
    bool operator==(const TextDiffSide&) const = default;
};

struct TextDiffRequest {
    std::optional<QString> WorkspaceRoot;      // blank disables the compare-target switch
    TextDiffSide Left;                         // the snapshot side
    TextDiffSide Right;
    std::optional<TextDiffSide> WorkspaceSide; // the working copy, for a switch back to it
    bool RightIsSnapshot = false;
    bool operator==(const TextDiffRequest&) const = default;
};

} // namespace kavel::gui
