/*
 * A reload runs in two steps: values are taken from the widgets and the app state on the UI
 * thread, then a pool thread reads the lists and the result comes back to be applied. The full
 * reload chains the space stage into the snapshot stage, because the second stage asks the combo
 * which space to list. Both entry points raise a generation number and restart the token, and one
 * pair serves the whole chain. The token keeps a superseded read from starting, while the
 * generation is compared again before results touch the widgets. Completion travels as a done
 * callback that finishes the promise, also for a superseded reload.
 */
#include "gui/Views/Interaction/MainViewReloader.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QListView>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include "core/Common/Base/Errors.h"
#include "gui/DetachedTask.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Views/Interaction/GuardScope.h"
#include "gui/Views/Interaction/SnapshotSelectionCoordinator.h"
#include "gui/Views/SnapshotList/SnapshotListModel.h"

namespace kavel::gui {

namespace {

// Runs read on a worker thread and hands its result to apply on context's thread. A read whose
// token is already cancelled does not run; a failed read gives an empty result. So does a read that
// found no thread to run on, and the user is told what was not read (notDone), on owner.
template <typename T, typename Read, typename Apply>
void ReadThenApply(QObject* context, QWidget* owner, QString notDone, const CancellationToken& token, Read read,
                   Apply apply) {
    // The token is tested once, just before the read. A read already running is left to finish,
    // and the generation check in apply then drops its result.
    RunInBackground([token, read = std::move(read)]() -> T {
        if (token.IsCancellationRequested()) return T{};
        try {
            return read();
        } catch (...) {
            return T{};
        }
    }).then(context, [owner = QPointer<QWidget>(owner), notDone, apply = std::move(apply)](QFuture<T> reading) mutable {
        // The continuation takes the future rather than its value, so it also runs when the read
        // got no thread. The default result still reaches apply, which is what completes the
        // caller's promise.
        T result{};
        try {
            result = reading.result();
        } catch (const ThreadStartError&) {
            ShowThreadStartRefusal(owner, notDone, std::current_exception());
        }
        apply(std::move(result));
    });
}

// An unset callback is skipped; calling an empty std::function would throw std::bad_function_call.
void Call(const std::function<void()>& callback) {
    if (callback) callback();
}

} // namespace

MainViewReloader::MainViewReloader(AppStateService* state, const KavelGuiPathService* paths,
                                   std::shared_ptr<const WorkspaceSnapshotIndexService> index, QComboBox* spaceCombo,
                                   QListView* snapshotList, SnapshotListModel* model,
                                   SnapshotSelectionCoordinator* coordinator, Callbacks callbacks, QObject* parent)
    : QObject(parent), m_state(state), m_paths(paths), m_index(std::move(index)), m_spaceCombo(spaceCombo),
      m_list(snapshotList), m_model(model), m_coordinator(coordinator), m_callbacks(std::move(callbacks)) {
    if (state == nullptr) throw ArgumentNullError("state");
    // The parameter was moved into the member by the initializer list, so the member is what must
    // be tested here.
    if (!m_index) throw ArgumentNullError("index");
    if (spaceCombo == nullptr) throw ArgumentNullError("spaceCombo");
    if (snapshotList == nullptr) throw ArgumentNullError("snapshotList");
    if (model == nullptr) throw ArgumentNullError("model");
    if (coordinator == nullptr) throw ArgumentNullError("coordinator");
}

bool MainViewReloader::WorkspaceLooksInitialized(const QString& folder) {
    // Without the empty test, a blank folder would become "/.kavel" and probe the file system
    // root.
    return !folder.isEmpty() && QFileInfo(folder + QStringLiteral("/.kavel")).isDir();
}

std::optional<QString> MainViewReloader::TryReadCurrentSpaceName(const QString& workspace) {
    QFile file(workspace + QStringLiteral("/.kavel/snapshots/current"));
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    // At most 65536 bytes are read, so an unexpectedly large file cannot hold up the caller. A
    // blank text counts as no name, which lets the caller fall back.
    const QString text = QString::fromUtf8(file.read(64 * 1024)).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

QString MainViewReloader::Workspace() const {
    return KavelGuiPathService::WorkingFolderOrEmpty(m_state->WorkspacePath());
}

// The combo wins while it has a selection; at index -1, as after a clear, the app state's space is
// used. It reads a widget, so it must run before work moves to the worker.
QString MainViewReloader::SelectedSpace() const {
    return m_spaceCombo->currentIndex() >= 0 ? m_spaceCombo->currentText() : m_state->SpaceName();
}

std::function<int(const SnapshotListItem*)> MainViewReloader::IndexLookup() const {
    if (m_callbacks.IndexOfItem) return m_callbacks.IndexOfItem;
    return [model = m_model](const SnapshotListItem* item) { return model->IndexOf(item); };
}

// Raising the generation makes IsCurrent fail for a read that has already finished but is not yet
// applied: with generation 5 pending, the counter becomes 6 and 5 no longer matches. Cancelling
// the token covers a read that has not begun.
void MainViewReloader::Cancel() {
    ++m_generation;
    m_guard.Cancel();
}

QFuture<void> MainViewReloader::ReloadAllAsync(bool selectLatest) {
    const quint64 generation = ++m_generation;
    const CancellationToken token = m_guard.Restart();
    // The promise is shared because QPromise can only be moved, while the std::function that holds
    // the done callback needs a copyable callable.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    ReloadSpacesCore(generation, token, [this, generation, token, selectLatest, promise] {
        // A newer reload may have started while the spaces were being read; this one then ends
        // here without queueing a snapshot read.
        if (!IsCurrent(generation)) return promise->finish();
        ReloadSnapshotsCore(generation, token, selectLatest, [promise] { promise->finish(); });
    });
    return promise->future();
}

QFuture<void> MainViewReloader::ReloadSnapshotsAsync(bool selectLatest) {
    const quint64 generation = ++m_generation;
    const CancellationToken token = m_guard.Restart();
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    ReloadSnapshotsCore(generation, token, selectLatest, [promise] { promise->finish(); });
    return promise->future();
}

void MainViewReloader::ReloadSpacesCore(quint64 generation, const CancellationToken& token, Done done) {
    const QString workspace = Workspace();
    if (!WorkspaceLooksInitialized(workspace)) {
        {
            // The inner block releases the guard before done runs, so the snapshot stage does not
            // start with space selection still guarded.
            GuardScope guard(m_callbacks.SetSpaceSelectionGuard);
            m_spaceCombo->clear();
        }
        done();
        return;
    }
    auto index = m_index;
    ReadThenApply<QStringList>(
        this, m_list->window(), QStringLiteral("The spaces of ") + workspace + QStringLiteral(" were not read."), token, [index, workspace] { return index->ListSpaces(workspace); },
        [this, generation, workspace, done = std::move(done)](QStringList spaces) {
            // A superseded reload applies nothing; the one that superseded it completes the work.
            if (!IsCurrent(generation)) return done();
            // The workspace's own record of the current space comes first, then the app state's
            // name, then "main".
            QString current = TryReadCurrentSpaceName(workspace).value_or(m_state->SpaceName().trimmed());
            if (current.isEmpty()) current = QStringLiteral("main");
            // The first space is the fallback when the current name is not listed. For the spaces
            // "dev" and "Main" with current "main", the loop moves the selection from 0 to 1; for
            // current "old" it stays 0. An empty list gives -1, which deselects.
            int selected = spaces.isEmpty() ? -1 : 0;
            for (int i = 0; i < spaces.size(); ++i) {
                if (spaces[i].compare(current, Qt::CaseInsensitive) == 0) {
                    selected = i;
                    break;
                }
            }
            {
                // Clearing, filling and selecting each can change the combo's current index, and
                // addItems on an empty combo selects the first entry by itself. The guard spans
                // all three.
                GuardScope guard(m_callbacks.SetSpaceSelectionGuard);
                m_spaceCombo->clear();
                m_spaceCombo->addItems(spaces);
                m_spaceCombo->setCurrentIndex(selected);
            }
            done();
        });
}

void MainViewReloader::ClearSnapshots() {
    if (m_callbacks.SetListFailure) m_callbacks.SetListFailure(std::nullopt);
    // This guard lasts to the end of the method, so the role reset and the clear callbacks also
    // run under it.
    GuardScope guard(m_callbacks.SetSnapshotSelectionGuard);
    const SnapshotRows empty = MakeSnapshotRows();
    m_model->SetRows(empty);
    if (m_callbacks.SetRows) m_callbacks.SetRows(empty);
    if (m_list->selectionModel() != nullptr) m_list->selectionModel()->clearSelection();
    m_coordinator->Reset();
    m_coordinator->ClearRoleClassesFromRealizedContainers();
    Call(m_callbacks.ClearOverview);
    Call(m_callbacks.ClearNotes);
    Call(m_callbacks.ClearFiles);
}

// The callbacks return nothing to wait for, so a reload's future can finish before work they start
// has ended.
void MainViewReloader::StartUpdates() const {
    Call(m_callbacks.UpdateOverview);
    Call(m_callbacks.UpdateNotes);
    Call(m_callbacks.UpdateFiles);
}

void MainViewReloader::ReloadSnapshotsCore(quint64 generation, const CancellationToken& token, bool selectLatest,
                                           Done done) {
    const QString workspace = Workspace();
    const QString space = SelectedSpace();
    if (!WorkspaceLooksInitialized(workspace)) {
        ClearSnapshots();
        done();
        return;
    }
    // Ids are kept rather than rows or item pointers, since SetRows replaces the rows. At most two
    // are taken, one for each of the primary and secondary roles; selectLatest leaves the list
    // empty.
    QStringList keep;
    if (!selectLatest && m_list->selectionModel() != nullptr) {
        for (const QModelIndex& index : m_list->selectionModel()->selectedIndexes()) {
            if (keep.size() == 2) break;
            if (const SnapshotListItem* item = m_model->ItemAt(index.row())) keep << item->SnapshotId();
        }
    }
    auto index = m_index;
    ReadThenApply<SnapshotListRead>(
        this, m_list->window(),
        QStringLiteral("The snapshots of space ") + space + QStringLiteral(" were not read (Refresh reads them again)."), token, [index, workspace, space] { return index->ReadSnapshots(workspace, space); },
        [this, generation, selectLatest, keep, done = std::move(done)](SnapshotListRead listing) {
            if (!IsCurrent(generation)) return done();
            // The failure is passed on even when there is none, which removes an error shown by an
            // earlier reload.
            if (m_callbacks.SetListFailure) m_callbacks.SetListFailure(listing.Failure);
            const SnapshotRows rows = MakeSnapshotRows(std::move(listing.Items));
            if (m_callbacks.SetRows) m_callbacks.SetRows(rows);
            {
                // Replacing the rows and changing the selection happen under the guard. It is
                // released before StartUpdates, which then refreshes the details explicitly.
                GuardScope guard(m_callbacks.SetSnapshotSelectionGuard);
                m_model->SetRows(rows);
                m_coordinator->ClearRoleClassesFromRealizedContainers();
                if (selectLatest) {
                    if (m_list->selectionModel() != nullptr) m_list->selectionModel()->clearSelection();
                } else {
                    RestoreSelectionByIds(keep);
                }
            }
            if (!selectLatest) {
                StartUpdates();
                return done();
            }
            // The newest row is selected only later, from the event loop, so the old details are
            // emptied now. If the new list has no rows, they stay empty.
            m_coordinator->Reset();
            Call(m_callbacks.ClearOverview);
            Call(m_callbacks.ClearNotes);
            Call(m_callbacks.ClearFiles);
            m_coordinator->ScheduleReapplyRoleClasses(2);
            SelectLatestSnapshotDeferred(generation, done);
        });
}

void MainViewReloader::RestoreSelectionByIds(const QStringList& ids) {
    QItemSelectionModel* selection = m_list->selectionModel();
    // With nothing to restore, the roles are still recomputed from the present selection, so none
    // is left from the old rows.
    if (ids.isEmpty() || selection == nullptr) {
        m_coordinator->UpdatePrimarySecondary(selection);
        m_coordinator->ScheduleReapplyRoleClasses(2);
        return;
    }
    const QStringList wanted = ids.mid(0, 2);
    // The matches are gathered first and applied in one select call, so the selection never passes
    // through a half-restored state. An id that is gone is dropped: keeping "a" and "b" when only
    // "b" and "c" are listed selects "b" alone.
    QItemSelection restored;
    for (int row = 0, count = m_model->rowCount(); row < count; ++row) {
        if (wanted.contains(m_model->ItemAt(row)->SnapshotId())) restored.select(m_model->index(row), m_model->index(row));
    }
    selection->select(restored, QItemSelectionModel::ClearAndSelect);
    m_coordinator->UpdatePrimarySecondary(selection);
    m_coordinator->UpdateItemClasses(IndexLookup());
}

void MainViewReloader::SelectLatestSnapshotDeferred(quint64 generation, Done done) {
    if (m_model->rowCount() == 0) return done();
    // After the list has laid out its new rows.
    QTimer::singleShot(0, this, [this, generation, done = std::move(done)] {
        // Between queueing and running, a newer reload may have started or the rows may have gone,
        // so both are tested again. done is called either way, or the future would never finish.
        QItemSelectionModel* selection = m_list->selectionModel();
        if (IsCurrent(generation) && selection != nullptr && m_model->rowCount() > 0) {
            GuardScope guard(m_callbacks.SetSnapshotSelectionGuard);
            selection->select(m_model->index(0), QItemSelectionModel::ClearAndSelect);
            // NoUpdate moves the current index, where keyboard navigation starts, without altering
            // the selection just made.
            selection->setCurrentIndex(m_model->index(0), QItemSelectionModel::NoUpdate);
            m_coordinator->UpdatePrimarySecondary(selection);
            m_coordinator->UpdateItemClasses(IndexLookup());
            StartUpdates();
        }
        done();
    });
}

} // namespace kavel::gui
