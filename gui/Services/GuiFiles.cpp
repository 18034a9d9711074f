/*
 * Writes files by filling a temporary file beside the target and renaming it over the target, and
 * finds the per-user folders. Both public writers prepare the folders in their own way and then
 * share WriteThroughTemp; the one for workspaces also refuses symbolic links on its way down from
 * the root.
 */
#include "gui/Services/GuiFiles.h"

#include <QStringList>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"

namespace kavel::gui {

namespace {

// The temporary file must lie in the target's folder, because a rename replaces a file in one step
// only within one file system.
void WriteThroughTemp(const std::string& target, const std::string& temp, const QByteArray& bytes) {
    posix::RemoveFile(temp);  // a leftover of an earlier failed write (a link is removed as a link)
    try {
        {
            // The inner block closes the descriptor before the rename.
            auto fd = posix::OpenFile(temp, posix::OpenMode::CreateNew, 0644, posix::FollowLinks::No);
            posix::WriteAll(fd.Get(), bytes.constData(), static_cast<std::size_t>(bytes.size()), temp);
            // Flushed before the rename, so a crash does not leave the target's name on content
            // that never reached the disk.
            posix::Fsync(fd.Get(), temp);
        }
        posix::RenameReplace(temp, target);
    } catch (...) {
        // An error during the clean-up is swallowed so that the caller gets the original one.
        try {
            posix::RemoveFile(temp);
        } catch (...) {
        }
        throw;
    }
}

} // namespace

QString LocalDataFolder() { return QString::fromStdString(posix::UserDataDirectory()); }

std::optional<QString> PrivatePerUserTempFolder(const QString& name) {
    constexpr unsigned kPrivateMode = 0700;
    constexpr unsigned kGroupOtherWrite = 0022;
    const std::string folder =
        posix::TempDirectory() + "/" + name.toStdString() + "-" + std::to_string(posix::EffectiveUserId());
    try {
        posix::MakeDirectory(folder, kPrivateMode);
        // Looked at after the creation, so a folder that was already there passes the same checks
        // as a new one.
        const auto status = posix::Lstat(folder);
        if (!status || status->kind != posix::FileKind::Directory) return std::nullopt;
        if (status->ownerId != posix::EffectiveUserId()) return std::nullopt;
        // Mode 0755 & 0022 is 0 and passes; 0775 & 0022 leaves 0020 and is refused.
        if ((status->mode & kGroupOtherWrite) != 0) return std::nullopt;
        return QString::fromStdString(folder);
    } catch (const KavelError&) {
        return std::nullopt;
    }
}

void WriteWorkspaceFileAtomically(const QString& root, const QString& relativePath, const QByteArray& bytes,
                                  const QString& tempSuffix) {
    std::string path = root.toStdString();
    const QStringList parts = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Each part is checked before the next is appended. For .kavel/activity/settings.json the two
    // folders are made when missing, while the last part is only checked for a link.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        path += "/" + parts[i].toStdString();
        const bool last = i + 1 == parts.size();
        const auto status = posix::Lstat(path);
        if (status && status->kind == posix::FileKind::Symlink) {
            throw IoError("Refusing to write through the symbolic link '" + path + "'.");
        }
        if (!last && !status) posix::MakeDirectory(path);
        if (!last && status && status->kind != posix::FileKind::Directory) {
            throw IoError("Could not find a part of the path '" + path + "'.");
        }
    }
    WriteThroughTemp(path, path + tempSuffix.toStdString(), bytes);
}

void WriteFileAtomically(const QString& path, const QByteArray& bytes, const QString& tempSuffix) {
    const std::string target = path.toStdString();
    const auto slash = target.find_last_of('/');
    // A bare name has no folder to create, and for "/name" the slash is at 0 and the root exists
    // already. For "/a/b/name" the folders of "/a/b" are made.
    if (slash != std::string::npos && slash > 0) posix::MakeDirectories(target.substr(0, slash));
    WriteThroughTemp(target, target + tempSuffix.toStdString(), bytes);
}

} // namespace kavel::gui
