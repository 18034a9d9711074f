#include "gui/Program.h"

#include <QDBusConnection>
#include <QSemaphore>
#include <QString>
#include <QThreadPool>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/CrashReport.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixHost.h"
#include "gui/App.h"
#include "gui/Services/BackgroundTask.h"

namespace kavel::gui {

// A fatal message of the toolkit (no display to connect to, no platform plugin), carried as the
// error of the report.
class ToolkitFatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace {

void LastResortTerminate() {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        std::exception_ptr error = std::current_exception();
        if (!error) error = std::make_exception_ptr(std::runtime_error("Unhandled: std::terminate"));
        Program::TryWriteCrash("AppDomain.UnhandledException", error);
    }
    std::abort();
}

// The three lines of a fatal end on standard error.
void PrintFatal(const std::exception_ptr& error, const std::string& reportPath) {
    std::cerr << "Fatal error:\n" << MessageOf(error) << "\nCrash report: " << reportPath << "\n";
    std::cerr.flush();
}

// Writes the report and the three lines, then ends the process with exit code 1 at once (the
// toolkit may be half set up: nothing else is run).
[[noreturn]] void EndWithReport(const std::exception_ptr& error) {
    std::string path;
    try {
        path = Program::WriteCrash("Main", error);
    } catch (...) {
        path = "(not written: " + MessageOf(std::current_exception()) + ")";
    }
    PrintFatal(error, path);
    std::fflush(stderr);
    std::_Exit(1);
}

QtMessageHandler g_toolkitHandler = nullptr;

// Set once the application object is made: the toolkit then has its display.
std::atomic<bool> g_applicationMade{false};

// No display to draw on (or no way to reach one): said in one line with the display asked for and
// the toolkit's first line, and exit code 1. Nothing went wrong in the program: no crash report.
[[noreturn]] void EndWithoutDisplay(const QString& toolkitMessage) {
    const QString display = qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty() ? qEnvironmentVariable("DISPLAY")
                                                                              : qEnvironmentVariable("WAYLAND_DISPLAY");
    const QString asked = display.isEmpty() ? QStringLiteral("(DISPLAY is not set)") : QLatin1Char('"') + display + QLatin1Char('"');
    std::cerr << "Cannot open the display " << asked.toStdString() << ": "
              << toolkitMessage.section(QLatin1Char('\n'), 0, 0).toStdString() << "\n";
    std::cerr.flush();
    std::_Exit(1);
}

// The toolkit's own word that it could not start a thread (QThread::start warns and goes on; the
// global pool then counts a thread that never runs). Counted while the painter's threads start.
constexpr QLatin1StringView kToolkitThreadRefusal("QThread::start: Thread creation error");
std::atomic<int> g_toolkitThreadRefusals{0};
QString g_toolkitThreadRefusal;  // the first such warning, written on the thread that starts the pool

// How many threads the toolkit's painter keeps (see ReservePainterThreads).
constexpr int kPainterThreads = 2;

// The toolkit aborts the process as soon as the handler of a fatal message returns: this one does
// not return from a fatal message; every other message goes to the toolkit's own handler.
void OnToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (message.startsWith(kToolkitThreadRefusal) && g_toolkitThreadRefusals++ == 0) g_toolkitThreadRefusal = message;
        if (g_toolkitHandler != nullptr) g_toolkitHandler(type, context, message);
        else std::cerr << message.toStdString() << "\n";
        return;
    }
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) std::_Exit(1);
    QString text = message;
    while (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    if (!g_applicationMade.load()) EndWithoutDisplay(text);
    EndWithReport(std::make_exception_ptr(ToolkitFatalError(text.toStdString())));
}

// Runs start, which makes the toolkit start threads of its own. The toolkit does not fail when the
// system refuses one of them (QThread::start warns and goes on), but what it then waits for never
// comes: so a refusal here ends the program at once, with the refusal's words and exit code 1,
// before any window is shown (the toolkit's teardown would wait for the refused thread too).
void StartToolkitThreads(std::string_view needs, const std::function<void()>& start) {
    const int before = g_toolkitThreadRefusals.load();
    start();
    if (g_toolkitThreadRefusals.load() == before) return;
    QString cause = g_toolkitThreadRefusal.mid(kToolkitThreadRefusal.size()).trimmed();
    if (cause.isEmpty()) cause = QStringLiteral("(the system refused a thread)");
    std::cerr << "Could not start a worker thread " << cause.toStdString() << ". kavel_desktop does not start: it needs "
              << needs << ".\n";
    std::cerr.flush();
    std::_Exit(1);
}

// The toolkit's raster painter (Qt 6.4) cuts large fills and image scalings into jobs on the global
// thread pool and waits for them on the thread that paints. The pool starts a thread when a job
// finds none idle; when the system refuses it (a pids cgroup that is nearly full), the pool keeps
// counting that thread and its job never runs: the painter waits for good and the window freezes.
// Nothing in Qt 6.4 turns this off (no setting or attribute; the painter always takes the global
// pool), so the global pool is left to the painter alone (the desktop's own work runs on its
// workers, BackgroundTask.h) and its threads are started here, before any window, and kept:
// expiry -1 and as many threads as its maxThreadCount. Painting then never asks for a new thread,
// whatever the system allows later; jobs beyond the two threads wait for one of them. Measured
// under Xvfb with each thread start of the desktop refused in turn around save, validate, gc and a
// diff (tests/gui/Shell/ThreadRefusalEndToEndTest.cpp): before, a refused pool start froze the
// window in the painter; with these threads kept, no refusal after start-up reaches the painter.
void ReservePainterThreads() {
    StartToolkitThreads("threads to draw its windows", [] {
        QThreadPool* pool = QThreadPool::globalInstance();
        pool->setExpiryTimeout(-1);
        pool->setMaxThreadCount(kPainterThreads);
        // Each job holds its thread until all are started, so that every start makes a new thread.
        auto gate = std::make_shared<QSemaphore>(0);
        for (int i = 0; i < kPainterThreads; ++i) pool->start([gate] { gate->acquire(); });
        gate->release(kPainterThreads);
    });
}

// The toolkit connects to the session bus from the UI thread (the accessibility bridge at the first
// widget, the exported menu bar) through a thread of its own, started at the first use, and waits
// for that thread: a refused start left the first window unbuilt for good. The thread is started
// here instead, where a refusal is seen (disconnecting a connection that does not exist only makes
// the toolkit's connection manager, and so its thread).
void StartSessionBusThread() {
    StartToolkitThreads("a thread for the session bus (accessibility, menus)",
                        [] { QDBusConnection::disconnectFromBus(QStringLiteral("kavel-desktop-none")); });
}

} // namespace

std::string Program::CrashFolder() { return CrashReport::CrashFolder(); }

std::string Program::WriteCrash(std::string_view origin, std::exception_ptr error) {
    return CrashReport::Write(CrashFolder(), kCrashPrefix, "Kavel Crash", origin, error, posix::UtcNowTicks());
}

void Program::TryWriteCrash(std::string_view origin, std::exception_ptr error) noexcept {
    try {
        WriteCrash(origin, error);
    } catch (...) {
        // A report that cannot be written is lost.
    }
}

void Program::ReportUnobservedTaskException(std::exception_ptr error) noexcept {
    TryWriteCrash("TaskScheduler.UnobservedTaskException", error);
}

void Program::HookLastResort() { std::set_terminate(LastResortTerminate); }

void Program::HookToolkitFatalMessages() {
    const QtMessageHandler previous = qInstallMessageHandler(OnToolkitMessage);
    if (previous != OnToolkitMessage) g_toolkitHandler = previous;
}

int Program::Main(int argc, char** argv) { return Run(argc, argv, {}); }

int Program::Run(int argc, char** argv, const std::function<void(App&)>& started) {
    // A write past the file-size limit (ulimit -f) fails with "File too large" like any other
    // failed write, instead of SIGXFSZ ending the program without a word.
    posix::IgnoreWriteRefusalSignals();
    HookLastResort();
    HookToolkitFatalMessages();
    ReservePainterThreads();
    try {
        App app(argc, argv);
        g_applicationMade = true;
        StartSessionBusThread();
        app.Initialize();
        app.OnFrameworkInitializationCompleted();
        if (started) started(app);
        const int code = app.exec();
        FinishBackgroundWork();
        if (std::exception_ptr error = app.TakeUnhandledError()) std::rethrow_exception(error);
        return code;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        PrintFatal(error, WriteCrash("Main", error));
        return 1;
    }
}

} // namespace kavel::gui
