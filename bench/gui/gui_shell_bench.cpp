// Benchmarks of the desktop shell, on the offscreen platform:
//   startup-bare | startup-app   one run to the first paint of a bare QApplication's empty window, or
//                                of the program's main window (styles, fonts, theme, composition);
//                                prints the milliseconds from main() and exits
//   flood                        1,000,000 lines appended to a progress window from a worker thread
//                                with the details open: the worst lateness of a 10 ms UI timer, the
//                                shortest interval between two log refreshes, the final drain
//   theme                        switching dark/light with both common windows and 300 styled
//                                controls open, against setting the application palette alone
// bench/gui_shell.sh runs them side by side and prints the ratios.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "gui/App.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Styles/AppThemeService.h"
#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/SideNavButton.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/Main/MainView.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"

using namespace kavel::gui;

namespace {

// Started by the first statement of main() and read by FirstPaint, so the startup figures include
// building the application object but not loading the process.
QElapsedTimer g_sinceMain;

// Quits at the end of the first paint of the watched window and prints the time since main().
class FirstPaint : public QObject {
public:
    // A filter sees the paint event before the window handles it. The zero timer therefore delays
    // the printing until control is back in the event loop, after the paint has been delivered.
    // Returning false lets the event through, and m_done keeps a second paint before the exit from
    // printing a second figure.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !m_done) {
            m_done = true;
            QTimer::singleShot(0, [] {
                std::printf("%.2f\n", g_sinceMain.nsecsElapsed() / 1e6);
                QCoreApplication::exit(0);
            });
        }
        return false;
    }

private:
    bool m_done = false;
};

// The filter is installed before show(), so the first paint cannot slip past it. The size is fixed
// to keep the painted area the same from run to run.
int StartupBare(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    FirstPaint watcher;
    window.installEventFilter(&watcher);
    window.resize(990, 690);
    window.show();
    return app.exec();
}

// The main window is only available after the two initialization calls, so the filter goes on
// late. The update() call then asks for another paint, which gives the filter one to see even if
// an earlier paint has already gone by.
int StartupApp(int argc, char** argv) {
    App app(argc, argv);
    app.Initialize();
    app.OnFrameworkInitializationCompleted();
    FirstPaint watcher;
    app.MainWindowInstance()->installEventFilter(&watcher);
    app.MainWindowInstance()->update();
    return app.exec();
}

// The producer thread appends while this thread runs the event loop; the tick timer measures
// lateness and also decides when the loop ends. The handler on the log document measures refresh
// intervals, and the drain is timed only after the loop has ended and the producer has been
// joined.
int Flood(int argc, char** argv) {
    App app(argc, argv);
    app.Initialize();
    ProgressWindow window;
    window.show();
    window.ExpandDetails();
    auto* log = window.findChild<QPlainTextEdit*>(QStringLiteral("LogText"));

    constexpr int kLines = 1'000'000;
    // Set by the producer thread and read by the timer on the UI thread, hence atomic. The other
    // measurements are touched on the UI thread only.
    std::atomic<bool> produced{false};
    qint64 worstLateMs = 0;
    // -1 means that no interval has been measured yet; it is printed as is when fewer than two
    // refreshes were seen.
    qint64 shortestRefreshMs = -1;
    qint64 lastRefresh = -1;
    QElapsedTimer clock;
    clock.start();
    // A refresh brings a new last line (the lines before it may follow in later edits).
    QString lastLine;
    const QMetaObject::Connection refreshes = QObject::connect(log->document(), &QTextDocument::contentsChanged, [&] {
        QTextBlock block = log->document()->lastBlock();
        // Text ending in a newline leaves an empty last block, so the line before it is compared.
        // In an empty document both are empty, which equals the initial lastLine and counts as no
        // refresh.
        if (block.text().isEmpty()) block = block.previous();
        if (block.text() == lastLine) return;
        lastLine = block.text();
        const qint64 now = clock.elapsed();
        if (lastRefresh >= 0) {
            const qint64 interval = now - lastRefresh;
            shortestRefreshMs = shortestRefreshMs < 0 ? interval : std::min(shortestRefreshMs, interval);
        }
        lastRefresh = now;
    });
    // The due time of the next tick on the clock. A tick due at 10 that fires at 25 is 15 ms late,
    // and the next one is due at 35, so one stall is not counted again in later ticks.
    qint64 expected = 10;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worstLateMs = std::max(worstLateMs, now - expected);
        expected = now + 10;
        // Both conditions are needed: the producer must be done, and the loop must have run for
        // over two seconds, so a quick producer still leaves enough ticks to measure.
        if (produced && now > 2000) QCoreApplication::exit(0);
    });
    tick.start();
    std::thread producer([&] {
        for (int i = 0; i < kLines; ++i) window.AppendOutput(QStringLiteral("line %1 of the flood").arg(i));
        produced = true;
    });
    app.exec();
    producer.join();
    // Keeps the edits of the final drain out of the shortest interval and the handler's cost out
    // of the drain time. The handler also refers to locals that are destroyed before the window.
    QObject::disconnect(refreshes);
    QElapsedTimer drain;
    drain.start();
    window.FinishForUserClose();
    const double drainMs = drain.nsecsElapsed() / 1e6;
    std::printf("lines=%d worst_timer_late_ms=%lld shortest_log_refresh_ms=%lld final_drain_ms=%.1f log_chars=%lld\n",
                kLines, static_cast<long long>(worstLateMs), static_cast<long long>(shortestRefreshMs), drainMs,
                static_cast<long long>(window.LogTextForTesting().size()));
    return 0;
}

// Both measurements run over the same open windows, the full theme switch first, so their ratio
// compares equal sets of widgets.
int ThemeSwitch(int argc, char** argv) {
    App app(argc, argv);
    app.Initialize();
    MessageWindowOptions options = MessageWindowOptions::Confirmation(QStringLiteral("Delete"), QStringLiteral("Sure?"));
    auto* message = new MessageWindow();
    message->ShowInternalAsync(nullptr, options);
    ProgressWindow progress;
    progress.show();
    QDialog controls;
    auto* grid = new QGridLayout(&controls);
    // Gives 60 controls of each of the five kinds in 30 rows of 10. For example, i = 47 is a label
    // (47 % 5 = 2) in row 4, column 7. The layout hands each widget to the dialog, which deletes
    // it.
    for (int i = 0; i < 300; ++i) {
        QWidget* widget = nullptr;
        switch (i % 5) {
        case 0: widget = new SideNavButton(QStringLiteral("Nav %1").arg(i), QStringLiteral("SidebarIconSaveTemplate")); break;
        case 1: widget = new QPushButton(QStringLiteral("Button %1").arg(i)); break;
        case 2: {
            auto* label = new QLabel(QStringLiteral("Label %1").arg(i));
            SetKavelClass(label, QStringLiteral("KavelDim"));
            widget = label;
            break;
        }
        case 3: widget = new QLineEdit(QStringLiteral("Text %1").arg(i)); break;
        default: {
            auto* combo = new QComboBox();
            combo->addItems({QStringLiteral("a"), QStringLiteral("b")});
            ComboBoxMenuPaletteStyler::Attach(combo);
            widget = combo;
        }
        }
        grid->addWidget(widget, i / 10, i % 10);
    }
    controls.show();
    // Handles the events of the first showing now, so that they do not land in the first sample.
    QCoreApplication::processEvents();

    // Takes 20 samples, alternating light and dark so that successive steps ask for a different
    // mode. Events are processed inside the timed span because a step may only queue its repaints.
    // The result is the element at index 10 after sorting, the upper of the two middle values.
    auto measure = [](auto&& step) {
        std::vector<double> times;
        for (int round = 0; round < 10; ++round) {
            for (AppThemeMode mode : {AppThemeMode::Light, AppThemeMode::Dark}) {
                QElapsedTimer timer;
                timer.start();
                step(mode);
                QCoreApplication::processEvents();  // polish and repaint
                times.push_back(timer.nsecsElapsed() / 1e6);
            }
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    const double full = measure([&](AppThemeMode mode) { AppThemeService::ApplyTheme(&app, mode); });
    const double paletteOnly = measure([&](AppThemeMode mode) {
        // Only the window colour differs between the modes; the other roles stay as the last full
        // switch, to dark, left them.
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::Window, mode == AppThemeMode::Light ? QColor(0xD9, 0xDC, 0xE1) : QColor(0x0B, 0x0C, 0x0E));
        QApplication::setPalette(palette);
    });
    std::printf("theme_switch_median_ms=%.1f palette_only_median_ms=%.1f ratio=%.2f\n", full, paletteOnly,
                paletteOnly > 0 ? full / paletteOnly : 0.0);
    message->close();
    return 0;
}

} // namespace

// Each mode builds its own application object, because the bare start needs a plain QApplication
// and a process can hold only one. A missing or unknown mode falls through to the usage text and
// exit code 2.
int main(int argc, char** argv) {
    g_sinceMain.start();
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "startup-bare") == 0) return StartupBare(argc, argv);
    if (std::strcmp(mode, "startup-app") == 0) return StartupApp(argc, argv);
    if (std::strcmp(mode, "flood") == 0) return Flood(argc, argv);
    if (std::strcmp(mode, "theme") == 0) return ThemeSwitch(argc, argv);
    std::fprintf(stderr, "usage: gui_shell_bench startup-bare|startup-app|flood|theme\n");
    return 2;
}
