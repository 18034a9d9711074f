// End-to-end: SIGINT, SIGTERM and SIGHUP cancel a run (exit 130, its traces rolled back) whatever
// standard descriptors it was started with; a run started under nohup keeps ignoring SIGHUP, and one
// started as a script's background job (SIGINT ignored) keeps ignoring SIGINT.
// Each signal follows an event of the run (its snapshot folder or output folder appearing), so the
// run is known to be under way when it comes. A signal needs no thread: with the standard-input
// watcher's thread refused, SIGTERM at any point of a long command still cancels it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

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

// Standard input is read for a cancel line only where one can still come (a pipe, a FIFO, a
// socket) or KAVEL_STDIN_CANCEL is 1: a shell loop that reads its lines from a file runs kavel once
// per line, with the rest of the file left to the loop, and a file's "cancel" cancels nothing.
TEST_F(ProgramCancelEndToEndTest, OnlyAPipeOnStandardInputIsReadForACancelLine) {
    TempDir lists;
    WriteFile(lists / "commits.txt", "one\ntwo\nthree\n");
    WriteFile(lists / "cancel.txt", "cancel\n");
    const std::string kavel = "XDG_DATA_HOME=" + Quote(m_data.Path()) + " " + Quote(KavelBinary());
    Shell("while read -r c; do echo \"$c\" > f.txt; " + kavel + " save -m \"$c\" >/dev/null 2>&1 || exit 1; done < " +
          Quote(lists / "commits.txt"));
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots WHERE status = 1;"), "3");

    // A gibibyte of zeros read again (--full) keeps a save busy for a second or more: a cancel that
    // is read ends it.
    Shell("truncate -s 1G big.bin");
    const std::string cancelFile = "< " + Quote(lists / "cancel.txt");
    const struct {
        std::string before;  // the shell's words before kavel
        std::string input;   // and after it
        int exitCode;
    } cases[] = {
        {"", cancelFile, 0},
        {"KAVEL_STDIN_CANCEL=1 ", cancelFile, 130},
        {"", "< /dev/null", 0},
        {"printf 'cancel\\n' | ", "", 130},  // a piped cancel line still cancels
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + c.input);
        const auto run = RunShell(c.before + kavel + " save --full --parallel 1 " + c.input +
                                      " >/dev/null 2>&1; echo \"exit $?\"",
                                  m_ws.Path());
        EXPECT_EQ(run.out, "exit " + std::to_string(c.exitCode) + "\n") << run.err;
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots WHERE status = 1;"), "5");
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

// A command that the test shim sends SIGTERM (from the thread that makes the first file whose path
// holds the text at) while the thread of its standard-input watcher, the run's first, was refused
// as in a full pids cgroup: the signal's handler only requests the interrupt, which the run's own
// threads and waits act on.
class CancelWithoutWatcherEndToEndTest : public WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        // Two gibibytes of zeros (no disk) keep every command busy for seconds; the small files give
        // restore and extract folders to make files in.
        Shell("truncate -s 2G big.bin; for d in d0 d1 d2; do mkdir $d; for i in $(seq 1 40); do echo \"$d $i\" > "
              "$d/f$i; done; done");
        SaveOk();
    }

    RunResult SignalledRun(const std::vector<std::string>& args, const std::string& at) const {
        RunOptions options = Opts();
        options.stdinText = std::string();  // a pipe, as the desktop program gives it: the watcher runs
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_SIGNAL_AT_CREATE"] = at;
        options.env["KAVEL_TEST_SIGNAL"] = std::to_string(SIGTERM);
        options.env["KAVEL_TEST_REFUSE_THREAD_START"] = "1";
        options.env["KAVEL_TEST_REFUSE_THREAD_START_MARK"] = m_mark.Path() + "/refused";
        return RunKavel(args, options);
    }

    TempDir m_mark;
    TempDir m_outside;
};

TEST_F(CancelWithoutWatcherEndToEndTest, SigtermAtAnyPointOfALongCommandEndsItWith130) {
    struct Case {
        std::vector<std::string> args;
        std::string at;           // the signal comes right after the first file made under a path holding it
        std::string before = {};  // a shell command run first in the workspace
    };
    const std::string out = m_outside / "out";
    const std::vector<Case> cases = {
        {{"validate", "@0"}, "/.lock"},
        {{"validate", "@0"}, "manifest.db-wal"},
        {{"verify", "@0"}, "/.lock"},
        {{"verify", "@0"}, "manifest.db-wal"},
        {{"save", "--full"}, "/.lock"},
        {{"save", "--full"}, "/.note.md."},  // the new note, written under a temporary name first
        {{"save", "--full"}, ".zst.tmp_", "head -c 1M /dev/urandom > fresh.bin"},  // the first new object
        {{"restore", "--parallel", "1", "@0"}, "/moved.sqlite", "rm -rf d0 d1 d2"},
        {{"restore", "--parallel", "1", "@0"}, "/d1/", "rm -rf d0 d1 d2"},
        {{"extract", "--parallel", "1", "--output", out, "@0"}, "/.lock", "rm -rf " + Quote(out)},
        {{"extract", "--parallel", "1", "--output", out, "@0"}, "/out/d1/", "rm -rf " + Quote(out)},
        {{"gc"}, "/.lock"},
        {{"gc"}, "/content/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.at);
        if (!c.before.empty()) Shell(c.before);
        Shell("rm -f " + Quote(m_mark / "refused"));
        const auto run = SignalledRun(c.args, c.at);
        EXPECT_EQ(run.exitCode, 130) << run.out << run.err;
        EXPECT_TRUE(run.err.find("Canceled.\n") != std::string::npos ||
                    run.err.find(" was canceled.\n") != std::string::npos)
            << run.err;
        EXPECT_TRUE(Exists(m_mark / "refused")) << "the watcher's thread was not refused";
    }
    // Nothing of the cancelled runs stays: the one snapshot, sound.
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "1");
    EXPECT_EQ(Kavel({"validate", "@0"}).exitCode, 0);
}

} // namespace
} // namespace kavel::test
