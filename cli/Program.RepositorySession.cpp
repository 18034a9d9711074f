// The host's repository session: finding the workspace, its lock, the check of its layout and of
// its manifest's schema version, and the completion of restores a killed process left there.

#include "cli/Program.h"

#include "cli/CommandConventions.h"
#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/LayoutFolderGuard.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/ResourceFailure.h"
#include "core/Common/WriteRefusal.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Restore/RestoreRollback.h"

namespace kavel::cli {

std::optional<Program::LockReleaser> Program::OpenRepositorySession(std::string_view commandName, RunAccess access,
                                                                     CliStreams& io) {
    // The workspace, found once: locked, its layout checked, and then its manifest's version and its
    // unfinished restores, before the command reads, repairs or recovers anything.
    const auto root = CommandNeedsLock(commandName) ? FindRepoRoot() : std::nullopt;
    LockReleaser lock;
    if (root) {
        lock = AcquireRepoFileLock(*root, access);
        EnsureSafeLayout(*root);
        if (!CheckManifestSchemaVersion(*root, io)) return std::nullopt;
        if (lock.CanWrite()) {
            if (!FinishInterruptedRestores(*root, access, io)) return std::nullopt;
        } else if (access == RunAccess::OnlyReads) {
            ReportUnfinishedRestores(*root, io);
        }
    }
    return lock;
}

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

// ---------------------------------------------------------------------------------------------
// Restore recovery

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
        CommandConventions::WriteError(io.err, "An interrupted restore could not be rolled back: " +
                                                   ResourceFailure::Describe(error, "rolling it back"));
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

// ---------------------------------------------------------------------------------------------
// Schema check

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

// ---------------------------------------------------------------------------------------------
// Lock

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
        throw LockAccessException(ResourceFailure::Describe(error, "taking the repository lock"));
    }
}

} // namespace kavel::cli
