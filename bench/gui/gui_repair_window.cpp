// The repair window's two loads, while a 10 ms timer runs on the UI thread:
//   reload <workspace> [rounds]: RepairWindow::ReloadAll over the workspace's repair.db (spaces and
//     the sets of "main" read and turned into list items on a worker, applied on the UI thread);
//     prints the sets listed, the best time from call to applied lists and the longest stall.
//   run <program> <workspace> [lines]: one repair run through the repair action's frame (progress
//     window, every line reported at once) of a program standing in for kavel that prints many
//     progress lines; prints the elapsed time and the longest stall; then the parse of a repair run
//     output of that many lines (best of 20) beside a plain split of the same text.
#include <QApplication>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QTimer>
#include <cstdio>

#include "bench/gui/EventLoopStallMeter.h"
#include "bench/gui/EventLoopWait.h"
#include "gui/Actions/RepairCliOutputParser.h"
#include "gui/Actions/WorkspaceRepairAction.h"
#include "gui/Commands/CommandService.h"
#include "gui/Commands/KavelProgram.h"
#include "gui/Services/GuiRepairStore.h"
#include "gui/Views/Repair/RepairWindow.h"

namespace {

using namespace kavel::gui;

int Reload(const QString& workspace, int rounds) {
    KavelGuiPathService paths;
    SqliteGuiRepairStore store(&paths);
    auto action = std::make_shared<WorkspaceRepairAction>(std::make_shared<CommandService>(2000));
    RepairWindow window;
    window.show();
    // The first load and the first paint of the window are not reloads.
    Wait(window.SetContext(&store, action, workspace, QStringLiteral("main")));
    Pause(200);
    EventLoopStallMeter meter;
    meter.Start();
    Pause(50);
    double best = 1e18;
    for (int round = 0; round < rounds; ++round) {
        const double start = meter.Seconds();
        Wait(window.ReloadAll());
        best = std::min(best, (meter.Seconds() - start) * 1000.0);
        Pause(30);
    }
    std::printf("sets=%d reload_ms=%.2f worst_stall_ms=%lld\n", window.RepairSetCount(), best, meter.WorstLateMs());
    return window.RepairSetCount() > 0 ? 0 : 1;
}

int Run(const QString& program, const QString& workspace, int lines) {
    KavelProgram::SetOverride(program);
    auto action = std::make_shared<WorkspaceRepairAction>(std::make_shared<CommandService>(2000));
    RepairRunRequest request;
    request.WorkingFolder = workspace;
    request.Arguments = QStringList{QStringLiteral("repair"), QStringLiteral("run"), QStringLiteral("--space"),
                                    QStringLiteral("main"), QStringLiteral("@0")};
    request.ProgressText = QStringLiteral("Repairing missing chunks...");
    request.CanceledTitle = QStringLiteral("Repair run canceled");
    request.FailedTitle = QStringLiteral("Repair run failed");
    request.CommandWords = QStringLiteral("repair run");

    EventLoopStallMeter meter;
    meter.Start();
    Pause(50);
    const double start = meter.Seconds();
    const QFuture<std::optional<CommandResult>> running = action->RunWithProgressAsync(request);
    Wait(running);
    const double runMs = (meter.Seconds() - start) * 1000.0;
    const std::optional<CommandResult> result = running.result();

    // A repair run report of that many lines, one output record per line.
    CommandResult report;
    report.ExitCode = 0;
    const QStringList head = {QStringLiteral("Repair run"), QString(), QStringLiteral("RepairSet: 7"),
                              QStringLiteral("Snapshot: 20260301T091502123Z_0195f3c1"), QStringLiteral("Space: main"),
                              QStringLiteral("Missing/corrupted normal chunks: 10,000"),
                              QStringLiteral("Recoverable from repair data: 10000"), QStringLiteral("Unrecoverable: 0"),
                              QStringLiteral("Repaired: 10000"), QString(), QStringLiteral("Recoverable:")};
    for (const QString& line : head) report.Tail.append(CommandOutput{QDateTime(), CommandOutputKind::StdOut, line});
    for (int i = static_cast<int>(report.Tail.size()); i < lines; ++i) {
        report.Tail.append(CommandOutput{QDateTime(), CommandOutputKind::StdOut,
                                         QStringLiteral("  %1 (missing) repaired").arg(i, 64, 16, QLatin1Char('0'))});
    }
    double parseBest = 1e18;
    double splitBest = 1e18;
    qint64 repaired = 0;
    qsizetype split = 0;
    for (int round = 0; round < 20; ++round) {
        QElapsedTimer timer;
        timer.start();
        repaired = RepairCliOutputParser::ParseRun(report).RepairedChunks;
        parseBest = std::min(parseBest, static_cast<double>(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        QString joined;
        for (const CommandOutput& output : report.Tail) joined += output.Text + QLatin1Char('\n');
        split = joined.split(QLatin1Char('\n')).size();
        splitBest = std::min(splitBest, static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("run_exit=%d run_ms=%.1f worst_stall_ms=%lld parse_lines=%lld parse_ms=%.2f split_floor_ms=%.2f\n",
                result ? result->ExitCode.value_or(-1) : -1, runMs, meter.WorstLateMs(),
                static_cast<long long>(report.Tail.size()), parseBest, splitBest);
    return result && result->ExitCode == 0 && repaired == 10000 && split > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == QLatin1String("reload") && argc > 2) {
        return Reload(QString::fromLocal8Bit(argv[2]), argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
    }
    if (mode == QLatin1String("run") && argc > 3) {
        return Run(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                   argc > 4 ? std::max(20, std::atoi(argv[4])) : 10000);
    }
    std::fprintf(stderr, "usage: gui_repair_window reload <workspace> [rounds]\n"
                         "       gui_repair_window run <program> <workspace> [lines]\n");
    return 2;
}
