#pragma once
// Shows the working folder in the system file manager; runs no kavel command.

#include <QFuture>
#include <QString>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceOpenAction : public ActionBase {
public:
    // True when the file manager was started for an existing folder; shows why not otherwise.
    QFuture<bool> TryOpenAsync(QWidget* control, QString folder);
    // Opens folder (trailing slashes removed; a bare "/" stays) with the shell opener. Throws what
    // the opener throws.
    void OpenFolderInFileManager(const QString& folder);
};

} // namespace kavel::gui
