// Opening a working folder: the folder picker, the picked path's workspace, the application state
// and the recent folders.

#include <QFileInfo>

#include "gui/Actions/ActionUi.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/RecentsService.h"
#include "gui/Views/Interaction/WorkspaceCommandsController.h"

namespace kavel::gui {

// Maps a pick of the .kavel folder itself to the folder that holds it, in whatever letter case.
// For "/home/a/.KAVEL/" the trailing slash goes, the last part is ".KAVEL" and the result is
// "/home/a". Other paths come back exactly as given, trailing slashes included, because the
// trimmed copy serves only the test.
QString WorkspaceCommandsController::NormalizePickedWorkspace(const QString& path) {
    QString trimmed = path;
    while (trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    const QString last = trimmed.mid(slash + 1);
    if (last.compare(QStringLiteral(".kavel"), Qt::CaseInsensitive) != 0) return path;
    // A bare ".kavel" names no parent in its text, so it is returned as it came.
    if (slash < 0) return path;
    // For "/.kavel" the slash is at 0 and left(0) would be empty, so the root is spelled out.
    return slash == 0 ? QStringLiteral("/") : trimmed.left(slash);
}

QFuture<void> WorkspaceCommandsController::OnMenuOpenFolderAsync() {
    if (!m_seams.Picker->IsAvailable(m_host.HostControl)) co_return;
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    std::optional<QString> chosen;
    QString pickerError;
    try {
        auto pending1 = m_seams.Picker->PickFolderAsync(m_host.HostControl, QStringLiteral("Open Working Folder"));
        chosen = co_await pending1;
    } catch (const std::exception& error) {
        pickerError = QString::fromStdString(error.what());
    }
    // The text is carried out of the handler because co_await is not allowed inside a catch block.
    // Null means that nothing was thrown.
    if (!pickerError.isNull()) {
        auto pending2 = ShowMessageAsync(owner, QStringLiteral("Folder picker failed"),
                                  QStringLiteral("Failed to open folder picker."), pickerError, MessageWindowIcon::Error);
        co_await pending2;
        co_return;
    }
    if (!chosen || chosen->isEmpty()) co_return;
    auto pending3 = OnOpenWorkspacePathAsync(*chosen, true, true);
    co_await pending3;
}

// Checks the folder, stores it in the state, then updates the recents and the views. The path is
// taken by value so that it stays in the coroutine's frame across the awaits.
QFuture<void> WorkspaceCommandsController::OnOpenWorkspacePathAsync(QString path, bool addToRecents,
                                                                    bool warnIfNotInitialized) {
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    QString failure;
    try {
        const QString folder = NormalizePickedWorkspace(path);
        if (folder.trimmed().isEmpty()) co_return;
        if (!QFileInfo(folder).isDir()) {
            auto pending4 = ShowMessageAsync(owner, QStringLiteral("Folder not found"),
                                      QStringLiteral("The selected folder does not exist."),
                                      QStringLiteral("Folder:\n") + folder, MessageWindowIcon::Warning);
            co_await pending4;
            co_return;
        }
        // Must be compared before SetWorkspacePath: WorkingFolder reads the state, so afterwards
        // it would already see the new path.
        const bool sameFolder = WorkingFolder() == folder;
        m_state->SetWorkspacePath(folder, true);
        if (addToRecents) {
            auto pending5 = RecentsService::LoadAsync();
            co_await pending5;
            RecentsService::Touch(folder, kRecentCapacity);
            auto pending6 = RecentsService::SaveAsync();
            co_await pending6;
        }
        // Reopening the current folder reloads here, before the warning below. A different folder
        // is announced to the host after that warning has been closed.
        if (sameFolder) {
            auto pending7 = m_host.ReloadAllAsync(false);
            co_await pending7;
        }
        // Only a warning: the folder stays set in the state and the method goes on.
        if (warnIfNotInitialized && !WorkspaceLooksInitialized(folder)) {
            auto pending8 = ShowMessageAsync(
                owner, QStringLiteral("Not initialized"),
                QStringLiteral("This folder is not a Kavel workspace.\nNo '.kavel' was found in the selected folder."),
                QStringLiteral("Selected folder:\n") + folder + QStringLiteral("\n\nYou can initialize this folder later."),
                MessageWindowIcon::Warning);
            co_await pending8;
        }
        if (!sameFolder) {
            auto pending9 = m_host.OnWorkspaceOpenedAsync(folder);
            co_await pending9;
        }
    } catch (const std::exception& error) {
        failure = QString::fromStdString(error.what());
    }
    if (!failure.isNull()) {
        auto pending10 = ShowMessageAsync(owner, QStringLiteral("Open folder failed"),
                                  QStringLiteral("Failed to open the selected folder."), failure,
                                  MessageWindowIcon::Error);
        co_await pending10;
    }
}

} // namespace kavel::gui
