#pragma once
// One record of the restore journal: one item that a restore run puts in place in the working
// folder. It is written (and made to survive a crash of the process) BEFORE the run touches the
// path, so that a rollback, by this run or by the next command after a crash, can undo exactly what
// the run did and nothing else (see RestoreRollback):
//   - StashPath: where whatever stood at TargetPath is moved before the run puts its item there;
//     empty when nothing stood there. Something standing at StashPath proves the move happened.
//   - TempPath: the name in the same folder under which a file is written before it is moved to
//     TargetPath; empty for folders and links.

#include <string>

namespace kavel {

struct RestoreMovedItem {
    std::string TargetPath;        // full path in the working folder
    std::string StashPath;         // full path in the stash folder; empty when nothing stood there
    bool IsDirectoryMove = false;  // the run puts a folder at TargetPath
    std::string TempPath;          // full path of the file being written; empty for folders and links

    bool operator==(const RestoreMovedItem&) const = default;
};

} // namespace kavel
