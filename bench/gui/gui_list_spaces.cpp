// The space manager's listing as the desktop program runs it (WorkspaceEditSpaceAction::TryListAsync:
// the folder scan on a worker, the rows on the UI thread) while a 10 ms timer runs on the UI thread.
// Prints the number of rows, the best time from call to rows over the rounds, and the longest stall
// of the event loop (how late the timer fired) over all rounds.
// Usage: gui_list_spaces <workspace> [rounds]
#include <QApplication>
#include <QFutureWatcher>
#include <QTimer>
#include <cstdio>

#include "bench/gui/CountingDialogs.h"
#include "bench/gui/EventLoopStallMeter.h"
#include "gui/Actions/WorkspaceEditSpaceAction.h"
#include "gui/Commands/CommandService.h"
#include "gui/Services/FutureCoroutine.h"

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: gui_list_spaces <workspace> [rounds]\n");
        return 2;
    }
    const QString workspace = QString::fromLocal8Bit(argv[1]);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    auto dialogs = std::make_shared<CountingDialogs>();
    kavel::gui::WorkspaceEditSpaceAction action(std::make_shared<kavel::gui::CommandService>(2000));
    action.UseSeams({dialogs, nullptr, nullptr});

    EventLoopStallMeter meter;
    meter.Start();
    const auto pause = [] {
        QEventLoop loop;
        QTimer::singleShot(30, &loop, &QEventLoop::quit);
        loop.exec();
    };
    pause();

    double best = 1e18;
    qsizetype rows = -1;
    for (int round = 0; round < rounds; ++round) {
        const double start = meter.Seconds();
        QFutureWatcher<std::optional<QList<kavel::gui::WorkspaceEditSpaceAction::SpaceSnapshot>>> watcher;
        QEventLoop loop;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(action.TryListAsync(nullptr, workspace));
        if (!watcher.isFinished()) loop.exec();
        best = std::min(best, (meter.Seconds() - start) * 1000.0);
        const auto result = watcher.result();
        rows = result ? result->size() : -1;
        pause();
    }
    std::printf("spaces=%lld list_ms=%.2f worst_stall_ms=%lld messages=%d\n", static_cast<long long>(rows), best,
                meter.WorstLateMs(), dialogs->Shown);
    return rows > 0 && dialogs->Shown == 0 ? 0 : 1;
}
