/*
 * Carries out the workspace and snapshot commands of the GUI by joining the user's selection to
 * the actions and windows that do the work. A command first copies the folder, space and snapshot
 * ids it needs from the application state and the host, then starts its action or window, usually
 * through the host's exclusive runner. Action results come back through a shared flag, and on
 * success the host is asked to refresh what the command changed. Inputs are read before the first
 * await because the selection can change while a command is suspended.
 */
#include "gui/Views/Interaction/WorkspaceCommandsController.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <algorithm>

#include "gui/Actions/ActionUi.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/GuiRepairStore.h"
#include "gui/Services/KavelGuiPathService.h"

namespace kavel::gui {

// The state and the window opener are required. Dialogs, picker and shell are filled in one by
// one, so a caller can replace just one of them. A null repair store is accepted, and
// OnMenuWorkspaceRepairAsync allows for it. Of the host callbacks, SelectedSpaceItem and the three
// snapshot getters may be unset; the others are called without a test.
WorkspaceCommandsController::WorkspaceCommandsController(WorkspaceCommandsHost host, AppStateService* state,
                                                         WorkspaceCommandsActions actions,
                                                         IGuiRepairStore* repairStore,
                                                         std::shared_ptr<IWorkspaceWindowOpener> windows,
                                                         ActionSeams seams)
    : m_host(std::move(host)), m_state(state), m_actions(std::move(actions)), m_repairStore(repairStore),
      m_windows(std::move(windows)), m_seams(std::move(seams)) {
    if (m_state == nullptr) throw ArgumentNullError("state");
    if (!m_windows) throw ArgumentNullError("windows");
    const ActionSeams defaults = ActionSeams::Default();
    if (!m_seams.Dialogs) m_seams.Dialogs = defaults.Dialogs;
    if (!m_seams.Picker) m_seams.Picker = defaults.Picker;
    if (!m_seams.Shell) m_seams.Shell = defaults.Shell;
}

// Read anew from the state on each call, so commands keep the result in a local instead of calling
// again after an await. An empty result stands for no working folder.
QString WorkspaceCommandsController::WorkingFolder() const {
    return KavelGuiPathService::WorkingFolderOrEmpty(m_state->WorkspacePath());
}

// The item selected in the host wins over the state's space name, even when its text is empty. The
// state is used only if the callback is unset or returns no value. The result is not normalized
// here.
QString WorkspaceCommandsController::SelectedSpace() const {
    if (m_host.SelectedSpaceItem) {
        if (std::optional<QString> item = m_host.SelectedSpaceItem()) return *item;
    }
    return m_state->SpaceName();
}

// Gives a blank name the default space: "  " becomes "main", while " dev " becomes "dev".
QString WorkspaceCommandsController::NormalizeSpace(const QString& space) {
    const QString trimmed = space.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
}

// Returns a null string both when the host has no such callback and when no primary snapshot
// exists, so callers cannot tell the two apart.
QString WorkspaceCommandsController::PrimaryId() const {
    if (!m_host.PrimarySnapshot) return QString();
    const std::optional<SnapshotListItem> primary = m_host.PrimarySnapshot();
    return primary ? primary->SnapshotId() : QString();
}

bool WorkspaceCommandsController::WorkspaceLooksInitialized(const QString& folder) {
    return ActionUi::WorkspaceLooksInitialized(folder);
}

// The empty test comes first, so a missing working folder counts as not initialized without any
// look at the disk.
bool WorkspaceCommandsController::IsInitializedFolder(const QString& folder) const {
    return !folder.isEmpty() && WorkspaceLooksInitialized(folder);
}

// The arguments are taken by value because this is a coroutine: they must outlive the caller's
// temporaries while the dialog is open. The QPointer turns null if the owner window is destroyed
// meanwhile.
QFuture<void> WorkspaceCommandsController::ShowMessageAsync(QPointer<QWidget> owner, QString title, QString message,
                                                            QString details, MessageWindowIcon icon) {
    auto pending1 = ActionUi::ShowMessageAsync(m_seams.Dialogs, owner, title, message, details, icon);
    co_await pending1;
}

// Not a coroutine itself: it passes on the future of ShowMessageAsync, which holds its own copies
// of the texts. The details depend on whether there is a folder to name.
QFuture<void> WorkspaceCommandsController::ShowNotInitializedAsync(QPointer<QWidget> owner, QString folder) {
    return ShowMessageAsync(owner, QStringLiteral("Not initialized"),
                            QStringLiteral("This folder is not a Kavel workspace.\nNo '.kavel' was found."),
                            folder.isEmpty() ? QStringLiteral("Select a working folder first.")
                                             : QStringLiteral("Working folder:\n") + folder +
                                                   QStringLiteral("\n\nRun Workspace -> Initialize first."),
                            MessageWindowIcon::Warning);
}

// Hands the window to the host's exclusive runner with false as the second argument, where the
// action commands pass true. Callers await the runner's future, not the window's own.
QFuture<void> WorkspaceCommandsController::HoldWhileOpenAsync(std::function<QFuture<void>()> open) {
    return m_host.RunExclusiveAsync(std::move(open), false);
}

namespace {

// Awaits work and keeps its result in *result; a lambda-free coroutine, so nothing it needs lives
// in a closure that may be gone when it resumes.
QFuture<void> StoreResult(std::shared_ptr<bool> result, QFuture<bool> work) { *result = co_await work; }

// Turns a future with a result into the QFuture<void> the exclusive runner expects, for actions
// whose result the command does not use. Like StoreResult it takes the future by value, so it
// lives in this coroutine's frame and not in the calling lambda.
template <typename T>
QFuture<void> Discard(QFuture<T> work) {
    co_await work;
}

} // namespace

// ---- operations that call one action

QFuture<bool> WorkspaceCommandsController::OnWorkspaceOpenAsync() {
    // Runs outside the exclusive runner and returns the action's own future, so the caller
    // receives the bool and decides what follows.
    return m_actions.Open->TryOpenAsync(m_host.HostControl, WorkingFolder());
}

// The folder is fixed before the run starts, so the run works on the one that was current when the
// command was given.
QFuture<void> WorkspaceCommandsController::OnMenuWorkspaceInitializeAsync() {
    const QString folder = WorkingFolder();
    auto ok = std::make_shared<bool>(false);
    auto pending2 = m_host.RunExclusiveAsync(
        [this, folder, ok] { return InitializeAndRefreshAsync(folder, ok); }, true);
    // The refresh is part of the exclusive run here.
    co_await pending2;
}

// A member coroutine with value parameters, so the lambda that starts it may be gone when it
// resumes.
QFuture<void> WorkspaceCommandsController::InitializeAndRefreshAsync(QString folder, std::shared_ptr<bool> ok) {
    auto pending3 = m_actions.Init->TryInitializeAsync(m_host.HostControl, folder);
    *ok = co_await pending3;
    // Without success neither the folder text nor the lists are touched.
    if (!*ok) co_return;
    m_host.UpdateWorkingFolderText();
    auto pending4 = m_host.ReloadAllAsync(true);
    co_await pending4;
}

// Shared by the normal and the full-scan save, which differ only in fullScan.
QFuture<void> WorkspaceCommandsController::SaveAsync(bool fullScan) {
    const QString folder = WorkingFolder();
    const QString space = SelectedSpace();
    // Shared ownership lets the StoreResult coroutine write the flag while this one is suspended.
    // It starts as false, so if the runner ends without calling the lambda, nothing is reloaded.
    auto ok = std::make_shared<bool>(false);
    auto pending5 = m_host.RunExclusiveAsync(
        [=, this] { return StoreResult(ok, m_actions.Save->TrySaveAsync(m_host.HostControl, folder, space, fullScan)); },
        true);
    co_await pending5;
    // The reload starts only after the exclusive run has ended, unlike the one after initializing.
    if (*ok) {
        auto pending6 = m_host.ReloadSnapshotsAsync(true);
        co_await pending6;
    }
}

QFuture<void> WorkspaceCommandsController::OnMenuWorkspaceSaveAsync() { return SaveAsync(false); }
QFuture<void> WorkspaceCommandsController::OnMenuWorkspaceSaveFullAsync() { return SaveAsync(true); }

// The folder and space come from the caller instead of the current selection, so the save goes to
// what the caller was showing even if the selection has moved on. Both are normalized first: a
// blank space is saved as "main".
QFuture<void> WorkspaceCommandsController::OnFilesScopedSaveAsync(QString workingFolder, QString space,
                                                                  QString baseSnapshotId,
                                                                  QList<WorkspaceSaveAction::ScopedPath> items,
                                                                  bool fullScan) {
    const QString folder = KavelGuiPathService::WorkingFolderOrEmpty(workingFolder);
    const QString normalized = NormalizeSpace(space);
    auto ok = std::make_shared<bool>(false);
    auto pending7 = m_host.RunExclusiveAsync(
        [=, this] {
            return StoreResult(ok, m_actions.Save->TrySaveScopedAsync(m_host.HostControl, folder, normalized,
                                                                      baseSnapshotId, items, fullScan));
        },
        true);
    co_await pending7;
    if (*ok) {
        auto pending8 = m_host.ReloadSnapshotsAsync(true);
        co_await pending8;
    }
}

// The id may be empty when no primary snapshot exists; it goes to the action as it is. The result
// is dropped, and no reload follows.
QFuture<void> WorkspaceCommandsController::OnMenuWorkspaceExtractAsync() {
    const QString folder = WorkingFolder();
    const QString space = SelectedSpace();
    const QString id = PrimaryId();
    auto pending9 = m_host.RunExclusiveAsync(
        [=, this] { return Discard(m_actions.Extract->TryExtractAsync(m_host.HostControl, folder, space, id)); }, true);
    co_await pending9;
}

// Follows the same path as extract: inputs are fixed first, the action runs exclusively and its
// result is not used.
QFuture<void> WorkspaceCommandsController::OnMenuWorkspaceVerifyAsync() {
    const QString folder = WorkingFolder();
    const QString space = SelectedSpace();
    const QString id = PrimaryId();
    auto pending10 = m_host.RunExclusiveAsync(
        [=, this] { return Discard(m_actions.Verify->TryVerifyAsync(m_host.HostControl, folder, space, id)); }, true);
    co_await pending10;
}

// The snapshot list is not reloaded afterwards, in contrast to save and delete.
QFuture<void> WorkspaceCommandsController::OnSnapshotRestoreAsync() {
    const QString folder = WorkingFolder();
    const QString space = SelectedSpace();
    const QString id = PrimaryId();
    auto pending11 = m_host.RunExclusiveAsync(
        [=, this] { return Discard(m_actions.Restore->TryRestoreAsync(m_host.HostControl, folder, space, id)); }, true);
    co_await pending11;
}

// The id is copied before the run, so a selection change during the action cannot redirect the
// delete to another snapshot. The list is reloaded only after a successful delete.
QFuture<void> WorkspaceCommandsController::OnSnapshotDeleteAsync() {
    const QString folder = WorkingFolder();
    const QString space = SelectedSpace();
    const QString id = PrimaryId();
    auto ok = std::make_shared<bool>(false);
    auto pending12 = m_host.RunExclusiveAsync(
        [=, this] { return StoreResult(ok, m_actions.Delete->TryDeleteAsync(m_host.HostControl, folder, space, id)); },
        true);
    co_await pending12;
    if (*ok) {
        auto pending13 = m_host.ReloadSnapshotsAsync(true);
        co_await pending13;
    }
}

// A space given by the caller wins; a blank one falls back to the selected space, and if that is
// blank too, to "main". The estimate's result is dropped, so nothing is refreshed.
QFuture<void> WorkspaceCommandsController::OnSnapshotRepairEstimateAsync(QString snapshotId, QString space) {
    const QString folder = WorkingFolder();
    const QString effective = NormalizeSpace(space.trimmed().isEmpty() ? SelectedSpace() : space);
    auto pending14 = m_host.RunExclusiveAsync(
        [=, this] {
            return Discard(
                m_actions.Repair->TryEstimateWithConfirmationAsync(m_host.HostControl, folder, effective, snapshotId));
        },
        true);
    co_await pending14;
}

// Chooses the space as the estimate does, but keeps the result because success has a follow-up.
QFuture<void> WorkspaceCommandsController::OnSnapshotRepairPrepareAsync(QString snapshotId, QString space) {
    const QString folder = WorkingFolder();
    const QString effective = NormalizeSpace(space.trimmed().isEmpty() ? SelectedSpace() : space);
    auto ok = std::make_shared<bool>(false);
    auto pending15 = m_host.RunExclusiveAsync(
        [=, this] {
            return StoreResult(ok, m_actions.Repair->TryPrepareWithConfirmationAsync(m_host.HostControl, folder,
                                                                                    effective, snapshotId));
        },
        true);
    co_await pending15;
    // Success updates only the working folder text; the snapshot list is left as it is.
    if (*ok) m_host.UpdateWorkingFolderText();
}

// The two roles are not interchangeable: the primary's id goes first to the action and the
// secondary's second, as the message below tells the user.
QFuture<void> WorkspaceCommandsController::OnSnapshotAutonoteAsync(QString writeMode, QString format) {
    const QString folder = WorkingFolder();
    const QString space = SelectedSpace();
    const std::optional<SnapshotListItem> primary = m_host.PrimarySnapshot ? m_host.PrimarySnapshot() : std::nullopt;
    const std::optional<SnapshotListItem> secondary =
        m_host.SecondarySnapshot ? m_host.SecondarySnapshot() : std::nullopt;
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    // Both roles are needed. With a single snapshot selected there is no secondary, so the command
    // ends here with the hint.
    if (!primary || !secondary) {
        auto pending16 = ShowMessageAsync(owner, QStringLiteral("AutoNote"), QStringLiteral("Select two snapshots first."),
                                  QStringLiteral("Primary receives the note. Secondary is used as the comparison source."),
                                  MessageWindowIcon::Warning);
        co_await pending16;
        co_return;
    }
    // From here on only the ids are used, so a later change of selection does not affect the
    // running action.
    const QString primaryId = primary->SnapshotId();
    const QString secondaryId = secondary->SnapshotId();
    auto ok = std::make_shared<bool>(false);
    auto pending17 = m_host.RunExclusiveAsync(
        [=, this] {
            return StoreResult(ok, m_actions.Autonote->TryAutonoteAsync(m_host.HostControl, folder, space, primaryId,
                                                                       secondaryId, writeMode, format));
        },
        true);
    co_await pending17;
    // Only the notes are refreshed, since the set of snapshots stays the same.
    if (*ok) {
        auto refresh = m_host.UpdateNotesFromPrimaryAsync();
        co_await refresh;
    }
}

// ---- scoped save from pickers

bool WorkspaceCommandsController::TryConvertToWorkspaceRelativePaths(const QString& root, const QStringList& paths,
                                                                     QStringList& relative, QString& error) {
    // Both outputs are reset first, so nothing from an earlier call remains. When false is
    // returned, relative may still hold the paths accepted so far, so callers must go by the
    // return value.
    relative.clear();
    error = QString(QLatin1String(""));
    // Root and picked paths get the same treatment, so they can be compared as text: "/w/a/../b"
    // becomes "/w/b". Symbolic links are not resolved.
    const QString full = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    QString prefix = full;
    while (prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
    // Exactly one slash ends the prefix, so root "/work" does not accept "/workbench/x". For root
    // "/" the loop removes the slash and this line puts it back.
    prefix += QLatin1Char('/');
    QStringList rejected;
    QSet<QString> seen;
    for (const QString& path : paths) {
        // Blank entries are skipped, not rejected, so they do not spoil an otherwise valid pick.
        if (path.trimmed().isEmpty()) continue;
        const QString item = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        // Linux paths are case-sensitive: containment and duplicates compare exactly.
        if (item != full && !item.startsWith(prefix)) {
            rejected << item;
            continue;
        }
        // With prefix "/w/" of length 3, "/w/a/b.txt" gives "a/b.txt". The root itself is shorter
        // than the prefix and is given an empty result, which the next test rejects.
        const QString rel = item == full ? QString() : item.mid(prefix.size());
        if (rel.isEmpty() || rel == QStringLiteral(".")) {
            rejected << item;
            continue;
        }
        // Keeps the workspace's own data out of a scoped save, in any letter case. The second test
        // includes the slash, so ".kavel/x" is rejected while ".kavelx" is accepted.
        if (rel.compare(QStringLiteral(".kavel"), Qt::CaseInsensitive) == 0 ||
            rel.startsWith(QStringLiteral(".kavel/"), Qt::CaseInsensitive)) {
            rejected << item;
            continue;
        }
        // The set finds repeats, and the list keeps the order in which the paths were first
        // picked.
        if (seen.contains(rel)) continue;
        seen.insert(rel);
        relative << rel;
    }
    // One rejected path fails the whole pick, so the user never gets a save that silently leaves
    // some items out.
    if (!rejected.isEmpty()) {
        // Caps the list at kMaxRejectedLines so that a large pick does not flood the message; the
        // extra line shows that more were rejected.
        error = QStringList(rejected.mid(0, kMaxRejectedLines)).join(QStringLiteral("\r\n"));
        if (rejected.size() > kMaxRejectedLines) error += QStringLiteral("\r\n") + QStringLiteral("...(truncated)");
        return false;
    }
    // Reached when the pick was empty or held only blank entries: other paths were either accepted
    // or reported above.
    if (relative.isEmpty()) {
        error = QStringLiteral("No valid items were selected.");
        return false;
    }
    return true;
}

// Files and folders share one flow; the last argument chooses the picker, the texts and the kind
// recorded for the items.
QFuture<void> WorkspaceCommandsController::OnSnapshotScopedSavePickFilesAsync(QString baseSnapshotId, bool fullScan) {
    return ScopedSavePickAsync(std::move(baseSnapshotId), fullScan, false);
}

QFuture<void> WorkspaceCommandsController::OnSnapshotScopedSavePickFoldersAsync(QString baseSnapshotId,
                                                                                bool fullScan) {
    return ScopedSavePickAsync(std::move(baseSnapshotId), fullScan, true);
}

// Checks the folder, then the base snapshot, then the picker, and opens the picker only when all
// three hold. The picked paths are made relative to the folder before the exclusive save starts,
// so the runner is not held while the user is choosing.
QFuture<void> WorkspaceCommandsController::ScopedSavePickAsync(QString baseSnapshotId, bool fullScan, bool folders) {
    // Texts are chosen before any co_await: GCC 12 mishandles conditionals with temporaries there.
    const QString folder = WorkingFolder();
    const QString space = NormalizeSpace(SelectedSpace());
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    const QString kind = folders ? QStringLiteral("Folders") : QStringLiteral("Files");
    // With folders and fullScan both set this reads "Scoped Save (Full scan) - Pick Folders".
    const QString title =
        (fullScan ? QStringLiteral("Scoped Save (Full scan) - Pick ") : QStringLiteral("Scoped Save - Pick ")) + kind;
    const QString pickerTitle = folders ? QStringLiteral("Folder picker failed") : QStringLiteral("File picker failed");
    const QString pickerMessage =
        folders ? QStringLiteral("Failed to open folder picker.") : QStringLiteral("Failed to open file picker.");
    const QString rejected = folders ? QStringLiteral("Selected folder(s) must be inside the working folder.")
                                     : QStringLiteral("Selected file(s) must be inside the working folder.");
    // No folder, a path that is not a directory and a directory without a workspace all get the
    // same message. The details name the folder if there is one, else the menu entry for choosing
    // it.
    if (folder.isEmpty() || !QFileInfo(folder).isDir() || !WorkspaceLooksInitialized(folder)) {
        QString details = QStringLiteral("Use File -> Open Folder...");
        if (!folder.isEmpty()) details = QStringLiteral("Working folder:\n") + folder;
        auto pending18 = ShowMessageAsync(owner, QStringLiteral("Not initialized"),
                                  QStringLiteral("Select an initialized working folder first."), details,
                                  MessageWindowIcon::Warning);
        co_await pending18;
        co_return;
    }
    if (baseSnapshotId.trimmed().isEmpty()) {
        auto pending19 = ShowMessageAsync(owner, QStringLiteral("No base snapshot"), QStringLiteral("Select a base snapshot first."),
                                  QStringLiteral("Tip: Right-click a snapshot item."), MessageWindowIcon::Info);
        co_await pending19;
        co_return;
    }
    // Without a usable picker the command ends with no message.
    if (!m_seams.Picker->IsAvailable(m_host.HostControl)) co_return;
    QStringList picked;
    QString pickerError;
    try {
        if (folders) {
            auto pending20 = m_seams.Picker->PickFoldersAsync(m_host.HostControl, title, folder);
            picked = co_await pending20;
        } else {
            auto pending21 = m_seams.Picker->PickFilesAsync(m_host.HostControl, title, folder);
            picked = co_await pending21;
        }
    } catch (const std::exception& error) {
        pickerError = QString::fromStdString(error.what());
    }
    if (!pickerError.isNull()) {
        auto pending22 = ShowMessageAsync(owner, pickerTitle, pickerMessage, pickerError, MessageWindowIcon::Error);
        co_await pending22;
        co_return;
    }
    // An empty pick, such as after a cancel, is no error and ends quietly.
    if (picked.isEmpty()) co_return;
    QStringList relative;
    QString error;
    // The same folder value is the picker's start, the base of the relative paths and the save's
    // target. Reading it again here could mix two workspaces if the user opened another one
    // meanwhile.
    if (!TryConvertToWorkspaceRelativePaths(folder, picked, relative, error)) {
        auto pending23 = ShowMessageAsync(owner, QStringLiteral("Invalid selection"), rejected, error, MessageWindowIcon::Error);
        co_await pending23;
        co_return;
    }
    QList<WorkspaceSaveAction::ScopedPath> items;
    // A single flag fits the whole list because one picker call asks for either files or folders.
    for (const QString& path : relative) items.append(WorkspaceSaveAction::ScopedPath{path, folders});
    auto ok = std::make_shared<bool>(false);
    auto pending24 = m_host.RunExclusiveAsync(
        [=, this] {
            return StoreResult(ok, m_actions.Save->TrySaveScopedAsync(m_host.HostControl, folder, space, baseSnapshotId,
                                                                      items, fullScan));
        },
        true);
    co_await pending24;
    if (*ok) {
        auto pending25 = m_host.ReloadSnapshotsAsync(true);
        co_await pending25;
    }
}

// ---- windows

QFuture<void> WorkspaceCommandsController::OnMenuWorkspaceConfigAsync() {
    const QString folder = WorkingFolder();
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    // The values are read before the window opens and outside the exclusive run. If there are
    // none, the command ends without opening it.
    auto pending26 = m_actions.Config->TryReadEffectiveAsync(m_host.HostControl, folder);
    const std::optional<WorkspaceConfigAction::ConfigValues> values =
        co_await pending26;
    if (!values) co_return;
    // Copied out of the optional so that the lambda captures plain values and the window needs no
    // test for a missing set.
    const WorkspaceConfigAction::ConfigValues read = *values;
    auto pending27 = HoldWhileOpenAsync(
        [=, this] { return m_windows->OpenConfigWindowAsync(owner, m_actions.Config, folder, read); });
    co_await pending27;
}

// The folder is checked before the exclusive run is requested, so the message for an uninitialized
// folder does not hold up other commands.
QFuture<void> WorkspaceCommandsController::OnMenuWorkspaceGCAsync() {
    const QString folder = WorkingFolder();
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    if (!IsInitializedFolder(folder)) {
        auto pending28 = ShowNotInitializedAsync(owner, folder);
        co_await pending28;
        co_return;
    }
    auto pending29 = HoldWhileOpenAsync([=, this] { return m_windows->OpenGcWindowAsync(owner, m_actions.Gc, folder); });
    co_await pending29;
}

// The window is opened directly, not through HoldWhileOpenAsync, so it does not occupy the
// exclusive runner while it is open.
QFuture<void> WorkspaceCommandsController::OnMenuWorkspaceActivityAsync() {
    const QString folder = WorkingFolder();
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    if (!IsInitializedFolder(folder)) {
        auto pending30 = ShowNotInitializedAsync(owner, folder);
        co_await pending30;
        co_return;
    }
    auto pending31 = m_windows->OpenActivityWindowAsync(owner, folder);
    // The activity window runs only `kavel activity`, which takes no repository lock.
    co_await pending31;
}

QFuture<void> WorkspaceCommandsController::OnMenuEditSpaceCoreAsync() {
    const QString folder = WorkingFolder();
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    if (!IsInitializedFolder(folder)) {
        auto pending32 = ShowNotInitializedAsync(owner, folder);
        co_await pending32;
        co_return;
    }
    // The QPointer is null both if the host gave no window and if that window has been destroyed.
    // The future of the hold is not awaited in this branch, so the command can finish before the
    // window is closed.
    if (owner.isNull()) {
        // Without an owner the window is an ordinary one: the reload follows at once.
        HoldWhileOpenAsync([=, this] { return m_windows->OpenSpaceWindowAsync(owner, folder, m_actions.EditSpace); });
        auto pending33 = m_host.ReloadAllAsync(false);
        co_await pending33;
        co_return;
    }
    // With an owner the reload waits for the window to finish, so it picks up the edits made
    // there.
    auto pending34 = HoldWhileOpenAsync([=, this] { return m_windows->OpenSpaceWindowAsync(owner, folder, m_actions.EditSpace); });
    co_await pending34;
    auto pending35 = m_host.ReloadAllAsync(false);
    co_await pending35;
}

// Opens the repair window only after three checks: the workspace is initialized, the repair data
// is readable and at least one space has some.
QFuture<void> WorkspaceCommandsController::OnMenuWorkspaceRepairAsync() {
    const QString folder = WorkingFolder();
    const QString space = NormalizeSpace(SelectedSpace());
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    if (!IsInitializedFolder(folder)) {
        auto pending36 = ShowNotInitializedAsync(owner, folder);
        co_await pending36;
        co_return;
    }
    // repair.db is read on a worker: a locked database can keep the read waiting for seconds.
    GuiRepairSpaces read;
    if (m_repairStore != nullptr) {
        // The worker's lambda captures only this pointer and a copy of the folder, not the
        // controller, so it touches no member from the other thread. The store must outlive the
        // read.
        IGuiRepairStore* store = m_repairStore;
        auto reading = RunInBackground([store, folder] { return store->ReadSpaces(folder); });
        read = co_await reading;
    }
    // Kept apart from the empty case: telling the user that no data exists after a failed read
    // would send them to prepare it again.
    if (read.Status == GuiRepairReadStatus::Failed) {
        auto pending37 = ShowMessageAsync(owner, QStringLiteral("Repair data unreadable"),
                                  QStringLiteral("The repair data could not be read."),
                                  QStringLiteral("Working folder:\n") + folder + QStringLiteral("\n\nError:\n") + read.Error,
                                  MessageWindowIcon::Error);
        co_await pending37;
        co_return;
    }
    // Refers into read, which lives in the coroutine's frame and so stays valid across the awaits
    // below.
    const QStringList& spaces = read.Spaces;
    if (spaces.isEmpty()) {
        auto pending38 = ShowMessageAsync(
            owner, QStringLiteral("No repair data"), QStringLiteral("No repair data exists yet."),
            QStringLiteral("Working folder:\n") + folder +
                QStringLiteral("\n\nCreate repair data from a snapshot first.\nRight-click a snapshot in the snapshot "
                               "list, then choose Repair Data... -> Prepare...."),
            MessageWindowIcon::Info);
        co_await pending38;
        co_return;
    }
    // The window is given the store itself; the list read above only decides whether it is worth
    // opening.
    auto pending39 = HoldWhileOpenAsync([=, this] {
        return m_windows->OpenRepairWindowAsync(owner, m_repairStore, m_actions.Repair, folder, space);
    });
    co_await pending39;
}

// The list is reloaded whenever the window finishes, since its future carries no result that could
// tell whether anything was fused.
QFuture<void> WorkspaceCommandsController::OnSnapshotFuseAsync() {
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    auto pending40 = HoldWhileOpenAsync([=, this] { return m_windows->OpenFuseWindowAsync(owner); });
    co_await pending40;
    auto pending41 = m_host.ReloadSnapshotsAsync(true);
    co_await pending41;
}

QFuture<void> WorkspaceCommandsController::OnSnapshotDiffAsync() {
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    const QString folder = WorkingFolder();
    const QString space = SelectedSpace();
    QList<SnapshotListItem> selected = m_host.SelectedSnapshots ? m_host.SelectedSnapshots() : QList<SnapshotListItem>();
    const std::optional<SnapshotListItem> primary = m_host.PrimarySnapshot ? m_host.PrimarySnapshot() : std::nullopt;
    // Space, id and sequence number together identify an entry, since the items are copies and
    // their addresses tell nothing.
    const auto same = [](const SnapshotListItem& a, const SnapshotListItem& b) {
        return a.Space() == b.Space() && a.SnapshotId() == b.SnapshotId() && a.Seq() == b.Seq();
    };
    // Puts the primary in front if the selection lacks it: selected {B} with primary A becomes {A,
    // B}, a diff of two snapshots. If two others were selected the count becomes 3, and
    // DiffCoreAsync refuses it.
    if (primary && std::none_of(selected.cbegin(), selected.cend(), [&](const auto& s) { return same(s, *primary); })) {
        selected.prepend(*primary);
    }
    auto pending42 = m_host.RunExclusiveAsync([=, this] { return DiffCoreAsync(owner, folder, space, selected, primary); }, true);
    co_await pending42;
}

// One snapshot is compared with the workspace, two with each other. The count is checked here,
// inside the exclusive run, so the messages also appear within it.
QFuture<void> WorkspaceCommandsController::DiffCoreAsync(QPointer<QWidget> owner, QString folder, QString space,
                                                         QList<SnapshotListItem> selected,
                                                         std::optional<SnapshotListItem> primary) {
    const QString hint = QStringLiteral("1 snapshot = Snapshot vs Workspace\n2 snapshots = Snapshot vs Snapshot");
    if (selected.isEmpty()) {
        auto pending43 = ShowMessageAsync(owner, QStringLiteral("Diff"), QStringLiteral("Select 1 or 2 snapshots first."), hint,
                                  MessageWindowIcon::Info);
        co_await pending43;
        co_return;
    }
    if (selected.size() > 2) {
        auto pending44 = ShowMessageAsync(owner, QStringLiteral("Diff"), QStringLiteral("Select at most 2 snapshots for Diff."),
                                  hint, MessageWindowIcon::Warning);
        co_await pending44;
        co_return;
    }
    // The primary is the left side whatever its place in the selection; without one the first
    // selected item takes that role.
    const SnapshotListItem left = primary ? *primary : selected.first();
    std::optional<SnapshotListItem> right;
    if (selected.size() == 2) {
        // The second item is only a starting value. For selected {A, B} with primary B, left is B
        // and the loop finds A as the right side; without the loop B would be compared with
        // itself. The starting value stays if neither item differs from left in id or space.
        right = selected[1];
        for (const SnapshotListItem& item : selected) {
            if (item.SnapshotId() != left.SnapshotId() || item.Space() != left.Space()) {
                right = item;
                break;
            }
        }
    }
    // An item without a space of its own is taken to belong to the space selected when the command
    // started.
    const auto spaceOf = [&space](const SnapshotListItem& item) {
        return item.Space().trimmed().isEmpty() ? space : item.Space();
    };
    DiffRequest request;
    request.WorkspaceRoot = folder;
    request.Left = DiffSide{.Kind = QStringLiteral("snapshot"), .SpaceName = spaceOf(left), .SnapshotId = left.SnapshotId()};
    // Without a second snapshot the right side is the workspace, which needs neither a space name
    // nor an id.
    request.Right = right ? DiffSide{.Kind = QStringLiteral("snapshot"), .SpaceName = spaceOf(*right),
                                     .SnapshotId = right->SnapshotId()}
                          : DiffSide{.Kind = QStringLiteral("workspace")};
    // An empty relative path marked as a folder stands for the workspace root, so the request is
    // not narrowed to one file.
    request.RelativePath = QString();
    request.IsFolder = true;
    auto pending45 = m_windows->OpenDiffWindowAsync(owner, request);
    co_await pending45;
}

// ---- note and exit

std::optional<QString> WorkspaceCommandsController::SafeNotePath(const QString& folder, const QString& space,
                                                                 const QString& id) {
    return KavelGuiPathService().TryGetSafeNotePath(folder, space, id);
}

// Does nothing, and shows no message, if the folder, the id or the note path is missing.
void WorkspaceCommandsController::OnNoteOpen() {
    try {
        const QString folder = WorkingFolder();
        const QString id = PrimaryId();
        if (folder.isEmpty() || id.trimmed().isEmpty()) return;
        // The space is normalized so that a blank selection leads to the note in "main".
        const std::optional<QString> path = SafeNotePath(folder, NormalizeSpace(SelectedSpace()), id);
        if (!path) return;
        // Made absolute so that the result does not depend on the working directory of the program
        // that opens it.
        m_seams.Shell->Open(QFileInfo(*path).absoluteFilePath());
    } catch (...) {
        // Opening the note is best effort.
    }
}

// The cast gives null if there is no application object or it is not a QApplication, and then
// nothing happens. exit(0) only tells the event loop to stop, so control returns to the caller
// first.
void WorkspaceCommandsController::OnMenuExit() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->exit(0);
}

} // namespace kavel::gui
