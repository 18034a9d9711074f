#pragma once
// One text diff asked for by the diff-text command.

#include <string>

#include "core/Features/Diff/DiffTextOptions.h"

namespace kavel {

struct DiffTextRequest {
    std::string WorkspaceRoot;  // the workspace folder; made absolute before use
    std::string SpaceName;      // the space both sides' snapshot references are resolved in
    std::string LeftRef;        // ".", an id, a unique id prefix or "@N"
    std::string RightRef;
    std::string Path;           // the file, relative to the workspace root, as typed
    DiffTextOptions Options;

    bool operator==(const DiffTextRequest&) const = default;
};

} // namespace kavel
