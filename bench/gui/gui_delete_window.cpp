// The delete-snapshots window over a space with many snapshots: how long its snapshot load takes
// until the list is shown (best of 5), how long one filter keystroke takes with 5,000 snapshots
// selected (worst of a few keystrokes, for a selection of one block and for every other row), and
// the longest stall of the UI thread's event loop over all of it (EventLoopStallMeter).
// Usage: gui_delete_window <workspace> [space]
#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelection>
#include <QLineEdit>
#include <QListView>
#include <cstdio>

#include "bench/gui/EventLoopStallMeter.h"
#include "gui/App.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Styles/AppThemeService.h"
#include "gui/Views/DeleteSnapshotsWindow.h"

using namespace kavel::gui;

namespace {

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
    Pump(app, window.ReloadSpacesAndSnapshotsAsync(true));

    EventLoopStallMeter meter;
    meter.Start();
    double loadMs = 1e18;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer timer;
        timer.start();
        Pump(app, window.ReloadSnapshotsAsync(true));
        loadMs = std::min(loadMs, static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    const qsizetype rows = window.VisibleSnapshots()->size();
    if (rows < 10000) {
        std::fprintf(stderr, "expected 10,000 snapshots or more, got %lld\n", static_cast<long long>(rows));
        return 1;
    }

    auto* list = window.findChild<QListView*>(QStringLiteral("SnapshotList"));
    auto* filter = window.findChild<QLineEdit*>(QStringLiteral("FilterBox"));
    // Keystrokes that keep every row ("2", "20", "202", "2020" all occur in each id), then back.
    const char* keystrokes[] = {"2", "20", "202", "2020", "202", "20", "2", ""};
    double filterMs[2] = {0, 0};
    qsizetype kept[2] = {0, 0};
    for (const bool block : {true, false}) {
        filter->clear();
        Select(list, 5000, block);
        for (const char* text : keystrokes) {
            QElapsedTimer timer;
            timer.start();
            filter->setText(QString::fromLatin1(text));
            filterMs[block ? 0 : 1] = std::max(filterMs[block ? 0 : 1], static_cast<double>(timer.nsecsElapsed()) / 1e6);
            app.processEvents(QEventLoop::AllEvents, 20);
        }
        kept[block ? 0 : 1] = window.GetSelectedSnapshots().size();
    }
    const auto settle = [&] {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 100) app.processEvents(QEventLoop::AllEvents, 5);
    };
    settle();
    std::printf("snapshots=%lld load_ms=%.2f filter_ms_block=%.2f filter_ms_alternate=%.2f selected=%lld/%lld stall_ms=%lld\n",
                static_cast<long long>(rows), loadMs, filterMs[0], filterMs[1], static_cast<long long>(kept[0]),
                static_cast<long long>(kept[1]), meter.WorstLateMs());
    return kept[0] == 5000 && kept[1] == 5000 ? 0 : 1;
}
