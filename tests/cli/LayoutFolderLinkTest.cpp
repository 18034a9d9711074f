// A workspace whose metadata folders were replaced by links to folders elsewhere: no command
// writes or moves anything through such a link; each refuses with "blocked for safety" (exit 5)
// before it starts.

#include <gtest/gtest.h>

#include "core/Common/Posix/Posix.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

TEST(LayoutFolderLinkTest, LinkedLayoutFolderBlocksEveryCommandBeforeItWrites) {
    const std::vector<std::string> folders = {
        ".kavel/tmp",          ".kavel/tmp/restore-stash",   ".kavel/store/cas", ".kavel/store/manifests",
        ".kavel/snapshots/main", ".kavel/store/repair/shards", ".kavel/activity",
    };
    const std::vector<std::vector<std::string>> commands = {
        {"save"}, {"restore", "@0"}, {"extract", "--output", "out", "@0"}, {"history"}, {"activity", "status"},
    };
    TempDir model;
    ASSERT_EQ(RunKavel({"init"}, {.cwd = model.Path()}).exitCode, 0);
    WriteFile(model / "a.txt", "saved");
    posix::MakeDirectories(model / ".kavel/tmp/restore-stash");
    ASSERT_EQ(RunKavel({"save"}, {.cwd = model.Path()}).exitCode, 0);
    WriteFile(model / "a.txt", "changed");
    WriteFile(model / "b.txt", "new");

    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        TempDir ws;
        TempDir outside;
        const RunOptions options{.cwd = ws.Path()};
        ASSERT_EQ(RunShell("cp -a " + Quote(model.Path()) + "/. " + Quote(ws.Path())).exitCode, 0);
        // The real folder goes aside; a link to an empty outside folder takes its place.
        posix::MakeDirectories(outside / "target");
        if (Exists(ws / folder)) {
            ASSERT_EQ(RunShell("mv " + Quote(ws / folder) + " " + Quote(outside / "aside")).exitCode, 0);
        }
        posix::CreateSymlink(outside / "target", ws / folder);

        for (const auto& args : commands) {
            if (args[0] == "activity" && folder != ".kavel/activity") continue;
            const RunResult result = RunKavel(args, options);
            EXPECT_EQ(result.exitCode, 5) << args[0] << ": " << result.err;
            EXPECT_EQ(result.err, "Error: The path '" + ws / folder +
                                      "' is a symbolic link or not the expected kind of entry; it is blocked for safety.\n")
                << args[0];
            EXPECT_TRUE(posix::ListDirectory(outside / "target").empty()) << args[0];
            EXPECT_EQ(ReadFile(ws / "a.txt"), "changed") << args[0];
            EXPECT_EQ(ReadFile(ws / "b.txt"), "new") << args[0];
            EXPECT_FALSE(Exists(ws / "out")) << args[0];
        }
    }
}

} // namespace
} // namespace kavel::test
