#include "gui/Program.h"

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "core/Common/CrashReport.h"
#include "core/Common/Errors.h"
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

// The toolkit aborts the process as soon as the handler of a fatal message returns: this one does
// not return from a fatal message; every other message goes to the toolkit's own handler.
void OnToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (g_toolkitHandler != nullptr) g_toolkitHandler(type, context, message);
        else std::cerr << message.toStdString() << "\n";
        return;
    }
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) std::_Exit(1);
    QString text = message;
    while (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    EndWithReport(std::make_exception_ptr(ToolkitFatalError(text.toStdString())));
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
    try {
        App app(argc, argv);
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
