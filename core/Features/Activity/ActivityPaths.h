#pragma once
// Paths of the activity log below a workspace root, and the checks that keep every file of the log
// inside the workspace: no component below the root (".kavel", "activity", the file itself) may be
// a symbolic link, folders must be folders and files regular files.

#include <string>

namespace kavel {

class ActivityPaths {
public:
    static constexpr const char* kKavelFolderName = ".kavel";
    static constexpr const char* kActivityFolderName = "activity";     // stored on disk
    static constexpr const char* kSettingsFileName = "settings.json";  // stored on disk
    static constexpr const char* kDatabaseFileName = "activity.db";    // stored on disk

    static std::string KavelRoot(const std::string& workspaceRoot);
    static std::string ActivityRoot(const std::string& workspaceRoot);
    static std::string SettingsPath(const std::string& workspaceRoot);
    static std::string DatabasePath(const std::string& workspaceRoot);

    // True when <root>/.kavel is a folder (not a link to one).
    static bool HasKavelFolder(const std::string& workspaceRoot) noexcept;

    // Creates .kavel/activity when missing. Throws IoError when .kavel or .kavel/activity is a link
    // or not a folder, and for creation errors.
    static void EnsureActivityFolder(const std::string& workspaceRoot);

    // Checks .kavel, .kavel/activity and .kavel/activity/<fileName> (each only as far as it exists):
    // the folders must be real folders and the file a regular file, none of them a link. Throws IoError
    // otherwise. For the database, its "-wal" and "-shm" companions are checked too.
    static void RequireSafeFile(const std::string& workspaceRoot, const std::string& fileName);

    // The message of a refused path.
    static std::string RefusedMessage(const std::string& path);
};

} // namespace kavel
