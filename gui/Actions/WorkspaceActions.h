#pragma once
// The workspace actions of the desktop program. The actions below this list's includes come with
// later work: each already has its entry point, which for now tells the user that the operation is
// not available yet.

#include <QFuture>
#include <QList>
#include <QString>
#include <optional>

#include "gui/Actions/CommandAction.h"
#include "gui/Actions/WorkspaceAutonoteAction.h"
#include "gui/Actions/WorkspaceCheckActions.h"
#include "gui/Actions/WorkspaceExtractActions.h"
#include "gui/Actions/WorkspaceFuseAction.h"
#include "gui/Actions/WorkspaceInitAction.h"
#include "gui/Actions/WorkspaceMaintenanceActions.h"
#include "gui/Actions/WorkspaceRestoreAction.h"
#include "gui/Actions/WorkspaceSaveAction.h"

class QWidget;

namespace kavel::gui {

// Lists, creates, uses, renames and deletes spaces.
class WorkspaceEditSpaceAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Holds the runner of the diff views; it has no operations of its own.
class WorkspaceDiffAction : public CommandAction {
public:
    using CommandAction::CommandAction;
};

// Reads and sets the workspace configuration.
class WorkspaceConfigAction : public CommandAction {
public:
    using CommandAction::CommandAction;
    struct ConfigValues {
        int ZstdLevel = 0;
        int Parallel = 0;
        bool operator==(const ConfigValues&) const = default;
    };
    // None when the values cannot be read (the reason has been shown).
    virtual QFuture<std::optional<ConfigValues>> TryReadEffectiveAsync(QWidget* control, QString workingFolder);
};

// Estimates, prepares, verifies, runs, prunes and clears repair data.
class WorkspaceRepairAction : public CommandAction {
public:
    using CommandAction::CommandAction;
    virtual QFuture<bool> TryEstimateWithConfirmationAsync(QWidget* control, QString /*workingFolder*/, QString /*space*/,
                                                           QString /*snapshotId*/) {
        return NotAvailableYetAsync(control, QStringLiteral("Repair estimate"));
    }
    virtual QFuture<bool> TryPrepareWithConfirmationAsync(QWidget* control, QString /*workingFolder*/, QString /*space*/,
                                                          QString /*snapshotId*/) {
        return NotAvailableYetAsync(control, QStringLiteral("Repair data"));
    }
};

} // namespace kavel::gui
