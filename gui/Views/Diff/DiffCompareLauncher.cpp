/*
 * Turns one listed path of a diff result into an open window, with both sides made ready on the
 * disk first. Control runs in one coroutine, OpenWithSeamsAsync, which awaits MaterializeSideAsync
 * once per side and then has a Build function turn the two MaterializedSide values into the
 * window's request on a worker thread. The temporary root is the state to watch: the local
 * tempRoot names it as long as the coroutine itself must delete it, and is emptied once that duty
 * has passed on. Helpers signal trouble by throwing, and the coroutine's single catch turns it
 * into one message box.
 */
#include "gui/Views/Diff/DiffCompareLauncher.h"

#include <QWidget>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "gui/Actions/ActionUi.h"
#include "gui/Commands/CommandService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Compare/ComparePathRules.h"
#include "gui/Views/CompareExport/CompareExportCoordinator.h"
#include "gui/Views/CompareExport/CompareExportDisk.h"
#include "gui/Views/CompareExport/CompareExportWindow.h"
#include "gui/Views/TextDiff/TextDiffWindow.h"
#include "gui/Views/Widgets/ModalDialog.h"

// A launch (OpenCoreAsync), step by step:
//  1. A private temporary root (a failure to make it is the launch's error box).
//  2. The relative path: the listed path below the result's prefix.
//  3. The left side, then the right side: a workspace side in place; a snapshot side by kavel
//     extract --file into "left"/"right", and when that finds nothing (kavel lists folders without
//     a trailing '/' and skips a folder given to --file) or fails, by --dir. A side that may be
//     missing (a right-only row's left side, a left-only row's right side) is absent instead of an
//     error.
//  4. Text diff of a folder: "Text diff supports files only.".
//  5. The window, modal over the owner; the temporary root goes when it closes.
// Any failure of steps 2 to 5 removes the root and shows its message ("Compare Text" or "Compare
// Export") with its full text as details.

namespace kavel::gui {

namespace {

QString TitleFor(bool textDiff) { return textDiff ? QStringLiteral("Compare Text") : QStringLiteral("Compare Export"); }

// Without a live owner window there is nothing to show the box over, so the call just ends: a
// launch whose owner has gone meanwhile shows no box.
QFuture<void> ShowBoxAsync(const std::optional<ActionSeams>& seams, QWidget* owner, MessageWindowOptions options) {
    QWidget* window = owner ? owner->window() : nullptr;
    if (!window) co_return;
    // The local shared_ptr keeps the dialogs object alive across the await below, whatever happens
    // to the seams it came from.
    const std::shared_ptr<IActionDialogs> dialogs =
        seams && seams->Dialogs ? seams->Dialogs : ActionSeams::Default().Dialogs;
    auto showing = dialogs->ShowAsync(window, std::move(options));
    co_await showing;
}

// Reads the disk, so the code here calls it from work handed to RunInBackground. A missing item
// counts as not a directory.
bool IsDirectoryAt(const QString& path) { return CompareExportDisk::KindOf(path) == CompareExportDisk::ItemKind::Directory; }

} // namespace

QString DiffCompareLauncher::NormalizeRelPathForCli(const QString& text) {
    return ComparePathRules::NormalizeRelPathForCli(text);
}

// Adds the prefix only where the listed path lacks it. With prefix "src/", q becomes "src":
// "a.txt" gives "src/a.txt", while "src/a.txt" and "src" itself come back unchanged.
QString DiffCompareLauncher::ResolveEffectiveRelativePath(const QString& listedPath,
                                                          const std::optional<QString>& prefix) {
    const QString p = NormalizeRelPathForCli(listedPath);
    QString q = NormalizeRelPathForCli(prefix.value_or(QString()));
    while (q.endsWith(QLatin1Char('/'))) q.chop(1);
    if (q.isEmpty() || p == q) return p;
    // The added '/' makes the match end at a name boundary: with q "src", the path "srcs/a.txt"
    // does not count as prefixed and becomes "src/srcs/a.txt".
    if (p.startsWith(q + QLatin1Char('/'))) return p;
    QString joined = q + QLatin1Char('/') + p;
    while (joined.startsWith(QLatin1Char('/'))) joined.remove(0, 1);
    return joined;
}

QString DiffCompareLauncher::ResolveWorkspacePathOrThrow(const QString& root, const QString& relativePath) {
    const std::optional<QString> full = ComparePathRules::TryResolveWorkspacePathSafe(root, relativePath);
    if (!full) throw InvalidOperationError("Invalid relative path (outside workspace).");
    return *full;
}

std::optional<std::int64_t> DiffCompareLauncher::TryGetFileSizeBytes(const QString& path, bool isDirectory) {
    if (isDirectory || path.trimmed().isEmpty()) return std::nullopt;
    // The caller's flag is not enough: a path that turns out to be missing or a folder gives no
    // size even when isDirectory is false.
    if (CompareExportDisk::KindOf(path) != CompareExportDisk::ItemKind::File) return std::nullopt;
    return ComparePathRules::TryGetFileSizeBytes(path);
}

QString DiffCompareLauncher::TruncateMiddle(const QString& text, int max) {
    if (text.size() <= max) return text;
    // max decides when to cut and how much to keep, not the final length: with 12000, a text of
    // 20000 characters keeps 6000 from each end plus the 21-character marker, 12021 in all.
    const int keep = std::max(16, max / 2);
    return text.left(keep) + QStringLiteral("\r\n...(truncated)...\r\n") + text.right(keep);
}

// The exit code is not judged here; MaterializeSideAsync reads it from the result to decide
// whether to try again or give up. The parameters are values because a suspended coroutine must
// not depend on its caller's strings.
QFuture<CollectedRunResult> DiffCompareLauncher::TryExtractAsync(QString root, QString space, QString token,
                                                                 QString outputFolder, QString relativePath,
                                                                 bool asFolder) {
    auto runner = std::make_shared<CommandService>(kRunnerTail);
    const QStringList args = SnapshotMaterializeHelper::BuildExtractArgList(space, outputFolder, token.trimmed(),
                                                                            relativePath, asFolder, false);
    auto running = SnapshotMaterializeHelper::RunCollectingAsync(runner, root, args, kBufferedItems, {});
    const CollectedRunResult result = co_await running;
    co_return result;
}

// Yields where the item is or would be, which is no promise that it exists: an absent item comes
// back as its expected path with IsDirectory false, and TryGetFileSizeBytes later finds no size
// for it.
QFuture<DiffCompareLauncher::MaterializedSide> DiffCompareLauncher::MaterializeSideAsync(
    QString root, DiffLaunchSide side, QString relativePath, bool mayBeMissing, QString targetFolder) {
    if (side.Kind == DiffLaunchSideKind::Workspace) {
        // A workspace side uses neither targetFolder nor mayBeMissing; a missing item simply
        // probes as not a directory. A path that leads out of the workspace throws before the
        // probe.
        const QString path = ResolveWorkspacePathOrThrow(root, relativePath);
        auto probing = RunInBackground([path] { return IsDirectoryAt(path); });
        const bool isDirectory = co_await probing;
        co_return MaterializedSide{path, isDirectory};
    }
    const QString space = side.Space.value_or(QString());
    const QString token = side.SnapshotId.value_or(QString());
    if (space.trimmed().isEmpty() || token.trimmed().isEmpty()) {
        throw InvalidOperationError("Snapshot compare target is incomplete.");
    }
    // Mode 0700 keeps the extracted content to the current user. Each side has a folder of its own
    // because both extract the same relative path and would otherwise land on the same file.
    auto making = RunInBackground([targetFolder] { posix::MakeDirectory(targetFolder.toStdString(), 0700); });
    co_await making;
    const QString expected = CompareExportDisk::JoinRelative(targetFolder, relativePath);

    auto asFile = TryExtractAsync(root, space, token, targetFolder, relativePath, false);
    const CollectedRunResult first = co_await asFile;
    // Exit code 0 alone is not taken as success: the probe decides whether anything arrived at the
    // expected path. If not, control falls through to the folder run, which uses the same target
    // folder.
    if (first.ExitCode == 0) {
        auto probing = RunInBackground([expected] { return CompareExportDisk::KindOf(expected); });
        const CompareExportDisk::ItemKind kind = co_await probing;
        if (kind != CompareExportDisk::ItemKind::None) {
            co_return MaterializedSide{expected, kind == CompareExportDisk::ItemKind::Directory};
        }
    }
    auto asFolder = TryExtractAsync(root, space, token, targetFolder, relativePath, true);
    const CollectedRunResult second = co_await asFolder;
    if (second.ExitCode == 0) {
        auto probing = RunInBackground([expected] { return IsDirectoryAt(expected); });
        const bool found = co_await probing;
        // Nothing at the path either way: an absent file.
        co_return MaterializedSide{expected, found};
    }
    // Reached only when the folder run failed. A file run that ended with 0 but produced nothing
    // counts as an absent item even where mayBeMissing is false; the launch fails only if both
    // runs failed and the item had to exist.
    if (first.ExitCode == 0 || mayBeMissing) co_return MaterializedSide{expected, false};
    // The outputs are joined in run order before the cut, so a long text keeps the start of the
    // file run's output and the end of the folder run's.
    throw InvalidOperationError(
        ("Failed to materialize snapshot compare target.\n\nSpace: " + space + "\nSelector: " + token + "\nPath: " +
         relativePath + "\n\n" + TruncateMiddle(first.Output + QStringLiteral("\r\n") + second.Output, kOutputCharacters))
            .toStdString());
}

TextDiffRequest DiffCompareLauncher::BuildTextDiffRequest(const DiffResultWindowRequest& request,
                                                          const QString& relativePath, const MaterializedSide& left,
                                                          const MaterializedSide& right) {
    TextDiffRequest built;
    built.WorkspaceRoot = request.WorkspaceRoot;
    built.Left.FilePath = left.Path;
    built.Left.RelativePath = relativePath;
    built.Left.Space = request.Left.Space;
    built.Left.SnapshotId = request.Left.SnapshotId;
    built.Left.SizeBytes = TryGetFileSizeBytes(left.Path, left.IsDirectory);
    built.Left.IsExtracted = true;
    const bool rightIsSnapshot = request.Right.Kind == DiffLaunchSideKind::Snapshot;
    built.Right.FilePath = right.Path;
    built.Right.RelativePath = relativePath;
    built.Right.SizeBytes = TryGetFileSizeBytes(right.Path, right.IsDirectory);
    // For a workspace right side these fields keep their defaults, since its path is the working
    // copy itself and not an extracted one.
    if (rightIsSnapshot) {
        built.Right.Space = request.Right.Space;
        built.Right.SnapshotId = request.Right.SnapshotId;
        built.Right.IsExtracted = true;
    }
    // The workspace's own item is added whatever the right side is, so a comparison of two
    // snapshots carries it as well. It may be a folder even when both sides are files, and then
    // has no size.
    TextDiffSide workspace;
    workspace.FilePath = ResolveWorkspacePathOrThrow(request.WorkspaceRoot, relativePath);
    workspace.RelativePath = relativePath;
    workspace.SizeBytes = TryGetFileSizeBytes(workspace.FilePath, IsDirectoryAt(workspace.FilePath));
    built.WorkspaceSide = workspace;
    built.RightIsSnapshot = rightIsSnapshot;
    return built;
}

// isDirectory is the launch's verdict for the pair, while each side's size goes by its own flag.
// If only the right side exists, as a folder, the left has IsDirectory false and no size, yet the
// request is a folder's.
CompareExportRequest DiffCompareLauncher::BuildCompareExportRequest(const DiffResultWindowRequest& request,
                                                                    const QString& relativePath, bool isDirectory,
                                                                    const MaterializedSide& left,
                                                                    const MaterializedSide& right) {
    CompareExportRequest built;
    built.WorkspaceRoot = request.WorkspaceRoot;
    built.Left.FilePath = left.Path;
    built.Left.RelativePath = relativePath;
    built.Left.Space = request.Left.Space;
    built.Left.SnapshotId = request.Left.SnapshotId;
    built.Left.SizeBytes = TryGetFileSizeBytes(left.Path, left.IsDirectory);
    const bool rightIsSnapshot = request.Right.Kind == DiffLaunchSideKind::Snapshot;
    built.Right.FilePath = right.Path;
    built.Right.RelativePath = relativePath;
    built.Right.SizeBytes = TryGetFileSizeBytes(right.Path, right.IsDirectory);
    if (rightIsSnapshot) {
        built.Right.Space = request.Right.Space;
        built.Right.SnapshotId = request.Right.SnapshotId;
    }
    CompareExportSide workspace;
    workspace.FilePath = ResolveWorkspacePathOrThrow(request.WorkspaceRoot, relativePath);
    workspace.RelativePath = relativePath;
    if (!isDirectory) workspace.SizeBytes = TryGetFileSizeBytes(workspace.FilePath, false);
    built.WorkspaceSide = workspace;
    built.RightIsSnapshot = rightIsSnapshot;
    built.IsDirectory = isDirectory;
    return built;
}

QFuture<void> DiffCompareLauncher::OpenCoreAsync(QWidget* owner, DiffResultWindowRequest request,
                                                 DiffPathSection section, QString path, bool textDiff) {
    return OpenWithSeamsAsync(owner, std::move(request), section, std::move(path), textDiff, std::nullopt);
}

QFuture<void> DiffCompareLauncher::OpenWithSeamsAsync(QWidget* ownerControl, DiffResultWindowRequest request,
                                                      DiffPathSection section, QString path, bool textDiff,
                                                      std::optional<ActionSeams> seams) {
    // The owner can be destroyed during the awaits below. The QPointer then reads as null, which
    // is why the raw parameter is not used again.
    QPointer<QWidget> owner(ownerControl);
    const QString title = TitleFor(textDiff);
    QString tempRoot;
    std::exception_ptr failure;
    try {
        auto creating = RunInBackground(
            [] { return SnapshotMaterializeHelper::CreateTempSessionRoot(QStringLiteral("kavel-gui-diff-compare")); });
        tempRoot = co_await creating;
        const QString relative = ResolveEffectiveRelativePath(path, request.Result.Prefix);
        // The sides are awaited one after the other, so a failing left side ends the launch before
        // the right one starts. A right-only path is one the left side lacks, hence the flag; the
        // right side mirrors it.
        auto leftSide = MaterializeSideAsync(request.WorkspaceRoot, request.Left, relative,
                                             section == DiffPathSection::RightOnly, tempRoot + QStringLiteral("/left"));
        const MaterializedSide left = co_await leftSide;
        auto rightSide = MaterializeSideAsync(request.WorkspaceRoot, request.Right, relative,
                                              section == DiffPathSection::LeftOnly, tempRoot + QStringLiteral("/right"));
        const MaterializedSide right = co_await rightSide;
        // One folder side is enough, because a side that lacks the item reports false. The
        // trailing '/' of the listing still marks a folder when neither side has anything on the
        // disk.
        const bool isDirectory = left.IsDirectory || right.IsDirectory || path.endsWith(QLatin1Char('/'));
        if (textDiff && isDirectory) {
            auto removing = SnapshotMaterializeHelper::DeleteDirectoryInBackground(tempRoot);
            // The deletion has been handed on, so the cleanup after the try block must not start
            // it again if a later step throws.
            tempRoot.clear();
            co_await removing;
            MessageWindowOptions options;
            options.Title = title;
            options.Message = QStringLiteral("Text diff supports files only.");
            options.Details = relative;
            options.Icon = MessageWindowIcon::Info;
            auto shown = ShowBoxAsync(seams, owner, options);
            co_await shown;
            co_return;
        }
        // The sides' sizes are read from the disk, off the UI thread.
        TextDiffRequest textRequest;
        CompareExportRequest exportRequest;
        if (textDiff) {
            // The lambda takes copies, so the worker thread does not touch the coroutine's locals.
            auto building = RunInBackground(
                [request, relative, left, right] { return BuildTextDiffRequest(request, relative, left, right); });
            textRequest = co_await building;
        } else {
            auto building = RunInBackground([request, relative, isDirectory, left, right] {
                return BuildCompareExportRequest(request, relative, isDirectory, left, right);
            });
            exportRequest = co_await building;
        }
        QWidget* ownerWindow = owner ? owner->window() : nullptr;
        const SnapshotCompareWindowComposition composition = CompareExportCoordinator::CreateComposition(seams);
        QDialog* window = nullptr;
        if (textDiff) {
            window = new TextDiffWindow(textRequest, composition, seams ? seams->Dialogs : nullptr, ownerWindow);
        } else {
            window = new CompareExportWindow(exportRequest, composition, ownerWindow);
        }
        // The closing callback needs the path after tempRoot is emptied. Emptying it before the
        // window is shown keeps the cleanup below from deleting files that an open window still
        // reads.
        const QString owned = tempRoot;
        tempRoot.clear();  // the window's closing removes it from here on
        auto showing = ShowUntilClosedAsync(
            window, ownerWindow, [owned] { return SnapshotMaterializeHelper::DeleteDirectoryInBackground(owned); });
        co_await showing;
    } catch (...) {
        // Only stored here, because C++ does not allow co_await inside a catch handler.
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Empty when the root was never made or its deletion has been handed on. Otherwise it goes
    // before the box is shown, so the extracted files do not stay on the disk while the message
    // waits for the user.
    if (!tempRoot.isEmpty()) {
        auto removing = SnapshotMaterializeHelper::DeleteDirectoryInBackground(tempRoot);
        co_await removing;
    }
    MessageWindowOptions options;
    options.Title = title;
    options.Message = ActionUi::ErrorMessageText(failure);
    options.Details = ActionUi::DetailsBesideMessage(failure);
    options.Icon = MessageWindowIcon::Error;
    auto shown = ShowBoxAsync(seams, owner, options);
    co_await shown;
}

} // namespace kavel::gui
