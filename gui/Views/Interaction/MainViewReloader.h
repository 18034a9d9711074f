#pragma once
// Fills the main view's space combo and snapshot list from the current workspace: the lists are read
// on pool threads and applied on the UI thread with the view's selection guards set, keeping the
// selected snapshots by id or selecting the newest. A snapshot list that could not be read is shown
// as its error, in the list's place. The reload started last always wins: starting a
// reload (or Cancel) supersedes every earlier one, and a superseded reload applies nothing.

#include <QFuture>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "gui/Services/AsyncCtsGuard.h"
#include "gui/Views/SnapshotList/SnapshotRows.h"

class QComboBox;
class QListView;

namespace kavel::gui {

class AppStateService;
class KavelGuiPathService;
class SnapshotListModel;
class SnapshotSelectionCoordinator;

class MainViewReloader : public QObject {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(bool)> SetSpaceSelectionGuard;
        std::function<void(bool)> SetSnapshotSelectionGuard;
        std::function<void(const SnapshotRows&)> SetRows;
        // Shows, in the snapshot list's place, why the snapshots could not be read; none: the list.
        std::function<void(const std::optional<QString>&)> SetListFailure;
        std::function<int(const SnapshotListItem*)> IndexOfItem;
        std::function<void()> ClearOverview;
        std::function<void()> ClearNotes;
        std::function<void()> ClearFiles;
        std::function<void()> UpdateOverview;
        std::function<void()> UpdateNotes;
        std::function<void()> UpdateFiles;
    };

    // Every argument must be present; missing callbacks are treated as doing nothing.
    MainViewReloader(AppStateService* state, const KavelGuiPathService* paths,
                     std::shared_ptr<const WorkspaceSnapshotIndexService> index, QComboBox* spaceCombo,
                     QListView* snapshotList, SnapshotListModel* model, SnapshotSelectionCoordinator* coordinator,
                     Callbacks callbacks, QObject* parent = nullptr);

    // The space combo, then the snapshot list. Completes when the lists show the result (or the
    // reload was superseded).
    QFuture<void> ReloadAllAsync(bool selectLatest);
    QFuture<void> ReloadSnapshotsAsync(bool selectLatest);
    // Supersedes the pending reload: its read is cancelled and it applies nothing.
    void Cancel();

    static bool WorkspaceLooksInitialized(const QString& folder);
    // The trimmed text of "<workspace>/.kavel/snapshots/current"; none when missing, blank or unreadable.
    static std::optional<QString> TryReadCurrentSpaceName(const QString& workspace);

private:
    using Done = std::function<void()>;
    void ReloadSpacesCore(quint64 generation, const CancellationToken& token, Done done);
    void ReloadSnapshotsCore(quint64 generation, const CancellationToken& token, bool selectLatest, Done done);
    void RestoreSelectionByIds(const QStringList& ids);
    void SelectLatestSnapshotDeferred(quint64 generation, Done done);
    std::function<int(const SnapshotListItem*)> IndexLookup() const;
    bool IsCurrent(quint64 generation) const { return generation == m_generation; }
    QString Workspace() const;
    QString SelectedSpace() const;
    void ClearSnapshots();
    void StartUpdates() const;

    AppStateService* m_state;
    const KavelGuiPathService* m_paths;
    std::shared_ptr<const WorkspaceSnapshotIndexService> m_index;
    QComboBox* m_spaceCombo;
    QListView* m_list;
    SnapshotListModel* m_model;
    SnapshotSelectionCoordinator* m_coordinator;
    Callbacks m_callbacks;
    AsyncCtsGuard m_guard;
    quint64 m_generation = 0;
};

} // namespace kavel::gui
