#include "gui/Views/Widgets/ProgressWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>

#include "gui/Views/Widgets/ProgressLine.h"
#include "gui/Views/Widgets/WindowFocus.h"
#include "ui_ProgressWindow.h"

namespace kavel::gui {

namespace {

const QEvent::Type kCloseEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
constexpr qint64 kDisplayIntervalMs = 300;
// Characters the log view takes per tick outside forced displays: a refresh that brings more shows
// the log's end first and the earlier lines over the next ticks, so no tick lays out a whole log.
constexpr qint64 kViewBudget = 2048;
constexpr int kWidth = 560;
constexpr int kHeight = 160;

bool OnUiThread(const QObject* object) { return QThread::currentThread() == object->thread(); }

} // namespace

ProgressWindow::ProgressWindow(QWidget* owner) : QDialog(owner), m_ui(std::make_unique<Ui::ProgressWindow>()) {
    m_ui->setupUi(this);
    FocusOnEachActivation(this, [this] { m_ui->DetailsButton->setFocus(Qt::OtherFocusReason); });
    // The toggle is sized by its chevron and label.
    m_ui->DetailsButton->setMinimumSize(m_ui->DetailsButton->layout()->sizeHint());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_log.reserve(kLogCap + kDrainBudget);
    // Every row keeps 4 units in from the window's 16-unit margin: the grid's sides are 20 units.
    setMinimumSize(kWidth, kHeight);
    setFixedSize(kWidth, kHeight);
    SetDetailsRowHeight(0);
    m_ui->DetailsChevron->setIconKey(QStringLiteral("IconChevronDown"));
    m_ui->CloseButton->setVisible(false);
    for (QPushButton* button : {m_ui->CancelButton, m_ui->CloseButton, m_ui->DetailsButton}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    connect(m_ui->DetailsButton, &QPushButton::clicked, this, [this] {
        if (m_expanded) {
            CollapseDetails();
        } else {
            ExpandDetails();
        }
    });
    connect(m_ui->CancelButton, &QPushButton::clicked, this, &ProgressWindow::RequestCancel);
    connect(m_ui->CloseButton, &QPushButton::clicked, this, [this] {
        FlushPendingToUi(true);
        m_closingAllowed = true;
        CloseSafely();
    });
    // The view never holds more lines than the trimmed log can have (one more than its characters).
    m_ui->LogText->setMaximumBlockCount(kLogCap + 1);
    m_ui->LogText->document()->setDocumentMargin(0);
    // The log's size reaches the scroll bar only once the layout has run, after the queued scroll
    // to the end: a range change keeps the end in view until the user moves the bar.
    QScrollBar* bar = m_ui->LogText->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (m_followEnd) bar->setValue(maximum);
    });
    connect(bar, &QAbstractSlider::actionTriggered, this, [this] { m_followEnd = false; });
    m_flushTimer.setInterval(50);
    connect(&m_flushTimer, &QTimer::timeout, this, [this] { FlushPendingToUi(false); });
    m_flushTimer.start();
    connect(this, &QDialog::finished, &m_flushTimer, &QTimer::stop);
}

ProgressWindow::~ProgressWindow() = default;

QLabel* ProgressWindow::TitleText() const { return m_ui->TitleText; }

void ProgressWindow::AppendOutput(const QString& text) {
    if (text.isEmpty()) return;
    QString piece = text;
    if (!piece.contains(QLatin1Char('\n')) && !piece.contains(QLatin1Char('\r'))) piece += QLatin1Char('\n');
    std::lock_guard lock(m_queueLock);
    // Small pieces join the last queued one (the drain reads the queue as one stream): a flood of
    // lines makes a few allocations per tick instead of one per line, freed on the UI thread.
    m_queuedCharacters += piece.size();
    if (!m_queue.empty() && m_queue.back().size() + piece.size() <= kDrainBudget) {
        m_queue.back() += piece;
    } else {
        m_queue.push_back(std::move(piece));
    }
    // The log keeps only the output's last 10,000 characters or so: queued pieces followed by
    // enough newer output can never reach it, so a backlog stays bounded.
    while (m_queue.size() > 1 && m_queuedCharacters - m_queue.front().size() >= kBacklogKept) {
        m_queuedCharacters -= m_queue.front().size();
        m_queue.pop_front();
    }
}

void ProgressWindow::CompleteSuccessAndClose() {
    m_closingAllowed = true;
    CloseSafely();
}

void ProgressWindow::CloseSafely() {
    if (OnUiThread(this)) {
        close();
        return;
    }
    // Ahead of other queued work.
    QCoreApplication::postEvent(this, new QEvent(kCloseEvent), Qt::HighEventPriority);
}

void ProgressWindow::customEvent(QEvent* event) {
    if (event->type() == kCloseEvent) {
        close();
        return;
    }
    QDialog::customEvent(event);
}

void ProgressWindow::CompleteCancelled() {
    m_ui->TitleText->setText(QStringLiteral("Canceled"));
    FinishForUserClose();
}

void ProgressWindow::FinishForUserClose() {
    m_ui->Progress->setIndeterminate(false);
    m_ui->Progress->setValue(m_ui->Progress->maximum());
    m_ui->CancelButton->setEnabled(false);
    m_ui->CancelButton->setVisible(false);
    m_ui->CloseButton->setVisible(true);
    m_ui->CloseButton->setEnabled(true);
    m_closingAllowed = true;
    FlushPendingToUi(true);
}

void ProgressWindow::RequestCancel() {
    if (m_cancelRequested) return;
    m_cancelRequested = true;
    m_ui->TitleText->setText(QStringLiteral("Cancelling…"));
    m_ui->CancelButton->setEnabled(false);
    emit CancelRequested();
}

void ProgressWindow::closeEvent(QCloseEvent* event) {
    if (m_closingAllowed) {
        m_flushTimer.stop();
        // Not QDialog::closeEvent: it would turn the close into a rejection.
        event->accept();
        return;
    }
    event->ignore();
    RequestCancel();
}

void ProgressWindow::FlushPendingToUi(bool force) {
    if (DrainPendingToLog(force)) m_logChanged = true;
    if (!m_expanded) return;
    if ((force || m_logChanged || m_displayPending) && RenderLogToUi(force)) return;
    BackfillView(kViewBudget);
}

bool ProgressWindow::DrainPendingToLog(bool force) {
    qsizetype taken = 0;
    while (force || taken < kDrainBudget) {
        if (!m_hasPiece) {
            std::lock_guard lock(m_queueLock);
            if (m_queue.empty()) break;
            m_piece = std::move(m_queue.front());
            m_queue.pop_front();
            m_queuedCharacters -= m_piece.size();
            m_hasPiece = true;
            m_pieceOffset = 0;
        }
        const qsizetype rest = m_piece.size() - m_pieceOffset;
        const qsizetype count = force ? rest : std::min<qsizetype>(rest, kDrainBudget - taken);
        AppendChunkNormalized(m_piece, m_pieceOffset, count);
        taken += count;
        m_pieceOffset += count;
        if (m_pieceOffset >= m_piece.size()) {
            m_hasPiece = false;
            m_piece.clear();
        }
    }
    TrimIfNeeded();
    return taken > 0;
}

void ProgressWindow::WriteLineBreak() {
    m_log += QLatin1Char('\n');
    m_lineStart = m_log.size();
}

void ProgressWindow::AppendChunkNormalized(const QString& piece, qsizetype start, qsizetype count) {
    const qsizetype end = start + count;
    const QChar* data = piece.constData();
    qsizetype i = start;
    while (i < end) {
        const QChar c = data[i];
        if (m_pendingCr) {
            m_pendingCr = false;
            if (c == QLatin1Char('\n')) {
                ++i;
                continue;
            }
        }
        if (c == QLatin1Char('\r')) {
            WriteLineBreak();
            if (i + 1 < end && data[i + 1] == QLatin1Char('\n')) {
                ++i;
            } else if (i + 1 == end) {
                m_pendingCr = true;
            }
            ++i;
        } else if (c == QLatin1Char('\n')) {
            WriteLineBreak();
            ++i;
        } else if (c.unicode() == 8) {
            if (m_log.size() > m_lineStart) {
                m_log.chop(1);
                m_viewValidEnd = std::min(m_viewValidEnd, m_logStart + m_log.size());
            }
            ++i;
        } else {
            // A run of ordinary characters at once.
            qsizetype run = i + 1;
            while (run < end && data[run] != QLatin1Char('\r') && data[run] != QLatin1Char('\n') &&
                   data[run].unicode() != 8) {
                ++run;
            }
            m_log.append(QStringView(data + i, run - i));
            i = run;
        }
    }
    // Within one drain the log may grow to twice the cap before it is cut (a forced drain of a
    // large backlog stays linear); every drain ends with the cut (DrainPendingToLog).
    if (m_log.size() > 2 * kLogCap) TrimIfNeeded();
}

void ProgressWindow::TrimIfNeeded() {
    if (m_log.size() <= kLogCap) return;
    const qsizetype excess = m_log.size() - kLogCap;
    const qsizetype probe = std::min<qsizetype>(excess + 1024, m_log.size());
    const qsizetype lastLf = QStringView(m_log).left(probe).lastIndexOf(QLatin1Char('\n'));
    const qsizetype removed = lastLf >= 0 ? lastLf + 1 : excess + 1;
    m_log.remove(0, removed);
    m_logStart += removed;
    m_lineStart = std::max<qsizetype>(0, m_lineStart - removed);
}

bool ProgressWindow::RenderLogToUi(bool force) {
    if (!m_expanded) return false;
    if (!force && !m_logChanged && !m_displayPending) return false;
    if (force || !m_everDisplayed || m_lastDisplay.elapsed() >= kDisplayIntervalMs) {
        ShowLogInView(force);
        m_lastDisplay.start();
        m_everDisplayed = true;
        m_logChanged = false;
        m_displayPending = false;
        QueueScrollToEnd();
        return true;
    }
    m_displayPending = true;
    return false;
}

bool ProgressWindow::ViewIntact() const {
    return m_ui->LogText->document()->characterCount() - 1 == m_viewEnd - m_viewStart;
}

qint64 ProgressWindow::LineStartFrom(qint64 from, qint64 limit) const {
    if (from <= m_logStart) return m_logStart;
    const qsizetype index = static_cast<qsizetype>(from - m_logStart);
    if (m_log[index - 1] == QLatin1Char('\n')) return from;
    const qsizetype lf = QStringView(m_log).first(static_cast<qsizetype>(limit - m_logStart)).indexOf(QLatin1Char('\n'), index);
    return lf >= 0 && m_logStart + lf + 1 < limit ? m_logStart + lf + 1 : from;
}

void ProgressWindow::ShowLogInView(bool force) {
    QTextDocument* document = m_ui->LogText->document();
    const qint64 logEnd = m_logStart + m_log.size();
    // What the view holds that the log still has: not what trimming cut from the log's start, nor
    // what a backspace took back.
    const qint64 keepFrom = std::max(m_viewStart, m_logStart);
    const bool keepsSome = m_everDisplayed && ViewIntact() && keepFrom < m_viewValidEnd;
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    if (keepsSome && (force || logEnd - m_viewValidEnd <= kViewBudget)) {
        if (keepFrom > m_viewStart) {
            cursor.setPosition(static_cast<int>(keepFrom - m_viewStart), QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        cursor.setPosition(static_cast<int>(m_viewValidEnd - keepFrom));
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cursor.insertText(m_log.sliced(static_cast<qsizetype>(m_viewValidEnd - m_logStart)));
        m_viewStart = keepFrom;
    } else {
        // The log's end, from a line start; the lines before it follow tick by tick (all at once
        // when forced).
        const qint64 from = force ? m_logStart : LineStartFrom(std::max(m_logStart, logEnd - kViewBudget), logEnd);
        cursor.select(QTextCursor::Document);
        cursor.insertText(m_log.sliced(static_cast<qsizetype>(from - m_logStart)));
        m_viewStart = from;
    }
    cursor.endEditBlock();
    m_viewEnd = m_viewValidEnd = logEnd;
    if (force) BackfillView(m_log.size());
}

bool ProgressWindow::BackfillView(qint64 budget) {
    if (!m_everDisplayed || m_viewStart <= m_logStart || m_viewStart > m_logStart + m_log.size() || !ViewIntact()) {
        return false;
    }
    const qint64 from = LineStartFrom(std::max(m_logStart, m_viewStart - budget), m_viewStart);
    QTextCursor cursor(m_ui->LogText->document());
    cursor.insertText(m_log.sliced(static_cast<qsizetype>(from - m_logStart), static_cast<qsizetype>(m_viewStart - from)));
    m_viewStart = from;
    return true;
}

void ProgressWindow::QueueScrollToEnd() {
    if (!m_expanded || m_scrollQueued) return;
    m_scrollQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_scrollQueued = false;
        m_followEnd = true;
        m_ui->LogText->horizontalScrollBar()->setValue(0);
        QScrollBar* bar = m_ui->LogText->verticalScrollBar();
        bar->setValue(bar->maximum());
    });
}

void ProgressWindow::SetDetailsRowHeight(int stretch) {
    if (m_ui->RootGrid->rowCount() >= 4) m_ui->RootGrid->setRowStretch(3, stretch);
}

void ProgressWindow::ExpandDetails() {
    m_expanded = true;
    m_ui->DetailsFrame->setVisible(true);
    m_ui->DetailsChevron->setIconKey(QStringLiteral("IconChevronUp"));
    SetDetailsRowHeight(1);
    const int height = std::max(420, this->height());
    setMinimumSize(kWidth, height);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(width(), height);
    FlushPendingToUi(true);
}

void ProgressWindow::CollapseDetails() {
    if (isMaximized() || isMinimized()) showNormal();
    m_expanded = false;
    m_ui->DetailsFrame->setVisible(false);
    m_ui->DetailsChevron->setIconKey(QStringLiteral("IconChevronDown"));
    SetDetailsRowHeight(0);
    setMinimumSize(kWidth, kHeight);
    setFixedSize(kWidth, kHeight);
}


} // namespace kavel::gui
