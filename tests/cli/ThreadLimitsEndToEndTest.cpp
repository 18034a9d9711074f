// End-to-end: threads the system refuses. Each thread start of a command is refused in turn (the
// starter's test seam), alone and with every later one: every command still completes, exit 0,
// with the result of a clean run (each stage whose thread is refused runs on the calling thread),
// never a hang, a signal or a crash report; the lock is free after it and the snapshot validates.
// The commands also run in a pids cgroup of a few tasks, as a container runtime sets one: there a
// thread of a library may be refused too, so exit 1 with the cause is allowed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

constexpr const char* kCause = "Could not start a worker thread (Resource temporarily unavailable).";
constexpr const char* kRefuseVariable = "KAVEL_TEST_REFUSE_THREAD_START";
constexpr const char* kMarkVariable = "KAVEL_TEST_REFUSE_THREAD_START_MARK";
// More starts than any command here makes on three processors: reaching it means the loop never ends.
constexpr int kMaxStarts = 200;

struct CommandCase {
    const char* name;
    std::vector<std::string> args;  // "<out>" stands for a fresh folder outside the workspace
    // Run after the command: its standard output must be that of a clean run. Empty: the command's
    // own standard output is compared (a command that changes nothing).
    std::vector<std::string> check;
};

const CommandCase kCommands[] = {
    {"Save", {"save"}, {"diff", "@0", "."}},
    {"SaveFull", {"save", "--full"}, {"diff", "@0", "."}},
    {"Autosave", {"autosave"}, {"diff", "@0", "."}},
    {"Extract", {"extract", "--output", "<out>", "@0"}, {"history", "list"}},
    {"Restore", {"restore", "@0"}, {"diff", "@0", "."}},
    {"Verify", {"verify", "@0"}, {}},
    {"Validate", {"validate", "@0"}, {}},
    {"Gc", {"gc"}, {"verify", "@1"}},
    {"Diff", {"diff", "@1", "."}, {}},
    {"DiffSnapshots", {"diff", "@1", "@0"}, {}},
    {"History", {"history", "list"}, {}},
    {"Fuse", {"fuse", "@0", "@1"}, {"diff", "@0", "@1"}},
    {"Delete", {"delete", "@1"}, {"history", "list"}},
    {"SpaceRename", {"space", "rename", "other", "renamed"}, {"space", "list"}},
    {"RepairPrepare", {"repair", "prepare", "@0"}, {"repair", "verify", "@0"}},
    {"RepairVerify", {"repair", "verify", "@0"}, {}},
    {"RepairRun", {"repair", "run", "@0"}, {"verify", "@0"}},
};

// A pids cgroup (v1) of its own with a task limit, removed at the end; Made() is false where this
// process may not make one.
class PidsCgroup {
public:
    explicit PidsCgroup(int maxTasks) {
        static std::atomic<int> next{0};
        m_path = "/sys/fs/cgroup/pids/kavel-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
        std::error_code error;
        if (!std::filesystem::create_directory(m_path, error)) return;
        WriteFile(m_path + "/pids.max", std::to_string(maxTasks));
        m_made = true;
    }
    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;
    ~PidsCgroup() {
        if (m_made) ::rmdir(m_path.c_str());  // empty: every run in it has ended
    }
    bool Made() const { return m_made; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    bool m_made = false;
};

class ThreadLimitsEndToEndTest : public WorkspaceFixture, public testing::WithParamInterface<CommandCase> {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        // Small files in a few folders, and one large enough to be stored beside its reading.
        for (const char* folder : {"a", "b", "c"}) {
            Shell(std::string("mkdir ") + folder);
            for (int i = 0; i < 40; ++i) {
                WriteFile(m_ws / (std::string(folder) + "/f" + std::to_string(i) + ".txt"),
                          std::string(folder) + " " + std::to_string(i));
            }
        }
        WriteFile(m_ws / "big.bin", RandomBytes(3 << 20, 7));
        SaveOk();
        WriteFile(m_ws / "a/f1.txt", "changed");
        SaveOk();
        WriteFile(m_ws / "a/f1.txt", "changed again");
        SaveOk();
        // Something for gc to remove, a second space, repair data, and unsaved changes.
        ASSERT_EQ(Kavel({"delete", "@2"}).exitCode, 0);
        ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
        ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
        WriteFile(m_ws / "b/f2.txt", "edited");
        Shell("rm -f c/f3.txt");
        // Every run starts from this state.
        RunShell("cp -a " + Quote(m_ws.Path()) + "/. " + Quote(m_template.Path()), "/");
    }

    // The working folder (or another folder), file by file.
    std::string Tree(const std::string& folder) const {
        return Shell("cd " + Quote(folder) +
                     " && find . -path ./.kavel -prune -o -type f -print0 | sort -z | xargs -0 -r sha1sum");
    }

    struct Outcome {
        std::string out;      // the command's, or its check's, standard output
        std::string tree;     // the working folder
        std::string written;  // the output folder, if any
    };

    // Puts the workspace back as SetUp left it, runs the command with the given environment
    // (wrapped by prefix, a program and its arguments before kavel's path, when given) and checks
    // that it ended cleanly and left the workspace sound. refused: exit 0 is required.
    Outcome RunAndCheck(const CommandCase& c, const std::string& label, const std::map<std::string, std::string>& env,
                        const std::vector<std::string>& prefix, bool mustComplete) {
        RunShell("find " + Quote(m_ws.Path()) + " -mindepth 1 -delete && cp -a " + Quote(m_template.Path()) + "/. " +
                     Quote(m_ws.Path()),
                 "/");
        TempDir dataHome;
        TempDir outParent;
        const std::string out = outParent / "out";
        RunOptions options = Opts();
        // Standard input a pipe, as the desktop program gives it: the watcher's thread is one of
        // the starts refused.
        options.stdinText = std::string();
        for (const auto& [name, value] : env) options.env[name] = value;
        options.env["XDG_DATA_HOME"] = dataHome.Path();
        options.timeoutSeconds = 120;  // a hang ends the run with a signal, and the test fails
        std::vector<std::string> args = prefix;
        args.push_back(KavelBinary());
        for (const auto& arg : c.args) args.push_back(arg == "<out>" ? out : arg);
        const auto run = RunProgram(args[0], std::vector<std::string>(args.begin() + 1, args.end()), options);

        EXPECT_FALSE(run.signal) << label << ": ended by signal " << *run.signal << "\n" << run.err;
        if (mustComplete) {
            EXPECT_EQ(run.exitCode, 0) << label << "\n" << run.err;
        } else {
            EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << label << ": exit " << run.exitCode << "\n" << run.err;
            if (run.exitCode == 1) {
                EXPECT_NE(run.err.find(kCause), std::string::npos) << label << ": " << run.err;
            }
        }
        EXPECT_FALSE(AnyCrashReport(dataHome.Path())) << label << ": " << run.err;

        Outcome outcome;
        outcome.out = run.out;
        if (!c.check.empty()) {
            const auto check = Kavel(c.check);
            EXPECT_EQ(check.exitCode, 0) << label << ": check: " << check.err;
            outcome.out = check.out;
        }
        // The lock is free (else exit 3) and the snapshot sound.
        const auto validate = Kavel({"validate", "@0"});
        EXPECT_EQ(validate.exitCode, 0) << label << ": " << validate.err << validate.out;
        outcome.tree = Tree(m_ws.Path());
        if (Exists(out)) outcome.written = Tree(out);
        return outcome;
    }

    TempDir m_template;
};

// Each start the command makes is refused in turn, alone ("N") and with every later one ("N+", as a
// limit reached stays reached), until a run makes fewer starts than N: the command completes with
// the result of a clean run. Three processors keep the number of starts small.
TEST_P(ThreadLimitsEndToEndTest, EveryRefusedThreadStartStillCompletesTheCommand) {
    const CommandCase& c = GetParam();
    const std::vector<std::string> cpus = {"/usr/bin/taskset", "-c", "0-2"};
    const Outcome clean = RunAndCheck(c, std::string(c.name) + " clean", {}, cpus, true);
    if (HasFailure()) return;
    TempDir marks;
    for (const char* repeat : {"", "+"}) {
        int n = 1;
        for (; n <= kMaxStarts; ++n) {
            const std::string mark = marks / (std::to_string(n) + repeat);
            const std::string label = std::string(c.name) + " with start " + std::to_string(n) + repeat + " refused";
            const Outcome refused =
                RunAndCheck(c, label, {{kRefuseVariable, std::to_string(n) + repeat}, {kMarkVariable, mark}}, cpus, true);
            EXPECT_EQ(refused.out, clean.out) << label;
            EXPECT_EQ(refused.tree, clean.tree) << label;
            EXPECT_EQ(refused.written, clean.written) << label;
            if (HasFailure()) return;
            if (!Exists(mark)) break;  // the run made fewer than n starts: every one was refused once
        }
        EXPECT_LE(n, kMaxStarts) << c.name;
        EXPECT_GT(n, 1) << c.name << " started no thread";
    }
}

// A file large enough that its chunk rows are streamed to its writer while it is written: with no
// thread at all, the walk, the stream of its rows and the writing take turns on the one thread.
TEST(ThreadLimitsHugeFileEndToEndTest, AStreamedFileExtractsAndRestoresWithoutAnyThread) {
    TempDir ws;
    TempDir out;
    RunOptions options;
    options.cwd = ws.Path();
    options.timeoutSeconds = 300;
    ASSERT_EQ(RunKavel({"init"}, options).exitCode, 0);
    // Sparse and mostly zeros: 1.1 GiB to read, a few chunks to store.
    ASSERT_EQ(RunShell("truncate -s 1100M huge.bin && printf abc | dd of=huge.bin bs=1 seek=7000 conv=notrunc 2>/dev/null",
                       ws.Path()).exitCode, 0);
    ASSERT_EQ(RunKavel({"save"}, options).exitCode, 0);
    options.env[kRefuseVariable] = "1+";
    const auto extract = RunKavel({"extract", "--output", out / "o", "@0"}, options);
    EXPECT_EQ(extract.exitCode, 0) << extract.err;
    EXPECT_EQ(RunShell("cmp huge.bin " + Quote(out / "o/huge.bin"), ws.Path()).exitCode, 0);
    RemoveTree(out / "o");
    ASSERT_EQ(RunShell("printf xyz | dd of=huge.bin bs=1 seek=9000 conv=notrunc 2>/dev/null", ws.Path()).exitCode, 0);
    const auto sum = RunShell("sha1sum huge.bin", ws.Path()).out;
    const auto restore = RunKavel({"restore", "@0"}, options);
    EXPECT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_NE(RunShell("sha1sum huge.bin", ws.Path()).out, sum) << "restored to the snapshot";
    options.env.erase(kRefuseVariable);
    const auto validate = RunKavel({"validate", "@0"}, options);
    EXPECT_EQ(validate.exitCode, 0) << validate.err;
    const auto diff = RunKavel({"diff", "@0", "."}, options);
    EXPECT_NE(diff.out.find("Changed   : 0"), std::string::npos) << diff.out;
}

// A pids cgroup of 4 to 12 tasks around the command, which sees all of this machine's processors.
TEST_P(ThreadLimitsEndToEndTest, APidsCgroupOfAFewTasksEndsTheCommandCleanly) {
    const CommandCase& c = GetParam();
    for (const int tasks : {4, 5, 6, 8, 12}) {
        PidsCgroup cgroup(tasks);
        if (!cgroup.Made()) GTEST_SKIP() << "needs a pids cgroup (v1, at /sys/fs/cgroup/pids) and root";
        const std::string label = std::string(c.name) + " in a pids cgroup of " + std::to_string(tasks) + " tasks";
        (void)RunAndCheck(c, label, {}, {"/bin/sh", "-c", "echo $$ > \"$0/tasks\" && exec \"$@\"", cgroup.Path()},
                          false);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ThreadLimitsEndToEndTest, testing::ValuesIn(kCommands),
                         [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavel::test
