#pragma once
// The repair window: the repair sets that 'kavel repair' keeps for one space of a workspace, their
// summary, the selected set's details, and the repair operations (verify, repair of missing chunks,
// prune and clear, the last three as Dry Run or Run). repair.db is read through the read-only
// repair store on a worker and applied here, the latest reload winning; every operation runs through
// WorkspaceRepairAction, which confirms, runs kavel and reports. While an operation runs the window
// is busy: its lists, Refresh and the operations are disabled and it cannot be closed. When a prune
// or clear leaves no repair data in any space, the window says so and closes.
// UI thread only.

#include <QDialog>
#include <QFuture>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "gui/Services/GuiRepairStore.h"
#include "gui/Views/Repair/RepairSetListModel.h"

class QAbstractButton;
class QComboBox;
class QGridLayout;
class QLabel;
class QListView;
class QMenu;
class QPushButton;

namespace Ui {
class RepairWindow;
}

namespace kavel::gui {

class ElidedLabel;
class RootSplitView;
class ElidedSelectableText;
class SideNavButton;
class WorkspaceRepairAction;

class RepairWindow : public QDialog {
    Q_OBJECT
public:
    // Throws InvalidOperationError "<name> not found (x:Name mismatch)." when the layout lacks an
    // element the window drives.
    explicit RepairWindow(QWidget* parent = nullptr);
    ~RepairWindow() override;

    // Store and action are required (ArgumentNullError "store" or "repairAction"); the folder is
    // trimmed, a blank space becomes "main". Gives the first reload.
    QFuture<void> SetContext(IGuiRepairStore* store, std::shared_ptr<WorkspaceRepairAction> repairAction,
                             QString workingFolder, QString space);

    // Reads the spaces and the current space's sets on a worker and shows them; a newer reload
    // drops an older one's result.
    QFuture<void> ReloadAll();
    QFuture<void> ReloadRepairSets();

    // The operations; each does nothing while busy or when what it needs is missing (a selected
    // complete set for the first three).
    QFuture<void> VerifySelectedAsync();
    QFuture<void> DryRunSelectedAsync();
    QFuture<void> RepairSelectedAsync();
    QFuture<void> PruneCurrentSpaceDryRunAsync();
    QFuture<void> PruneCurrentSpaceAsync();
    QFuture<void> ClearCurrentSpaceDryRunAsync();
    QFuture<void> ClearCurrentSpaceAsync();
    // After a prune or clear: when repair.db was read (or is gone) and holds no set in any space,
    // says so and closes the window once the message is dismissed.
    QFuture<void> CloseIfNoRepairDataRemainsAsync();

    // The pane toggle and the six Dry Run / Run items of the entries' menus.
    void OnPaneToggleClick();
    void OnRepairDryRunFlyoutClick();
    void OnRepairRunFlyoutClick();
    void OnPruneDryRunFlyoutClick();
    void OnPruneRunFlyoutClick();
    void OnClearDryRunFlyoutClick();
    void OnClearRunFlyoutClick();
    void UpdateSideNavLayout();
    // Icon, label and chevron columns of an entry's content grid (three columns at least).
    static void SetExpandableSideNavColumns(QGridLayout* grid, bool open);

    // a / b as a percentage with two decimals ("25.00%"); "—" when b is 0 or less.
    static QString FormatRatio(std::int64_t a, std::int64_t b);

    bool IsBusy() const { return m_busy; }
    const QString& CurrentSpace() const { return m_currentSpace; }
    int RepairSetCount() const { return m_repairSetCount; }
    // The selected set when it is complete.
    std::optional<GuiRepairSetRow> GetSelectedCompleteRow() const;
    // The menu an entry opens (RepairMissingChunksButton, PruneButton, ClearButton), else null.
    QMenu* FlyoutOf(const QAbstractButton* entry) const;

public:
    // Esc and other dialog rejections are close attempts.
    void reject() override { close(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class AfterSuccess { Nothing, ReloadRepairSets, ReloadAllAndCloseIfEmpty };
    struct Flyout {
        QPushButton* Entry = nullptr;
        QMenu* Menu = nullptr;
    };

    void BindControls();
    void WireEvents();
    Flyout BuildFlyout(QPushButton* entry, const QString& itemPrefix, bool dangerRun, void (RepairWindow::*dryRun)(),
                       void (RepairWindow::*run)());
    void UpdateFlyoutIcons();
    void ShowFlyout(const Flyout& flyout);
    void HideFlyout(const QPushButton* entry);
    void OnSpaceSelectionChanged();
    void ApplySpaces(const GuiRepairSpaces& spaces);
    void ApplyRepairSets(QList<RepairSetListItem> items);
    void UpdateSummary(const QList<RepairSetListItem>& items);
    void UpdateSelectedRepairSet();
    void SetSelectedDetailsEmpty();
    void UpdateOperationState();
    const RepairSetListItem* SelectedItem() const;
    void FocusRepairSetList();
    QFuture<void> RunBusyAsync(std::function<QFuture<bool>()> operation, AfterSuccess after);
    QFuture<bool> DryRunAndReportAsync(GuiRepairSetRow row);

    std::unique_ptr<Ui::RepairWindow> m_ui;
    RepairSetListModel* m_model = nullptr;

    // The named elements the window drives.
    ElidedLabel* m_workspacePathText = nullptr;
    RootSplitView* m_splitView = nullptr;
    QComboBox* m_spaceCombo = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QListView* m_repairSetList = nullptr;
    QList<ElidedLabel*> m_summaryTexts;     // sets, complete, shard bytes, CAS physical, overhead
    QList<ElidedSelectableText*> m_selectedTexts;  // id, snapshot, space, status, created, completed, chunks, shard bytes
    QList<SideNavButton*> m_operationButtons;  // verify, repair, prune, clear
    QList<QLabel*> m_navTexts;                 // the labels and chevrons
    QList<QWidget*> m_navContents;             // the three content grids' widgets
    QList<Flyout> m_flyouts;

    IGuiRepairStore* m_store = nullptr;
    std::shared_ptr<WorkspaceRepairAction> m_action;
    QString m_workingFolder;
    QString m_currentSpace = QStringLiteral("main");
    bool m_reloading = false;
    bool m_busy = false;
    bool m_closingWhenEmpty = false;
    int m_repairSetCount = 0;
    // Reload generations: a result is applied only when no newer reload of its kind started.
    std::uint64_t m_spacesGeneration = 0;
    std::uint64_t m_setsGeneration = 0;
    bool m_columnsSized = false;
};

} // namespace kavel::gui
