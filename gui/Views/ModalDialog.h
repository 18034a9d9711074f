#pragma once
// Shows a dialog of the compare windows: with an owner, centred on the owner's window and modal
// over it, the future finishing once the dialog has closed; without one, centred on the screen and
// not modal, the future finishing at once. The dialog deletes itself when it closes. UI thread.

#include <QFuture>

class QDialog;
class QWidget;

namespace kavel::gui {

QFuture<void> ShowModalDialogAsync(QDialog* dialog, QWidget* owner);

} // namespace kavel::gui
