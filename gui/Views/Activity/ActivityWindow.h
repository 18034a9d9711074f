#pragma once
// The viewer of one workspace's activity log: a header with the path, the entry count, the read
// state, the database size, the chain head, the pruned prefix and the "Record activity" switch; the
// entries newest first in pages of 100 with the details of the selected one; a collapsible side
// navigation with Verify, Prune, Open Folder, Settings and Clear; and a warning box for each
// distinct problem of the log or its settings, shown once.
//
// The stores are read on a worker and applied on the UI thread, the newest reload winning. While a
// reload applies (loading) or the header sets the switch (applying header), a change of the switch
// comes from the window itself and writes nothing. The window's only own write is the "enabled"
// key of .kavel/activity/settings.json; verify, prune and clear run `kavel activity` through the
// composition's WorkspaceActivityAction.

#include <QDialog>
#include <QFuture>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "gui/GuiCompositionRoot.h"
#include "gui/Services/GuiActivityStore.h"

namespace Ui {
class ActivityWindow;
}
class QGridLayout;
class QLabel;

namespace kavel::gui {

class IActionDialogs;
class ActivityEntryListModel;
class ActivityEntryRowView;

class ActivityWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPageSize = 100;

    explicit ActivityWindow(QWidget* parent = nullptr);
    ~ActivityWindow() override;

    // Keeps the composition's stores and action and the workspace path; loads nothing (the first
    // load runs when the window opens).
    void SetContext(const ActivityWindowComposition& composition, const QString& workspacePath);
    // The message boxes of the window (the real ones unless a test gives its own).
    void UseDialogs(std::shared_ptr<IActionDialogs> dialogs);

    // Reads settings, status and the current page on a worker and shows them; finishes once shown
    // (or once a newer reload took over). Keeps the selected entry when asked and still listed.
    QFuture<void> ReloadAll(bool keepSelection);
    QFuture<void> MovePage(int delta);

    // The operations of the side navigation; each finishes when its run has ended and the window has
    // reloaded (or nothing was started).
    QFuture<void> VerifyActivityAsync();
    QFuture<void> PruneActivityAsync();
    QFuture<void> ClearActivityAsync();
    QFuture<void> OpenSettingsJsonAsync();
    QFuture<void> OpenActivityFolderAsync();

    // True from the start of a reload until the newest one has been shown.
    bool IsReloading() const { return m_appliedGeneration != m_reloadGeneration; }
    int PageOffset() const { return m_pageOffset; }
    std::int64_t Total() const { return m_total; }
    bool IsOperationRunning() const { return m_operationRunning; }
    bool IsPaneOpen() const;
    const ActivityEntryRowView* SelectedRow() const;

    static QString FormatReadState(GuiActivityReadState state);
    static QString FormatPrunedPrefix(const GuiActivityStatus& status);
    static std::optional<QString> ChooseWarning(const GuiActivityStatus& status,
                                                const GuiActivitySettingsLoadResult& settings);
    static QString AppendDetail(const QString& text, const std::optional<QString>& detail);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Snapshot;

    void ApplyNotConfiguredState();
    void ApplyHeader(const GuiActivityStatus& status, const GuiActivitySettingsLoadResult& settings);
    void QueueWarningMessage(const std::optional<QString>& text);
    QFuture<void> ShowWarningMessageAsync(QString text);
    void LoadPage(QList<GuiActivityEntry> entries, const QString& idToKeep);
    void SelectEntry(const QString& id);
    void UpdateSelectedEntry();
    void ClearSelectedEntry();
    void UpdatePagingControls();
    void SetOperationButtonsEnabled(bool enabled);
    void OnPaneToggleClick();
    void UpdateSideNavLayout();
    static void SetSideNavColumns(QGridLayout* grid, bool open);
    void PostFocusToList();
    void SizeContentColumns();
    void FitCommandColumn();

    void OnRecordToggleIsCheckedChanged();
    QFuture<void> ChangeRecordingAsync(bool wanted);
    QFuture<void> RunActivityOperationAsync(std::function<QFuture<bool>()> operation);
    QFuture<void> ConfirmAndRunAsync(QString title, QString message, QString note,
                                     QFuture<bool> (WorkspaceActivityAction::*run)(QWidget*, QString));

    std::unique_ptr<Ui::ActivityWindow> m_ui;
    ActivityEntryListModel* m_entries = nullptr;
    std::shared_ptr<IActionDialogs> m_dialogs;
    IGuiActivityStore* m_activityStore = nullptr;
    IGuiActivitySettingsStore* m_settingsStore = nullptr;
    std::shared_ptr<WorkspaceActivityAction> m_action;
    QString m_workspacePath;
    std::int64_t m_total = 0;
    int m_pageOffset = 0;
    std::optional<QString> m_lastWarning;
    std::uint64_t m_reloadGeneration = 0;
    std::uint64_t m_appliedGeneration = 0;
    bool m_loading = false;
    bool m_applyingHeader = false;
    bool m_operationRunning = false;
    bool m_operationsAllowed = false;
    bool m_warningOpen = false;
    bool m_opened = false;
    bool m_columnsSized = false;
};

} // namespace kavel::gui
