#include "cli/Program.h"

#include <iostream>
#include <ostream>

#include "cli/Commands/InitCommand.h"
#include "cli/Commands/VersionCommand.h"
#include "core/Features/Restore/RestoreRollback.h"
#include "cli/Commands/SaveCommand.h"
#include "cli/Commands/ExtractCommand.h"
#include "cli/Commands/ValidateCommand.h"
#include "cli/Commands/VerifyCommand.h"
#include "cli/Commands/DeleteCommand.h"
#include "cli/Commands/SpaceCommand.h"
#include "cli/Commands/GcCommand.h"
#include "cli/Commands/HistoryCommand.h"
#include "cli/Commands/ConfigCommand.h"
#include "cli/Commands/NoteCommand.h"
#include "cli/Commands/DiffCommand.h"
#include "cli/Commands/DiffFileCommand.h"
#include "cli/Commands/DiffTextCommand.h"
#include "cli/Commands/FuseCommand.h"
#include "cli/Commands/RepairCommand.h"
#include "cli/Commands/RestoreCommand.h"
#include "cli/Commands/ActivityCommand.h"
#include "cli/Commands/AutonoteCommand.h"
#include "cli/Commands/AutosaveCommand.h"
#include "cli/CancelAtCheckSeam.h"
#include "cli/CommandConventions.h"
#include "cli/ExitCodes.h"
#include "core/Common/CrashReport.h"
#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/LayoutFolderGuard.h"
#include "core/Common/Posix/DescriptorOutputBuffer.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/TextUtil.h"
#include "core/Common/WriteRefusal.h"
#include "core/Features/Activity/ActivityService.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kavel::cli {

namespace {

constexpr std::string_view kCrashPrefix = "crash-cli-";

std::string UpperAscii(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return result;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && UpperAscii(a) == UpperAscii(b);
}

// The Ctrl+C forwarder and the standard-input cancel watcher: one thread waiting in poll on the
// SIGINT pipe, standard input (when watched) and a wake-up pipe that ends it.
class RunWatcher {
public:
    RunWatcher(CancellationSource& source, bool watchStdin) : m_source(source), m_watchStdin(watchStdin) {
        posix::InstallInterruptNotifier(m_interrupt.WriteFd());
        try {
            m_thread = std::thread([this] { Loop(); });
        } catch (...) {
            posix::DetachInterruptNotifier();
            throw;
        }
    }
    RunWatcher(const RunWatcher&) = delete;
    RunWatcher& operator=(const RunWatcher&) = delete;
    ~RunWatcher() { Stop(); }

    void Stop() noexcept {
        if (!m_thread.joinable()) return;
        m_stop.Notify();
        m_thread.join();
        posix::DetachInterruptNotifier();
    }

private:
    void Loop() noexcept {
        std::string pending;
        bool stdinOpen = m_watchStdin;
        try {
            while (true) {
                std::vector<int> fds = {m_stop.ReadFd(), m_interrupt.ReadFd()};
                if (stdinOpen) fds.push_back(0);
                const auto states = posix::WaitReadable(fds);
                if (states[0] != posix::PollState::Idle) return;
                if (states[1] != posix::PollState::Idle) {
                    m_interrupt.Drain();
                    m_source.Cancel();
                }
                if (stdinOpen && m_source.IsCancellationRequested()) stdinOpen = false;
                if (stdinOpen && states.size() > 2 && states[2] != posix::PollState::Idle) {
                    stdinOpen = ReadStdin(pending, states[2] == posix::PollState::Closed);
                }
            }
        } catch (...) {
            // The watcher ends silently; only the final wake-up remains to be waited for.
        }
    }

    // Reads what standard input holds; returns whether to keep watching it.
    bool ReadStdin(std::string& pending, bool closed) {
        if (closed) return false;
        char buffer[4096];
        std::size_t count = 0;
        try {
            count = posix::ReadSome(0, buffer, sizeof buffer, "stdin");
        } catch (...) {
            return false;
        }
        if (count == 0) {
            // End of input: the text after the last line break is a last line.
            if (!pending.empty() && Program::IsCancelLine(pending)) m_source.Cancel();
            return false;
        }
        pending.append(buffer, count);
        std::size_t start = 0;
        while (true) {
            const std::size_t end = pending.find_first_of("\r\n", start);
            if (end == std::string::npos) break;
            if (Program::IsCancelLine(std::string_view(pending).substr(start, end - start))) {
                m_source.Cancel();
                return false;
            }
            start = end + 1;
        }
        pending.erase(0, start);
        if (pending.size() > 64 * 1024) pending.erase(0, pending.size() - 64 * 1024);
        return true;
    }

    CancellationSource& m_source;
    bool m_watchStdin;
    posix::WakePipe m_stop;
    posix::WakePipe m_interrupt;
    std::thread m_thread;
};

// An error of permission or of a read-only file system, from the file system or from SQLite
// (SQLITE_PERM, SQLITE_READONLY).
bool IsPermissionOrReadOnlyError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const IoError& io) {
        return posix::IsWriteRefused(io.ErrorNumber());
    } catch (const SqliteError& sqlite) {
        return sqlite.IsWriteRefused();
    } catch (...) {
        return false;
    }
}

void LastResortTerminate() {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        try {
            if (std::exception_ptr error = std::current_exception()) {
                Program::WriteCrash("AppDomain.UnhandledException", error);
            }
        } catch (...) {
            // A crash report that cannot be written is lost.
        }
    }
    std::abort();
}

} // namespace

int RunProgram(const std::vector<std::string>& args) { return Program::Main(args); }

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
    if (EqualsIgnoreAsciiCase(args[0], "help")) {
        if (args.size() == 1) {
            PrintGlobalUsage(commands, io.out);
            return ExitCodes::kSuccess;
        }
        const ICliCommand* command = ResolveCommand(commands, args[1]);
        if (command == nullptr) {
            io.err << "Unknown command: " << args[1] << "\n";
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
        io.err << "Unknown command: " << args[0] << "\n";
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
    // The workspace, found once: locked, its layout checked, and then its manifest's version and its
    // unfinished restores, before the command reads, repairs or recovers anything.
    const auto root = CommandNeedsLock(command->Name()) ? FindRepoRoot() : std::nullopt;
    LockReleaser lock;
    if (root) {
        lock = AcquireRepoFileLock(*root, access);
        EnsureSafeLayout(*root);
        if (!CheckManifestSchemaVersion(*root, io)) return ExitCodes::kFailure;
        if (lock.CanWrite()) {
            if (!FinishInterruptedRestores(*root, access, io)) return ExitCodes::kFailure;
        } else if (access == RunAccess::OnlyReads) {
            ReportUnfinishedRestores(*root, io);
        }
    }
    return command->Run(rest, io, token);
}

int Program::Main(const std::vector<std::string>& args) {
    // First of all: a standard descriptor left closed would be the next one opened, and the cancel
    // watcher's pipes (or a database) would then receive what is written to standard error.
    const posix::ClosedStandardDescriptors closedAtStart = posix::ReopenClosedStandardDescriptors();
    posix::IgnoreWriteRefusalSignals();
    const std::int64_t startTicks = posix::UtcNowTicks();
    int exitCode = ExitCodes::kFatal;
    std::string resultLabel = "fatal";
    std::optional<std::string> errorMessage;

    CancellationSource source;
    CancelAtCheckSeam::Arm(source);
    std::optional<RunWatcher> watcher;
    try {
        watcher.emplace(source, ShouldWatchStdin());
    } catch (...) {
        // Without the watcher the run goes on; only cancellation is unavailable.
    }
    HookLastResort();

    posix::DescriptorOutputBuffer stdoutBuffer(1, closedAtStart.Output ? posix::DescriptorOutputBuffer::State::ClosedAtStart
                                                                       : posix::DescriptorOutputBuffer::State::Open);
    std::ostream out(&stdoutBuffer);
    // As with std::cout, what standard output holds goes out before anything on standard error.
    std::ostream* const previousTie = std::cerr.tie(&out);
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
        resultLabel = ClassifyActivityResult(exitCode);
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
    } catch (const OperationCanceledError&) {
        io.out.flush();
        io.err << "Canceled.\n";
        exitCode = ExitCodes::kCanceled;
        resultLabel = "canceled";
        errorMessage = "Canceled.";
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        std::string message = "Unhandled: (an object that is not an exception)";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& exception) {
            message = exception.what();
        } catch (...) {
        }
        if (IsPermissionOrReadOnlyError(error)) {
            // A folder the user may not write, or a read-only mount, is no fault of the program.
            fail(message, ExitCodes::kFailure);
        } else {
            io.out.flush();
            std::optional<std::string> reportPath;
            try {
                reportPath = WriteCrash("main.catch", error);
            } catch (const std::exception&) {
                // The run still ends as fatal; only the report line is missing.
            }
            io.err << "Fatal error:\n" << message << "\n";
            if (reportPath) io.err << "Crash report: " << *reportPath << "\n";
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
            resultLabel = ClassifyActivityResult(exitCode);
        }
        if (!errorMessage) errorMessage = line;
    }
    std::cerr.tie(previousTie);
    io.err.flush();

    TryRecordActivity(args, startTicks, posix::UtcNowTicks(), exitCode, resultLabel, errorMessage);

    try {
        source.Cancel();
    } catch (...) {
    }
    watcher.reset();
    return exitCode;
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
// Repository lock

bool Program::CommandNeedsLock(std::string_view commandName) {
    return !(commandName == "init" || commandName == "version" || commandName == "activity");
}

std::optional<std::string> Program::FindRepoRoot() {
    try {
        return FindRepoRootFrom(posix::CurrentDirectory());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> Program::FindRepoRootFrom(const std::string& folder) {
    std::string current = folder;
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    while (!current.empty()) {
        if (CommandConventions::IsWorkspace(current.empty() ? "/" : current)) return current;
        if (current == "/") break;
        const auto slash = current.find_last_of('/');
        if (slash == std::string::npos) break;
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
    return std::nullopt;
}

bool Program::FinishInterruptedRestores(const std::string& root, RunAccess access, CliStreams& io) {
    posix::MoveWarnings moveWarnings;
    try {
        auto outcome = RestoreRecovery::FinishInterrupted(root, posix::ProcessorCount(), &moveWarnings);
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        if (outcome && outcome->Runs > 0) {
            io.err << RestoreRecovery::FormatNotice(*outcome) << "\n";
            io.err.flush();
        }
        // The working folder may be half restored: a command that would change it waits until the
        // user has looked; one that only reads goes on.
        if (outcome && !outcome->Damaged.empty()) {
            for (const auto& message : outcome->Damaged) {
                if (access == RunAccess::Writes) {
                    CommandConventions::WriteError(io.err, message);
                } else {
                    io.err << message << "\n";
                }
            }
            io.err.flush();
            return access == RunAccess::OnlyReads;
        }
        return true;
    } catch (const std::exception& error) {
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        CommandConventions::WriteError(io.err,
                                       std::string("An interrupted restore could not be rolled back: ") + error.what());
        CommandConventions::WriteErrorContinuation(
            io.err, "What it moved aside stays in .kavel/tmp/restore-stash; the next command tries again.");
        io.err.flush();
        return false;
    }
}

void Program::ReportUnfinishedRestores(const std::string& root, CliStreams& io) noexcept {
    try {
        const auto survey = RestoreRecovery::SurveyUnfinished(root);
        for (const auto& message : survey.Damaged) io.err << message << "\n";
        if (survey.Unfinished > 0) {
            io.err << "An unfinished restore cannot be rolled back here, since the workspace cannot be written; "
                      "the next command that can write it rolls it back.\n";
        }
        io.err.flush();
    } catch (...) {
        // Only a notice: the command reads on.
    }
}

bool Program::CheckManifestSchemaVersion(const std::string& root, CliStreams& io) {
    std::optional<std::string> refusal;
    try {
        refusal = ManifestDb::FindOtherSchemaVersion(KavelPaths::GetManifestDbPath(root));
    } catch (const std::exception&) {
        return true;
    }
    if (!refusal) return true;
    io.err << "Error:\n" << *refusal << "\n";
    io.err.flush();
    return false;
}

Program::LockReleaser::LockReleaser(posix::UniqueFd fd, RunAccess granted, const std::string& root)
    : m_fd(std::move(fd)), m_granted(granted),
      m_excluded(std::make_unique<SqliteWritersExcluded>(
          std::vector<std::string>{KavelPaths::GetStoreRoot(root), KavelPaths::GetTempRoot(root)})) {}

void Program::LockReleaser::Release() noexcept {
    m_excluded.reset();
    m_fd.Reset();
}

void Program::EnsureSafeLayout(const std::string& root) {
    try {
        LayoutFolderGuard::EnsureSafe(root);
    } catch (const IoError& error) {
        if (std::string_view(error.what()).find("blocked for safety") != std::string_view::npos) {
            throw UnsafeLockPathException(error.what());
        }
        // Any other failure to look is met, and reported, by the command itself.
    }
}

Program::LockReleaser Program::AcquireRepoFileLock(const std::string& root, RunAccess access) {
    const std::string kavelRoot = (root == "/" ? std::string() : root) + "/.kavel";
    const std::string lockPath = kavelRoot + "/.lock";
    const std::string heldMessage = "Another Kavel process is already running for this repository.\nLock: " + lockPath;
    try {
        const posix::UniqueFd folder = posix::OpenDirectoryBeneath(root, ".kavel", false);
        posix::UniqueFd fd;
        RunAccess granted = RunAccess::Writes;
        try {
            fd = posix::OpenFileAt(folder.Get(), ".lock", posix::OpenMode::CreateOrOpen, 0644, lockPath);
        } catch (const IoError& error) {
            if (!posix::IsWriteRefused(error.ErrorNumber())) throw;
            if (access == RunAccess::Writes) {
                throw LockAccessException(WriteRefusal::InWorkspace(error.ErrorNumber(), root, lockPath));
            }
            // flock works on a descriptor opened for reading: a run that only reads still keeps
            // writers out. Where there is no lock file and none can be made, it goes on unlocked
            // (only a user who may make the lock file could write meanwhile).
            try {
                fd = posix::OpenFileAt(folder.Get(), ".lock", posix::OpenMode::Read, 0, lockPath);
            } catch (const FileNotFoundError&) {
                return {};
            } catch (const IoError& readError) {
                if (!posix::IsAccessDenied(readError.ErrorNumber())) throw;
                throw LockAccessException("No permission to read '" + lockPath + "'.");
            }
            granted = RunAccess::OnlyReads;
        }
        if (posix::Fstat(fd.Get(), lockPath).kind != posix::FileKind::Regular) {
            throw UnsafeLockPathException(posix::UnsafeLinkMessage(lockPath));
        }
        if (!posix::TryLockExclusive(fd.Get(), lockPath)) throw RepoLockException(heldMessage);

        if (granted == RunAccess::Writes) {
            const std::int64_t now = posix::UtcNowTicks();
            std::string content = "\xEF\xBB\xBF";
            content += "pid=" + std::to_string(posix::ProcessId()) + "\r\n";
            content += "host=" + posix::HostName() + "\r\n";
            content += "started_utc=" + FormatRoundTripUtc(now) + "\r\n";
            // The content is only informative: a full disk must not turn a lock we hold into
            // "another process is running".
            try {
                posix::Truncate(fd.Get(), 0, lockPath);
                posix::PwriteAll(fd.Get(), content.data(), content.size(), 0, lockPath);
            } catch (const IoError&) {
            }
        }
        return LockReleaser(std::move(fd), granted, root);
    } catch (const FileNotFoundError&) {
        return {};
    } catch (const DirectoryNotFoundError&) {
        return {};
    } catch (const IoError& error) {
        if (std::string_view(error.what()).find("blocked for safety") != std::string_view::npos) {
            throw UnsafeLockPathException(error.what());
        }
        // Only a lock another process holds is "already running"; any other failure is named.
        throw LockAccessException(error.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Cancellation

bool Program::IsCancelLine(std::string_view line) {
    const std::string_view trimmed = TextUtil::TrimView(line);
    if (trimmed.empty()) return false;
    return EqualsIgnoreAsciiCase(trimmed, "cancel") || EqualsIgnoreAsciiCase(trimmed, "ctrl+c") || trimmed == "\x03";
}

bool Program::ShouldWatchStdin() {
    const auto forced = posix::GetEnvironment("KAVEL_STDIN_CANCEL");
    if (forced && *forced == "1") return true;
    return !posix::IsTerminal(0);
}

// ---------------------------------------------------------------------------------------------
// Crash reports

void Program::HookLastResort() { std::set_terminate(LastResortTerminate); }

std::string Program::CrashFolder() { return CrashReport::CrashFolder(); }

std::string Program::WriteCrash(std::string_view origin, std::exception_ptr error) {
    return WriteCrashReport(CrashFolder(), origin, error, posix::UtcNowTicks());
}

std::string Program::WriteCrashReport(const std::string& folder, std::string_view origin, std::exception_ptr error,
                                      std::int64_t nowTicks) {
    return CrashReport::Write(folder, kCrashPrefix, "Kavel Crash (" + GetCliVersion() + ")", origin, error, nowTicks);
}

std::string Program::DescribeError(std::exception_ptr error) { return CrashReport::DescribeError(error); }

void Program::TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount,
                                   int maxAgeDays) noexcept {
    CrashReport::TryCleanupCrashFiles(folder, prefix, keepCount, maxAgeDays, posix::UtcNowTicks());
}

void Program::TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount, int maxAgeDays,
                                   std::int64_t nowTicks) noexcept {
    CrashReport::TryCleanupCrashFiles(folder, prefix, keepCount, maxAgeDays, nowTicks);
}

std::int64_t Program::SafeGetLastWriteTimeUtc(const std::string& path) noexcept {
    return CrashReport::SafeGetLastWriteTimeUtc(path);
}

// ---------------------------------------------------------------------------------------------
// Standard output

std::string Program::UnwrittenOutputLine(const std::string& cause, const std::string& completedChange) {
    std::string line = "Could not write standard output";
    line += cause.empty() ? "." : ": " + cause + ".";
    if (!completedChange.empty()) line += " " + completedChange;
    return line;
}

// ---------------------------------------------------------------------------------------------
// Activity record

std::string Program::ClassifyActivityResult(int exitCode) {
    if (exitCode == ExitCodes::kSuccess) return "success";
    if (exitCode == ExitCodes::kCanceled) return "canceled";
    if (exitCode == ExitCodes::kFatal) return "fatal";
    return "failed";
}

void Program::TryRecordActivity(const std::vector<std::string>& args, std::int64_t startTicksUtc,
                                std::int64_t endTicksUtc, int exitCode, const std::string& resultLabel,
                                const std::optional<std::string>& errorMessage) noexcept {
    try {
        const auto root = FindRepoRoot();
        if (!root) return;
        ActivityService().TryAppendBestEffort(*root, args, startTicksUtc, endTicksUtc, exitCode, resultLabel,
                                              errorMessage);
    } catch (...) {
        // Recording never changes the run's outcome.
    }
}

// ---------------------------------------------------------------------------------------------
// Time texts

std::string Program::FormatRoundTripUtc(std::int64_t ticks) { return CrashReport::FormatRoundTripUtc(ticks); }

std::string Program::FormatCrashStamp(std::int64_t ticks) { return CrashReport::FormatCrashStamp(ticks); }

} // namespace kavel::cli
