// End-to-end: a machine that runs out of memory or open files ends a command with exit 1 and one
// line that names what ran out and what kavel was doing, in the command's own error form: no type
// name of the C++ library, no crash report, and nothing lost. A machine that grants no thread at
// all fails no command: each does its work on its own thread.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// What the machine lacks while the command runs.
enum class Shortage {
    Threads,      // every thread start fails: each would need a stack of 4 GB in 2 GB of address space
    LargeBlocks,  // every allocation of 4 MB or more fails, as where memory ran out for a big buffer
    OpenFiles,    // 4 descriptors: the .kavel folder takes all but the lock's (no watcher: input is /dev/null)
};

struct Case {
    const char* name;
    Shortage shortage;
    std::vector<std::string> args;  // "<out>" stands for a new folder of the test's own
    bool savedFirst;      // a snapshot exists before the run
    std::string errTail;  // how standard error ends; "<ws>" stands for the workspace's path
};

std::vector<Case> Cases() {
    return {
        {"SaveWithoutLargeBlocks", Shortage::LargeBlocks, {"save"}, false,
         "\nError:\nOut of memory while saving 'big.bin'.\n"},
        {"ExtractWithoutLargeBlocks", Shortage::LargeBlocks, {"extract", "@0", "--output", "<out>"}, true,
         "\nError: Out of memory while extracting the snapshot.\n"},
        {"SaveWithFewFiles", Shortage::OpenFiles, {"save"}, false,
         "Error: Too many open files while taking the repository lock ('<ws>').\n"},
        {"DiffWithFewFiles", Shortage::OpenFiles, {"diff", "@0", "@0"}, true,
         "Error: Too many open files while taking the repository lock ('<ws>').\n"},
    };
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// text with "<ws>" replaced by ws and "<out>" by out.
std::string Expand(std::string text, const std::string& ws, const std::string& out) {
    for (std::size_t at; (at = text.find("<ws>")) != std::string::npos;) text.replace(at, 4, ws);
    for (std::size_t at; (at = text.find("<out>")) != std::string::npos;) text.replace(at, 5, out);
    return text;
}

// A workspace, and kavel run short of what a case names.
class ShortageFixture : public WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        // Random bytes fill whole chunks: saving and extracting it needs buffers of several MB.
        WriteFile(m_ws / "big.bin", RandomBytes(20 << 20, 3));
        WriteFile(m_ws / "small.txt", "small");
    }

    // kavel with args, short of what the case names; exit 125 when the limits cannot be set here.
    RunResult KavelShort(Shortage shortage, const std::vector<std::string>& args) const {
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        std::string limits;
        switch (shortage) {
        case Shortage::Threads:
            if (kSanitizerBuild) {
                RunResult notHere;
                notHere.exitCode = 125;
                notHere.err = kAddressSpaceLimitUnderSanitizer;
                return notHere;
            }
            // A thread's stack is as large as the stack limit: none fits, the main thread runs on.
            limits = "ulimit -s 4000000 && ulimit -v 2000000";
            break;
        case Shortage::LargeBlocks:
            options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
            options.env["KAVEL_TEST_FAIL_ALLOC_FROM"] = "4000000";
            limits = "true";
            break;
        case Shortage::OpenFiles:
            limits = "ulimit -n 4";
            break;
        }
        // Only the standard descriptors stay open, whatever this process leaves to its children.
        const std::string closeOthers =
            "for fd in /proc/self/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; done; ";
        std::vector<std::string> line{
            "-c", closeOthers + "{ " + limits + "; } 2>/dev/null || exit 125; exec \"$0\" \"$@\"", KavelBinary()};
        for (const auto& arg : args) line.push_back(Expand(arg, m_ws.Path(), m_out.Path() + "/out"));
        return RunProgram("/bin/bash", line, options);
    }

    TempDir m_data;
    TempDir m_out;  // extract writes into a new folder "out" in it
};

class ResourceFailureEndToEndTest : public ShortageFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ResourceFailureEndToEndTest, EndsWithExitOneAndALineThatNamesWhatRanOut) {
    const Case& c = GetParam();
    if (c.savedFirst) SaveOk();
    const std::string edited = "edited after the snapshot";
    WriteFile(m_ws / "small.txt", edited);

    const RunResult run = KavelShort(c.shortage, c.args);
    if (run.exitCode == 125) GTEST_SKIP() << "the limits cannot be set here: " << run.err;
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const std::string tail = Expand(c.errTail, m_ws.Path(), {});
    EXPECT_TRUE(run.err.size() >= tail.size() && run.err.ends_with(tail)) << run.err;
    EXPECT_EQ(run.err.find("std::"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("std::"), std::string::npos) << run.out;
    EXPECT_FALSE(AnyCrashReport(m_data.Path()));
    EXPECT_EQ(RunShell("ls -A " + Quote(m_out.Path())).out, "");  // a failed extract leaves no output folder

    // Nothing lost: the working folder as it was, the store sound, and the lock free for the next run.
    EXPECT_EQ(ReadFile(m_ws / "small.txt"), edited);
    if (c.savedFirst) {
        const RunResult validate = Kavel({"validate", "@0"});
        EXPECT_EQ(validate.exitCode, 0) << validate.err;
    } else {
        EXPECT_EQ(Shell("find .kavel/snapshots -mindepth 2"), "");
        SaveOk();
    }
}

INSTANTIATE_TEST_SUITE_P(Shortages, ResourceFailureEndToEndTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

struct ThreadlessCase {
    const char* name;
    std::vector<std::string> args;  // "<out>" stands for a new folder of the test's own
};

const ThreadlessCase kThreadlessCases[] = {
    {"Save", {"save"}},         {"Gc", {"gc"}},           {"Verify", {"verify", "@0"}},
    {"Validate", {"validate", "@0"}}, {"Extract", {"extract", "@0", "--output", "<out>"}},
    {"Restore", {"restore", "@0"}},
};

class NoThreadEndToEndTest : public ShortageFixture, public ::testing::WithParamInterface<ThreadlessCase> {};

// No thread start succeeds (each would need a stack larger than the address space left): the
// command completes with exit 0 and the result it has with threads.
TEST_P(NoThreadEndToEndTest, CompletesOnItsOwnThread) {
    const ThreadlessCase& c = GetParam();
    SaveOk();
    const std::string edited = "edited after the snapshot";
    WriteFile(m_ws / "small.txt", edited);

    const RunResult run = KavelShort(Shortage::Threads, c.args);
    if (run.exitCode == 125) GTEST_SKIP() << "the limits cannot be set here: " << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(AnyCrashReport(m_data.Path()));
    const std::string args = c.args[0];
    if (args == "restore") {
        EXPECT_EQ(ReadFile(m_ws / "small.txt"), "small");
    } else {
        EXPECT_EQ(ReadFile(m_ws / "small.txt"), edited);
    }
    if (args == "extract") {
        EXPECT_EQ(ReadFile(m_out / "out/small.txt"), "small");
        EXPECT_EQ(ReadFile(m_out / "out/big.bin"), ReadFile(m_ws / "big.bin"));
    }
    if (args == "save") {
        const RunResult diff = Kavel({"diff", "@0", "."});
        EXPECT_NE(diff.out.find("Changed   : 0"), std::string::npos) << diff.out;
    }
    const RunResult validate = Kavel({"validate", "@0"});
    EXPECT_EQ(validate.exitCode, 0) << validate.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, NoThreadEndToEndTest, ::testing::ValuesIn(kThreadlessCases),
                         [](const ::testing::TestParamInfo<ThreadlessCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavel::test
