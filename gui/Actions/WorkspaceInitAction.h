#pragma once
// Turns the working folder into a workspace (kavel init) and checks afterwards that .kavel exists.

#include <QFuture>
#include <QString>

#include "gui/Actions/CommandAction.h"

class QWidget;

namespace kavel::gui {

class WorkspaceInitAction : public CommandAction {
public:
    using CommandAction::CommandAction;

    QFuture<bool> TryInitializeAsync(QWidget* control, QString folder);
};

} // namespace kavel::gui
