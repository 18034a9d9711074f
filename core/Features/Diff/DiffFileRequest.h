#pragma once
// One single-file comparison asked for by the diff-file command.

#include <string>

namespace kavel {

struct DiffFileRequest {
    std::string WorkspaceRoot;  // the workspace root folder
    std::string SpaceName;      // the space the side tokens name snapshots of (the effective space)
    std::string LeftRef;        // left side token: ".", "@N", an id or an id prefix
    std::string RightRef;       // right side token
    std::string Path;           // workspace-relative path, '/' or '\' separated

    bool operator==(const DiffFileRequest&) const = default;
};

} // namespace kavel
