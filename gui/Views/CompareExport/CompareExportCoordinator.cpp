/*
 * Turns a wish to compare a snapshot item with its working copy into either an open export window
 * or a message. The launch coroutine copies its arguments, has the path checks run in the
 * background, then resumes to choose between a refusal and a filled request, which goes on to the
 * window method. The optional seams held by the object steer both outcomes: they can replace the
 * dialog service for messages, and they are handed to two workspace actions of each new window
 * composition. Errors from checking, refusing or opening meet in one place after the try block.
 */
#include "gui/Views/CompareExport/CompareExportCoordinator.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/WorkspaceExtractActions.h"
#include "gui/Actions/WorkspaceRestoreAction.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Views/Compare/ComparePathRules.h"
#include "gui/Views/CompareExport/CompareExportWindow.h"
#include "gui/Views/Widgets/ModalDialog.h"

// A launch (CompareSnapshotVsWorkingCopyAsync), in the order of its checks: a working folder that
// exists, a snapshot, a path inside the workspace; then the request (left: "(cas)", the snapshot
// item named by space, selector and path; right: the working item) and the window. Any other
// failure shows its message with its full text as details.

namespace kavel::gui {

namespace {

QString Title() { return QStringLiteral("Compare Export"); }

} // namespace

CompareExportCoordinator::CompareExportCoordinator(std::optional<ActionSeams> seams) : m_seams(std::move(seams)) {}

SnapshotCompareWindowComposition CompareExportCoordinator::CreateComposition(const std::optional<ActionSeams>& seams) {
    SnapshotCompareWindowComposition composition = GuiCompositionRoot::CreateSnapshotCompareWindowComposition();
    if (seams) {
        // The seams are set before the composition reaches a window, so both actions already carry
        // them when the window first uses them. Without seams the composition stays as the root
        // built it.
        composition.WorkspaceRestorePath->UseSeams(*seams);
        composition.WorkspaceOpenExtracted->UseSeams(*seams);
    }
    return composition;
}

QFuture<void> CompareExportCoordinator::ShowMessageAsync(QWidget* owner, const std::optional<QString>& title,
                                                         const std::optional<QString>& message,
                                                         const std::optional<QString>& details,
                                                         MessageWindowIcon icon) {
    // Seams without Dialogs fall back to the base class too, so a caller can replace other
    // services and keep the ordinary message window.
    if (!m_seams || !m_seams->Dialogs) return ISnapshotCompareLauncher::ShowMessageAsync(owner, title, message, details, icon);
    QWidget* window = owner ? owner->window() : nullptr;
    // A null owner drops the message on this path; the finished future lets an awaiting launch go
    // on.
    if (!window) return CompletedFuture();
    return m_seams->Dialogs->ShowAsync(window, MessageOptions(title, message, details, icon))
        .then([](MessageWindowResult) {});
}

QFuture<void> CompareExportCoordinator::CompareSnapshotVsWorkingCopyAsync(QWidget* ownerControl,
                                                                          const QString& workspace,
                                                                          const QString& spaceText,
                                                                          const QString& snapshotId,
                                                                          const QString& relativePathText,
                                                                          bool isDirectory,
                                                                          std::function<void(const QString&)> status) {
    // The owner may be destroyed while the coroutine is suspended. The QPointer then reads as
    // null, and the later calls take their path without an owner instead of using a dangling
    // pointer.
    QPointer<QWidget> owner(ownerControl);
    const auto report = [status](const QString& text) {
        if (status) status(text);
    };
    // The working folder as chosen (its name may begin or end with spaces); blank means none.
    const QString root = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    // These copies are made before the first co_await because the parameters are references, whose
    // targets may be gone when the coroutine resumes. The relative path is not trimmed, since a
    // file name may begin or end with blanks.
    const QString space = spaceText.trimmed();
    const QString selector = snapshotId.trimmed();
    const QString relativePath = relativePathText;
    std::exception_ptr failure;
    try {
        auto checking = RunInBackground([root, relativePath, isDirectory] {
            return ComparePathRules::CheckWorkspaceItem(root, relativePath, !isDirectory);
        });
        const ComparePathRules::WorkspaceItemCheck check = co_await checking;
        std::optional<QString> refusal;
        // The first failed test decides: with neither folder nor snapshot, the message is about
        // the folder. The last test is also what allows check.Item to be dereferenced further
        // down.
        if (!check.FolderExists) refusal = QStringLiteral("Working folder is not set or does not exist.");
        else if (space.isEmpty() || selector.isEmpty()) refusal = QStringLiteral("Snapshot is not selected.");
        else if (!check.Item) refusal = QStringLiteral("Invalid relative path (outside workspace).");
        if (refusal) {
            report(QString());
            auto shown = ShowMessageAsync(owner, Title(), refusal, std::nullopt, MessageWindowIcon::Info);
            co_await shown;
            co_return;
        }
        CompareExportRequest request;
        request.WorkspaceRoot = root;
        request.IsDirectory = isDirectory;
        request.Left.FilePath = QStringLiteral("(cas)");
        request.Left.RelativePath = relativePath;
        request.Left.Space = space;
        request.Left.SnapshotId = selector;
        request.Right.FilePath = *check.Item;
        request.Right.RelativePath = relativePath;
        request.Right.SizeBytes = check.FileSize;
        report(QString());
        auto showing = ShowCompareExportWindowAsync(owner, request);
        co_await showing;
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the exception is only stored here
        // and its message is awaited after the block.
        failure = std::current_exception();
    }
    if (!failure) co_return;
    report(QString());
    auto shown = ShowMessageAsync(owner, Title(), ActionUi::ErrorMessageText(failure),
                                  ActionUi::DetailsBesideMessage(failure), MessageWindowIcon::Error);
    co_await shown;
}

QFuture<void> CompareExportCoordinator::ShowCompareExportWindowAsync(QWidget* owner, CompareExportRequest request) {
    QWidget* ownerWindow = owner ? owner->window() : nullptr;
    auto* window = new CompareExportWindow(std::move(request), CreateComposition(m_seams), ownerWindow);
    return ShowUntilClosedAsync(window, ownerWindow);
}

std::optional<QString> CompareExportCoordinator::TryResolveWorkspaceFilePathSafe(const QString& root,
                                                                                 const QString& relativePath) {
    return ComparePathRules::TryResolveWorkspacePathSafe(root, relativePath);
}

} // namespace kavel::gui
