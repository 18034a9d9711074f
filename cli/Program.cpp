// The host's run: the command table and its help forms, and Main, which runs one command and maps
// what escapes it to an exit code.

#include "cli/Program.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <iostream>
#include <ostream>

#include "cli/ActivityRecorder.h"
#include "cli/CancelAtCheckSeam.h"
#include "cli/CommandConventions.h"
#include "cli/Commands/ActivityCommand.h"
#include "cli/Commands/AutonoteCommand.h"
#include "cli/Commands/AutosaveCommand.h"
#include "cli/Commands/ConfigCommand.h"
#include "cli/Commands/DeleteCommand.h"
#include "cli/Commands/DiffCommand.h"
#include "cli/Commands/DiffFileCommand.h"
#include "cli/Commands/DiffTextCommand.h"
#include "cli/Commands/ExtractCommand.h"
#include "cli/Commands/FuseCommand.h"
#include "cli/Commands/GcCommand.h"
#include "cli/Commands/HistoryCommand.h"
#include "cli/Commands/InitCommand.h"
#include "cli/Commands/NoteCommand.h"
#include "cli/Commands/RepairCommand.h"
#include "cli/Commands/RestoreCommand.h"
#include "cli/Commands/SaveCommand.h"
#include "cli/Commands/SpaceCommand.h"
#include "cli/Commands/ValidateCommand.h"
#include "cli/Commands/VerifyCommand.h"
#include "cli/Commands/VersionCommand.h"
#include "cli/CrashReporter.h"
#include "cli/ExitCodes.h"
#include "cli/OutOfMemoryLine.h"
#include "cli/RepositorySession.h"
#include "cli/SignalCancellation.h"
#include "cli/StdinCancelWatcher.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/DescriptorOutputBuffer.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Threads/KavelOsMemory.h"

namespace kavel::cli {

namespace {

// An error of permission or of a read-only file system, from the file system or from SQLite
// (SQLITE_PERM, SQLITE_READONLY); or something other than a folder where a folder belongs.
bool IsFileSystemStateError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const IoError& io) {
        return posix::IsWriteRefused(io.ErrorNumber()) || io.ErrorNumber() == ENOTDIR;
    } catch (const SqliteError& sqlite) {
        return sqlite.IsWriteRefused();
    } catch (...) {
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Command table and help

CommandList Program::CreateCommands() {
    CommandList commands;
    commands.reserve(21);
    commands.push_back(std::make_unique<InitCommand>());
    commands.push_back(std::make_unique<VersionCommand>());
    commands.push_back(std::make_unique<SaveCommand>());
    commands.push_back(std::make_unique<AutosaveCommand>());
    commands.push_back(std::make_unique<ExtractCommand>());
    commands.push_back(std::make_unique<ValidateCommand>());
    commands.push_back(std::make_unique<VerifyCommand>());
    commands.push_back(std::make_unique<DeleteCommand>());
    commands.push_back(std::make_unique<SpaceCommand>());
    commands.push_back(std::make_unique<GcCommand>());
    commands.push_back(std::make_unique<HistoryCommand>());
    commands.push_back(std::make_unique<ConfigCommand>());
    commands.push_back(std::make_unique<NoteCommand>());
    commands.push_back(std::make_unique<AutonoteCommand>());
    commands.push_back(std::make_unique<DiffCommand>());
    commands.push_back(std::make_unique<DiffFileCommand>());
    commands.push_back(std::make_unique<DiffTextCommand>());
    commands.push_back(std::make_unique<FuseCommand>());
    commands.push_back(std::make_unique<RepairCommand>());
    commands.push_back(std::make_unique<RestoreCommand>());
    commands.push_back(std::make_unique<ActivityCommand>());
    return commands;
}

ICliCommand* Program::ResolveCommand(const CommandList& commands, std::string_view word) {
    for (const auto& command : commands) {
        if (TextUtil::EqualsOrdinalIgnoreCase(command->Name(), word)) return command.get();
        for (const auto& alias : command->Aliases()) {
            if (TextUtil::EqualsOrdinalIgnoreCase(alias, word)) return command.get();
        }
    }
    return nullptr;
}

bool Program::IsHelp(std::string_view word) { return word == "-h" || word == "--help" || word == "help"; }

void Program::PrintGlobalUsage(const CommandList& commands, std::ostream& out) {
    std::vector<const ICliCommand*> sorted;
    sorted.reserve(commands.size());
    for (const auto& command : commands) sorted.push_back(command.get());
    std::stable_sort(sorted.begin(), sorted.end(), [](const ICliCommand* a, const ICliCommand* b) {
        return TextUtil::CompareOrdinalIgnoreCase(a->Name(), b->Name()) < 0;
    });

    std::string text;
    text += "Kavel CLI(" + GetCliVersion() + ")\n";
    text += "\n";
    text += "Usage:\n";
    text += "  kavel <command> [options]\n";
    text += "  kavel help <command>\n";
    text += "\n";
    text += "Commands:\n";
    for (const ICliCommand* command : sorted) {
        std::string name = command->Name();
        if (name.size() < 10) name.append(10 - name.size(), ' ');
        text += "  " + name + " " + command->Summary();
        std::string aliases;
        for (const auto& alias : command->Aliases()) {
            if (!aliases.empty()) aliases += ", ";
            aliases += alias;
        }
        if (!TextUtil::IsBlank(aliases)) text += "  (aliases: " + aliases + ")";
        text += "\n";
    }
    text += "\n";
    text += "Run 'kavel <command> --help' for command-specific usage.\n";
    out << text;
}

void Program::PrintCommandHelp(const ICliCommand& command, std::ostream& out) {
    out << command.Summary() << "\n\n" << command.Usage() << "\n";
}

std::string Program::GetCliVersion() {
    std::string_view version = KAVEL_VERSION;
    const auto first = version.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "unknown";
    const auto last = version.find_last_not_of(" \t\r\n");
    return std::string(version.substr(first, last - first + 1));
}

// ---------------------------------------------------------------------------------------------
// Run

int Program::MainCore(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    const CommandList commands = CreateCommands();
    if (args.empty()) {
        PrintGlobalUsage(commands, io.out);
        return ExitCodes::kSuccess;
    }
    if (TextUtil::ToUpperAscii(args[0]) == "HELP") {
        if (args.size() == 1) {
            PrintGlobalUsage(commands, io.out);
            return ExitCodes::kSuccess;
        }
        const ICliCommand* command = ResolveCommand(commands, args[1]);
        if (command == nullptr) {
            io.err << "Unknown command: " << TerminalText::Quote(args[1]) << "\n";
            io.err.flush();
            PrintGlobalUsage(commands, io.out);
            return ExitCodes::kUsage;
        }
        PrintCommandHelp(*command, io.out);
        return ExitCodes::kSuccess;
    }
    if (IsHelp(args[0])) {
        PrintGlobalUsage(commands, io.out);
        return ExitCodes::kSuccess;
    }
    ICliCommand* command = ResolveCommand(commands, args[0]);
    if (command == nullptr) {
        io.err << "Unknown command: " << TerminalText::Quote(args[0]) << "\n";
        io.err.flush();
        PrintGlobalUsage(commands, io.out);
        return ExitCodes::kUsage;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (!rest.empty() && IsHelp(rest[0])) {
        PrintCommandHelp(*command, io.out);
        return ExitCodes::kSuccess;
    }
    if (command->NeedsCurrentFolder(rest) && !CurrentFolderExists()) {
        CommandConventions::WriteError(io.err, "The current folder no longer exists.");
        return ExitCodes::kNotFound;
    }
    const RunAccess access = command->OnlyReads(rest) ? RunAccess::OnlyReads : RunAccess::Writes;
    const std::optional<LockReleaser> lock = RepositorySession::Open(command->Name(), access, io);
    if (!lock) return ExitCodes::kFailure;
    return command->Run(rest, io, token);
}

namespace {

// Ties std::cerr to out while it lives, so that what standard output holds goes out before anything
// on standard error, as with std::cout; unties it however the run ends.
class ErrorStreamTie {
public:
    explicit ErrorStreamTie(std::ostream& out) : m_previous(std::cerr.tie(&out)) {}
    ErrorStreamTie(const ErrorStreamTie&) = delete;
    ErrorStreamTie& operator=(const ErrorStreamTie&) = delete;
    ~ErrorStreamTie() { std::cerr.tie(m_previous); }

private:
    std::ostream* m_previous;
};

// The standard-input cancel watcher, when the run watches standard input (a pipe, FIFO or socket,
// or KAVEL_STDIN_CANCEL=1: StdinCancelWatcher::ShouldWatchStdin) and its thread starts. Without it
// the run goes on: signals still cancel it, only a cancel line cannot.
void StartWatcher(std::optional<StdinCancelWatcher>& watcher, CancellationSource& source) {
    if (!StdinCancelWatcher::ShouldWatchStdin()) return;
    try {
        watcher.emplace(source);
    } catch (const ThreadStartError&) {
    } catch (const IoError&) {
        // no descriptor left for its wake-up pipe
    }
}

} // namespace

int RunProgram(int argc, char** argv) noexcept {
    // Before anything that may allocate: the line of a run that ran out of memory, and the handler
    // that writes it where not even an exception can be made.
    OutOfMemoryLine::Prepare(argc > 1 ? argv[1] : nullptr);
    CrashReporter::HookLastResort();
    // Before any thread: under `ulimit -v` the allocator's per-thread reservations fill the limit,
    // and in a small memory cgroup the buffers it keeps after they are freed.
    KavelOsMemory::FitAllocatorToMemoryLimits();
    int exitCode = ExitCodes::kFailure;
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        exitCode = Program::Main(args);
    } catch (...) {
        // Only the argument vector can fail here (Main handles its own failures): memory.
        OutOfMemoryLine::Write();
        exitCode = ExitCodes::kFailure;
    }
    // A run that ran out of memory ends here: what would run after main (the destructors of static
    // and thread-local objects, handlers registered at exit) may need memory that is not there.
    if (OutOfMemoryLine::Written()) {
        std::fflush(nullptr);
        ::_exit(exitCode);
    }
    return exitCode;
}

int Program::Main(const std::vector<std::string>& args) {
    // First of all: a standard descriptor left closed would be the next one opened, and the cancel
    // watcher's pipes (or a database) would then receive what is written to standard error.
    const posix::ClosedStandardDescriptors closedAtStart = posix::ReopenClosedStandardDescriptors();
    posix::IgnoreWriteRefusalSignals();
    posix::RaiseOpenFilesLimit();  // gc's spill keeps hundreds of files open where it may
    const std::int64_t startTicks = posix::UtcNowTicks();
    // Short texts: no allocation.
    int exitCode = ExitCodes::kFatal;
    std::string resultLabel = "fatal";
    std::optional<std::string> errorMessage;
    try {
        CancellationSource source;
        const SignalCancellation signals(source);
        CancelAtCheckSeam::Arm(source);
        std::optional<StdinCancelWatcher> watcher;
        StartWatcher(watcher, source);

        posix::DescriptorOutputBuffer stdoutBuffer(
            1, closedAtStart.Output ? posix::DescriptorOutputBuffer::State::ClosedAtStart
                                    : posix::DescriptorOutputBuffer::State::Open);
        std::ostream out(&stdoutBuffer);
        const ErrorStreamTie tie(out);
        CliStreams io{out, std::cerr, posix::IsTerminal(2), posix::TerminalWidth(2)};
        // An outcome reported by its error line alone, with the given exit code.
        auto fail = [&](const std::string& message, int code) {
            io.out.flush();
            CommandConventions::WriteError(io.err, message);
            exitCode = code;
            resultLabel = "failed";
            errorMessage = message;
        };
        try {
            exitCode = MainCore(args, io, source.Token());
            resultLabel = ActivityRecorder::ClassifyActivityResult(exitCode);
        } catch (const RepoLockException& error) {
            io.out.flush();
            io.err << error.what() << "\n";
            exitCode = ExitCodes::kLockHeld;
            resultLabel = "failed";
            errorMessage = error.what();
        } catch (const UnsafeLockPathException& error) {
            fail(error.what(), ExitCodes::kSafetyBlocked);
        } catch (const LockAccessException& error) {
            fail(error.what(), ExitCodes::kFailure);
        } catch (const ThreadStartError& error) {
            // No fault of the program: the system (a process-count limit) refused a thread.
            fail(error.what(), ExitCodes::kFailure);
        } catch (const OperationCanceledError&) {
            io.out.flush();
            io.err << "Canceled.\n";
            exitCode = ExitCodes::kCanceled;
            resultLabel = "canceled";
            errorMessage = "Canceled.";
        } catch (const std::bad_alloc&) {
            // Wording it would need memory: the line made at the start.
            io.out.flush();
            io.err.flush();
            OutOfMemoryLine::Write();
            exitCode = ExitCodes::kFailure;
            resultLabel = "failed";
            errorMessage.emplace(OutOfMemoryLine::Text());
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            std::string message = "Unhandled: (an object that is not an exception)";
            bool machineFailure = false;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& exception) {
                const std::string doing = args.empty() ? "running kavel" : "running 'kavel " + args[0] + "'";
                message = ResourceFailure::Describe(exception, doing);
                machineFailure = ResourceFailure::IsResourceFailure(exception);
            } catch (...) {
            }
            if (machineFailure) {
                // A machine that ran out of memory, files or threads is no fault of the program either.
                fail(message, ExitCodes::kFailure);
            } else if (IsFileSystemStateError(error)) {
                // A folder the user may not write, a read-only mount, or a FIFO or file where a folder
                // belongs is no fault of the program.
                fail(message, ExitCodes::kFailure);
            } else {
                io.out.flush();
                std::optional<std::string> reportPath;
                try {
                    reportPath = CrashReporter::WriteCrash("main.catch", error);
                } catch (const std::exception&) {
                    // The run still ends as fatal; only the report line is missing.
                }
                io.err << "Fatal error:\n" << TerminalText::QuoteMessage(message) << "\n";
                if (reportPath) io.err << "Crash report: " << TerminalText::Quote(*reportPath) << "\n";
                exitCode = ExitCodes::kFatal;
                resultLabel = "fatal";
                errorMessage = message;
            }
        }
        io.out.flush();
        if (!io.out || stdoutBuffer.Failed()) {
            // Nobody got the output: a run that succeeded fails. A reader that went away (a closed pipe)
            // is what a shell expects to see in its exit code alone.
            // A descriptor closed from the start (a shell's >&-) is named so, not by the errno it gives.
            const std::string line = UnwrittenOutputLine(
                closedAtStart.Output ? "standard output is closed" : stdoutBuffer.FailureText(), io.completedChange);
            if (!stdoutBuffer.BrokenPipe()) io.err << line << "\n";
            if (exitCode == ExitCodes::kSuccess) {
                exitCode = stdoutBuffer.BrokenPipe() ? ExitCodes::kBrokenPipe : ExitCodes::kFailure;
                resultLabel = ActivityRecorder::ClassifyActivityResult(exitCode);
            }
            if (!errorMessage) errorMessage = line;
        }
        io.err.flush();

        ActivityRecorder::TryRecordActivity(args, startTicks, posix::UtcNowTicks(), exitCode, resultLabel, errorMessage);

        try {
            source.Cancel();
        } catch (...) {
        }
        watcher.reset();
        return exitCode;
    } catch (...) {
        // Memory fails here (in the run's start: its source, watcher and output buffer, or while a
        // failure was worded): the line made at the start needs none. Anything else (the system
        // refusing the signal handlers) is said in its own words, as far as memory allows.
        std::cerr.flush();
        exitCode = ExitCodes::kFailure;
        errorMessage.reset();
        try {
            try {
                throw;
            } catch (const std::bad_alloc&) {
                OutOfMemoryLine::Write();
                errorMessage.emplace(OutOfMemoryLine::Text());
            } catch (const std::exception& error) {
                CommandConventions::WriteError(std::cerr, error.what());
                errorMessage.emplace(error.what());
            }
        } catch (...) {
        }
        ActivityRecorder::TryRecordActivity(args, startTicks, posix::UtcNowTicks(), exitCode, "failed", errorMessage);
        return exitCode;
    }
}

bool Program::CurrentFolderExists() {
    try {
        posix::CurrentDirectory();
        return true;
    } catch (const DirectoryNotFoundError&) {
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Standard output

std::string Program::UnwrittenOutputLine(const std::string& cause, const std::string& completedChange) {
    std::string line = "Could not write standard output";
    line += cause.empty() ? "." : ": " + cause + ".";
    if (!completedChange.empty()) line += " " + completedChange;
    return line;
}

} // namespace kavel::cli
