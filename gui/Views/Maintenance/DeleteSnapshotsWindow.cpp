/*
 * Lists the snapshots of one space and deletes the selected ones in bulk. The first show starts a
 * load that fills the space box and then the list; the worker thread does the listing, and the UI
 * thread applies the result unless its token was cancelled. m_all holds the full listing and
 * m_visible the filtered one, each with a key list in the same order, and the selection is carried
 * across filter changes by key. Deleting hands the ids to WorkspaceBulkDeleteAction, which drives
 * the window through hooks for the busy state and the reload. While m_busy is set, the window
 * refuses to close and its controls are disabled.
 */
#include "gui/Views/Maintenance/DeleteSnapshotsWindow.h"

#include <QCloseEvent>
#include <QItemSelection>
#include <QKeyEvent>
#include <QSet>
#include <QScopeGuard>
#include <QShowEvent>
#include <algorithm>
#include <vector>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/WorkspaceBulkDeleteAction.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Views/SnapshotList/SnapshotCardList.h"
#include "ui_DeleteSnapshotsWindow.h"

namespace kavel::gui {

namespace {

const QString kNoSelectionHint = QStringLiteral("Use Ctrl/Shift to select multiple snapshots.");

// A blank space name stands for "main", so callers never get an empty name.
QString TrimmedOrMain(const QString& space) {
    const QString trimmed = space.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
}

// Snapshot ids match ignoring case.
QString IdKey(const QString& id) { return id.toCaseFolded(); }

// A listing with the case-folded form of each row's id, made on the worker: the filter and the
// selection then compare ids exactly (as ignoring case does), without folding every id again on
// the UI thread.
struct KeyedRows {
    SnapshotRows Rows;
    // Keys[i] belongs to row i of Rows; filtering and selection rely on the two having equal
    // length and order.
    QStringList Keys;
    bool HasDuplicateKeys = false;
};

// rows must not be null. The keys are read before rows is moved away.
KeyedRows Keyed(SnapshotRows rows) {
    KeyedRows keyed;
    keyed.Keys.reserve(rows->size());
    for (const SnapshotListItem& item : *rows) keyed.Keys.append(IdKey(item.SnapshotId()));
    keyed.Rows = std::move(rows);
    // A set drops repeats, so a smaller size means a clash: "AB" and "ab" both fold to "ab",
    // giving one set entry for two keys.
    keyed.HasDuplicateKeys = QSet<QString>(keyed.Keys.begin(), keyed.Keys.end()).size() != keyed.Keys.size();
    return keyed;
}

} // namespace

// Builds a window without services: HasServices() is false, so the loads return at once. Both
// listings start empty but not null, because later code dereferences them unchecked.
DeleteSnapshotsWindow::DeleteSnapshotsWindow(QWidget* parent)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::DeleteSnapshotsWindow>()),
      m_dialogs(ActionSeams::Default().Dialogs),
      m_all(MakeSnapshotRows()),
      m_visible(MakeSnapshotRows()),
      m_openedLoad(CompletedFuture()) {
    InitializeComponent();
    UpdateStatus();
    UpdateButtons();
}

DeleteSnapshotsWindow::DeleteSnapshotsWindow(AppStateService* state, KavelGuiPathService* paths,
                                             std::shared_ptr<WorkspaceSnapshotIndexService> indexService,
                                             std::shared_ptr<ICommandService> commands,
                                             std::optional<QString> workspacePath, std::optional<QString> initialSpace,
                                             QWidget* parent)
    : DeleteSnapshotsWindow(parent) {
    // The delegated constructor has finished by now, so the widgets exist and a throw from these
    // checks runs the destructor.
    if (state == nullptr) throw ArgumentNullError("state");
    if (paths == nullptr) throw ArgumentNullError("paths");
    if (!indexService) throw ArgumentNullError("indexService");
    if (!commands) throw ArgumentNullError("commands");
    m_state = state;
    m_paths = paths;
    m_index = std::move(indexService);
    m_commands = std::move(commands);
    m_bulkDelete = std::make_shared<WorkspaceBulkDeleteAction>(m_commands);
    // If this comes out empty, GetWorkspacePath falls back on the state's workspace each time it
    // is asked.
    m_workspacePath = KavelGuiPathService::WorkingFolderOrEmpty(workspacePath.value_or(QString()));
    m_initialSpace = initialSpace.value_or(QString()).trimmed();
}

DeleteSnapshotsWindow::~DeleteSnapshotsWindow() = default;

void DeleteSnapshotsWindow::InitializeComponent() {
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    SetWidgetOpacity(m_ui->StatusText, 0.75);
    ComboBoxMenuPaletteStyler::Attach(m_ui->SpaceCombo);

    m_model = new SnapshotListModel(this);
    // setModel gives the view a new selection model, so it has to come before the selectionChanged
    // connection below; connected earlier, that signal would be tied to the wrong object or to
    // none.
    m_ui->SnapshotList->setModel(m_model);
    m_ui->SnapshotList->setItemDelegate(new SnapshotCardDelegate(m_ui->SnapshotList));
    // Without tracking, the list gets mouse moves only while a button is held down.
    m_ui->SnapshotList->setMouseTracking(true);
    m_ui->SnapshotList->viewport()->setAttribute(Qt::WA_Hover);

    connect(m_ui->SpaceCombo, &QComboBox::currentIndexChanged, this, [this] { OnSpaceComboSelectionChanged(); });
    connect(m_ui->FilterBox, &QLineEdit::textChanged, this, [this] { OnFilterTextChanged(); });
    connect(m_ui->SnapshotList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { OnSelectionChanged(); });
    connect(m_ui->CloseButton, &QPushButton::clicked, this, [this] { OnCloseClick(); });
    connect(m_ui->DeleteButton, &QPushButton::clicked, this, [this] { OnDeleteClick(); });
}

void DeleteSnapshotsWindow::UseSeams(const ActionSeams& seams) {
    if (seams.Dialogs) m_dialogs = seams.Dialogs;
    // The bulk action exists only when the window was built with services.
    if (m_bulkDelete) m_bulkDelete->UseSeams(seams);
}

bool DeleteSnapshotsWindow::HasServices() const { return m_state != nullptr && m_paths != nullptr && m_index; }

// ---- paths, space and owner

QString DeleteSnapshotsWindow::GetWorkspacePath() const {
    if (!m_workspacePath.isEmpty()) return m_workspacePath;
    return m_state != nullptr ? KavelGuiPathService::WorkingFolderOrEmpty(m_state->WorkspacePath()) : QString();
}

QString DeleteSnapshotsWindow::GetEffectiveSpace() const {
    // With no entry selected, as after an empty listing, the state's space is used instead.
    if (m_ui->SpaceCombo->currentIndex() >= 0) return TrimmedOrMain(m_ui->SpaceCombo->currentText());
    return TrimmedOrMain(m_state != nullptr ? m_state->SpaceName() : QString());
}

bool DeleteSnapshotsWindow::WorkspaceLooksInitialized(const QString& path) {
    return ActionUi::WorkspaceLooksInitialized(path);
}

QWidget* DeleteSnapshotsWindow::GetOwnerWindow() { return m_dialogs->GetOwnerWindow(this); }

QFuture<void> DeleteSnapshotsWindow::ShowAsync(QWidget* owner, QString title, QString message, QString details,
                                               MessageWindowIcon icon) {
    auto shown = ActionUi::ShowMessageAsync(m_dialogs, owner, title, message, details, icon);
    co_await shown;
}

QFuture<void> DeleteSnapshotsWindow::ShowInfoAsync(QWidget* owner, QString title, QString message, QString details) {
    return ShowAsync(owner, title, message, details, MessageWindowIcon::Info);
}

QFuture<void> DeleteSnapshotsWindow::ShowWarnAsync(QWidget* owner, QString title, QString message, QString details) {
    return ShowAsync(owner, title, message, details, MessageWindowIcon::Warning);
}

QFuture<void> DeleteSnapshotsWindow::ShowErrorAsync(QWidget* owner, QString title, QString message, QString details) {
    return ShowAsync(owner, title, message, details, MessageWindowIcon::Error);
}

// ---- loads

QFuture<void> DeleteSnapshotsWindow::ReloadSpacesAndSnapshotsAsync(bool clearSelection) {
    // Both kinds of reload go through the same guard, so starting either one supersedes whichever
    // is still running.
    return m_loadGuard.RunLatest(
        [this, clearSelection](CancellationToken token) { return ReloadSpacesAndSnapshotsCoreAsync(clearSelection, token); });
}

QFuture<void> DeleteSnapshotsWindow::ReloadSnapshotsAsync(bool clearSelection) {
    return m_loadGuard.RunLatest(
        [this, clearSelection](CancellationToken token) { return ReloadSnapshotsCoreAsync(clearSelection, token); });
}

QFuture<void> DeleteSnapshotsWindow::ReloadSpacesAndSnapshotsCoreAsync(bool clearSelection, CancellationToken token) {
    if (!HasServices()) co_return;
    const QString path = GetWorkspacePath();
    if (path.isEmpty() || !WorkspaceLooksInitialized(path)) {
        // Without a usable workspace, the box and list are emptied so that nothing from an earlier
        // load stays on show.
        FillSpaceBox({}, QString());
        ShowNoSnapshots();
        UpdateStatus();
        UpdateButtons();
        co_return;
    }
    // The worker gets its own copies of the service, path and token and does not touch the window,
    // which may be destroyed while the listing runs.
    const std::shared_ptr<WorkspaceSnapshotIndexService> index = m_index;
    auto listing = RunInBackground([index, path, token] {
        // A load cancelled before the worker starts skips the listing; the exception is swallowed
        // below and the token check then ends the load.
        token.ThrowIfCancellationRequested();
        return index->ListSpaces(path);
    });
    QStringList names;
    try {
        names = co_await listing;
    } catch (...) {
        // A listing that failed shows no spaces.
    }
    // A load superseded by a newer one (or by closing) applies nothing; `this` may be gone.
    if (token.IsCancellationRequested()) co_return;
    FillSpaceBox(names, TrimmedOrMain(m_initialSpace.isEmpty() ? m_state->SpaceName() : m_initialSpace));
    // Only the first load that fills the space box follows the space the window was opened with.
    m_initialSpace.clear();
    // Calls the core method with the same token. Going through ReloadSnapshotsAsync would enter
    // the guard again and supersede this very load.
    auto snapshots = ReloadSnapshotsCoreAsync(clearSelection, token);
    co_await snapshots;
}

void DeleteSnapshotsWindow::FillSpaceBox(const QStringList& names, const QString& preferred) {
    // Clearing and filling the box changes its current index. Without the flag, each change would
    // write a space name to the state and start another reload.
    m_spaceBoxUpdating = true;
    const auto done = qScopeGuard([this] { m_spaceBoxUpdating = false; });
    m_ui->SpaceCombo->clear();
    m_ui->SpaceCombo->addItems(names);
    // Space names compare byte for byte: "Main" and "main" are two folders.
    int selected = static_cast<int>(names.indexOf(preferred));
    // An unknown name falls back to the first entry: for "alpha", "main" the preferred "main"
    // selects 1, while "Main" is not found and selects 0. With no names the index stays -1.
    if (selected < 0 && !names.isEmpty()) selected = 0;
    m_ui->SpaceCombo->setCurrentIndex(selected);
}

QFuture<void> DeleteSnapshotsWindow::ReloadSnapshotsCoreAsync(bool clearSelection, CancellationToken token) {
    if (!HasServices()) co_return;
    const QString path = GetWorkspacePath();
    if (path.isEmpty() || !WorkspaceLooksInitialized(path)) {
        ShowNoSnapshots();
        ClearSelection();
        UpdateStatus();
        UpdateButtons();
        co_return;
    }
    // Read here on the UI thread, since the worker must not touch the combo box.
    const QString space = GetEffectiveSpace();
    const std::shared_ptr<WorkspaceSnapshotIndexService> index = m_index;
    auto listing = RunInBackground([index, path, space, token] {
        token.ThrowIfCancellationRequested();
        return Keyed(MakeSnapshotRows(index->ListSnapshots(path, space)));
    });
    KeyedRows keyed;
    try {
        keyed = co_await listing;
    } catch (...) {
        // A listing that failed shows no snapshots.
    }
    if (token.IsCancellationRequested()) co_return;
    // A failed listing leaves Rows null; an empty listing takes its place because the filter
    // dereferences m_all.
    if (!keyed.Rows) keyed = Keyed(MakeSnapshotRows());
    // Rows, keys and the duplicate flag are replaced together, as they describe the same listing.
    m_all = keyed.Rows;
    m_allKeys = keyed.Keys;
    m_hasDuplicateIds = keyed.HasDuplicateKeys;
    ApplyFilterPreservingSelection(clearSelection);
    UpdateStatus();
    UpdateButtons();
}

// ---- filter and selection

void DeleteSnapshotsWindow::ShowNoSnapshots() {
    m_all = MakeSnapshotRows();
    m_allKeys.clear();
    m_hasDuplicateIds = false;
    ShowRows(m_all, m_allKeys);
}

// rows and keys must match index by index. Model, m_visible and m_visibleKeys change together
// here, so a row number means the same in all three.
void DeleteSnapshotsWindow::ShowRows(SnapshotRows rows, QStringList keys) {
    m_visible = std::move(rows);
    m_visibleKeys = std::move(keys);
    // A model reset drops the selection without a selection-changed signal.
    m_model->SetRows(m_visible);
    // The count is therefore reset by hand; a selection restored later sets it again through
    // OnSelectionChanged.
    m_selectedCount = 0;
}

void DeleteSnapshotsWindow::ApplyFilterPreservingSelection(bool clearSelection) {
    QStringList keys;
    if (!clearSelection) {
        // Has to run before ShowRows, which replaces m_visibleKeys and drops the selection these
        // row numbers come from.
        for (const int row : SelectedRows()) keys << m_visibleKeys[row];
    }
    // The id or else the date text contains the filter, ignoring case; nothing else matches.
    const QString filter = m_ui->FilterBox->text().trimmed();
    const QString folded = filter.toCaseFolded();
    if (filter.isEmpty()) {
        ShowRows(m_all, m_allKeys);
    } else {
        QList<SnapshotListItem> kept;
        QStringList keptKeys;
        kept.reserve(m_all->size());
        keptKeys.reserve(m_all->size());
        for (qsizetype i = 0; i < m_all->size(); ++i) {
            // The keys are already folded, so they are searched with the folded filter: "AB" finds
            // an id such as "x1ab9". The date text is not folded and is compared ignoring case
            // instead.
            if (m_allKeys[i].contains(folded) || m_all->at(i).CreatedLocalText().contains(filter, Qt::CaseInsensitive)) {
                kept.append(m_all->at(i));
                keptKeys.append(m_allKeys[i]);
            }
        }
        ShowRows(MakeSnapshotRows(std::move(kept)), std::move(keptKeys));
    }
    if (clearSelection) {
        ClearSelection();
    } else {
        // Only rows that pass the filter are selected again. A row that was filtered out loses its
        // selection for good, even if the filter is cleared later.
        RestoreSelectionByIds(m_visible, keys);
    }
}

void DeleteSnapshotsWindow::ClearSelection() {
    QItemSelectionModel* selection = m_ui->SnapshotList->selectionModel();
    if (selection == nullptr) return;
    try {
        selection->clearSelection();
    } catch (...) {
    }
}

void DeleteSnapshotsWindow::RestoreSelectionByIds(const SnapshotRows& items, const QStringList& ids) {
    QItemSelectionModel* selectionModel = m_ui->SnapshotList->selectionModel();
    if (ids.isEmpty() || selectionModel == nullptr || !items) return;
    QSet<QString> wanted;
    wanted.reserve(ids.size());
    // Folding a key again leaves it as it is, so ids may hold raw ids or keys.
    for (const QString& id : ids) wanted.insert(IdKey(id));
    // For the listing on show, the ready-made keys are used instead of folding each id again.
    const bool shown = items == m_visible;
    // Contiguous runs of wanted rows become one range each: one selection change for all of them.
    QItemSelection selection;
    const int count = static_cast<int>(std::min<qsizetype>(items->size(), m_model->rowCount()));
    int runStart = -1;
    // The loop goes one step past the last row so that a run reaching the end is closed. With 5
    // rows and 1, 2 and 4 wanted, it yields the ranges 1-2 and 4-4, the second one at row 5.
    for (int row = 0; row <= count; ++row) {
        const bool hit =
            row < count && wanted.contains(shown ? m_visibleKeys[row] : IdKey(items->at(row).SnapshotId()));
        if (hit && runStart < 0) runStart = row;
        if (!hit && runStart >= 0) {
            selection.append(QItemSelectionRange(m_model->index(runStart), m_model->index(row - 1)));
            runStart = -1;
        }
    }
    selectionModel->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Returns the selected rows in ascending order. When ids repeat, only the first row of each id is
// returned, so the count shown and the ids sent for deletion agree.
QList<int> DeleteSnapshotsWindow::SelectedRows() const {
    QList<int> rows;
    const QItemSelectionModel* selectionModel = m_ui->SnapshotList->selectionModel();
    const qsizetype count = m_visible->size();
    if (selectionModel == nullptr || count == 0 || !selectionModel->hasSelection()) return rows;
    // Row flags from the selection's ranges (they may overlap): list order, no quadratic lookups.
    std::vector<bool> selected(static_cast<size_t>(count), false);
    for (const QItemSelectionRange& range : selectionModel->selection()) {
        // Clamped at both ends, so a range that does not fit the current listing cannot index
        // outside the flags.
        for (int row = std::max(0, range.top()); row <= range.bottom() && row < count; ++row) {
            selected[static_cast<size_t>(row)] = true;
        }
    }
    QSet<QString> seen;
    for (qsizetype row = 0; row < count; ++row) {
        if (!selected[static_cast<size_t>(row)]) continue;
        if (m_hasDuplicateIds) {
            const QString& key = m_visibleKeys[row];
            // If "AB" is selected in row 2 and "ab" in row 5, only row 2 is returned.
            if (seen.contains(key)) continue;
            seen.insert(key);
        }
        rows.append(static_cast<int>(row));
    }
    return rows;
}

QList<SnapshotListItem> DeleteSnapshotsWindow::GetSelectedSnapshots() const {
    QList<SnapshotListItem> selected;
    for (const int row : SelectedRows()) selected.append(m_visible->at(row));
    return selected;
}

void DeleteSnapshotsWindow::UpdateStatus() {
    m_ui->StatusText->setText(m_selectedCount == 0 ? kNoSelectionHint
                                                   : QString::number(m_selectedCount) + QStringLiteral(" selected"));
}

void DeleteSnapshotsWindow::UpdateButtons() {
    const bool idle = !m_busy;
    m_ui->DeleteButton->setEnabled(idle && m_selectedCount > 0);
    m_ui->SpaceCombo->setEnabled(idle);
    m_ui->FilterBox->setEnabled(idle);
    m_ui->SnapshotList->setEnabled(idle);
    m_ui->CloseButton->setEnabled(idle);
}

void DeleteSnapshotsWindow::SetBusy(bool busy) {
    // Set before the two updates, because UpdateButtons reads it.
    m_busy = busy;
    UpdateButtons();
    UpdateStatus();
}

// ---- events

void DeleteSnapshotsWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog gets a show event each time it is shown again; only the first one starts the
    // opening load.
    if (m_opened) return;
    m_opened = true;
    m_openedLoad = OnOpened();
}

QFuture<void> DeleteSnapshotsWindow::OnOpened() {
    std::exception_ptr error;
    try {
        auto load = ReloadSpacesAndSnapshotsAsync(true);
        co_await load;
    } catch (const OperationCanceledError&) {
        // A cancelled load is no failure, so it ends without a message.
        co_return;
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch handler.
        error = std::current_exception();
    }
    if (!error) co_return;
    const QPointer<DeleteSnapshotsWindow> self(this);
    QWidget* owner = GetOwnerWindow();
    if (owner == nullptr) {
        // With no owner to show the message on, the window just closes.
        close();
        co_return;
    }
    auto shown = ShowErrorAsync(owner, QStringLiteral("Failed to open"), QStringLiteral("Failed to load snapshot list."),
                                ActionUi::FullErrorText(error));
    co_await shown;
    // The window may have been destroyed while the message was open, hence the guarded pointer.
    if (self) self->close();
}

// Cancels the running load, so that a listing arriving after the close is not applied to the
// widgets.
void DeleteSnapshotsWindow::OnClosing() { m_loadGuard.Cancel(); }

// Accept and reject both end here. QDialog::closeEvent rejects a visible dialog, so a normal close
// passes through closeEvent and then this method, and the load is cancelled twice without effect.
void DeleteSnapshotsWindow::done(int result) {
    // The run's progress and summary belong to this window: it stays open until the run has ended.
    if (m_busy) return;
    OnClosing();
    QDialog::done(result);
}

void DeleteSnapshotsWindow::closeEvent(QCloseEvent* event) {
    if (m_busy) {
        event->ignore();
        return;
    }
    OnClosing();
    QDialog::closeEvent(event);
}

void DeleteSnapshotsWindow::keyPressEvent(QKeyEvent* event) {
    // Escape closes nothing here.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DeleteSnapshotsWindow::OnSpaceComboSelectionChanged() {
    // Changes made by FillSpaceBox are skipped; only a choice by the user goes on to the state and
    // the reload.
    if (m_spaceBoxUpdating || m_busy) return;
    if (m_state != nullptr && m_paths != nullptr) {
        m_state->SetSpaceName(TrimmedOrMain(m_ui->SpaceCombo->currentText()), false);
    }
    // The selection is cleared rather than carried over to the newly chosen space.
    ReloadSnapshotsAsync(true);
}

void DeleteSnapshotsWindow::OnFilterTextChanged() {
    if (m_busy) return;
    ApplyFilterPreservingSelection(false);
    // Needed because the model reset emits no selection signal: if no selected row passes the
    // filter, nothing else would refresh the text and the Delete button.
    UpdateStatus();
    UpdateButtons();
}

void DeleteSnapshotsWindow::OnSelectionChanged() {
    // Counted through SelectedRows rather than from the raw ranges, so overlapping ranges and
    // repeated ids count once.
    m_selectedCount = SelectedRows().size();
    UpdateStatus();
    UpdateButtons();
}

void DeleteSnapshotsWindow::OnCloseClick() { close(); }

QFuture<void> DeleteSnapshotsWindow::OnDeleteClick() {
    if (m_busy || !HasServices() || !m_bulkDelete) co_return;
    // The ids are copied out before the run starts, so a reload during the run cannot change what
    // gets deleted.
    QStringList ids;
    for (const SnapshotListItem& item : GetSelectedSnapshots()) ids << item.SnapshotId();
    const QPointer<DeleteSnapshotsWindow> self(this);
    WorkspaceBulkDeleteAction::Hooks hooks;
    // The hooks hold a guarded pointer instead of this: once the window is gone, the busy call
    // does nothing and the reload returns a finished future.
    hooks.SetBusy = [self](bool busy) {
        if (self) self->SetBusy(busy);
    };
    hooks.ReloadAsync = [self]() -> QFuture<void> {
        if (!self) return CompletedFuture();
        return self->ReloadSnapshotsAsync(true);
    };
    // A local reference keeps the action alive until the awaited run ends, independent of the
    // window's own member.
    const std::shared_ptr<WorkspaceBulkDeleteAction> bulkDelete = m_bulkDelete;
    auto run = bulkDelete->TryDeleteManyAsync(this, GetWorkspacePath(), GetEffectiveSpace(), ids, hooks);
    co_await run;
}

} // namespace kavel::gui
