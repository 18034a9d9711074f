// End-to-end: SIGINT, SIGTERM and SIGHUP cancel a run (exit 130, its traces rolled back) whatever
// standard descriptors it was started with; a run started under nohup keeps ignoring SIGHUP, and one
// started as a script's background job (SIGINT ignored) keeps ignoring SIGINT.
// Each signal follows an event of the run (its snapshot folder or output folder appearing), so the
// run is known to be under way when it comes.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// How the shell starts the job it signals.
enum class JobStart {
    FromATerminal,  // SIGINT as the shell had it
    AsAScript,      // SIGINT ignored, as a background job of a shell without job control has it
};

class ProgramCancelEndToEndTest : public WorkspaceFixture {
protected:
    // Starts `prefix kavel save redirections` in the background and sends it `signal` once its new
    // snapshot's note exists (or the run ended); the shell's output is "exit <code>" then. A shell
    // without job control starts a background job with SIGINT ignored: unless start says so, the
    // job gets SIGINT back, as a job that a terminal's shell starts has it.
    RunResult SignalSave(const std::string& prefix, const std::string& redirections, const std::string& signal,
                         JobStart start = JobStart::FromATerminal) const {
        const std::string job = start == JobStart::FromATerminal ? "env --default-signal=INT " : "";
        return RunShell("export XDG_DATA_HOME=" + Quote(m_data.Path()) +
                            "; notes() { compgen -G '.kavel/snapshots/main/*/note.md' | wc -l; }; before=$(notes); " +
                            job + prefix + " " + Quote(KavelBinary()) + " save " + redirections +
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

// A script's background job ignores SIGINT, so that Ctrl+C at the terminal stops only the script's
// foreground command: the save goes on. SIGTERM still cancels it.
TEST_F(ProgramCancelEndToEndTest, ASaveStartedWithSigintIgnoredKeepsIgnoringIt) {
    Shell("truncate -s 1G big.bin");
    auto run = SignalSave("", ">/dev/null", "INT", JobStart::AsAScript);
    EXPECT_EQ(run.out, "exit 0\n") << run.err;
    EXPECT_EQ(run.err.find("No such process"), std::string::npos) << "the save ended before the signal";
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots WHERE status = 1;"), "1");

    Shell("truncate -s 2G big.bin");
    run = SignalSave("", ">/dev/null", "TERM", JobStart::AsAScript);
    EXPECT_EQ(run.out, "exit 130\n") << run.err;
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "1");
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
