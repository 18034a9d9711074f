// End-to-end: threads the system refuses. Each thread start of a command is refused in turn (the
// starter's test seam), and the commands also run in a pids cgroup of a few tasks, as a container
// runtime sets one: every run ends with exit 0, or 1 and the cause, never with a hang, a signal or
// a crash report; the lock is free after it, the snapshot still validates and nothing is lost.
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
    bool restores = false;          // changes the working folder back to the snapshot
};

const CommandCase kCommands[] = {
    {"Gc", {"gc"}},
    {"Verify", {"verify", "@0"}},
    {"Validate", {"validate", "@0"}},
    {"Extract", {"extract", "--output", "<out>", "@0"}},
    {"Restore", {"restore", "@0"}, true},
    {"Diff", {"diff", "@1", "."}},
    {"SaveFull", {"save", "--full"}},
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
        // Something for gc to remove.
        ASSERT_EQ(Kavel({"delete", "@2"}).exitCode, 0);
        m_snapshot = Tree();
    }

    // The working folder, file by file.
    std::string Tree() const {
        return Shell("find . -path ./.kavel -prune -o -type f -print0 | sort -z | xargs -0 sha1sum");
    }

    // Before a restore: the working folder differs from the snapshot.
    void ChangeWorkingFolder() const {
        WriteFile(m_ws / "b/f2.txt", "edited");
        Shell("rm -f c/f3.txt");
    }

    // The command's arguments, with its output folder.
    std::vector<std::string> ArgsOf(const CommandCase& c, const std::string& out) const {
        std::vector<std::string> args = c.args;
        for (auto& arg : args) {
            if (arg == "<out>") arg = out;
        }
        return args;
    }

    // Runs the command with the given environment (wrapped by prefix, a program and its arguments
    // before kavel's path, when given) and checks the outcome of a run that may have been refused
    // threads, and that the workspace is sound after it.
    void RunAndCheck(const CommandCase& c, const std::string& label, const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& prefix) {
        TempDir dataHome;
        TempDir outParent;
        if (c.restores) ChangeWorkingFolder();
        const std::string changed = Tree();
        RunOptions options = Opts();
        for (const auto& [name, value] : env) options.env[name] = value;
        options.env["XDG_DATA_HOME"] = dataHome.Path();
        options.timeoutSeconds = 120;  // a hang ends the run with a signal, and the test fails
        std::vector<std::string> args = prefix;
        args.push_back(KavelBinary());
        for (auto& arg : ArgsOf(c, outParent / "out")) args.push_back(arg);
        const auto run = RunProgram(args[0], std::vector<std::string>(args.begin() + 1, args.end()), options);

        EXPECT_FALSE(run.signal) << label << ": ended by signal " << *run.signal << "\n" << run.err;
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << label << ": exit " << run.exitCode << "\n" << run.err;
        if (run.exitCode == 1) {
            EXPECT_NE(run.err.find(kCause), std::string::npos) << label << ": " << run.err;
        }
        EXPECT_FALSE(AnyCrashReport(dataHome.Path())) << label << ": " << run.err;

        // The lock is free (else exit 3) and the snapshot sound.
        const auto validate = Kavel({"validate", "@0"});
        EXPECT_EQ(validate.exitCode, 0) << label << ": " << validate.err << validate.out;
        const std::string after = Tree();
        if (c.restores) {
            // Restored, or rolled back to the changed folder.
            EXPECT_TRUE(after == m_snapshot || after == changed) << label << ":\n" << after;
            if (after == changed) {
                EXPECT_NE(run.exitCode, 0) << label;
            }
        } else {
            EXPECT_EQ(after, changed) << label;
        }
        if (run.exitCode == 0 && c.restores) {
            EXPECT_EQ(after, m_snapshot) << label;
        }
    }

    std::string m_snapshot;
};

// Each start the command makes is refused in turn, alone ("N") and with every later one ("N+", as a
// limit reached stays reached), until a run makes fewer starts than N. Three processors keep the
// number of starts small.
TEST_P(ThreadLimitsEndToEndTest, EveryRefusedThreadStartEndsTheCommandCleanly) {
    const CommandCase& c = GetParam();
    TempDir marks;
    for (const char* repeat : {"", "+"}) {
        int n = 1;
        for (; n <= kMaxStarts; ++n) {
            const std::string mark = marks / (std::to_string(n) + repeat);
            const std::string label = std::string(c.name) + " with start " + std::to_string(n) + repeat + " refused";
            RunAndCheck(c, label, {{kRefuseVariable, std::to_string(n) + repeat}, {kMarkVariable, mark}},
                        {"/usr/bin/taskset", "-c", "0-2"});
            if (HasFailure()) return;
            if (!Exists(mark)) break;  // the run made fewer than n starts: every one was refused once
        }
        EXPECT_LE(n, kMaxStarts) << c.name;
        EXPECT_GT(n, 1) << c.name << " started no thread";
    }
}

// A pids cgroup of 4 to 12 tasks around the command, which sees all of this machine's processors.
TEST_P(ThreadLimitsEndToEndTest, APidsCgroupOfAFewTasksEndsTheCommandCleanly) {
    const CommandCase& c = GetParam();
    for (const int tasks : {4, 5, 6, 8, 12}) {
        PidsCgroup cgroup(tasks);
        if (!cgroup.Made()) GTEST_SKIP() << "needs a pids cgroup (v1, at /sys/fs/cgroup/pids) and root";
        const std::string label = std::string(c.name) + " in a pids cgroup of " + std::to_string(tasks) + " tasks";
        RunAndCheck(c, label, {}, {"/bin/sh", "-c", "echo $$ > \"$0/tasks\" && exec \"$@\"", cgroup.Path()});
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ThreadLimitsEndToEndTest, testing::ValuesIn(kCommands),
                         [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavel::test
