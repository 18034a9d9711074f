/*
 * Builds the main view over its layout, connects the helpers that do its work and keeps it in step
 * with the application state. The constructor creates model, coordinator, reloader, commands,
 * presenters and autosave in dependency order and then starts the first full reload. Later changes
 * of workspace or space arrive in OnStateChanged, which reloads the snapshots or clears everything
 * first. The two selection guards are shared with the reloader, so that filling controls from code
 * is not mistaken for user input. Overlay placement, key handling and the theme menu are handled
 * here as well.
 */
#include "gui/Views/Main/MainView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QTabBar>
#include <QTimer>

#include "core/Common/Base/Errors.h"
#include "gui/App.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/SideNavButton.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Interaction/MainViewCommands.h"
#include "gui/Views/Interaction/MainViewReloader.h"
#include "gui/Views/Interaction/NotesPresenter.h"
#include "gui/Views/Interaction/SnapshotJumpController.h"
#include "gui/Views/Interaction/SnapshotSelectionCoordinator.h"
#include "gui/Views/Main/MainViewAutosave.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/SnapshotList/SnapshotCardList.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "gui/Views/Widgets/RootSplitView.h"
#include "ui_MainView.h"

namespace kavel::gui {

MainView::MainView(std::shared_ptr<const MainViewComposition> composition, QWidget* parent,
                   std::shared_ptr<IWorkspaceWindowOpener> windows,
                   std::optional<SnapshotCompareLaunchers> compareLaunchers)
    : QWidget(parent), m_composition(std::move(composition)), m_rows(MakeSnapshotRows()) {
    // Checked before anything dereferences the composition; the parameter was moved from, so the
    // member is tested.
    if (!m_composition) throw ArgumentNullError("composition");
    m_ui = std::make_unique<Ui::MainView>();
    m_ui->setupUi(this);
    Ui::MainView& ui = *m_ui;
    const MainViewServices& services = m_composition->Services;
    m_state = services.State;

    m_navButtons = {ui.NavWorkingFolderButton, ui.NavRevealButton, ui.NavInitializeButton, ui.NavSaveButton,
                    ui.NavExtractButton,       ui.NavSpaceButton,  ui.NavVerifyButton,     ui.NavDiffButton,
                    ui.NavFuseButton,          ui.NavDeleteButton, ui.NavRestoreButton,    ui.NavRepairButton};
    m_navLabels = {ui.NavWorkingFolderLabel, ui.NavRevealLabel, ui.NavInitializeLabel, ui.NavSaveLabel,
                   ui.NavExtractLabel,       ui.NavSpaceLabel,  ui.NavVerifyLabel,     ui.NavDiffLabel,
                   ui.NavFuseLabel,          ui.NavDeleteLabel, ui.NavRestoreLabel,    ui.NavRepairLabel};
    // Mouse events pass through the labels, the icons and the workspace overlay to the widgets
    // beneath them.
    for (QLabel* label : m_navLabels) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    ui.PaneToggleIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    ui.AutosaveSettingsIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    ui.WorkspaceOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    SetWidgetOpacity(ui.NotesHelpText, 0.55);

    // Content columns 2* | 5 | 3*; the Files panes 2* | 5 | 3*.
    ui.ContentSplitter->setStretchFactor(0, 2);
    ui.ContentSplitter->setStretchFactor(1, 3);
    ui.FilesSplitter->setStretchFactor(0, 2);
    ui.FilesSplitter->setStretchFactor(1, 3);
    // The two Overview cards share the row equally.
    ui.OverviewCards->setStretch(0, 1);
    ui.OverviewCards->setStretch(1, 1);

    // The snapshot list: one shared rows instance shown as cards.
    m_model = new SnapshotListModel(this);
    // setModel installs a new selection model, so the coordinator and the selectionChanged
    // connection below have to come after it.
    ui.SnapshotList->setModel(m_model);
    ui.SnapshotList->setItemDelegate(new SnapshotCardDelegate(ui.SnapshotList));
    ui.SnapshotList->setMouseTracking(true);
    ui.SnapshotList->viewport()->setAttribute(Qt::WA_Hover);
    m_coordinator = std::make_unique<SnapshotSelectionCoordinator>(ui.SnapshotList, m_model, QStringLiteral("KavelPrimary"),
                                                                   QStringLiteral("KavelSecondary"));

    for (QComboBox* combo : {ui.SpaceCombo, ui.AutosaveIntervalCombo, ui.AutosaveScanModeCombo, ui.AutosaveNoteDetailCombo}) {
        ComboBoxMenuPaletteStyler::Attach(combo);
    }
    // The check marks are set from the stored mode before the actions are connected. The
    // connections use triggered, which setChecked does not emit, so marking an entry never applies
    // a theme.
    UpdateThemeMenuChecks(AppThemeService::LoadThemeMode());
    connect(ui.MenuThemeSystem, &QAction::triggered, this, &MainView::OnMenuThemeSystem);
    connect(ui.MenuThemeDark, &QAction::triggered, this, &MainView::OnMenuThemeDark);
    connect(ui.MenuThemeLight, &QAction::triggered, this, &MainView::OnMenuThemeLight);

    connect(ui.SpaceCombo, &QComboBox::currentIndexChanged, this, &MainView::OnSpaceSelectionChanged);
    connect(ui.SnapshotList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected) { OnSnapshotSelectionChanged(selected); });
    connect(ui.DetailTabs, &QTabWidget::currentChanged, this, &MainView::OnDetailTabsSelectionChanged);

    // The rows are fetched through a function on every use, because m_rows is replaced as a whole
    // when a list is loaded or cleared.
    m_jump = new SnapshotJumpController(
        ui.SnapshotJumpBox, [this] { return m_rows; }, [this] { return PrimaryIndex(); },
        [this](int index) { JumpToSnapshotIndex(index); }, this);

    // Key presses anywhere in the view are seen before their target (F6).
    qApp->installEventFilter(this);

    // The reloader reaches the view only through these functions and the controls passed to it.
    // Some of them use m_notes and m_files, which do not exist yet, so no reload may start before
    // CreateDetailPresenters has run.
    MainViewReloader::Callbacks callbacks;
    callbacks.SetSpaceSelectionGuard = [this](bool on) { m_spaceSelectionGuard = on; };
    callbacks.SetSnapshotSelectionGuard = [this](bool on) { m_snapshotSelectionGuard = on; };
    callbacks.SetRows = [this](const SnapshotRows& rows) { m_rows = rows; };
    callbacks.SetListFailure = [this](const std::optional<QString>& failure) { ShowSnapshotListFailure(failure); };
    callbacks.IndexOfItem = [this](const SnapshotListItem* item) { return GetIndexOfItem(item); };
    callbacks.ClearOverview = [this] { ClearOverviewUi(); };
    callbacks.ClearNotes = [this] { ClearNotesUi(); };
    callbacks.ClearFiles = [this] { ClearFilesUi(); };
    callbacks.UpdateOverview = [this] { UpdateOverviewFromPrimaryAsync(); };
    callbacks.UpdateNotes = [this] { UpdateNotesFromPrimaryAsync(); };
    callbacks.UpdateFiles = [this] { UpdateFilesFromPrimaryIfVisibleAsync(); };
    m_reloader = new MainViewReloader(m_state, services.Paths, services.IndexService, ui.SpaceCombo, ui.SnapshotList,
                                      m_model, m_coordinator.get(), std::move(callbacks), this);

    // Every menu item, navigation button and context item goes to the commands.
    MainViewCommandsHost host;
    host.GetOwnerWindow = [this] { return GetOwnerWindow(); };
    host.ReloadAllAsync = [this](bool latest) { return ReloadAllAsync(latest); };
    host.ReloadSnapshotsAsync = [this](bool latest) { return ReloadSnapshotsAsync(latest); };
    host.UpdateNotesFromPrimaryAsync = [this] { return UpdateNotesFromPrimaryAsync(); };
    // Commands receive a copy of the row, so a reload that replaces the rows while a command runs
    // does not change the snapshot it works on.
    const auto rowOf = [](const SnapshotListItem* item) {
        return item != nullptr ? std::optional<SnapshotListItem>(*item) : std::nullopt;
    };
    host.PrimarySnapshot = [this, rowOf] { return rowOf(m_coordinator->Primary()); };
    host.SecondarySnapshot = [this, rowOf] { return rowOf(m_coordinator->Secondary()); };
    host.SelectedSnapshots = [this] {
        QList<SnapshotListItem> selected;
        for (const QModelIndex& index : m_ui->SnapshotList->selectionModel()->selectedIndexes()) {
            // A selected index may lie beyond m_rows while model and rows are being exchanged;
            // such an index is left out.
            if (m_rows && index.row() >= 0 && index.row() < m_rows->size()) selected.append(m_rows->at(index.row()));
        }
        return selected;
    };
    m_commands = new MainViewCommands(this, *m_composition, std::move(host), {}, std::move(windows),
                                      std::move(compareLaunchers));
    // The Files tab reaches its comparison windows through the commands' exclusive run.
    CreateDetailPresenters();
    m_commands->SubscribeFilesRequests(*m_files);
    MainViewAutosave::Hooks autosaveHooks;
    autosaveHooks.WorkspacePath = [this] { return m_state->WorkspacePath(); };
    // The space shown in the combo wins; with no entry or a blank one, for instance while the
    // combo is being refilled, the state's space name is used.
    autosaveHooks.SpaceName = [this] {
        const QString selected = m_ui->SpaceCombo->currentIndex() >= 0 ? m_ui->SpaceCombo->currentText() : QString();
        return selected.trimmed().isEmpty() ? m_state->SpaceName() : selected;
    };
    // Ticks share the view's one exclusive run: a firing while a command runs or while a window that
    // holds the run is open is dropped.
    autosaveHooks.RunExclusive = [this](std::function<QFuture<void>()> operation, bool showBusy) {
        return m_commands->RunExclusiveAsync(std::move(operation), showBusy);
    };
    // Passing false asks for a reload that does not jump to the latest snapshot, so an automatic
    // save does not move the user's selection.
    autosaveHooks.ReloadSnapshotsKeepingSelection = [this] { return m_reloader->ReloadSnapshotsAsync(false); };
    autosaveHooks.OwnerWindow = [this] { return GetOwnerWindow(); };
    m_autosave = new MainViewAutosave(ui, services.AutosaveSettings, m_composition->Actions.WorkspaceAutosave,
                                      std::move(autosaveHooks), this);

    // Hot keys of the menu work wherever the view has the focus.
    addActions({ui.MenuOpenFolder, ui.MenuRefresh});
    connect(ui.PaneToggleButton, &QAbstractButton::clicked, this, &MainView::OnPaneToggleClick);
    // The snapshot menu opens on a row (not on the empty list below the rows).
    connect(ui.SnapshotList, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        if (!m_ui->SnapshotList->indexAt(position).isValid()) return;
        m_ui->SnapshotContextMenu->popup(m_ui->SnapshotList->viewport()->mapToGlobal(position));
    });

    // A change raised on another thread runs here after the events already queued.
    connect(m_state, &AppStateService::Changed, this, &MainView::OnStateChanged);
    // Stored in the form OnStateChanged computes, so a later signal for the same folder is not
    // taken for a change of workspace.
    m_rememberedWorkspace = KavelGuiPathService::WorkingFolderOrEmpty(m_state->WorkspacePath());
    m_rememberedSpace = m_state->SpaceName().trimmed().isEmpty() ? QString() : m_state->SpaceName();

    ui.RootSplitView->SetPaneOpen(false);
    // Run once by hand, because SetPaneOpen is not what shows or hides the labels.
    UpdateSideNavLayout();
    UpdateWorkingFolderText();
    // The settings are loaded before the first reload starts, the same order as after a change of
    // workspace.
    m_autosave->LoadAutosaveSettingsForWorkspace(m_state->WorkspacePath());
    m_reloader->ReloadAllAsync(true);
}

MainView::~MainView() {
    // The filter goes first, so no key event reaches a half-destroyed view. The helpers created
    // with this view as parent are deleted later by QObject's destructor, so they can still be
    // called here.
    qApp->removeEventFilter(this);
    OnDetachedFromVisualTree();
}

// ---- Lifecycle and application state ----

void MainView::OnStateChanged() {
    UpdateWorkingFolderText();
    const QString workspace = KavelGuiPathService::WorkingFolderOrEmpty(m_state->WorkspacePath());
    QString space = m_state->SpaceName().trimmed();
    if (space.isEmpty()) space = QStringLiteral("main");
    // The workspace is compared exactly: blanks around a path name another folder.
    if (workspace == m_rememberedWorkspace) {
        if (space == m_rememberedSpace) return;
        m_rememberedSpace = space;
        m_reloader->ReloadSnapshotsAsync(true);
        return;
    }
    // Remembered before the work starts, so a further signal that arrives meanwhile is compared
    // with the new pair and does not start the same change again.
    m_rememberedWorkspace = workspace;
    m_rememberedSpace = space;
    // The timer stops before the controls are emptied, so no tick falls between the old workspace
    // and the new one's settings.
    m_autosave->StopAutosaveTimer(true);
    ClearUiForWorkspaceChange();
    m_autosave->LoadAutosaveSettingsForWorkspace(workspace);
    m_reloader->ReloadAllAsync(true);
}

void MainView::ShowSnapshotListFailure(const std::optional<QString>& failure) {
    m_ui->SnapshotListFailure->setText(failure ? QStringLiteral("The snapshots could not be read:\n") + *failure
                                               : QString());
    // Exactly one of the two is shown, so an unreadable list cannot be confused with an empty one.
    m_ui->SnapshotListFailure->setVisible(failure.has_value());
    m_ui->SnapshotList->setVisible(!failure.has_value());
}

void MainView::ClearUiForWorkspaceChange() {
    // Pending loads are cancelled first; otherwise a result for the old workspace could fill the
    // controls again after they were emptied.
    m_reloader->Cancel();
    m_notes->CancelPending();
    m_files->Cancel();
    SqliteGuiManifestPoolCleaner::TryClearAllPools();
    // Emptying the combo and the selection raises change signals; without the guards the handlers
    // would start detail updates in the middle of the clearing.
    m_spaceSelectionGuard = m_snapshotSelectionGuard = true;
    try {
        m_ui->SpaceCombo->clear();
        ShowSnapshotListFailure(std::nullopt);
        // The view and the model get the same new rows object, so row numbers mean the same in
        // both.
        m_rows = MakeSnapshotRows();
        m_model->SetRows(m_rows);
        m_ui->SnapshotList->selectionModel()->clearSelection();
        // The coordinator drops its primary and secondary rows after the selection is gone,
        // because they belonged to the old list.
        m_coordinator->Reset();
        m_coordinator->ClearRoleClassesFromRealizedContainers();
        ClearOverviewUi();
        ClearNotesUi();
        ClearFilesUi();
    } catch (...) {
        // The guards are lowered on the failure path too; left set, they would make the view
        // ignore every later selection.
        m_spaceSelectionGuard = m_snapshotSelectionGuard = false;
        throw;
    }
    m_spaceSelectionGuard = m_snapshotSelectionGuard = false;
}

QWidget* MainView::GetOwnerWindow() const {
    QWidget* top = window();
    // window() returns the view itself when it has no enclosing window. The view is not its own
    // owner, so the application's main window is used then, and null if the application is not an
    // App.
    if (top != this && top->isWindow()) return top;
    if (auto* app = qobject_cast<App*>(qApp)) return app->MainWindowInstance();
    return nullptr;
}

void MainView::OnDetachedFromVisualTree() {
    // Each helper is tested because this also runs from the destructor. Nothing is deleted, so a
    // later reload can start the work again.
    if (m_reloader) m_reloader->Cancel();
    if (m_jump) m_jump->CancelPending();
    if (m_notes) m_notes->CancelPending();
    if (m_files) m_files->Cancel();
    if (m_autosave) m_autosave->StopAutosaveTimer(false);
}

QFuture<void> MainView::ReloadAllAsync(bool selectLatest) { return m_reloader->ReloadAllAsync(selectLatest); }

QFuture<void> MainView::ReloadSnapshotsAsync(bool selectLatest) { return m_reloader->ReloadSnapshotsAsync(selectLatest); }

void MainView::OnAttachedToVisualTree() {
    // Each showing of the view leads here, but the start-up flow is posted only the first time.
    if (m_startupPosted) return;
    m_startupPosted = true;
    // The zero timer fires after control returns to the event loop, and with this as its context
    // it is dropped if the view is destroyed before that.
    QTimer::singleShot(0, this, [this] { m_commands->RunStartupOpenFlowSafeAsync(); });
    // The start-up open flow runs once the window is shown and idle.
}

void MainView::UpdateWorkingFolderText() {
    // m_commands is null until the constructor has created it; a call before that does nothing.
    if (m_commands != nullptr) m_commands->UpdateWorkingFolderText();
}

// ---- Keyboard ----

bool MainView::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees the events of the whole application. Keys for other windows, or for objects
    // that are not widgets, pass on untouched.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* target = static_cast<QWidget*>(watched);
        if (target == this || isAncestorOf(target)) {
            if (OnMainViewKeyDown(static_cast<QKeyEvent*>(event))) return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool MainView::OnMainViewKeyDown(QKeyEvent* event) {
    // Only a plain F6 counts; Shift+F6, for example, goes on to its target.
    if (event->key() != Qt::Key_F6 || event->modifiers() != Qt::NoModifier) return false;
    return TryFocusSelectedTabHeader();
}

bool MainView::TryFocusSelectedTabHeader() {
    QTabWidget* tabs = m_ui->DetailTabs;
    if (tabs == nullptr || tabs->currentIndex() < 0) return false;
    QTabBar* header = tabs->tabBar();
    header->setFocus(Qt::TabFocusReason);
    // The result tells whether the focus was really taken, and F6 is swallowed only in that case.
    return header->hasFocus();
}

// ---- Navigation pane and theme ----

void MainView::OnPaneToggleClick() {
    m_ui->RootSplitView->SetPaneOpen(!m_ui->RootSplitView->IsPaneOpen());
    UpdateSideNavLayout();
}

void MainView::UpdateSideNavLayout() {
    const bool open = m_ui->RootSplitView->IsPaneOpen();
    for (QLabel* label : m_navLabels) label->setVisible(open);
    for (SideNavButton* button : m_navButtons) button->setLabelVisible(open);
}

void MainView::ChooseTheme(AppThemeMode mode) {
    try {
        // Saving comes first but does not decide the outcome: if it throws, a warning is shown and
        // the theme is applied and marked all the same.
        AppThemeService::SaveThemeMode(mode);
    } catch (const std::exception& error) {
        // The chosen theme still applies for this session.
        MessageWindowOptions options;
        options.Title = QStringLiteral("Theme not saved");
        options.Message = QStringLiteral("The theme setting could not be saved:\n") + QString::fromUtf8(error.what());
        options.Icon = MessageWindowIcon::Warning;
        (new MessageWindow())->ShowInternalAsync(GetOwnerWindow(), options);
    }
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) AppThemeService::ApplyTheme(app, mode);
    UpdateThemeMenuChecks(mode);
}

void MainView::UpdateThemeMenuChecks(AppThemeMode mode) {
    // All three marks are derived from the one mode, so the mark of the previous choice disappears
    // without being tracked.
    m_ui->MenuThemeSystem->setChecked(mode == AppThemeMode::System);
    m_ui->MenuThemeDark->setChecked(mode == AppThemeMode::Dark);
    m_ui->MenuThemeLight->setChecked(mode == AppThemeMode::Light);
}

// ---- Layout ----

void MainView::PlaceOverlays() {
    m_ui->BusyOverlay->setGeometry(rect());
    QWidget* overlay = m_ui->WorkspaceOverlay;
    // At most 760 wide with a margin of 14 on each side: a view 1000 wide gives 760 at x = 120,
    // one 400 wide gives 372 at x = 14. The inner max keeps the width from going below 0 in a very
    // narrow view.
    const int width = std::min(760, std::max(0, this->width() - 28));
    overlay->setGeometry((this->width() - width) / 2, 14, width, overlay->sizeHint().height());
    overlay->raise();
    // Raised last, so the busy overlay covers the workspace overlay too.
    m_ui->BusyOverlay->raise();
}

void MainView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceOverlays();
}

void MainView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Done at the first showing only, when the splitters have a real width; later showings keep
    // the sizes the user dragged.
    if (!m_columnsSized) {
        m_columnsSized = true;
        const int total = m_ui->ContentSplitter->width() - m_ui->ContentSplitter->handleWidth();
        // The second part is the remainder, so rounding loses no pixel: 1001 gives 400 and 601.
        if (total > 0) m_ui->ContentSplitter->setSizes({total * 2 / 5, total - total * 2 / 5});
        const int files = m_ui->FilesSplitter->width() - m_ui->FilesSplitter->handleWidth();
        if (files > 0) m_ui->FilesSplitter->setSizes({files * 2 / 5, files - files * 2 / 5});
    }
    // Placed here as well as on resize, so the overlays have their geometry whenever the view
    // appears.
    PlaceOverlays();
    OnAttachedToVisualTree();
}

} // namespace kavel::gui
