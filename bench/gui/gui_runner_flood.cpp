// The command runner under a flood of output: a child printing N lines (seq 1 N), default options
// (line mode, 50 ms batches), a counting sink. Prints the lines counted, the elapsed time and rate,
// the worst lateness of a 10 ms timer on the main (UI) thread, and the peak resident memory above
// what the process held before the run.
// Usage: gui_runner_flood <lines>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFutureWatcher>
#include <QTimer>
#include <atomic>
#include <cstdio>

#include "bench/gui/EventLoopStallMeter.h"

#include "gui/Commands/CommandService.h"

namespace {

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long StatusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(static_cast<qsizetype>(qstrlen(field)) + 1).trimmed().split(' ').first().toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    const long idleKiB = StatusKiB("VmRSS:");

    kavel::gui::CommandService runner(2000);
    kavel::gui::CommandLine cmd;
    cmd.FileName = QStringLiteral("/usr/bin/seq");
    cmd.ArgumentList = QStringList{QStringLiteral("1"), QString::number(lines)};
    std::atomic<long> counted{0};
    auto sink = [&counted](const kavel::gui::CommandOutput& item) {
        if (item.Kind == kavel::gui::CommandOutputKind::StdOut) counted += item.Text.count(QLatin1Char('\n')) + 1;
    };

    EventLoopStallMeter meter;
    meter.Start();
    QFutureWatcher<kavel::gui::CommandResult> watcher;
    QObject::connect(&watcher, &QFutureWatcher<kavel::gui::CommandResult>::finished, &app, &QCoreApplication::quit);
    watcher.setFuture(runner.RunAsync(cmd, sink, {}));
    app.exec();
    const double seconds = meter.Seconds();
    const auto result = watcher.result();
    const long peakKiB = StatusKiB("VmHWM:");
    std::printf("lines=%ld counted=%ld exit=%d seconds=%.3f lines_per_s=%.0f ui_timer_worst_late_ms=%lld "
                "peak_above_idle_mib=%.1f\n",
                lines, counted.load(), result.ExitCode.value_or(-1), seconds, static_cast<double>(counted) / seconds,
                meter.WorstLateMs(), static_cast<double>(peakKiB - idleKiB) / 1024.0);
    return counted == lines ? 0 : 1;
}
