// The compare target of the text diff window (the right card: the working copy, or the item as it
// is in any snapshot of any space) and the context menus of the two side cards.
//
// A snapshot target is extracted with kavel extract into a fresh per-user "comparecache" folder on
// the window's runner, which runs one command at a time. Picks made while an extraction runs are
// not refused: the newest one is remembered and extracted when the running one ends, and only the
// newest finished pick is shown. The previous folder goes before each extraction, on a switch back
// to the workspace and when the window closes (an extraction still running then is cancelled and
// its folder removed once it has ended).
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QMenu>

#include "core/Common/Posix/Posix.h"
#include "gui/Actions/WorkspaceExtractActions.h"
#include "gui/Actions/WorkspaceRestoreAction.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Compare/ComparePathRules.h"
#include "gui/Views/Compare/CompareSideMenus.h"
#include "gui/Views/Compare/CompareTargetUiHelper.h"
#include "gui/Views/Compare/SnapshotMaterializeHelper.h"
#include "gui/Views/Compare/SnapshotPickerUiHelper.h"
#include "gui/Views/Compare/SnapshotSelectorText.h"
#include "gui/Views/TextDiff/TextDiffWindow.h"
#include "gui/Views/Widgets/FlagScope.h"
#include "ui_TextDiffWindow.h"

namespace kavel::gui {

namespace {

constexpr int kCompareTargetBufferedItems = 10000;
// RunSnapshotTargetAsync passes this to TruncateMiddle: a 10,000-character output is shown as its
// first 4,000 and last 4,000 characters around a five-character marker, 8,005 in all.
constexpr int kErrorOutputCharacters = 8000;

} // namespace

// ---- Side rules ----

const TextDiffSide* TextDiffWindow::GetPreferredRightSnapshotSide() const {
    // The result is never null and points into m_openingRequest, so it stays valid as long as the
    // window. Without a snapshot on the right, the left side's space and snapshot id serve as the
    // picker's preference.
    return m_openingRequest.Right.IsSnapshotSide() ? &m_openingRequest.Right : &m_openingRequest.Left;
}

std::optional<TextDiffSide> TextDiffWindow::GetCurrentLeftSide() const { return m_requestInForce.Left; }

// Follows the combo first, because m_requestInForce lags behind it: after a switch from the
// workspace to a snapshot the index is 1 while the extraction still runs and the request in force
// still holds the workspace side. In that gap the opening right side is returned, which
// CanOperateOnSide turns down unless it is a snapshot.
std::optional<TextDiffSide> TextDiffWindow::GetCurrentRightSide() const {
    if (m_ui->CompareTargetCombo->currentIndex() <= 0) return m_workspaceSide;
    if (m_requestInForce.Right.IsSnapshotSide()) return m_requestInForce.Right;
    return m_openingRequest.Right;
}

// The constructor's m_relativePath wins; otherwise the first side that has a path value is used,
// even if it normalizes to an empty string. An empty result means there is no path to act on, and
// CanOperateOnSide then answers false.
QString TextDiffWindow::GetActionRelativePath() const {
    if (!m_relativePath.trimmed().isEmpty()) return m_relativePath;
    for (const std::optional<QString>& candidate :
         {m_requestInForce.Left.RelativePath, m_requestInForce.Right.RelativePath, m_workspaceSide.RelativePath}) {
        if (candidate) return SnapshotMaterializeHelper::NormalizeRelPathForCli(*candidate);
    }
    return QString();
}

bool TextDiffWindow::CanOperateOnSide(const std::optional<TextDiffSide>& side) const {
    return side && side->IsSnapshotSide() && !m_workspaceRoot.trimmed().isEmpty() &&
           !GetActionRelativePath().trimmed().isEmpty();
}

// ---- Target switch ----

void TextDiffWindow::InitCompareTargetUi() {
    // Setting the index below emits currentIndexChanged; with the guard up the handler returns at
    // once, so no switch or load starts while the window is still being set up.
    FlagScope guard(m_targetGuard);
    const bool enabled = !m_workspaceRoot.trimmed().isEmpty();
    m_ui->CompareTargetCombo->setEnabled(enabled);
    if (enabled && m_requestInForce.RightIsSnapshot && m_openingRequest.Right.IsSnapshotSide()) {
        m_ui->CompareTargetCombo->setCurrentIndex(1);
        CompareTargetUiHelper::SetDropdownsToSnapshotEnabled(m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
        QPointer<TextDiffWindow> self(this);
        PopulateSpacesAsync().then(this, [self] {
            if (self) self->PopulateSnapshotsForSelectedSpaceAsync();
        });
        return;
    }
    m_ui->CompareTargetCombo->setCurrentIndex(0);
    CompareTargetUiHelper::SetDropdownsToWorkspace(m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
}

void TextDiffWindow::CompareTargetCombo_SelectionChanged(int index) {
    if (m_targetGuard) return;
    if (index <= 0) {
        SwitchCompareTargetToWorkspaceAsync();
    } else {
        SwitchCompareTargetToSnapshotAsync();
    }
}

void TextDiffWindow::TargetSpaceCombo_SelectionChanged(int) {
    if (m_targetGuard) return;
    QPointer<TextDiffWindow> self(this);
    // Snapshot ids belong to a space, so the list is refilled before the selection is read;
    // applying at once would pair the new space with a snapshot of the old one.
    PopulateSnapshotsForSelectedSpaceAsync().then(this, [self] {
        if (self) self->ApplySnapshotTargetFromUiAsync();
    });
}

void TextDiffWindow::TargetSnapshotCombo_SelectionChanged(int) {
    if (m_targetGuard) return;
    ApplySnapshotTargetFromUiAsync();
}

QFuture<void> TextDiffWindow::PopulateSpacesAsync() {
    QPointer<TextDiffWindow> self(this);
    auto filling = SnapshotPickerUiHelper::PopulateSpacesAsync(
        m_workspaceRoot, m_ui->TargetSpaceCombo, GetPreferredRightSnapshotSide()->Space, true, nullptr,
        [self](bool on) {
            if (self) self->SetTargetGuard(on);
        });
    co_await filling;
}

QFuture<void> TextDiffWindow::PopulateSnapshotsForSelectedSpaceAsync() {
    QPointer<TextDiffWindow> self(this);
    auto filling = SnapshotPickerUiHelper::PopulateSnapshotsForSelectedSpaceAsync(
        m_workspaceRoot, m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo, GetPreferredRightSnapshotSide()->SnapshotId,
        false, nullptr, [self](bool on) {
            if (self) self->SetTargetGuard(on);
        });
    co_await filling;
}

QFuture<void> TextDiffWindow::SwitchCompareTargetToSnapshotAsync() {
    // Without a root there is nothing to extract from: the combo goes back to the workspace entry,
    // under the guard so that this correction does not start a workspace switch of its own.
    if (m_workspaceRoot.trimmed().isEmpty()) {
        FlagScope guard(m_targetGuard);
        m_ui->CompareTargetCombo->setCurrentIndex(0);
        CompareTargetUiHelper::SetDropdownsToWorkspace(m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
        co_return;
    }
    {
        // The guard has its own block, which ends before the first co_await; otherwise it would
        // stay raised for the whole wait and swallow the user's picks.
        FlagScope guard(m_targetGuard);
        CompareTargetUiHelper::SetDropdownsToSnapshotEnabled(m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
    }
    QPointer<TextDiffWindow> self(this);
    auto spaces = PopulateSpacesAsync();
    co_await spaces;
    if (!self) co_return;
    auto snapshots = PopulateSnapshotsForSelectedSpaceAsync();
    co_await snapshots;
    if (!self) co_return;
    auto applying = ApplySnapshotTargetFromUiAsync();
    co_await applying;
}

QFuture<void> TextDiffWindow::ApplySnapshotTargetFromUiAsync() {
    if (m_workspaceRoot.trimmed().isEmpty() || IsClosed()) co_return;
    const std::optional<QString> space = SnapshotPickerUiHelper::SelectedText(m_ui->TargetSpaceCombo);
    const std::optional<QString> snapshot = SnapshotPickerUiHelper::SelectedText(m_ui->TargetSnapshotCombo);
    if (!space || !snapshot) co_return;
    // Only the newest pick is kept: with A extracting, picking B and then C leaves C in
    // m_pendingTarget, and B is never extracted.
    if (m_extractionRunning) {
        m_pendingTarget = std::pair{*space, *snapshot};
        co_return;
    }
    auto running = RunSnapshotTargetAsync(*space, *snapshot);
    co_await running;
}

// One pass of the loop handles one pick: remove the old folder, extract into a new one, then
// either open the result or, if overtaken, remove the folder and go round again with the pending
// pick. Space and snapshot are taken by value because they must live across the waits and are
// overwritten for the next pass. m_extractionRunning stays true through all passes, and a
// co_return with the window still alive comes only after it is lowered.
QFuture<void> TextDiffWindow::RunSnapshotTargetAsync(QString space, QString snapshot) {
    QPointer<TextDiffWindow> self(this);
    // The runner outlives a window closed while it runs: the run ends (cancelled) before it goes.
    const std::shared_ptr<ICommandService> commands = m_composition.Commands;
    m_extractionRunning = true;
    while (true) {
        auto cleaning = CleanupCompareTargetTempAsync();
        co_await cleaning;
        if (!self) co_return;
        const QString folder = SnapshotMaterializeHelper::CreateLocalAppDataCacheRoot(QStringLiteral("comparecache"));
        // Recorded before the folder exists, so that a close or a switch during the extraction can
        // already remove it.
        m_compareTargetFolder = folder;
        try {
            auto making = RunInBackground([folder] { QDir().mkpath(folder); });
            co_await making;
        } catch (...) {
            // no worker thread: the extraction is refused as well and says so
        }
        const QString subPath = SnapshotMaterializeHelper::RelPathToOsSubPath(m_relativePath);
        const QString targetFile = subPath.isEmpty() ? folder : folder + QLatin1Char('/') + subPath;
        bool exists = false;
        // A pick made meanwhile waits for this run, as one made while it runs does.
        if (self && !IsClosed() && m_ui->CompareTargetCombo->currentIndex() > 0) {
            const QStringList args = SnapshotMaterializeHelper::BuildExtractArgList(
                space, folder, SnapshotSelectorText::NormalizeForCli(snapshot), m_relativePath, false, false);
            // Kept as a member so that CleanupCompareTargetTempAsync can cancel it on close. A
            // switch to the workspace does not cancel it: the run finishes and its result is
            // dropped as overtaken.
            m_extractionCancellation = std::make_shared<CancellationSource>();
            auto running = SnapshotMaterializeHelper::RunCollectingAsync(commands, m_workspaceRoot, args,
                                                                         kCompareTargetBufferedItems,
                                                                         m_extractionCancellation->Token());
            const CollectedRunResult result = co_await running;
            // An overtaken run reports neither its error nor its file, since something else has
            // been asked for by then.
            if (self && !IsTargetRunOvertaken()) {
                // After the message exists stays false, and unless the run was overtaken meanwhile
                // the target is still opened, so the card names the chosen snapshot without the
                // extracted note.
                if (result.ExitCode != 0) {
                    auto shown = ShowSimpleErrorAsync(
                        QStringLiteral("Compare Text"),
                        !result.NotRun.isEmpty()
                            ? result.NotRun + QStringLiteral(" The compare target was not extracted.")
                            : QStringLiteral("Failed to extract compare target snapshot (%1).\n\n")
                                      .arg(result.Signal ? QStringLiteral("signal %1").arg(*result.Signal)
                                                         : QStringLiteral("exit=%1").arg(result.ExitCode)) +
                                  TruncateMiddle(result.Output, kErrorOutputCharacters));
                    co_await shown;
                } else {
                    // Lstat does not follow links, so an extracted symbolic link counts as present
                    // even when what it points to is not.
                    auto probing =
                        RunInBackground([targetFile] { return posix::Lstat(targetFile.toStdString()).has_value(); });
                    exists = co_await probing;
                }
            }
        }
        if (!self || IsTargetRunOvertaken()) {
            // Closed, switched back to the workspace or picked again meanwhile: this run's folder goes
            // (kavel may have made it again after a switch removed it) and nothing of it is shown.
            auto removing = SnapshotMaterializeHelper::DeleteDirectoryInBackground(folder);
            co_await removing;
            if (!self) co_return;
            if (m_compareTargetFolder == folder) m_compareTargetFolder.clear();
            // With a pick waiting and the combo still on a snapshot, the next pass starts while
            // m_extractionRunning is still true, so a pick made during that pass queues as well.
            if (m_pendingTarget && !IsClosed() && m_ui->CompareTargetCombo->currentIndex() > 0) {
                std::tie(space, snapshot) = *m_pendingTarget;
                m_pendingTarget.reset();
                continue;
            }
            m_extractionRunning = false;
            m_pendingTarget.reset();
            co_return;
        }
        // Set again because a switch to the workspace and straight back may have emptied it while
        // this run went on; a later cleanup finds the folder only through this member.
        m_compareTargetFolder = folder;
        // Lowered before the load, so that a pick made while the file loads starts a run at once;
        // LoadAsync then drops the older load by its generation.
        m_extractionRunning = false;
        auto opening = OpenSnapshotTargetAsync(space, snapshot, targetFile, exists);
        co_await opening;
        co_return;
    }
}

QFuture<void> TextDiffWindow::OpenSnapshotTargetAsync(QString space, QString snapshot, QString filePath, bool exists) {
    TextDiffSide right;
    right.FilePath = filePath;
    for (const std::optional<QString>& candidate :
         {m_openingRequest.Left.RelativePath, m_workspaceSide.RelativePath, m_openingRequest.Right.RelativePath}) {
        if (candidate) {
            right.RelativePath = candidate;
            break;
        }
    }
    right.Space = space;
    right.SnapshotId = SnapshotSelectorText::NormalizeForDisplay(snapshot);
    right.IsExtracted = exists;
    auto loading = ShowRightSideAndLoadAsync(right, true);
    co_await loading;
}

// Common end of both switches: the left side comes from the opening request, only the right one
// changes. m_requestInForce must be set before ApplyRequestToUi, which applies sizes measured
// later only while the two are equal, and m_rightFilePath before LoadAsync, which reads it.
QFuture<void> TextDiffWindow::ShowRightSideAndLoadAsync(TextDiffSide right, bool rightIsSnapshot) {
    TextDiffRequest request;
    request.WorkspaceRoot = m_workspaceRoot;
    request.Left = m_openingRequest.Left;
    request.Right = right;
    request.WorkspaceSide = m_workspaceSide;
    request.RightIsSnapshot = rightIsSnapshot;
    m_requestInForce = request;
    m_rightFilePath = right.FilePath;
    ApplyRequestToUi(m_requestInForce);
    m_ui->StatusText->setText(QStringLiteral("Loading\u2026"));
    m_ui->StatusText->setVisible(true);
    m_ui->StatsBadgesPanel->setVisible(false);
    auto loading = LoadAsync();
    co_await loading;
}

QFuture<void> TextDiffWindow::SwitchCompareTargetToWorkspaceAsync() {
    {
        FlagScope guard(m_targetGuard);
        CompareTargetUiHelper::SetDropdownsToWorkspace(m_ui->TargetSpaceCombo, m_ui->TargetSnapshotCombo);
    }
    m_pendingTarget.reset();
    QPointer<TextDiffWindow> self(this);
    // The snapshot's folder is gone before the working copy is shown.
    auto cleaning = CleanupCompareTargetTempAsync();
    co_await cleaning;
    // Closed, or a snapshot picked again, meanwhile: that pick's own load shows what is wanted.
    if (!self || IsClosed() || m_ui->CompareTargetCombo->currentIndex() > 0) co_return;
    auto loading = ShowRightSideAndLoadAsync(m_workspaceSide, false);
    co_await loading;
}

// A pick of the very same snapshot made during the run also counts, and is then extracted again.
bool TextDiffWindow::IsTargetRunOvertaken() const {
    return IsClosed() || m_ui->CompareTargetCombo->currentIndex() <= 0 || m_pendingTarget.has_value();
}

// The path is copied and the member emptied first, so a second call during the deletion has
// nothing left to delete. Only a closed window cancels the extraction; with no folder recorded a
// finished future is returned.
QFuture<void> TextDiffWindow::CleanupCompareTargetTempAsync() {
    const QString folder = m_compareTargetFolder;
    m_compareTargetFolder.clear();
    if (IsClosed() && m_extractionCancellation) m_extractionCancellation->Cancel();
    if (folder.trimmed().isEmpty()) return CompletedFuture();
    return SnapshotMaterializeHelper::DeleteDirectoryInBackground(folder);
}

// ---- Side menus ----

void TextDiffWindow::SetupSideContextMenus() {
    std::tie(m_leftMenu, m_rightMenu) =
        CompareSideMenus::Create(this, m_ui->SnapshotPanelCard, m_ui->TargetPanelCard, [this](bool isLeft, bool restore) {
            if (restore) RestoreSideToWorkspaceAsync(isLeft);
            else ExtractSideAsync(isLeft);
        });
    // In the constructor the workspace root is still empty at this point, so both menus start
    // disabled until ApplyRequestToUi updates them.
    UpdateSideContextMenus();
}

void TextDiffWindow::UpdateSideContextMenus() {
    if (!m_leftMenu || !m_rightMenu) return;
    CompareSideMenus::SetEnabled(m_leftMenu, CanOperateOnSide(GetCurrentLeftSide()));
    CompareSideMenus::SetEnabled(m_rightMenu, CanOperateOnSide(GetCurrentRightSide()));
}

// Checks the side again, since the menu state dates from the last update and the combo may have
// moved since. The window closes only after a restore that reports success, and only if it still
// exists after the wait.
QFuture<void> TextDiffWindow::RestoreSideToWorkspaceAsync(bool isLeft) {
    const std::optional<TextDiffSide> side = isLeft ? GetCurrentLeftSide() : GetCurrentRightSide();
    if (!CanOperateOnSide(side)) co_return;
    QPointer<TextDiffWindow> self(this);
    auto restoring = m_composition.WorkspaceRestorePath->TryRestorePathsAsync(
        this, m_workspaceRoot, side->Space.value_or(QString()),
        {WorkspaceRestorePathAction::RestorePath{GetActionRelativePath(), false}}, side->SnapshotId.value_or(QString()));
    const bool restored = co_await restoring;
    if (restored && self) self->close();
}

QFuture<void> TextDiffWindow::ExtractSideAsync(bool isLeft) {
    const std::optional<TextDiffSide> side = isLeft ? GetCurrentLeftSide() : GetCurrentRightSide();
    if (!CanOperateOnSide(side)) co_return;
    auto extracting = m_composition.WorkspaceOpenExtracted->TryExtractAndOpenAsync(
        this, m_workspaceRoot, side->Space.value_or(QString()), side->SnapshotId.value_or(QString()),
        GetActionRelativePath(), false);
    co_await extracting;
}

} // namespace kavel::gui
