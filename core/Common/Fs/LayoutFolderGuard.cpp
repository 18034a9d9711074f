/*
 * Walks each requested folder's path name by name with lstat, so a link is noticed where it stands
 * and not where it leads. The walk ends in one of three ways: a link throws, a name that is
 * missing or no folder gives false, and true means that every name was a real folder, which is
 * what permits listing its entries. The fixed folders, the fan-out levels of a store and a
 * caller's own folder all go through this same walk. Nothing is written, and no state is kept
 * between calls.
 */
#include "core/Common/Fs/LayoutFolderGuard.h"

#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Text/PathText.h"

namespace kavel {

namespace {

constexpr std::string_view kCurrentSpaceFileName = "current";

std::string_view RelativeFolder(LayoutFolder folder) {
    switch (folder) {
    case LayoutFolder::Kavel: return ".kavel";
    case LayoutFolder::Temp: return ".kavel/tmp";
    case LayoutFolder::Store: return ".kavel/store";
    case LayoutFolder::Cas: return ".kavel/store/cas";
    case LayoutFolder::Trees: return ".kavel/store/trees";
    case LayoutFolder::Manifests: return ".kavel/store/manifests";
    case LayoutFolder::Repair: return ".kavel/store/repair";
    case LayoutFolder::Snapshots: return ".kavel/snapshots";
    case LayoutFolder::Activity: return ".kavel/activity";
    }
    // Reached only by a value outside the enum, since every enumerator returns above.
    return ".kavel";
}

[[noreturn]] void ThrowBlocked(const std::string& path) { throw IoError(posix::UnsafeLinkMessage(path)); }

// True when a real folder stands at path; throws for a link. Anything else (nothing, a file) is
// false: no link can be followed there, and the command meets it with its own error.
bool CheckRealFolder(const std::string& path) {
    const auto status = posix::Lstat(path);
    if (status && status->kind == posix::FileKind::Symlink) ThrowBlocked(path);
    return status && status->kind == posix::FileKind::Directory;
}

// Checks root/relative and each of its parents below root; false when one of them is missing.
bool CheckRelative(const std::string& root, std::string_view relative) {
    // The loop puts a '/' before each name, so a root of "/" starts as empty: ".kavel/tmp" then
    // gives "/.kavel" and "/.kavel/tmp", not "//.kavel".
    std::string path = root == "/" ? std::string() : root;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view name = relative.substr(start, end - start);
        start = end + 1;
        // Doubled or trailing slashes and "." add nothing to the path; an empty relative path
        // therefore checks nothing and returns true.
        if (name.empty() || name == ".") continue;
        path += '/';
        path += name;
        // A ".." would climb back out of the folders just checked, so it is refused with the same
        // error as a link, before the file system is asked about it.
        if (name == "..") ThrowBlocked(path);
        // Parents must be checked before children: lstat does not follow the last name but does
        // follow links in the names before it. Nothing can stand below a missing folder, so the
        // walk stops there.
        if (!CheckRealFolder(path)) return false;
    }
    return true;
}

// Refuses a link standing directly in the folder at path (except the entry named skip).
void CheckNoLinkedEntries(const std::string& path, std::string_view skip) {
    for (const posix::DirEntry& entry : posix::ListDirectory(path)) {
        // An empty skip leaves out nothing, as no entry has an empty name.
        if (entry.name == skip) continue;
        const std::string entryPath = path + "/" + entry.name;
        posix::FileKind kind = entry.kind;
        if (kind == posix::FileKind::None) {
            const auto status = posix::Lstat(entryPath);
            // The entry went away after it was listed, so there is no link left to refuse.
            if (!status) continue;
            kind = status->kind;
        }
        if (kind == posix::FileKind::Symlink) ThrowBlocked(entryPath);
    }
}

// The kind of a listed entry, asked of the file system when the listing did not say.
posix::FileKind KindOf(const std::string& folder, const posix::DirEntry& entry) {
    if (entry.kind != posix::FileKind::None) return entry.kind;
    const auto status = posix::Lstat(folder + "/" + entry.name);
    return status ? status->kind : posix::FileKind::None;
}

// Refuses a link among the entries of folder, and (depth above 1) among those of its subfolders.
void CheckFanOutLevels(const std::string& folder, int depth) {
    std::vector<posix::DirEntry> entries;
    try {
        entries = posix::ListDirectory(folder);
    } catch (const FileNotFoundError&) {
        // A folder that is gone by the time it is listed holds no link; other listing errors reach
        // the caller.
        return;
    } catch (const DirectoryNotFoundError&) {
        return;
    }
    for (const posix::DirEntry& entry : entries) {
        const posix::FileKind kind = KindOf(folder, entry);
        if (kind == posix::FileKind::Symlink) ThrowBlocked(folder + "/" + entry.name);
        // With depth 2 on ".kavel/store/cas", the entries of cas and those of its subfolders are
        // examined, while folders found at the second level are not listed.
        if (kind == posix::FileKind::Directory && depth > 1) CheckFanOutLevels(folder + "/" + entry.name, depth - 1);
    }
}

void CheckFolder(const std::string& root, LayoutFolder folder) {
    const std::string_view relative = RelativeFolder(folder);
    if (!CheckRelative(root, relative)) return;
    const std::string path = PathText::Combine(root, relative);
    switch (folder) {
    case LayoutFolder::Temp: CheckNoLinkedEntries(path, {}); break;
    case LayoutFolder::Snapshots: CheckNoLinkedEntries(path, kCurrentSpaceFileName); break;
    case LayoutFolder::Repair:
        // The results are ignored because only a link matters here: a missing cas folder must not
        // keep shards from being checked.
        CheckRelative(root, ".kavel/store/repair/cas");
        CheckRelative(root, ".kavel/store/repair/shards");
        break;
    default: break;
    }
}

} // namespace

void LayoutFolderGuard::EnsureSafe(std::string_view root, std::initializer_list<LayoutFolder> folders) {
    const std::string normalized = PathText::NormalizeRoot(root);
    // Folders are checked in the caller's order, so the first link met in that order is the one
    // named in the error.
    for (const LayoutFolder folder : folders) CheckFolder(normalized, folder);
}

void LayoutFolderGuard::EnsureSafe(std::string_view root) {
    EnsureSafe(root, {LayoutFolder::Kavel, LayoutFolder::Temp, LayoutFolder::Store, LayoutFolder::Cas,
                      LayoutFolder::Trees, LayoutFolder::Manifests, LayoutFolder::Repair, LayoutFolder::Snapshots,
                      LayoutFolder::Activity});
}

void LayoutFolderGuard::EnsureFanOutSafe(std::string_view root, std::initializer_list<LayoutFolder> stores) {
    const std::string normalized = PathText::NormalizeRoot(root);
    for (const LayoutFolder store : stores) {
        std::string_view relative;
        switch (store) {
        case LayoutFolder::Cas: relative = ".kavel/store/cas"; break;
        case LayoutFolder::Trees: relative = ".kavel/store/trees"; break;
        case LayoutFolder::Repair: relative = ".kavel/store/repair/shards"; break;
        // Other folders are passed over without any check, not refused.
        default: continue;
        }
        if (CheckRelative(normalized, relative)) CheckFanOutLevels(PathText::Combine(normalized, relative), 2);
    }
}

void LayoutFolderGuard::EnsureFolderSafe(std::string_view root, std::string_view relativeFolder) {
    // The result is dropped, so a missing folder passes and only a throw stops the caller.
    CheckRelative(PathText::NormalizeRoot(root), relativeFolder);
}

} // namespace kavel
