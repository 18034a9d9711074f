// The activity window's reload as the desktop program runs it (settings, status with its row count
// and one page of 100 entries read on a worker, then shown on the UI thread) on a big log, while a
// 10 ms timer runs on the UI thread. Times the first page and the last page (the window moved to
// the end of the log) from the call to the shown page, best of the rounds, and prints the longest
// stall of the event loop over all rounds (with the UI thread's own CPU time during it), beside the
// longest stall of an idle second before them (what the machine's load alone gives).
// Usage: gui_activity_window <workspace> [rounds]
#include <QApplication>
#include <QFutureWatcher>
#include <QTimer>
#include <cstdio>

#include "bench/gui/CountingDialogs.h"
#include "bench/gui/EventLoopStallMeter.h"
#include "bench/gui/EventLoopWait.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Activity/ActivityWindow.h"


int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: gui_activity_window <workspace> [rounds]\n");
        return 2;
    }
    const QString workspace = QString::fromLocal8Bit(argv[1]);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    auto dialogs = std::make_shared<CountingDialogs>();

    kavel::gui::ActivityWindow window;
    window.UseDialogs(dialogs);
    window.SetContext(kavel::gui::GuiCompositionRoot::CreateActivityWindowComposition(), workspace);
    window.show();
    while (window.IsReloading()) Pause(5);

    // The machine's own stalls: an idle second with the window open.
    long long idleStall = 0;
    {
        EventLoopStallMeter idle;
        idle.Start();
        Pause(1000);
        idleStall = idle.WorstLateMs();
    }
    EventLoopStallMeter meter;
    meter.Start();
    Pause(30);
    double first = 1e18;
    double last = 1e18;
    int lastOffset = -1;
    for (int round = 0; round < rounds; ++round) {
        // The first page, then the last one.
        if (window.PageOffset() != 0) Wait(window.MovePage(-(1 << 30)));
        double start = meter.Seconds();
        Wait(window.ReloadAll(false));
        first = std::min(first, (meter.Seconds() - start) * 1000.0);
        Pause(30);
        Wait(window.MovePage(1 << 30));
        lastOffset = window.PageOffset();
        start = meter.Seconds();
        Wait(window.ReloadAll(false));
        last = std::min(last, (meter.Seconds() - start) * 1000.0);
        Pause(30);
    }
    std::printf("entries=%lld last_offset=%d first_ms=%.2f last_ms=%.2f worst_stall_ms=%lld (ui cpu %lld ms) "
                "idle_stall_ms=%lld warnings=%d\n",
                static_cast<long long>(window.Total()), lastOffset, first, last, meter.WorstLateMs(),
                meter.WorstStallCpuMs(), idleStall, dialogs->Shown);
    return window.Total() > 0 && dialogs->Shown == 0 ? 0 : 1;
}
