#include "core/Common/Fs/SafeFs.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// One folder being emptied: its open listing (whose descriptor anchors the *at calls for its
// entries, so a folder swapped for a link meanwhile is never followed) and its name in its parent.
struct Frame {
    posix::DirectoryStream listing;
    std::string name;  // empty for the top folder
};

template <typename Fn>
void IgnoreErrors(Fn&& fn) noexcept {
    try {
        fn();
    } catch (...) {
        // removal failures leave the entry in place
    }
}

bool IsFolder(const posix::FileStatus& status, const std::optional<SafeFs::FolderId>& folder) noexcept {
    return folder && status.kind == posix::FileKind::Directory && status.device == folder->device &&
           status.inode == folder->inode;
}

// Empties the folder that top lists. Each entry is examined relative to its folder's open
// descriptor: links and files are unlinked, folders are opened without following links and pushed
// (a stack, not recursion), and an exhausted folder is closed and removed from its parent (it stays
// when something inside it stayed). The folder keep, where it is met, stays with all it holds. An
// error while advancing a listing ends the whole walk.
void EmptyListed(posix::DirectoryStream top, const std::optional<SafeFs::FolderId>& keep) {
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(top), {}});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const std::optional<posix::DirEntry> entry = frame.listing.Next();  // a failure ends everything
        if (!entry) {
            const std::string name = frame.name;
            stack.pop_back();
            if (!stack.empty()) IgnoreErrors([&] { posix::UnlinkAt(stack.back().listing.Fd(), name, true, name); });
            continue;
        }
        const int dirFd = frame.listing.Fd();
        std::optional<posix::FileStatus> child;
        try {
            child = posix::LstatAt(dirFd, entry->name, entry->name);
        } catch (...) {
            continue;
        }
        if (!child || IsFolder(*child, keep)) continue;
        if (child->kind != posix::FileKind::Directory) {
            IgnoreErrors([&] { posix::UnlinkAt(dirFd, entry->name, false, entry->name); });
            continue;
        }
        try {
            stack.push_back(Frame{posix::DirectoryStream::OpenAt(dirFd, entry->name, entry->name), entry->name});
        } catch (...) {
            // a link or a file swapped in meanwhile goes as what it is now, or stays
            IgnoreErrors([&] { posix::UnlinkAt(dirFd, entry->name, true, entry->name); });
        }
    }
}

// The path without the '/' at its end (none for "/").
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

} // namespace

void SafeFs::DeleteTreeAt(int dirFd, const std::string& name) noexcept { DeleteTreeAtKeeping(dirFd, name, {}); }

void SafeFs::DeleteTreeAtKeeping(int dirFd, const std::string& name, const std::optional<FolderId>& keep) noexcept {
    try {
        const auto status = posix::LstatAt(dirFd, name, name);
        if (!status || IsFolder(*status, keep)) return;
        if (status->kind != posix::FileKind::Directory) {
            IgnoreErrors([&] { posix::UnlinkAt(dirFd, name, false, name); });
            return;
        }
        try {
            EmptyListed(posix::DirectoryStream::OpenAt(dirFd, name, name), keep);
        } catch (...) {
            // not a folder any more, unreadable, or a listing that failed: what is left stays
        }
        IgnoreErrors([&] { posix::UnlinkAt(dirFd, name, true, name); });
    } catch (...) {
        // any other failure ends the removal
    }
}

void SafeFs::EmptyFolderAt(int folderFd) noexcept {
    try {
        EmptyListed(posix::DirectoryStream::OpenAt(folderFd, ".", "."), std::nullopt);
    } catch (...) {
        // what cannot be listed stays
    }
}

bool SafeFs::RemoveEmptyFolderAt(int dirFd, const std::string& name) noexcept {
    try {
        posix::UnlinkAt(dirFd, name, true, name);
        return true;
    } catch (...) {
        return false;  // not empty, not a folder, or refused: it stays
    }
}

void SafeFs::DeleteTreeNoFollowSymlink(std::string_view path) noexcept {
    try {
        if (TextUtil::IsBlank(path)) return;
        const std::string full = WithoutTrailingSlash(PathText::GetFullPath(path));
        if (full == "/") return;
        const std::string parent = PathText::GetDirectoryName(full);
        const posix::UniqueFd parentFd = posix::OpenDirectory(parent.empty() ? std::string("/") : parent);
        DeleteTreeAt(parentFd.Get(), PathText::GetFileName(full));
    } catch (...) {
        // a folder that cannot be opened holds nothing this removal can reach
    }
}

// The folder that holds path, opened below anchor without following a link at any name, and
// path's name in it (posix::TryOpenParentBeneath). A link or a file on the way throws.
static std::optional<std::pair<posix::UniqueFd, std::string>> OpenParentBelow(const std::string& anchor,
                                                                              std::string_view path) {
    if (TextUtil::IsBlank(path) || TextUtil::IsBlank(anchor)) return std::nullopt;
    return posix::TryOpenParentBeneath(PathText::NormalizeRoot(anchor),
                                       WithoutTrailingSlash(PathText::GetFullPath(path)));
}

void SafeFs::DeleteTreeBelow(const std::string& anchor, std::string_view path) noexcept {
    try {
        if (const auto parent = OpenParentBelow(anchor, path)) DeleteTreeAt(parent->first.Get(), parent->second);
    } catch (...) {
        // nothing reachable without following a link: nothing removed
    }
}

bool SafeFs::RemoveEmptyFolderBelow(const std::string& anchor, std::string_view path) noexcept {
    try {
        const auto parent = OpenParentBelow(anchor, path);
        return !parent || RemoveEmptyFolderAt(parent->first.Get(), parent->second);
    } catch (...) {
        return false;  // a link on the way: nothing is removed through it
    }
}

void SafeFs::TryDeleteFile(std::string_view path) noexcept {
    try {
        if (TextUtil::IsBlank(path)) return;
        const std::string full(path);
        const auto status = posix::Lstat(full);
        if (!status || status->kind == posix::FileKind::Directory) return;
        posix::RemoveFile(full);
    } catch (...) {
        // noexcept by contract: a file that cannot go stays, and the caller goes on with its own result
    }
}

} // namespace kavel
