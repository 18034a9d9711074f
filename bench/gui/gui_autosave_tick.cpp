// One autosave tick of the main view over a workspace with many snapshots, with the real kavel: how
// late the UI thread's event loop ran at worst (EventLoopStallMeter) while the tick saves a changed
// file, writes its note and reloads the list keeping the selection, and while a second tick finds
// nothing changed; beside it the same over an idle second (what the machine itself adds).
// Usage: gui_autosave_tick <workspace> <file to change>
#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <cstdio>

#include "bench/gui/EventLoopStallMeter.h"
#include "gui/App.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Main/MainView.h"
#include "gui/Views/Main/MainViewAutosave.h"
#include "gui/Views/Main/MainWindow.h"

using namespace kavel::gui;

namespace {

template <typename T>
void Pump(QApplication& app, const QFuture<T>& future) {
    while (!future.isFinished()) app.processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: gui_autosave_tick <workspace> <file to change>\n");
        return 2;
    }
    App::LoadFonts();
    ServiceFactory::State()->SetWorkspacePath(QString::fromLocal8Bit(argv[1]), false);
    MainWindow window(new MainView(std::make_shared<const MainViewComposition>(GuiCompositionRoot::CreateMainViewComposition())));
    window.show();
    MainView* view = window.View();
    Pump(app, view->ReloadAllAsync(true));
    const qsizetype before = view->Rows()->size();
    view->findChild<QAbstractButton*>(QStringLiteral("AutosaveToggle"))->click();
    MainViewAutosave& autosave = view->Autosave();
    if (autosave.AutosaveTimer() == nullptr) {
        std::fprintf(stderr, "autosave did not start\n");
        return 1;
    }

    long long idle = 0;
    {
        EventLoopStallMeter meter;
        meter.Start();
        while (meter.Seconds() < 1) app.processEvents(QEventLoop::AllEvents, 5);
        idle = meter.WorstLateMs();
    }

    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::Append) || file.write("changed for the autosave tick\n") < 0) return 1;
    file.close();
    const auto label = [&](const char* name) {
        return view->findChild<QLabel*>(QLatin1String(name))->text().toStdString();
    };

    // One tick, timed, with the longest stall while it ran.
    const auto tick = [&](double& ms, long long& stall) {
        EventLoopStallMeter meter;
        meter.Start();
        Pump(app, autosave.OnAutosaveTimerTick());
        ms = meter.Seconds() * 1000;
        stall = meter.WorstLateMs();
    };
    double savedMs = 0;
    long long savedStall = 0;
    tick(savedMs, savedStall);
    const std::string saved = label("AutosaveSaveStatusText");
    const std::string noted = label("AutosaveNoteStatusText");
    double unchangedMs = 0;
    long long unchangedStall = 0;
    tick(unchangedMs, unchangedStall);

    std::printf("rows_before=%lld rows_after=%lld\n", static_cast<long long>(before),
                static_cast<long long>(view->Rows()->size()));
    std::printf("tick_saved: %s / %s, %.0f ms, longest_stall_ms=%lld\n", saved.c_str(), noted.c_str(), savedMs,
                savedStall);
    std::printf("tick_unchanged: %s, %.0f ms, longest_stall_ms=%lld\n", label("AutosaveSaveStatusText").c_str(),
                unchangedMs, unchangedStall);
    std::printf("idle_second longest_stall_ms=%lld\n", idle);
    autosave.StopAutosaveTimer(true);
    return view->Rows()->size() == before + 1 ? 0 : 1;
}
