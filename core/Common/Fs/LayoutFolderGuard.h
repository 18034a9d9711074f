#pragma once
// Refuses a workspace whose metadata layout has a symbolic link standing where one of its fixed
// folders belongs. Every command that writes or moves
// anything under .kavel calls this before it starts, so that nothing is ever written through a
// planted link into a folder outside the workspace.
//
// Usage: LayoutFolderGuard::EnsureSafe(root, {LayoutFolder::Temp, LayoutFolder::Cas}) for the
// folders a command uses, or EnsureSafe(root) for the whole layout. A folder of its own that is
// not in the list (a run folder below .kavel/tmp, say) is checked with EnsureFolderSafe.

#include <initializer_list>
#include <string>
#include <string_view>

namespace kavel {

// The fixed folders of the layout (see KavelPaths). Checking one checks its parents as well.
enum class LayoutFolder {
    Kavel,         // .kavel
    Temp,          // .kavel/tmp, and every entry directly in it (the run folders)
    Store,         // .kavel/store
    Cas,           // .kavel/store/cas
    Trees,         // .kavel/store/trees
    Manifests,     // .kavel/store/manifests
    Repair,        // .kavel/store/repair with its cas and shards folders
    Snapshots,     // .kavel/snapshots, and every space folder in it
    Activity,      // .kavel/activity
};

class LayoutFolderGuard {
public:
    // Checks the given folders of the workspace at root. A folder that does not exist passes (it
    // is made later, by the command, as a real folder), and so does a file standing there (the
    // command fails on it with its own error). A symbolic link throws
    // IoError "The path '<path>' is a symbolic link or not the expected kind of entry; it is
    // blocked for safety." naming the first such path; the command-line maps it to exit 5.
    // For Temp and Snapshots, a link standing directly inside the folder (a run folder or a space
    // folder; snapshots/current is a file and is not checked here) is refused the same way.
    static void EnsureSafe(std::string_view root, std::initializer_list<LayoutFolder> folders);
    // Checks every folder of the layout.
    static void EnsureSafe(std::string_view root);
    // Checks the two levels of fan-out folders of the given store folders (Cas, Trees, and for Repair
    // its shards folder): a symbolic link standing at one of them throws the error above naming it.
    // Lists each store folder and each of its subfolders once. For commands that walk or delete
    // below a store and must refuse a planted link before they change anything.
    static void EnsureFanOutSafe(std::string_view root, std::initializer_list<LayoutFolder> stores);
    // Checks one folder given relative to root ('/'-separated, e.g. ".kavel/tmp/gc-run") and each
    // of its parents below root, as above.
    static void EnsureFolderSafe(std::string_view root, std::string_view relativeFolder);
};

} // namespace kavel
