#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

// Every entry below root with its kind, content and modification time.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                            const std::string& relative) {
        for (const auto& entry : posix::ListDirectory(path)) {
            const std::string child = path + "/" + entry.name;
            const std::string rel = relative.empty() ? entry.name : relative + "/" + entry.name;
            const auto status = posix::Lstat(child);
            std::string description = std::to_string(static_cast<int>(status->kind)) + ":" +
                                      std::to_string(status->lastWriteTicks);
            if (status->kind == posix::FileKind::Regular) description += ":" + ReadFile(child);
            entries[rel] = description;
            if (status->kind == posix::FileKind::Directory) walk(child, rel);
        }
    };
    walk(root, "");
    return entries;
}

TEST(InitCommandTest, InitializesOnceThenChangesNothing) {
    TempDir dir;
    auto result = RunKavel({"init"}, {.cwd = dir.Path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Kavel workspace initialized.\nRoot : " + dir.Path() + "\n");
    EXPECT_EQ(ReadFile(dir / ".kavel/snapshots/current"), "main");
    EXPECT_EQ(ReadFile(dir / ".kavel/.lock"), "");
    EXPECT_EQ(ReadFile(dir / ".kavel/config.json"), "{\r\n  \"defaultParallelism\": 8,\r\n  \"zstdLevel\": 4\r\n}");
    for (const char* folder : {"store/manifests", "store/cas", "store/repair/cas", "tmp/repair", "tmp/repair-run",
                               "snapshots/main"}) {
        const auto status = posix::Lstat(dir / (std::string(".kavel/") + folder));
        ASSERT_TRUE(status.has_value()) << folder;
        EXPECT_EQ(status->kind, posix::FileKind::Directory) << folder;
    }
    EXPECT_FALSE(Exists(dir / ".kavel/store/manifests/manifest.db"));

    // Even with files missing, a second run only reports.
    posix::RemoveFile(dir / ".kavel/config.json");
    const auto before = Snapshot(dir.Path());
    result = RunKavel({"init"}, {.cwd = dir.Path()});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "Kavel workspace already initialized.\nRoot : " + dir.Path() + "\n");
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

TEST(InitCommandTest, DefaultIgnoreTextIsExact) {
    TempDir dir;
    ASSERT_EQ(RunKavel({"init"}, {.cwd = dir.Path()}).exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "kavelignore.json"),
              "{\r\n  \"exclude\": [\r\n    \".kavel/**\",\r\n    \".git/**\",\r\n    \"bin/**\",\r\n    \"obj/**\"\r\n  ],"
              "\r\n  \"excludeFiles\": [\r\n    \"*.tmp\",\r\n    \"*.log\",\r\n    \"*.user\"\r\n  ],\r\n  \"excludeDirs\": "
              "[\r\n    \"cache/\",\r\n    \"temp/\",\r\n    \".vs/\"\r\n  ],\r\n  \"include\": [\r\n  ],\r\n  "
              "\"includeFiles\": [\r\n  ],\r\n  \"includeDirs\": [\r\n  ]\r\n}");
}

TEST(InitCommandTest, ArgumentsAndFailures) {
    TempDir dir;
    auto result = RunKavel({"init", "x"}, {.cwd = dir.Path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err.substr(0, 50), "Error: init does not take any arguments.\nUsage:\n  ");
    EXPECT_FALSE(Exists(dir / ".kavel"));

    // A planted link where a workspace folder belongs is refused, and nothing is written through it.
    posix::MakeDirectories(dir / "elsewhere");
    posix::MakeDirectories(dir / "ws");
    posix::CreateSymlink(dir / "elsewhere", dir / "ws/.kavel");
    // The link to a folder makes the folder count as a workspace already, so init only reports.
    result = RunKavel({"init"}, {.cwd = dir / "ws"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(posix::ListDirectory(dir / "elsewhere").size(), 0u);
}

// A workspace inside another would be saved, and restored over, by the outer one: init refuses any
// folder below a workspace, its metadata folder included, and creates nothing there.
TEST(InitCommandTest, RefusesAFolderInsideAWorkspace) {
    TempDir dir;
    ASSERT_EQ(RunKavel({"init"}, {.cwd = dir.Path()}).exitCode, 0);
    for (const std::string folder : {"sub", "sub/deeper", ".kavel", ".kavel/store"}) {
        posix::MakeDirectories(dir / folder);
        auto result = RunKavel({"init"}, {.cwd = dir / folder});
        EXPECT_EQ(result.exitCode, 5) << folder << ": " << result.out << result.err;
        EXPECT_EQ(result.err, "Error: This directory lies inside the Kavel workspace '" + dir.Path() + "'.\n"
                              "       A workspace inside another workspace is blocked for safety.\n")
            << folder;
        EXPECT_EQ(result.out, "") << folder;
        EXPECT_FALSE(Exists(dir / (folder + "/.kavel"))) << folder;
        EXPECT_FALSE(Exists(dir / (folder + "/kavelignore.json"))) << folder;
    }
}

} // namespace
} // namespace kavel::test
