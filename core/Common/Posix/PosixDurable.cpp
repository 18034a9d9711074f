/*
 * Puts files and new folders on disk so that they outlast a power loss. WriteFileDurably opens the
 * target's folder and hands the descriptor to WriteFileDurablyAt, which fills a temporary file
 * there, flushes it, moves it to its final name and flushes the folder. That order carries the
 * guarantee. The folder functions likewise flush the parent that holds the new entry.
 */
#include "core/Common/Posix/PosixDurable.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"

namespace kavel::posix {

namespace {

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Trailing slashes do not count: "a/b/" gives "a", "/a" gives "/", and a bare "a" gives ".".
std::string ParentOf(const std::string& path) {
    std::string_view view(path);
    while (view.size() > 1 && view.ends_with('/')) view.remove_suffix(1);
    const std::size_t slash = view.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(view.substr(0, slash));
}

} // namespace

bool WriteFileDurablyAt(int dirFd, const std::string& dirPath, const std::string& name, const std::string& tempName,
                        std::string_view bytes, DurablePlacement placement, const std::function<void()>& checkpoint) {
    const std::string path = Join(dirPath, name);
    const std::string tempPath = Join(dirPath, tempName);
    // A file an earlier run left under the temporary name goes; anything else there (a link, a
    // folder) is refused, never written through or removed.
    if (const auto stale = LstatAt(dirFd, tempName, tempPath)) {
        if (stale->kind != FileKind::Regular) throw IoError(UnsafeLinkMessage(tempPath));
        UnlinkAt(dirFd, tempName, false, tempPath);
    }
    bool placed = false;
    try {
        {
            UniqueFd fd = OpenFileAt(dirFd, tempName, OpenMode::CreateNew, 0644, tempPath);
            WriteAll(fd.Get(), bytes.data(), bytes.size(), tempPath);
            // Must come before the move: otherwise a power loss could leave the final name on a
            // file whose bytes never reached the disk.
            Fsync(fd.Get(), tempPath);
        }
        if (checkpoint) checkpoint();
        if (placement == DurablePlacement::Replace) {
            RenameReplaceAt(dirFd, tempName, dirFd, name, path, tempPath);
        } else if (RenameNoReplaceAt(dirFd, tempName, dirFd, name, path, tempPath) == RenameResult::TargetExists) {
            UnlinkAt(dirFd, tempName, false, tempPath);
            return false;
        }
        // From here the temporary name is gone, so the handler must not unlink it. If the folder
        // flush then throws, name already holds the new bytes.
        placed = true;
        FsyncDirectory(dirFd, dirPath);
    } catch (...) {
        if (!placed) {
            try {
                UnlinkAt(dirFd, tempName, false, tempPath);
            } catch (...) {
                // best effort: the next write under this name removes it first
            }
        }
        throw;
    }
    return true;
}

bool WriteFileDurably(const std::string& path, const std::string& tempName, std::string_view bytes,
                      DurablePlacement placement, const std::function<void()>& checkpoint) {
    const std::string folder = ParentOf(path);
    std::string_view name(path);
    while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
    name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    // Held open until the write returns, so that the steps all act on this folder even if its path
    // is renamed meanwhile.
    const UniqueFd dir = OpenDirectory(folder);
    return WriteFileDurablyAt(dir.Get(), folder, std::string(name), tempName, bytes, placement, checkpoint);
}

bool MakeDirectoryDurably(const std::string& path, unsigned permissions) {
    if (!MakeDirectory(path, permissions)) return false;
    // The new folder's entry lives in its parent, so the parent is what needs the flush.
    FsyncDirectory(ParentOf(path));
    return true;
}

void FlushNewEntry(const std::string& folder) { FsyncDirectory(folder); }

UniqueFd OpenDirectoryBeneathDurably(const std::string& root, std::string_view relative) {
    const UniqueFd top = OpenDirectory(root, FollowLinks::Yes);
    // The flush uses the parent's descriptor, not its path, so it reaches the folder that was
    // opened.
    return OpenFolderBeneathTelling(top.Get(), root, relative, true, [](int parentFd, const std::string& parentPath) {
        FsyncDirectory(parentFd, parentPath);
    });
}

} // namespace kavel::posix
