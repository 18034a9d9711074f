#pragma once
// The workspace actions of the desktop program, all through one include, and the diff views' own.

#include <QFuture>
#include <QList>
#include <QString>
#include <optional>

#include "gui/Actions/CommandAction.h"
#include "gui/Actions/WorkspaceAutonoteAction.h"
#include "gui/Actions/WorkspaceCheckActions.h"
#include "gui/Actions/WorkspaceConfigAction.h"
#include "gui/Actions/WorkspaceEditSpaceAction.h"
#include "gui/Actions/WorkspaceExtractActions.h"
#include "gui/Actions/WorkspaceFuseAction.h"
#include "gui/Actions/WorkspaceInitAction.h"
#include "gui/Actions/WorkspaceMaintenanceActions.h"
#include "gui/Actions/WorkspaceRepairAction.h"
#include "gui/Actions/WorkspaceRestoreAction.h"
#include "gui/Actions/WorkspaceSaveAction.h"

class QWidget;

namespace kavel::gui {

// Holds the runner of the diff views; it has no operations of its own.
class WorkspaceDiffAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

} // namespace kavel::gui
