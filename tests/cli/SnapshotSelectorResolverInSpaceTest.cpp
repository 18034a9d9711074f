// Selector resolution inside one space of a workspace, over snapshot folder names (no manifest.db).
#include <gtest/gtest.h>

#include "cli/SnapshotSelectorResolver.h"
#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel::cli {
namespace {

TEST(SnapshotSelectorResolverInSpaceTest, ResolvesOverFolderNamesNewestFirst) {
    test::TempDir root;
    for (int i = 0; i < 12; ++i) posix::MakeDirectories(root / (".kavel/snapshots/main/s" + std::to_string(10 + i)));
    posix::MakeDirectories(root / ".kavel/snapshots/main/t1");
    posix::MakeDirectories(root / ".kavel/snapshots/empty");
    const std::string r = root.Path();

    EXPECT_EQ(SnapshotSelectorResolver::ResolveInSpace(r, "main", " '@0' "), "t1");
    EXPECT_EQ(SnapshotSelectorResolver::ResolveInSpace(r, "main", "@+2"), "s20");
    EXPECT_EQ(SnapshotSelectorResolver::ResolveInSpace(r, "main", "S15"), "s15");

    struct Case {
        const char* space;
        const char* selector;
        std::string message;
    };
    const Case cases[] = {
        {"main", "s", "Snapshot selector 's' is ambiguous. Matches: s21, s20, s19, s18, s17, ..."},
        {"main", "s2", "Snapshot selector 's2' is ambiguous. Matches: s21, s20"},
        {"main", "@13", "Snapshot index 13 is out of range. Only 13 snapshot(s) exist."},
        {"main", "@-1", "Invalid snapshot selector '@-1'. Expected @N (N >= 0)."},
        {"main", "@", "Invalid snapshot selector '@'. Expected @N (N >= 0)."},
        {"main", "x", "No snapshot id matches selector 'x'."},
        {"empty", "@0", "No snapshots found in space 'empty'."},
        {"gone", "@0", "No snapshots directory for space 'gone'. Expected at: " + (root / ".kavel/snapshots/gone")},
    };
    for (const auto& c : cases) {
        try {
            SnapshotSelectorResolver::ResolveInSpace(r, c.space, c.selector);
            ADD_FAILURE() << c.selector;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    EXPECT_THROW(SnapshotSelectorResolver::ResolveInSpace(r, "..", "@0"), ArgumentError);
}

} // namespace
} // namespace kavel::cli
