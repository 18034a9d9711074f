#pragma once
// The kavel host: one run of the program. It builds the command table, answers the help forms,
// resolves the command word, takes the repository lock, runs the command, maps what escapes it
// to an exit code, writes crash reports and records the run in the workspace's activity log.
// Its parts are defined by seam: the command table and the run in Program.cpp, the repository
// session in Program.RepositorySession.cpp, the cancel watcher's rules in RunWatcher.cpp, the crash
// forwarders in Program.CrashReports.cpp and the activity record in Program.Activity.cpp.

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Common/Cancellation.h"
#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite.h"

namespace kavel::cli {

// Runs kavel with the process's arguments (argv[0] the program); returns the exit code. Never
// throws: a run that runs out of memory ends with its line and exit code 1.
int RunProgram(int argc, char** argv) noexcept;

using CommandList = std::vector<std::unique_ptr<ICliCommand>>;

class Program {
public:
    // Raised when another process holds the repository lock. Its message is two lines.
    class RepoLockException : public KavelError {
    public:
        using KavelError::KavelError;
    };

    // Raised when the lock file or its folder is a symbolic link (or not the expected kind of entry): the host
    // refuses to write through it.
    class UnsafeLockPathException : public KavelError {
    public:
        using KavelError::KavelError;
    };

    // Raised when the lock file cannot be opened as the command needs it: the workspace is on a
    // read-only file system, this user may not write (or, for a command that only reads, read) the
    // lock file, or another failure of the file system. Its message is one line naming the cause
    // and the path.
    class LockAccessException : public KavelError {
    public:
        using KavelError::KavelError;
    };

    // What a run does to the workspace (ICliCommand::OnlyReads), and so how it may open the lock file.
    enum class RunAccess { Writes, OnlyReads };

    // Releases the repository lock (if any) when destroyed or on Release(). While it holds the lock,
    // no other kavel process writes the workspace's store and temporary folders (SqliteWritersExcluded).
    class LockReleaser {
    public:
        LockReleaser() = default;
        // granted: Writes when the lock file was opened for writing (the workspace can be written),
        // OnlyReads when it was opened for reading.
        LockReleaser(posix::UniqueFd fd, RunAccess granted, const std::string& root);
        bool HoldsLock() const noexcept { return m_fd.IsValid(); }
        bool CanWrite() const noexcept { return HoldsLock() && m_granted == RunAccess::Writes; }
        // Closes the lock file; a second call does nothing.
        void Release() noexcept;

    private:
        posix::UniqueFd m_fd;
        RunAccess m_granted = RunAccess::OnlyReads;
        std::unique_ptr<SqliteWritersExcluded> m_excluded;
    };

    // The entry point: the whole run, activity record included. Returns the process exit code.
    static int Main(const std::vector<std::string>& args);
    // Help handling, command resolution, lock and the command's run.
    static int MainCore(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);

    // The command list in registration order.
    static CommandList CreateCommands();
    // The first command whose name or alias equals word (ordinal, ignoring case), or nullptr.
    static ICliCommand* ResolveCommand(const CommandList& commands, std::string_view word);
    // "-h", "--help" or "help" exactly.
    static bool IsHelp(std::string_view word);
    static void PrintGlobalUsage(const CommandList& commands, std::ostream& out);
    static void PrintCommandHelp(const ICliCommand& command, std::ostream& out);
    // The product version ("unknown" when the build embeds none).
    static std::string GetCliVersion();

    // False when the current folder was removed (by another process) after this one entered it.
    // Any other failure to name it is left to the command.
    static bool CurrentFolderExists();

    // ---- repository session ----
    // The session of the command commandName: for a command that needs the lock inside a workspace,
    // the lock taken (AcquireRepoFileLock), the layout checked (EnsureSafeLayout), then the
    // manifest's schema version (CheckManifestSchemaVersion) and the restores a killed process left
    // (FinishInterruptedRestores where the lock lets this run write, else ReportUnfinishedRestores
    // for a run that only reads). Returns the lock to hold while the command runs (holding nothing
    // outside a workspace), or nothing, after the error lines, when the command must not run.
    // Throws what AcquireRepoFileLock and EnsureSafeLayout throw.
    static std::optional<LockReleaser> OpenRepositorySession(std::string_view commandName, RunAccess access,
                                                             CliStreams& io);
    // Whether the host takes the repository lock before running the command word.
    static bool CommandNeedsLock(std::string_view commandName);
    // The first folder upwards from the current folder that holds ".kavel", or nothing.
    static std::optional<std::string> FindRepoRoot();
    // The same search from a given folder.
    static std::optional<std::string> FindRepoRootFrom(const std::string& folder);
    // Completes the restores a killed process left in the workspace at root (one line on standard
    // error when something was rolled back, and one for each damaged journal, which stays as it
    // is). False, after an error message, when a rollback cannot complete, or when a journal is
    // damaged and the command does not only read (access): it must not run on a working folder that
    // may be half restored.
    static bool FinishInterruptedRestores(const std::string& root, RunAccess access, CliStreams& io);
    // For a run that only reads where the workspace at root cannot be written: one line on standard
    // error when a killed restore waits there to be rolled back, which this run cannot do, and one
    // for each damaged journal. Never throws.
    static void ReportUnfinishedRestores(const std::string& root, CliStreams& io) noexcept;
    // False, after the error lines, when the manifest.db of the workspace at root is of another
    // schema version (ManifestDb::FindOtherSchemaVersion): no command reads or writes such a
    // database. A database that cannot be read at all passes: the command meets it and reports it.
    static bool CheckManifestSchemaVersion(const std::string& root, CliStreams& io);
    // Throws UnsafeLockPathException when a fixed folder of root's layout is a link (LayoutFolderGuard).
    static void EnsureSafeLayout(const std::string& root);
    // Takes the lock of the workspace at root, writing the lock lines after locking (a releaser
    // holding nothing where root has no .kavel folder). A run that only reads falls back to a lock
    // file it may only read where it may not write one (a read-only file system, no permission), and
    // to no lock where none exists and none can be made. Throws RepoLockException when another
    // process holds it, LockAccessException when the lock file cannot be opened as the command needs
    // it, and UnsafeLockPathException for a linked lock path.
    static LockReleaser AcquireRepoFileLock(const std::string& root, RunAccess access = RunAccess::Writes);

    // ---- cancellation ----
    // A trimmed "cancel" or "ctrl+c" (ASCII case ignored), or the single ETX character.
    static bool IsCancelLine(std::string_view line);
    // Whether the standard-input cancel watcher runs: KAVEL_STDIN_CANCEL is "1" or standard input
    // is not a terminal.
    static bool ShouldWatchStdin();

    // ---- crash reports ----
    // Installs the last-resort handler (an escaping exception writes a crash report).
    static void HookLastResort();
    // Writes a crash report for error into the user's crash folder; returns its full path.
    // Its own failures reach the caller.
    static std::string WriteCrash(std::string_view origin, std::exception_ptr error);
    // The same into folder, at the time nowTicks (.NET ticks, UTC).
    static std::string WriteCrashReport(const std::string& folder, std::string_view origin, std::exception_ptr error,
                                        std::int64_t nowTicks);
    // The crash folder: posix::UserDataDirectory() + "/crash".
    static std::string CrashFolder();
    // Deletes reports "<prefix>*.txt" older than maxAgeDays, then all but the newest keepCount. Never fails.
    static void TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount,
                                     int maxAgeDays) noexcept;
    static void TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount, int maxAgeDays,
                                     std::int64_t nowTicks) noexcept;
    // The last-write time as .NET ticks, or 0 when it cannot be read.
    static std::int64_t SafeGetLastWriteTimeUtc(const std::string& path) noexcept;
    // The kind, message and inner errors of error, one per line.
    static std::string DescribeError(std::exception_ptr error);

    // ---- standard output ----
    // The line of a run whose standard output could not be written: "Could not write standard
    // output: " and the cause (the system's words, none when unknown), then what the command had
    // already completed.
    static std::string UnwrittenOutputLine(const std::string& cause, const std::string& completedChange);

    // ---- activity record ----
    // "success" (0), "canceled" (130), "fatal" (99), else "failed".
    static std::string ClassifyActivityResult(int exitCode);
    // Hands the run to the activity log of the enclosing workspace, if any. Never throws.
    static void TryRecordActivity(const std::vector<std::string>& args, std::int64_t startTicksUtc,
                                  std::int64_t endTicksUtc, int exitCode, const std::string& resultLabel,
                                  const std::optional<std::string>& errorMessage) noexcept;

    // ---- time texts ----
    // "yyyy-MM-ddTHH:mm:ss.fffffffZ" of .NET ticks.
    static std::string FormatRoundTripUtc(std::int64_t ticks);
    // "yyyyMMdd-HHmmss-fff" of .NET ticks.
    static std::string FormatCrashStamp(std::int64_t ticks);
};

} // namespace kavel::cli
