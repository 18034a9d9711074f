#pragma once
// Shows a dialog of the compare windows: with an owner, centred on the owner's window and modal
// over it, the future finishing once the dialog has closed; without one, centred on the screen and
// not modal, the future finishing at once. The dialog deletes itself when it closes. UI thread.

#include <QFuture>
#include <functional>

class QDialog;
class QWidget;

namespace kavel::gui {

QFuture<void> ShowModalDialogAsync(QDialog* dialog, QWidget* owner);

// Shows window (deleted on close) modal over ownerWindow, centred on it, and completes once it has
// closed or been destroyed (with its owner) and the future onClosed gives then (it runs once) has
// finished. Without an owner window: shown as an ordinary window, the future completes at once and
// onClosed runs when the window goes.
QFuture<void> ShowUntilClosedAsync(QDialog* window, QWidget* ownerWindow,
                                   std::function<QFuture<void>()> onClosed = {});

} // namespace kavel::gui
