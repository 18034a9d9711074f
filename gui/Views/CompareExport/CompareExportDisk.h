#pragma once
// The file-system work of a compare export, kept off the UI thread by its callers (except the
// destination check, which reads the destination's first entries): the destination rules, the
// side folder names, the staging folder and its lock, the placeholders of missing items, the copy
// of a working-folder item and the promotion of the staging folder's content into the destination.
//
// Nothing here follows a symbolic link it meets inside the staging folder or the copied tree: a
// link is re-created as a link with the same target and never entered, and a placeholder replaces
// a link at its path instead of writing through it (only the root of a whole-workspace copy is
// followed: the workspace may be reached through a link). Paths are compared byte for byte and '/'
// is the only separator.
//
// A run holds an flock on the lock file inside its staging folder for as long as it uses the
// folder. A staging folder whose lock nobody holds was left by a run that ended without cleaning
// up (killed); the destination check treats it as absent and removes nothing, and an export that
// starts into a destination that passes every rule removes it first, off the UI thread.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/Common/Base/Cancellation.h"

namespace kavel::posix {
class UniqueFd;
}

namespace kavel::gui {

struct DestinationCheck {
    bool Valid = false;
    std::optional<QString> FullPath;  // only when valid
    QString Message;
    // Staging folders of ended runs found in the destination and judged as absent; only for a
    // valid destination. An export that starts into it removes them (RemoveAbandonedStagingFolder)
    // off the UI thread.
    QStringList AbandonedStaging;
};

// The staging folder of a run and the lock held on it, released when the last copy is destroyed.
struct StagingFolder {
    QString Path;
    std::shared_ptr<const posix::UniqueFd> Lock;
};

class CompareExportDisk {
public:
    CompareExportDisk() = delete;

    static constexpr int kBufferBytes = 1 << 20;
    static constexpr int kStagingAttempts = 10;
    static constexpr int kFolderNameMax = 72;

    // The destination rules, the first that fails decides: blank, not a path, no folder, unreadable,
    // not empty (entries read up to the first that is not an abandoned staging folder), at or below
    // the workspace root by text or by where both really are (skipped for a blank root), "OK.".
    static DestinationCheck ValidateDestination(const QString& text, const QString& workspaceRoot);
    // path is root or lies below it: both without trailing '/', compared byte for byte.
    static bool IsSubPathOf(const QString& path, const QString& root);
    // The absolute, lexically normalised form of path (relative to the current folder); none when it
    // is not a usable path (a NUL in it).
    static std::optional<QString> AbsolutePath(const QString& path);

    // prefix + "_" + space/snapshot/kind as the folder name rules say, made safe and cut at 72.
    static QString BuildCompareFolderName(const QString& prefix, const QString& kindWord,
                                          const std::optional<QString>& space, const std::optional<QString>& snapshot);
    // Trimmed; blanks, tabs, control characters, '"', '<', '>', '|', ':', '*', '?', '\' and '/' made
    // '_'; runs of '_' made one; cut at max characters when max > 0.
    static QString MakeSafeFolderName(const QString& text, int max);

    // root joined with the relative path's segments ('/'-separated; empty, "." and ".." dropped).
    static QString JoinRelative(const QString& root, const QString& relativePath);

    // The lock file inside a staging folder. Promotion moves only "left_..." and "right_..." side
    // folders, so no promoted item can have this name; promotion leaves it behind.
    static constexpr const char* kStagingLockName = ".compare-export.lock";

    // A new folder ".compare-export-working-<32 hex>" directly inside destination, holding only its
    // lock file, locked; up to ten names are tried (a new folder that another window's check or
    // removal holds counts as taken). Throws IoError "Failed to create compare export working
    // folder.".
    static StagingFolder CreateStagingFolder(const QString& destination);
    // True for ".compare-export-working-" followed by exactly 32 lower-case hexadecimal digits.
    static bool IsStagingFolderName(const QString& name);
    // path names a staging folder (by its name), is a real folder (not a link) and no run holds its
    // lock (a missing lock file counts as free). Cheap: one lstat, one open, one flock. Never throws.
    static bool IsAbandonedStagingFolder(const QString& path) noexcept;
    // Takes the lock of an abandoned staging folder (creating the lock file when it is missing) and,
    // holding it, deletes the folder with everything in it: its content, then the lock file, then the
    // folder when it is empty (a run that locked a new lock file meanwhile keeps it). False, and
    // nothing touched, when path is no abandoned staging folder or a run holds its lock. Never throws.
    static bool RemoveAbandonedStagingFolder(const QString& path) noexcept;

    // The expected path is JoinRelative(sideRoot, relativePath). An empty file there and the note
    // (UTF-8 with BOM) beside it in <expected path>.missing.txt, each replacing what is there (a
    // link is removed, never written through); the folders on the way are made real folders below
    // sideRoot. Never fails.
    static void WriteMissingPlaceholder(const QString& sideRoot, const QString& relativePath, const QString& note,
                                        const CancellationToken& token) noexcept;
    // The expected folder and the note in its ".missing.txt". Never fails.
    static void WriteMissingDirectoryPlaceholder(const QString& sideRoot, const QString& relativePath,
                                                 const QString& note, const CancellationToken& token) noexcept;

    enum class ItemKind { None, File, Directory, Link, Other };
    enum class FinalLink { Keep, Follow };
    // What is at path; a link at path itself is followed only with FinalLink::Follow.
    static ItemKind KindOf(const QString& path, FinalLink finalLink = FinalLink::Keep);

    // root joined with one name ('/' between them unless root ends with one); byte paths.
    static std::string JoinName(const std::string& root, const std::string& name);
    // One file's content (or one link as a link) from source to destination, replacing a file or
    // link there. Byte paths: names from disk need not be UTF-8.
    static void CopyEntry(const std::string& source, const std::string& destination, const CancellationToken& token);
    // Copies the content of one file (1 MiB buffers, the token tested per buffer) to destination,
    // replacing a file or link there; a link at source is re-created as a link with its target.
    // The folder that holds destination must exist.
    static void CopyFile(const QString& source, const QString& destination, const CancellationToken& token);

    // Moves every folder, then every file (but the lock file), directly inside staging into
    // destination without replacing anything; a clash throws IoError "Destination item already
    // exists: <target>". On any error or cancellation the items moved so far are deleted and
    // staging removed, then the error goes on. On success staging (only its lock file left by then)
    // is removed.
    static void PromoteStagingFolder(const QString& staging, const QString& destination,
                                     const CancellationToken& token);

    // Makes every folder of relative below root a real folder (a link or file in the way is
    // removed first) and gives the full path. Throws on failure.
    static std::string EnsureRealFolders(const std::string& root, const std::string& relative);
};

} // namespace kavel::gui
