#pragma once
// The fuse window: a snapshot browser (spaces, snapshot cards, and the overview, files and note of
// the selected snapshot) from which the user picks a LEFT and a RIGHT snapshot and an output space,
// and the fuse settings pane that runs `kavel fuse` through the composition's WorkspaceFuseAction.
// LEFT wins where both snapshots hold a path; that rule is the command's, the window only states it.
//
// Threads: everything runs on the UI thread; the space and snapshot listings and the overview read
// run on pool threads. Reloads (spaces and snapshots) and detail updates (overview, Files, Notes)
// each go through their own latest-wins guard: a newer one cancels the older, which then applies
// nothing. The window's coroutines hold the window weakly and stop once it is gone or disposed.
//
// Busy: a fuse run and every Files-tab action run as the window's one exclusive run. Meanwhile the
// busy overlay covers the window and takes its pointer and keyboard input (a second run is dropped);
// the focus returns where it was afterwards. Closing the window disposes it once.

#include <QDialog>
#include <QFuture>
#include <QList>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "gui/GuiCompositionRoot.h"
#include "gui/Services/AsyncCtsGuard.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/SnapshotList/SnapshotRows.h"
#include "gui/Views/Widgets/NamedElements.h"

class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeView;

namespace kavel::gui {

struct ActionSeams;
class ExclusiveRunGate;
class IShellOpener;
class NotesPresenter;
class SnapshotJumpController;
class SnapshotListModel;

// One row of the fuse window's snapshot list: the listed snapshot and the space it was listed for.
struct SnapshotRowView {
    QString Space;     // the listed space at load time ("main" when blank)
    SnapshotListItem Item;
    QString DateText;  // the item's date text
    QString FullId;    // the item's snapshot id

    static SnapshotRowView FromItem(const QString& space, const SnapshotListItem& item);
};

class FuseWindow : public QDialog {
    Q_OBJECT
public:
    // Builds the layout, binds its named controls (a missing one fails with "<name> not found
    // (x:Name mismatch)."), creates the presenters and the jump box and starts the first reload.
    explicit FuseWindow(FuseWindowComposition composition, QWidget* parent = nullptr);
    ~FuseWindow() override;

    // The layout's element of that name and kind; throws InvalidOperationError "<name> not found
    // (x:Name mismatch)." when there is none.
    template <typename T>
    static T* Find(const QObject* root, const char* name) {
        return FindNamedElement<T>(root, name);
    }

    // Gives the five actions these seams and opens notes through the shell seam (tests).
    void UseSeams(const ActionSeams& seams);

    // ---- LEFT and RIGHT, the error line and the fuse ----
    const std::optional<SnapshotRowView>& Left() const { return m_left; }
    const std::optional<SnapshotRowView>& Right() const { return m_right; }
    // Sets one side (none clears it) and shows both cards.
    void SetLeft(std::optional<SnapshotRowView> row);
    void SetRight(std::optional<SnapshotRowView> row);
    void SetLeftFromSelected();
    void SetRightFromSelected();
    // A double tap on the list: LEFT first, then RIGHT (replacing an earlier RIGHT).
    void SnapshotList_OnDoubleTapped();
    void UpdateSelectionFields();
    // The card's date: the date text without its " (fff)" suffix, else the list date, else the id.
    static QString GetFuseCardDateText(const SnapshotRowView& row);
    void ShowError(const QString& text);
    void ClearError();
    // Checks LEFT, RIGHT and the output space (reporting on the error line), then fuses.
    QFuture<void> FuseButton_OnClick();
    // Runs the fuse under the busy overlay, then reloads; completes when the reload has started.
    QFuture<void> ExecuteFuseAsync();
    bool IsBusy() const;
    // Releases the window's subscriptions and loads; runs once (when the window closes).
    void Dispose();
    bool IsDisposed() const { return m_disposed; }

    // ---- The browser ----
    void UpdateWorkingFolderText();
    void OnAppStateChanged();
    // Spaces, then snapshots, then the cards and the detail of the selected row; latest wins.
    // Completes when this reload has applied everything (or was superseded).
    QFuture<void> ReloadAllAsync();
    void OnSpaceSelectionChanged();
    // Selects that row and scrolls it into view; an index outside the rows changes nothing.
    void JumpToIndex(int index);
    const SnapshotRows& Items() const { return m_items; }
    const QList<SnapshotRowView>& Rows() const { return *m_rows; }
    // The selected row, -1 without one.
    int SelectedIndex() const;

    // ---- The detail ----
    // Header, overview and the visible tab for the selected snapshot; latest wins.
    QFuture<void> UpdateDetailsFromPrimaryAsync();
    void ClearOverviewUi();
    void ApplyEmptyDetail();
    bool IsNotesTabActive() const;
    bool TryFocusSelectedTabHeader();
    // The Files-tab requests (also subscribed to the presenter's events).
    QFuture<void> OnFilesOpenRequestedAsync(FilesTabPresenter::OpenRequest request);
    QFuture<void> OnFilesOpenManyRequestedAsync(QList<FilesTabPresenter::OpenRequest> requests);
    QFuture<void> OnFilesRestoreRequestedAsync(FilesTabPresenter::OpenRequest request);
    QFuture<void> OnFilesRestoreManyRequestedAsync(QList<FilesTabPresenter::OpenRequest> requests);
    QFuture<void> OnFilesValidateRequestedAsync(FilesTabPresenter::OpenRequest request);
    QFuture<void> OnFilesValidateManyRequestedAsync(QList<FilesTabPresenter::OpenRequest> requests);
    // Opens the selected snapshot's note.md with the desktop's application for it, when it is a
    // regular file (not a link) of a valid space and id under the workspace's snapshot folders.
    void OnNoteOpen();
    FilesTabPresenter* FilesPresenter() const { return m_files.get(); }
    SnapshotJumpController* JumpController() const { return m_jump; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The named controls of the layout, bound by BindControls.
    struct Controls {
        QLabel* WorkingFolderPathText;
        QLabel* WorkingFolderStateText;
        QComboBox* SpaceCombo;
        QComboBox* OutputSpaceCombo;
        QLineEdit* SearchBox;
        QListView* SnapshotList;
        QTabWidget* DetailTabs;
        QWidget* FilesTab;
        QLabel* DetailHeaderSpace;
        QLabel* DetailHeaderSeparator;
        QLabel* DetailHeaderDate;
        QLabel* ErrorText;
        QLabel* LeftSpaceText;
        QLabel* LeftDateText;
        QWidget* LeftMillisBadge;
        QLabel* LeftMillisText;
        QLabel* LeftIdText;
        QLabel* RightSpaceText;
        QLabel* RightDateText;
        QWidget* RightMillisBadge;
        QLabel* RightMillisText;
        QLabel* RightIdText;
        QPushButton* SetLeftButton;
        QPushButton* SetRightButton;
        QPushButton* CancelButton;
        QPushButton* FuseButton;
        QLabel* OvSpace;
        QLabel* OvSnapshotId;
        QLabel* OvDate;
        QLabel* OvVersion;
        QLabel* OvFiles;
        QLabel* OvTotalSize;
        QTreeView* FilesTree;
        QLineEdit* FilesSearchBox;
        QListView* FilesList;
        QLabel* FilesStatus;
        QLabel* FilesListStatus;
        QWidget* NotesTab;
        QPlainTextEdit* NotesText;
        QWidget* BusyOverlay;  // may be missing
    };

    void BindControls();
    void CreatePresenters(const FuseWindowServices& services);
    void WireEvents();
    void QueueFocusToSpaceCombo();
    void FillCard(bool left);

    QString CurrentWorkspace() const;
    QString ListedSpace() const;
    QString RequestSpace() const;
    std::optional<QString> SpaceComboText() const;
    const SnapshotRowView* SelectedRow() const;
    void SelectRow(int index);
    void OnAppStateChangedOnUiThread();
    QFuture<void> ReloadAllCoreAsync(CancellationToken token);
    QFuture<void> ReloadSpacesCoreAsync(CancellationToken token);
    QFuture<void> ReloadSnapshotsCoreAsync(CancellationToken token);
    void ShowSnapshots(SnapshotRows items, std::shared_ptr<const QList<SnapshotRowView>> rows);

    QFuture<void> UpdateDetailsCoreAsync(std::optional<SnapshotListItem> item, QString workspace,
                                         CancellationToken token);
    QFuture<void> UpdateOverviewFromPrimaryAsync(QString workspace, SnapshotListItem item, CancellationToken token);
    void OnDetailTabChanged();
    QFuture<void> UpdateFilesFromPrimaryIfVisibleAsync();
    QFuture<void> UpdateNotesFromPrimaryIfVisibleAsync();
    bool OnFuseViewKeyDown(QKeyEvent* event);
    // Runs operation as the window's exclusive run with the busy overlay shown.
    QFuture<void> RunBusyAsync(std::function<QFuture<void>()> operation);
    QFuture<void> RestoreAsync(QList<FilesTabPresenter::OpenRequest> requests);

    // From the composition.
    AppStateService* m_state = nullptr;
    KavelGuiPathService* m_paths = nullptr;
    std::shared_ptr<WorkspaceSnapshotIndexService> m_index;
    IGuiManifestStore* m_manifest = nullptr;
    FuseWindowActions m_actions;
    std::shared_ptr<IShellOpener> m_shell;

    Controls m_c{};
    SnapshotListModel* m_model = nullptr;
    // The presenter reads through this window's own service: declared first, it outlives the
    // presenter.
    std::shared_ptr<SnapshotNotesService> m_noteService;
    std::unique_ptr<NotesPresenter> m_notes;
    std::unique_ptr<FilesTabPresenter> m_files;
    SnapshotJumpController* m_jump = nullptr;
    // Shared with the runs it holds, so a window closed during a run outlives nothing it needs.
    std::shared_ptr<ExclusiveRunGate> m_gate;

    AsyncCtsGuard m_reloadGuard;
    AsyncCtsGuard m_detailGuard;
    std::optional<SnapshotRowView> m_left;
    std::optional<SnapshotRowView> m_right;
    SnapshotRows m_items;
    std::shared_ptr<const QList<SnapshotRowView>> m_rows;
    QString m_lastWorkspace;
    bool m_suppressSpaceSelection = false;
    bool m_suppressListSelection = false;
    bool m_disposed = false;
    bool m_opened = false;
    bool m_columnsSized = false;
};

} // namespace kavel::gui
