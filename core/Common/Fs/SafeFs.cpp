#include "core/Common/Fs/SafeFs.h"

#include <string>
#include <vector>

#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// One folder being emptied: its open listing (whose descriptor anchors the *at calls for its
// entries, so a folder swapped for a link meanwhile is never followed) and its name in its parent.
struct Frame {
    posix::DirectoryStream listing;
    std::string path;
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

} // namespace

// Steps: read the top entry without following links; a link or file is unlinked; a folder is
// walked with an explicit stack: each entry is examined relative to its parent's open descriptor,
// links and files are unlinked, folders are opened without following links and pushed, and an
// exhausted folder is closed and removed (it stays when something inside it stayed). An error
// while advancing a listing ends the whole removal.
void SafeFs::DeleteTreeNoFollowSymlink(std::string_view path) noexcept {
    try {
        if (TextUtil::IsBlank(path)) return;
        const std::string full = PathText::GetFullPath(path);
        const auto status = posix::Lstat(full);
        if (!status) return;
        if (status->kind != posix::FileKind::Directory) {
            IgnoreErrors([&] { posix::RemoveFile(full); });
            return;
        }
        std::vector<Frame> stack;
        try {
            stack.push_back(Frame{posix::DirectoryStream::Open(full, posix::FollowLinks::No), full, {}});
        } catch (...) {
            IgnoreErrors([&] { posix::RemoveDirectory(full); });
            return;
        }
        while (!stack.empty()) {
            Frame& top = stack.back();
            const std::optional<posix::DirEntry> entry = top.listing.Next();  // a failure ends everything
            if (!entry) {
                top.listing.Close();
                const std::string name = top.name;
                const std::string folder = top.path;
                stack.pop_back();
                if (stack.empty()) {
                    IgnoreErrors([&] { posix::RemoveDirectory(folder); });
                } else {
                    IgnoreErrors([&] { posix::UnlinkAt(stack.back().listing.Fd(), name, true, folder); });
                }
                continue;
            }
            const int dirFd = top.listing.Fd();
            const std::string childPath = top.path + "/" + entry->name;
            std::optional<posix::FileStatus> child;
            try {
                child = posix::LstatAt(dirFd, entry->name, childPath);
            } catch (...) {
                continue;
            }
            if (!child) continue;
            if (child->kind != posix::FileKind::Directory) {
                IgnoreErrors([&] { posix::UnlinkAt(dirFd, entry->name, false, childPath); });
                continue;
            }
            try {
                Frame frame{posix::DirectoryStream::OpenAt(dirFd, entry->name, childPath), childPath, entry->name};
                stack.push_back(std::move(frame));
            } catch (...) {
                IgnoreErrors([&] { posix::UnlinkAt(dirFd, entry->name, true, childPath); });
            }
        }
    } catch (...) {
        // any other failure ends the removal; open listings close as the stack unwinds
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
        // best effort
    }
}

} // namespace kavel
