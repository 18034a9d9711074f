// End-to-end: SIGINT, SIGTERM and SIGHUP cancel a run (exit 130, its traces rolled back) whatever
// standard descriptors it was started with, and a run started under nohup keeps ignoring SIGHUP.
// Each signal follows an event of the run (its snapshot folder or output folder appearing), so the
// run is known to be under way when it comes.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class ProgramCancelEndToEndTest : public WorkspaceFixture {
protected:
    // Starts `prefix kavel save redirections` in the background and sends it `signal` once its new
    // snapshot's note exists (or the run ended); the shell's output is "exit <code>" then.
    RunResult SignalSave(const std::string& prefix, const std::string& redirections, const std::string& signal) const {
        return RunShell("export XDG_DATA_HOME=" + Quote(m_data.Path()) +
                            "; notes() { compgen -G '.kavel/snapshots/main/*/note.md' | wc -l; }; before=$(notes); " +
                            prefix + " " + Quote(KavelBinary()) + " save " + redirections +
                            " & pid=$!; "
                            "until [ \"$(notes)\" -gt \"$before\" ]; do "
                            "  kill -0 $pid 2>/dev/null || break; sleep 0.01; "
                            "done; kill -" + signal + " $pid; wait $pid; echo \"exit $?\"",
                        m_ws.Path());
    }

    TempDir m_data;
};

TEST_F(ProgramCancelEndToEndTest, SignalsCancelASaveWhateverStandardDescriptorsWereClosed) {
    // Sixteen gibibytes of zeros cost no disk and keep a save busy for many seconds.
    Shell("truncate -s 16G big.bin");
    for (const std::string redirections : {"", ">&- 2>&-", "<&- 2>&-"}) {
        for (const std::string signal : {"INT", "TERM", "HUP"}) {
            const std::string what = "[" + redirections + "] " + signal;
            const auto run = SignalSave("", redirections, signal);
            EXPECT_EQ(run.out, "exit 130\n") << what << run.err;
            EXPECT_EQ(run.err.ends_with("\nCanceled.\n"), redirections.empty()) << what << run.err;
            EXPECT_EQ(Shell("ls .kavel/snapshots/main"), "") << what;
            EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "0") << what;
        }
    }
}

TEST_F(ProgramCancelEndToEndTest, ASaveStartedUnderNohupIgnoresSighup) {
    Shell("truncate -s 1G big.bin");
    const auto run = SignalSave("nohup", ">/dev/null 2>/dev/null", "HUP");
    EXPECT_EQ(run.out, "exit 0\n") << run.err;
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots WHERE status = 1;"), "1");
}

TEST_F(ProgramCancelEndToEndTest, SighupEndsAnExtractWithoutItsOutputFolder) {
    Shell("truncate -s 2G big.bin");
    SaveOk();
    TempDir outside;
    const std::string output = outside / "out";
    RunOptions options = Opts();
    options.env["XDG_DATA_HOME"] = m_data.Path();
    options.terminateSignal = SIGHUP;
    options.terminateWhen = [&](const std::string&, int) { return Exists(output); };
    const auto run = RunKavel({"extract", "--parallel", "1", "--output", output, "@0"}, options);
    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_TRUE(run.err.ends_with("Canceled.\n")) << run.err;
    EXPECT_FALSE(Exists(output));
}

} // namespace
} // namespace kavel::test
