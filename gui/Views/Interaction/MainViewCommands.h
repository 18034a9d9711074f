#pragma once
// Where the main view's user commands go, and the view-side machinery around them: every menu item,
// navigation button and context-menu item (found in the view by object name) reaches its controller
// operation; the Files tab's requests run their actions inside the exclusive run; the working-folder
// texts, the workspace banner, the start-up reopening of the most recent folder and the
// "Open Recent" submenu live here too. UI thread only.

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "gui/Views/Interaction/ExclusiveRunGate.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Interaction/WorkspaceCommandsController.h"
#include "gui/Views/Interaction/WorkspaceOverlayPresenter.h"

class QAction;
class QLabel;
class QMenu;
class QWidget;

namespace kavel::gui {

struct MainViewComposition;

using FilesItemRequest = FilesTabPresenter::OpenRequest;
using FilesScopedSaveRequest = FilesTabPresenter::ScopedSaveRequest;

// What the commands need of the main view beyond its named elements.
struct MainViewCommandsHost {
    std::function<QWidget*()> GetOwnerWindow;
    std::function<QFuture<void>(bool selectLatest)> ReloadAllAsync;
    std::function<QFuture<void>(bool selectLatest)> ReloadSnapshotsAsync;
    std::function<QFuture<void>()> UpdateNotesFromPrimaryAsync;
    std::function<std::optional<SnapshotListItem>()> PrimarySnapshot;
    std::function<std::optional<SnapshotListItem>()> SecondarySnapshot;
    std::function<QList<SnapshotListItem>()> SelectedSnapshots;
};

class MainViewCommands : public QObject {
    Q_OBJECT
public:
    static constexpr int kRecentShown = 5;

    // view: the main view (its elements are found by name); the seams and the window opener default
    // to the real ones when null; compareLaunchers (none: the program's) are the Files tab's
    // comparison windows, which the commands run inside the exclusive run (CompareLaunchers).
    MainViewCommands(QWidget* view, const MainViewComposition& composition, MainViewCommandsHost host,
                     ActionSeams seams = {}, std::shared_ptr<IWorkspaceWindowOpener> windows = nullptr,
                     std::optional<SnapshotCompareLaunchers> compareLaunchers = std::nullopt);
    ~MainViewCommands() override;

    WorkspaceCommandsController& Controller() { return *m_controller; }
    ExclusiveRunGate& Gate() { return *m_gate; }
    WorkspaceOverlayPresenter* Overlay() { return m_overlay.get(); }
    // The Files tab's three compare launchers, each inside the exclusive run (no busy overlay).
    const SnapshotCompareLaunchers& CompareLaunchers() const { return m_compareLaunchers; }

    QFuture<void> RunExclusiveAsync(std::function<QFuture<void>()> operation, bool showBusy);
    QFuture<void> RunBusyExclusiveAsync(std::function<QFuture<void>()> operation);
    QFuture<void> OnWorkspaceOpenedAsync(QString folder);

    void UpdateWorkingFolderText();
    static bool WorkspaceLooksInitialized(const QString& folder);
    QFuture<void> RunStartupOpenFlowSafeAsync();
    QFuture<void> RunStartupOpenFlowAsync();
    // The first recent folder that exists, or none. Throws (through the future) when the recent
    // list could not be read (no thread for the read: a process limit).
    QFuture<std::optional<QString>> TryGetFirstExistingRecentAsync();
    // Fills "Open Recent"; a list that could not be read shows one disabled item that says why.
    QFuture<void> OnMenuOpenRecentSubmenuOpened();
    QFuture<void> OnMenuClearRecent();

    // Files-tab requests.
    QFuture<void> OnFilesOpenRequestedAsync(FilesItemRequest request);
    QFuture<void> OnFilesOpenManyRequestedAsync(QList<FilesItemRequest> requests);
    QFuture<void> OnFilesRestoreRequestedAsync(FilesItemRequest request);
    QFuture<void> OnFilesRestoreManyRequestedAsync(QList<FilesItemRequest> requests);
    QFuture<void> OnFilesValidateRequestedAsync(FilesItemRequest request);
    QFuture<void> OnFilesValidateManyRequestedAsync(QList<FilesItemRequest> requests);
    QFuture<void> OnFilesScopedSaveRequestedAsync(FilesScopedSaveRequest request);
    // Makes these handlers the subscribers of the Files tab's seven requests.
    void SubscribeFilesRequests(FilesTabPresenter& files);

    // "Delete multiple...": the bulk delete window, then the snapshot list with the newest selected.
    QFuture<void> OnSnapshotCleanup();
    QFuture<void> RunSnapshotAutonoteAsync(QString format, QString writeMode);
    QFuture<void> ShowMessageAsync(QString title, QString message, QString details, MessageWindowIcon icon);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    template <typename T>
    T* Element(const char* name) const;
    void Wire();
    void OnAction(const char* name, std::function<void()> handler);
    void OnButton(const char* name, std::function<void()> handler);
    // Runs a command's future; a failure that escapes it is raised on the UI thread.
    static void Fire(QFuture<void> work);
    QString WorkingFolder() const;
    QString SelectedSpace() const;
    QString OpenSpace() const;
    std::optional<QString> SpaceComboText() const;
    QString PrimaryId() const;
    // The snapshot of a snapshot-menu command: the primary snapshot (the items that use it sit in
    // submenus, which belong to no snapshot row).
    std::optional<SnapshotListItem> MenuSnapshot() const;

    QPointer<QWidget> m_view;
    const MainViewComposition& m_composition;
    MainViewCommandsHost m_host;
    ActionSeams m_seams;
    std::unique_ptr<ExclusiveRunGate> m_gate;
    std::unique_ptr<WorkspaceOverlayPresenter> m_overlay;
    std::unique_ptr<WorkspaceCommandsController> m_controller;
    std::shared_ptr<IWorkspaceWindowOpener> m_windows;
    SnapshotCompareLaunchers m_compareLaunchers;
    // Reads the recent list the first time it is needed; a read that failed leaves the flag clear,
    // so that the next need tries again, and throws.
    QFuture<void> EnsureRecentsLoadedAsync();

    bool m_recentsLoaded = false;
    bool m_startupRan = false;
};

} // namespace kavel::gui
