// The main view over a workspace: the time from ReloadAllAsync to the snapshot rows being shown
// (best of 5) with the longest event-loop stall seen by a 10 ms timer probe meanwhile; then the jump
// box's search over 100,000 generated rows for a year, a copied date, the digits of a minute,
// digits outside the rows' range (a full scan) and a scan that finds nothing (each on the calling
// thread, the way its pool worker runs it).
// Usage: gui_main_view <workspace>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdio>

#include "gui/App.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Interaction/MainViewReloader.h"
#include "gui/Views/Interaction/SnapshotJumpController.h"
#include "gui/Views/Main/MainView.h"
#include "gui/Views/Main/MainWindow.h"

using namespace kavel::gui;

namespace {

double Ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

template <typename Work>
double BestOf(int rounds, Work work) {
    double best = 1e18;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, Ms(start));
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: gui_main_view <workspace>\n");
        return 2;
    }
    App::LoadFonts();
    ServiceFactory::State()->SetWorkspacePath(QString::fromLocal8Bit(argv[1]), false);
    MainWindow window(new MainView(std::make_shared<const MainViewComposition>(GuiCompositionRoot::CreateMainViewComposition())));
    window.show();
    MainView* view = window.View();

    // The probe: a 10 ms timer whose largest gap between two firings is the longest stall.
    QElapsedTimer probeClock;
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = probeClock.elapsed();
        longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
    });

    double best = 1e18;
    qint64 stall = 0;
    for (int round = 0; round < 6; ++round) {
        probeClock.restart();
        lastTick = 0;
        longestGap = 0;
        probe.start(10);
        const auto start = std::chrono::steady_clock::now();
        QFuture<void> done = view->ReloadAllAsync(true);
        while (!done.isFinished()) app.processEvents(QEventLoop::AllEvents, 5);
        const double ms = Ms(start);
        app.processEvents();
        probe.stop();
        if (round == 0) continue;  // the first round warms the caches
        best = std::min(best, ms);
        stall = std::max(stall, std::max(longestGap, probeClock.elapsed() - lastTick));
    }
    std::printf("rows=%lld reload_ms=%.2f longest_stall_ms=%lld\n", static_cast<long long>(view->Rows()->size()), best,
                static_cast<long long>(stall));

    if (qEnvironmentVariableIsSet("KAVEL_BENCH_RELOAD_ONLY")) return 0;

    // Jump searches over 100,000 rows, one per minute, newest first.
    QList<SnapshotListItem> rows;
    rows.reserve(100000);
    LocalTimeConverter converter;
    const std::int64_t base = 638000000000000000;  // early 2022
    for (int i = 99999; i >= 0; --i) {
        const std::int64_t ticks = base + std::int64_t(i) * 60 * 10000000;
        rows.append(SnapshotListItem(QStringLiteral("main"), QStringLiteral("id-%1").arg(i, 6, 10, QLatin1Char('0')), i,
                                     ticks, QStringLiteral("cas:1"), 1, 1, &converter));
    }
    const QString copied = rows[54321].CreatedLocalText();
    const double year = BestOf(5, [&] { SnapshotJumpController::FindSnapshotIndex(rows, QStringLiteral("2022")); });
    const double date = BestOf(5, [&] { SnapshotJumpController::FindSnapshotIndex(rows, copied); });
    const double digits = BestOf(5, [&] { SnapshotJumpController::FindSnapshotIndex(rows, QStringLiteral("202210151530")); });
    const double missing = BestOf(3, [&] { SnapshotJumpController::FindSnapshotIndex(rows, QStringLiteral("202203041530")); });
    const double scan = BestOf(3, [&] { SnapshotJumpController::FindSnapshotIndex(rows, QStringLiteral("no such row")); });
    std::printf("jump_year_ms=%.3f jump_copied_date_ms=%.3f jump_minute_digits_ms=%.3f jump_digits_outside_ms=%.2f "
                "jump_scan_ms=%.2f\n",
                year, date, digits, missing, scan);
    return view->Rows()->isEmpty() ? 1 : 0;
}
