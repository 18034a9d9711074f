#pragma once
// The program's opener of the windows that the main view's commands lead to: it builds each window
// of the diff, fuse, repair, activity and maintenance families and shows it as
// IWorkspaceWindowOpener says.

#include <QFuture>
#include <QString>
#include <memory>

#include "gui/Actions/ActionSeams.h"
#include "gui/Actions/WorkspaceActions.h"
#include "gui/Views/Interaction/IWorkspaceWindowOpener.h"

class QDialog;
class QWidget;

namespace kavel::gui {

class AppStateService;
class IGuiRepairStore;
class KavelGuiPathService;
class WorkspaceSnapshotIndexService;

// What the windows over the main view's snapshots are given: the main view's state, path and index
// services and its command runner (so their runs and the main view's never overlap).
struct WindowOpenerServices {
    AppStateService* State = nullptr;
    KavelGuiPathService* Paths = nullptr;
    std::shared_ptr<WorkspaceSnapshotIndexService> IndexService;
    std::shared_ptr<ICommandService> Commands;
};

class WorkspaceWindowOpener : public IWorkspaceWindowOpener {
public:
    explicit WorkspaceWindowOpener(std::shared_ptr<IActionDialogs> dialogs = nullptr, WindowOpenerServices services = {});

    QFuture<void> OpenDiffWindowAsync(QWidget* owner, DiffRequest request) override;
    QFuture<void> OpenFuseWindowAsync(QWidget* owner) override;
    QFuture<void> OpenRepairWindowAsync(QWidget* owner, IGuiRepairStore* store,
                                        std::shared_ptr<WorkspaceRepairAction> action, QString workspace,
                                        QString space) override;
    QFuture<void> OpenSpaceWindowAsync(QWidget* owner, QString workspace,
                                       std::shared_ptr<WorkspaceEditSpaceAction> action) override;
    QFuture<void> OpenConfigWindowAsync(QWidget* owner, std::shared_ptr<WorkspaceConfigAction> action,
                                        QString workspace, WorkspaceConfigAction::ConfigValues values) override;
    QFuture<void> OpenGcWindowAsync(QWidget* owner, std::shared_ptr<WorkspaceGcAction> action,
                                    QString workspace) override;
    QFuture<void> OpenActivityWindowAsync(QWidget* owner, QString workspace) override;
    QFuture<void> OpenDeleteSnapshotsWindowAsync(QWidget* owner, QString workspace, QString space) override;

protected:
    // Shows a window that deletes itself when closed: modal over owner's window, finishing when it
    // is gone; without an owner on its own, finishing at once.
    static QFuture<void> ShowDialogAsync(QWidget* owner, QDialog* dialog);

private:
    std::shared_ptr<IActionDialogs> m_dialogs;
    WindowOpenerServices m_services;
};

} // namespace kavel::gui
