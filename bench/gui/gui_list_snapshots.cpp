// Listing the snapshots of one space as the desktop program's snapshot list does
// (WorkspaceSnapshotIndexService::ListSnapshots: one statement, then one list item per row).
// Prints the count and the best of 5 runs, in wall-clock time and in processor time.
// Usage: gui_list_snapshots <workspace> [space]
#include <QCoreApplication>
#include <chrono>
#include <ctime>
#include <cstdio>

#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: gui_list_snapshots <workspace> [space]\n");
        return 2;
    }
    const QString workspace = QString::fromLocal8Bit(argv[1]);
    const QString space = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    kavel::gui::KavelGuiPathService paths;
    kavel::gui::SqliteGuiManifestStore store(&paths);
    kavel::gui::WorkspaceSnapshotIndexService index(&paths, &store);
    double best = 1e18;
    double bestCpu = 1e18;
    qsizetype count = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpuStart = std::clock();
        count = index.ListSnapshots(workspace, space).size();
        bestCpu = std::min(bestCpu, 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("snapshots=%lld list_ms=%.2f cpu_ms=%.2f\n", static_cast<long long>(count), best, bestCpu);
    return count > 0 ? 0 : 1;
}
