// End-to-end: a file-size limit (ulimit -f) does not end kavel with SIGXFSZ. The write past it fails
// with "File too large" naming the file (exit 1, no crash report), or naming the database when a
// database grows past it, and the run cleans up as after any failed write: a save leaves no chunk or
// snapshot, a restore puts the working files back, an extract leaves no output folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class FileSizeLimitEndToEndTest : public WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        // Random bytes do not compress: every file written from them passes a limit of 1 MiB.
        WriteFile(m_ws / "big.bin", RandomBytes(3 << 20, 7));
        WriteFile(m_ws / "small.txt", "small");
    }

    // kavel with args under a file-size limit of kib KiB (1 MiB unless given), started with the
    // default SIGXFSZ action.
    RunResult KavelLimited(const std::vector<std::string>& args, int kib = 1024) const {
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        std::vector<std::string> line{"-c", "trap - XFSZ; ulimit -f " + std::to_string(kib) + "; exec \"$0\" \"$@\"",
                                      KavelBinary()};
        line.insert(line.end(), args.begin(), args.end());
        return RunProgram("/bin/bash", line, options);
    }
    void ExpectFailedWrite(const RunResult& run, const std::string& pathStart) const {
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("File too large : '" + pathStart), std::string::npos) << run.err;
        EXPECT_FALSE(AnyCrashReport(m_data.Path()));
    }
    std::string StoreLeftovers() const { return Shell("find .kavel/store -name '*.tmp*'"); }

    TempDir m_data;
};

TEST_F(FileSizeLimitEndToEndTest, ASaveFailsAndLeavesNoChunkOrSnapshot) {
    const std::string chunksBefore = Shell("find .kavel/store/cas -type f | sort");
    ExpectFailedWrite(KavelLimited({"save"}), m_ws / ".kavel/store/cas/");
    EXPECT_EQ(Shell("find .kavel/store/cas -type f | sort"), chunksBefore);
    EXPECT_EQ(StoreLeftovers(), "");
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "0");
    EXPECT_EQ(Shell("ls .kavel/snapshots/main"), "");
    SaveOk();
}

// SQLite does not always keep the errno of a write it could not do (a commit's, for one): the
// database that reached the limit is named with the cause all the same.
TEST_F(FileSizeLimitEndToEndTest, ASaveWhoseManifestReachesTheLimitSaysSo) {
    RemoveTree(m_ws / "big.bin");
    // One small content under many long names: a single chunk, and a folder listing far larger
    // than the limit of 128 KiB.
    const std::string longName(200, 'n');
    for (int i = 0; i < 1000; ++i) WriteFile(m_ws / ("d/" + longName + std::to_string(i)), "same");
    const RunResult run = KavelLimited({"save"}, 128);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("The manifest database could not be written (disk I/O error; file too large)."),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(AnyCrashReport(m_data.Path()));
    EXPECT_EQ(StoreLeftovers(), "");
    EXPECT_EQ(Shell("ls .kavel/snapshots/main"), "");
    SaveOk();
}

TEST_F(FileSizeLimitEndToEndTest, ARestoreIsRolledBackAndAnExtractLeavesNoOutputFolder) {
    SaveOk();
    const std::string edited = RandomBytes(3 << 20, 8);
    WriteFile(m_ws / "big.bin", edited);
    ExpectFailedWrite(KavelLimited({"restore", "@0"}), m_ws.Path() + "/");
    EXPECT_EQ(ReadFile(m_ws / "big.bin"), edited);
    EXPECT_EQ(Shell("ls -A"), ".kavel\nbig.bin\nsmall.txt");
    EXPECT_EQ(Shell("find .kavel/tmp -path '*restore*'"), "");
    EXPECT_EQ(StoreLeftovers(), "");

    TempDir outside;
    const std::string output = outside / "out";
    ExpectFailedWrite(KavelLimited({"extract", "--output", output, "@0"}), output + "/");
    EXPECT_FALSE(Exists(output));

    // Without the limit both work.
    EXPECT_EQ(Kavel({"restore", "@0"}).exitCode, 0);
    EXPECT_EQ(ReadFile(m_ws / "big.bin"), RandomBytes(3 << 20, 7));
    EXPECT_EQ(Kavel({"extract", "--output", output, "@0"}).exitCode, 0);
    EXPECT_EQ(ReadFile(output + "/big.bin"), RandomBytes(3 << 20, 7));
}

} // namespace
} // namespace kavel::test
