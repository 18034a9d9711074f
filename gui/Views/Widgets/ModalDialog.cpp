#include "gui/Views/Widgets/ModalDialog.h"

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
    const auto finish = [closed] {
        if (!closed->future().isFinished()) closed->finish();
    };
    QObject::connect(dialog, &QDialog::finished, dialog, finish);
    QObject::connect(dialog, &QObject::destroyed, finish);
    if (dialog->parentWidget() != window) dialog->setParent(window, dialog->windowFlags());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->move(window->frameGeometry().center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    dialog->show();
    return future;
}

QFuture<void> ShowUntilClosedAsync(QDialog* window, QWidget* ownerWindow, std::function<void()> onClosed) {
    window->setAttribute(Qt::WA_DeleteOnClose);
    struct Ending {
        QPromise<void> Promise;
        bool Ended = false;
    };
    auto ending = std::make_shared<Ending>();
    ending->Promise.start();
    QFuture<void> closed = ending->Promise.future();
    const auto end = [ending, onClosed = std::move(onClosed)] {
        if (ending->Ended) return;
        ending->Ended = true;
        if (onClosed) onClosed();
        ending->Promise.finish();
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
