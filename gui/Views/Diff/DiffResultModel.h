#pragma once
// The read result of 'kavel diff --json' and what the diff result window and the compare launcher
// take: plain immutable records built once by DiffResultParser.

#include <QString>
#include <cstdint>
#include <optional>

#include "gui/Views/Diff/DiffPathList.h"

namespace kavel::gui {

// The counts of the summary object; 0 when absent.
struct DiffSummaryModel {
    std::int64_t LeftOnly = 0;
    std::int64_t RightOnly = 0;
    std::int64_t Changed = 0;
    std::int64_t Unchanged = 0;
    bool operator==(const DiffSummaryModel&) const = default;
};

// One parsed document. Paths stay exactly as the command wrote them, in document order.
struct DiffResultModel {
    std::optional<QString> Space;
    std::optional<QString> LeftSpace;
    std::optional<QString> RightSpace;
    QString Left;   // the left snapshot token as written ("@0", an id, ...); never blank
    QString Right;  // the right token; "." (or "./") for the working folder; never blank
    std::optional<QString> Prefix;
    DiffSummaryModel Summary;
    DiffPathList LeftOnly;
    DiffPathList RightOnly;
    DiffPathList Changed;
    std::int32_t Limit = 0;
    bool Truncated = false;
    bool operator==(const DiffResultModel&) const = default;
};

enum class DiffLaunchSideKind { Snapshot = 0, Workspace = 1 };

// Which list of a result a path comes from.
enum class DiffPathSection { Changed = 0, RightOnly = 1, LeftOnly = 2 };

// One side of a compared pair: a snapshot (its space and its token as the JSON gave it) or the
// working folder (no space, no token).
struct DiffLaunchSide {
    DiffLaunchSideKind Kind = DiffLaunchSideKind::Snapshot;
    std::optional<QString> Space;
    std::optional<QString> SnapshotId;
    bool operator==(const DiffLaunchSide&) const = default;
};

// Everything the result window needs. Left is always a snapshot side.
struct DiffResultWindowRequest {
    QString WorkspaceRoot;
    QString CommandText;  // the command line shown in the window ("kavel diff ..."); may be empty
    DiffResultModel Result;
    DiffLaunchSide Left;
    DiffLaunchSide Right;
    bool operator==(const DiffResultWindowRequest&) const = default;
};

} // namespace kavel::gui
