#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

// Every entry below root that describe(its path, its status) describes, with that description.
std::map<std::string, std::string> Describe(
    const std::string& root,
    const std::function<std::optional<std::string>(const std::string&, const posix::FileStatus&)>& describe) {
    std::map<std::string, std::string> entries;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                            const std::string& relative) {
        for (const auto& entry : posix::ListDirectory(path)) {
            const std::string child = path + "/" + entry.name;
            const std::string rel = relative.empty() ? entry.name : relative + "/" + entry.name;
            const auto status = posix::Lstat(child);
            if (auto description = describe(child, *status)) entries[rel] = std::move(*description);
            if (status->kind == posix::FileKind::Directory) walk(child, rel);
        }
    };
    walk(root, "");
    return entries;
}

// Every entry below root with its kind, content and modification time.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    return Describe(root, [](const std::string& path, const posix::FileStatus& status) {
        std::string description = std::to_string(static_cast<int>(status.kind)) + ":" +
                                  std::to_string(status.lastWriteTicks);
        if (status.kind == posix::FileKind::Regular) description += ":" + ReadFile(path);
        return std::optional(description);
    });
}

// Every entry below root with its kind and a file's content: what every workspace that init made
// shares. The activity database's bytes are its own, the lock file names the last run that held it,
// and the files SQLite keeps beside the database while it is open (a run killed then leaves them,
// for the next connection to finish) are left out.
std::map<std::string, std::string> Layout(const std::string& root) {
    return Describe(root, [](const std::string& path, const posix::FileStatus& status) -> std::optional<std::string> {
        if (path.ends_with("/activity.db-wal") || path.ends_with("/activity.db-shm")) return std::nullopt;
        std::string description = std::to_string(static_cast<int>(status.kind));
        if (status.kind == posix::FileKind::Regular && !path.ends_with("/activity.db") &&
            !path.ends_with("/.kavel/.lock")) {
            description += ":" + ReadFile(path);
        }
        return description;
    });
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

    // Over a complete workspace a second run only reports, even without the user's ignore rules.
    posix::RemoveFile(dir / "kavelignore.json");
    const auto before = Snapshot(dir.Path());
    result = RunKavel({"init"}, {.cwd = dir.Path()});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "Kavel workspace already initialized.\nRoot : " + dir.Path() + "\n");
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

// After an init over a half-made workspace: the files that stood there before are as they were (but
// the activity database, which the init finishes, and the lock file, where the init that holds the
// lock names itself), and the rest is as a fresh init makes it.
void ExpectCompletedKeeping(const std::string& root, const std::map<std::string, std::string>& before,
                            const std::string& what) {
    TempDir fresh;
    ASSERT_EQ(RunKavel({"init"}, {.cwd = fresh.Path()}).exitCode, 0);
    const auto expected = Layout(fresh.Path());
    const auto layout = Layout(root);
    const auto after = Snapshot(root);
    for (const auto& [path, description] : expected) {
        ASSERT_TRUE(layout.contains(path)) << what << ": " << path << " is missing";
        // An empty file in .kavel where the default one has content is what a power cut left: init
        // writes it again. (A file's description ends with its content.)
        const std::string emptyFile = std::to_string(static_cast<int>(posix::FileKind::Regular)) + ":";
        const bool lostWrite = path.starts_with(".kavel/") && description != emptyFile && before.contains(path) &&
                               before.at(path).ends_with(":") &&
                               posix::Lstat(root + "/" + path)->kind == posix::FileKind::Regular;
        const bool wasFile = before.contains(path) && !path.starts_with(".kavel/activity/activity.db") &&
                             path != ".kavel/.lock" && !lostWrite &&
                             posix::Lstat(root + "/" + path)->kind == posix::FileKind::Regular;
        if (wasFile) {
            EXPECT_EQ(after.at(path), before.at(path)) << what << ": " << path << " changed";
        } else {
            EXPECT_EQ(layout.at(path), description) << what << ": " << path;
        }
    }
    EXPECT_EQ(layout.size(), expected.size()) << what;
}

// A .kavel that lacks part of a fresh workspace's layout is completed, and what stands there is
// kept; one that lacks only what a workspace in use may lose is complete, and init changes nothing.
TEST(InitCommandTest, CompletesAHalfMadeWorkspaceAndKeepsWhatIsThere) {
    const struct {
        const char* what;
        const char* shell;  // run in a fresh workspace
        bool complete;
    } cases[] = {
        {"only the lock file", "rm -rf .kavel kavelignore.json && mkdir .kavel && : > .kavel/.lock", false},
        {"only store folders",
         "rm -rf .kavel kavelignore.json && mkdir -p .kavel/store/cas .kavel/store/manifests .kavel/store/repair",
         false},
        {"no configuration", "rm .kavel/config.json", false},
        {"no activity log, the user's configuration and rules",
         "rm -r .kavel/activity && echo '{ \"zstdLevel\": 9 }' > .kavel/config.json && echo '{}' > kavelignore.json",
         false},
        {"no current-space file", "rm .kavel/snapshots/current", false},
        // What a power cut leaves of files an init wrote in place: they are written again.
        {"an empty configuration, current-space file and activity settings",
         ": > .kavel/config.json && : > .kavel/snapshots/current && : > .kavel/activity/settings.json", false},
        {"an empty configuration alone", ": > .kavel/config.json", false},
        {"no main space, which is current", "rmdir .kavel/snapshots/main", false},
        {"main renamed", "mv .kavel/snapshots/main .kavel/snapshots/work && echo work > .kavel/snapshots/current",
         true},
        {"no ignore rules", "rm kavelignore.json", true},
        {"an activity log whose tables lack the version", "sqlite3 .kavel/activity/activity.db 'PRAGMA user_version=0;'",
         false},
        // A later kavel's: init makes nothing of it and leaves it as it is.
        {"an activity log of another version", "sqlite3 .kavel/activity/activity.db 'PRAGMA user_version=2;'", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_EQ(RunKavel({"init"}, {.cwd = dir.Path()}).exitCode, 0);
        ASSERT_EQ(RunShell(c.shell, dir.Path()).exitCode, 0) << c.what;
        const auto before = Snapshot(dir.Path());
        const auto init = RunKavel({"init"}, {.cwd = dir.Path()});
        EXPECT_EQ(init.exitCode, 0) << c.what << ": " << init.err;
        const std::string said = c.complete ? "Kavel workspace already initialized." : "Kavel workspace initialized.";
        EXPECT_EQ(init.out, said + "\nRoot : " + dir.Path() + "\n") << c.what;
        if (c.complete) {
            EXPECT_EQ(Snapshot(dir.Path()), before) << c.what;
        } else {
            ExpectCompletedKeeping(dir.Path(), before, c.what);
        }
        const auto validate = RunKavel({"config", "validate"}, {.cwd = dir.Path()});
        EXPECT_EQ(validate.exitCode, 0) << c.what << ": " << validate.out << validate.err;
        WriteFile(dir / "a.txt", "saved");
        const auto save = RunKavel({"save"}, {.cwd = dir.Path()});
        EXPECT_EQ(save.exitCode, 0) << c.what << ": " << save.err;
    }
}

// A workspace that renamed its space main, and then lost a file init makes, is completed without
// main: an empty space of that name would only stand beside the user's.
TEST(InitCommandTest, CompletingAWorkspaceThatRenamedMainMakesNoSpace) {
    TempDir dir;
    ASSERT_EQ(RunKavel({"init"}, {.cwd = dir.Path()}).exitCode, 0);
    WriteFile(dir / "a.txt", "saved");
    ASSERT_EQ(RunKavel({"save"}, {.cwd = dir.Path()}).exitCode, 0);
    ASSERT_EQ(RunKavel({"space", "rename", "main", "work"}, {.cwd = dir.Path()}).exitCode, 0);
    posix::RemoveFile(dir / ".kavel/config.json");
    const auto init = RunKavel({"init"}, {.cwd = dir.Path()});
    EXPECT_EQ(init.exitCode, 0) << init.err;
    EXPECT_EQ(init.out, "Kavel workspace initialized.\nRoot : " + dir.Path() + "\n");
    EXPECT_TRUE(Exists(dir / ".kavel/config.json"));
    EXPECT_EQ(RunKavel({"space", "list"}, {.cwd = dir.Path()}).out, "* work\n");
}

// A workspace in use is complete: while another program (the desktop's activity window, a run
// recording itself) holds the activity log open, its last writes lie in the write-ahead log beside
// the file, not yet folded into it. init reports and changes nothing.
TEST(InitCommandTest, AWorkspaceWhoseActivityLogAnotherProgramHoldsOpenIsComplete) {
    TempDir dir;
    ASSERT_EQ(RunKavel({"init"}, {.cwd = dir.Path()}).exitCode, 0);
    const std::string database = dir / ".kavel/activity/activity.db";
    SqliteConnection open = SqliteConnection::Open(database, SqliteOpenMode::ReadWrite);
    open.Execute("INSERT INTO activity_meta(key, value) VALUES('held', 'open');");
    ASSERT_GT(posix::Lstat(database + "-wal")->size, 0);
    // Every reader of a database in use writes its read mark into the shared index (-shm): that
    // file is SQLite's, not the workspace's.
    const auto withoutIndex = [&] {
        auto files = Snapshot(dir.Path());
        files.erase(".kavel/activity/activity.db-shm");
        return files;
    };
    const auto before = withoutIndex();
    const auto result = RunKavel({"init"}, {.cwd = dir.Path()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Kavel workspace already initialized.\nRoot : " + dir.Path() + "\n");
    EXPECT_EQ(withoutIndex(), before);
    EXPECT_EQ(open.QueryText("SELECT value FROM activity_meta WHERE key = 'held';"), "open");
}

// A kill (or a power cut) at any step of init leaves a half-made .kavel: the next init completes it,
// and save then works. The shim kills init right after each of its creating calls in turn.
TEST(InitCommandTest, AnInitKilledAtAnyStepIsCompletedByTheNext) {
    int killed = 0;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 100) << "init never got through";
        TempDir dir;
        RunOptions options{.cwd = dir.Path()};
        options.env = {{"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM}, {"KAVEL_TEST_KILL_AT_CREATE", std::to_string(step)}};
        const auto first = RunKavel({"init"}, options);
        if (!first.signal) {
            ASSERT_EQ(first.exitCode, 0) << step << ": " << first.err;
            break;
        }
        ++killed;
        ASSERT_EQ(*first.signal, SIGKILL) << step;
        ASSERT_TRUE(Exists(dir / ".kavel")) << step;
        const auto before = Snapshot(dir.Path());
        const auto second = RunKavel({"init"}, {.cwd = dir.Path()});
        EXPECT_EQ(second.exitCode, 0) << step << ": " << second.err;
        EXPECT_TRUE(second.out.starts_with("Kavel workspace ")) << step << ": " << second.out;
        // A step that made a file leaves it under its temporary name, never empty under its own: the
        // next init writes it and removes what the killed one left.
        ExpectCompletedKeeping(dir.Path(), before, "step " + std::to_string(step));
        WriteFile(dir / "a.txt", "saved");
        const auto save = RunKavel({"save"}, {.cwd = dir.Path()});
        EXPECT_EQ(save.exitCode, 0) << step << ": " << save.err;
        EXPECT_EQ(RunKavel({"init"}, {.cwd = dir.Path()}).out,
                  "Kavel workspace already initialized.\nRoot : " + dir.Path() + "\n")
            << step;
    }
    // Eleven folders, four files and the activity log's folder, settings and database at least.
    EXPECT_GE(killed, 18);
}

// The order of init's flushes and renames, from the shim's log: each file is written under another
// name in its folder and flushed there, then renamed into place, and its folder flushed after the
// rename; each folder init makes is flushed into its parent, the workspace root included. Nothing
// init made is left for a power cut to take once it has exited 0.
TEST(InitCommandTest, EveryFileAndFolderIsFlushedBeforeExit) {
    TempDir dir;
    TempDir outside;
    const std::string log = outside / "sync.log";
    RunOptions options{.cwd = dir.Path()};
    options.env = {{"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM}, {"KAVEL_TEST_SYNC_LOG", log}};
    const auto init = RunKavel({"init"}, options);
    ASSERT_EQ(init.exitCode, 0) << init.err;
    std::vector<std::string> calls;
    for (std::string line; const char c : ReadFile(log)) {
        if (c != '\n') {
            line += c;
            continue;
        }
        calls.push_back(line);
        line.clear();
    }
    const auto find = [&](const std::string& line, std::size_t from = 0) {
        const auto at = std::find(calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())),
                                  calls.end(), line);
        return static_cast<std::size_t>(at - calls.begin());
    };
    for (const char* file : {".kavel/.lock", "kavelignore.json", ".kavel/snapshots/current", ".kavel/config.json",
                             ".kavel/activity/settings.json"}) {
        SCOPED_TRACE(file);
        const std::string path = dir / file;
        const std::string folder = path.substr(0, path.rfind('/'));
        const std::size_t renamed = find("rename " + path);
        ASSERT_LT(renamed, calls.size()) << "never renamed into place";
        const auto flushed = std::find_if(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(renamed),
                                          [&](const std::string& line) {
                                              return line.starts_with("fsync " + folder + "/") &&
                                                     line.find('/', folder.size() + 7) == std::string::npos &&
                                                     line.ends_with(".tmp");
                                          });
        EXPECT_NE(flushed, calls.begin() + static_cast<std::ptrdiff_t>(renamed)) << "not flushed before its rename";
        EXPECT_LT(find("fsync " + folder, renamed), calls.size()) << "its folder is not flushed after the rename";
        EXPECT_FALSE(ReadFile(path).empty() && std::string(file) != ".kavel/.lock");
    }
    for (const char* folder : {"", ".kavel", ".kavel/store", ".kavel/store/repair", ".kavel/tmp", ".kavel/snapshots"}) {
        SCOPED_TRACE(std::string("the folder ") + folder);
        EXPECT_LT(find("fsync " + (*folder == '\0' ? dir.Path() : dir / folder)), calls.size()) << "never flushed";
    }
}

// A space rename killed between its moves leaves the space folder under a temporary name, so the
// workspace looks as if its current space were missing. init puts the rename back, as any command
// would, instead of making an empty space in its place (which would hide the snapshots for good);
// where the rename cannot be put back, it makes nothing.
TEST(InitCommandTest, ASpaceRenameAKillLeftIsPutBackNotReplaced) {
    for (const bool manifestReadable : {true, false}) {
        TempDir dir;
        ASSERT_EQ(RunKavel({"init"}, {.cwd = dir.Path()}).exitCode, 0);
        WriteFile(dir / "a.txt", "saved");
        ASSERT_EQ(RunKavel({"save"}, {.cwd = dir.Path()}).exitCode, 0);
        RunOptions killed{.cwd = dir.Path()};
        killed.env = {{"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM}, {"KAVEL_TEST_KILL_AT_FSYNC", dir / ".kavel/snapshots"}};
        const auto rename = RunKavel({"space", "rename", "main", "work"}, killed);
        ASSERT_EQ(rename.signal, SIGKILL) << rename.err;
        ASSERT_FALSE(Exists(dir / ".kavel/snapshots/main"));
        if (!manifestReadable) WriteFile(dir / ".kavel/store/manifests/manifest.db", "not a database");
        const auto before = Snapshot(dir / ".kavel/snapshots");

        const auto init = RunKavel({"init"}, {.cwd = dir.Path()});
        if (manifestReadable) {
            EXPECT_EQ(init.exitCode, 0) << init.err;
            EXPECT_EQ(init.out, "Kavel workspace already initialized.\nRoot : " + dir.Path() + "\n");
            EXPECT_EQ(RunShell("ls .kavel/snapshots", dir.Path()).out, "current\nmain\n");
            const auto history = RunKavel({"history"}, {.cwd = dir.Path()});
            EXPECT_TRUE(history.out.starts_with("@0 ")) << history.out << history.err;
        } else {
            EXPECT_EQ(init.exitCode, 1);
            EXPECT_TRUE(init.err.starts_with("Error during initialization: space rename recovery failed: the rows of "
                                             "manifest db cannot be read"))
                << init.err;
            EXPECT_EQ(init.out, "");
            EXPECT_EQ(Snapshot(dir / ".kavel/snapshots"), before);
        }
    }
}

// Completing a workspace waits for no other run: while another process holds the lock, a workspace
// that looks half-made may be midway through that run's change, and init leaves it alone.
TEST(InitCommandTest, AHalfMadeWorkspaceWhoseLockIsHeldIsLeftAlone) {
    TempDir dir;
    ASSERT_EQ(RunKavel({"init"}, {.cwd = dir.Path()}).exitCode, 0);
    posix::RemoveFile(dir / ".kavel/config.json");
    const std::string lockPath = dir / ".kavel/.lock";
    const posix::UniqueFd lock = posix::OpenFile(lockPath, posix::OpenMode::Read);
    ASSERT_TRUE(posix::TryLockExclusive(lock.Get(), lockPath));
    const auto before = Snapshot(dir.Path());
    const auto held = RunKavel({"init"}, {.cwd = dir.Path()});
    EXPECT_EQ(held.exitCode, 3);
    EXPECT_EQ(held.err, "Another Kavel process is already running for this repository.\nLock: " + lockPath + "\n");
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
    result = RunKavel({"init"}, {.cwd = dir / "ws"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Error during initialization: " + posix::UnsafeLinkMessage(dir / "ws/.kavel") + "\n");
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
