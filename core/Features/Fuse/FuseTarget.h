#pragma once
// Where a fuse puts its new snapshot: the id drawn for it in the output space, its folder and its
// note. Nothing of it exists until FuseService::Run has made it.

#include <string>

namespace kavel {

struct FuseTarget {
    std::string SnapshotId;  // the new snapshot's
    std::string Folder;      // its folder below the output space
    std::string NotePath;    // its note.md
};

} // namespace kavel
