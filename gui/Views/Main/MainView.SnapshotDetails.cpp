// The main view's Overview tab, the details header and the snapshot-selection handlers.

#include <QItemSelectionModel>
#include <QPromise>
#include <QTextCursor>
#include <QTextDocument>

#include "gui/GuiCompositionRoot.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/InvariantNumbers.h"
#include "gui/Views/Interaction/FileListEntryView.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Interaction/NotesPresenter.h"
#include "gui/Views/Interaction/SnapshotSelectionCoordinator.h"
#include "gui/Views/Main/MainView.h"

#include "gui/Services/KavelGuiPathService.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Interaction/NotesPresenter.h"
#include "gui/Views/SnapshotList/SnapshotListModel.h"
#include "gui/Views/Widgets/FlagScope.h"
#include "ui_MainView.h"

namespace kavel::gui {

// Splits at the last space so that number and unit go to separate labels: "1.5 MB" has its space
// at 3 and gives "1.5" and "MB". Text without a space, or with its last space at either end, goes
// whole into the value label and the other two are emptied.
void MainView::SetOverviewTotalSize(const QString& text) {
    const qsizetype position = text.lastIndexOf(QLatin1Char(' '));
    if (position > 0 && position < text.size() - 1) {
        m_ui->OvTotalSizeValue->setText(text.left(position));
        m_ui->OvTotalSizeSpacer->setText(QStringLiteral(" "));
        m_ui->OvTotalSizeUnit->setText(text.mid(position + 1));
    } else {
        m_ui->OvTotalSizeValue->setText(text);
        m_ui->OvTotalSizeSpacer->clear();
        m_ui->OvTotalSizeUnit->clear();
    }
}

void MainView::ClearOverviewUi() {
    for (QLabel* label : {m_ui->DetailHeaderSpace, m_ui->DetailHeaderSeparator, m_ui->DetailHeaderDate, m_ui->OvSpace,
                          m_ui->OvSnapshotId, m_ui->OvDate, m_ui->OvVersion, m_ui->OvFiles, m_ui->OvTotalSizeValue,
                          m_ui->OvTotalSizeSpacer, m_ui->OvTotalSizeUnit}) {
        label->clear();
    }
}

// Works in two steps: the labels are filled at once from the list row, then a background read of
// the manifest store replaces version, file count and total size. Without a workspace or a primary
// row the labels are emptied instead.
QFuture<void> MainView::UpdateOverviewFromPrimaryAsync() {
    const QString workspace = KavelGuiPathService::WorkingFolderOrEmpty(m_state->WorkspacePath());
    const SnapshotListItem* primary = m_coordinator->Primary();
    if (workspace.isEmpty() || primary == nullptr) {
        ClearOverviewUi();
        return QtFuture::makeReadyFuture();
    }
    QString space = primary->Space().trimmed();
    if (space.isEmpty()) space = QStringLiteral("main");
    m_ui->DetailHeaderSpace->setText(space);
    m_ui->DetailHeaderSeparator->setText(QStringLiteral(">"));
    m_ui->DetailHeaderDate->setText(primary->CreatedLocalText());
    m_ui->OvSpace->setText(space);
    m_ui->OvSnapshotId->setText(primary->SnapshotId());
    m_ui->OvDate->setText(primary->CreatedLocalText());
    m_ui->OvVersion->setText(primary->Version());
    m_ui->OvFiles->setText(FormatCount(primary->FileCount()));
    SetOverviewTotalSize(FileListEntryView::FormatBytes(primary->TotalBytes()));

    // Copied out of the row because the primary pointer may no longer be valid when the background
    // read ends; the pair also identifies the snapshot the result belongs to.
    const std::int64_t seq = primary->Seq();
    const QString snapshotId = primary->SnapshotId();
    IGuiManifestStore* store = m_composition->Services.ManifestStore;
    // Without a store the values taken from the list row simply stay.
    if (store == nullptr) return QtFuture::makeReadyFuture();
    QPointer<MainView> self(this);
    return RunInBackground([store, workspace, seq]() -> std::optional<GuiSnapshotOverviewRow> {
               // A failed read becomes an empty result, so the future does not carry the exception
               // and the list row's values remain on screen.
               try {
                   return store->TryGetSnapshotOverview(workspace, seq);
               } catch (...) {
                   return std::nullopt;
               }
           })
        .then([self, seq, snapshotId](std::optional<GuiSnapshotOverviewRow> row) {
            if (!row || !self) return;
            // The continuation may run off the GUI thread, so the labels are touched only in a
            // call queued to the view's own thread.
            QMetaObject::invokeMethod(
                self.data(),
                [self, seq, snapshotId, row = std::move(*row)] {
                    if (!self) return;
                    // Only for the snapshot that is still the primary one.
                    const SnapshotListItem* current = self->m_coordinator->Primary();
                    // The selection can change while the read runs. Both the sequence number and
                    // the id must match, otherwise a late result would overwrite the details of
                    // another snapshot.
                    if (current == nullptr || current->Seq() != seq || current->SnapshotId() != snapshotId) return;
                    self->m_ui->OvVersion->setText(row.Version);
                    self->m_ui->OvFiles->setText(FormatCount(row.FileCount));
                    self->SetOverviewTotalSize(FileListEntryView::FormatBytes(row.TotalBytes));
                },
                Qt::QueuedConnection);
        });
}

bool MainView::IsNotesTabActive() const { return m_ui->DetailTabs->currentWidget() == m_ui->NotesTab; }

QFuture<void> MainView::UpdateNotesFromPrimaryAsync() {
    // The Notes tab keeps what it shows while hidden and catches up when it is chosen.
    if (!IsNotesTabActive()) {
        // A load started while the tab was visible is dropped, so it cannot fill the editor after
        // the tab was left.
        m_notes->CancelPending();
        return QtFuture::makeReadyFuture();
    }
    // No value means that the combo has no current entry, which the presenter can tell apart from
    // an entry with empty text; the state's space name is passed beside it.
    std::optional<QString> comboSpace;
    if (m_ui->SpaceCombo->currentIndex() >= 0) comboSpace = m_ui->SpaceCombo->currentText();
    return m_notes->UpdateFromSelectionAsync(m_state->WorkspacePath(), comboSpace, m_state->SpaceName(),
                                             m_coordinator->Primary());
}

QFuture<void> MainView::UpdateFilesFromPrimaryIfVisibleAsync() {
    return m_files->UpdateFromSelectionIfVisibleAsync(m_state->WorkspacePath(), m_coordinator->Primary());
}

void MainView::ClearFilesUi() { m_files->Clear(); }

void MainView::ClearNotesUi() { m_notes->ClearNow(); }

int MainView::GetIndexOfItem(const SnapshotListItem* item) const { return m_model->IndexOf(item); }

int MainView::PrimaryIndex() const { return GetIndexOfItem(m_coordinator->Primary()); }

// The three updates start independently and their futures are not awaited, so they may finish in
// any order.
void MainView::StartDetailUpdates() {
    UpdateOverviewFromPrimaryAsync();
    UpdateNotesFromPrimaryAsync();
    UpdateFilesFromPrimaryIfVisibleAsync();
}

void MainView::JumpToSnapshotIndex(int index) {
    // The index is checked against both the view's rows and the model, because the two are
    // replaced in separate steps and can differ in length for a moment.
    if (index < 0 || index >= m_rows->size() || index >= m_model->rowCount()) return;
    QItemSelectionModel* selection = m_ui->SnapshotList->selectionModel();
    if (selection == nullptr) return;
    {
        // setCurrentIndex raises selectionChanged at once. With the guard set,
        // OnSnapshotSelectionChanged returns early, so the roles are updated here and the details
        // are loaded once, after the guard's scope ends.
        FlagScope guard(m_snapshotSelectionGuard);
        const QModelIndex row = m_model->index(index);
        selection->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect);
        m_coordinator->UpdatePrimarySecondary(selection);
        m_coordinator->UpdateItemClasses([this](const SnapshotListItem* item) { return GetIndexOfItem(item); });
        m_ui->SnapshotList->scrollTo(row);
    }
    StartDetailUpdates();
}

// Handles selections made by the user; those made by JumpToSnapshotIndex or a clearing of the view
// are skipped through the guard.
void MainView::OnSnapshotSelectionChanged(const QItemSelection& selected) {
    if (m_snapshotSelectionGuard) return;
    QItemSelectionModel* selection = m_ui->SnapshotList->selectionModel();
    if (selection == nullptr) return;
    {
        // The coordinator may itself change the selection to keep at most two rows, and without
        // the guard that would enter this handler again.
        FlagScope guard(m_snapshotSelectionGuard);
        m_coordinator->EnforceMax2AndUpdate(selection, selected,
                                            [this](const SnapshotListItem* item) { return GetIndexOfItem(item); });
    }
    StartDetailUpdates();
}

void MainView::OnSpaceSelectionChanged() {
    // Clearing the combo under the guard must not be taken as a choice of space. An index below 0
    // or a blank text is no choice either.
    if (m_spaceSelectionGuard) return;
    if (m_ui->SpaceCombo->currentIndex() < 0) return;
    const QString space = m_ui->SpaceCombo->currentText();
    if (space.trimmed().isEmpty()) return;
    // The lists are not reloaded here: a change of the state comes back through OnStateChanged,
    // which starts the reload.
    m_state->SetSpaceName(space, true);
}

// Both updates check whether their tab is visible, so this also loads what was put off while a tab
// was hidden.
void MainView::OnDetailTabsSelectionChanged() {
    UpdateFilesFromPrimaryIfVisibleAsync();
    UpdateNotesFromPrimaryAsync();
}

} // namespace kavel::gui
