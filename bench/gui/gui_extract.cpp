// The desktop extract action over a real kavel: extracts the latest snapshot of a workspace into an
// output folder through WorkspaceExtractOutputAction (output-folder checks, real progress window
// offscreen, result message recorded) while a 10 ms timer runs on the UI thread. Prints the wall time
// from the call to its end and the longest stall of the event loop (how late the timer fired), after
// one progress window has been shown (as the desktop program has shown its main window).
// Usage: gui_extract <kavel> <workspace> <output folder>
#include <QApplication>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QTimer>
#include <cstdio>

#include "bench/gui/EventLoopStallMeter.h"

#include "gui/Actions/WorkspaceActions.h"
#include "gui/Commands/CommandService.h"
#include "gui/Commands/KavelProgram.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Views/Widgets/ProgressWindow.h"

namespace {

using namespace kavel::gui;

// Real progress windows; messages are recorded instead of shown. The owner is a plain window.
class BenchDialogs final : public IActionDialogs {
public:
    QWidget Owner;
    QString LastTitle;
    QString LastDetails;
    QWidget* GetOwnerWindow(QWidget*) override { return &Owner; }
    QFuture<MessageWindowResult> ShowAsync(QWidget*, MessageWindowOptions options) override {
        LastTitle = options.Title.value_or(QString());
        LastDetails = options.Details.value_or(QString());
        return CompletedFuture(MessageWindowResult::OK);
    }
    ProgressWindow* ShowProgress(QWidget*, const QString& title) override {
        auto* window = new ProgressWindow(nullptr);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(title);
        window->show();
        return window;
    }
};

class BenchPicker final : public IWorkspacePicker {
public:
    explicit BenchPicker(QString folder) : m_folder(std::move(folder)) {}
    bool IsAvailable(QWidget*) override { return true; }
    QFuture<std::optional<QString>> PickFolderAsync(QWidget*, QString) override {
        return CompletedFuture(std::optional<QString>(m_folder));
    }
    QFuture<QStringList> PickFilesAsync(QWidget*, QString, QString) override { return CompletedFuture(QStringList()); }
    QFuture<QStringList> PickFoldersAsync(QWidget*, QString, QString) override { return CompletedFuture(QStringList()); }

private:
    QString m_folder;
};

class NoShell final : public IShellOpener {
public:
    void Open(const QString&) override {}
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: gui_extract <kavel> <workspace> <output folder>\n");
        return 2;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    KavelProgram::SetOverride(QString::fromLocal8Bit(argv[1]));
    const QString workspace = QString::fromLocal8Bit(argv[2]);

    auto dialogs = std::make_shared<BenchDialogs>();
    auto extract = std::make_shared<WorkspaceExtractOutputAction>(std::make_shared<CommandService>(2000));
    extract->UseSeams({dialogs, std::make_shared<BenchPicker>(QString::fromLocal8Bit(argv[3])), std::make_shared<NoShell>()});

    // The desktop program has its windows' fonts and styles loaded before any action runs: show one
    // progress window first so that the measure covers the extract, not the first window ever shown.
    {
        ProgressWindow warm;
        warm.show();
        QCoreApplication::processEvents();
        warm.close();
    }
    EventLoopStallMeter meter;
    meter.Start();
    QFutureWatcher<bool> watcher;
    QObject::connect(&watcher, &QFutureWatcher<bool>::finished, &app, &QCoreApplication::quit);
    watcher.setFuture(extract->TryExtractAsync(&dialogs->Owner, workspace, QStringLiteral("main"), QStringLiteral("@0")));
    app.exec();
    const double seconds = meter.Seconds();
    const bool ok = watcher.result();
    std::printf("ok=%d seconds=%.3f worst_stall_ms=%lld worst_stall_ended_at_ms=%lld\n", ok ? 1 : 0, seconds,
                meter.WorstLateMs(), meter.WorstEndMs());
    if (!ok) std::fprintf(stderr, "%s\n%s\n", qPrintable(dialogs->LastTitle), qPrintable(dialogs->LastDetails));
    return ok ? 0 : 1;
}
