// The text diff window on big files, offscreen. One mode per run (so each load's peak memory is its
// own):
//   load <left> <right>     the load of the window (read, sniff, decode, line diff, rows) on the
//                           calling thread: seconds, peak RSS, row count and change counts
//   frames <left> <right>   after that load, in a 990 x 690 window: the paint time of page steps and
//                           of minimap drags (p99 and worst), and of one minimap rebuild
//   hscroll <rows> [ascii|cjk|arabic|mixed]
//                           rows of 60,000-character lines (ASCII by default; wide characters;
//                           Arabic words; code mixing ASCII, tabs, Hebrew, CJK and emoji) scrolled
//                           sideways step by step: paint time per step (p99 and worst) and the
//                           characters one row painted
//   unrelated <left> <right>  the load of two files that share almost nothing (the line diff's
//                           cost bound): seconds and counts
//   cancel <left> <right> <ms>  the window's load with its progress window cancelled <ms> after it
//                           appeared: the time from Cancel until the window has closed
// Lines are "key value" pairs: a benchmark script reads them.
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QScrollBar>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <vector>

#include "gui/Actions/ActionSeams.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/TextDiff/DiffOverviewBar.h"
#include "gui/Views/TextDiff/TextDiffLoader.h"
#include "gui/Views/TextDiff/TextDiffRowsView.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#if __has_include("gui/Views/TextDiff/TextDiffLineGrid.h")
#include "gui/Views/TextDiff/TextDiffLineGrid.h"
#define KAVEL_BENCH_LINE_GRID 1
#endif
#include "gui/Views/TextDiff/TextDiffWindow.h"

namespace {

using namespace kavel::gui;

// Runs the event loop until done() holds or timeoutMs passed; true when it holds.
template <typename Done>
bool WaitFor(Done done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void Pump(int ms) {
    WaitFor([] { return false; }, ms);
}

void SendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, widget->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Milliseconds of CPU time this thread has used.
double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Frames {
    std::vector<double> WallMs;
    std::vector<double> CpuMs;
};

// Wall time (what a user sees, including time the busy machine gave to others) and the UI thread's
// own CPU time per frame.
void PrintFrames(const char* name, const Frames& frames) {
    std::printf("%s_frames %zu\n%s_p99_ms %.2f\n%s_worst_ms %.2f\n%s_cpu_p99_ms %.2f\n", name, frames.WallMs.size(),
                name, Percentile(frames.WallMs, 0.99), name,
                *std::max_element(frames.WallMs.begin(), frames.WallMs.end()), name, Percentile(frames.CpuMs, 0.99));
}

// Messages are answered at once (Yes to the large-file question); nothing is shown.
class QuietDialogs final : public IActionDialogs {
public:
    QWidget* GetOwnerWindow(QWidget* control) override { return control; }
    QFuture<MessageWindowResult> ShowAsync(QWidget*, MessageWindowOptions options) override {
        std::fprintf(stderr, "message: %s\n", qPrintable(options.Message.value_or(QString())));
        return CompletedFuture(MessageWindowResult::Yes);
    }
    ProgressWindow* ShowProgress(QWidget*, const QString&) override { return nullptr; }
};

TextDiffRequest Request(const QString& left, const QString& right) {
    TextDiffRequest request;
    request.Left.FilePath = left;
    request.Right.FilePath = right;
    return request;
}

int Load(const QString& left, const QString& right) {
    QElapsedTimer clock;
    clock.start();
    const auto result = TextDiffLoader::BuildRows(left, right, false, {});
#ifdef KAVEL_BENCH_LINE_GRID
    // The window counts the widest row on the rows' grid on the same worker.
    const QFont font = TextDiffRowsView::RowFont();
    TextDiffLineGrid grid(font, QFontMetricsF(font).horizontalAdvance(QStringLiteral("0000000000")) / 10);
    TextDiffLoader::CountColumns(*result, grid, {});
#endif
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    std::printf("load_seconds %.3f\nload_peak_rss_kb %ld\nrows %lld\ninserted %lld\ndeleted %lld\nmodified %lld\n",
                seconds, PeakRssKb(), static_cast<long long>(result->RowCount),
                static_cast<long long>(result->InsertedCount), static_cast<long long>(result->DeletedCount),
                static_cast<long long>(result->ModifiedCount));
    return 0;
}

// A window over the files, shown and loaded.
std::unique_ptr<TextDiffWindow> OpenLoaded(const QString& left, const QString& right) {
    auto window = std::make_unique<TextDiffWindow>(Request(left, right),
                                                   GuiCompositionRoot::CreateSnapshotCompareWindowComposition(),
                                                   std::make_shared<QuietDialogs>());
    int loaded = 0;
    QObject::connect(window.get(), &TextDiffWindow::LoadFinished, [&loaded] { ++loaded; });
    window->show();
    if (!WaitFor([&] { return loaded > 0; }, 600000)) return nullptr;
    Pump(50);
    return window;
}

template <typename Step>
Frames TimeFrames(TextDiffRowsView* rows, DiffOverviewBar* bar, int count, Step step) {
    Frames frames;
    QElapsedTimer clock;
    for (int i = 0; i < count; ++i) {
        clock.start();
        const double cpu = ThreadCpuMs();
        step(i);
        rows->viewport()->repaint();
        if (bar) bar->repaint();
        frames.CpuMs.push_back(ThreadCpuMs() - cpu);
        frames.WallMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    return frames;
}

int Frames(const QString& left, const QString& right) {
    auto window = OpenLoaded(left, right);
    if (!window) return 1;
    auto* rows = window->findChild<TextDiffRowsView*>(QStringLiteral("RowsList"));
    auto* bar = window->findChild<DiffOverviewBar*>(QStringLiteral("OverviewBar"));
    QScrollBar* vertical = rows->verticalScrollBar();
    std::printf("rows %lld\nvisible_rows %d\n", static_cast<long long>(rows->RowCount()), vertical->pageStep());

    const int pageSteps = 600;
    PrintFrames("page_step", TimeFrames(rows, bar, pageSteps, [&](int i) {
                    const int page = vertical->pageStep();
                    vertical->setValue(i < pageSteps / 2 ? vertical->value() + page : vertical->value() - page);
                }));
    // Minimap drags: press, then moves across the bar, then release (which snaps).
    SendMouse(bar, QEvent::MouseButtonPress, QPointF(bar->width() / 2.0, 1), Qt::LeftButton, Qt::LeftButton);
    const int moves = 400;
    PrintFrames("minimap_drag", TimeFrames(rows, bar, moves, [&](int i) {
                    const int y = (i * 7) % std::max(1, bar->height());
                    SendMouse(bar, QEvent::MouseMove, QPointF(bar->width() / 2.0, y), Qt::NoButton, Qt::LeftButton);
                }));
    QElapsedTimer clock;
    clock.start();
    SendMouse(bar, QEvent::MouseButtonRelease, QPointF(bar->width() / 2.0, bar->height() / 2.0), Qt::LeftButton,
              Qt::NoButton);
    rows->viewport()->repaint();
    std::printf("minimap_release_ms %.2f\n", static_cast<double>(clock.nsecsElapsed()) / 1e6);

    // One rebuild of the buckets over every row (the bar's own posted rebuild, run at once).
    std::vector<double> rebuilds;
    std::vector<std::uint8_t> kinds(static_cast<std::size_t>(rows->RowCount()));
    for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] = rows->Result()->RowKinds[i];
    for (int i = 0; i < 10; ++i) {
        bar->SetRowKinds(kinds, static_cast<int>(kinds.size()));
        clock.start();
        QCoreApplication::sendPostedEvents(bar, QEvent::MetaCall);  // the posted rebuild
        bar->repaint();
        rebuilds.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    std::printf("minimap_rebuild_ms %.2f\nminimap_buckets %d\n", Percentile(rebuilds, 0.5), bar->BucketCount());
    return 0;
}

QString LongLine(const QString& kind) {
    QString unit;
    if (kind == QLatin1String("cjk")) {
        unit = QString::fromUtf8("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6");
    } else if (kind == QLatin1String("arabic")) {
        unit = QString::fromUtf8("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85 ");
    } else if (kind == QLatin1String("mixed")) {
        unit = QString::fromUtf8("\tx = \"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 12\"; // \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA e\xCC\x81 ");
    } else {
        unit = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    }
    QString line;
    line.reserve(TextDiffLoader::kMaxDisplayedLine + unit.size());
    while (line.size() < TextDiffLoader::kMaxDisplayedLine) line += unit;
    line.truncate(TextDiffLoader::kMaxDisplayedLine);
    if (line.back().isHighSurrogate()) line.chop(1);
    return line;
}

int HorizontalScroll(int count, const QString& kind) {
    std::vector<std::uint8_t> kinds;
    auto result = std::make_shared<TextDiffBuildResult>();
    const QString line = LongLine(kind);
    for (int i = 0; i < count; ++i) {
        DiffRow row;
        row.LeftNumber = row.RightNumber = i + 1;
        row.LeftText = line;
        row.RightText = line;
        row.Left = row.Right = TextDiffColors::StyleFor(i % 3 ? LineChangeKind::Unchanged : LineChangeKind::Modified, false);
        result->Rows.push_back(row);
    }
    result->RowKinds.assign(static_cast<std::size_t>(count), 0);
    result->RowCount = count;
    result->MaxLineLength = line.size();

    TextDiffRowsView rows;
    rows.resize(974, 600);
    rows.show();
    rows.SetCharWidth(rows.MeasureCharWidth() / 10);
    rows.SetResult(result);
    Pump(50);
#ifdef KAVEL_BENCH_LINE_GRID
    TextDiffLineGrid grid(rows.Font(), rows.CharWidth());
    const auto columns = static_cast<double>(grid.LineColumns(line));
#else
    const auto columns = static_cast<double>(line.size());
#endif
    const double maximum = columns * rows.CharWidth() - rows.TextViewportWidth();
    const int steps = 400;
    qsizetype painted = 0;
    const auto frames = TimeFrames(&rows, nullptr, steps, [&](int i) {
        rows.SetHorizontalOffset(maximum * i / (steps - 1));
        painted = std::max(painted, rows.LastPaintedCharacters());
    });
    const QByteArray name = kind == QLatin1String("ascii") ? QByteArray("hscroll") : "hscroll_" + kind.toLatin1();
    PrintFrames(name.constData(), frames);
    std::printf("%s_line_characters %lld\n%s_painted_characters_per_row %lld\n", name.constData(),
                static_cast<long long>(line.size()), name.constData(), static_cast<long long>(painted));
    return 0;
}

int Unrelated(const QString& left, const QString& right) {
    QElapsedTimer whole;
    whole.start();
    const auto result = TextDiffLoader::BuildRows(left, right, false, {});
    std::printf("unrelated_load_seconds %.3f\nunrelated_rows %lld\nunrelated_modified %lld\nunrelated_inserted %lld\n",
                static_cast<double>(whole.nsecsElapsed()) / 1e9, static_cast<long long>(result->RowCount),
                static_cast<long long>(result->ModifiedCount), static_cast<long long>(result->InsertedCount));
    return 0;
}

// The window's load, cancelled in its progress window delayMs after that window appeared.
int Cancel(const QString& left, const QString& right, int delayMs) {
    TextDiffWindow window(Request(left, right), GuiCompositionRoot::CreateSnapshotCompareWindowComposition(),
                          std::make_shared<QuietDialogs>());
    int finished = 0;
    QObject::connect(&window, &QDialog::finished, [&finished] { ++finished; });
    window.show();
    if (!WaitFor([&] { return window.CurrentProgressWindow() != nullptr; }, 60000)) return 1;
    Pump(delayMs);
    ProgressWindow* progress = window.CurrentProgressWindow();
    if (!progress) {
        std::printf("cancel_note the load ended before Cancel\n");
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    progress->RequestCancel();
    if (!WaitFor([&] { return finished > 0; }, 60000)) return 1;
    std::printf("cancel_after_ms %d\ncancel_to_close_ms %.1f\n", delayMs, static_cast<double>(clock.nsecsElapsed()) / 1e6);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("load") && args.size() == 4) return Load(args[2], args[3]);
    if (mode == QLatin1String("frames") && args.size() == 4) return Frames(args[2], args[3]);
    if (mode == QLatin1String("hscroll") && (args.size() == 3 || args.size() == 4)) {
        return HorizontalScroll(args[2].toInt(), args.value(3, QStringLiteral("ascii")));
    }
    if (mode == QLatin1String("unrelated") && args.size() == 4) return Unrelated(args[2], args[3]);
    if (mode == QLatin1String("cancel") && args.size() == 5) return Cancel(args[2], args[3], args[4].toInt());
    std::fprintf(stderr, "Usage: gui_textdiff load|frames|unrelated <left> <right> | cancel <left> <right> <ms> | "
                         "hscroll <rows> [ascii|cjk|arabic|mixed]\n");
    return 2;
}
