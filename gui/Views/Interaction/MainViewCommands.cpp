/*
 * Connects the main view's menu actions, buttons, double clicks and Files-tab requests to the
 * workspace actions. The constructor builds the run gate, the launchers, the overlay and the
 * command controller, then Wire finds the controls by object name and attaches the handlers.
 * Files-tab open, restore and validate requests collect folder, space and snapshot id here and run
 * their action through the gate. The controller calls back through host functions set up in the
 * constructor, so both sides use one gate and see the same selected snapshot.
 */
#include "gui/Views/Interaction/MainViewCommands.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <limits>

#include "gui/Actions/ActionUi.h"
#include "gui/DetachedTask.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Services/RecentsService.h"
#include "gui/Views/Interaction/ExclusiveCompareLauncher.h"

namespace kavel::gui {

namespace {

// Drops the bool an action returns, so that its future fits the gate and Fire, which take
// QFuture<void>. The future is taken by value, so the coroutine frame keeps it while it waits.
QFuture<void> Discard(QFuture<bool> work) { co_await work; }

// Gives the space name a request uses: " dev " becomes "dev", and empty or blank text becomes
// "main", so callers never get an empty name.
QString TrimmedOrMain(const QString& space) {
    const QString trimmed = space.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
}

// Null actions are skipped, so a composition may leave some out. An action added to
// MainViewActions needs its own line here to receive the seams.
void ApplySeams(const MainViewActions& actions, const ActionSeams& seams) {
    const auto use = [&seams](const auto& action) {
        if (action) action->UseSeams(seams);
    };
    use(actions.WorkspaceInit);
    use(actions.WorkspaceSave);
    use(actions.WorkspaceAutonote);
    use(actions.WorkspaceExtract);
    use(actions.WorkspaceFuse);
    use(actions.WorkspaceRepair);
    use(actions.WorkspaceVerify);
    use(actions.WorkspaceValidate);
    use(actions.WorkspaceEditSpace);
    use(actions.WorkspaceDiff);
    use(actions.WorkspaceRestore);
    use(actions.WorkspaceRestorePath);
    use(actions.WorkspaceDelete);
    use(actions.WorkspaceConfig);
    use(actions.WorkspaceGc);
    use(actions.WorkspaceOpen);
    use(actions.WorkspaceOpenExtracted);
}

} // namespace

template <typename T>
T* MainViewCommands::Element(const char* name) const {
    // Null both when no child has the name and when the child is of another type than T, so
    // callers must allow for null. The search goes through the whole tree below the view.
    return m_view ? m_view->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// The order of the steps matters. The seams are filled in before the window opener and the owner
// lookup use them, the gate exists before the compare launchers are wrapped in it, and the
// controller is ready before Wire takes its raw pointer. Because view is also the QObject parent,
// the view deletes this object with its other children.
MainViewCommands::MainViewCommands(QWidget* view, const MainViewComposition& composition, MainViewCommandsHost host,
                                   ActionSeams seams, std::shared_ptr<IWorkspaceWindowOpener> windows,
                                   std::optional<SnapshotCompareLaunchers> compareLaunchers)
    : QObject(view), m_view(view), m_composition(composition), m_host(std::move(host)) {
    if (view == nullptr) throw ArgumentNullError("view");
    const ActionSeams defaults = ActionSeams::Default();
    // The actions get the caller's seams as given, while m_seams has each gap filled from the
    // defaults. With only a Picker given, m_seams holds that Picker plus the default Dialogs and
    // Shell.
    ApplySeams(composition.Actions, seams);
    m_seams = ActionSeams{seams.Dialogs ? seams.Dialogs : defaults.Dialogs, seams.Picker ? seams.Picker : defaults.Picker,
                          seams.Shell ? seams.Shell : defaults.Shell};
    if (!windows) windows = GuiCompositionRoot::CreateWindowOpener(m_seams.Dialogs, composition.Services);
    m_windows = windows;
    // ShowMessageAsync calls this function without testing it, and the controller gets a copy
    // below, so the fallback must be set before that copy is made. It asks Dialogs anew on each
    // call.
    if (!m_host.GetOwnerWindow) {
        m_host.GetOwnerWindow = [this]() -> QWidget* { return m_seams.Dialogs->GetOwnerWindow(m_view); };
    }

    m_gate = std::make_unique<ExclusiveRunGate>(view, Element<QWidget>("BusyOverlay"));
    // Comparisons go through the same gate as the other exclusive work, so a comparison and a
    // restore fall under one exclusion. The launchers are given a raw pointer; m_gate keeps the
    // ownership.
    m_compareLaunchers = ExclusiveCompareLauncher::Wrap(
        compareLaunchers ? *compareLaunchers : GuiCompositionRoot::CreateCompareLaunchers(), m_gate.get());
    if (auto* overlay = Element<QWidget>("WorkspaceOverlay")) {
        m_overlay = std::make_unique<WorkspaceOverlayPresenter>(overlay, Element<QLabel>("WorkspaceOverlayNameText"),
                                                                Element<QLabel>("WorkspaceOverlayPathText"));
    }

    // The reload and notes functions return a completed future when the host left them out, so the
    // controller can await them without a test. The three snapshot functions are copied as they
    // are and may be empty.
    WorkspaceCommandsHost controllerHost;
    controllerHost.HostControl = view;
    controllerHost.GetOwnerWindow = m_host.GetOwnerWindow;
    controllerHost.RunExclusiveAsync = [this](std::function<QFuture<void>()> op, bool showBusy) {
        return RunExclusiveAsync(std::move(op), showBusy);
    };
    controllerHost.ReloadAllAsync = [this](bool latest) {
        return m_host.ReloadAllAsync ? m_host.ReloadAllAsync(latest) : CompletedFuture();
    };
    controllerHost.ReloadSnapshotsAsync = [this](bool latest) {
        return m_host.ReloadSnapshotsAsync ? m_host.ReloadSnapshotsAsync(latest) : CompletedFuture();
    };
    controllerHost.UpdateNotesFromPrimaryAsync = [this] {
        return m_host.UpdateNotesFromPrimaryAsync ? m_host.UpdateNotesFromPrimaryAsync() : CompletedFuture();
    };
    controllerHost.UpdateWorkingFolderText = [this] { UpdateWorkingFolderText(); };
    controllerHost.OnWorkspaceOpenedAsync = [this](QString folder) { return OnWorkspaceOpenedAsync(std::move(folder)); };
    controllerHost.SelectedSpaceItem = [this] { return SpaceComboText(); };
    controllerHost.PrimarySnapshot = m_host.PrimarySnapshot;
    controllerHost.SecondarySnapshot = m_host.SecondarySnapshot;
    controllerHost.SelectedSnapshots = m_host.SelectedSnapshots;

    const MainViewActions& a = composition.Actions;
    // The values are matched to the fields by position, so this order must follow the declaration
    // of WorkspaceCommandsActions. Validate, RestorePath and OpenExtracted are not among them; the
    // Files-tab handlers below call those directly.
    WorkspaceCommandsActions actions{a.WorkspaceOpen,  a.WorkspaceInit,      a.WorkspaceSave,   a.WorkspaceAutonote,
                                     a.WorkspaceExtract, a.WorkspaceFuse,    a.WorkspaceRepair, a.WorkspaceVerify,
                                     a.WorkspaceEditSpace, a.WorkspaceDiff,  a.WorkspaceRestore, a.WorkspaceDelete,
                                     a.WorkspaceConfig, a.WorkspaceGc};
    m_controller = std::make_unique<WorkspaceCommandsController>(controllerHost, composition.Services.State, actions,
                                                                 ServiceFactory::RepairStore(), windows, m_seams);
    Wire();
}

MainViewCommands::~MainViewCommands() = default;

// ---- values read when a request starts

std::optional<QString> MainViewCommands::SpaceComboText() const {
    auto* combo = Element<QComboBox>("SpaceCombo");
    // Nullopt means there is no combo or no chosen item, which lets callers fall back to a space
    // name from elsewhere. An item with empty text still counts as a choice.
    if (combo == nullptr || combo->currentIndex() < 0) return std::nullopt;
    return combo->currentText();
}

QString MainViewCommands::WorkingFolder() const {
    return KavelGuiPathService::WorkingFolderOrEmpty(m_composition.Services.State->WorkspacePath());
}

QString MainViewCommands::SelectedSpace() const {
    return TrimmedOrMain(SpaceComboText().value_or(m_composition.Services.State->SpaceName()));
}

// Takes the space from the primary snapshot's own row, so it matches the id from PrimaryId even
// when the combo shows another space. The combo decides only when there is no primary snapshot.
QString MainViewCommands::OpenSpace() const {
    const std::optional<SnapshotListItem> primary = m_host.PrimarySnapshot ? m_host.PrimarySnapshot() : std::nullopt;
    return primary ? TrimmedOrMain(primary->Space()) : SelectedSpace();
}

QString MainViewCommands::PrimaryId() const {
    const std::optional<SnapshotListItem> primary = m_host.PrimarySnapshot ? m_host.PrimarySnapshot() : std::nullopt;
    return primary ? primary->SnapshotId() : QString();
}

std::optional<SnapshotListItem> MainViewCommands::MenuSnapshot() const {
    return m_host.PrimarySnapshot ? m_host.PrimarySnapshot() : std::nullopt;
}

// ---- exclusive run and banner

QFuture<void> MainViewCommands::RunExclusiveAsync(std::function<QFuture<void>()> operation, bool showBusy) {
    return m_gate->RunExclusiveAsync(std::move(operation), showBusy);
}

QFuture<void> MainViewCommands::RunBusyExclusiveAsync(std::function<QFuture<void>()> operation) {
    return RunExclusiveAsync(std::move(operation), true);
}

QFuture<void> MainViewCommands::OnWorkspaceOpenedAsync(QString folder) {
    if (!m_overlay) return CompletedFuture();
    return m_overlay->ShowWorkspaceOverlaySafeAsync(std::move(folder));
}

// ---- working-folder texts

bool MainViewCommands::WorkspaceLooksInitialized(const QString& folder) {
    return ActionUi::WorkspaceLooksInitialized(folder);
}

// Shows one of three states: the path alone for an initialized folder, the path plus "(not
// initialized)", or "(not selected)" alone. Nothing changes unless both labels exist.
void MainViewCommands::UpdateWorkingFolderText() {
    auto* pathText = Element<QLabel>("WorkingFolderPathText");
    auto* stateText = Element<QLabel>("WorkingFolderStateText");
    if (pathText == nullptr || stateText == nullptr) return;
    const QString path = WorkingFolder();
    if (!path.isEmpty()) {
        pathText->setText(path);
        pathText->setVisible(true);
        stateText->setContentsMargins(8, 0, 0, 0);
        const bool initialized = WorkspaceLooksInitialized(path);
        stateText->setText(initialized ? QString() : QStringLiteral("(not initialized)"));
        stateText->setVisible(!initialized);
    } else {
        pathText->setText(QString());
        pathText->setVisible(false);
        stateText->setContentsMargins(0, 0, 0, 0);
        stateText->setText(QStringLiteral("(not selected)"));
        stateText->setVisible(true);
    }
}

// ---- start-up and recents

QFuture<void> MainViewCommands::EnsureRecentsLoadedAsync() {
    // The flag is set only after the load has succeeded. A load that throws leaves it false, so
    // the next call, such as the next opening of the recents menu, reads the list again; the
    // start-up message counts on this.
    if (m_recentsLoaded) co_return;
    auto loading = RecentsService::LoadAsync();
    co_await loading;
    m_recentsLoaded = true;
}

QFuture<std::optional<QString>> MainViewCommands::TryGetFirstExistingRecentAsync() {
    auto loading = EnsureRecentsLoadedAsync();
    co_await loading;
    // Asks for the whole list, not just the kRecentShown entries of the menu, so a folder further
    // down is still found when those above it no longer exist.
    for (const QString& entry : RecentsService::Top(std::numeric_limits<int>::max())) {
        if (!entry.trimmed().isEmpty() && QFileInfo(entry).isDir()) co_return entry;
    }
    co_return std::nullopt;
}

// Goes ahead only when no working folder is set and the picker is available. The first existing
// recent folder is opened; with none, the user is asked for a folder. A list that could not be
// read leads to a message and no opening.
QFuture<void> MainViewCommands::RunStartupOpenFlowAsync() {
    if (!WorkingFolder().isEmpty()) co_return;
    if (!m_seams.Picker->IsAvailable(m_view)) co_return;
    std::optional<QString> recent;
    // The failure is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the message has to be awaited.
    std::exception_ptr unread;
    try {
        auto first = TryGetFirstExistingRecentAsync();
        recent = co_await first;
    } catch (...) {
        unread = std::current_exception();
    }
    if (unread) {
        // The window would open empty with no word why: it says so, and what to do.
        auto told = ShowMessageAsync(QStringLiteral("Recent workspaces not read"),
                                     ActionUi::ErrorMessageText(unread) +
                                         QStringLiteral(" The list of recent workspaces was not read; File > Open "
                                                        "Recent reads it again."),
                                     QStringLiteral("Recent list:\n") + RecentsService::GetFilePath(),
                                     MessageWindowIcon::Warning);
        co_await told;
        co_return;
    }
    if (!recent) {
        auto pick = m_controller->OnMenuOpenFolderAsync();
        co_await pick;
    } else {
        auto pending2 = m_controller->OnOpenWorkspacePathAsync(*recent, false, true);
        co_await pending2;
    }
}

QFuture<void> MainViewCommands::RunStartupOpenFlowSafeAsync() {
    // The flag is set before the first wait, so a second call made while the flow still runs
    // returns at once. It is never cleared: a failed start-up flow is not tried again.
    if (m_startupRan) co_return;
    m_startupRan = true;
    try {
        auto flow = RunStartupOpenFlowAsync();
        co_await flow;
    } catch (...) {
        // The operations it calls report their own errors.
    }
}

QFuture<void> MainViewCommands::OnMenuOpenRecentSubmenuOpened() {
    // A guarded pointer, because the menu can be deleted while the list loads; it is tested again
    // after the wait, before anything is added.
    QPointer<QMenu> menu = Element<QMenu>("MenuOpenRecent");
    if (!menu) co_return;
    std::exception_ptr unread;
    try {
        auto loading = EnsureRecentsLoadedAsync();
        co_await loading;
    } catch (...) {
        unread = std::current_exception();
    }
    if (!menu) co_return;
    // The menu is built anew at each opening. QMenu::clear also deletes the actions the menu owns,
    // and their connections with them, so old handlers do not pile up.
    menu->clear();
    if (unread) {
        // '&' would otherwise be read as an access key.
        const QString why = ActionUi::ErrorMessageText(unread).replace(QLatin1Char('&'), QStringLiteral("&&"));
        menu->addAction(QStringLiteral("(Not read: ") + why + QStringLiteral(")"))->setEnabled(false);
        co_return;
    }
    const QStringList recent = RecentsService::Top(kRecentShown);
    for (const QString& path : recent) {
        // '&' would otherwise be read as an access key.
        QAction* item = menu->addAction(QString(path).replace(QLatin1Char('&'), QStringLiteral("&&")));
        // Only the label has its '&' doubled: a folder "R&D" gets the label "R&&D", shown as
        // "R&D", while the data and the handler keep the real path.
        item->setData(path);
        connect(item, &QAction::triggered, this, [this, path] {
            if (!path.trimmed().isEmpty()) Fire(m_controller->OnOpenWorkspacePathAsync(path, true, true));
        });
    }
    if (!recent.isEmpty()) {
        menu->addSeparator();
        QAction* clear = menu->addAction(QStringLiteral("Clear Recent"));
        connect(clear, &QAction::triggered, this, [this] { Fire(OnMenuClearRecent()); });
    } else {
        menu->addAction(QStringLiteral("(Empty)"))->setEnabled(false);
    }
}

QFuture<void> MainViewCommands::OnMenuClearRecent() {
    RecentsService::Clear();
    auto pending4 = RecentsService::SaveAsync();
    co_await pending4;
}

// ---- messages

QFuture<void> MainViewCommands::ShowMessageAsync(QString title, QString message, QString details,
                                                 MessageWindowIcon icon) {
    const QPointer<QWidget> owner = m_host.GetOwnerWindow();
    if (title.isNull()) title = QStringLiteral("Message");
    auto pending5 = ActionUi::ShowMessageAsync(m_seams.Dialogs, owner, title, message, details, icon);
    co_await pending5;
}

// ---- Files-tab requests

QFuture<void> MainViewCommands::OnFilesOpenRequestedAsync(FilesItemRequest request) {
    return OnFilesOpenManyRequestedAsync({request});
}

QFuture<void> MainViewCommands::OnFilesOpenManyRequestedAsync(QList<FilesItemRequest> requests) {
    if (requests.isEmpty()) co_return;
    // Folder, space and id are read once, before the run starts, and copied into the lambda, so a
    // change of selection while it runs does not redirect the extraction.
    const QString folder = WorkingFolder();
    const QString space = OpenSpace();
    const QString id = PrimaryId();
    if (folder.isEmpty() || space.isEmpty() || id.trimmed().isEmpty()) {
        auto pending6 = ShowMessageAsync(QStringLiteral("Open"), QStringLiteral("Snapshot is not selected."),
                                  QStringLiteral("Select a snapshot in the list first."), MessageWindowIcon::Info);
        co_await pending6;
        co_return;
    }
    QList<WorkspaceOpenExtractedSnapshotItemAction::ExtractItem> items;
    for (const FilesItemRequest& request : requests) {
        items.append(WorkspaceOpenExtractedSnapshotItemAction::ExtractItem{request.RelativePath,
                                                                           request.IsDirectory});
    }
    auto action = m_composition.Actions.WorkspaceOpenExtracted;
    // The lambda copies this guarded pointer, which turns null if the view is deleted before the
    // action is called.
    QPointer<QWidget> view = m_view;
    auto pending7 = RunBusyExclusiveAsync(
        [=] { return Discard(action->TryExtractAndOpenManyAsync(view, folder, space, id, items)); });
    co_await pending7;
}

QFuture<void> MainViewCommands::OnFilesRestoreRequestedAsync(FilesItemRequest request) {
    return OnFilesRestoreManyRequestedAsync({request});
}

QFuture<void> MainViewCommands::OnFilesRestoreManyRequestedAsync(QList<FilesItemRequest> requests) {
    if (requests.isEmpty()) co_return;
    const QString folder = WorkingFolder();
    const QString space = SelectedSpace();
    const QString id = PrimaryId();
    QPointer<QWidget> view = m_view;
    // A blank path stands for the snapshot root. One such item is enough to restore the whole
    // snapshot, since that covers the others: "a.txt" together with "" leads to TryRestoreAsync,
    // and the path list is not built.
    const bool whole = std::any_of(requests.cbegin(), requests.cend(), [](const FilesItemRequest& r) {
        return r.RelativePath.trimmed().isEmpty();
    });
    if (whole) {
        auto action = m_composition.Actions.WorkspaceRestore;
        auto pending8 = RunBusyExclusiveAsync([=] { return Discard(action->TryRestoreAsync(view, folder, space, id)); });
        co_await pending8;
        co_return;
    }
    QList<WorkspaceRestorePathAction::RestorePath> paths;
    // Duplicates are dropped by exact text, case included, and the first one keeps its place and
    // its IsDirectory value. "docs", "a.txt", "docs" gives "docs", "a.txt"; "docs" with "docs/x"
    // keeps both, as nesting is not looked at.
    QSet<QString> seen;
    for (const FilesItemRequest& request : requests) {
        const QString path = request.RelativePath;
        if (seen.contains(path)) continue;
        seen.insert(path);
        paths.append(WorkspaceRestorePathAction::RestorePath{path, request.IsDirectory});
    }
    auto action = m_composition.Actions.WorkspaceRestorePath;
    auto pending9 = RunBusyExclusiveAsync([=] { return Discard(action->TryRestorePathsAsync(view, folder, space, paths, id)); });
    co_await pending9;
}

QFuture<void> MainViewCommands::OnFilesValidateRequestedAsync(FilesItemRequest request) {
    return OnFilesValidateManyRequestedAsync({request});
}

QFuture<void> MainViewCommands::OnFilesValidateManyRequestedAsync(QList<FilesItemRequest> requests) {
    if (requests.isEmpty()) co_return;
    const QString folder = WorkingFolder();
    const QString space = SelectedSpace();
    const QString id = PrimaryId();
    QPointer<QWidget> view = m_view;
    // Unlike in a restore, duplicates and blank paths go to the action as they came, in the same
    // order.
    QList<WorkspaceValidateAction::ValidateItem> items;
    for (const FilesItemRequest& request : requests) {
        items.append(WorkspaceValidateAction::ValidateItem{request.RelativePath, request.IsDirectory});
    }
    auto action = m_composition.Actions.WorkspaceValidate;
    auto pending10 = RunBusyExclusiveAsync([=] { return Discard(action->TryValidateManyAsync(view, folder, space, items, id)); });
    co_await pending10;
}

// Each handler returns its future to the presenter's event instead of passing it to Fire. The
// handlers capture this, so the object must be alive whenever files raises a request.
void MainViewCommands::SubscribeFilesRequests(FilesTabPresenter& files) {
    files.OpenRequested.Subscribe([this](const FilesItemRequest& r) { return OnFilesOpenRequestedAsync(r); });
    files.OpenManyRequested.Subscribe([this](const QList<FilesItemRequest>& r) { return OnFilesOpenManyRequestedAsync(r); });
    files.RestoreRequested.Subscribe([this](const FilesItemRequest& r) { return OnFilesRestoreRequestedAsync(r); });
    files.RestoreManyRequested.Subscribe(
        [this](const QList<FilesItemRequest>& r) { return OnFilesRestoreManyRequestedAsync(r); });
    files.ValidateRequested.Subscribe([this](const FilesItemRequest& r) { return OnFilesValidateRequestedAsync(r); });
    files.ValidateManyRequested.Subscribe(
        [this](const QList<FilesItemRequest>& r) { return OnFilesValidateManyRequestedAsync(r); });
    files.ScopedSaveRequested.Subscribe(
        [this](const FilesScopedSaveRequest& r) { return OnFilesScopedSaveRequestedAsync(r); });
}

QFuture<void> MainViewCommands::OnFilesScopedSaveRequestedAsync(FilesScopedSaveRequest request) {
    // The workspace comes from the request and not from the current state, while a space chosen in
    // the combo wins over the request's name.
    const QString folder = KavelGuiPathService::WorkingFolderOrEmpty(request.WorkspacePath);
    const QString space = SpaceComboText().value_or(request.SpaceName);
    QList<WorkspaceSaveAction::ScopedPath> items;
    if (request.Items) {
        for (const FilesItemRequest& item : *request.Items) {
            items.append(WorkspaceSaveAction::ScopedPath{item.RelativePath, item.IsDirectory});
        }
    }
    auto pending11 = m_controller->OnFilesScopedSaveAsync(folder, space, request.BaseSnapshotId,
                                                  items, request.IsFull);
    co_await pending11;
}

// ---- snapshot menu

QFuture<void> MainViewCommands::RunSnapshotAutonoteAsync(QString format, QString writeMode) {
    // The two texts change places here: the controller takes the write mode first. Both are
    // QString, so the compiler would not notice a swap.
    auto pending12 = m_controller->OnSnapshotAutonoteAsync(writeMode, format);
    co_await pending12;
}

QFuture<void> MainViewCommands::OnSnapshotCleanup() {
    // window() returns the widget itself when it is top-level. Such a view is not used as the
    // owner, and the delete window then opens without one.
    QWidget* top = m_view ? m_view->window() : nullptr;
    const QPointer<QWidget> owner = top != m_view ? top : nullptr;
    const QString space = SpaceComboText().value_or(m_composition.Services.State->SpaceName());
    const QString workspace = m_composition.Services.State->WorkspacePath();
    // The bulk delete window runs its own deletions; no autosave may run while it is open.
    QFuture<void> window = RunExclusiveAsync(
        [this, owner, workspace, space] {
            return m_windows->OpenDeleteSnapshotsWindowAsync(owner, workspace, space);
        },
        false);
    // The opener's future completes when an owned window has closed, so the reload that follows
    // shows the list after the deletions.
    if (owner) co_await window;
    if (m_host.ReloadSnapshotsAsync) {
        auto pending13 = m_host.ReloadSnapshotsAsync(true);
        co_await pending13;
    }
}

// ---- wiring

void MainViewCommands::Fire(QFuture<void> work) { RaiseFailureWhenDone(std::move(work)); }

// A name the view lacks is skipped silently, so a view may offer only part of the commands, but a
// misspelled name goes unnoticed too. With this as context, the connection ends with this object.
void MainViewCommands::OnAction(const char* name, std::function<void()> handler) {
    if (auto* action = Element<QAction>(name)) connect(action, &QAction::triggered, this, [handler] { handler(); });
}

void MainViewCommands::OnButton(const char* name, std::function<void()> handler) {
    if (auto* button = Element<QAbstractButton>(name)) {
        connect(button, &QAbstractButton::clicked, this, [handler] { handler(); });
    }
}

void MainViewCommands::Wire() {
    // The handlers below keep this raw pointer, so m_controller must not be replaced after wiring.
    // A second run of Wire would connect each handler twice.
    WorkspaceCommandsController* c = m_controller.get();
    const auto openFolder = [c] { Fire(c->OnMenuOpenFolderAsync()); };
    const auto reveal = [c] { Fire(Discard(c->OnWorkspaceOpenAsync())); };
    const auto initialize = [c] { Fire(c->OnMenuWorkspaceInitializeAsync()); };
    const auto save = [c] { Fire(c->OnMenuWorkspaceSaveAsync()); };
    const auto extract = [c] { Fire(c->OnMenuWorkspaceExtractAsync()); };
    const auto space = [c] { Fire(c->OnMenuEditSpaceCoreAsync()); };
    const auto verify = [c] { Fire(c->OnMenuWorkspaceVerifyAsync()); };
    const auto diff = [c] { Fire(c->OnSnapshotDiffAsync()); };
    const auto repair = [c] { Fire(c->OnMenuWorkspaceRepairAsync()); };
    const auto fuse = [c] { Fire(c->OnSnapshotFuseAsync()); };
    const auto del = [c] { Fire(c->OnSnapshotDeleteAsync()); };
    const auto restore = [c] { Fire(c->OnSnapshotRestoreAsync()); };

    OnAction("MenuOpenFolder", openFolder);
    OnAction("BandSelectWorkingFolder", openFolder);
    OnButton("WorkingFolderBadgeButton", openFolder);
    OnButton("NavWorkingFolderButton", openFolder);
    OnAction("BandShowInFileManager", reveal);
    OnButton("NavRevealButton", reveal);
    // Refresh passes false for latest, where the cleanup passes true. Without a reload function in
    // the host the command does nothing.
    OnAction("MenuRefresh", [this] {
        if (m_host.ReloadSnapshotsAsync) Fire(m_host.ReloadSnapshotsAsync(false));
    });
    OnAction("MenuExit", [] { WorkspaceCommandsController::OnMenuExit(); });
    OnAction("MenuWorkspaceInitialize", initialize);
    OnButton("NavInitializeButton", initialize);
    OnAction("MenuWorkspaceSave", save);
    OnButton("NavSaveButton", save);
    OnAction("MenuWorkspaceSaveFull", [c] { Fire(c->OnMenuWorkspaceSaveFullAsync()); });
    OnAction("MenuWorkspaceExtract", extract);
    OnButton("NavExtractButton", extract);
    OnAction("MenuEditSpace", space);
    OnAction("SpaceComboEditSpace", space);
    OnButton("NavSpaceButton", space);
    OnAction("MenuWorkspaceVerify", verify);
    OnAction("CtxVerify", verify);
    OnButton("NavVerifyButton", verify);
    OnAction("MenuSnapshotDiff", diff);
    OnAction("CtxDiff", diff);
    OnButton("NavDiffButton", diff);
    OnAction("MenuWorkspaceRepair", repair);
    OnButton("NavRepairButton", repair);
    OnAction("MenuWorkspaceActivity", [c] { Fire(c->OnMenuWorkspaceActivityAsync()); });
    OnAction("MenuSnapshotFuse", fuse);
    OnAction("CtxFuse", fuse);
    OnButton("NavFuseButton", fuse);
    OnAction("MenuSnapshotDelete", del);
    OnAction("CtxDelete", del);
    OnButton("NavDeleteButton", del);
    OnAction("MenuSnapshotRestore", restore);
    OnAction("CtxRestore", restore);
    OnButton("NavRestoreButton", restore);
    OnAction("MenuWorkspaceConfig", [c] { Fire(c->OnMenuWorkspaceConfigAsync()); });
    OnAction("MenuWorkspaceGC", [c] { Fire(c->OnMenuWorkspaceGCAsync()); });
    OnAction("CtxDeleteMultiple", [this] { Fire(OnSnapshotCleanup()); });

    // Read when the command runs, not when it is wired, so a handler gets the row that is primary
    // at the click. With no row the controller receives empty texts.
    const auto snapshotOf = [this] { return MenuSnapshot(); };
    OnAction("CtxRepairEstimate", [c, snapshotOf] {
        const std::optional<SnapshotListItem> row = snapshotOf();
        Fire(c->OnSnapshotRepairEstimateAsync(row ? row->SnapshotId() : QString(), row ? row->Space() : QString()));
    });
    OnAction("CtxRepairPrepare", [c, snapshotOf] {
        const std::optional<SnapshotListItem> row = snapshotOf();
        Fire(c->OnSnapshotRepairPrepareAsync(row ? row->SnapshotId() : QString(), row ? row->Space() : QString()));
    });
    // Two switches make four commands: folders chooses the controller method, full is passed
    // through. "CtxScopedSaveFoldersFull" calls OnSnapshotScopedSavePickFoldersAsync(id, true).
    const struct {
        const char* name;
        bool folders;
        bool full;
    } scoped[] = {{"CtxScopedSaveFiles", false, false},
                  {"CtxScopedSaveFilesFull", false, true},
                  {"CtxScopedSaveFolders", true, false},
                  {"CtxScopedSaveFoldersFull", true, true}};
    for (const auto& entry : scoped) {
        // Copied out because the handler outlives the table, which ends with Wire; a captured
        // reference to entry would dangle.
        const bool folders = entry.folders;
        const bool full = entry.full;
        OnAction(entry.name, [c, snapshotOf, folders, full] {
            const std::optional<SnapshotListItem> row = snapshotOf();
            const QString id = row ? row->SnapshotId() : QString();
            Fire(folders ? c->OnSnapshotScopedSavePickFoldersAsync(id, full) : c->OnSnapshotScopedSavePickFilesAsync(id, full));
        });
    }
    // Two formats times three write modes. "CtxAutonoteDetailReplace" leads to
    // RunSnapshotAutonoteAsync("detail", "replace"), with both texts held as QStrings in the
    // handler.
    const struct {
        const char* name;
        const char* format;
        const char* mode;
    } autonotes[] = {{"CtxAutonoteStandardAppend", "standard", "append"},
                     {"CtxAutonoteStandardReplace", "standard", "replace"},
                     {"CtxAutonoteStandardOverwrite", "standard", "overwrite"},
                     {"CtxAutonoteDetailAppend", "detail", "append"},
                     {"CtxAutonoteDetailReplace", "detail", "replace"},
                     {"CtxAutonoteDetailOverwrite", "detail", "overwrite"}};
    for (const auto& entry : autonotes) {
        const QString format = QString::fromLatin1(entry.format);
        const QString mode = QString::fromLatin1(entry.mode);
        OnAction(entry.name, [this, format, mode] { Fire(RunSnapshotAutonoteAsync(format, mode)); });
    }
    OnAction("NotesOpenAction", [c] { c->OnNoteOpen(); });

    if (auto* recent = Element<QMenu>("MenuOpenRecent")) {
        connect(recent, &QMenu::aboutToShow, this, [this] { Fire(OnMenuOpenRecentSubmenuOpened()); });
    }
    // Double clicks that open things, seen before the controls inside act on them.
    for (const char* name : {"WorkingFolderPathText", "WorkingFolderStateText", "NotesOpenSurface"}) {
        if (auto* widget = Element<QWidget>(name)) widget->installEventFilter(this);
    }
    // QPlainTextEdit is a scroll area whose viewport receives the mouse events, so a filter on the
    // edit itself would miss the double clicks.
    if (auto* notes = Element<QPlainTextEdit>("NotesText")) notes->viewport()->installEventFilter(this);
}

// Acts only on double clicks and hands other events to the base class. The two working-folder
// labels open the workspace; the other watched objects, the notes surface and the notes viewport,
// open the note. A widget newly given this filter needs its own branch unless it should open the
// note as well.
bool MainViewCommands::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::MouseButtonDblClick) return QObject::eventFilter(watched, event);
    const QString name = watched->objectName();
    if (name == QStringLiteral("WorkingFolderPathText") || name == QStringLiteral("WorkingFolderStateText")) {
        Fire(Discard(m_controller->OnWorkspaceOpenAsync()));
        return true;
    }
    m_controller->OnNoteOpen();
    // Returning true stops the event here, so a double click in the notes does not also select a
    // word.
    return true;
}

} // namespace kavel::gui
