/*
 * Shows a dialog without blocking and, when there is an owner, turns its closing into a future
 * through a promise that the handlers of two signals share.
 */
#include "gui/Views/ModalDialog.h"

#include <QDialog>
#include <QGuiApplication>
#include <QPromise>
#include <QScreen>
#include <memory>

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
    // A normal close emits finished and later destroyed; the second call finds the future finished
    // and does nothing.
    const auto finish = [closed] {
        if (!closed->future().isFinished()) closed->finish();
    };
    QObject::connect(dialog, &QDialog::finished, dialog, finish);
    // Covers a dialog deleted without being closed, whose waiter would otherwise never resume.
    QObject::connect(dialog, &QObject::destroyed, finish);
    // setParent without flags would turn the dialog into an embedded child widget.
    if (dialog->parentWidget() != window) dialog->setParent(window, dialog->windowFlags());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->move(window->frameGeometry().center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    dialog->show();
    return future;
}

} // namespace kavel::gui
