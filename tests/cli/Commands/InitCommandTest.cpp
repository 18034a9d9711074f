#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/Common/Posix/Posix.h"
#include "tests/support/SmallDisk.h"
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

// The longest path of a database a workspace uses is a restore run's journal,
// ".kavel/tmp/restore-moved/<56-byte run id>/moved.sqlite-journal", 103 bytes below the root; SQLite
// opens no database whose journal would have a path above 512 bytes. So 409 bytes is the longest
// workspace path that works, and init refuses longer ones before it makes anything.
constexpr std::size_t kLongestRoot = 409;

TEST(InitCommandTest, AWorkspacePathTooLongForItsDatabasesIsRefusedBeforeAnythingIsMade) {
    TempDir dir;
    const std::string base = *posix::RealPath(dir.Path());
    {
        const std::string root = MakeFolderOfLength(base + "/ok", kLongestRoot);
        ASSERT_EQ(RunKavel({"init"}, {.cwd = root}).exitCode, 0);
        WriteFile(root + "/a.txt", "saved");
        ASSERT_EQ(RunKavel({"save"}, {.cwd = root}).exitCode, 0);
        WriteFile(root + "/a.txt", "changed");
        const auto restore = RunKavel({"restore", "@0"}, {.cwd = root});
        EXPECT_EQ(restore.exitCode, 0) << restore.err;
        EXPECT_EQ(ReadFile(root + "/a.txt"), "saved");
    }
    for (const std::size_t length : {kLongestRoot + 1, std::size_t{600}, std::size_t{4000}}) {
        const std::string root = MakeFolderOfLength(base + "/long" + std::to_string(length), length);
        WriteFile(root + "/a.txt", "mine");
        const std::string expected =
            "Error during initialization: The workspace path is too long: its databases need paths of up to " +
            std::to_string(length + 103) + " bytes, and SQLite opens none longer than 512 bytes. Use a workspace "
            "path of at most 409 bytes (this one has " + std::to_string(length) + ").\n";
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto init = RunKavel({"init"}, {.cwd = root});
            EXPECT_EQ(init.exitCode, 1) << length;
            EXPECT_EQ(init.out, "") << length;
            EXPECT_EQ(init.err, expected) << length;
            EXPECT_EQ(Snapshot(root).size(), 1u) << length;
            EXPECT_EQ(ReadFile(root + "/a.txt"), "mine");
        }
    }
}

// A workspace moved below a longer path: each command names the database it cannot open and why.
TEST(InitCommandTest, CommandsOnAWorkspaceMovedPastTheLimitNameTheDatabaseAndTheCause) {
    TempDir dir;
    const std::string base = *posix::RealPath(dir.Path());
    const std::string made = base + "/w";
    posix::MakeDirectories(made);
    ASSERT_EQ(RunKavel({"init"}, {.cwd = made}).exitCode, 0);
    WriteFile(made + "/a.txt", "saved");
    ASSERT_EQ(RunKavel({"save"}, {.cwd = made}).exitCode, 0);
    const struct {
        std::size_t rootBytes;
        std::vector<std::string> command;
        std::string database;  // as the error names it
    } cases[] = {
        {410, {"restore", "@0"}, "The restore journal"},
        {470, {"save"}, "The manifest database"},
        {470, {"history"}, "The manifest database"},
        {477, {"activity"}, "The activity log"},
    };
    for (const auto& c : cases) {
        const std::string root = MakeFolderOfLength(base + "/m" + std::to_string(c.rootBytes), c.rootBytes);
        ASSERT_EQ(RunShell("rm -rf '" + root + "' && cp -a '" + made + "' '" + root + "'").exitCode, 0);
        WriteFile(root + "/a.txt", "changed");
        const auto r = RunKavel(c.command, {.cwd = root});
        EXPECT_EQ(r.exitCode, 1) << c.command[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.database + " could not be opened (unable to open database file; its path with "
                                          "'-journal' is 513 bytes, longer than the 512 bytes SQLite accepts)."),
                  std::string::npos)
            << c.command[0] << ": " << r.err;
        EXPECT_EQ(ReadFile(root + "/a.txt"), "changed") << c.command[0];
    }
}

// Init that fails at any point (here: the file system runs out of file nodes at each step in turn)
// leaves the folder as it found it, so that the next init starts over instead of calling a half-made
// .kavel a workspace.
TEST(InitCommandTest, AFailedInitRemovesWhatItMade) {
    int failures = 0;
    bool initialized = false;
    for (int nodes = 3; nodes < 64 && !initialized; ++nodes) {
        SmallDisk disk("8m,nr_inodes=" + std::to_string(nodes));
        if (!disk.Mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
        WriteFile(disk / "kavelignore.json", "{}");
        const auto before = Snapshot(disk.Path());
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto init = RunKavel({"init"}, {.cwd = disk.Path()});
            if (init.exitCode == 0) {
                initialized = true;
                EXPECT_EQ(attempt, 0) << nodes;
                EXPECT_TRUE(Exists(disk / ".kavel/activity/activity.db")) << nodes;
                break;
            }
            ++failures;
            EXPECT_EQ(init.exitCode, 1) << nodes << ": " << init.out << init.err;
            EXPECT_TRUE(init.err.starts_with("Error during initialization: ")) << nodes << ": " << init.err;
            EXPECT_EQ(Snapshot(disk.Path()), before) << nodes << ": " << init.err;
        }
    }
    EXPECT_TRUE(initialized);
    EXPECT_GT(failures, 10);
}

} // namespace
} // namespace kavel::test
