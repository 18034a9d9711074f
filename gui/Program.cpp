#include "gui/Program.h"

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "core/Common/CrashReport.h"
#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "gui/App.h"

namespace kavel::gui {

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

int Program::Main(int argc, char** argv) { return Run(argc, argv, {}); }

int Program::Run(int argc, char** argv, const std::function<void(App&)>& started) {
    HookLastResort();
    try {
        App app(argc, argv);
        app.Initialize();
        app.OnFrameworkInitializationCompleted();
        if (started) started(app);
        const int code = app.exec();
        if (std::exception_ptr error = app.TakeUnhandledError()) std::rethrow_exception(error);
        return code;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const std::string path = WriteCrash("Main", error);
        std::cerr << "Fatal error:\n" << MessageOf(error) << "\nCrash report: " << path << "\n";
        std::cerr.flush();
        return 1;
    }
}

} // namespace kavel::gui
