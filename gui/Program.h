#pragma once
// The desktop program's entry: last-resort crash handlers, the application object and its event
// loop. Crash reports go to "<user data>/crash" as "crash-gui-...txt" (first line "Kavel Crash"),
// written by the same code as the command-line program's.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace kavel::gui {

class App;

class Program {
public:
    static constexpr std::string_view kCrashPrefix = "crash-gui-";

    // The process entry: gives the exit code.
    static int Main(int argc, char** argv);
    // Main with a step run once the main window is up (used by test programs over this entry).
    static int Run(int argc, char** argv, const std::function<void(App&)>& started);
    // Installs the handler for errors that escape every thread (std::terminate).
    static void HookLastResort();
    // Installs the handler of the toolkit's messages: a fatal one while the application is made
    // (no display to connect to, no platform plugin) is a start that cannot be, not a fault of the
    // program: "Cannot open the display ..." on standard error and exit code 1, no report; a later
    // fatal one becomes a report with origin "Main", the "Fatal error:" lines on standard error and
    // exit code 1 instead of an abort; the others go to the toolkit's own handler.
    static void HookToolkitFatalMessages();
    // Writes one report and gives its full path; its own failures reach the caller.
    static std::string WriteCrash(std::string_view origin, std::exception_ptr error);
    // WriteCrash that ignores its own failures.
    static void TryWriteCrash(std::string_view origin, std::exception_ptr error) noexcept;
    // A background task failed and nobody observed it: reported, and the program goes on.
    static void ReportUnobservedTaskException(std::exception_ptr error) noexcept;
    static std::string CrashFolder();
};

} // namespace kavel::gui
