/*
 * Supplies the real objects behind the three seams: dialogs, pickers and the shell opener. A
 * picker builds a Qt file dialog, opens it without blocking and hands back a future that the
 * dialog's finished signal fulfils, after which the dialog is deleted. The message and progress
 * windows are created here too, and callers get a future or a pointer to follow them. Default()
 * gives out one shared set of these objects, while opening a path goes straight to a detached
 * process and reports trouble by throwing.
 */
#include "gui/Actions/ActionSeams.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QProcess>
#include <QPromise>
#include <QStandardPaths>
#include <QWidget>

#include "gui/App.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"

namespace kavel::gui {

namespace {

class WindowDialogs final : public IActionDialogs {
public:
    QWidget* GetOwnerWindow(QWidget* control) override {
        if (control != nullptr) return control->window();
        if (auto* app = qobject_cast<App*>(QCoreApplication::instance())) return app->MainWindowInstance();
        return nullptr;
    }

    QFuture<MessageWindowResult> ShowAsync(QWidget* owner, MessageWindowOptions options) override {
        auto* window = new MessageWindow();
        return window->ShowInternalAsync(owner, options);
    }

    ProgressWindow* ShowProgress(QWidget* owner, const QString& title) override {
        auto* window = new ProgressWindow(owner != nullptr ? owner->window() : nullptr);
        // The window goes away by itself on closing, so a caller that keeps the pointer should
        // hold it in a QPointer and test it before each use.
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(title);
        window->show();
        return window;
    }
};

// Qt's own file dialog (not the platform's), so that several folders can be chosen at once.
class QtDialogPicker final : public IWorkspacePicker {
public:
    // Pickers belong to the desktop application's windows (not to a bare test application).
    bool IsAvailable(QWidget* host) override {
        return host != nullptr && host->window() != nullptr && qobject_cast<App*>(QCoreApplication::instance()) != nullptr;
    }

    QFuture<std::optional<QString>> PickFolderAsync(QWidget* host, QString title) override {
        QFileDialog* dialog = Create(host, title, QString(), QFileDialog::Directory, false);
        // Shared because the handler needs the promise after this function has returned, and a
        // QPromise can be moved but not copied.
        auto promise = std::make_shared<QPromise<std::optional<QString>>>();
        promise->start();
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, promise](int code) {
            const QStringList chosen = code == QDialog::Accepted ? dialog->selectedFiles() : QStringList();
            promise->addResult(chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen.first()));
            promise->finish();
            // Deleted later, not at once, because this handler runs inside a signal that the
            // dialog itself is emitting.
            dialog->deleteLater();
        });
        dialog->open();
        return promise->future();
    }

    QFuture<QStringList> PickFilesAsync(QWidget* host, QString title, QString startFolder) override {
        return PickMany(Create(host, title, startFolder, QFileDialog::ExistingFiles, true));
    }

    QFuture<QStringList> PickFoldersAsync(QWidget* host, QString title, QString startFolder) override {
        return PickMany(Create(host, title, startFolder, QFileDialog::Directory, true));
    }

private:
    static QFileDialog* Create(QWidget* host, const QString& title, const QString& start, QFileDialog::FileMode mode,
                               bool many) {
        auto* dialog = new QFileDialog(host != nullptr ? host->window() : nullptr, title, start);
        // Has to come before the search for views below: a native dialog has no Qt item views
        // whose selection mode could be changed.
        dialog->setOption(QFileDialog::DontUseNativeDialog, true);
        dialog->setFileMode(mode);
        if (mode == QFileDialog::Directory) dialog->setOption(QFileDialog::ShowDirsOnly, true);
        if (many) {
            // The Directory mode by itself lets the user select one folder; extended selection in
            // the views makes selectedFiles() return several.
            for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
            }
        }
        return dialog;
    }

    static QFuture<QStringList> PickMany(QFileDialog* dialog) {
        auto promise = std::make_shared<QPromise<QStringList>>();
        promise->start();
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, promise](int code) {
            promise->addResult(code == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
            promise->finish();
            dialog->deleteLater();
        });
        dialog->open();
        return promise->future();
    }
};

} // namespace

ActionSeams ActionSeams::Default() {
    // Built on the first call and kept; each returned copy shares the same three objects, so
    // falling back to it repeatedly costs little.
    static const ActionSeams seams{std::make_shared<WindowDialogs>(), std::make_shared<QtDialogPicker>(),
                                   std::make_shared<XdgShellOpener>()};
    return seams;
}

void XdgShellOpener::Open(const QString& absolutePath) {
    if (absolutePath.isEmpty() || !QDir::isAbsolutePath(absolutePath)) {
        throw ArgumentError("The path to open must be absolute: " + absolutePath.toStdString(), "absolutePath");
    }
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty()) throw ProcessStartError("The program 'xdg-open' was not found in PATH.");
    // The path is passed as one argument without a shell, so spaces and quotes in it need no
    // escaping. The root as working folder keeps the detached process from holding on to the
    // current one.
    if (!QProcess::startDetached(program, {absolutePath}, QDir::rootPath())) {
        throw ProcessStartError("Failed to start '" + program.toStdString() + "'.");
    }
}

} // namespace kavel::gui
