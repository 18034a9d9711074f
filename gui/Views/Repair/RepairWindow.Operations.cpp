// The repair window: its operations. Each runs through WorkspaceRepairAction with the window busy,
// then reloads what the operation can have changed.
#include "gui/Views/Repair/RepairWindow.h"

#include <QPointer>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/WorkspaceRepairAction.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/InvariantNumbers.h"

namespace kavel::gui {

// ---- Operations ----

QFuture<void> RepairWindow::RunBusyAsync(std::function<QFuture<bool>()> operation, AfterSuccess after) {
    // The operation can outlast the window, so every step after a wait checks this pointer before
    // it touches a member.
    QPointer<RepairWindow> self(this);
    // Set before the operation starts: it disables the controls, makes the other operations return
    // early and lets closeEvent refuse to close.
    m_busy = true;
    UpdateOperationState();
    std::exception_ptr error;
    try {
        // Called inside the try, so an operation that throws before it returns a future also
        // releases the busy state below.
        auto running = operation();
        const bool succeeded = co_await running;
        // The reload runs while m_busy is still set, so nothing can be started on the old list. A
        // false result skips it.
        if (self && succeeded && after == AfterSuccess::ReloadRepairSets) {
            auto reload = ReloadRepairSets();
            co_await reload;
        } else if (self && succeeded && after == AfterSuccess::ReloadAllAndCloseIfEmpty) {
            auto reload = ReloadAll();
            co_await reload;
            if (self) {
                auto closing = CloseIfNoRepairDataRemainsAsync();
                co_await closing;
            }
        }
    } catch (...) {
        // The error is kept until the busy state has been released, then thrown on; rethrowing
        // here would leave the window disabled.
        error = std::current_exception();
    }
    if (self) {
        m_busy = false;
        UpdateOperationState();
    }
    if (error) std::rethrow_exception(error);
}

// Without an idle window, a complete selected set and an action this is a finished future and
// nothing happens. The lambda owns copies of the action, folder and row, so a later selection or
// SetContext does not redirect a running operation.
QFuture<void> RepairWindow::VerifySelectedAsync() {
    const std::optional<GuiRepairSetRow> row = GetSelectedCompleteRow();
    if (m_busy || !row || !m_action) return CompletedFuture();
    const auto action = m_action;
    const QString folder = m_workingFolder;
    return RunBusyAsync([this, action, folder, row] {
        return action->TryVerifyRepairAsync(this, folder, row->Space, row->SourceSnapshotId);
    }, AfterSuccess::ReloadRepairSets);
}

QFuture<void> RepairWindow::DryRunSelectedAsync() {
    const std::optional<GuiRepairSetRow> row = GetSelectedCompleteRow();
    if (m_busy || !row || !m_action) return CompletedFuture();
    return RunBusyAsync([this, row] { return DryRunAndReportAsync(*row); }, AfterSuccess::Nothing);
}

// The row is taken by value because this is a coroutine: its own copy must last across the waits.
QFuture<bool> RepairWindow::DryRunAndReportAsync(GuiRepairSetRow row) {
    // This copy keeps the action alive for the Seams call after the wait, even if the window has
    // let go of it.
    const auto action = m_action;
    QPointer<RepairWindow> self(this);
    auto running = action->TryDryRunAsync(this, m_workingFolder, row.Space, row.SourceSnapshotId);
    const std::optional<RepairDryRunPreview> preview = co_await running;
    // No preview means no message, and false tells RunBusyAsync not to reload.
    if (!preview || !self) co_return false;
    auto shown = ActionUi::ShowMessageAsync(
        action->Seams().Dialogs, self.data(), QStringLiteral("Repair dry run completed"),
        QStringLiteral("Missing/corrupted chunks: ") + FormatCount(preview->MissingOrCorruptedChunks) +
            QStringLiteral("\nRecoverable: ") + FormatCount(preview->RecoverableChunks) +
            QStringLiteral("\nUnrecoverable: ") + FormatCount(preview->UnrecoverableChunks),
        preview->RawOutput, MessageWindowIcon::Info);
    co_await shown;
    // A dry run changes nothing: no reload.
    co_return false;
}

QFuture<void> RepairWindow::RepairSelectedAsync() {
    const std::optional<GuiRepairSetRow> row = GetSelectedCompleteRow();
    if (m_busy || !row || !m_action) return CompletedFuture();
    const auto action = m_action;
    const QString folder = m_workingFolder;
    return RunBusyAsync([this, action, folder, row]() -> QFuture<bool> {
        auto repaired = action->TryRepairMissingChunksAsync(this, folder, row->Space, row->SourceSnapshotId);
        // RunBusyAsync wants a bool: a preview counts as success and brings a reload, an empty
        // optional does not, whatever counts the preview holds.
        return repaired.then([](const std::optional<RepairRunPreview>& preview) { return preview.has_value(); });
    }, AfterSuccess::ReloadRepairSets);
}

QFuture<void> RepairWindow::PruneCurrentSpaceDryRunAsync() {
    if (m_busy || !m_action) return CompletedFuture();
    const auto action = m_action;
    // Folder and space are copied when the operation is requested. No selected set is needed, as
    // this acts on the whole space.
    return RunBusyAsync([this, action, folder = m_workingFolder, space = m_currentSpace] {
        return action->TryPruneDryRunAsync(this, folder, space);
    }, AfterSuccess::Nothing);
}

QFuture<void> RepairWindow::PruneCurrentSpaceAsync() {
    if (m_busy || !m_action) return CompletedFuture();
    const auto action = m_action;
    return RunBusyAsync([this, action, folder = m_workingFolder, space = m_currentSpace] {
        // Whole spaces can vanish, so the space list is reloaded too and the window may close.
        return action->TryPruneWithConfirmationAsync(this, folder, space);
    }, AfterSuccess::ReloadAllAndCloseIfEmpty);
}

QFuture<void> RepairWindow::ClearCurrentSpaceDryRunAsync() {
    if (m_busy || !m_action) return CompletedFuture();
    const auto action = m_action;
    return RunBusyAsync([this, action, folder = m_workingFolder, space = m_currentSpace] {
        return action->TryClearCurrentSpaceDryRunAsync(this, folder, space);
    }, AfterSuccess::Nothing);
}

QFuture<void> RepairWindow::ClearCurrentSpaceAsync() {
    if (m_busy || !m_action) return CompletedFuture();
    const auto action = m_action;
    return RunBusyAsync([this, action, folder = m_workingFolder, space = m_currentSpace] {
        return action->TryClearCurrentSpaceWithConfirmationAsync(this, folder, space);
    }, AfterSuccess::ReloadAllAndCloseIfEmpty);
}

// Runs from RunBusyAsync after ReloadAll. It reads the spaces once more, since an empty list for
// the current space does not mean that other spaces have no sets.
QFuture<void> RepairWindow::CloseIfNoRepairDataRemainsAsync() {
    QPointer<RepairWindow> self(this);
    if (m_store != nullptr) {
        const IGuiRepairStore* store = m_store;
        const QString folder = m_workingFolder;
        auto reading = RunInBackground([store, folder] { return store->ReadSpaces(folder); });
        const GuiRepairSpaces read = co_await reading;
        // A read that failed proves nothing: the window stays with what it shows.
        if (!self || read.Status == GuiRepairReadStatus::Failed || !read.Spaces.isEmpty()) co_return;
    }
    // Held in a local shared pointer so the dialogs outlive the wait for the message.
    const std::shared_ptr<IActionDialogs> dialogs = m_action ? m_action->Seams().Dialogs : ActionSeams::Default().Dialogs;
    auto shown = ActionUi::ShowMessageAsync(
        dialogs, self.data(), QStringLiteral("No repair data"), QStringLiteral("No repair data remains."),
        QStringLiteral("All repair data has been removed.\n\nCreate repair data from a snapshot again when needed."),
        MessageWindowIcon::Info);
    co_await shown;
    if (!self) co_return;
    // m_busy is still set at this point; without this flag closeEvent would ignore the close
    // below.
    m_closingWhenEmpty = true;
    close();
}

} // namespace kavel::gui
