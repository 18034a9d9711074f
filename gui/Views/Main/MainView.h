#pragma once
// The main view: the content of the main window. Its layout (MainView.ui) names every element the
// code reaches; other code finds them with Element<T>(name). Built over the main composition's
// services and actions; it follows the application state (workspace and space), keeps the snapshot
// rows shown in SnapshotList and the details of the primary selected snapshot.

#include <QFuture>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "gui/Styles/AppThemeService.h"
#include "gui/Views/Interaction/SnapshotCompareLaunchers.h"
#include "gui/Views/SnapshotList/SnapshotRows.h"

class QAbstractButton;
class QItemSelection;
class QKeyEvent;
class QLabel;

namespace Ui {
class MainView;
}

namespace kavel::gui {

struct MainViewComposition;
class AppStateService;
class FilesTabPresenter;
class MainViewAutosave;
class MainViewReloader;
class NotesPresenter;
class RootSplitView;
class SideNavButton;
class SnapshotJumpController;
class MainViewCommands;
class IWorkspaceWindowOpener;
class SnapshotListModel;
class SnapshotSelectionCoordinator;

class MainView : public QWidget {
    Q_OBJECT
public:
    // composition must not be null (ArgumentNullError naming "composition"). windows opens the
    // windows the commands lead to; none: the program's own opener. compareLaunchers: the Files
    // tab's comparison windows (none: the program's); the view runs them inside its exclusive run.
    explicit MainView(std::shared_ptr<const MainViewComposition> composition, QWidget* parent = nullptr,
                      std::shared_ptr<IWorkspaceWindowOpener> windows = nullptr,
                      std::optional<SnapshotCompareLaunchers> compareLaunchers = std::nullopt);
    ~MainView() override;
    const MainViewComposition& Composition() const { return *m_composition; }

    // The layout's element of that name and type, or null.
    template <typename T>
    T* Element(const QString& name) const {
        return findChild<T*>(name);
    }
    // The generated layout (every named element as a member).
    Ui::MainView& Layout() const { return *m_ui; }

    // The side-navigation buttons and their labels, in the same order (12 each).
    const QList<SideNavButton*>& NavigationButtons() const { return m_navButtons; }
    const QList<QLabel*>& NavigationLabels() const { return m_navLabels; }

    SnapshotSelectionCoordinator& SelectionCoordinator() const { return *m_coordinator; }
    SnapshotListModel& SnapshotModel() const { return *m_model; }
    MainViewReloader& Reloader() const { return *m_reloader; }
    SnapshotJumpController& JumpController() const { return *m_jump; }
    // The snapshot rows now shown in SnapshotList, in list order.
    const SnapshotRows& Rows() const { return m_rows; }

    // ---- Lifecycle and application state ----
    void OnStateChanged();
    // Empties every workspace-dependent control.
    void ClearUiForWorkspaceChange();
    // Shows the error of a snapshot list that could not be read in the list's place (SnapshotListFailure);
    // none shows the list.
    void ShowSnapshotListFailure(const std::optional<QString>& failure);
    // The window that owns messages and dialogs, or null.
    QWidget* GetOwnerWindow() const;
    // Cancels the view's background work (the view stays usable).
    void OnDetachedFromVisualTree();
    QFuture<void> ReloadAllAsync(bool selectLatest);
    QFuture<void> ReloadSnapshotsAsync(bool selectLatest);

    // ---- Keyboard, navigation pane and theme ----
    bool TryFocusSelectedTabHeader();
    void OnPaneToggleClick();
    // Shows the navigation labels exactly while the pane is open (buttons centre the icon when closed).
    void UpdateSideNavLayout();
    void OnMenuThemeSystem() { ChooseTheme(AppThemeMode::System); }
    void OnMenuThemeDark() { ChooseTheme(AppThemeMode::Dark); }
    void OnMenuThemeLight() { ChooseTheme(AppThemeMode::Light); }
    void UpdateThemeMenuChecks(AppThemeMode mode);

    // ---- Overview and snapshot details ----
    QFuture<void> UpdateOverviewFromPrimaryAsync();
    void ClearOverviewUi();
    void SetOverviewTotalSize(const QString& text);
    bool IsNotesTabActive() const;
    QFuture<void> UpdateNotesFromPrimaryAsync();
    QFuture<void> UpdateFilesFromPrimaryIfVisibleAsync();
    void ClearFilesUi();
    // Empties the Notes editor (and cancels its pending load).
    void ClearNotesUi();
    // Selects exactly that row and shows its details; an index outside the rows is ignored.
    void JumpToSnapshotIndex(int index);
    int GetIndexOfItem(const SnapshotListItem* item) const;
    // The primary row's index, -1 without one.
    int PrimaryIndex() const;
    FilesTabPresenter* FilesPresenter() const { return m_files.get(); }
    // The autosave strip and settings panel.
    MainViewAutosave& Autosave() const { return *m_autosave; }

    // The header's working-folder texts (MainViewCommands).
    void UpdateWorkingFolderText();
    // Where the view's commands go: the controller, the exclusive run, the banner, recents.
    MainViewCommands& Commands() const { return *m_commands; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void ChooseTheme(AppThemeMode mode);
    void OnSpaceSelectionChanged();
    void OnSnapshotSelectionChanged(const QItemSelection& selected);
    void OnDetailTabsSelectionChanged();
    // True when the key was handled (it then does not reach its target).
    bool OnMainViewKeyDown(QKeyEvent* event);
    void OnAttachedToVisualTree();
    void StartDetailUpdates();
    void PlaceOverlays();
    // Creates the notes and Files presenters over the detail tabs (MainView.FilesNotes.cpp).
    void CreateDetailPresenters();

    std::shared_ptr<const MainViewComposition> m_composition;
    std::unique_ptr<Ui::MainView> m_ui;
    AppStateService* m_state = nullptr;
    QList<SideNavButton*> m_navButtons;
    QList<QLabel*> m_navLabels;

    SnapshotListModel* m_model = nullptr;
    std::unique_ptr<SnapshotSelectionCoordinator> m_coordinator;
    MainViewReloader* m_reloader = nullptr;
    SnapshotJumpController* m_jump = nullptr;
    MainViewCommands* m_commands = nullptr;
    MainViewAutosave* m_autosave = nullptr;
    std::unique_ptr<NotesPresenter> m_notes;
    std::unique_ptr<FilesTabPresenter> m_files;

    SnapshotRows m_rows;
    QString m_rememberedWorkspace;
    QString m_rememberedSpace;
    bool m_spaceSelectionGuard = false;
    bool m_snapshotSelectionGuard = false;
    bool m_startupPosted = false;
    bool m_columnsSized = false;
};

} // namespace kavel::gui
