// The folders of SnapshotMaterializeHelper that touch the disk: private temporary session roots and
// their best-effort removal.
#include <string>
#include <vector>

#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "gui/Services/GuiFiles.h"
#include "gui/Views/Compare/SnapshotMaterializeHelper.h"

namespace kavel::gui {

namespace {

constexpr unsigned kPrivateMode = 0700;
constexpr unsigned kOwnerAll = 0700;
constexpr int kSessionAttempts = 16;

// Makes every real folder at and below path writable and searchable for its owner, so that its
// entries can be removed. Links are never followed; failures are ignored.
void MakeFoldersWritable(const std::string& path) noexcept {
    try {
        posix::ChangeModeNoFollowAt(posix::AtWorkingDirectory(), path,
                                    (posix::Lstat(path)->mode & 07777) | kOwnerAll, path);
    } catch (...) {
        return;
    }
    struct Frame {
        posix::DirectoryStream Listing;
        std::string Path;
    };
    std::vector<Frame> stack;
    try {
        stack.push_back({posix::DirectoryStream::Open(path, posix::FollowLinks::No), path});
        while (!stack.empty()) {
            Frame& top = stack.back();
            const std::optional<posix::DirEntry> entry = top.Listing.Next();
            if (!entry) {
                stack.pop_back();
                continue;
            }
            const int dirFd = top.Listing.Fd();
            const std::string childPath = top.Path + "/" + entry->name;
            try {
                const auto child = posix::LstatAt(dirFd, entry->name, childPath);
                if (!child || child->kind != posix::FileKind::Directory) continue;
                if ((child->mode & kOwnerAll) != kOwnerAll) {
                    posix::ChangeModeNoFollowAt(dirFd, entry->name, (child->mode & 07777) | kOwnerAll, childPath);
                }
                stack.push_back({posix::DirectoryStream::OpenAt(dirFd, entry->name, childPath), childPath});
            } catch (...) {
                // this entry stays as it is; its removal may fail later
            }
        }
    } catch (...) {
        // a listing that cannot be read ends the walk
    }
}

} // namespace

QString SnapshotMaterializeHelper::CreateTempSessionRoot(const QString& folderName) {
    const std::string base =
        posix::TempDirectory() + "/" + folderName.toStdString() + "-" + std::to_string(posix::EffectiveUserId());
    if (const auto parent = PrivatePerUserTempFolder(folderName)) {
        try {
            for (int attempt = 0; attempt < kSessionAttempts; ++attempt) {
                const std::string session = parent->toStdString() + "/" + NewFolderId().toStdString();
                if (posix::MakeDirectory(session, kPrivateMode)) return QString::fromStdString(session);
            }
        } catch (const KavelError&) {
            // the parent turned out unusable: a folder of its own below
        }
    }
    return QString::fromStdString(posix::MakeTemporaryDirectory(base + "-"));
}

void SnapshotMaterializeHelper::TryDeleteDirectoryBestEffort(const QString& folder) noexcept {
    try {
        if (folder.trimmed().isEmpty()) return;
        const std::string path = folder.toStdString();
        const auto status = posix::Lstat(path);
        if (!status) return;
        if (status->kind == posix::FileKind::Directory) MakeFoldersWritable(path);
        SafeFs::DeleteTreeNoFollowSymlink(path);
    } catch (...) {
        // best effort
    }
}

} // namespace kavel::gui
