#pragma once
// One record of the restore journal. The journal lists, in the order they happened, the items a
// restore run moved out of the way (Stashed) and the items it is about to put in place (Created),
// so that a rollback undoes exactly what the run did: newest first, it deletes what the run created
// and moves back what it stashed, and touches nothing else.

#include <string>

namespace kavel {

struct RestoreMovedItem {
    std::string TargetPath;        // full path in the working folder
    std::string StashPath;         // full path in the stash folder; empty for a Created record
    bool IsDirectoryMove = false;  // Stashed: moved as a folder. Created: the run made a folder here
    bool IsCreated() const noexcept { return StashPath.empty(); }
    bool operator==(const RestoreMovedItem&) const = default;
};

} // namespace kavel
