// A standard output that cannot be written: a full device, a descriptor closed before the run, a
// pipe whose reader has gone. The run fails instead of reporting success, says why (and what it had
// already completed) on standard error, and writes no crash report.

#include <gtest/gtest.h>

#include <functional>

#include "core/Common/Posix/Posix.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class StandardOutputTest : public WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        WriteFile(m_ws / "a.txt", "one\n");
        SaveOk();
        WriteFile(m_ws / "a.txt", "two\n");
        SaveOk();
    }

    RunResult KavelTo(StdoutTarget target, const std::vector<std::string>& args) const {
        RunOptions options = Opts();
        options.stdoutTarget = target;
        options.env["XDG_DATA_HOME"] = m_data.Path();
        return RunKavel(args, options);
    }

    std::size_t SnapshotCount() const { return posix::ListDirectory(m_ws / ".kavel/snapshots/main").size(); }

    TempDir m_data;  // the runs' per-user folder: crash reports would land there
};

// Every command that prints, and the commands whose change commits before they print, against the
// three outputs that take nothing. A command that prints nothing (note overwrite) fails only when its
// output was closed before it started.
TEST_F(StandardOutputTest, UnwritableOutputFailsTheRunAndNamesTheCause) {
    int saves = 0;
    struct Case {
        std::vector<std::string> args;
        std::string completed;      // what the line says was done anyway
        bool prints = true;
        std::function<void()> before = {};
        std::function<void()> after = {};  // checks that the change happened
    };
    std::size_t snapshotsBefore = 0;
    const std::vector<Case> cases = {
        {{"history"}},
        {{"history", "--json"}},
        {{"history", "show", "@0"}},
        {{"diff", "@1", "@0"}},
        {{"diff", "@1", "@0", "--json"}},
        {{"diff-text", "@1", "@0", "a.txt"}},
        {{"verify", "@0"}},
        {{"version"}},
        {{"space", "list"}},
        {{"config", "show"}},
        {{"help"}},
        {{"save"},
         "The snapshot was saved.",
         true,
         [&] {
             WriteFile(m_ws / "a.txt", "saved " + std::to_string(++saves) + "\n");
             snapshotsBefore = SnapshotCount();
         },
         [&] { EXPECT_EQ(SnapshotCount(), snapshotsBefore + 1); }},
        {{"note", "@0", "overwrite", "kept"},
         "The note was saved.",
         false,
         [] {},
         [&] { EXPECT_EQ(TrimNewline(Kavel({"note", "@0", "show"}).out), "kept"); }},
        {{"delete", "@0"},
         "The snapshot was deleted.",
         true,
         [&] { snapshotsBefore = SnapshotCount(); },
         [&] { EXPECT_EQ(SnapshotCount(), snapshotsBefore - 1); }},
    };
    struct Target {
        StdoutTarget target;
        const char* name;
        std::string cause;  // empty: a closed pipe, which the exit code alone reports
        int exitCode;
    };
    const Target targets[] = {
        {StdoutTarget::DiskFull, "/dev/full", "No space left on device", 1},
        {StdoutTarget::Closed, ">&-", "standard output is closed", 1},
        {StdoutTarget::ClosedPipe, "closed pipe", "", 141},
    };
    for (const Target& target : targets) {
        for (const Case& c : cases) {
            std::string label = target.name;
            for (const auto& arg : c.args) label += " " + arg;
            SCOPED_TRACE(label);
            if (c.before) c.before();
            const RunResult run = KavelTo(target.target, c.args);
            EXPECT_FALSE(run.signal) << "ended by signal " << run.signal.value_or(0);
            // Writing nothing fails nothing, unless the output was closed from the start.
            const bool fails = c.prints || target.target == StdoutTarget::Closed;
            if (!fails) {
                EXPECT_EQ(run.exitCode, 0) << run.err;
                EXPECT_EQ(run.err.find("Could not write standard output"), std::string::npos) << run.err;
            } else {
                EXPECT_EQ(run.exitCode, target.exitCode) << run.err;
                if (target.cause.empty()) {
                    EXPECT_EQ(run.err.find("Could not write standard output"), std::string::npos) << run.err;
                } else {
                    std::string line = "Could not write standard output: " + target.cause + ".";
                    if (!c.completed.empty()) line += " " + c.completed;
                    EXPECT_TRUE(run.err.ends_with(line + "\n")) << run.err;
                    EXPECT_EQ(run.err.find("Could not write standard output"), run.err.rfind(line)) << run.err;
                }
            }
            if (c.after) c.after();
        }
    }
    EXPECT_FALSE(AnyCrashReport(m_data.Path()));
}

// The run's activity record is written after the output check: it says the run failed, with the code
// the run ended with.
TEST_F(StandardOutputTest, ActivityRecordSaysTheRunFailed) {
    const std::string settingsPath = m_ws / ".kavel/activity/settings.json";
    std::string settings = ReadFile(settingsPath);
    const auto at = settings.find("\"enabled\": false");
    ASSERT_NE(at, std::string::npos) << settings;
    WriteFile(settingsPath, settings.replace(at, 16, "\"enabled\": true"));

    EXPECT_EQ(KavelTo(StdoutTarget::DiskFull, {"history"}).exitCode, 1);
    EXPECT_EQ(KavelTo(StdoutTarget::ClosedPipe, {"space", "list"}).exitCode, 141);
    const RunResult list = Kavel({"activity", "list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("failed   exit=141 space list"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("failed   exit=1   history"), std::string::npos) << list.out;
    const RunResult shown = Kavel({"activity", "show", "@2"});
    EXPECT_NE(shown.out.find("Could not write standard output: No space left on device."), std::string::npos)
        << shown.out;
}

} // namespace
} // namespace kavel::test
