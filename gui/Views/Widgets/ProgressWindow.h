#pragma once
// The progress window of one long operation (as a rule one kavel run): a heading, a thin progress
// line, a collapsed "Details" log of the run's output, Cancel and, once finished, Close. Output is
// queued from any thread (a backlog too old to reach the log is dropped) and drained on the UI
// thread at most 8,192 characters per 50 ms tick into a log kept near 10,000 characters; the visible log is refreshed at most every 300 ms, and only while
// it is expanded. A refresh edits the view instead of replacing its text: the lines cut from the
// log's start leave the view's start and new text is appended. No tick edits the view by more than
// a few thousand characters: a refresh that brings more shows the log's end at once and the lines
// before it over the next ticks (expanding and finishing show everything at once). Only the visible
// lines are laid out.
// While the run goes on a close attempt becomes one cancel request.

#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace Ui {
class ProgressWindow;
}
class QLabel;

namespace kavel::gui {

class ProgressWindow : public QDialog {
    Q_OBJECT
public:
    explicit ProgressWindow(QWidget* owner = nullptr);
    ~ProgressWindow() override;

    // Any thread: queues one piece of output (a piece without a line break becomes a line). Small
    // pieces queued back to back are joined, up to one drain budget; the oldest pieces leave the
    // queue once kBacklogKept newer characters follow them.
    void AppendOutput(const QString& text);
    // Any thread: allows closing and closes the window; pending output is not shown.
    void CompleteSuccessAndClose();
    // Any thread: closes the window on the UI thread.
    void CloseSafely();

    void CompleteCancelled();
    void FinishForUserClose();
    void RequestCancel();
    // Lets the user close the window without a cancel request (for callers that need it).
    void AllowClosing() { m_closingAllowed = true; }

    QLabel* TitleText() const;
    QString LogTextForTesting() const { return m_log; }
    bool IsDetailsExpanded() const { return m_expanded; }
    bool IsCancelRequested() const { return m_cancelRequested; }
    void ExpandDetails();
    void CollapseDetails();
    // The UI-thread drain (the timer tick runs it without force).
    void FlushPendingToUi(bool force);

    static constexpr int kDrainBudget = 8192;
    static constexpr int kLogCap = 10000;
    // Queued output beyond this many newer characters is dropped unread: it could only be trimmed
    // from the log again.
    static constexpr int kBacklogKept = 4 * kLogCap;

signals:
    void CancelRequested();

public:
    // Esc and other dialog rejections are close attempts.
    void reject() override { close(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    bool DrainPendingToLog(bool force);
    void AppendChunkNormalized(const QString& piece, qsizetype start, qsizetype count);
    void WriteLineBreak();
    void TrimIfNeeded();
    bool RenderLogToUi(bool force);
    void ShowLogInView(bool force);
    bool BackfillView(qint64 budget);
    bool ViewIntact() const;
    qint64 LineStartFrom(qint64 from, qint64 limit) const;
    void QueueScrollToEnd();
    void SetDetailsRowHeight(int stretch);

    std::unique_ptr<Ui::ProgressWindow> m_ui;
    std::mutex m_queueLock;  // guards m_queue and m_queuedCharacters
    std::deque<QString> m_queue;
    qsizetype m_queuedCharacters = 0;
    QString m_piece;
    bool m_hasPiece = false;
    qsizetype m_pieceOffset = 0;
    QString m_log;
    qsizetype m_lineStart = 0;
    // Offsets in the whole normalised output: where the log starts (what trimming removed before
    // it), where the view's text starts and ends, and up to where the view's text still matches the
    // output (a backspace can take back text already shown).
    qint64 m_logStart = 0;
    qint64 m_viewStart = 0;
    qint64 m_viewEnd = 0;
    qint64 m_viewValidEnd = 0;
    QTimer m_flushTimer;
    bool m_pendingCr = false;
    bool m_expanded = false;
    bool m_logChanged = false;
    bool m_displayPending = false;
    bool m_scrollQueued = false;
    bool m_followEnd = false;  // keep the log's end in view as its size settles
    bool m_cancelRequested = false;
    std::atomic<bool> m_closingAllowed{false};
    bool m_everDisplayed = false;
    QElapsedTimer m_lastDisplay;
};

} // namespace kavel::gui
