#pragma once
// Opens the windows that the main view's commands lead to. Each Open...Async shows its window
// (modal over owner when there is one, else as an ordinary window) and completes when the window
// has closed (at once when there is no owner). Windows that this build does not have yet show an
// Info message saying so.

#include <QFuture>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "gui/Actions/ActionSeams.h"
#include "gui/Actions/WorkspaceActions.h"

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

// One side of what the diff window compares.
struct DiffSide {
    QString Kind;  // "snapshot" or "workspace"
    QString SpaceName;   // a snapshot side's space
    QString SnapshotId;  // a snapshot side's id or selector
    QString RelativePath;  // the workspace-relative item; empty for the whole tree
    QString FilePath;      // a working-folder item's full path on disk; empty for snapshot sides
    std::optional<std::int64_t> SizeBytes;  // the item's size when the builder knew it
    bool operator==(const DiffSide&) const = default;
};

// What the diff window compares: a snapshot on the left, the working folder or a snapshot on the
// right, the whole tree or one item.
struct DiffRequest {
    QString WorkspaceRoot;
    DiffSide Left;
    DiffSide Right;
    QString RelativePath;  // empty: the whole tree
    bool IsFolder = false;  // the item is a folder (also set for the whole tree)
    bool operator==(const DiffRequest&) const = default;
};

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

// The opener of this build: every window it cannot open yet is announced as not available.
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
    QFuture<void> NotAvailableAsync(QWidget* owner, QString window);
    // Shows a window that deletes itself when closed: modal over owner's window, finishing when it
    // is gone; without an owner on its own, finishing at once.
    static QFuture<void> ShowDialogAsync(QWidget* owner, QDialog* dialog);

private:
    std::shared_ptr<IActionDialogs> m_dialogs;
    WindowOpenerServices m_services;
};

} // namespace kavel::gui
