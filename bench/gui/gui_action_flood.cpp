// A workspace action under a flood of output: a stand-in kavel prints N numbered lines and then
// "last line", run by the save action with its real progress window (offscreen) while a 10 ms timer
// runs on the UI thread. The application is set up as the program sets itself up (style, fonts,
// theme) and the program's main window over the workspace is shown and owns the progress window, so
// the run meets the UI thread in the state a user's action does (fonts loaded, styles polished).
// The progress window's details log is expanded as the window opens, or left collapsed.
// Prints the longest stall of the event loop (how late the timer fired) and when it ended, the
// growth of resident memory from before the run to its peak, and whether the completed message's
// output tail ends with the stand-in's last line right before the runner's end line.
// Usage: gui_action_flood <lines> [collapsed|expanded]   (default expanded)
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "bench/gui/EventLoopStallMeter.h"

#include "gui/Actions/WorkspaceActions.h"
#include "gui/App.h"
#include "gui/Commands/CommandService.h"
#include "gui/Commands/KavelProgram.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Main/MainView.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"

namespace {

long StatusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(static_cast<qsizetype>(qstrlen(field)) + 1).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Real progress windows over the owner; messages are recorded instead of shown.
class BenchDialogs final : public kavel::gui::IActionDialogs {
public:
    BenchDialogs(QWidget* owner, bool expanded) : m_owner(owner), m_expanded(expanded) {}
    QString LastDetails;
    QWidget* GetOwnerWindow(QWidget*) override { return m_owner; }
    QFuture<kavel::gui::MessageWindowResult> ShowAsync(QWidget*, kavel::gui::MessageWindowOptions options) override {
        LastDetails = options.Details.value_or(QString());
        return kavel::gui::CompletedFuture(kavel::gui::MessageWindowResult::OK);
    }
    kavel::gui::ProgressWindow* ShowProgress(QWidget*, const QString& title) override {
        auto* window = new kavel::gui::ProgressWindow(m_owner);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(title);
        window->show();
        if (m_expanded) window->ExpandDetails();
        return window;
    }

private:
    QWidget* m_owner;
    bool m_expanded;
};

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    kavel::gui::App app(argc, argv);
    app.Initialize();
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    const bool expanded = argc <= 2 || qstrcmp(argv[2], "collapsed") != 0;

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

    kavel::gui::ServiceFactory::State()->SetWorkspacePath(ws, false);
    kavel::gui::MainWindow mainWindow(new kavel::gui::MainView(std::make_shared<const kavel::gui::MainViewComposition>(
        kavel::gui::GuiCompositionRoot::CreateMainViewComposition())));
    mainWindow.show();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    auto dialogs = std::make_shared<BenchDialogs>(&mainWindow, expanded);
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
    std::printf("details=%s lines=%ld ok=%d seconds=%.3f worst_stall_ms=%lld stall_end_s=%.2f rss_growth_mib=%.1f "
                "last_line_before_end=%s\n",
                expanded ? "expanded" : "collapsed", lines, watcher.result() ? 1 : 0, seconds, meter.WorstLateMs(),
                static_cast<double>(meter.WorstEndMs()) / 1000.0, static_cast<double>(peakKiB - idleKiB) / 1024.0,
                lastBeforeEnd ? "yes" : "no");
    return watcher.result() && lastBeforeEnd ? 0 : 1;
}
