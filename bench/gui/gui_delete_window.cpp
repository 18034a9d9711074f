// The delete-snapshots window over a space with many snapshots: how long its snapshot load takes
// until the list is shown (best of 5), how long one filter keystroke takes with 5,000 snapshots
// selected (worst of a few keystrokes, for a selection of one block and for every other row), and
// the longest stall of the UI thread's event loop over the loads and over the keystrokes
// (EventLoopStallMeter), beside the stall over an idle second (what the machine adds).
// Usage: gui_delete_window <workspace> [space]
#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelection>
#include <QLineEdit>
#include <QListView>
#include <cstdio>
#include <ctime>

#include "bench/gui/EventLoopStallMeter.h"
#include "gui/App.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Styles/AppThemeService.h"
#include "gui/Views/Maintenance/DeleteSnapshotsWindow.h"

using namespace kavel::gui;

namespace {

// CPU time of the calling thread or of the whole process, in milliseconds: what a step costs
// apart from the machine's load.
double CpuMs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}
double ThreadCpuMs() { return CpuMs(CLOCK_THREAD_CPUTIME_ID); }

template <typename T>
void Pump(QApplication& app, const QFuture<T>& future) {
    while (!future.isFinished()) app.processEvents(QEventLoop::AllEvents, 5);
}

// Selects count rows: the first count (block) or every other row from the first.
void Select(QListView* list, int count, bool block) {
    QAbstractItemModel* model = list->model();
    QItemSelection selection;
    if (block) {
        selection.select(model->index(0, 0), model->index(count - 1, 0));
    } else {
        for (int i = 0; i < count; ++i) selection.select(model->index(2 * i, 0), model->index(2 * i, 0));
    }
    list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: gui_delete_window <workspace> [space]\n");
        return 2;
    }
    App::LoadFonts();
    AppThemeService::ApplyTheme(&app, AppThemeMode::Dark);
    const QString space = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("main");
    const MainViewComposition composition = GuiCompositionRoot::CreateMainViewComposition();
    const MainViewServices& s = composition.Services;
    DeleteSnapshotsWindow window(s.State, s.Paths, s.IndexService, s.Commands, QString::fromLocal8Bit(argv[1]), space);
    window.show();
    Pump(app, window.OpenedAsync());

    // What the machine itself adds: the longest stall over an idle second.
    long long idleStall = 0;
    {
        EventLoopStallMeter meter;
        meter.Start();
        while (meter.Seconds() < 1) app.processEvents(QEventLoop::AllEvents, 5);
        idleStall = meter.WorstLateMs();
    }

    EventLoopStallMeter loadMeter;
    loadMeter.Start();
    double loadMs = 1e18;
    double loadCpuMs = 1e18;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer timer;
        timer.start();
        const double cpu = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
        Pump(app, window.ReloadSnapshotsAsync(true));
        loadCpuMs = std::min(loadCpuMs, CpuMs(CLOCK_PROCESS_CPUTIME_ID) - cpu);
        loadMs = std::min(loadMs, static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    const long long loadStall = loadMeter.WorstLateMs();
    const qsizetype rows = window.VisibleSnapshots()->size();
    if (rows < 10000) {
        std::fprintf(stderr, "expected 10,000 snapshots or more, got %lld\n", static_cast<long long>(rows));
        return 1;
    }

    auto* list = window.findChild<QListView*>(QStringLiteral("SnapshotList"));
    auto* filter = window.findChild<QLineEdit*>(QStringLiteral("FilterBox"));
    // Keystrokes that keep every row (every id holds "Z_0"), then one that hides every row, so
    // that each row's date text is compared too.
    const char* keystrokes[] = {"z", "z_", "Z_0", "Z_", "Z", "", "no match"};
    double filterMs[2] = {0, 0};
    double filterCpuMs[2] = {0, 0};
    qsizetype kept[2] = {0, 0};
    EventLoopStallMeter filterMeter;
    filterMeter.Start();
    for (const bool block : {true, false}) {
        filter->clear();
        Select(list, 5000, block);
        for (const char* text : keystrokes) {
            if (QLatin1String(text) == QLatin1String("no match")) kept[block ? 0 : 1] = window.GetSelectedSnapshots().size();
            QElapsedTimer timer;
            timer.start();
            const double cpu = ThreadCpuMs();
            filter->setText(QString::fromLatin1(text));
            const int v = block ? 0 : 1;
            filterCpuMs[v] = std::max(filterCpuMs[v], ThreadCpuMs() - cpu);
            filterMs[v] = std::max(filterMs[v], static_cast<double>(timer.nsecsElapsed()) / 1e6);
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 30) app.processEvents(QEventLoop::AllEvents, 5);
        }
    }
    std::printf("snapshots=%lld load_ms=%.2f load_cpu_ms=%.2f filter_ms_block=%.2f (cpu %.2f) filter_ms_alternate=%.2f (cpu %.2f) "
                "selected=%lld/%lld stall_ms_load=%lld stall_ms_filter=%lld stall_ms_idle=%lld\n",
                static_cast<long long>(rows), loadMs, loadCpuMs, filterMs[0], filterCpuMs[0], filterMs[1], filterCpuMs[1],
                static_cast<long long>(kept[0]),
                static_cast<long long>(kept[1]), loadStall, filterMeter.WorstLateMs(), idleStall);
    return kept[0] == 5000 && kept[1] == 5000 ? 0 : 1;
}
