#pragma once
// The windows that the main view's commands lead to, as the commands reach them. Each Open...Async
// shows its window (modal over owner when there is one, else as an ordinary window) and completes
// when the window has closed (at once when there is no owner). The program's opener is
// WorkspaceWindowOpener (gui/WorkspaceWindowOpener.h); tests give their own.

#include <QFuture>
#include <QString>
#include <memory>

#include "gui/Actions/WorkspaceActions.h"
#include "gui/Views/Interaction/DiffRequest.h"

class QWidget;

namespace kavel::gui {

class IGuiRepairStore;

class IWorkspaceWindowOpener {
public:
    virtual ~IWorkspaceWindowOpener() = default;
    virtual QFuture<void> OpenDiffWindowAsync(QWidget* owner, DiffRequest request) = 0;
    virtual QFuture<void> OpenFuseWindowAsync(QWidget* owner) = 0;
    virtual QFuture<void> OpenRepairWindowAsync(QWidget* owner, IGuiRepairStore* store,
                                                std::shared_ptr<WorkspaceRepairAction> action, QString workspace,
                                                QString space) = 0;
    virtual QFuture<void> OpenSpaceWindowAsync(QWidget* owner, QString workspace,
                                               std::shared_ptr<WorkspaceEditSpaceAction> action) = 0;
    virtual QFuture<void> OpenConfigWindowAsync(QWidget* owner, std::shared_ptr<WorkspaceConfigAction> action,
                                                QString workspace, WorkspaceConfigAction::ConfigValues values) = 0;
    virtual QFuture<void> OpenGcWindowAsync(QWidget* owner, std::shared_ptr<WorkspaceGcAction> action,
                                            QString workspace) = 0;
    virtual QFuture<void> OpenActivityWindowAsync(QWidget* owner, QString workspace) = 0;
    virtual QFuture<void> OpenDeleteSnapshotsWindowAsync(QWidget* owner, QString workspace, QString space) = 0;
};

} // namespace kavel::gui
