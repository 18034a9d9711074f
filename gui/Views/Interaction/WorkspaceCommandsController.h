#pragma once
// Turns the main view's commands into work: reads the working folder, space and selected snapshots
// when an operation starts, makes the few checks that are its own, and calls one workspace action
// (inside the view's exclusive run where the operation runs kavel) or opens one window; then asks
// the view to refresh what the operation can have changed. Also owns opening a working folder
// (picker, recents, application state), scoped saves from pickers, the diff entry point and opening
// a snapshot's note. Holds no state between operations. UI thread only.

#include <QFuture>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "gui/Actions/ActionSeams.h"
#include "gui/Actions/WorkspaceActions.h"
#include "gui/Actions/WorkspaceOpenAction.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Views/Interaction/IWorkspaceWindowOpener.h"

class QWidget;

namespace kavel::gui {

class AppStateService;
class IGuiRepairStore;

// What the controller needs of the main view, given once.
struct WorkspaceCommandsHost {
    QPointer<QWidget> HostControl;
    std::function<QWidget*()> GetOwnerWindow;
    // Runs the operation as the view's one exclusive run (dropped when another runs).
    std::function<QFuture<void>(std::function<QFuture<void>()>, bool showBusy)> RunExclusiveAsync;
    std::function<QFuture<void>(bool selectLatest)> ReloadAllAsync;
    std::function<QFuture<void>(bool selectLatest)> ReloadSnapshotsAsync;
    std::function<QFuture<void>()> UpdateNotesFromPrimaryAsync;
    std::function<void()> UpdateWorkingFolderText;
    std::function<QFuture<void>(QString folder)> OnWorkspaceOpenedAsync;
    // The space combo's selected item when it is a text.
    std::function<std::optional<QString>()> SelectedSpaceItem;
    std::function<std::optional<SnapshotListItem>()> PrimarySnapshot;
    std::function<std::optional<SnapshotListItem>()> SecondarySnapshot;
    // The snapshot list's selected rows in the order the list reports them.
    std::function<QList<SnapshotListItem>()> SelectedSnapshots;
};

struct WorkspaceCommandsActions {
    std::shared_ptr<WorkspaceOpenAction> Open;
    std::shared_ptr<WorkspaceInitAction> Init;
    std::shared_ptr<WorkspaceSaveAction> Save;
    std::shared_ptr<WorkspaceAutonoteAction> Autonote;
    std::shared_ptr<WorkspaceExtractOutputAction> Extract;
    std::shared_ptr<WorkspaceFuseAction> Fuse;
    std::shared_ptr<WorkspaceRepairAction> Repair;
    std::shared_ptr<WorkspaceVerifyAction> Verify;
    std::shared_ptr<WorkspaceEditSpaceAction> EditSpace;
    std::shared_ptr<WorkspaceDiffAction> Diff;
    std::shared_ptr<WorkspaceRestoreAction> Restore;
    std::shared_ptr<WorkspaceDeleteAction> Delete;
    std::shared_ptr<WorkspaceConfigAction> Config;
    std::shared_ptr<WorkspaceGcAction> Gc;
};

class WorkspaceCommandsController {
public:
    static constexpr int kRecentCapacity = 20;
    static constexpr int kMaxRejectedLines = 50;

    WorkspaceCommandsController(WorkspaceCommandsHost host, AppStateService* state, WorkspaceCommandsActions actions,
                                IGuiRepairStore* repairStore, std::shared_ptr<IWorkspaceWindowOpener> windows,
                                ActionSeams seams);

    // Open a working folder (WorkspaceCommandsController.OpenWorkspace.cpp).
    QFuture<void> OnMenuOpenFolderAsync();
    QFuture<void> OnOpenWorkspacePathAsync(QString path, bool addToRecents, bool warnIfNotInitialized);
    static QString NormalizePickedWorkspace(const QString& path);
    static bool WorkspaceLooksInitialized(const QString& folder);

    QFuture<bool> OnWorkspaceOpenAsync();
    QFuture<void> OnMenuWorkspaceInitializeAsync();
    QFuture<void> OnMenuWorkspaceSaveAsync();
    QFuture<void> OnMenuWorkspaceSaveFullAsync();
    QFuture<void> OnFilesScopedSaveAsync(QString workingFolder, QString space, QString baseSnapshotId,
                                         QList<WorkspaceSaveAction::ScopedPath> items, bool fullScan);
    QFuture<void> OnSnapshotScopedSavePickFilesAsync(QString baseSnapshotId, bool fullScan);
    QFuture<void> OnSnapshotScopedSavePickFoldersAsync(QString baseSnapshotId, bool fullScan);
    // True when at least one path converts and none is rejected; error names what is wrong.
    static bool TryConvertToWorkspaceRelativePaths(const QString& root, const QStringList& paths,
                                                   QStringList& relative, QString& error);
    QFuture<void> OnMenuWorkspaceExtractAsync();
    QFuture<void> OnMenuWorkspaceVerifyAsync();
    QFuture<void> OnSnapshotRestoreAsync();
    QFuture<void> OnSnapshotDeleteAsync();
    QFuture<void> OnSnapshotAutonoteAsync(QString writeMode, QString format);
    QFuture<void> OnSnapshotRepairEstimateAsync(QString snapshotId, QString space);
    QFuture<void> OnSnapshotRepairPrepareAsync(QString snapshotId, QString space);
    QFuture<void> OnSnapshotDiffAsync();
    QFuture<void> OnSnapshotFuseAsync();
    QFuture<void> OnMenuWorkspaceConfigAsync();
    QFuture<void> OnMenuWorkspaceGCAsync();
    QFuture<void> OnMenuWorkspaceRepairAsync();
    QFuture<void> OnMenuWorkspaceActivityAsync();
    QFuture<void> OnMenuEditSpaceCoreAsync();
    // Opens the primary snapshot's note.md with the shell opener; does nothing when it is unsafe or
    // missing.
    void OnNoteOpen();
    static void OnMenuExit();

    // The path of the note of space/id under folder, or none when the space or id breaks kavel's
    // name rules or the real path leaves <folder>/.kavel/snapshots.
    static std::optional<QString> SafeNotePath(const QString& folder, const QString& space, const QString& id);

    // Values as read at the start of an operation.
    QString WorkingFolder() const;
    QString SelectedSpace() const;
    static QString NormalizeSpace(const QString& space);

private:
    QFuture<void> ShowMessageAsync(QPointer<QWidget> owner, QString title, QString message, QString details,
                                   MessageWindowIcon icon);
    QFuture<void> ShowNotInitializedAsync(QPointer<QWidget> owner, QString folder);
    bool IsInitializedFolder(const QString& folder) const;
    QFuture<void> ScopedSavePickAsync(QString baseSnapshotId, bool fullScan, bool folders);
    // Runs the window's opening as an exclusive run without the busy overlay, so that nothing that
    // takes the repository lock (an autosave run) starts while the window is open.
    QFuture<void> HoldWhileOpenAsync(std::function<QFuture<void>()> open);
    QString PrimaryId() const;
    QFuture<void> InitializeAndRefreshAsync(QString folder, std::shared_ptr<bool> ok);
    QFuture<void> SaveAsync(bool fullScan);
    QFuture<void> DiffCoreAsync(QPointer<QWidget> owner, QString folder, QString space, QList<SnapshotListItem> selected,
                                std::optional<SnapshotListItem> primary);

    WorkspaceCommandsHost m_host;
    AppStateService* m_state;
    WorkspaceCommandsActions m_actions;
    IGuiRepairStore* m_repairStore;
    std::shared_ptr<IWorkspaceWindowOpener> m_windows;
    ActionSeams m_seams;
};

} // namespace kavel::gui
