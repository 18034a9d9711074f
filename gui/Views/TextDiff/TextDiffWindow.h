#pragma once
// The text diff window: one file in two versions side by side, line against line. The left side is
// always a copy extracted from a snapshot; the right side is the working copy or a copy extracted
// from another snapshot (the compare target, switched in the right card). Both files are already on
// disk when the window opens; it only reads them.
//
// Life of a window: constructed with a request (header, cards, "Loading…"); once shown it loads
// (size gate, progress window, read + diff + rows on a worker, result applied); a target switch
// loads again; a failed, cancelled or declined load closes the window. Closing by any road (the
// close button, accept, reject, done) cancels a running load, closes the progress window and
// removes the compare-target folder; the Escape key does nothing.
//
// Rows, minimap and the shared horizontal scroll bar: TextDiffRowsView, DiffOverviewBar, HScroll.
// All of it runs on the UI thread except the row building (TextDiffLoader::BuildRows).

#include <QFuture>
#include <QPointer>
#include <QString>
#include <exception>
#include <memory>
#include <optional>

#include "core/Common/Base/Cancellation.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Views/Compare/CompareDialog.h"
#include "gui/Views/TextDiff/TextDiffRequest.h"
#include "gui/Views/TextDiff/TextDiffRows.h"
#include "gui/Views/Widgets/ProgressWindow.h"

namespace Ui {
class TextDiffWindow;
}
class QAction;
class QComboBox;
class QMenu;

namespace kavel::gui {

class IActionDialogs;

class TextDiffWindow : public CompareDialog {
    Q_OBJECT
public:
    using BuildResult = TextDiffBuildResult;

    // A new composition from GuiCompositionRoot. Throws ArgumentNullError("FilePath") for a side
    // without a file path.
    explicit TextDiffWindow(TextDiffRequest request, QWidget* parent = nullptr);
    // The given composition; dialogs (none: the real message windows) shows the window's own
    // message boxes.
    TextDiffWindow(TextDiffRequest request, SnapshotCompareWindowComposition composition,
                   std::shared_ptr<IActionDialogs> dialogs, QWidget* parent = nullptr);
    ~TextDiffWindow() override;

    // Shows request in the header and side cards and re-evaluates the side menus.
    void ApplyRequestToUi(const TextDiffRequest& request);
    // Loads and compares the left and right files and shows the result; the last started load
    // wins. Never fails: failures end in the one-time failure display, which closes the window.
    QFuture<void> LoadAsync();
    void SetDiffStatsStatus(std::int64_t inserted, std::int64_t deleted, std::int64_t modified, std::int64_t lines);
    // A blank text hides the banner.
    void SetBanner(const std::optional<QString>& text);
    // An OK-only error box over the window ("Message" without a title).
    QFuture<void> ShowSimpleErrorAsync(std::optional<QString> title, std::optional<QString> message);

    // Horizontal scrolling: the range of HScroll from MaxLineColumns (the widest row on the rows'
    // column grid), CharWidth and the width of RowsList; the offset of HScroll applied to the rows.
    void UpdateHorizontalScrollRange();
    void UpdateCharWidthFromFont();
    void ApplyHorizontalOffsetToLiveRows();
    double HorizontalOffset() const { return m_horizontalOffset; }
    double CharWidth() const { return m_charWidth; }
    void SetCharWidth(double width);
    std::int64_t MaxLineLength() const { return m_maxLineLength; }
    std::int64_t MaxLineColumns() const { return m_maxLineColumns; }
    void SetMaxLineColumns(std::int64_t columns) { m_maxLineColumns = columns; }

    // The first max / 2 characters, "\n...\n", the last max - max / 2 (unchanged when it fits;
    // empty for an empty text or max <= 0).
    static QString TruncateMiddle(const QString& text, int max);

    const TextDiffRequest& RequestInForce() const { return m_requestInForce; }
    QString CompareTargetFolder() const { return m_compareTargetFolder; }
    bool ErrorShown() const { return m_errorShown; }
    ProgressWindow* CurrentProgressWindow() const { return m_progressWindow; }
    QMenu* SideMenu(bool isLeft) const { return isLeft ? m_leftMenu : m_rightMenu; }

signals:
    // A load's result (or its failure display) has been applied, or the load ended without one.
    void LoadFinished();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetupCommonUi();
    void SetupOverviewBar();
    void AttachComboBoxPalettes();
    QFuture<bool> ConfirmLargeTextDiffIfNeededAsync();
    void ShowProgressWindow();
    void CloseProgressWindowSilently();
    void OnProgressCancelRequested();
    void ApplyBuildResult(std::shared_ptr<const BuildResult> result);
    QFuture<void> ShowErrorAndCloseAsync(std::exception_ptr error);
    void CloseFromLoad();
    void SetHScrollVisible(bool visible);
    void OnClosed() override;

    // The compare target (right card) and the side menus.
    void InitCompareTargetUi();
    void CompareTargetCombo_SelectionChanged(int index);
    void TargetSpaceCombo_SelectionChanged(int index);
    void TargetSnapshotCombo_SelectionChanged(int index);
    QFuture<void> SwitchCompareTargetToWorkspaceAsync();
    QFuture<void> SwitchCompareTargetToSnapshotAsync();
    QFuture<void> PopulateSpacesAsync();
    QFuture<void> PopulateSnapshotsForSelectedSpaceAsync();
    QFuture<void> ApplySnapshotTargetFromUiAsync();
    QFuture<void> RunSnapshotTargetAsync(QString space, QString snapshot);
    QFuture<void> OpenSnapshotTargetAsync(QString space, QString snapshot, QString filePath, bool exists);
    // The opening left side against right: made the request in force, shown, loaded.
    QFuture<void> ShowRightSideAndLoadAsync(TextDiffSide right, bool rightIsSnapshot);
    // Takes the compare target's folder and removes it in the background (the future: once it has
    // gone); a closed window's running extraction is cancelled.
    QFuture<void> CleanupCompareTargetTempAsync();
    // The running extraction's result is no longer wanted: the window closed, the target is the
    // workspace again, or another snapshot was picked meanwhile.
    bool IsTargetRunOvertaken() const;
    void SetupSideContextMenus();
    void UpdateSideContextMenus();
    QFuture<void> RestoreSideToWorkspaceAsync(bool isLeft);
    QFuture<void> ExtractSideAsync(bool isLeft);
    const TextDiffSide* GetPreferredRightSnapshotSide() const;
    std::optional<TextDiffSide> GetCurrentLeftSide() const;
    std::optional<TextDiffSide> GetCurrentRightSide() const;
    QString GetActionRelativePath() const;
    bool CanOperateOnSide(const std::optional<TextDiffSide>& side) const;
    void SetTargetGuard(bool on) { m_targetGuard = on; }

    std::unique_ptr<Ui::TextDiffWindow> m_ui;
    SnapshotCompareWindowComposition m_composition;
    std::shared_ptr<IActionDialogs> m_dialogs;

    TextDiffRequest m_openingRequest;
    TextDiffRequest m_requestInForce;
    TextDiffSide m_workspaceSide;
    QString m_workspaceRoot;
    QString m_relativePath;
    QString m_leftFilePath;
    QString m_rightFilePath;

    std::shared_ptr<CancellationSource> m_loadCancellation;
    std::uint64_t m_loadGeneration = 0;
    QPointer<ProgressWindow> m_progressWindow;
    bool m_errorShown = false;
    bool m_loadStarted = false;

    double m_horizontalOffset = 0;
    double m_charWidth = 8.0;
    std::int64_t m_maxLineLength = 0;
    std::int64_t m_maxLineColumns = 0;

    QString m_compareTargetFolder;
    bool m_targetGuard = false;
    bool m_extractionRunning = false;
    std::optional<std::pair<QString, QString>> m_pendingTarget;  // (space, snapshot) picked meanwhile
    std::shared_ptr<CancellationSource> m_extractionCancellation;
    QMenu* m_leftMenu = nullptr;
    QMenu* m_rightMenu = nullptr;
};

} // namespace kavel::gui
