// The fuse window over a space with many snapshots.
//
// Usage: gui_fuse_window <workspace> <space> <small space>
//   Prints the time from ReloadAllAsync to its end (spaces, snapshot listing, rows, model reset and
//   the detail of the newest row; best of 5 after a warm-up), the longest stall of a 10 ms timer on
//   the UI thread over all reloads, the longest and median frame of scrolling the card list page by
//   page, the window's widget count beside that over the small space, and the longest of 100
//   selection changes in a row (each up to the overview filled from the list item; the manifest
//   reads run on the pool meanwhile).
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QListView>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/gui/EventLoopStallMeter.h"
#include "gui/App.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Fuse/FuseWindow.h"

using namespace kavel::gui;

namespace {

double Ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Wait(QFuture<void> work) {
    while (!work.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: gui_fuse_window <workspace> <space> <small space>\n");
        return 2;
    }
    App::LoadFonts();
    const QString space = QString::fromLocal8Bit(argv[2]);
    const QString small = QString::fromLocal8Bit(argv[3]);
    ServiceFactory::State()->SetWorkspacePath(QString::fromLocal8Bit(argv[1]), false);
    ServiceFactory::State()->SetSpaceName(space, false);
    FuseWindow window(GuiCompositionRoot::CreateFuseWindowComposition());
    window.show();
    auto* combo = window.findChild<QComboBox*>(QStringLiteral("SpaceCombo"));
    auto* list = window.findChild<QListView*>(QStringLiteral("SnapshotList"));
    Wait(window.ReloadAllAsync());
    combo->setCurrentText(small);
    Wait(window.ReloadAllAsync());
    const qsizetype smallWidgets = window.findChildren<QWidget*>().size();
    combo->setCurrentText(space);

    EventLoopStallMeter meter;
    meter.Start();
    double best = 1e18;
    for (int round = 0; round < 6; ++round) {
        const auto start = std::chrono::steady_clock::now();
        Wait(window.ReloadAllAsync());
        if (round > 0) best = std::min(best, Ms(start));
    }
    const long long stall = meter.WorstLateMs();
    const qsizetype rows = window.Rows().size();

    // Scrolling page by page, each frame painted at once.
    std::vector<double> frames;
    QScrollBar* bar = list->verticalScrollBar();
    for (int value = 0; value <= bar->maximum() && frames.size() < 400; value += std::max(1, bar->pageStep())) {
        const auto start = std::chrono::steady_clock::now();
        bar->setValue(value);
        list->viewport()->repaint();
        frames.push_back(Ms(start));
    }
    const qsizetype widgets = window.findChildren<QWidget*>().size();

    // 100 selections in a row, while the overview reads of the earlier ones are still running.
    std::vector<double> selections;
    for (int i = 0; i < 100; ++i) {
        const auto start = std::chrono::steady_clock::now();
        list->selectionModel()->setCurrentIndex(list->model()->index(i * 7 % static_cast<int>(rows), 0),
                                                QItemSelectionModel::ClearAndSelect);
        app.processEvents();
        selections.push_back(Ms(start));
    }
    Wait(window.UpdateDetailsFromPrimaryAsync());

    std::printf("rows=%lld reload_ms=%.2f worst_stall_ms=%lld scroll_worst_ms=%.2f scroll_median_ms=%.2f "
                "widgets=%lld widgets_small=%lld select_worst_ms=%.2f select_median_ms=%.2f\n",
                static_cast<long long>(rows), best, stall, *std::max_element(frames.begin(), frames.end()),
                Median(frames), static_cast<long long>(widgets), static_cast<long long>(smallWidgets),
                *std::max_element(selections.begin(), selections.end()), Median(selections));
    window.reject();
    return rows > 0 ? 0 : 1;
}
