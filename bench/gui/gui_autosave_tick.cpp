// One autosave tick of the main view over a workspace with many snapshots, with the real kavel: the
// longest event-loop stall seen by a 10 ms timer probe while the tick saves a changed file, writes its
// note and reloads the list keeping the selection, and while a second tick finds nothing changed;
// beside it the probe's longest gap over an idle second (what the machine itself adds).
// Usage: gui_autosave_tick <workspace> <file to change>
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <cstdio>

#include "gui/App.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/MainView.h"
#include "gui/Views/MainViewAutosave.h"
#include "gui/Views/MainWindow.h"

using namespace kavel::gui;

namespace {

// A 10 ms timer whose largest gap between two firings is the longest stall.
class StallProbe {
public:
    StallProbe() {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
    }
    void Start() {
        m_clock.restart();
        m_last = 0;
        m_longest = 0;
        m_timer.start(10);
    }
    qint64 Stop() {
        m_timer.stop();
        return std::max(m_longest, m_clock.elapsed() - m_last);
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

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

    StallProbe probe;
    probe.Start();
    const auto idleStart = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - idleStart < std::chrono::seconds(1)) {
        app.processEvents(QEventLoop::AllEvents, 5);
    }
    const qint64 idle = probe.Stop();

    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::Append) || file.write("changed for the autosave tick\n") < 0) return 1;
    file.close();
    const auto label = [&](const char* name) {
        return view->findChild<QLabel*>(QLatin1String(name))->text().toStdString();
    };

    probe.Start();
    auto start = std::chrono::steady_clock::now();
    Pump(app, autosave.OnAutosaveTimerTick());
    const double savedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const qint64 savedStall = probe.Stop();
    const std::string saved = label("AutosaveSaveStatusText");
    const std::string noted = label("AutosaveNoteStatusText");

    probe.Start();
    start = std::chrono::steady_clock::now();
    Pump(app, autosave.OnAutosaveTimerTick());
    const double unchangedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const qint64 unchangedStall = probe.Stop();

    std::printf("rows_before=%lld rows_after=%lld\n", static_cast<long long>(before),
                static_cast<long long>(view->Rows()->size()));
    std::printf("tick_saved: %s / %s, %.0f ms, longest_stall_ms=%lld\n", saved.c_str(), noted.c_str(), savedMs,
                static_cast<long long>(savedStall));
    std::printf("tick_unchanged: %s, %.0f ms, longest_stall_ms=%lld\n", label("AutosaveSaveStatusText").c_str(),
                unchangedMs, static_cast<long long>(unchangedStall));
    std::printf("idle_second longest_stall_ms=%lld\n", static_cast<long long>(idle));
    autosave.StopAutosaveTimer(true);
    return view->Rows()->size() == before + 1 ? 0 : 1;
}
