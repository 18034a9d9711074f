#include "cli/Commands/DiffCommand.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Diff/DiffService.h"
#include "core/Features/Diff/DiffSnapshotLoader.h"
#include "tests/core/Features/Diff/TreeDiffTestUtil.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::cli {
namespace {

// A real workspace driven through the real kavel, with its own temporary folder so that spill
// files of a run can be looked for.
class Workspace {
public:
    Workspace() {
        posix::MakeDirectory(m_tmp.Path() + "/t");
        EXPECT_EQ(Run({"init"}).exitCode, 0);
    }
    test::RunResult Run(const std::vector<std::string>& args, std::optional<std::string> stdinText = std::nullopt) {
        return RunIn(TempFolder(), args, std::move(stdinText));
    }
    // The same with tempFolder as the temporary folder.
    test::RunResult RunIn(const std::string& tempFolder, const std::vector<std::string>& args,
                          std::optional<std::string> stdinText = std::nullopt) {
        test::RunOptions options;
        options.cwd = m_dir.Path();
        options.env = Environment(tempFolder);
        options.stdinText = std::move(stdinText);
        return test::RunKavel(args, options);
    }
    // What a run gets besides the inherited variables: its temporary folder and a per-user folder
    // of its own (for crash reports).
    std::map<std::string, std::string> Environment(const std::string& tempFolder) const {
        return {{"TMPDIR", tempFolder}, {"XDG_DATA_HOME", m_data.Path()}};
    }
    bool AnyCrashReport() const { return test::AnyCrashReport(m_data.Path()); }
    void Save() {
        const auto saved = Run({"save"});
        ASSERT_EQ(saved.exitCode, 0) << saved.err;
    }
    std::string operator/(const std::string& relative) const { return m_dir / relative; }
    const std::string& Root() const { return m_dir.Path(); }
    std::string TempFolder() const { return m_tmp.Path() + "/t"; }
    std::vector<std::string> TempLeftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : posix::ListDirectory(TempFolder())) names.push_back(entry.name);
        return names;
    }

private:
    test::TempDir m_dir;
    test::TempDir m_tmp;
    test::TempDir m_data;
};

// The string values of one array member of the diff JSON document, in order.
std::vector<std::string> JsonArray(const std::string& json, const std::string& name) {
    std::vector<std::string> items;
    std::size_t at = json.find("\"" + name + "\": [");
    if (at == std::string::npos) return items;
    const std::size_t end = json.find(']', at);
    while ((at = json.find("    \"", at)) != std::string::npos && at < end) {
        const std::size_t close = json.find('"', at + 5);
        items.push_back(json.substr(at + 5, close - at - 5));
        at = close;
    }
    return items;
}

std::string Summary(const std::string& json) {
    const std::size_t start = json.find("\"summary\"");
    return json.substr(start, json.find('}', start) - start);
}

TEST(DiffCommandTest, SnapshotAgainstItselfAndAgainstAnEditedFolder) {
    Workspace ws;
    test::WriteFile(ws / "a.txt", "one\n");
    test::WriteFile(ws / "keep/b.txt", "two\n");
    ws.Save();

    const auto same = ws.Run({"diff", "@0", "@0", "--json"});
    ASSERT_EQ(same.exitCode, 0) << same.err;
    EXPECT_NE(same.out.find("\"unchanged\": 4\n"), std::string::npos) << same.out;  // a.txt, keep, keep/b.txt, kavelignore.json
    for (const char* list : {"rightOnly", "leftOnly", "changed"}) {
        EXPECT_NE(same.out.find(std::string("\"") + list + "\": [],"), std::string::npos) << list;
    }

    test::WriteFile(ws / "a.txt", "one, edited\n");
    test::WriteFile(ws / "new/1.txt", "1");
    test::WriteFile(ws / "new/2.txt", "2");
    const auto edited = ws.Run({"diff", "@0", ".", "--json"});
    ASSERT_EQ(edited.exitCode, 0) << edited.err;
    EXPECT_EQ(JsonArray(edited.out, "changed"), std::vector<std::string>{"a.txt"});
    auto rightOnly = JsonArray(edited.out, "rightOnly");
    std::sort(rightOnly.begin(), rightOnly.end());
    EXPECT_EQ(rightOnly, (std::vector<std::string>{"new", "new/1.txt", "new/2.txt"}));
    EXPECT_TRUE(JsonArray(edited.out, "leftOnly").empty());
    EXPECT_NE(edited.err.find("Working: "), std::string::npos);

    const auto text = ws.Run({"diff", "@0", ".", "--prefix", "new", "--detail"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out.substr(0, text.out.find("Files")),
              "Diff\nSpace       : main\nLeft        : @0\nRight       : .\nPrefix      : new\n\nSummary\n"
              "  RightOnly : 3\n  LeftOnly  : 0\n  Changed   : 0\n  Unchanged : 0\n  MtimeChanged : 0\n\n");
    EXPECT_TRUE(ws.TempLeftovers().empty());
}

TEST(DiffCommandTest, FastAndGeneralPathsAgreeAndSpillingChangesNothing) {
    Workspace ws;
    for (int i = 0; i < 40; ++i) test::WriteFile(ws / ("src/m" + std::to_string(i % 4) + "/f" + std::to_string(i)), std::to_string(i));
    test::WriteFile(ws / "old/x.txt", "x");
    ws.Save();
    test::WriteFile(ws / "src/m1/f5", "changed");
    test::WriteFile(ws / "src/m2/f6", "changed too");
    test::RemoveTree(ws / "old");
    test::RemoveTree(ws / "src/m3/f7");
    test::WriteFile(ws / "added/y.txt", "y");
    test::WriteFile(ws / "src/m0/new", "n");
    ws.Save();

    const auto fast = ws.Run({"diff", "@1", "@0", "--json"});
    const auto general = ws.Run({"diff", "@1", "@0", "--json", "--limit", "-1"});
    ASSERT_EQ(fast.exitCode, 0) << fast.err;
    ASSERT_EQ(general.exitCode, 0) << general.err;
    EXPECT_EQ(Summary(fast.out), Summary(general.out));
    EXPECT_NE(Summary(fast.out).find("\"changed\": 2,"), std::string::npos) << fast.out;
    EXPECT_EQ(fast.err.rfind("Snapshots: @1 <-> @0 | Diff: compared ", 0), 0u) << fast.err;

    // The general path in process, with the right side spilled from the start and in mid-load, gives
    // the counts and the list order the real program printed.
    const std::string db = KavelPaths::GetManifestDbPath(ws.Root());
    ManifestDbReader reader(db);
    const auto left = reader.ResolveLatestSnapshot("main", 1);
    const auto right = reader.ResolveLatestSnapshot("main", 0);
    test::PrivateTempFolder temp;
    for (const auto& memory : std::vector<std::vector<std::int64_t>>{{0}, {8LL << 30, 1}}) {
        DiffOptions options;
        options.ListLimit = -1;
        options.PathComparison = DiffPathComparison::Ordinal;
        options.MemoryProbe = test::ProbeOf(memory);
        options.SpoolCheckEvery = 8;
        const DiffResult spilled = DiffService().Diff(
            DiffSnapshotLoader::LoadAsDiffFiles(db, left.Seq, true, options, {}),
            DiffSnapshotLoader::LoadAsDiffFiles(db, right.Seq, true, options, {}), options, {}, {});
        EXPECT_EQ(spilled.RightOnlyPaths().ToVector(), JsonArray(general.out, "rightOnly"));
        EXPECT_EQ(spilled.LeftOnlyPaths().ToVector(), JsonArray(general.out, "leftOnly"));
        EXPECT_EQ(spilled.ChangedPaths().ToVector(), JsonArray(general.out, "changed"));
        EXPECT_NE(Summary(general.out).find("\"unchanged\": " + std::to_string(spilled.UnchangedCount)), std::string::npos);
    }
    EXPECT_TRUE(temp.Names().empty());
    EXPECT_TRUE(ws.TempLeftovers().empty());
}

// A path that is a file, a link or a folder on one side and another kind on the other is changed
// whatever engine the options pick, and the entries below a folder on one side only are only on
// that side: the same lists and counts from the fast comparison, the general diff and the working
// folder.
TEST(DiffCommandTest, AKindChangeIsClassifiedAlikeByEveryEngine) {
    Workspace ws;
    enum class Kind { File, Link, Folder };
    struct Case {
        std::string name;
        Kind left;
        Kind right;
    };
    const std::vector<Case> cases = {{"file-link", Kind::File, Kind::Link},     {"file-folder", Kind::File, Kind::Folder},
                                     {"link-file", Kind::Link, Kind::File},     {"link-folder", Kind::Link, Kind::Folder},
                                     {"folder-file", Kind::Folder, Kind::File}, {"folder-link", Kind::Folder, Kind::Link}};
    const auto make = [&](const std::string& path, Kind kind, const std::string& text) {
        test::RemoveTree(ws / path);
        if (kind == Kind::File) test::WriteFile(ws / path, text);
        if (kind == Kind::Link) posix::CreateSymlink(text, ws / path);
        if (kind == Kind::Folder) test::WriteFile(ws / (path + "/inner"), text);
    };
    std::vector<std::string> rightOnly;
    std::vector<std::string> leftOnly;
    std::vector<std::string> changed;
    for (const Case& c : cases) {
        const std::string path = "t/" + c.name;
        make(path, c.left, "left");
        changed.push_back(path);
        if (c.left == Kind::Folder) leftOnly.push_back(path + "/inner");
        if (c.right == Kind::Folder) rightOnly.push_back(path + "/inner");
    }
    ws.Save();
    for (const Case& c : cases) make("t/" + c.name, c.right, "right");
    ws.Save();
    for (auto* list : {&rightOnly, &leftOnly, &changed}) std::sort(list->begin(), list->end());

    struct Engine {
        std::vector<std::string> args;
        int unchanged;  // t and kavelignore.json, or t alone below the prefix
    };
    const std::vector<Engine> engines = {
        {{"@1", "@0"}, 2},
        {{"@1", "@0", "--limit", "-1"}, 2},
        {{"@1", "@0", "--no-list"}, 2},
        {{"@1", "@0", "--no-list", "--limit", "-1"}, 2},
        {{"@1", "@0", "--detail"}, 2},
        {{"@1", "@0", "--prefix", "t"}, 1},
        {{"@1", "."}, 2},
        {{"@1", ".", "--limit", "-1"}, 2},
    };
    const auto sorted = [](std::vector<std::string> items) {
        std::sort(items.begin(), items.end());
        return items;
    };
    for (const Engine& engine : engines) {
        std::vector<std::string> args = {"diff"};
        args.insert(args.end(), engine.args.begin(), engine.args.end());
        args.push_back("--json");
        const auto run = ws.Run(args);
        SCOPED_TRACE(TextUtil::Join(args, " "));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(Summary(run.out).find("\"rightOnly\": " + std::to_string(rightOnly.size()) + ",\n    \"leftOnly\": " +
                                        std::to_string(leftOnly.size()) + ",\n    \"changed\": " +
                                        std::to_string(changed.size()) + ",\n    \"unchanged\": " +
                                        std::to_string(engine.unchanged)),
                  std::string::npos)
            << run.out;
        const bool lists = std::find(args.begin(), args.end(), "--no-list") == args.end();
        EXPECT_EQ(sorted(JsonArray(run.out, "rightOnly")), lists ? rightOnly : std::vector<std::string>());
        EXPECT_EQ(sorted(JsonArray(run.out, "leftOnly")), lists ? leftOnly : std::vector<std::string>());
        EXPECT_EQ(sorted(JsonArray(run.out, "changed")), lists ? changed : std::vector<std::string>());
    }
}

TEST(DiffCommandTest, UsageAndResolutionErrors) {
    Workspace ws;
    test::WriteFile(ws / "README.md", "r");
    ws.Save();
    const std::string usage = DiffCommand().Usage() + "\n";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"@0"}, 2, "Error: diff requires <left> <right>, optionally with <space>.\n" + usage},
        {{"@1", "@0", "--limit"}, 2, "Error: --limit requires a value.\n" + usage},
        {{"@1", "@0", "--limit", "x"}, 2, "Error: --limit must be an integer.\n" + usage},
        {{"@1", "@0", "-v"}, 2, "Error: Unknown argument '-v'.\n" + usage},
        {{"main", "@1", "@0", "--l-space", "x"}, 2, "Error: Do not combine positional <space> with --l-space/--r-space.\n" + usage},
        {{".", "@0", "--L-SPACE", "S"}, 2, "Error: --l-space cannot be used when <left> is '.' (WorkingFolder).\n"},
        {{".", "./"}, 1, "Error: diff between two working folders is not supported.\n"
                         "       Use snapshot <-> snapshot, or snapshot <-> working folder.\n"},
        {{"@", "@0"}, 1, "Error: Invalid snapshot selector '@'. Use '@0' for latest, '@1' for previous, etc.\n"},
        {{"@x", "@0"}, 1, "Error: Invalid snapshot selector '@x'. Use '@0' for latest, '@1' for previous, etc.\n"},
        {{"README.md", "@0"}, 1, "Error: Path input is not supported for diff (manifest.json removed). Use '.' for "
                                 "working folder, or a snapshot selector (<id|@N>). Input: README.md\n"},
        {{"nomatch", "@0"}, 4, "Error: Snapshot 'nomatch' not found in space 'main'.\n"},
        {{"@5", "@0"}, 4, "Error: Snapshot selector '@5' is out of range for space 'main'. Max is '@0'.\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"diff"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = ws.Run(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << TextUtil::Join(c.args, " ");
        EXPECT_EQ(result.err, c.err) << TextUtil::Join(c.args, " ");
        EXPECT_EQ(result.out, "") << TextUtil::Join(c.args, " ");
    }
    test::TempDir notWorkspace;
    test::RunOptions outside;
    outside.cwd = notWorkspace.Path();
    EXPECT_EQ(test::RunKavel({"diff", "@1", "@0"}, outside).exitCode, 4);
}

TEST(DiffCommandTest, ListLimitsAndEscapedJson) {
    Workspace ws;
    ws.Save();
    test::WriteFile(ws / "\xC3\x9C" "ber.txt", "u");
    test::WriteFile(ws / "b<c>.txt", "b");
    test::WriteFile(ws / "q\"u`.txt", "q");
    test::WriteFile(ws / "c.txt", "c");
    ws.Save();
    const auto zero = ws.Run({"diff", "@1", "@0", "--limit", "0"});
    ASSERT_EQ(zero.exitCode, 0) << zero.err;
    EXPECT_NE(zero.out.find("  RightOnly : 4\n"), std::string::npos);
    EXPECT_TRUE(zero.out.ends_with("\nFiles (limit 0)  [TRUNCATED]\n")) << zero.out;

    const auto json = ws.Run({"diff", "@1", "@0", "--json", "--limit", "2"});
    EXPECT_NE(json.out.find("\"truncated\": true,\n  \"limit\": 2\n}\n"), std::string::npos) << json.out;
    const auto unlimited = ws.Run({"diff", "@1", "@0", "--json", "--limit", "-1"});
    EXPECT_NE(unlimited.out.find("\"b\\u003Cc\\u003E.txt\""), std::string::npos) << unlimited.out;
    EXPECT_NE(unlimited.out.find("\"\\u00DCber.txt\""), std::string::npos) << unlimited.out;
    EXPECT_NE(unlimited.out.find("\"q\\u0022u\\u0060.txt\""), std::string::npos) << unlimited.out;

    const auto noList = ws.Run({"diff", "@1", "@0", "--no-list", "--limit", "-1"});
    EXPECT_TRUE(noList.out.ends_with("  Unchanged : 1\n\n")) << noList.out;
    EXPECT_TRUE(ws.TempLeftovers().empty());
}

TEST(DiffCommandTest, CancelledRunLeavesNoSpillFiles) {
    Workspace ws;
    for (int i = 0; i < 300; ++i) test::WriteFile(ws / ("f" + std::to_string(i)), std::string(20000, 'x'));
    ws.Save();
    const auto cancelled = ws.Run({"diff", "@0", ".", "--limit", "-1"}, std::string("cancel\n"));
    if (cancelled.exitCode != 0) {
        EXPECT_EQ(cancelled.exitCode, 130);
        EXPECT_TRUE(cancelled.err.ends_with("Canceled.\n")) << cancelled.err;
    }
    EXPECT_TRUE(ws.TempLeftovers().empty());
}

// SIGTERM while diff hashes a large working file (sparse: it costs no disk) ends the run at once, as
// cancelled. The signal comes once the file is open.
TEST(DiffCommandTest, SigtermWhileHashingALargeFileEndsAsCancelled) {
    Workspace ws;
    test::WriteFile(ws / "small.txt", "x");
    ws.Save();
    ASSERT_EQ(test::RunShell("truncate -s 2G big.bin", ws.Root()).exitCode, 0);
    test::RunOptions options;
    options.cwd = ws.Root();
    options.env["TMPDIR"] = ws.TempFolder();
    options.terminateWhen = [](const std::string&, int pid) {
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(fd.path(), ignored).filename() == "big.bin") return true;
        }
        return false;
    };
    const auto run = test::RunKavel({"diff", "@0", "."}, options);
    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_TRUE(run.err.ends_with("Canceled.\n")) << run.err;
    ASSERT_TRUE(run.secondsAfterSignal.has_value());
    EXPECT_LT(*run.secondsAfterSignal, 2.0);
    EXPECT_TRUE(ws.TempLeftovers().empty());
}

// A damaged trees payload whose folder entry points back at its own tree: every tree walk (the fast
// snapshot comparison and gc's included) stops at it at once instead of running forever, since a
// payload that names its own tree cannot be the payload its hash names.
TEST(DiffCommandTest, AFolderThatContainsItselfStopsEveryWalkAtOnce) {
    Workspace ws;
    test::WriteFile(ws / "d/e/f.txt", "x");
    ws.Save();
    test::WriteFile(ws / "d/g.txt", "g");
    ws.Save();
    const std::string db = ws / ".kavel/store/manifests/manifest.db";
    auto sql = [&](const std::string& query) {
        auto r = test::RunShell("sqlite3 '" + db + "' \"" + query + "\"");
        EXPECT_EQ(r.exitCode, 0) << query << ": " << r.err;
        return std::string(TextUtil::TrimView(r.out));
    };
    const std::string d = sql("SELECT tree_hash FROM trees WHERE instr(payload, 'g.txt') > 0;");
    const std::string e = sql("SELECT tree_hash FROM trees WHERE instr(payload, 'f.txt') > 0;");
    ASSERT_EQ(d.size(), 64u);
    ASSERT_EQ(e.size(), 64u);
    // d's entry "e" now names d's own tree (hash texts have one length, so the payload stays whole).
    sql("UPDATE trees SET payload = CAST(replace(CAST(payload AS TEXT), '" + e + "', '" + d +
        "') AS BLOB) WHERE tree_hash = '" + d + "';");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"diff", "@1", "@0"}, std::vector<std::string>{"diff", "@0", "."}}) {
        const auto r = ws.Run(args);
        EXPECT_EQ(r.exitCode, 1) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_NE(r.err.find("Error: Tree payload does not match tree_hash='" + d + "'."), std::string::npos) << r.err;
    }
    const auto r = ws.Run({"gc", "--dry-run"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("The manifest database is damaged (Tree payload does not match tree_hash='" + d + "'.)"),
              std::string::npos)
        << r.err;
}

// Two snapshots whose diff lists a few thousand paths: more text than a pipe holds, fewer bytes than
// a spool file buffers (so that a spool file is first written when its list is closed).
void SaveManyPaths(Workspace& ws) {
    test::WriteFile(ws / "a.txt", "a\n");
    ws.Save();
    test::WriteFile(ws / "a.txt", "b\n");
    for (int i = 0; i < 3000; ++i) {
        test::WriteFile(ws / ("folder-with-a-long-name/file-number-" + std::to_string(i) + ".txt"), "x");
    }
    ws.Save();
}

// A temporary folder that is full or missing ends an unlimited diff before the first byte of its
// report, as a failed diff: exit 1, the folder's own error, no crash report, nothing left behind.
// diff-text keeps its copies under .kavel/tmp and does not mind.
TEST(DiffCommandTest, FullOrMissingTemporaryFolderFailsBeforeAnyOutput) {
    Workspace ws;
    SaveManyPaths(ws);
    struct Case {
        std::string tempFolder;
        std::string error;
    };
    std::vector<Case> cases = {
        {ws.TempFolder() + "/missing", "Error: The temporary folder '" + ws.TempFolder() +
                                           "/missing' is missing or not a folder; set TMPDIR to a folder that kavel "
                                           "can write to.\n"},
    };
    test::SmallDisk full("64k");
    if (full.Mounted()) {
        test::RunShell("head -c 1M /dev/zero > " + test::Quote(full / "fill"));
        ASSERT_EQ(posix::FreeSpaceBytes(full.Path()).value_or(1), 0u);
        cases.push_back({full.Path(), "Error: The disk is full while comparing the two sides ('" + full.Path() +
                                          "/kavel-diff-list-"});
    }
    for (const Case& c : cases) {
        for (const bool json : {true, false}) {
            std::vector<std::string> args = {"diff", "@1", "@0", "--limit", "-1"};
            if (json) args.push_back("--json");
            SCOPED_TRACE(c.tempFolder + (json ? " --json" : ""));
            const auto run = ws.RunIn(c.tempFolder, args);
            EXPECT_EQ(run.exitCode, 1) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        }
        const auto text = ws.RunIn(c.tempFolder, {"diff-text", "@1", "@0", "a.txt"});
        EXPECT_EQ(text.exitCode, 0) << text.err;
        EXPECT_NE(text.out.find("\n-a\n+b\n"), std::string::npos) << text.out;
    }
    EXPECT_FALSE(ws.AnyCrashReport());
    if (!full.Mounted()) GTEST_SKIP() << "the full temporary folder needs a tmpfs, which only root may mount";
    EXPECT_EQ(posix::ListDirectory(full.Path()).size(), 1u);  // the filler alone
}

// On a machine that reports no free memory the right side of a diff goes into a temporary index
// from its first row. A temporary folder that is full, or that fills while the index is written
// (which happens when its load commits), fails the diff as a full disk: exit 1, the index named with
// "the disk is full" and never as damaged, no output, no crash report, nothing left behind. The
// memory reading is faked by a private mount of /proc/meminfo, which needs root.
TEST(DiffCommandTest, ASpilledIndexOnAFullTemporaryFolderFailsAsAFullDisk) {
    if (test::RunShell("unshare -m --propagation private true").exitCode != 0) {
        GTEST_SKIP() << "faking the memory reading needs a mount namespace, which only root may make";
    }
    Workspace ws;
    SaveManyPaths(ws);
    test::TempDir fake;
    test::WriteFile(fake / "meminfo", "MemTotal: 1000 kB\nMemFree: 0 kB\nMemAvailable: 0 kB\n");
    auto diffWithoutMemory = [&](const std::string& tempFolder) {
        // No memory cgroup can be read either: its hierarchies are hidden under an empty folder.
        std::string command = "mount --bind " + test::Quote(fake / "meminfo") +
                              " /proc/meminfo && { ! test -d /sys/fs/cgroup || mount -t tmpfs tmpfs /sys/fs/cgroup; } && exec env";
        for (const auto& [name, value] : ws.Environment(tempFolder)) command += " " + name + "=" + test::Quote(value);
        command += " " + test::Quote(test::KavelBinary()) + " diff @1 @0 --limit -1 --json";
        return test::RunShell("unshare -m --propagation private bash -c " + test::Quote(command), ws.Root());
    };
    const auto spilled = diffWithoutMemory(ws.TempFolder());
    ASSERT_EQ(spilled.exitCode, 0) << spilled.err;
    EXPECT_EQ(spilled.out, ws.Run({"diff", "@1", "@0", "--limit", "-1", "--json"}).out);

    for (const bool fullAtStart : {true, false}) {
        SCOPED_TRACE(fullAtStart ? "full at the start" : "fills while the index is written");
        test::SmallDisk disk("64k");
        ASSERT_TRUE(disk.Mounted());
        if (fullAtStart) test::RunShell("head -c 1M /dev/zero > " + test::Quote(disk / "fill"));
        const auto run = diffWithoutMemory(disk.Path());
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Error: The database 'kavel-diff-right-"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("could not be written (the disk is full).\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
        EXPECT_EQ(posix::ListDirectory(disk.Path()).size(), fullAtStart ? 1u : 0u);  // the filler alone
    }
    EXPECT_FALSE(ws.AnyCrashReport());
}

// A reader that stops early (head -1): the diff notices the closed pipe, stops printing, removes its
// spill files and ends as a shell expects of a closed pipe, without a word on standard error. An
// output file on a disk that fills up midway fails the run instead.
TEST(DiffCommandTest, OutputThatStopsMidwayEndsTheRunAndRemovesItsSpillFiles) {
    Workspace ws;
    SaveManyPaths(ws);
    std::string environment;
    for (const auto& [name, value] : ws.Environment(ws.TempFolder())) environment += name + "=" + test::Quote(value) + " ";
    const std::string diff = environment + test::Quote(test::KavelBinary()) + " diff @1 @0 --limit -1";
    for (const char* format : {"", " --json"}) {
        SCOPED_TRACE(format);
        const auto run = test::RunShell(diff + format + " | head -1; echo \"exit=${PIPESTATUS[0]}\" >&2", ws.Root());
        EXPECT_EQ(run.out, *format ? "{\n" : "Diff\n");
        EXPECT_TRUE(run.err.ends_with("exit=141\n")) << run.err;
        EXPECT_EQ(run.err.find("Could not write"), std::string::npos) << run.err;
        EXPECT_TRUE(ws.TempLeftovers().empty());
    }

    test::SmallDisk disk("64k");
    if (disk.Mounted()) {
        const auto run = test::RunShell(diff + " --json > " + test::Quote(disk / "diff.json"), ws.Root());
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_TRUE(run.err.ends_with("\nCould not write standard output: No space left on device.\n")) << run.err;
        const auto written = posix::Lstat(disk / "diff.json");
        ASSERT_TRUE(written);
        EXPECT_GT(written->size, 0u);  // the failure came after a part went out
        EXPECT_TRUE(ws.TempLeftovers().empty());
    }
    EXPECT_FALSE(ws.AnyCrashReport());
    if (!disk.Mounted()) GTEST_SKIP() << "the disk that fills needs a tmpfs, which only root may mount";
}

} // namespace
} // namespace kavel::cli
