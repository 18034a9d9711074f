/*
 * Shows dialogs without blocking and turns their end into a future. Where a future has to wait,
 * both finished and destroyed are connected, because a dialog can be deleted with its owner
 * without finishing, and both signals can also come for one dialog. The handlers share their state
 * through a shared pointer, so it outlives the dialog and lets the first signal alone take effect.
 */
#include "gui/Views/Widgets/ModalDialog.h"

#include <QDialog>
#include <QGuiApplication>
#include <QPromise>
#include <QScreen>
#include <memory>

#include "gui/Services/FutureCoroutine.h"

namespace kavel::gui {

QFuture<void> ShowModalDialogAsync(QDialog* dialog, QWidget* owner) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QWidget* window = owner != nullptr ? owner->window() : nullptr;
    if (window == nullptr) {
        dialog->setParent(nullptr, dialog->windowFlags());
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            dialog->move(screen->availableGeometry().center() - dialog->rect().center());
        }
        dialog->show();
        return QtFuture::makeReadyFuture();
    }
    auto closed = std::make_shared<QPromise<void>>();
    closed->start();
    QFuture<void> future = closed->future();
    const auto finish = [closed] {
        if (!closed->future().isFinished()) closed->finish();
    };
    QObject::connect(dialog, &QDialog::finished, dialog, finish);
    QObject::connect(dialog, &QObject::destroyed, finish);
    // Reparenting hides a widget and modality takes hold when it is shown, so both come before
    // show().
    if (dialog->parentWidget() != window) dialog->setParent(window, dialog->windowFlags());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->move(window->frameGeometry().center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    dialog->show();
    return future;
}

namespace {

struct Ending {
    QPromise<void> Promise;
    bool Ended = false;
};

// Finishes ending's promise once after has finished, whatever its outcome.
QFuture<void> EndAfterAsync(QFuture<void> after, std::shared_ptr<Ending> ending) {
    try {
        // Awaiting rethrows a failure of after; unless it is caught, the promise below would not
        // be finished here.
        co_await after;
    } catch (...) {
        // the closing's own work failed: the window has closed all the same
    }
    ending->Promise.finish();
}

} // namespace

QFuture<void> ShowUntilClosedAsync(QDialog* window, QWidget* ownerWindow, std::function<QFuture<void>()> onClosed) {
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto ending = std::make_shared<Ending>();
    ending->Promise.start();
    QFuture<void> closed = ending->Promise.future();
    const auto end = [ending, onClosed = std::move(onClosed)] {
        if (ending->Ended) return;
        // Set before onClosed() is called: its future may still be pending when destroyed arrives,
        // and onClosed would then run a second time.
        ending->Ended = true;
        if (onClosed) EndAfterAsync(onClosed(), ending);
        else ending->Promise.finish();
    };
    QObject::connect(window, &QDialog::finished, window, end);
    QObject::connect(window, &QObject::destroyed, end);
    if (ownerWindow) {
        window->setWindowModality(Qt::WindowModal);
        window->move(ownerWindow->geometry().center() - window->rect().center());
        window->show();
        return closed;
    }
    window->show();
    return QtFuture::makeReadyFuture();
}

} // namespace kavel::gui
