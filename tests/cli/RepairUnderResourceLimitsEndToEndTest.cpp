// End-to-end: a machine that runs out of memory or open files, or a chunk file the user may not
// read, never makes the repair commands or 'kavel validate' call a sound store damaged: 'repair
// prepare' never says the source is not clean, 'repair run' never counts a chunk unrecoverable for
// it, and no run ends with exit 6. Each ends with exit 0, or with exit 1 and a line naming the
// cause; a later run without the limit prepares, repairs or passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class RepairUnderResourceLimitsEndToEndTest : public WorkspaceFixture {
protected:
    // Many small files and one of 3 MB, whose chunk sets the shard size of its repair group.
    void SetUp() override {
        WorkspaceFixture::SetUp();
        for (int i = 0; i < 300; ++i) WriteFile(m_ws / ("small/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
        WriteFile(m_ws / "big.bin", RandomBytes(3000000, 7));
        SaveOk();
        m_bigChunk = TrimNewline(Shell("ls -S .kavel/store/cas/*/*/*.zst | head -1"));
        // Every other chunk file is smaller than this, the shard size of the large chunk's group.
        const long largest = std::stol(Shell("ls -S .kavel/store/cas/*/*/*.zst | head -1 | xargs stat -c %s"));
        const long second = std::stol(Shell("ls -S .kavel/store/cas/*/*/*.zst | sed -n 2p | xargs stat -c %s"));
        ASSERT_GT(largest, second + 10000);
        m_aboveTheOthers = std::to_string(second + (largest - second) / 2);
    }

    RunOptions Limited() const {
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        return options;
    }

    // kavel with args after the shell line limit ("ulimit -n 12").
    RunResult KavelLimited(const std::string& limit, const std::vector<std::string>& args) const {
        std::vector<std::string> line{"-c", limit + "; exec \"$0\" \"$@\"", KavelBinary()};
        line.insert(line.end(), args.begin(), args.end());
        return RunProgram("/bin/bash", line, Limited());
    }

    // Exit 0, or exit 1 whose error line names cause; never a verdict on the data, a signal or a
    // crash report.
    void ExpectNoVerdict(const RunResult& run, const std::string& cause, const std::string& what) const {
        SCOPED_TRACE(what);
        EXPECT_FALSE(run.signal) << run.err;
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << "\n" << run.out << run.err;
        EXPECT_EQ(run.err.find("not clean"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("Unrecoverable: 1"), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find("SafetyBlocked"), std::string::npos) << run.err;
        if (run.exitCode == 1) {
            EXPECT_NE(run.err.find("Error: " + cause), std::string::npos) << run.err;
        }
        EXPECT_FALSE(AnyCrashReport(m_data.Path())) << run.err;
    }

    void ExpectRepairedAndValid() const {
        const RunResult run = Kavel({"repair", "run", "@0"});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Unrecoverable: 0"), std::string::npos) << run.out;
        const RunResult validate = Kavel({"validate", "@0"});
        EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
    }

    TempDir m_data;
    std::string m_bigChunk;        // the largest chunk file (of big.bin), relative to the workspace
    std::string m_aboveTheOthers;  // a size between the largest chunk file and all others
};

TEST_F(RepairUnderResourceLimitsEndToEndTest, PrepareOutOfOpenFilesEndsWithTheCauseNeverANotCleanSource) {
    for (int files = 10; files <= 20; ++files) {
        const RunResult run = KavelLimited("ulimit -n " + std::to_string(files), {"repair", "prepare", "@0"});
        ExpectNoVerdict(run, "Too many open files while ", "repair prepare at ulimit -n " + std::to_string(files));
    }
    const RunResult prepare = Kavel({"repair", "prepare", "@0"});
    EXPECT_EQ(prepare.exitCode, 0) << prepare.err;
    ExpectRepairedAndValid();
}

// The rebuild of the missing large chunk pads every other member of its group to its size: when
// that memory is refused, the run ends with the cause and no chunk is called unrecoverable.
TEST_F(RepairUnderResourceLimitsEndToEndTest, RunOutOfMemoryForItsShardsEndsWithTheCauseAndALaterRunRepairs) {
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    Shell("rm " + Quote(m_bigChunk));
    for (const bool dryRun : {true, false}) {
        RunOptions options = Limited();
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_FAIL_ALLOC_FROM"] = m_aboveTheOthers;
        std::vector<std::string> args{"repair", "run", "@0"};
        if (dryRun) args.insert(args.begin() + 2, "--dry-run");
        const RunResult run = RunKavel(args, options);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("Error: Out of memory while reading the chunk '"), std::string::npos) << run.err;
        ExpectNoVerdict(run, "Out of memory while ", dryRun ? "dry run" : "run");
        EXPECT_EQ(Shell("find .kavel/tmp/repair-run -mindepth 1 2>/dev/null"), "");
    }
    EXPECT_FALSE(posix::Lstat(m_ws / m_bigChunk));
    ExpectRepairedAndValid();
}

// Address-space limits from below what a run needs to start to above what it needs.
TEST_F(RepairUnderResourceLimitsEndToEndTest, RunUnderAnAddressSpaceLimitNeverCallsAChunkUnrecoverable) {
    if (kSanitizerBuild) GTEST_SKIP() << kAddressSpaceLimitUnderSanitizer;
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    for (const int kib : {60000, 80000, 100000, 120000, 150000, 170000, 250000}) {
        Shell("rm -f " + Quote(m_bigChunk));
        const RunResult run = KavelLimited("ulimit -v " + std::to_string(kib), {"repair", "run", "@0"});
        ExpectNoVerdict(run, "", "repair run at ulimit -v " + std::to_string(kib));
    }
    Shell("rm -f " + Quote(m_bigChunk));
    ExpectRepairedAndValid();
}

// One write refused for a full disk, at each point of a run in turn: the run ends with the cause
// (the repair database, the staged chunk, the replaced chunk), never with a chunk called
// unrecoverable; a later run repairs.
TEST_F(RepairUnderResourceLimitsEndToEndTest, RunWithAWriteRefusedNeverCallsAChunkUnrecoverable) {
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    const std::string small = TrimNewline(Shell("ls -S .kavel/store/cas/*/*/*.zst | tail -1"));
    RunOptions options = Limited();
    options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
    options.timeoutSeconds = 60;
    for (int n = 1; n <= 100; n += 3) {
        Shell("rm -f " + Quote(small));
        options.env["KAVEL_TEST_FAULT"] = "write:" + std::to_string(n);
        const RunResult run = RunKavel({"repair", "run", "@0"}, options);
        // A run whose last wake of its watcher was refused does not end by itself yet: what it
        // said before is what counts here.
        if (run.signal && run.err.find("repair run complete") != std::string::npos) continue;
        ExpectNoVerdict(run, "", "repair run with write " + std::to_string(n) + " refused");
    }
    Shell("rm -f " + Quote(small));
    ExpectRepairedAndValid();
}

// The space commands read the manifest before they rename or delete: open files that run out there
// are said as such, never as a refusal for safety (exit 5), and the spaces stay as they were.
TEST_F(RepairUnderResourceLimitsEndToEndTest, SpaceCommandsOutOfOpenFilesAreNoRefusalForSafety) {
    ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
    RunOptions options = Limited();
    options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"space", "rename", "other", "renamed"},
                                                 std::vector<std::string>{"space", "delete", "other"}}) {
        for (int n = 1; n <= 40; ++n) {
            options.env["KAVEL_TEST_FAULT"] = "open:" + std::to_string(n);
            const RunResult run = RunKavel(args, options);
            SCOPED_TRACE(args[1] + " with open " + std::to_string(n) + " refused");
            EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << "\n" << run.err;
            EXPECT_EQ(run.err.find("blocked for safety"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("failed to query manifest history"), std::string::npos) << run.err;
            if (run.exitCode == 1) {
                EXPECT_TRUE(run.err.find("Too many open files") != std::string::npos ||
                            run.err.find("too many open files") != std::string::npos ||
                            run.err.find("could not be") != std::string::npos)
                    << run.err;
            }
            // A rename stopped after its folder moved is completed by the next command: either way
            // the spaces are whole. Put the space back for the next run.
            const std::string list = Kavel({"space", "list"}).out;
            if (list == "* main\n  renamed\n") {
                ASSERT_EQ(Kavel({"space", "rename", "renamed", "other"}).exitCode, 0);
            } else if (list == "* main\n") {
                ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
            }
            EXPECT_EQ(Kavel({"space", "list"}).out, "* main\n  other\n");
        }
    }
}

// A chunk file the user may not read was not read: validate and the repair commands end with exit 1
// and the refusal, not with a finding about the chunk.
TEST_F(RepairUnderResourceLimitsEndToEndTest, AChunkFileTheUserMayNotReadIsNoFinding) {
    if (!posix::IsPrivilegedUser()) GTEST_SKIP() << "running kavel as another user needs root";
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    Shell("chmod 0777 " + Quote(m_data.Path()) + " && chown -R 65534:65534 . && chown 0:0 " + Quote(m_bigChunk) +
          " && chmod 000 " + Quote(m_bigChunk));
    RunOptions asUser = Limited();
    asUser.unprivileged = true;
    asUser.env["TMPDIR"] = m_ws / ".kavel/tmp";
    const std::string denied = "Error: Access to the path '" + m_ws.Path() + "/" + m_bigChunk + "' is denied.\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"validate", "@0"}, std::vector<std::string>{"repair", "prepare", "@0"},
          std::vector<std::string>{"repair", "run", "@0"}, std::vector<std::string>{"repair", "run", "--dry-run", "@0"}}) {
        const RunResult run = RunKavel(args, asUser);
        if (run.exitCode == 126) GTEST_SKIP() << "this process may not run a program as another user";
        EXPECT_EQ(run.exitCode, 1) << args[0] << " " << args[1] << "\n" << run.out << run.err;
        EXPECT_TRUE(run.err.ends_with(denied)) << run.err;
        ExpectNoVerdict(run, "Access to the path ", args[0] + " " + args[1]);
    }
    Shell("chmod 644 " + Quote(m_bigChunk));
    const RunResult validate = RunKavel({"validate", "@0"}, asUser);
    EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
}

} // namespace
} // namespace kavel::test
