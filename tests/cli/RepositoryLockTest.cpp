/*
 * Checks how a workspace root is found from a path inside it and how the lock file in its .kavel
 * folder is taken, rewritten and given up. Each test builds its own folder tree in a temporary
 * directory and calls RepositoryLock directly, so no kavel process runs. Refusals arrive as
 * exceptions, while a missing .kavel folder yields a releaser that holds no lock.
 */
#include "cli/RepositoryLock.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel::cli {
namespace {

using test::TempDir;

TEST(RepositoryLockTest, FindsTheEnclosingWorkspace) {
    TempDir dir;
    posix::MakeDirectories(dir / "ws/.kavel");
    posix::MakeDirectories(dir / "ws/a/b");
    posix::MakeDirectories(dir / "other");
    EXPECT_EQ(RepositoryLock::FindRepoRootFrom(dir / "ws/a/b"), dir / "ws");
    EXPECT_EQ(RepositoryLock::FindRepoRootFrom(dir / "ws"), dir / "ws");
    // A ".kavel" file is no workspace.
    test::WriteFile(dir / "other/.kavel", "x");
    const auto found = RepositoryLock::FindRepoRootFrom(dir / "other");
    // The search may climb above the temporary directory and meet a workspace there, so only a hit
    // inside it fails.
    EXPECT_TRUE(!found || found->find(dir.Path()) == std::string::npos);
}

TEST(RepositoryLockTest, LockIsExclusiveAndRewritten) {
    TempDir dir;
    posix::MakeDirectories(dir / ".kavel");
    // Longer than the new lines, so a rewrite without truncation would leave a tail that the full
    // match below rejects.
    test::WriteFile(dir / ".kavel/.lock", "old content that is longer than the new lock lines ........");
    {
        LockReleaser first = RepositoryLock::AcquireRepoFileLock(dir.Path());
        EXPECT_TRUE(first.HoldsLock());
        const std::string content = test::ReadFile(dir / ".kavel/.lock");
        EXPECT_TRUE(std::regex_match(content, std::regex("\xEF\xBB\xBFpid=[0-9]+\r\nhost=[^\r\n]*\r\nstarted_utc=[0-9]{4}-[0-9]{2}-"
                                                         "[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{7}Z\r\n")))
            << content;
        try {
            // Same process, so a lock owned per process, as with plain fcntl, would wrongly be
            // granted here.
            RepositoryLock::AcquireRepoFileLock(dir.Path());
            FAIL() << "the second lock must fail";
        } catch (const RepoLockException& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Another Kavel process is already running for this repository.\nLock: " + dir.Path() +
                          "/.kavel/.lock");
        }
        first.Release();
        // A repeated release must be harmless; first is still in scope, so the next acquire
        // depends on Release, not the destructor.
        first.Release();
        EXPECT_TRUE(RepositoryLock::AcquireRepoFileLock(dir.Path()).HoldsLock());
    }
    // The .kavel folder vanished: the run goes on unlocked.
    TempDir empty;
    EXPECT_FALSE(RepositoryLock::AcquireRepoFileLock(empty.Path()).HoldsLock());
}

TEST(RepositoryLockTest, LockRefusesLinks) {
    TempDir dir;
    test::WriteFile(dir / "outside.txt", "keep me");
    posix::MakeDirectories(dir / "ws/.kavel");
    // The target exists, so an open that followed the link would succeed and overwrite it.
    posix::CreateSymlink(dir / "outside.txt", dir / "ws/.kavel/.lock");
    EXPECT_THROW(RepositoryLock::AcquireRepoFileLock(dir / "ws"), UnsafeLockPathException);

    posix::MakeDirectories(dir / "real");
    posix::MakeDirectories(dir / "ws2");
    posix::CreateSymlink(dir / "real", dir / "ws2/.kavel");
    EXPECT_THROW(RepositoryLock::AcquireRepoFileLock(dir / "ws2"), UnsafeLockPathException);
    EXPECT_EQ(test::ReadFile(dir / "outside.txt"), "keep me");
    EXPECT_FALSE(test::Exists(dir / "real/.lock"));
}

} // namespace
} // namespace kavel::cli
