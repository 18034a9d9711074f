#pragma once
// The folders of the repair layer below a workspace root (paths built by KavelPaths):
//
//   .kavel/store/repair           repair root: repair.db and the shard root
//   .kavel/store/repair/shards    parity shard files <h[0..2)>/<h[2..4)>/<h>.rshard
//   .kavel/tmp/repair             staging folders of prune and clear
//   .kavel/tmp/repair/rollback    their rollback staging folders, which the heal reads back
//   .kavel/tmp/repair-run         one folder per repair run
//
// Each of them (and each folder on the way from the root) must be a real folder: a symbolic link
// or other entry standing there is refused with the IoError "The path '<path>' is a symbolic link
// or not the expected kind of entry; it is blocked for safety.".

#include <string>
#include <string_view>

namespace kavel {

class RepairLayout {
public:
    // Creates whichever of the five folders is missing, never following a link on the way. Blank
    // root: ArgumentError "Workspace root must not be null or empty." naming workspaceRoot.
    static void Ensure(std::string_view workspaceRoot);

    // Checks, without creating anything, that each of the five folders that exists (and every
    // folder on the way to it) is a real folder. For commands that must refuse a linked folder
    // before they read or write anything.
    static void EnsureNoLinkedFolders(std::string_view workspaceRoot);

    // The blank-root check shared by the repair stores.
    static void ValidateWorkspaceRoot(std::string_view workspaceRoot);
};

} // namespace kavel
