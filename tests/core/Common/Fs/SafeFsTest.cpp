#include "core/Common/Fs/SafeFs.h"

#include <gtest/gtest.h>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UnprivilegedRerun.h"

namespace kavel {
namespace {

class SafeFsTest : public ::testing::Test {
protected:
    std::string P(const std::string& relative) const { return m_dir / relative; }
    test::TempDir m_dir;
};

TEST_F(SafeFsTest, RemovesLinksAsLinksAndNeverTheirTargets) {
    test::WriteFile(P("outside/keep.txt"), "keep");
    test::WriteFile(P("outside/sub/deep.txt"), "deep");
    test::WriteFile(P("tree/a/b/c.txt"), "c");
    test::WriteFile(P("tree/.hidden"), "h");
    posix::CreateFifo(P("tree/a/pipe"));
    posix::CreateSymlink(P("outside"), P("tree/dirlink"));
    posix::CreateSymlink(P("outside/keep.txt"), P("tree/a/filelink"));
    posix::CreateSymlink("missing", P("tree/dangling"));

    SafeFs::DeleteTreeNoFollowSymlink(P("tree"));
    EXPECT_FALSE(posix::Lstat(P("tree")).has_value());
    EXPECT_EQ(test::ReadFile(P("outside/keep.txt")), "keep");
    EXPECT_EQ(test::ReadFile(P("outside/sub/deep.txt")), "deep");

    // A path that is itself a folder link: only the link goes.
    posix::CreateSymlink(P("outside"), P("link"));
    SafeFs::DeleteTreeNoFollowSymlink(P("link"));
    EXPECT_FALSE(posix::Lstat(P("link")).has_value());
    EXPECT_EQ(test::ReadFile(P("outside/keep.txt")), "keep");

    // A single file, a missing path and a blank path.
    SafeFs::DeleteTreeNoFollowSymlink(P("outside/sub/deep.txt"));
    EXPECT_FALSE(posix::Lstat(P("outside/sub/deep.txt")).has_value());
    SafeFs::DeleteTreeNoFollowSymlink(P("missing"));
    SafeFs::DeleteTreeNoFollowSymlink("   ");
    SafeFs::DeleteTreeNoFollowSymlink("");
}

TEST_F(SafeFsTest, WhatCannotGoStaysWithItsParents) {
    KAVEL_RERUN_UNPRIVILEGED_IF_NEEDED();
    test::WriteFile(P("tree/locked/inner.txt"), "x");
    test::WriteFile(P("tree/other/y.txt"), "y");
    test::WriteFile(P("tree/z.txt"), "z");
    posix::ChangeMode(P("tree/locked"), 0555);  // entries inside cannot be removed
    SafeFs::DeleteTreeNoFollowSymlink(P("tree"));
    posix::ChangeMode(P("tree/locked"), 0755);
    EXPECT_TRUE(posix::Lstat(P("tree/locked/inner.txt")).has_value());
    EXPECT_FALSE(posix::Lstat(P("tree/other")).has_value());
    EXPECT_FALSE(posix::Lstat(P("tree/z.txt")).has_value());
}

TEST_F(SafeFsTest, TryDeleteFile) {
    test::WriteFile(P("f"), "x");
    posix::MakeDirectories(P("d"));
    SafeFs::TryDeleteFile(P("f"));
    SafeFs::TryDeleteFile(P("d"));
    SafeFs::TryDeleteFile(P("missing"));
    EXPECT_FALSE(posix::Lstat(P("f")).has_value());
    EXPECT_TRUE(posix::Lstat(P("d")).has_value());
}

} // namespace
} // namespace kavel
