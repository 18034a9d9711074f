// The compare export window over a real kavel, offscreen: one export of a workspace item into an
// empty destination (the whole workspace, or one folder), with real progress windows and a 10 ms
// timer on the UI thread. Prints the wall time of the export, of each progress step, the longest
// stall of the event loop and the number of copy progress lines. With "validate" it instead times
// the destination check of a folder (median of 21 checks).
// Usage: gui_compare_export <kavel> <workspace> <destination> root|<folder>
//        gui_compare_export validate <folder>
#include <QApplication>
#include <QEvent>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <optional>
#include <algorithm>
#include <map>
#include <cstdio>
#include <vector>

#include "bench/gui/EventLoopStallMeter.h"
#include "bench/gui/EventLoopWait.h"

#include "gui/Actions/WorkspaceActions.h"
#include "gui/Commands/KavelProgram.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/CompareExport/CompareExportCoordinator.h"
#include "gui/Views/CompareExport/CompareExportDisk.h"
#include "gui/Views/CompareExport/CompareExportWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"

namespace {

using namespace kavel::gui;

// Real progress windows (kept, for their logs and times); questions answered Yes.
class BenchDialogs final : public IActionDialogs {
public:
    struct Step {
        QString Title;
        QPointer<ProgressWindow> Window;
        QElapsedTimer Clock;
        double Seconds = -1;
    };
    std::vector<std::unique_ptr<Step>> Steps;

private:
    struct HideWatch final : QObject {
        std::map<QObject*, Step*> Starts;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Hide) {
                auto found = Starts.find(watched);
                if (found != Starts.end() && found->second->Seconds < 0)
                    found->second->Seconds = found->second->Clock.nsecsElapsed() / 1e9;
            }
            return false;
        }
    } m_hideWatch;

public:
    int Messages = 0;
    QWidget* GetOwnerWindow(QWidget*) override { return nullptr; }
    QFuture<MessageWindowResult> ShowAsync(QWidget*, MessageWindowOptions options) override {
        if (options.Buttons != MessageWindowButtons::YesNo) {
            ++Messages;
            std::fprintf(stderr, "message: %s\n", qPrintable(options.Message.value_or(QString())));
        }
        return CompletedFuture(MessageWindowResult::Yes);
    }
    ProgressWindow* ShowProgress(QWidget*, const QString& title) override {
        auto* window = new ProgressWindow(nullptr);
        window->setWindowTitle(title);
        window->show();
        auto step = std::make_unique<Step>();
        step->Title = title;
        step->Window = window;
        step->Clock.start();
        Step* raw = step.get();
        // A step ends when its window is hidden (closed on success, or left open when it fails).
        window->installEventFilter(&m_hideWatch);
        m_hideWatch.Starts[window] = raw;
        Steps.push_back(std::move(step));
        return window;
    }
};

class NoShell final : public IShellOpener {
public:
    void Open(const QString&) override {}
};

int Validate(const QString& folder) {
    std::vector<double> times;
    DestinationCheck check;
    for (int i = 0; i < 21; ++i) {
        QElapsedTimer clock;
        clock.start();
        check = CompareExportDisk::ValidateDestination(folder, QString());
        times.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    std::printf("validate_ms %.3f\nvalidate_message %s\n", times[times.size() / 2], qPrintable(check.Message));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc == 3 && QString::fromLocal8Bit(argv[1]) == "validate") return Validate(QString::fromLocal8Bit(argv[2]));
    if (argc != 5) {
        std::fprintf(stderr, "Usage: gui_compare_export <kavel> <workspace> <destination> root|<folder>\n"
                             "       gui_compare_export validate <folder>\n");
        return 2;
    }
    KavelProgram::SetOverride(QString::fromLocal8Bit(argv[1]));
    const QString workspace = QString::fromLocal8Bit(argv[2]);
    const QString destination = QString::fromLocal8Bit(argv[3]);
    const QString item = QString::fromLocal8Bit(argv[4]);
    const QString relative = item == "root" ? QString() : item;

    auto dialogs = std::make_shared<BenchDialogs>();
    CompareExportRequest request;
    request.WorkspaceRoot = workspace;
    request.IsDirectory = true;
    request.Left = {"(cas)", relative, "main", "@0", std::nullopt};
    request.Right = {relative.isEmpty() ? workspace : workspace + "/" + relative, relative, std::nullopt, std::nullopt,
                     std::nullopt};
    const ActionSeams seams{dialogs, nullptr, std::make_shared<NoShell>()};
    CompareExportWindow window(request, CompareExportCoordinator::CreateComposition(seams));
    window.show();
    Pause(50);
    window.findChild<QLineEdit*>("DestinationPathBox")->setText(destination);
    std::optional<bool> succeeded;
    QObject::connect(&window, &CompareExportWindow::ExportFinished, [&succeeded](bool ok) { succeeded = ok; });

    EventLoopStallMeter meter;
    meter.Start();
    window.findChild<QPushButton*>("ExportButton")->click();
    while (!succeeded) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = meter.Seconds();
    int progressLines = 0;
    for (const auto& step : dialogs->Steps) {
        if (!step->Window) continue;
        step->Window->FlushPendingToUi(true);
        progressLines += static_cast<int>(step->Window->LogTextForTesting().count(QStringLiteral("  copied ")));
        std::printf("step %s seconds=%.3f\n", qPrintable(step->Title), step->Seconds);
    }
    std::printf("export seconds=%.3f worst_stall_ms=%lld progress_lines=%d succeeded=%d messages=%d\n", seconds,
                meter.WorstLateMs(), progressLines, *succeeded ? 1 : 0, dialogs->Messages);
    for (const auto& step : dialogs->Steps) delete step->Window.data();
    return *succeeded ? 0 : 1;
}
