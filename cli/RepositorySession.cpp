/*
 * Readies the workspace before a command runs: Program::MainCore calls Open once and runs the
 * command only if a releaser comes back. The order matters: the lock comes first, then the folder
 * layout, the manifest schema and the restore recovery, so nothing is rolled back in a workspace
 * whose layout or schema was refused. A refusal leaves either as an empty optional, its reason
 * already written to io.err, or as an exception that Program::Main maps to an exit code.
 */
#include "cli/RepositorySession.h"

#include "cli/CommandConventions.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Fs/LayoutFolderGuard.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Restore/RestoreRollback.h"

namespace kavel::cli {

// An empty optional stops the run, while a releaser that holds nothing lets it go on unlocked, as
// when the command needs no lock or no workspace was found. An early return destroys the local
// releaser and so drops the lock.
std::optional<LockReleaser> RepositorySession::Open(std::string_view commandName, RunAccess access, CliStreams& io) {
    // The workspace, found once: locked, its layout checked, and then its manifest's version and its
    // unfinished restores, before the command reads, repairs or recovers anything.
    const auto root = RepositoryLock::CommandNeedsLock(commandName) ? RepositoryLock::FindRepoRoot() : std::nullopt;
    LockReleaser lock;
    if (root) {
        lock = RepositoryLock::AcquireRepoFileLock(*root, access);
        EnsureSafeLayout(*root);
        if (!CheckManifestSchemaVersion(*root, io)) return std::nullopt;
        // CanWrite tells how the lock file was opened, not what the command asked for: a command
        // that only reads also rolls restores back when it got a writable lock.
        if (lock.CanWrite()) {
            if (!FinishInterruptedRestores(*root, access, io)) return std::nullopt;
        } else if (access == RunAccess::OnlyReads) {
            ReportUnfinishedRestores(*root, io);
        }
    }
    return lock;
}

// ---------------------------------------------------------------------------------------------
// Restore recovery

bool RepositorySession::FinishInterruptedRestores(const std::string& root, RunAccess access, CliStreams& io) {
    // Declared outside the try so that warnings gathered before a throw are still written by the
    // catch.
    posix::MoveWarnings moveWarnings;
    try {
        auto outcome = RestoreRecovery::FinishInterrupted(root, posix::ProcessorCount(), &moveWarnings);
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        if (outcome && outcome->Runs > 0) {
            CommandConventions::WriteMessageLine(io.err, RestoreRecovery::FormatNotice(*outcome));
            io.err.flush();
        }
        // The working folder may be half restored: a command that would change it waits until the
        // user has looked; one that only reads goes on.
        if (outcome && !outcome->Damaged.empty()) {
            for (const auto& message : outcome->Damaged) {
                if (access == RunAccess::Writes) {
                    CommandConventions::WriteError(io.err, message);
                } else {
                    CommandConventions::WriteMessageLine(io.err, message);
                }
            }
            io.err.flush();
            // With one damaged entry, a run that writes gets false here and MainCore returns
            // kFailure; a run that only reads gets true and continues.
            return access == RunAccess::OnlyReads;
        }
        return true;
    } catch (const std::exception& error) {
        CommandConventions::WriteMoveWarnings(io.err, moveWarnings);
        CommandConventions::WriteError(io.err, "An interrupted restore could not be rolled back: " +
                                                   ResourceFailure::Describe(error, "rolling it back"));
        CommandConventions::WriteErrorContinuation(
            io.err, "What it moved aside stays in .kavel/tmp/restore-stash; the next command tries again.");
        io.err.flush();
        return false;
    }
}

void RepositorySession::ReportUnfinishedRestores(const std::string& root, CliStreams& io) noexcept {
    try {
        const auto survey = RestoreRecovery::SurveyUnfinished(root);
        for (const auto& message : survey.Damaged) CommandConventions::WriteMessageLine(io.err, message);
        if (survey.Unfinished > 0) {
            io.err << "An unfinished restore cannot be rolled back here, since the workspace cannot be written; "
                      "the next command that can write it rolls it back.\n";
        }
        io.err.flush();
    } catch (...) {
        // Only a notice: the command reads on.
    }
}

// ---------------------------------------------------------------------------------------------
// Schema check

bool RepositorySession::CheckManifestSchemaVersion(const std::string& root, CliStreams& io) {
    std::optional<std::string> refusal;
    try {
        refusal = ManifestDb::FindOtherSchemaVersion(KavelPaths::GetManifestDbPath(root));
    } catch (const std::exception&) {
        // A check that throws is no refusal: only a version actually found to differ stops the
        // run.
        return true;
    }
    if (!refusal) return true;
    io.err << "Error:\n";
    CommandConventions::WriteMessageLine(io.err, *refusal);
    io.err.flush();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Layout

void RepositorySession::EnsureSafeLayout(const std::string& root) {
    try {
        LayoutFolderGuard::EnsureSafe(root);
    } catch (const IoError& error) {
        // The refusal is recognised by its wording alone, as in AcquireRepoFileLock: if that
        // phrase changed in the message, the error would be swallowed here and the run would go
        // on.
        if (std::string_view(error.what()).find("blocked for safety") != std::string_view::npos) {
            throw UnsafeLockPathException(error.what());
        }
        // Any other failure to look is met, and reported, by the command itself.
    }
}

} // namespace kavel::cli
