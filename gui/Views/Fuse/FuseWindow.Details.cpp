// The fuse window's detail half: the header and Overview of the selected snapshot, its Files and
// Notes tabs (loaded only while shown), F6, the Files tab's requests and opening the note.
#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QTabBar>
#include <QTabWidget>

#include "gui/Services/AppStateService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/InvariantNumbers.h"
#include "gui/Views/Fuse/FuseWindow.h"
#include "gui/Views/Interaction/FileListEntryView.h"
#include "gui/Views/Interaction/NotesPresenter.h"

namespace kavel::gui {

namespace {

using OpenRequest = FilesTabPresenter::OpenRequest;

// Drops the action's bool answer to give the void future that RunBusyAsync's operation has to
// return.
QFuture<void> Discard(QFuture<bool> work) { co_await work; }

} // namespace

// With no current item in the combo the application's space is used, and a blank name becomes
// "main". ListedSpace differs: it goes straight to "main" when no item is current.
QString FuseWindow::RequestSpace() const {
    const QString space = SpaceComboText().value_or(m_state->SpaceName()).trimmed();
    return space.isEmpty() ? QStringLiteral("main") : space;
}

// ---- Detail update and Overview ----

QFuture<void> FuseWindow::UpdateDetailsFromPrimaryAsync() {
    if (m_disposed) return CompletedFuture();
    // The item is copied out of the rows, because a reload may replace them while the detail is
    // still loading.
    std::optional<SnapshotListItem> item;
    if (const SnapshotRowView* row = SelectedRow()) item = row->Item;
    const QString workspace = CurrentWorkspace();
    return m_detailGuard.RunLatest(
        [this, item, workspace](CancellationToken token) { return UpdateDetailsCoreAsync(item, workspace, token); });
}

QFuture<void> FuseWindow::UpdateDetailsCoreAsync(std::optional<SnapshotListItem> item, QString workspace,
                                                 CancellationToken token) {
    // Without a snapshot or workspace the panes are emptied and pending loads of files and notes
    // are stopped, so an earlier selection cannot show up in them afterwards.
    if (!item || workspace.isEmpty()) {
        ApplyEmptyDetail();
        m_files->Cancel();
        m_notes->CancelPending();
        co_return;
    }
    // All three updates are called before the first wait, so the files and notes do not have to
    // wait for the manifest read. The notes and files updates look up the selected row themselves,
    // which is why they must be called while the window is known to exist.
    auto overview = UpdateOverviewFromPrimaryAsync(workspace, *item, token);
    auto notes = UpdateNotesFromPrimaryIfVisibleAsync();
    auto files = UpdateFilesFromPrimaryIfVisibleAsync();
    // Only the futures are touched from here on: the window may be gone when they end.
    co_await overview;
    co_await notes;
    co_await files;
}

QFuture<void> FuseWindow::UpdateOverviewFromPrimaryAsync(QString workspace, SnapshotListItem item,
                                                         CancellationToken token) {
    const QString space = item.Space().trimmed().isEmpty() ? QStringLiteral("main") : item.Space().trimmed();
    const QString date = item.CreatedLocalText();
    // At once from the list item; the manifest read below refines version, count and size.
    m_c.DetailHeaderSpace->setText(space);
    m_c.DetailHeaderSeparator->setText(space.isEmpty() && date.isEmpty() ? QString() : QStringLiteral(">"));
    m_c.DetailHeaderDate->setText(date);
    m_c.OvSpace->setText(space);
    m_c.OvSnapshotId->setText(item.SnapshotId());
    m_c.OvDate->setText(date);
    m_c.OvVersion->setText(item.Version());
    m_c.OvFiles->setText(FormatCount(item.FileCount()));
    m_c.OvTotalSize->setText(FileListEntryView::FormatBytes(item.TotalBytes()));

    const IGuiManifestStore* store = m_manifest;
    // Seq is copied out as the key of the manifest read and is compared again afterwards to
    // recognize the same snapshot.
    const std::int64_t seq = item.Seq();
    auto read = RunInBackground([store, workspace, seq, token]() -> std::optional<GuiSnapshotOverviewRow> {
        // A selection that was already replaced before the worker got its turn costs no manifest
        // read.
        if (token.IsCancellationRequested()) return std::nullopt;
        try {
            return store->TryGetSnapshotOverview(workspace, seq);
        } catch (...) {
            // A failed read counts as no row, and the values taken from the list item then stay on
            // display.
            return std::nullopt;
        }
    });
    const QPointer<FuseWindow> self(this);
    const std::optional<GuiSnapshotOverviewRow> row = co_await read;
    if (!self || token.IsCancellationRequested() || !row) co_return;
    // Only for the snapshot that is still selected.
    const SnapshotRowView* current = SelectedRow();
    // The rows or the selection may have changed during the read. Both Seq and SnapshotId have to
    // match, otherwise one snapshot's count and size would appear under another's name.
    if (current == nullptr || current->Item.Seq() != seq || current->Item.SnapshotId() != item.SnapshotId()) co_return;
    m_c.OvVersion->setText(row->Version);
    m_c.OvFiles->setText(FormatCount(row->FileCount));
    m_c.OvTotalSize->setText(FileListEntryView::FormatBytes(row->TotalBytes));
}

void FuseWindow::ClearOverviewUi() {
    for (QLabel* label : {m_c.DetailHeaderSpace, m_c.DetailHeaderSeparator, m_c.DetailHeaderDate, m_c.OvSpace,
                          m_c.OvSnapshotId, m_c.OvDate, m_c.OvVersion, m_c.OvFiles, m_c.OvTotalSize}) {
        label->clear();
    }
}

// Empties all three detail panes together, so that none keeps showing a snapshot which is no
// longer selected.
void FuseWindow::ApplyEmptyDetail() {
    ClearOverviewUi();
    m_notes->ClearNow();
    m_files->Clear();
}

// ---- Tabs ----

bool FuseWindow::IsNotesTabActive() const { return m_c.DetailTabs->currentWidget() == m_c.NotesTab; }

void FuseWindow::OnDetailTabChanged() {
    if (m_disposed) return;
    // Switching to the Overview loads nothing: it follows the list's selection.
    UpdateFilesFromPrimaryIfVisibleAsync();
    // Neither future is waited for. Each of the two updates tests its own tab and cancels its
    // pending work when that tab is hidden, so calling both covers every switch between tabs.
    UpdateNotesFromPrimaryIfVisibleAsync();
}

QFuture<void> FuseWindow::UpdateFilesFromPrimaryIfVisibleAsync() {
    // Nothing is loaded for a hidden tab. OnDetailTabChanged calls this again when the tab comes
    // to the front, and it then loads for the row selected at that time.
    if (!m_files->IsActive()) {
        m_files->Cancel();
        return CompletedFuture();
    }
    const SnapshotRowView* row = SelectedRow();
    // A null item tells the presenter that no snapshot is selected.
    return m_files->UpdateFromSelectionIfVisibleAsync(m_state->WorkspacePath(), row ? &row->Item : nullptr);
}

QFuture<void> FuseWindow::UpdateNotesFromPrimaryIfVisibleAsync() {
    if (!IsNotesTabActive()) {
        // A note still being loaded for the tab that was left is dropped; showing the tab again
        // starts a new load.
        m_notes->CancelPending();
        return CompletedFuture();
    }
    const SnapshotRowView* row = SelectedRow();
    return m_notes->UpdateFromSelectionAsync(m_state->WorkspacePath(), SpaceComboText(), m_state->SpaceName(),
                                             row ? &row->Item : nullptr);
}

// ---- F6 ----

bool FuseWindow::OnFuseViewKeyDown(QKeyEvent* event) {
    // Only F6 without modifiers is taken. False lets the event filter pass the key on to its
    // target.
    if (event->key() != Qt::Key_F6 || event->modifiers() != Qt::NoModifier) return false;
    return TryFocusSelectedTabHeader();
}

bool FuseWindow::TryFocusSelectedTabHeader() {
    QTabWidget* tabs = m_c.DetailTabs;
    QTabBar* header = tabs->tabBar();
    // The header must be able to take the focus; if it cannot, F6 is left to the focused control.
    if (tabs->currentIndex() < 0 || header == nullptr || !header->isVisible() || header->focusPolicy() == Qt::NoFocus) {
        return false;
    }
    header->setFocus(Qt::TabFocusReason);
    // True only if the focus really arrived. The window's focusWidget is asked because it also
    // answers while the window is not active, when the header's hasFocus would be false.
    return header->window()->focusWidget() == header;
}

// ---- Files-tab requests ----

QFuture<void> FuseWindow::OnFilesOpenRequestedAsync(OpenRequest request) { return OnFilesOpenManyRequestedAsync({request}); }

QFuture<void> FuseWindow::OnFilesOpenManyRequestedAsync(QList<OpenRequest> requests) {
    const QString workspace = CurrentWorkspace();
    const SnapshotRowView* row = SelectedRow();
    const QString selector = row ? row->Item.SnapshotId() : QString();
    // Needs at least one item, a workspace and a snapshot with an id that is not blank; otherwise
    // the request ends without a message or a run.
    if (requests.isEmpty() || workspace.isEmpty() || selector.trimmed().isEmpty()) return CompletedFuture();
    QList<WorkspaceOpenExtractedSnapshotItemAction::ExtractItem> items;
    for (const OpenRequest& request : requests) items.append({request.RelativePath, request.IsDirectory});
    // The lambda below captures copies of these locals and not the window, whose pointer becomes
    // null if the window is destroyed during the run.
    const auto action = m_actions.WorkspaceOpenExtracted;
    const QString space = RequestSpace();
    const QPointer<FuseWindow> self(this);
    return RunBusyAsync(
        [=] { return Discard(action->TryExtractAndOpenManyAsync(self, workspace, space, selector, items)); });
}

QFuture<void> FuseWindow::OnFilesRestoreRequestedAsync(OpenRequest request) { return RestoreAsync({request}); }

QFuture<void> FuseWindow::OnFilesRestoreManyRequestedAsync(QList<OpenRequest> requests) { return RestoreAsync(requests); }

QFuture<void> FuseWindow::RestoreAsync(QList<OpenRequest> requests) {
    const QString workspace = CurrentWorkspace();
    const SnapshotRowView* row = SelectedRow();
    // Without a selected snapshot the restore action would fall back to the newest one ("@0").
    if (requests.isEmpty() || workspace.isEmpty() || row == nullptr) return CompletedFuture();
    const QString selector = row->Item.SnapshotId();
    const QString space = RequestSpace();
    const QPointer<FuseWindow> self(this);
    // An empty relative path stands for the whole snapshot. One such request makes the whole call
    // a full restore and the other paths are dropped, as they are contained in it: an empty path
    // together with "docs" gives a single TryRestoreAsync.
    const bool whole = std::any_of(requests.cbegin(), requests.cend(),
                                   [](const OpenRequest& request) { return request.RelativePath.isEmpty(); });
    if (whole) {
        const auto action = m_actions.WorkspaceRestore;
        return RunBusyAsync([=] { return Discard(action->TryRestoreAsync(self, workspace, space, selector)); });
    }
    // One request per path and kind: a folder and a file of the same name are both passed on.
    QList<WorkspaceRestorePathAction::RestorePath> paths;
    // The kind is part of the key. The folder "docs" requested twice and a file "docs" give the
    // keys "D|docs" and "F|docs", so two paths are passed on, in the order of their first request.
    // Names are compared with case.
    QSet<QString> seen;
    for (const OpenRequest& request : requests) {
        const QString key = (request.IsDirectory ? QStringLiteral("D|") : QStringLiteral("F|")) + request.RelativePath;
        if (seen.contains(key)) continue;
        seen.insert(key);
        paths.append({request.RelativePath, request.IsDirectory});
    }
    const auto action = m_actions.WorkspaceRestorePath;
    return RunBusyAsync([=] { return Discard(action->TryRestorePathsAsync(self, workspace, space, paths, selector)); });
}

// Unlike opening and restoring, validation goes on without a selected row: the selector is then
// empty, and it is left to the action to deal with that.
QFuture<void> FuseWindow::OnFilesValidateRequestedAsync(OpenRequest request) {
    const QString workspace = CurrentWorkspace();
    const SnapshotRowView* row = SelectedRow();
    const QString selector = row ? row->Item.SnapshotId() : QString();
    const QString space = RequestSpace();
    const auto action = m_actions.WorkspaceValidate;
    const QPointer<FuseWindow> self(this);
    return RunBusyAsync([=] {
        return Discard(action->TryValidateAsync(self, workspace, space, request.RelativePath, request.IsDirectory, selector));
    });
}

QFuture<void> FuseWindow::OnFilesValidateManyRequestedAsync(QList<OpenRequest> requests) {
    if (requests.isEmpty()) return CompletedFuture();
    const QString workspace = CurrentWorkspace();
    const SnapshotRowView* row = SelectedRow();
    // As for a single item, a missing selection is passed on as an empty selector; only an empty
    // request list ends the call early.
    const QString selector = row ? row->Item.SnapshotId() : QString();
    const QString space = RequestSpace();
    QList<WorkspaceValidateAction::ValidateItem> items;
    for (const OpenRequest& request : requests) items.append({request.RelativePath, request.IsDirectory});
    const auto action = m_actions.WorkspaceValidate;
    const QPointer<FuseWindow> self(this);
    return RunBusyAsync(
        [=] { return Discard(action->TryValidateManyAsync(self, workspace, space, items, selector)); });
}

// ---- The note ----

void FuseWindow::OnNoteOpen() {
    try {
        const QString workspace = CurrentWorkspace();
        const SnapshotRowView* row = SelectedRow();
        // A note belongs to one snapshot, so a workspace and a snapshot id that is not blank are
        // needed to find its path.
        if (workspace.isEmpty() || row == nullptr || row->Item.SnapshotId().trimmed().isEmpty()) return;
        // The path service may refuse to give a path, and then nothing is opened. The shell
        // receives an absolute path, so the result does not depend on the process's current
        // directory.
        const std::optional<QString> path = m_paths->TryGetSafeNotePath(workspace, RequestSpace(), row->Item.SnapshotId());
        if (path && m_shell) m_shell->Open(QFileInfo(*path).absoluteFilePath());
    } catch (...) {
        // Opening the note is best effort.
    }
}

} // namespace kavel::gui
