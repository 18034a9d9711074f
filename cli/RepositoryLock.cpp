#include "cli/RepositoryLock.h"

#include "cli/CommandConventions.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Fs/CrashReport.h"
#include "core/Common/Fs/WriteRefusal.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel::cli {

bool RepositoryLock::CommandNeedsLock(std::string_view commandName) {
    return !(commandName == "init" || commandName == "version" || commandName == "activity");
}

std::optional<std::string> RepositoryLock::FindRepoRoot() {
    try {
        return FindRepoRootFrom(posix::CurrentDirectory());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> RepositoryLock::FindRepoRootFrom(const std::string& folder) {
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

LockReleaser::LockReleaser(posix::UniqueFd fd, RunAccess granted, const std::string& root)
    : m_fd(std::move(fd)), m_granted(granted),
      m_excluded(std::make_unique<SqliteWritersExcluded>(
          std::vector<std::string>{KavelPaths::GetStoreRoot(root), KavelPaths::GetTempRoot(root)})) {}

void LockReleaser::Release() noexcept {
    m_excluded.reset();
    m_fd.Reset();
}

LockReleaser RepositoryLock::AcquireRepoFileLock(const std::string& root, RunAccess access) {
    const std::string kavelRoot = (root == "/" ? std::string() : root) + "/.kavel";
    const std::string lockPath = kavelRoot + "/.lock";
    // Two lines, written as they are: the path, the one name in them, is quoted on its own.
    const std::string heldMessage =
        "Another Kavel process is already running for this repository.\nLock: " + TerminalText::Quote(lockPath);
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
                throw LockAccessException("No permission to read " + TerminalText::Cite(lockPath) + ".");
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
            content += "started_utc=" + CrashReport::FormatRoundTripUtc(now) + "\r\n";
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
