// End-to-end: memory (ulimit -v) or open files (ulimit -n) that run out never make 'kavel verify'
// or 'kavel validate' call a sound snapshot damaged: each run ends with exit 0, or with exit 1 and
// an error line that names the cause; never exit 6, a signal or a crash report. Afterwards the lock
// is free and the snapshot validates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class ChecksUnderResourceLimitsEndToEndTest : public WorkspaceFixture {
protected:
    // Many small files and one large one, as a workspace that reaches a limit has.
    void SetUp() override {
        WorkspaceFixture::SetUp();
        for (int i = 0; i < 2000; ++i) WriteFile(m_ws / ("small/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
        WriteFile(m_ws / "blobs/b06.bin", RandomBytes(30u << 20, 6));
        SaveOk();
        m_tree = TreeDigest();
    }

    // kavel with args after the shell line limit ("ulimit -v 400000").
    RunResult KavelLimited(const std::string& limit, const std::vector<std::string>& args) const {
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        options.timeoutSeconds = 120;
        std::vector<std::string> line{"-c", limit + "; exec \"$0\" \"$@\"", KavelBinary()};
        line.insert(line.end(), args.begin(), args.end());
        return RunProgram("/bin/bash", line, options);
    }

    // Exit 0, or exit 1 with an error line of its own (not a bare "Error:", not a type name of the
    // language's library); no signal, no crash report. Then the lock is free, the snapshot
    // validates and the working files are as saved.
    void ExpectCleanEnd(const RunResult& run, const std::string& what) const {
        SCOPED_TRACE(what);
        EXPECT_FALSE(run.signal) << run.err;
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << "\n" << run.out << run.err;
        if (run.exitCode == 1) {
            const auto at = run.err.find("Error: ");
            ASSERT_NE(at, std::string::npos) << run.err;
            const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
            EXPECT_GT(line.size(), std::string("Error: ").size() + 4) << run.err;
            EXPECT_EQ(line.find("std::"), std::string::npos) << run.err;
        }
        EXPECT_FALSE(AnyCrashReport(m_data.Path())) << run.err;
        const RunResult validate = Kavel({"validate", "@0"});
        EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
        EXPECT_EQ(TreeDigest(), m_tree);
    }

    // One digest of every working file's path and bytes.
    std::string TreeDigest() const {
        return Shell("find . -path ./.kavel -prune -o -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum");
    }

    TempDir m_data;
    std::string m_tree;
};

// Address-space limits from below what a run needs to start its workers to above what it needs.
const std::vector<int> kAddressSpaceKib = {100000, 200000, 300000, 400000, 600000, 800000, 1000000, 1500000};

TEST_F(ChecksUnderResourceLimitsEndToEndTest, MemoryThatRunsOutEndsVerifyAndValidateWithTheCauseNeverAVerdict) {
    if (kSanitizerBuild) GTEST_SKIP() << kAddressSpaceLimitUnderSanitizer;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"verify", "@0"},
                                                 std::vector<std::string>{"validate", "@0"}}) {
        for (const int kib : kAddressSpaceKib) {
            const RunResult run = KavelLimited("ulimit -v " + std::to_string(kib), args);
            ExpectCleanEnd(run, args[0] + " at ulimit -v " + std::to_string(kib));
        }
    }
}

// A restore reads the same store: memory that runs out ends it with the cause, restored or rolled back.
TEST_F(ChecksUnderResourceLimitsEndToEndTest, MemoryThatRunsOutEndsARestoreWithTheCause) {
    if (kSanitizerBuild) GTEST_SKIP() << kAddressSpaceLimitUnderSanitizer;
    for (const int kib : kAddressSpaceKib) {
        const RunResult run = KavelLimited("ulimit -v " + std::to_string(kib), {"restore", "@0"});
        ExpectCleanEnd(run, "restore at ulimit -v " + std::to_string(kib));
    }
}

TEST_F(ChecksUnderResourceLimitsEndToEndTest, OpenFilesThatRunOutEndVerifyAndValidateWithTheCause) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"verify", "@0"},
                                                 std::vector<std::string>{"validate", "@0"}}) {
        for (const int files : {12, 16, 20, 24, 32, 64}) {
            const RunResult run = KavelLimited("ulimit -n " + std::to_string(files), args);
            ExpectCleanEnd(run, args[0] + " at ulimit -n " + std::to_string(files));
            if (run.exitCode == 1) {
                EXPECT_NE(run.err.find("oo many open files"), std::string::npos) << run.err;
            }
        }
    }
}

} // namespace
} // namespace kavel::test
