// End-to-end tests of the real kavel on a file system that refuses RENAME_NOREPLACE and hard links,
// as FAT and exFAT through FUSE and many network file systems do, made by the LD_PRELOAD library of
// tests/shim: every command gives the exit code it gives on a file system that refuses nothing, and
// the same bytes. Where symbolic links are refused too, the link's error names the reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/AppendOnlyFolder.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

const std::map<std::string, std::string> kNoRefusals;
const std::map<std::string, std::string> kNoHardLinks = {{"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM},
                                                         {"KAVEL_TEST_FS_REFUSE", "noreplace,hardlinks"}};

// One workspace driven through a script of commands, with or without the refusals.
class ScriptedWorkspace {
public:
    explicit ScriptedWorkspace(std::map<std::string, std::string> env) : m_env(std::move(env)) {}

    std::string Root() const { return m_root.Path(); }
    std::string Scratch(const std::string& name) const { return m_scratch / name; }

    RunResult Kavel(const std::vector<std::string>& args) const {
        RunOptions options;
        options.cwd = m_root.Path();
        options.env = m_env;
        options.env["XDG_DATA_HOME"] = m_scratch / "data";
        options.timeoutSeconds = 120;
        return RunKavel(args, options);
    }
    // A shell command in the workspace (without the refusals): its output, or "failed: ..." text.
    std::string Shell(const std::string& command) const {
        const RunResult r = RunShell(command, m_root.Path());
        return r.exitCode == 0 ? TrimNewline(r.out) : "failed: " + command + ": " + r.out + r.err;
    }
    // Empty when the two trees hold the same entries, link targets and bytes; else the difference.
    std::string TreeDifference(const std::string& a, const std::string& b) const {
        return Shell("diff -r --no-dereference " + Quote(a) + " " + Quote(b) + " && echo same") == "same"
                   ? std::string()
                   : Shell("diff -r --no-dereference " + Quote(a) + " " + Quote(b) + "; true");
    }

private:
    std::map<std::string, std::string> m_env;
    TempDir m_root;
    TempDir m_scratch;
};

struct Step {
    std::vector<std::string> args;  // a kavel command
    // Run before the command, in the workspace: prepares files (empty: nothing).
    std::function<std::string(const ScriptedWorkspace&)> before;
    // Run after it: empty when the bytes are as they must be, else what differs.
    std::function<std::string(const ScriptedWorkspace&)> check;
};

std::string Label(const Step& step) {
    std::string text;
    for (const auto& arg : step.args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// A script of the commands a user runs: init, saves, verify, validate, diff, extract, restore, repair
// prepare, status, verify and run, the space commands, fuse, note, delete, gc and autosave.
std::vector<Step> Script() {
    const std::string reference = "ref";  // the first snapshot's tree, kept in scratch
    auto writeFirst = [](const ScriptedWorkspace& ws) {
        WriteFile(ws.Root() + "/README.txt", "hello\n");
        WriteFile(ws.Root() + "/sub/big.bin", RandomBytes(300000, 7));
        WriteFile(ws.Root() + "/sub/deep/f.txt", "first\n");
        return ws.Shell("rm -f kavelignore.json && ln -s ../README.txt sub/lnk && mkdir empty");
    };
    auto keepFirst = [reference](const ScriptedWorkspace& ws) {
        return ws.Shell("mkdir " + Quote(ws.Scratch(reference)) + " && cp -a README.txt sub empty " +
                        Quote(ws.Scratch(reference)) + " && echo kept") == "kept"
                   ? std::string()
                   : "reference not kept";
    };
    auto change = [](const ScriptedWorkspace& ws) {
        WriteFile(ws.Root() + "/README.txt", "changed\n");
        WriteFile(ws.Root() + "/sub/deep/f.txt", "second\n");
        WriteFile(ws.Root() + "/sub/big.bin", RandomBytes(300000, 8));
        return ws.Shell("ln -sfn deep/f.txt sub/lnk && echo extra > new.txt");
    };
    auto extracted = [reference](const ScriptedWorkspace& ws) {
        return ws.TreeDifference(ws.Scratch("out"), ws.Scratch(reference));
    };
    auto restoredFirst = [reference](const ScriptedWorkspace& ws) {
        return ws.Shell("mkdir -p " + Quote(ws.Scratch("now")) + " && cp -a README.txt sub empty " +
                        Quote(ws.Scratch("now")) + " && test \"$(cat new.txt)\" = extra && echo ok") == "ok"
                   ? ws.TreeDifference(ws.Scratch("now"), ws.Scratch(reference))
                   : "the restore changed more than the snapshot's paths";
    };
    auto removeChunk = [](const ScriptedWorkspace& ws) {
        // A chunk of the first snapshot's big file, kept aside to compare with the rebuilt one.
        return ws.Shell("id=$(sqlite3 .kavel/store/manifests/manifest.db \"SELECT chunk_id FROM content_chunks "
                        "JOIN contents USING(content_hash) WHERE bytes = 300000 ORDER BY first_seen_seq, ord LIMIT "
                        "1;\") && f=$(find .kavel/store/cas -name \"$id.zst\") && cp \"$f\" " +
                        Quote(ws.Scratch("chunk")) + " && echo \"$f\" > " + Quote(ws.Scratch("chunk.path")) +
                        " && rm \"$f\" && echo removed") == "removed"
                   ? std::string()
                   : "no chunk removed";
    };
    auto rebuilt = [](const ScriptedWorkspace& ws) {
        return ws.Shell("cmp \"$(cat " + Quote(ws.Scratch("chunk.path")) + ")\" " + Quote(ws.Scratch("chunk")) +
                        " && echo same") == "same"
                   ? std::string()
                   : "the chunk file was not rebuilt byte for byte";
    };
    auto restoredSecond = [](const ScriptedWorkspace& ws) {
        return ReadFile(ws.Root() + "/README.txt") == "changed\n" &&
                       ReadFile(ws.Root() + "/sub/deep/f.txt") == "second\n" &&
                       ReadFile(ws.Root() + "/sub/big.bin") == RandomBytes(300000, 8) &&
                       ws.Shell("readlink sub/lnk") == "deep/f.txt"
                   ? std::string()
                   : "the second snapshot was not put back";
    };
    return {
        {{"init"}, {}, {}},
        {{"save", "-m", "one"}, writeFirst, keepFirst},
        {{"save", "-m", "two"}, change, {}},
        {{"history"}, {}, {}},
        {{"verify", "@0"}, {}, {}},
        {{"validate", "@0"}, {}, {}},
        {{"diff", "@1", "@0"}, {}, {}},
        {{"extract", "--output", "<out>", "@1"}, {}, extracted},
        {{"restore", "@1"}, {}, restoredFirst},
        {{"repair", "prepare", "@1"}, {}, {}},
        {{"repair", "status"}, {}, {}},
        {{"repair", "verify", "@1"}, {}, {}},
        {{"repair", "run", "@1"}, removeChunk, rebuilt},
        {{"validate", "@1"}, {}, {}},
        {{"space", "create", "other"}, {}, {}},
        {{"space", "use", "other"}, {}, {}},
        {{"save", "-m", "three"}, {}, {}},
        {{"space", "rename", "other", "third"}, {}, {}},
        {{"space", "list"}, {}, {}},
        {{"space", "use", "main"}, {}, {}},
        {{"fuse", "@0", "@1", "-m", "fused"}, {}, {}},
        {{"note", "@0", "show"}, {}, {}},
        {{"delete", "@0"}, {}, {}},
        {{"delete", "--keep", "5", "--dry-run"}, {}, {}},
        {{"gc"}, {}, {}},
        {{"verify", "@1"}, {}, {}},
        {{"history"}, {}, {}},
        {{"restore", "@0"}, {}, restoredSecond},
        {{"autosave"}, {}, {}},
        {{"diff", "@0", "."}, {}, {}},
        {{"space", "create", "spare"}, {}, {}},
        {{"space", "delete", "spare"}, {}, {}},
    };
}

// The exit codes of the script's steps, in order; every failed step setup or byte check is added
// to failures.
std::vector<int> RunScript(const ScriptedWorkspace& ws, std::vector<std::string>& failures) {
    std::vector<int> codes;
    for (Step step : Script()) {
        for (auto& arg : step.args) {
            if (arg == "<out>") arg = ws.Scratch("out");
        }
        if (step.before) {
            if (const std::string problem = step.before(ws); problem.rfind("failed: ", 0) == 0) {
                failures.push_back(Label(step) + ": " + problem);
            }
        }
        const RunResult r = ws.Kavel(step.args);
        codes.push_back(r.exitCode);
        if (r.exitCode != 0) failures.push_back(Label(step) + " exited " + std::to_string(r.exitCode) + ": " + r.err);
        if (step.check) {
            const std::string problem = step.check(ws);
            if (!problem.empty()) failures.push_back(Label(step) + ": " + problem);
        }
    }
    return codes;
}

TEST(FileSystemRefusalsEndToEndTest, TheRefusalsAreMade) {
    TempDir dir;
    WriteFile(dir / "a", "a");
    RunOptions options;
    options.env = kNoHardLinks;
    EXPECT_NE(RunProgram("/bin/ln", {dir / "a", dir / "b"}, options).exitCode, 0);
    EXPECT_EQ(RunProgram("/bin/ln", {dir / "a", dir / "c"}).exitCode, 0);
}

// Without RENAME_NOREPLACE and hard links, every step exits as it does where nothing is refused, and
// with the same bytes: extract gives the saved tree, restore puts the old bytes back, repair rebuilds
// a removed chunk file byte for byte. No temporary name is left anywhere.
TEST(FileSystemRefusalsEndToEndTest, EveryCommandWorksWithoutHardLinks) {
    ScriptedWorkspace plain(kNoRefusals);
    ScriptedWorkspace refusing(kNoHardLinks);
    std::vector<std::string> plainFailures;
    std::vector<std::string> refusingFailures;
    const std::vector<int> expected = RunScript(plain, plainFailures);
    const std::vector<int> codes = RunScript(refusing, refusingFailures);

    EXPECT_EQ(plainFailures, std::vector<std::string>{});
    EXPECT_EQ(refusingFailures, std::vector<std::string>{});
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(refusing.Shell("find . -name '*.tmp_*' -o -name '.kavel-move-*' -o -name '*.tmp.*'"), "");
}

// Without symbolic links, the link that extract or restore cannot create names the system's reason;
// extract removes its output, restore puts the working folder back.
TEST(FileSystemRefusalsEndToEndTest, ALinkThatCannotBeMadeNamesTheReason) {
    ScriptedWorkspace ws(
        {{"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM}, {"KAVEL_TEST_FS_REFUSE", "noreplace,hardlinks,symlinks"}});
    ASSERT_EQ(ws.Kavel({"init"}).exitCode, 0);
    WriteFile(ws.Root() + "/README.txt", "hello\n");
    ASSERT_EQ(ws.Shell("rm kavelignore.json && mkdir sub && ln -s ../README.txt sub/lnk && echo made"), "made");
    ASSERT_EQ(ws.Kavel({"save"}).exitCode, 0);
    ASSERT_EQ(ws.Shell("rm sub/lnk && echo changed > README.txt && echo done"), "done");

    struct Case {
        std::vector<std::string> args;
        std::string linkPath;
    };
    const std::vector<Case> cases = {
        {{"extract", "--output", ws.Scratch("out"), "@0"}, ws.Scratch("out") + "/sub/lnk"},
        {{"restore", "@0"}, ws.Root() + "/sub/lnk"},
    };
    for (const auto& c : cases) {
        const RunResult r = ws.Kavel(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args[0] << r.err;
        EXPECT_NE(r.err.find("Error: Failed to create symlink '" + c.linkPath +
                             "' -> '../README.txt'. Kind='file'. Reason: Function not implemented.\n"),
                  std::string::npos)
            << c.args[0] << r.err;
    }
    EXPECT_FALSE(Exists(ws.Scratch("out")));
    EXPECT_EQ(ReadFile(ws.Root() + "/README.txt"), "changed\n");
    EXPECT_FALSE(Exists(ws.Root() + "/sub/lnk"));
}

// Where RENAME_NOREPLACE is refused, a file is moved by a hard link and the removal of its old name.
// When that removal is refused (the folder is append-only), the move has not happened: the new name
// goes again and the source's error is reported. A restore that must move such a file aside fails
// with that error and leaves the file as it was, under its one name.
TEST(FileSystemRefusalsEndToEndTest, ALinkedMoveWhoseSourceCannotBeRemovedDidNotHappen) {
    ScriptedWorkspace ws({{"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM}, {"KAVEL_TEST_FS_REFUSE", "noreplace"}});
    ASSERT_EQ(ws.Kavel({"init"}).exitCode, 0);
    ASSERT_EQ(ws.Shell("rm kavelignore.json && mkdir sub && echo one > sub/a.txt && echo made"), "made");
    ASSERT_EQ(ws.Kavel({"save"}).exitCode, 0);
    ASSERT_EQ(ws.Shell("echo two > sub/a.txt && echo changed"), "changed");
    AppendOnlyFolder appendOnly(ws.Root() + "/sub");
    if (!appendOnly.Set()) GTEST_SKIP() << "no append-only folders here";

    const RunResult restore = ws.Kavel({"restore", "@0"});
    EXPECT_EQ(restore.exitCode, 1) << restore.err;
    EXPECT_NE(restore.err.find("Error: Access to the path '" + ws.Root() + "/sub/a.txt' is denied.\n"),
              std::string::npos)
        << restore.err;
    EXPECT_EQ(ws.Shell("stat -c '%h %n' sub/*; cat sub/a.txt"), "1 sub/a.txt\ntwo");
    EXPECT_EQ(ws.Shell("find .kavel/tmp -path '*restore*'"), "");
}

} // namespace
} // namespace kavel::test
