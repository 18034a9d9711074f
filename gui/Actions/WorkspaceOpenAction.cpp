/*
 * Opens a folder in the system's file manager and tells the user when that does not work.
 * TryOpenAsync refuses a blank or missing folder, makes the path absolute and calls
 * OpenFolderInFileManager, which hands it to the shell opener and lets exceptions through.
 * TryOpenAsync turns those into a message and false.
 */
#include "gui/Actions/WorkspaceOpenAction.h"

#include <QDir>
#include <QFileInfo>

#include "gui/Actions/ActionUi.h"
#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

void WorkspaceOpenAction::OpenFolderInFileManager(const QString& folder) {
    // A blank folder returns quietly, without an exception; TryOpenAsync has refused it with a
    // message before this point.
    if (folder.trimmed().isEmpty()) return;
    QString path = folder;
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    Seams().Shell->Open(path);
}

QFuture<bool> WorkspaceOpenAction::TryOpenAsync(QWidget* control, QString folder) {
    const QPointer<QWidget> owner = OwnerOf(control);
    const std::shared_ptr<IActionDialogs> dialogs = Dialogs();
    if (folder.trimmed().isEmpty()) {
        auto pending1 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("No working folder"),
                                            QStringLiteral("Select a working folder first."),
                                            QStringLiteral("Use File -> Open Folder..."), MessageWindowIcon::Info);
        co_await pending1;
        co_return false;
    }
    // A relative folder is resolved against the process's current directory, and cleanPath removes
    // "." and ".." parts and doubled slashes: "/data/./x/../docs" becomes "/data/docs".
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (!QFileInfo(absolute).isDir()) {
        auto pending2 = ActionUi::ShowMessageAsync(dialogs, owner, QStringLiteral("Folder not found"),
                                            QStringLiteral("The working folder no longer exists."), absolute,
                                            MessageWindowIcon::Error);
        co_await pending2;
        co_return false;
    }
    // Filled in the handlers and shown after them, because C++ does not allow co_await inside a
    // catch block.
    QString title;
    QString message;
    QString details;
    try {
        OpenFolderInFileManager(absolute);
        co_return true;
    } catch (const ProcessStartError& error) {
        title = QStringLiteral("Open failed");
        message = QStringLiteral("The folder could not be opened in the system file manager.");
        details = QStringLiteral("Working folder:\n") + absolute + QStringLiteral("\n\nError:\n") +
                  QString::fromStdString(error.what());
    } catch (...) {
        title = QStringLiteral("Open error");
        message = QStringLiteral("An unexpected error occurred while opening the folder.");
        details = ActionUi::FullErrorText(std::current_exception());
    }
    auto pending3 = ActionUi::ShowMessageAsync(dialogs, owner, title, message, details, MessageWindowIcon::Error);
    co_await pending3;
    co_return false;
}

} // namespace kavel::gui
