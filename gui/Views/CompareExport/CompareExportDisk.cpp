/*
 * Checks where an export may go, stages it in a hidden folder inside that destination, fills the
 * staged tree and finally renames its items into place. Staging within the destination lets
 * promotion work by renames instead of a second copy. The lock file in each staging folder is the
 * state that separate runs share: creation takes its lock, the destination check probes it, and
 * removal must hold it before deleting. Placeholders swallow their errors, while copies and
 * promotion clean up after themselves and pass the error on. Lookups inside the staged tree use
 * Lstat, so links are seen as links.
 */
#include "gui/Views/CompareExport/CompareExportDisk.h"

#include <QDir>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/PathProbe.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "gui/Views/Compare/SnapshotMaterializeHelper.h"

namespace kavel::gui {

namespace {

constexpr char kStagingPrefix[] = ".compare-export-working-";
constexpr int kStagingHexDigits = 32;

std::string Utf8(const QString& text) { return text.toStdString(); }

// "/a/b" gives "/a"; "/a" and a text without a slash both give the empty text.
std::string Parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Removes what is at path unless it is a folder (a file or a link goes as itself).
void RemoveNonFolder(const std::string& path) {
    const auto status = posix::Lstat(path);
    if (status && status->kind != posix::FileKind::Directory) posix::RemoveFile(path);
}

// Removing the old item first lets CreateNew succeed over a file or link and keeps the bytes from
// going through a link. A folder at path is left alone, so CreateNew fails there and the error
// reaches the caller.
void WriteNewFile(const std::string& path, const std::string& bytes) {
    RemoveNonFolder(path);
    posix::UniqueFd fd = posix::OpenFile(path, posix::OpenMode::CreateNew, 0644, posix::FollowLinks::No);
    if (!bytes.empty()) posix::WriteAll(fd.Get(), bytes.data(), bytes.size(), path);
}

std::string NoteBytes(const QString& note) { return std::string("\xEF\xBB\xBF") + Utf8(note); }

// The real location of an absolute path (its deepest existing ancestor resolved); none on failure.
std::optional<QString> Resolved(const QString& absolutePath) {
    try {
        return QString::fromStdString(PathProbe::RealPathOfDeepestAncestor(Utf8(absolutePath)));
    } catch (...) {
        return std::nullopt;
    }
}

// Takes the lock of the staging folder at folder: the lock file (created when missing, never
// through a link) locked with flock and still the file at its path, so that a lock on a file that a
// removal unlinked meanwhile does not count. Nothing when another holder has it.
std::optional<posix::UniqueFd> TakeStagingLock(const std::string& folder) {
    const std::string path = CompareExportDisk::JoinName(folder, CompareExportDisk::kStagingLockName);
    posix::UniqueFd fd = posix::OpenFile(path, posix::OpenMode::CreateOrOpen, 0600, posix::FollowLinks::No);
    if (!posix::TryLockExclusive(fd.Get(), path)) return std::nullopt;
    const posix::FileStatus held = posix::Fstat(fd.Get(), path);
    const auto there = posix::Lstat(path);
    // Example: this call opens inode 7, a removal unlinks it, and another run creates inode 9 at
    // the same path. A lock on 7 would then exclude nobody, so it is given up; returning closes
    // the descriptor and with it the lock.
    if (!there || there->device != held.device || there->inode != held.inode) return std::nullopt;
    return fd;
}

} // namespace

// ---- Destination ----

std::optional<QString> CompareExportDisk::AbsolutePath(const QString& path) {
    // System calls take C strings, so a NUL would cut the path short and name a different place.
    if (path.contains(QChar(0))) return std::nullopt;
    // cleanPath works on the text alone: "/a/link/../b" becomes "/a/b" wherever link points.
    // ValidateDestination therefore compares resolved locations in addition to this form.
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

bool CompareExportDisk::IsSubPathOf(const QString& path, const QString& root) {
    // Exactly one slash ends both texts, so a sibling with the same beginning does not match:
    // "/ws2/" does not start with "/ws/", while "/ws/x/" and "/ws/" itself do. The root "/" is cut
    // to nothing and becomes "/" again, which contains every absolute path.
    const auto withSlash = [](QString text) {
        while (text.endsWith(QLatin1Char('/'))) text.chop(1);
        return text + QLatin1Char('/');
    };
    return withSlash(path).startsWith(withSlash(root));
}

DestinationCheck CompareExportDisk::ValidateDestination(const QString& text, const QString& workspaceRoot) {
    DestinationCheck check;
    QStringList abandoned;  // given only with a destination that passes every rule
    // A blank text chooses nothing; any other text is the folder exactly as typed or picked.
    if (text.trimmed().isEmpty()) {
        check.Message = QStringLiteral("Choose an empty folder.");
        return check;
    }
    const std::optional<QString> full = AbsolutePath(text);
    if (!full) {
        check.Message = QStringLiteral("Invalid path.");
        return check;
    }
    try {
        // Stat follows links, so a link to a folder is accepted as a destination, and the listing
        // below is opened through the link as well.
        const auto status = posix::Stat(Utf8(*full));
        if (!status || status->kind != posix::FileKind::Directory) {
            check.Message = QStringLiteral("Folder does not exist.");
            return check;
        }
        posix::DirectoryStream listing = posix::DirectoryStream::Open(Utf8(*full), posix::FollowLinks::Yes);
        while (const std::optional<posix::DirEntry> entry = listing.Next()) {
            const QString name = QString::fromStdString(entry->name);
            const QString path = QDir(*full).filePath(name);
            // A staging folder whose lock another run holds fails the second test, so a
            // destination with an export under way counts as not empty.
            if (IsStagingFolderName(name) && IsAbandonedStagingFolder(path)) {
                abandoned << path;
                continue;
            }
            check.Message = QStringLiteral("Folder must be empty.");
            return check;
        }
    } catch (...) {
        check.Message = QStringLiteral("Failed to read folder contents.");
        return check;
    }
    if (!workspaceRoot.trimmed().isEmpty()) {
        // By the text, and by where both really are: a link to the workspace, or a workspace opened
        // through a link, must not let the export write into the working folder.
        const std::optional<QString> root = AbsolutePath(workspaceRoot);
        const std::optional<QString> realRoot = root ? Resolved(*root) : std::nullopt;
        const std::optional<QString> realFull = Resolved(*full);
        // Example: the workspace is /ws and the destination /tmp/out is a link to /ws/sub. The
        // text comparison finds nothing, but the resolved /ws/sub lies below /ws and the
        // destination is refused.
        if ((root && IsSubPathOf(*full, *root)) || (realRoot && realFull && IsSubPathOf(*realFull, *realRoot))) {
            check.Message = QStringLiteral("Destination must be outside the workspace.");
            return check;
        }
    }
    check.Valid = true;
    check.FullPath = full;
    check.Message = QStringLiteral("OK.");
    check.AbandonedStaging = abandoned;
    return check;
}

// ---- Names ----

QString CompareExportDisk::MakeSafeFolderName(const QString& text, int max) {
    // Runs are collapsed before the cut, so the limit counts characters that are really kept.
    // Example with max 4: " a: b//c " is trimmed to "a: b//c", becomes "a__b__c", then "a_b_c",
    // and is cut to "a_b_".
    QString result = text.trimmed();
    for (QChar& c : result) {
        const char16_t u = c.unicode();
        if (u < 32 || u == ' ' || u == '"' || u == '<' || u == '>' || u == '|' || u == ':' || u == '*' || u == '?' ||
            u == '\\' || u == '/') {
            c = QLatin1Char('_');
        }
    }
    while (result.contains(QStringLiteral("__"))) result.replace(QStringLiteral("__"), QStringLiteral("_"));
    if (max > 0 && result.size() > max) result.truncate(max);
    return result;
}

QString CompareExportDisk::BuildCompareFolderName(const QString& prefix, const QString& kindWord,
                                                  const std::optional<QString>& space,
                                                  const std::optional<QString>& snapshot) {
    const QString s = space.value_or(QString()).trimmed();
    const QString id = snapshot.value_or(QString()).trimmed();
    QString rest;
    // With prefix "left" and kind word "snapshot", space "main" and id "@3" give "left_main_@3";
    // the space alone gives "left_main_snapshot", the id alone "left_snapshot_@3", and neither
    // "left_snapshot".
    if (!s.isEmpty() && !id.isEmpty()) rest = s + QLatin1Char('_') + id;
    else if (!s.isEmpty()) rest = s + QLatin1Char('_') + kindWord;
    else if (!id.isEmpty()) rest = kindWord + QLatin1Char('_') + id;
    else rest = kindWord;
    return MakeSafeFolderName(prefix + QLatin1Char('_') + rest, kFolderNameMax);
}

QString CompareExportDisk::JoinRelative(const QString& root, const QString& relativePath) {
    const QString sub = SnapshotMaterializeHelper::RelPathToOsSubPath(relativePath);
    if (sub.isEmpty()) return root;
    return root.endsWith(QLatin1Char('/')) ? root + sub : root + QLatin1Char('/') + sub;
}

// ---- Staging, placeholders, copies ----

StagingFolder CompareExportDisk::CreateStagingFolder(const QString& destination) {
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
        const std::string path =
            JoinName(Utf8(destination), kStagingPrefix + Utf8(SnapshotMaterializeHelper::NewFolderId()));
        try {
            // A name that is already taken costs one attempt and the next round draws a new id. A
            // KavelError ends the loop instead, because a cause such as a destination without
            // write permission would meet the other names too.
            if (posix::Lstat(path) || !posix::MakeDirectory(path, 0755)) continue;
        } catch (const KavelError&) {
            break;
        }
        // A check or a removal of another window saw the new folder before its lock file existed
        // and judged it abandoned: it holds the lock at this moment, or a removal has removed the
        // folder already (the lock file cannot be opened). This run leaves the folder and goes on
        // with another name.
        try {
            std::optional<posix::UniqueFd> lock = TakeStagingLock(path);
            if (!lock) continue;
            // The lock is shared so that copies of the result keep it together. Were it released
            // while the run still works, another window could judge the folder abandoned and
            // delete it.
            return {QString::fromStdString(path), std::make_shared<const posix::UniqueFd>(std::move(*lock))};
        } catch (const KavelError&) {
            continue;
        }
    }
    throw IoError("Failed to create compare export working folder.");
}

bool CompareExportDisk::IsStagingFolderName(const QString& name) {
    const QLatin1String prefix(kStagingPrefix);
    // The prefix has 24 characters, so a matching name has exactly 24 + 32 = 56. Upper-case digits
    // are refused below.
    if (name.size() != prefix.size() + kStagingHexDigits || !name.startsWith(prefix)) return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool CompareExportDisk::IsAbandonedStagingFolder(const QString& pathText) noexcept {
    try {
        const std::string path = Utf8(pathText);
        // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken as
        // the name.
        if (!IsStagingFolderName(QString::fromStdString(path.substr(path.rfind('/') + 1)))) return false;
        const auto status = posix::Lstat(path);
        if (!status || status->kind != posix::FileKind::Directory) return false;
        const std::string lockPath = JoinName(path, kStagingLockName);
        // Read mode does not create a missing lock file, so a mere check leaves the folder as it
        // was.
        std::optional<posix::UniqueFd> lock =
            posix::TryOpenFile(lockPath, posix::OpenMode::Read, 0, posix::FollowLinks::No);
        // The probe's lock ends when the descriptor is destroyed on return. The answer is thus
        // true for that moment only, and whoever acts on it must take the lock again.
        return !lock || posix::TryLockExclusive(lock->Get(), lockPath);
    } catch (...) {
        return false;
    }
}

bool CompareExportDisk::RemoveAbandonedStagingFolder(const QString& pathText) noexcept {
    try {
        if (!IsAbandonedStagingFolder(pathText)) return false;
        const std::string path = Utf8(pathText);
        // The check above has already let go of its lock, and a run may have taken it since. This
        // second lock is the one that counts, and it is held until the function returns.
        const std::optional<posix::UniqueFd> lock = TakeStagingLock(path);
        if (!lock) return false;
        // Holding the lock: everything but the lock file goes, then the lock file, then the folder
        // alone. A run that made this folder a moment ago either met the lock taken (and went on
        // with another name) or locks a new lock file once this one is unlinked: the folder then
        // is not empty, stays, and is that run's.
        for (const posix::DirEntry& entry : posix::ListDirectory(path)) {
            if (entry.name == kStagingLockName) continue;
            SnapshotMaterializeHelper::TryDeleteDirectoryBestEffort(QString::fromStdString(JoinName(path, entry.name)));
        }
        posix::RemoveFile(JoinName(path, kStagingLockName));
        return posix::RemoveDirectory(path);
    } catch (...) {
        return false;
    }
}

std::string CompareExportDisk::EnsureRealFolders(const std::string& root, const std::string& relative) {
    std::string path = root;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string segment = relative.substr(start, end - start);
        start = end + 1;
        // Dropping ".." instead of resolving it keeps the path from climbing above root:
        // "a//b/../c" gives root/a/b/c. An empty relative text has one empty segment and gives
        // root unchanged.
        if (segment.empty() || segment == "." || segment == "..") continue;
        path = JoinName(path, segment);
        const auto status = posix::Lstat(path);
        // Lstat reports a link to a folder as a link, so it does not pass here; it is removed and
        // a real folder made in its place. Otherwise later writes would land in the link's target.
        if (status && status->kind == posix::FileKind::Directory) continue;
        if (status) posix::RemoveFile(path);
        posix::MakeDirectory(path, 0755);
    }
    return path;
}

CompareExportDisk::ItemKind CompareExportDisk::KindOf(const QString& path, FinalLink finalLink) {
    if (path.trimmed().isEmpty()) return ItemKind::None;
    try {
        const auto status = finalLink == FinalLink::Follow ? posix::Stat(Utf8(path)) : posix::Lstat(Utf8(path));
        if (!status) return ItemKind::None;
        switch (status->kind) {
        case posix::FileKind::Regular: return ItemKind::File;
        case posix::FileKind::Directory: return ItemKind::Directory;
        case posix::FileKind::Symlink: return ItemKind::Link;
        default: return ItemKind::Other;
        }
    } catch (...) {
        // Errors give None as well, so a caller cannot tell an unreadable path from a missing one.
        return ItemKind::None;
    }
}

void CompareExportDisk::WriteMissingPlaceholder(const QString& sideRoot, const QString& relativePath,
                                                const QString& note, const CancellationToken& token) noexcept {
    try {
        token.ThrowIfCancellationRequested();
        const std::string sub = Utf8(SnapshotMaterializeHelper::RelPathToOsSubPath(relativePath));
        // An empty sub path would name the side root itself, which must stay a folder.
        if (sub.empty()) return;
        const std::string root = Utf8(sideRoot);
        // Only the folders above the item are made: "d/a.txt" gives the parent "/d", whose leading
        // empty segment is skipped, and "a.txt" gives the empty text, so no folder is made.
        EnsureRealFolders(root, Parent("/" + sub));
        const std::string expected = JoinName(root, sub);
        WriteNewFile(expected + ".missing.txt", NoteBytes(note));
        // Cancellation at this point leaves the note without the empty file beside it; the
        // exception ends in the handler below, so the caller has to test the token itself.
        token.ThrowIfCancellationRequested();
        WriteNewFile(expected, std::string());
    } catch (...) {
        // a placeholder never fails its caller
    }
}

void CompareExportDisk::WriteMissingDirectoryPlaceholder(const QString& sideRoot, const QString& relativePath,
                                                         const QString& note, const CancellationToken& token) noexcept {
    try {
        token.ThrowIfCancellationRequested();
        // The last segment is made a folder too, unlike for a file placeholder. An empty relative
        // path gives sideRoot, and the note then lies directly in it.
        const std::string expected =
            EnsureRealFolders(Utf8(sideRoot), Utf8(SnapshotMaterializeHelper::RelPathToOsSubPath(relativePath)));
        WriteNewFile(JoinName(expected, ".missing.txt"), NoteBytes(note));
    } catch (...) {
        // a placeholder never fails its caller
    }
}

std::string CompareExportDisk::JoinName(const std::string& root, const std::string& name) {
    if (root.empty()) return name;
    return root.back() == '/' ? root + name : root + "/" + name;
}

void CompareExportDisk::CopyEntry(const std::string& source, const std::string& destination,
                                  const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    const auto status = posix::Lstat(source);
    // The source is looked up before the destination is cleared, so a missing source leaves the
    // destination's old content in place.
    if (!status) throw FileNotFoundError("File not found: " + source);
    RemoveNonFolder(destination);
    if (status->kind == posix::FileKind::Symlink) {
        // The target text is copied unchanged, so a relative link is resolved from its new folder
        // afterwards.
        posix::CreateSymlink(posix::ReadLink(source), destination);
        return;
    }
    // Refusing links here covers a source that was replaced by a link after the Lstat above.
    posix::UniqueFd in = posix::OpenFile(source, posix::OpenMode::Read, 0, posix::FollowLinks::No);
    posix::UniqueFd out = posix::OpenFile(destination, posix::OpenMode::CreateNew, 0644, posix::FollowLinks::No);
    // Whole or not at all: a source written meanwhile fails the copy, which then goes again.
    try {
        posix::CopyFileData(in.Get(), out.Get(), source, destination, [&] { token.ThrowIfCancellationRequested(); });
    } catch (...) {
        // The descriptor is closed before the partial file is removed; cancellation takes this way
        // as well, so it leaves no half-written copy.
        out.Reset();
        RemoveNonFolder(destination);
        throw;
    }
}

void CompareExportDisk::CopyFile(const QString& source, const QString& destination, const CancellationToken& token) {
    CopyEntry(Utf8(source), Utf8(destination), token);
}

void CompareExportDisk::PromoteStagingFolder(const QString& stagingText, const QString& destinationText,
                                             const CancellationToken& token) {
    const std::string staging = Utf8(stagingText);
    const std::string destination = Utf8(destinationText);
    std::vector<std::string> moved;
    try {
        token.ThrowIfCancellationRequested();
        // The names are gathered and sorted into two lists before the first rename. An entry that
        // has vanished since the listing has no status and falls among the files.
        std::vector<std::string> folders;
        std::vector<std::string> files;
        for (const posix::DirEntry& entry : posix::ListDirectory(staging)) {
            if (entry.name.empty() || entry.name == kStagingLockName) continue;
            const auto status = posix::Lstat(JoinName(staging, entry.name));
            (status && status->kind == posix::FileKind::Directory ? folders : files).push_back(entry.name);
        }
        for (const std::vector<std::string>* names : {&folders, &files}) {
            for (const std::string& name : *names) {
                token.ThrowIfCancellationRequested();
                const std::string target = JoinName(destination, name);
                // Lstat also sees a dangling link as an existing target. RenameNoReplace covers
                // the time between this look and the move, so an item that appears meanwhile is
                // not overwritten.
                if (posix::Lstat(target) ||
                    posix::RenameNoReplace(JoinName(staging, name), target) == posix::RenameResult::TargetExists) {
                    throw IoError("Destination item already exists: " + target);
                }
                // Recorded only after the rename succeeded, so the rollback list never names an
                // item that was in the destination before.
                moved.push_back(target);
            }
        }
    } catch (...) {
        // Example: left_a has been moved and right_b clashes. left_a is deleted, the right_b
        // already in the destination stays, and staging goes with the unmoved rest. Moved items
        // are not put back, since staging is deleted as well.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            SnapshotMaterializeHelper::TryDeleteDirectoryBestEffort(QString::fromStdString(*it));
        }
        SnapshotMaterializeHelper::TryDeleteDirectoryBestEffort(stagingText);
        throw;
    }
    SnapshotMaterializeHelper::TryDeleteDirectoryBestEffort(stagingText);
}

} // namespace kavel::gui
