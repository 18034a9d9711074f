#pragma once
// The repository session of one run: the workspace locked (RepositoryLock), its layout checked,
// then its manifest's schema version and the restores a killed process left there, before the
// command reads, repairs or recovers anything.

#include <optional>
#include <string>
#include <string_view>

#include "cli/ICliCommand.h"
#include "cli/RepositoryLock.h"

namespace kavel::cli {

class RepositorySession {
public:
    // The session of the command commandName: for a command that needs the lock inside a workspace,
    // the lock taken (RepositoryLock::AcquireRepoFileLock), the layout checked (EnsureSafeLayout), then
    // the manifest's schema version (CheckManifestSchemaVersion) and the restores a killed process
    // left (FinishInterruptedRestores where the lock lets this run write, else
    // ReportUnfinishedRestores for a run that only reads). Returns the lock to hold while the command
    // runs (holding nothing outside a workspace), or nothing, after the error lines, when the command
    // must not run. Throws what AcquireRepoFileLock and EnsureSafeLayout throw.
    static std::optional<LockReleaser> Open(std::string_view commandName, RunAccess access, CliStreams& io);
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
};

} // namespace kavel::cli
