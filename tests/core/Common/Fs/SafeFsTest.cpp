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

// Anchored at a folder, a removal follows no link between the anchor and the tree (where
// DeleteTreeNoFollowSymlink follows what its caller named): a link on the way removes nothing, and
// a path that does not lie below the anchor is left alone.
TEST_F(SafeFsTest, BelowAnAnchorNoLinkOnTheWayIsFollowed) {
    const struct {
        const char* what;
        std::string path;
        bool removed;
    } cases[] = {
        {"a tree below the anchor", P("ws/.kavel/tmp/tree"), true},
        {"a file below the anchor", P("ws/.kavel/tmp/tree/f"), true},
        {"through a link on the way", P("ws/.kavel/linked/tree"), false},
        {"the anchor itself", P("ws"), false},
        {"beside the anchor", P("wsx/tree"), false},
        {"above the anchor", P("ws/.kavel/tmp/../../../outside"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::RemoveTree(P("ws"));
        test::RemoveTree(P("outside"));
        test::WriteFile(P("ws/.kavel/tmp/tree/f"), "f");
        test::WriteFile(P("wsx/tree/f"), "f");
        test::WriteFile(P("outside/tree/f"), "kept");
        posix::CreateSymlink(P("outside"), P("ws/.kavel/linked"));
        SafeFs::DeleteTreeBelow(P("ws"), c.path);
        EXPECT_EQ(!posix::Lstat(c.path).has_value(), c.removed);
        EXPECT_EQ(test::ReadFile(P("outside/tree/f")), "kept");
        EXPECT_TRUE(posix::Lstat(P("ws")).has_value());
        EXPECT_TRUE(posix::Lstat(P("wsx/tree/f")).has_value());
        EXPECT_FALSE(SafeFs::RemoveEmptyFolderBelow(P("ws"), P("ws/.kavel/linked/tree")));
        EXPECT_FALSE(SafeFs::RemoveEmptyFolderBelow(P("ws"), P("ws/.kavel")));  // not empty
    }
    posix::MakeDirectories(P("ws/.kavel/tmp/empty"));
    EXPECT_TRUE(SafeFs::RemoveEmptyFolderBelow(P("ws"), P("ws/.kavel/tmp/empty")));
    EXPECT_FALSE(posix::Lstat(P("ws/.kavel/tmp/empty")).has_value());
    EXPECT_TRUE(SafeFs::RemoveEmptyFolderBelow(P("ws"), P("ws/.kavel/tmp/empty")));  // not there
}

// Below an open folder: an entry goes with everything in it, a link as a link; an emptied folder
// stays itself.
TEST_F(SafeFsTest, BelowAnOpenFolderEntriesGoThroughItsDescriptor) {
    test::WriteFile(P("outside/keep.txt"), "keep");
    test::WriteFile(P("top/tree/a/b.txt"), "b");
    test::WriteFile(P("top/file"), "f");
    posix::CreateSymlink(P("outside"), P("top/link"));
    posix::CreateSymlink(P("outside"), P("top/tree/a/link"));
    const posix::UniqueFd top = posix::OpenDirectory(P("top"));
    for (const char* name : {"tree", "file", "link", "missing"}) SafeFs::DeleteTreeAt(top.Get(), name);
    EXPECT_TRUE(posix::ListDirectory(P("top")).empty());
    EXPECT_EQ(test::ReadFile(P("outside/keep.txt")), "keep");

    test::WriteFile(P("top/tree/a/b.txt"), "b");
    posix::CreateSymlink(P("outside"), P("top/link"));
    SafeFs::EmptyFolderAt(top.Get());
    EXPECT_TRUE(posix::ListDirectory(P("top")).empty());
    EXPECT_EQ(test::ReadFile(P("outside/keep.txt")), "keep");
    EXPECT_TRUE(SafeFs::RemoveEmptyFolderAt(top.Get(), "missing"));
    posix::MakeDirectories(P("top/full/x"));
    EXPECT_FALSE(SafeFs::RemoveEmptyFolderAt(top.Get(), "full"));
}

// A folder kept by its identity stays wherever it was moved in the tree, with what it holds and the
// folders above it; everything else goes.
TEST_F(SafeFsTest, AKeptFolderStaysWhereverItStandsInTheTree) {
    test::WriteFile(P("top/aside/deeper/kept/spill.txt"), "s");
    test::WriteFile(P("top/aside/other.txt"), "o");
    test::WriteFile(P("top/gone/x.txt"), "x");
    const auto status = posix::Lstat(P("top/aside/deeper/kept"));
    ASSERT_TRUE(status.has_value());
    const SafeFs::FolderId kept{status->device, status->inode};
    const posix::UniqueFd top = posix::OpenDirectory(P("top"));
    for (const char* name : {"aside", "gone"}) SafeFs::DeleteTreeAtKeeping(top.Get(), name, kept);
    EXPECT_EQ(test::ReadFile(P("top/aside/deeper/kept/spill.txt")), "s");
    EXPECT_FALSE(posix::Lstat(P("top/aside/other.txt")).has_value());
    EXPECT_FALSE(posix::Lstat(P("top/gone")).has_value());
    const posix::UniqueFd deeper = posix::OpenDirectory(P("top/aside/deeper"));
    SafeFs::DeleteTreeAtKeeping(deeper.Get(), "kept", kept);  // the kept folder itself
    EXPECT_EQ(test::ReadFile(P("top/aside/deeper/kept/spill.txt")), "s");
    SafeFs::DeleteTreeAtKeeping(top.Get(), "aside", std::nullopt);
    EXPECT_TRUE(posix::ListDirectory(P("top")).empty());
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
