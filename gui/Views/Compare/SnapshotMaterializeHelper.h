#pragma once
// Turning an item of a snapshot into real files for the comparison windows. Nothing is extracted
// here: every copy is made by `kavel extract` run through a command runner. The helper chooses where
// a copy goes (a per-user cache folder, or a private folder under the temporary folder), builds the
// extract argument list for one file or folder, runs it collecting all of its output, and turns a
// snapshot path into a sub-path of the output folder. It keeps no state.
//
// Folder ownership: the caller owns the folder it asked for. A cache root is only named here (the
// caller creates it); a temporary session root is created here, privately (see
// CreateTempSessionRoot). Either is removed by the caller with DeleteDirectoryInBackground when
// its window closes or its extraction fails.
//
// Paths: snapshot paths are '/'-separated and a '\' is an ordinary name character in them; they
// reach kavel byte for byte (only leading '/' and, for files, trailing '/' are dropped).

#include <QFuture>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Base/Errors.h"

namespace kavel::gui {

class ICommandService;

// The outcome of one collected run: the exit code (-1 when the run failed to start or failed
// otherwise) and the whole output.
struct CollectedRunResult {
    int ExitCode = -1;
    QString Output;
    // Why kavel did not run at all (the failure's message, as Output holds it too); empty when it ran.
    QString NotRun;
    // The signal that ended kavel, where one did (ExitCode is then 128 + it).
    std::optional<int> Signal;
    bool operator==(const CollectedRunResult&) const = default;
};

class SnapshotMaterializeHelper {
public:
    SnapshotMaterializeHelper() = delete;

    // A progress sink that calls its function at once, on the reporting thread, for every value.
    template <typename T>
    class ActionProgress {
    public:
        explicit ActionProgress(std::function<void(const T&)> action) : m_action(std::move(action)) {
            if (!m_action) throw ArgumentNullError("action");
        }
        void Report(const T& value) const { m_action(value); }

    private:
        std::function<void(const T&)> m_action;
    };

    // <per-user data folder>/<cacheName>/<32 lower-case hex digits>; not created.
    static QString CreateLocalAppDataCacheRoot(const QString& cacheName);

    // A new, empty folder of this user only, created here, for one session:
    // <tmp>/<folderName>-<uid>/<32 hex digits>. The per-user parent is made with mode 0700 and used
    // only when lstat shows a real folder owned by this user that nobody else can write; otherwise
    // (planted by another user, a link, a file) the session gets a fresh mkdtemp folder
    // <tmp>/<folderName>-<uid>-XXXXXX of its own and nothing is written into the planted one. The
    // session folder is created exclusively (mode 0700). Throws IoError when no folder can be made.
    static QString CreateTempSessionRoot(const QString& folderName);

    // extract --space <space> --output <folder> <selector or "@0">, then --file <path> (trailing '/'
    // removed), or --dir <path>/ , or nothing for a blank folder path when wholeWhenBlank is set.
    // The space and selector are trimmed; the output folder is used as given.
    static QStringList BuildExtractArgList(const QString& space, const QString& outputFolder, const QString& selector,
                                           const QString& relativePath, bool isDirectory, bool wholeWhenBlank);

    // Runs kavel with arguments in workingFolder on commands (chunk mode, every piece reported at
    // once, bufferedItems as the runner's batch size) and gives the exit code and the output:
    // standard output, "\n", standard error, "\n". A missing runner fails the future with
    // ArgumentNullError("commands"); nothing else does: a refused or failed start or any other
    // failure gives exit code -1 and the failure's message (ActionUi::ErrorMessageText: no type
    // name) as the output and as NotRun. The future completes on the thread that called, once the
    // run has ended.
    static QFuture<CollectedRunResult> RunCollectingAsync(std::shared_ptr<ICommandService> commands,
                                                          QString workingFolder, QStringList arguments,
                                                          int bufferedItems, CancellationToken token);

    // The path as a sub-path of an output folder: '/'-separated segments, empty, "." and ".."
    // segments dropped (".." is not resolved), each segment through SanitizePathSegment.
    static QString RelPathToOsSubPath(const QString& relativePath);
    // ComparePathRules::NormalizeRelPathForCli: empty for a blank path, otherwise the path without
    // its leading '/' characters.
    static QString NormalizeRelPathForCli(const QString& relativePath);
    // text when it ends with '/', else text + "/" ("/" for the empty text).
    static QString EnsureTrailingSlash(const QString& text);
    // The segment with the characters Linux forbids in a file name (NUL and '/') made '_'.
    static QString SanitizePathSegment(const QString& segment);

    // Removes folder and everything below it, never following a symbolic link: real folders below
    // it are first made writable for their owner (so their entries can go), links are removed as
    // links. Failures are ignored; a missing or blank folder does nothing.
    static void TryDeleteDirectoryBestEffort(const QString& folder) noexcept;
    // TryDeleteDirectoryBestEffort on a worker thread; the future finishes, never failing, once the
    // removal has ended, on the thread that called (it needs that thread's event loop). When no
    // worker thread can be had, the folder is removed on the calling thread before this returns.
    static QFuture<void> DeleteDirectoryInBackground(QString folder);

    // 32 lower-case hexadecimal digits of a new random GUID.
    static QString NewFolderId();
};

} // namespace kavel::gui
