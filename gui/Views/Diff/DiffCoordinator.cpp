/*
 * Checks a snapshot item against the working folder and, if the inputs hold, opens the diff
 * options window with a request that describes both sides. CompareSnapshotVsWorkingCopyAsync
 * gathers the disk's answers in one background step into an ItemOnDisk, then judges them in a
 * fixed order, so that only the first refusal is shown. The code here extracts nothing: the
 * snapshot side is passed on by space, id and relative path alone.
 */
#include "gui/Views/Diff/DiffCoordinator.h"

#include <QFileInfo>
#include <QPointer>
#include <QWidget>

#include "gui/Actions/ActionUi.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Views/Compare/ComparePathRules.h"
#include "gui/Views/Diff/DiffWindow.h"
#include "gui/Views/Widgets/ModalDialog.h"

namespace kavel::gui {

namespace {

// What the file system says about the item, asked once on a pool thread.
struct ItemOnDisk {
    // False for a blank root as well; the two fields below then stay empty.
    bool RootExists = false;
    std::optional<QString> FullPath;
    std::optional<std::int64_t> SizeBytes;
};

} // namespace

std::optional<QString> DiffCoordinator::TryResolveWorkspacePathSafe(const QString& workspaceRoot,
                                                                    const std::optional<QString>& relativePath) {
    return ComparePathRules::TryResolveWorkspacePathSafe(workspaceRoot, relativePath);
}

QFuture<void> DiffCoordinator::ShowDiffWindowAsync(QWidget* owner, DiffRequest request) {
    auto* window = new DiffWindow(request);
    return ShowModalDialogAsync(window, owner);
}

QFuture<void> DiffCoordinator::CompareSnapshotVsWorkingCopyAsync(QWidget* owner, const QString& workspace,
                                                                 const QString& space, const QString& snapshotId,
                                                                 const QString& relativePath, bool isDirectory,
                                                                 std::function<void(const QString&)> status) {
    const QPointer<QWidget> ownerRef(owner);
    // The working folder as chosen (its name may begin or end with spaces); blank means none.
    const QString root = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    // What is needed later is copied out of the reference parameters before the first co_await,
    // because the caller's strings may be gone once the coroutine has suspended.
    const QString spaceName = space.trimmed();
    const QString id = snapshotId.trimmed();
    const QString relative = relativePath;  // used as given
    const auto clearStatus = [status] {
        if (status) status(QString());
    };
    const auto tell = [this, ownerRef, clearStatus](const char* message) {
        clearStatus();
        return ShowMessageAsync(ownerRef, QStringLiteral("Diff"), QString::fromLatin1(message), std::nullopt,
                                MessageWindowIcon::Info);
    };

    std::exception_ptr failure;
    try {
        auto asking = RunInBackground([root, relative, isDirectory] {
            ItemOnDisk item;
            item.RootExists = !root.isEmpty() && QFileInfo(root).isDir();
            if (!item.RootExists) return item;
            item.FullPath = ComparePathRules::TryResolveWorkspacePathSafe(root, relative);
            // Neither a folder nor a path that did not resolve is asked for a size.
            if (item.FullPath && !isDirectory) item.SizeBytes = ComparePathRules::TryGetFileSizeBytes(*item.FullPath);
            return item;
        });
        const ItemOnDisk item = co_await asking;
        if (!item.RootExists) {
            auto shown = tell("Working folder is not set or does not exist.");
            co_await shown;
            co_return;
        }
        // Judged after the disk's answer although it needs none, so a missing working folder is
        // reported ahead of a missing selection.
        if (spaceName.isEmpty() || id.isEmpty()) {
            auto shown = tell("Snapshot is not selected.");
            co_await shown;
            co_return;
        }
        // The root is known to exist by now, so an empty FullPath can only mean that the relative
        // path was refused.
        if (!item.FullPath) {
            auto shown = tell("Invalid relative path (outside workspace).");
            co_await shown;
            co_return;
        }
        DiffRequest request;
        request.WorkspaceRoot = root;
        request.Left = DiffSide{.Kind = QStringLiteral("snapshot"), .SpaceName = spaceName, .SnapshotId = id,
                                .RelativePath = relative};
        request.Right = DiffSide{.Kind = QStringLiteral("workspace"), .RelativePath = relative,
                                 .FilePath = *item.FullPath, .SizeBytes = isDirectory ? std::nullopt : item.SizeBytes};
        request.RelativePath = relative;
        request.IsFolder = isDirectory;
        clearStatus();
        auto closed = ShowDiffWindowAsync(ownerRef, request);
        co_await closed;
    } catch (...) {
        // Kept for after the block, as a handler cannot co_await the message box.
        failure = std::current_exception();
    }
    if (failure) {
        // The failure may have come before the status was cleared above, so it is cleared here
        // too; otherwise the empty text is just sent a second time.
        clearStatus();
        auto shown = ShowMessageAsync(ownerRef, QStringLiteral("Diff"), ActionUi::ErrorMessageText(failure),
                                      ActionUi::FullErrorText(failure), MessageWindowIcon::Error);
        co_await shown;
    }
}

} // namespace kavel::gui
