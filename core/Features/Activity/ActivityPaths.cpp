/*
 * Takes the log's paths from KavelPaths and checks them on disk one component at a time, from
 * .kavel down. EnsureActivityFolder and RequireSafeFile both rely on CheckComponent, which tells a
 * missing path (false) from one of the wrong kind (IoError); the first creates what is missing,
 * the second stops there. No state is kept, so a check holds only for the moment it is made.
 */
#include "core/Features/Activity/ActivityPaths.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

namespace {

std::string Join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Throws unless path is missing or of the expected kind (never a link).
// Returns false when the path does not exist.
bool CheckComponent(const std::string& path, posix::FileKind expected) {
    // Lstat does not follow a final symbolic link, so a link shows up as its own kind and matches
    // neither Directory nor Regular.
    auto status = posix::Lstat(path);
    if (!status) return false;
    if (status->kind != expected) throw IoError(ActivityPaths::RefusedMessage(path));
    return true;
}

} // namespace

std::string ActivityPaths::KavelRoot(const std::string& workspaceRoot) { return KavelPaths::GetKavelRoot(workspaceRoot); }
std::string ActivityPaths::ActivityRoot(const std::string& workspaceRoot) {
    return KavelPaths::GetActivityRoot(workspaceRoot);
}
std::string ActivityPaths::SettingsPath(const std::string& workspaceRoot) {
    return KavelPaths::GetActivitySettingsPath(workspaceRoot);
}
std::string ActivityPaths::DatabasePath(const std::string& workspaceRoot) {
    return KavelPaths::GetActivityDbPath(workspaceRoot);
}

std::string ActivityPaths::RefusedMessage(const std::string& path) {
    return "Refusing to use '" + path + "': it is a symbolic link or not of the expected file type.";
}

bool ActivityPaths::HasKavelFolder(const std::string& workspaceRoot) noexcept {
    try {
        auto status = posix::Lstat(KavelRoot(workspaceRoot));
        return status && status->kind == posix::FileKind::Directory;
    } catch (...) {
        // A failed lookup counts as no folder, so the best-effort append then returns quietly.
        return false;
    }
}

void ActivityPaths::EnsureActivityFolder(const std::string& workspaceRoot) {
    const std::string kavelRoot = KavelRoot(workspaceRoot);
    if (!CheckComponent(kavelRoot, posix::FileKind::Directory)) posix::MakeDirectoryDurably(kavelRoot);
    // Checked again because another process may have taken the name meanwhile; only the throw
    // matters here, not the returned value.
    CheckComponent(kavelRoot, posix::FileKind::Directory);
    const std::string activityRoot = ActivityRoot(workspaceRoot);
    if (!CheckComponent(activityRoot, posix::FileKind::Directory)) posix::MakeDirectoryDurably(activityRoot);
    if (!CheckComponent(activityRoot, posix::FileKind::Directory)) {
        throw DirectoryNotFoundError("Could not find a part of the path '" + activityRoot + "'.");
    }
}

void ActivityPaths::RequireSafeFile(const std::string& workspaceRoot, const std::string& fileName) {
    // Nothing can exist below a missing folder, so no check is left to make.
    if (!CheckComponent(KavelRoot(workspaceRoot), posix::FileKind::Directory)) return;
    const std::string activityRoot = ActivityRoot(workspaceRoot);
    if (!CheckComponent(activityRoot, posix::FileKind::Directory)) return;
    const std::string path = Join(activityRoot, fileName);
    CheckComponent(path, posix::FileKind::Regular);
    // SQLite opens these two by itself, under the database's name plus the suffix, so they need
    // the same check as the main file.
    if (fileName == kDatabaseFileName) {
        CheckComponent(path + "-wal", posix::FileKind::Regular);
        CheckComponent(path + "-shm", posix::FileKind::Regular);
    }
}

} // namespace kavel
