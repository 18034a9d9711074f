// The fuse window's snapshot browser: the working-folder line, the reaction to another workspace,
// the reloads of the two space combos and of the snapshot list, and the jump box's target.
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QThread>

#include "gui/Services/AppStateService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Fuse/FuseWindow.h"
#include "gui/Views/Interaction/MainViewReloader.h"
#include "gui/Views/SnapshotList/SnapshotListModel.h"
#include "gui/Views/Widgets/FlagScope.h"

namespace kavel::gui {

namespace {

QString OrMain(const QString& space) { return space.isEmpty() ? QStringLiteral("main") : space; }

// The first name equal to name ignoring case, -1 for none (or an empty name).
int IndexIgnoringCase(const QStringList& names, const QString& name) {
    if (name.isEmpty()) return -1;
    for (int i = 0; i < names.size(); ++i) {
        if (names[i].compare(name, Qt::CaseInsensitive) == 0) return i;
    }
    return -1;
}

// The wanted name when listed, else the fallback when it is listed, else the first name, else empty.
QString PickSpace(const QStringList& names, const QString& wanted, const QString& fallback) {
    // The wanted name is returned in the caller's spelling, not the list's: "Main" against a
    // listed "main" gives "Main". Callers therefore look up the combo index with IndexIgnoringCase
    // again instead of comparing exactly.
    if (IndexIgnoringCase(names, wanted) >= 0) return wanted;
    if (IndexIgnoringCase(names, fallback) >= 0) return fallback;
    return names.isEmpty() ? QString() : names.first();
}

// One snapshot listing: the items and their rows, index for index.
struct SnapshotListing {
    // Both come from one pass over the same list, so a row number of the list view is valid for
    // either.
    SnapshotRows Items;
    std::shared_ptr<const QList<SnapshotRowView>> Rows;
};

} // namespace

QString FuseWindow::CurrentWorkspace() const { return KavelGuiPathService::WorkingFolderOrEmpty(m_state->WorkspacePath()); }

// No current item gives nullopt, which is kept apart from an empty text: RequestSpace falls back
// to the application's current space only for nullopt.
std::optional<QString> FuseWindow::SpaceComboText() const {
    if (m_c.SpaceCombo->currentIndex() < 0) return std::nullopt;
    return m_c.SpaceCombo->currentText();
}

QString FuseWindow::ListedSpace() const { return OrMain(SpaceComboText().value_or(QString()).trimmed()); }

void FuseWindow::UpdateWorkingFolderText() {
    const QString workspace = CurrentWorkspace();
    QLabel* path = m_c.WorkingFolderPathText;
    QLabel* state = m_c.WorkingFolderStateText;
    path->setText(workspace);
    path->setVisible(!workspace.isEmpty());
    if (workspace.isEmpty()) {
        state->setText(QStringLiteral("(not selected)"));
    } else if (MainViewReloader::WorkspaceLooksInitialized(workspace)) {
        state->clear();
    } else {
        state->setText(QStringLiteral("(not initialized)"));
    }
    state->setVisible(!state->text().isEmpty());
}

// The state may report a change from another thread. Widgets belong to the window's thread, so
// such a call is queued there, and the QPointer covers the window going away before it is
// delivered.
void FuseWindow::OnAppStateChanged() {
    if (m_disposed) return;
    if (QThread::currentThread() == thread()) return OnAppStateChangedOnUiThread();
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<FuseWindow>(this)] {
            if (self) self->OnAppStateChangedOnUiThread();
        },
        Qt::QueuedConnection);
}

void FuseWindow::OnAppStateChangedOnUiThread() {
    // Checked again because the window may have been disposed of while the queued call waited.
    if (m_disposed) return;
    const QString workspace = CurrentWorkspace();
    // Another current space alone does not change the browser.
    if (workspace == m_lastWorkspace) return UpdateWorkingFolderText();
    // LEFT and RIGHT name snapshots of the previous workspace, so they and their cards are emptied
    // at once, before the reload has any result.
    m_lastWorkspace = workspace;
    m_left.reset();
    m_right.reset();
    ClearError();
    UpdateSelectionFields();
    UpdateWorkingFolderText();
    ReloadAllAsync();
}

QFuture<void> FuseWindow::ReloadAllAsync() {
    if (m_disposed) return CompletedFuture();
    return m_reloadGuard.RunLatest([this](CancellationToken token) { return ReloadAllCoreAsync(token); });
}

// The order matters: the snapshot listing reads its space from the combo that the space reload has
// just filled, and the detail follows the row which the snapshot reload selected.
QFuture<void> FuseWindow::ReloadAllCoreAsync(CancellationToken token) {
    const QPointer<FuseWindow> self(this);
    auto spaces = ReloadSpacesCoreAsync(token);
    co_await spaces;
    // The window can be destroyed during each wait, so the pointer is tested before a member is
    // touched. A cancelled token means that this reload must apply nothing more.
    if (!self || token.IsCancellationRequested()) co_return;
    auto snapshots = ReloadSnapshotsCoreAsync(token);
    co_await snapshots;
    if (!self || token.IsCancellationRequested()) co_return;
    UpdateSelectionFields();
    auto details = UpdateDetailsFromPrimaryAsync();
    co_await details;
}

QFuture<void> FuseWindow::ReloadSpacesCoreAsync(CancellationToken token) {
    const QString workspace = CurrentWorkspace();
    QStringList names;
    if (!workspace.isEmpty() && MainViewReloader::WorkspaceLooksInitialized(workspace)) {
        // The worker captures the service's shared pointer and plain values, not the window, so it
        // can finish after the window is gone.
        const std::shared_ptr<WorkspaceSnapshotIndexService> index = m_index;
        auto listing = RunInBackground([index, workspace, token]() -> QStringList {
            if (token.IsCancellationRequested()) return {};
            try {
                return index->ListSpaces(workspace);
            } catch (...) {
                // A failed listing counts as no spaces: both combos end up empty and ListedSpace
                // then answers "main".
                return {};
            }
        });
        const QPointer<FuseWindow> self(this);
        names = co_await listing;
        if (!self || token.IsCancellationRequested()) co_return;
    }
    // The combos are read after the wait, so a choice made while the listing ran is kept. With
    // names "main" and "work", a listed space "old" that is gone and "work" as the application's
    // space, the pick is "work"; an output combo without a selection still gets "main".
    const QString spacePick = PickSpace(names, ListedSpace(), OrMain(m_state->SpaceName().trimmed()));
    const QString outputText = m_c.OutputSpaceCombo->currentIndex() >= 0 ? m_c.OutputSpaceCombo->currentText() : QString();
    const QString outputPick = PickSpace(names, OrMain(outputText.trimmed()), spacePick);
    // Clearing and refilling changes the current index, which would otherwise make
    // OnSpaceSelectionChanged start another reload in the middle of this one.
    FlagScope suppress(m_suppressSpaceSelection);
    for (QComboBox* combo : {m_c.SpaceCombo, m_c.OutputSpaceCombo}) {
        combo->clear();
        combo->addItems(names);
    }
    // With no names the index is -1, which leaves the combo without a selection;
    // FuseButton_OnClick then asks for an output space.
    m_c.SpaceCombo->setCurrentIndex(IndexIgnoringCase(names, spacePick));
    m_c.OutputSpaceCombo->setCurrentIndex(IndexIgnoringCase(names, outputPick));
}

QFuture<void> FuseWindow::ReloadSnapshotsCoreAsync(CancellationToken token) {
    const QString workspace = CurrentWorkspace();
    const QString space = ListedSpace();
    if (workspace.isEmpty() || !MainViewReloader::WorkspaceLooksInitialized(workspace)) {
        // Without an initialized workspace there is nothing to list. The old rows go first, then
        // running file and detail work is cancelled, so that a late result does not refill the
        // panes emptied below.
        ShowSnapshots(MakeSnapshotRows(), std::make_shared<const QList<SnapshotRowView>>());
        m_files->Cancel();
        m_detailGuard.Cancel();
        m_left.reset();
        m_right.reset();
        ClearError();
        ApplyEmptyDetail();
        co_return;
    }
    const std::shared_ptr<WorkspaceSnapshotIndexService> index = m_index;
    // The row views are built on the pool thread too, which leaves only the exchange of two lists
    // and the model update to the UI thread. A failed listing gives an empty list, not an error.
    auto listing = RunInBackground([index, workspace, space, token]() -> SnapshotListing {
        QList<SnapshotListItem> items;
        if (!token.IsCancellationRequested()) {
            try {
                items = index->ListSnapshots(workspace, space);
            } catch (...) {
                items.clear();
            }
        }
        QList<SnapshotRowView> rows;
        rows.reserve(items.size());
        for (const SnapshotListItem& item : items) rows.append(SnapshotRowView::FromItem(space, item));
        return SnapshotListing{MakeSnapshotRows(std::move(items)),
                               std::make_shared<const QList<SnapshotRowView>>(std::move(rows))};
    });
    const QPointer<FuseWindow> self(this);
    const SnapshotListing result = co_await listing;
    if (!self || token.IsCancellationRequested()) co_return;
    ShowSnapshots(result.Items, result.Rows);
}

void FuseWindow::ShowSnapshots(SnapshotRows items, std::shared_ptr<const QList<SnapshotRowView>> rows) {
    // Both lists are exchanged before the model changes and a row is selected, because SelectedRow
    // maps the view's row number to m_rows.
    m_items = std::move(items);
    m_rows = std::move(rows);
    // The reload shows the detail of its own selection when it has applied everything.
    FlagScope suppress(m_suppressListSelection);
    m_model->SetRows(m_items);
    if (!m_rows->isEmpty()) SelectRow(0);
}

void FuseWindow::OnSpaceSelectionChanged() {
    // The flag is set while ReloadSpacesCoreAsync refills the combos, so only a change made
    // outside that refill starts a reload.
    if (m_suppressSpaceSelection || m_disposed) return;
    ReloadAllAsync();
}

int FuseWindow::SelectedIndex() const {
    const QItemSelectionModel* selection = m_c.SnapshotList->selectionModel();
    if (selection == nullptr) return -1;
    const QModelIndexList selected = selection->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

// The pointer leads into m_rows and ends with the list that ShowSnapshots replaces, so copy what
// is needed before waiting. An index beyond the rows gives null like no selection.
const SnapshotRowView* FuseWindow::SelectedRow() const {
    const int index = SelectedIndex();
    return index >= 0 && index < m_rows->size() ? &m_rows->at(index) : nullptr;
}

void FuseWindow::SelectRow(int index) {
    const QModelIndex row = m_model->index(index);
    m_c.SnapshotList->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect);
    m_c.SnapshotList->scrollTo(row);
}

void FuseWindow::JumpToIndex(int index) {
    // Checked against the rows and the model, since SelectRow needs a valid model index and
    // SelectedRow needs the matching row.
    if (index < 0 || index >= m_rows->size() || index >= m_model->rowCount()) return;
    SelectRow(index);
}

} // namespace kavel::gui
