// A workspace action under a flood of output: a stand-in kavel prints N numbered lines and then
// "last line", run by the save action with its real progress window (offscreen) while a 10 ms timer
// runs on the UI thread. Prints the longest stall of the event loop (how late the timer fired),
// the growth of resident memory from before the run to its peak, and whether the completed
// message's output tail ends with the stand-in's last line right before the runner's end line.
// Usage: gui_action_flood <lines>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "bench/gui/EventLoopStallMeter.h"

#include "gui/Actions/WorkspaceActions.h"
#include "gui/Commands/CommandService.h"
#include "gui/Commands/KavelProgram.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/ProgressWindow.h"

namespace {

long StatusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(static_cast<qsizetype>(qstrlen(field)) + 1).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Real progress windows; messages are recorded instead of shown. The owner is a plain window.
class BenchDialogs final : public kavel::gui::IActionDialogs {
public:
    QWidget Owner;
    QString LastDetails;
    QWidget* GetOwnerWindow(QWidget*) override { return &Owner; }
    QFuture<kavel::gui::MessageWindowResult> ShowAsync(QWidget*, kavel::gui::MessageWindowOptions options) override {
        LastDetails = options.Details.value_or(QString());
        return kavel::gui::CompletedFuture(kavel::gui::MessageWindowResult::OK);
    }
    kavel::gui::ProgressWindow* ShowProgress(QWidget*, const QString& title) override {
        auto* window = new kavel::gui::ProgressWindow(nullptr);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(title);
        window->show();
        window->ExpandDetails();
        return window;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;

    QTemporaryDir dir;
    const QString ws = dir.path() + "/ws";
    QDir().mkpath(ws + "/.kavel");
    const QString fake = dir.path() + "/kavel";
    QFile script(fake);
    script.open(QIODevice::WriteOnly);
    script.write(QStringLiteral("#!/bin/sh\nseq 1 %1\necho 'last line'\n").arg(lines).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    kavel::gui::KavelProgram::SetOverride(fake);

    auto dialogs = std::make_shared<BenchDialogs>();
    auto save = std::make_shared<kavel::gui::WorkspaceSaveAction>(std::make_shared<kavel::gui::CommandService>(2000));
    save->UseSeams({dialogs, nullptr, nullptr});

    const long idleKiB = StatusKiB("VmRSS:");
    EventLoopStallMeter meter;
    meter.Start();
    QFutureWatcher<bool> watcher;
    QObject::connect(&watcher, &QFutureWatcher<bool>::finished, &app, &QCoreApplication::quit);
    watcher.setFuture(save->TrySaveAsync(nullptr, ws, QStringLiteral("main"), false));
    app.exec();
    const double seconds = meter.Seconds();
    const long peakKiB = StatusKiB("VmHWM:");

    const QStringList tail = dialogs->LastDetails.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    const bool lastBeforeEnd = tail.size() >= 2 && tail[tail.size() - 2] == QStringLiteral("last line") &&
                               tail.last().contains(QStringLiteral("exit=0"));
    std::printf("lines=%ld ok=%d seconds=%.3f worst_stall_ms=%lld rss_growth_mib=%.1f last_line_before_end=%s\n", lines,
                watcher.result() ? 1 : 0, seconds, meter.WorstLateMs(),
                static_cast<double>(peakKiB - idleKiB) / 1024.0, lastBeforeEnd ? "yes" : "no");
    return watcher.result() && lastBeforeEnd ? 0 : 1;
}
