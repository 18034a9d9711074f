#pragma once
// The compare export window: both sides of one compared file or folder written into two side
// folders of an empty destination folder, for an outside compare tool. The left side is always an
// item of a snapshot; the right side is the same item in the working copy or, at the user's choice,
// the same path in any snapshot of any space (choosing one extracts nothing: the export does).
//
// Life of a window: constructed with a request (header, cards, plan, "Choose an empty folder.");
// the destination is checked after every keystroke (a check removes nothing); Export runs the export
// (a confirmation first for the whole workspace): the staging folders that ended runs left in the
// destination removed while it still passes every rule, a locked staging folder of its own in the
// destination, the left side extracted, the right side extracted or copied from the working
// folder, each as one progress step, then the staging folder's content moved up into the
// destination and the destination opened. A failed or cancelled run removes what it wrote.
// Closing by any road cancels a running export; Escape does nothing.
//
// The window's message boxes, progress windows, folder picker and shell opener are the seams of its
// composition's extract action (WorkspaceOpenExtracted), which tests replace.

#include <QFuture>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "core/Common/Base/Cancellation.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Views/Compare/CompareDialog.h"
#include "gui/Views/Compare/SnapshotMaterializeHelper.h"
#include "gui/Views/CompareExport/CompareExportDisk.h"
#include "gui/Views/CompareExport/CompareExportRequest.h"
#include "gui/Views/Widgets/ProgressWindow.h"

namespace Ui {
class CompareExportWindow;
}
class QMenu;

namespace kavel::gui {


class CompareExportWindow : public CompareDialog {
    Q_OBJECT
public:
    template <typename T>
    using ActionProgress = SnapshotMaterializeHelper::ActionProgress<T>;

    // A new composition from GuiCompositionRoot. Throws ArgumentNullError("FilePath") for a side
    // without a file path.
    explicit CompareExportWindow(CompareExportRequest request, QWidget* parent = nullptr);
    // The given composition (ArgumentNullError "composition" when it lacks a service).
    CompareExportWindow(CompareExportRequest request, SnapshotCompareWindowComposition composition,
                        QWidget* parent = nullptr);
    ~CompareExportWindow() override;

    // ---- Texts and rules (UI thread) ----
    void UpdateExportPlanText();
    void ToggleExportPlan();
    void SetBanner(const std::optional<QString>& text);
    QFuture<void> ShowSimpleErrorAsync(std::optional<QString> title, std::optional<QString> message);
    DestinationCheck TryValidateDestination() const;
    void ValidateDestinationAndUpdateUi();
    QString GetLeftFolderName() const;
    QString GetRightFolderName() const;
    QString GetEffectiveRelativePathForExport() const;

    static QString FormatRelativePathForDisplay(const std::optional<QString>& text);
    static QString GetPathToolTipText(const QString& displayText, const QString& filePath);
    static QString GetHeaderDisplayName(const QString& displayText, const QString& filePath);

    // ---- The export ----
    // Starts a run (or cancels the running one); nothing waits for it. The future ends with the run.
    QFuture<void> ExportButton_Click();
    bool IsExporting() const { return m_exportCancellation != nullptr; }
    ProgressWindow* CurrentProgressWindow() const { return m_progressWindow; }
    QMenu* SideMenu(bool isLeft) const { return isLeft ? m_leftMenu : m_rightMenu; }
    const CompareExportRequest& Request() const { return m_request; }

signals:
    // An export run has ended (succeeded, failed, cancelled or declined) and the buttons are back.
    void ExportFinished(bool succeeded);

private:
    void AttachComboBoxPalettes();
    // Fixed at 860 wide and as high as the content, but no higher than the screen's available
    // height; a shown window is kept inside the available area.
    void FitHeight();
    void showEvent(QShowEvent* event) override;
    void ApplyRequestToUi();
    void InitCompareTargetUi();
    void CompareTargetCombo_SelectionChanged(int index);
    void TargetSpaceCombo_SelectionChanged(int index);
    void TargetSnapshotCombo_SelectionChanged(int index);
    void AfterTargetChange();
    QFuture<void> PopulateSpacesAsync();
    QFuture<void> PopulateSnapshotsForSelectedSpaceAsync();
    const CompareExportSide& GetPreferredRightSnapshotSide() const;
    void UpdateRightPreviewFromTargetSelection();
    void SetupSideContextMenus();
    void UpdateSideContextMenus();
    std::optional<CompareExportSide> GetCurrentLeftSide() const;
    std::optional<CompareExportSide> GetCurrentRightSide() const;
    bool CanOperateOnSide(const std::optional<CompareExportSide>& side) const;
    QString GetActionRelativePath() const;
    QFuture<void> RestoreSideToWorkspaceAsync(bool isLeft);
    QFuture<void> ExtractSideAsync(bool isLeft);
    QFuture<void> ChooseFolderButton_Click();
    void CancelButton_Click();
    void OnClosed() override;
    void SetTargetGuard(bool on) { m_targetGuard = on; }

    // Progress steps (one progress window at a time).
    void BeginProgressStep(const QString& title);
    void AppendProgress(const QString& text);
    // The running step's window, no longer the running one and no longer connected to this window
    // (null when there is none).
    QPointer<ProgressWindow> TakeProgressWindow();
    void CompleteProgressSuccess();
    void CompleteProgressCancelled();
    void CompleteProgressFailed(const QString& message);
    void CloseProgressWindowSilently();
    void OnProgressCancelRequested();
    // Ends the step window step after a cancellation (no error: "Canceled", then a cancellation)
    // or an error (its message logged, heading shown, then an error with thrown, else the message).
    [[noreturn]] void FailStep(QPointer<ProgressWindow> step, const std::optional<QString>& error,
                               const QString& heading, const std::string& thrown);

    // The run's pieces (UI thread; file work on workers).
    struct RunChoice;
    QFuture<bool> ConfirmRootExportAsync(QString destination);
    QFuture<void> RunExportAsync(QString destination);
    QFuture<void> ExportAsync(QString staging, CancellationToken token);
    QFuture<void> RunKavelExtractDirectAsync(QString space, QString outputFolder, QString selector, QString relativePath,
                                             bool isDirectory, QString stepTitle, CancellationToken token);
    QFuture<void> ExportSnapshotSideAsync(QString space, QString selectorText, QString relativePath, QString sideRoot,
                                          bool isDirectory, bool isLeft, CancellationToken token);
    QFuture<void> ExportWorkspaceFileAsync(QString source, QString sideRoot, QString relativePath,
                                           CancellationToken token);
    QFuture<void> ExportWorkspaceDirectoryAsync(QString source, QString sideRoot, QString relativePath,
                                                bool wholeWorkspace, CancellationToken token);
    QFuture<void> TryOpenFolderBestEffortAsync(QString folder);

    std::unique_ptr<Ui::CompareExportWindow> m_ui;
    SnapshotCompareWindowComposition m_composition;
    CompareExportRequest m_request;
    CompareExportSide m_workspaceSide;
    QString m_workspaceRoot;
    QString m_relativePath;
    QString m_leftFilePath;
    QString m_rightFilePath;

    bool m_targetGuard = false;
    bool m_planExpanded = false;
    QMenu* m_leftMenu = nullptr;
    QMenu* m_rightMenu = nullptr;
    std::shared_ptr<CancellationSource> m_exportCancellation;
    QPointer<ProgressWindow> m_progressWindow;
};

} // namespace kavel::gui
