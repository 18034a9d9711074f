#pragma once
// The diff options window: a snapshot on the left (fixed by the opener) against the working folder
// or another snapshot on the right, narrowed by a prefix, a limit of listed paths and a summary-only
// switch. It builds the 'kavel diff' argument list from the options, shows it as a preview and
// validates it on every change; "Run diff" runs 'kavel diff ... --json' on the window's own runner
// with a progress window, mirrors the newest progress line in the footer, and opens the result
// window on the parsed output or a message with a short summary and a report.
//
// The right side's space and snapshot drop-downs are filled on a pool thread
// (SnapshotPickerUiHelper); each time a fill is applied the size line, the preview and the
// validation are refreshed. Closing the window (its close button, Esc is ignored) while a run goes
// on cancels the run and closes its progress window. UI thread only.

#include <QDialog>
#include <QFuture>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/Common/Base/Cancellation.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Views/Diff/DiffResultModel.h"
#include "gui/Views/Interaction/DiffRequest.h"
#include "gui/Views/Widgets/ProgressWindow.h"

namespace Ui {
class DiffWindow;
}

namespace kavel::gui {

class WorkspaceSnapshotIndexService;

// The arguments the options give, or why they give none.
struct DiffArgumentsResult {
    bool Success = false;
    QStringList Arguments;  // starting with "diff"
    QString Message;        // "OK." on success
};

class DiffWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 860;
    static constexpr int kShortMessageLength = 220;

    // The window with its defaults over the composition's runner (ArgumentNullError "composition"
    // without one).
    explicit DiffWindow(DiffWindowComposition composition, QWidget* parent = nullptr);
    // The window for request, over a runner of its own.
    explicit DiffWindow(const DiffRequest& request, QWidget* parent = nullptr);
    ~DiffWindow() override;

    // ---- options
    DiffArgumentsResult TryBuildDiffArguments(bool forRun) const;
    void UpdateCommandPreviewText();
    void ValidateOptionsAndUpdateUi();
    // A blank text hides the banner.
    void SetBanner(const QString& text);
    void ToggleCommandPreview();
    // True while the right side's drop-downs are being filled (from the reading to the refresh).
    bool IsRightTargetLoading() const;

    // ---- the run
    // Starts a run (ignored while one runs); completes when the run has ended, after the result
    // window or the message it opened has been closed.
    QFuture<void> RunButton_Click();
    // Cancels the run, or closes the window when idle.
    void CancelButton_Click();
    bool IsRunning() const { return m_run != nullptr; }
    // The progress window of the running diff, or null.
    ProgressWindow* OpenProgressWindow() const { return m_progress; }

    // ---- text rules of the outcome (static, total)
    static QString BuildShortMessage(const QString& stdoutText, const QString& stderrText, int exitCode);
    static QString TruncateOneLine(const QString& text, int max);
    static QString FirstMeaningfulLine(const QString& text);
    static QString FirstMeaningfulErrorLine(const QString& text);
    static QString ExtractNonProgressStderr(const QString& text);
    // The four counts of the text report's summary lines; none unless all four were found.
    static std::optional<DiffSummaryModel> TryExtractSummaryCounts(const QString& text);
    // The report of a finished run, each line ended by CR LF.
    static QString BuildReportText(const QString& commandText, int exitCode, const QString& stdoutText,
                                   const QString& stderrText);

protected:
    // Closing in any way ends a running diff: its run is cancelled and its progress window closed.
    void done(int result) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct RunState;

    void ApplyRequest(const DiffRequest& request);
    void ApplySizeLines();
    void UpdateRightPreviewFromTargetSelection();
    void RefreshAfterOptionChange();
    void SetGuard(bool on) { m_guard = on; }
    bool IsRightSnapshot() const;
    void SetRightMode(bool snapshot);
    QFuture<void> FillRightTargetAsync(bool spacesToo);
    void RightTypeCombo_SelectionChanged();
    void RightSpaceCombo_SelectionChanged();
    void RightSnapshotCombo_SelectionChanged();
    void QueueHeightUpdate();
    void UpdateHeight();

    QFuture<void> RunAsync();
    void ShowProgressWindow(const QString& commandText);
    QFuture<void> RunDiffAsync(QStringList arguments, QString commandText, CancellationToken token);
    void OnProgressCancelRequested();
    void CloseProgressWindowSilently();
    QFuture<void> ShowSimpleErrorAsync(QString title, QString message);
    void RequestCancel();

    std::unique_ptr<Ui::DiffWindow> m_ui;
    DiffWindowComposition m_composition;
    std::shared_ptr<const WorkspaceSnapshotIndexService> m_index;
    DiffRequest m_request;
    QString m_root;
    QString m_leftSpace;
    QString m_leftSnapshotId;
    QString m_prefill;
    std::optional<std::int64_t> m_leftSize;
    std::optional<std::int64_t> m_rightSize;
    bool m_guard = false;
    bool m_previewExpanded = false;
    bool m_heightQueued = false;
    int m_rightFills = 0;  // fills of the right drop-downs under way
    std::unique_ptr<CancellationSource> m_run;  // present exactly while a run is in progress
    QPointer<ProgressWindow> m_progress;
};

} // namespace kavel::gui
