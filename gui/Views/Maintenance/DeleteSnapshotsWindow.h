#pragma once
// The window that deletes several snapshots of one space at once. It lists the snapshots of the
// space chosen in its space box as cards, narrows them with a filter (id or date, ignoring case)
// and keeps the selection (Ctrl and Shift) of the snapshots that stay visible across filtering and
// reloads. Delete hands the selection to WorkspaceBulkDeleteAction over the runner it was given;
// while that run goes on every control is disabled and the window refuses to close. Choosing a
// space here also makes it the application's current space; the window's own refills never do.
// Lists are read on workers, the latest load winning. UI thread only.

#include <QDialog>
#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "gui/Actions/ActionSeams.h"
#include "gui/Services/AsyncCtsGuard.h"
#include "gui/Views/SnapshotList/SnapshotRows.h"

namespace Ui {
class DeleteSnapshotsWindow;
}

namespace kavel::gui {

class AppStateService;
class ICommandService;
class KavelGuiPathService;
class SnapshotListModel;
class WorkspaceBulkDeleteAction;

class DeleteSnapshotsWindow : public QDialog {
    Q_OBJECT
public:
    // Without services: every load and Delete do nothing.
    explicit DeleteSnapshotsWindow(QWidget* parent = nullptr);
    // Throws ArgumentNullError naming the first missing service ("state", "paths", "indexService",
    // "commands"). A missing path or space counts as empty; both are trimmed.
    DeleteSnapshotsWindow(AppStateService* state, KavelGuiPathService* paths,
                          std::shared_ptr<WorkspaceSnapshotIndexService> indexService,
                          std::shared_ptr<ICommandService> commands, std::optional<QString> workspacePath,
                          std::optional<QString> initialSpace, QWidget* parent = nullptr);
    ~DeleteSnapshotsWindow() override;

    // The dialogs of its messages and of the delete run (tests give scripted ones).
    void UseSeams(const ActionSeams& seams);

    QFuture<void> ReloadSpacesAndSnapshotsAsync(bool clearSelection);
    QFuture<void> ReloadSnapshotsAsync(bool clearSelection);
    void ApplyFilterPreservingSelection(bool clearSelection);
    void ClearSelection();
    // Selects exactly the rows of items whose id is among ids (ignoring case); nothing without ids.
    void RestoreSelectionByIds(const SnapshotRows& items, const QStringList& ids);
    // The selected snapshots in list order, one per id (ignoring case).
    QList<SnapshotListItem> GetSelectedSnapshots() const;
    void UpdateStatus();
    void UpdateButtons();
    // The path given at construction when not blank, else the application's; trimmed.
    QString GetWorkspacePath() const;
    // The space box's selected text, else the application's space; blank gives "main".
    QString GetEffectiveSpace() const;
    static bool WorkspaceLooksInitialized(const QString& path);
    QWidget* GetOwnerWindow();
    QFuture<void> ShowInfoAsync(QWidget* owner, QString title, QString message, QString details);
    QFuture<void> ShowWarnAsync(QWidget* owner, QString title, QString message, QString details);
    QFuture<void> ShowErrorAsync(QWidget* owner, QString title, QString message, QString details);

    // The click handler of DeleteButton: the bulk delete of the selection.
    QFuture<void> OnDeleteClick();

    // Completes when the load that opening the window started has ended (at once before that).
    QFuture<void> OpenedAsync() const { return m_openedLoad; }
    bool IsBusy() const { return m_busy; }
    const SnapshotRows& AllSnapshots() const { return m_all; }
    const SnapshotRows& VisibleSnapshots() const { return m_visible; }

public slots:
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void InitializeComponent();
    bool HasServices() const;
    void SetBusy(bool busy);
    void ShowNoSnapshots();
    // Shows rows (keys: their ids' match keys) with nothing selected.
    void ShowRows(SnapshotRows rows, QStringList keys);
    // The selected rows in list order, the first of each id (ignoring case).
    QList<int> SelectedRows() const;
    // Refills the space box (without the selection handler) and selects preferred, else the first.
    void FillSpaceBox(const QStringList& names, const QString& preferred);
    QFuture<void> ReloadSpacesAndSnapshotsCoreAsync(bool clearSelection, CancellationToken token);
    QFuture<void> ReloadSnapshotsCoreAsync(bool clearSelection, CancellationToken token);
    QFuture<void> OnOpened();
    void OnClosing();
    void OnSpaceComboSelectionChanged();
    void OnFilterTextChanged();
    void OnSelectionChanged();
    void OnCloseClick();
    QFuture<void> ShowAsync(QWidget* owner, QString title, QString message, QString details, MessageWindowIcon icon);

    std::unique_ptr<Ui::DeleteSnapshotsWindow> m_ui;
    SnapshotListModel* m_model = nullptr;
    AppStateService* m_state = nullptr;
    KavelGuiPathService* m_paths = nullptr;
    std::shared_ptr<WorkspaceSnapshotIndexService> m_index;
    std::shared_ptr<ICommandService> m_commands;
    std::shared_ptr<WorkspaceBulkDeleteAction> m_bulkDelete;
    std::shared_ptr<IActionDialogs> m_dialogs;
    QString m_workspacePath;
    QString m_initialSpace;
    SnapshotRows m_all;
    SnapshotRows m_visible;
    // The ids of m_all and m_visible as they match (case-folded), row for row.
    QStringList m_allKeys;
    QStringList m_visibleKeys;
    // Whether two snapshots of the listing have the same id ignoring case.
    bool m_hasDuplicateIds = false;
    // Selected snapshots (one per id), kept by the selection-changed handler and model resets.
    qsizetype m_selectedCount = 0;
    AsyncCtsGuard m_loadGuard;
    bool m_spaceBoxUpdating = false;
    bool m_busy = false;
    bool m_opened = false;
    QFuture<void> m_openedLoad;
};

} // namespace kavel::gui
