#pragma once
// One fuse of two completed snapshots into a new snapshot of an output space, as the fuse command
// asks for it.

#include <optional>
#include <string>

namespace kavel {

struct FuseRequest {
    std::string Root;           // the workspace root
    std::string OutputSpace;    // the space that receives the new snapshot
    std::string LeftSpace;      // the space LeftSelector is resolved in
    std::string RightSpace;     // the space RightSelector is resolved in
    std::string LeftSelector;   // "@N", an id or a unique id prefix; LEFT wins on conflicting names
    std::string RightSelector;  // as LeftSelector
    std::optional<std::string> Message;  // the new snapshot's note; none writes an empty note.md
};

} // namespace kavel
