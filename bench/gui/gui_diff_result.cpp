// The diff windows on a 'kavel diff --json' document with a very large path list.
//
// Usage: gui_diff_result run <fake kavel> <document> <workspace>
//   The diff options window runs the fake kavel, which streams the document to standard output in
//   4,096-byte blocks; the run ends when the result window opens. Prints the document's size, the
//   time from "Run diff" to the result window, the longest stall of a 10 ms timer on the UI thread
//   while the output arrived and was parsed (up to the result window's construction), the time of
//   the parse and request building alone on the same bytes, and the peak resident memory above what
//   the process held before the run.
//
// Usage: gui_diff_result window <document>
//   The result window over the parsed document: the time from construction to its first painted
//   list, the time from a filter keystroke to the repainted list, the longest and the median frame
//   of scrolling the list page by page, and the window's widget count beside that of a window over
//   a ten-path result.
#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTableView>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "gui/Commands/KavelProgram.h"
#include "gui/Views/Diff/DiffResultParser.h"
#include "gui/Views/Diff/DiffResultWindow.h"
#include "gui/Views/Diff/DiffWindow.h"

namespace {

using namespace kavel::gui;

long StatusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(static_cast<qsizetype>(qstrlen(field)) + 1).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

QByteArray ReadAll(const char* path) {
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    return file.readAll();
}

// Runs the event loop until done() holds.
template <typename Done>
void SpinUntil(Done done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Each tick of a 10 ms timer on the UI thread: when it fired and how late.
class TickLog {
public:
    void Start() {
        m_clock.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            m_ticks.push_back({now, now - m_last - 10});
            m_last = now;
        });
        m_timer.start(10);
    }
    qint64 Now() const { return m_clock.elapsed(); }
    // The latest tick, among those that fired by until.
    qint64 WorstLateUntil(qint64 until) const {
        qint64 worst = 0;
        for (const auto& [at, late] : m_ticks) {
            if (at <= until) worst = std::max(worst, late);
        }
        return worst;
    }

private:
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_last = 0;
    std::vector<std::pair<qint64, qint64>> m_ticks;
};

// Notes the first moment a result window starts being built.
class ResultWindowSpy : public QObject {
public:
    explicit ResultWindowSpy(const TickLog& log) : m_log(log) {}
    qint64 CreatedAt = -1;

protected:
    bool eventFilter(QObject* watched, QEvent*) override {
        if (CreatedAt < 0 && qobject_cast<DiffResultWindow*>(watched) != nullptr) CreatedAt = m_log.Now();
        return false;
    }

private:
    const TickLog& m_log;
};

int Run(const char* fake, const char* document, const char* workspace) {
    KavelProgram::SetOverride(QString::fromLocal8Bit(fake));
    qputenv("FAKE_KAVEL_STDOUT_FILE", document);
    qputenv("FAKE_KAVEL_STDOUT_BLOCK", "4096");
    const qint64 documentBytes = QFile(QString::fromLocal8Bit(document)).size();

    DiffRequest request;
    request.WorkspaceRoot = QString::fromLocal8Bit(workspace);
    request.Left = DiffSide{.Kind = "snapshot", .SpaceName = "main", .SnapshotId = "@0"};
    request.Right = DiffSide{.Kind = "workspace"};
    request.IsFolder = true;
    DiffWindow window(request);
    window.show();
    QCoreApplication::processEvents();
    const long idleKiB = StatusKiB("VmRSS:");

    TickLog ticks;
    ResultWindowSpy spy(ticks);
    qApp->installEventFilter(&spy);
    ticks.Start();
    QFuture<void> run = window.RunButton_Click();
    DiffResultWindow* result = nullptr;
    SpinUntil([&] { return (result = window.findChild<DiffResultWindow*>()) != nullptr && result->isVisible(); });
    const qint64 openedMs = ticks.Now();
    const long peakKiB = StatusKiB("VmHWM:");
    const qsizetype paths = result->Request().Result.Changed.size();
    const qint64 worstArrival = ticks.WorstLateUntil(spy.CreatedAt);
    result->close();
    SpinUntil([&] { return run.isFinished(); });
    qApp->removeEventFilter(&spy);

    // The parse and request building alone, on the same bytes.
    const QByteArray bytes = ReadAll(document);
    QElapsedTimer parse;
    parse.start();
    const DiffWindowRequestResult parsed =
        DiffResultParser::TryBuildWindowRequestUtf8(request.WorkspaceRoot, QStringLiteral("kavel diff"), bytes);
    const double parseSeconds = static_cast<double>(parse.nsecsElapsed()) / 1e9;

    const double peakMiB = static_cast<double>(peakKiB - idleKiB) / 1024.0;
    const double documentMiB = static_cast<double>(documentBytes) / 1048576.0;
    std::printf("document_mib=%.1f paths=%lld run_to_result_s=%.3f arrival_worst_stall_ms=%lld parse_s=%.3f "
                "peak_above_idle_mib=%.1f peak_over_document=%.2f parsed=%d\n",
                documentMiB, static_cast<long long>(paths), static_cast<double>(openedMs) / 1000.0,
                static_cast<long long>(worstArrival), parseSeconds, peakMiB, peakMiB / documentMiB,
                parsed.Ok() ? 1 : 0);
    return parsed.Ok() && paths > 0 ? 0 : 1;
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    int Paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++Paints;
        return false;
    }
};

int Window(const char* document) {
    const QByteArray bytes = ReadAll(document);
    DiffWindowRequestResult parsed = DiffResultParser::TryBuildWindowRequestUtf8(QStringLiteral("/ws"), QString(), bytes);
    if (!parsed.Ok()) {
        std::fprintf(stderr, "parse failed: %s\n", qPrintable(parsed.Error));
        return 1;
    }
    const qsizetype rows = parsed.Request->Result.Changed.size();

    // Opening: construction to the first painted list.
    QElapsedTimer clock;
    clock.start();
    DiffResultWindow window(*parsed.Request);
    auto* list = window.findChild<QTableView*>(QStringLiteral("PathList"));
    PaintCounter paints;
    list->viewport()->installEventFilter(&paints);
    window.show();
    SpinUntil([&] { return paints.Paints > 0; });
    const double openSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;

    // Filter keystrokes (typing "7/3", then erasing it), each to the repainted list.
    auto* filter = window.findChild<QLineEdit*>(QStringLiteral("FilterBox"));
    filter->setFocus();
    std::vector<double> keystrokes;
    for (const char* key : {"7", "/", "3", "\b", "\b", "\b"}) {
        const int before = paints.Paints;
        clock.restart();
        if (key[0] == '\b') {
            filter->backspace();
        } else {
            filter->insert(QString::fromLatin1(key));
        }
        SpinUntil([&] { return paints.Paints > before; });
        keystrokes.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }

    // Scrolling page by page: each frame from the scroll to its painted list.
    QScrollBar* bar = list->verticalScrollBar();
    std::vector<double> frames;
    const int step = std::max(1, bar->maximum() / 200);
    for (int value = 0; value <= bar->maximum(); value += step) {
        clock.restart();
        bar->setValue(value);
        list->viewport()->repaint();
        frames.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(frames.begin(), frames.end());

    DiffResultWindowRequest small = *parsed.Request;
    small.Result.Changed = DiffPathList::FromStrings({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
    DiffResultWindow smallWindow(small);
    smallWindow.show();
    QCoreApplication::processEvents();

    QString keys;
    for (const double ms : keystrokes) keys += QString::number(ms, 'f', 1) + QLatin1Char(',');
    keys.chop(1);
    std::printf("rows=%lld open_s=%.3f keystrokes_ms=%s keystroke_worst_ms=%.1f scroll_frames=%zu scroll_worst_ms=%.1f "
                "scroll_median_ms=%.1f widgets=%lld widgets_ten_rows=%lld\n",
                static_cast<long long>(rows), openSeconds, qPrintable(keys),
                *std::max_element(keystrokes.begin(), keystrokes.end()),
                frames.size(), frames.back(), frames[frames.size() / 2],
                static_cast<long long>(window.findChildren<QWidget*>().size()),
                static_cast<long long>(smallWindow.findChildren<QWidget*>().size()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    if (mode == "run" && argc == 5) return Run(argv[2], argv[3], argv[4]);
    if (mode == "window" && argc == 3) return Window(argv[2]);
    std::fprintf(stderr, "usage: gui_diff_result run <fake kavel> <document> <workspace> | window <document>\n");
    return 2;
}
