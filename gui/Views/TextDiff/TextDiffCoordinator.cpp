#include "gui/Views/TextDiff/TextDiffCoordinator.h"

#include <QDir>
#include <QPointer>
#include <QWidget>

#include "core/Common/Posix/Posix.h"
#include "gui/Actions/ActionSeams.h"
#include "gui/Actions/ActionUi.h"
#include "gui/Commands/CommandFailureText.h"
#include "gui/Commands/CommandService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Views/Compare/ComparePathRules.h"
#include "gui/Views/Compare/SnapshotMaterializeHelper.h"
#include "gui/Views/Compare/SnapshotSelectorText.h"
#include "gui/Views/TextDiff/TextDiffWindow.h"
#include "gui/Views/Widgets/ModalDialog.h"

// A launch, step by step (CompareSnapshotVsWorkingCopyAsync):
//  1. Refusals: a folder item, a missing working folder, no snapshot, a path outside the workspace.
//  2. A new "textdiffcache" folder; status "Extracting (snapshot -> cache)…".
//  3. kavel extract of the one file on a runner of its own (tail 8,000 items).
//  4. A failed extraction removes the folder and shows the exit code and the output.
//  5. Otherwise the window opens (left: the extracted copy, absent when the snapshot lacks the file;
//     right: the working file) and the folder goes when it closes.
// Any other failure removes the folder and shows its message, with its full text as details unless
// it is a failure of the machine (no thread, no memory), which its message says in full.

namespace kavel::gui {

namespace {

QString Title() { return QStringLiteral("Compare Text"); }

} // namespace

TextDiffCoordinator::TextDiffCoordinator(std::shared_ptr<IActionDialogs> dialogs)
    : m_dialogs(dialogs ? std::move(dialogs) : ActionSeams::Default().Dialogs) {}

QFuture<void> TextDiffCoordinator::ShowMessageAsync(QWidget* owner, const std::optional<QString>& title,
                                                    const std::optional<QString>& message,
                                                    const std::optional<QString>& details, MessageWindowIcon icon) {
    QWidget* window = owner ? owner->window() : nullptr;
    if (!window) return CompletedFuture();
    return m_dialogs->ShowAsync(window, MessageOptions(title, message, details, icon)).then([](MessageWindowResult) {});
}

QFuture<void> TextDiffCoordinator::CompareSnapshotVsWorkingCopyAsync(QWidget* ownerControl, const QString& workspace,
                                                                     const QString& spaceText,
                                                                     const QString& snapshotId,
                                                                     const QString& relativePathText, bool isDirectory,
                                                                     std::function<void(const QString&)> status) {
    QPointer<QWidget> owner(ownerControl);
    const auto report = [status](const QString& text) {
        if (status) status(text);
    };
    const auto message = [this, owner, report](const QString& text, MessageWindowIcon icon,
                                               std::optional<QString> details = std::nullopt) {
        report(QString());
        return ShowMessageAsync(owner, Title(), text, details, icon);
    };
    if (isDirectory) {
        auto shown = message(QStringLiteral("Text diff supports files only."), MessageWindowIcon::Info);
        co_await shown;
        co_return;
    }
    // The working folder as chosen (its name may begin or end with spaces); blank means none.
    const QString root = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    const QString space = spaceText.trimmed();
    const QString selector = snapshotId.trimmed();
    const QString relativePath = relativePathText;
    QString cacheFolder;
    std::exception_ptr failure;
    try {
        auto checking = RunInBackground([root, relativePath] {
            return ComparePathRules::CheckWorkspaceItem(root, relativePath, true);
        });
        const ComparePathRules::WorkspaceItemCheck check = co_await checking;
        if (!check.FolderExists) {
            auto shown = message(QStringLiteral("Working folder is not set or does not exist."), MessageWindowIcon::Info);
            co_await shown;
            co_return;
        }
        if (space.isEmpty() || selector.isEmpty()) {
            auto shown = message(QStringLiteral("Snapshot is not selected."), MessageWindowIcon::Info);
            co_await shown;
            co_return;
        }
        if (!check.Item) {
            auto shown = message(QStringLiteral("Invalid relative path (outside workspace)."), MessageWindowIcon::Info);
            co_await shown;
            co_return;
        }
        const QString cliPath = NormalizeRelPathForCli(relativePath);
        cacheFolder = SnapshotMaterializeHelper::CreateLocalAppDataCacheRoot(QStringLiteral("textdiffcache"));
        auto making = RunInBackground([cacheFolder] {
            if (!QDir().mkpath(cacheFolder)) throw IoError("Could not create the folder '" + cacheFolder.toStdString() + "'.");
        });
        co_await making;
        report(QStringLiteral("Extracting (snapshot -> cache)\u2026"));
        const QString subPath = SnapshotMaterializeHelper::RelPathToOsSubPath(cliPath);
        const QString expected = subPath.isEmpty() ? cacheFolder : cacheFolder + QLatin1Char('/') + subPath;

        auto runner = std::make_shared<CommandService>(kRunnerTail);
        const QStringList args = SnapshotMaterializeHelper::BuildExtractArgList(
            space, cacheFolder, SnapshotSelectorText::NormalizeForCli(selector), cliPath, false, false);
        auto extracting = SnapshotMaterializeHelper::RunCollectingAsync(runner, root, args, kBufferedItems, {});
        const CollectedRunResult result = co_await extracting;
        if (result.ExitCode != 0) {
            auto removing = SnapshotMaterializeHelper::DeleteDirectoryInBackground(cacheFolder);
            cacheFolder.clear();
            co_await removing;
            report(QString());
            // kavel did not run (no thread, no process for it): what was not done, said once.
            auto shown = !result.NotRun.isEmpty()
                             ? ShowMessageAsync(owner, Title(), result.NotRun + QStringLiteral(" The file was not extracted."),
                                                QStringLiteral("Not run:\nkavel ") + CommandLineFormatter::Format(args) +
                                                    QStringLiteral("\n\nWorking folder:\n") + root,
                                                MessageWindowIcon::Error)
                             : ShowMessageAsync(owner, Title(),
                                                QStringLiteral("extract failed (%1).\n\n")
                                                        .arg(CommandFailureText::Status(result.ExitCode, result.Signal)) +
                                                    TruncateMiddle(result.Output, kMessageOutputCharacters),
                                                TruncateMiddle(result.Output, kDetailsOutputCharacters),
                                                MessageWindowIcon::Error);
            co_await shown;
            co_return;
        }
        report(QString());
        auto probing = RunInBackground([expected] { return posix::Lstat(expected.toStdString()).has_value(); });
        const bool extracted = co_await probing;

        TextDiffRequest request;
        request.WorkspaceRoot = root;
        request.Left.FilePath = expected;
        request.Left.RelativePath = relativePath;
        request.Left.Space = space;
        request.Left.SnapshotId = selector;
        request.Left.IsExtracted = extracted;
        request.Right.FilePath = *check.Item;
        request.Right.RelativePath = relativePath;
        request.Right.SizeBytes = check.FileSize;
        const QString owned = cacheFolder;
        cacheFolder.clear();  // the window's closing removes it from here on
        auto showing = ShowTextDiffWindowAsync(owner, request, owned);
        co_await showing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (!cacheFolder.isEmpty()) {
        auto removing = SnapshotMaterializeHelper::DeleteDirectoryInBackground(cacheFolder);
        co_await removing;
    }
    report(QString());
    auto shown = ShowMessageAsync(owner, Title(), ActionUi::ErrorMessageText(failure),
                                  ActionUi::DetailsBesideMessage(failure), MessageWindowIcon::Error);
    co_await shown;
}

QFuture<void> TextDiffCoordinator::ShowTextDiffWindowAsync(QWidget* owner, TextDiffRequest request,
                                                           QString cacheFolder) {
    QWidget* ownerWindow = owner ? owner->window() : nullptr;
    auto* window = new TextDiffWindow(std::move(request), GuiCompositionRoot::CreateSnapshotCompareWindowComposition(),
                                      m_dialogs, ownerWindow);
    // The folder goes once, whichever comes first: the window's closing or its destruction (with
    // its owner).
    return ShowUntilClosedAsync(window, ownerWindow,
                                [cacheFolder] { return SnapshotMaterializeHelper::DeleteDirectoryInBackground(cacheFolder); });
}

std::optional<QString> TextDiffCoordinator::TryResolveWorkspaceFilePathSafe(const QString& root,
                                                                            const QString& relativePath) {
    return ComparePathRules::TryResolveWorkspacePathSafe(root, relativePath);
}

QString TextDiffCoordinator::NormalizeRelPathForCli(const QString& relativePath) {
    return ComparePathRules::NormalizeRelPathForCli(relativePath);
}

QString TextDiffCoordinator::TruncateMiddle(const QString& text, int max) { return TextDiffWindow::TruncateMiddle(text, max); }

} // namespace kavel::gui
