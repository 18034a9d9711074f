// End-to-end: an open of a database file (or of its journal, log or -shm file) that fails once for
// want of a descriptor. SQLite tries a file it could not open for writing again read-only and
// reports a later failure with another errno; the command must still end with exit 0, or with exit 1
// and a line that says "Too many open files", never "attempt to write a readonly database" or
// "unable to open database file" alone, and leave the workspace sound.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

struct Case {
    const char* name;
    std::vector<std::string> args;
};

const Case kCases[] = {
    {"ActivityList", {"activity", "list"}},            // the activity log: read, and written at the end
    {"NoteAppend", {"note", "@0", "append", "more"}},  // the manifest database, written in a transaction
    {"SpaceCreate", {"space", "create", "extra"}},
    {"RepairStatus", {"repair", "status"}},            // the repair database, read
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DatabaseOpenFaultEndToEndTest : public WorkspaceFixture, public ::testing::WithParamInterface<Case> {
protected:
    // kavel with args in a fresh copy of the workspace, its fault "<N>" or "" (none, counting the
    // opens into counts); the copy is left in m_copy.
    RunResult RunInCopy(const std::vector<std::string>& args, const std::string& fault, const std::string& counts) {
        RemoveTree(m_copy.Path() + "/ws");
        Shell("cp -a . " + Quote(m_copy.Path() + "/ws"));
        RunOptions options = Opts();
        options.cwd = m_copy.Path() + "/ws";
        options.timeoutSeconds = 30;
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["XDG_DATA_HOME"] = m_data.Path();
        if (!fault.empty()) options.env["KAVEL_TEST_FAULT"] = "open:" + fault;
        if (!counts.empty()) options.env["KAVEL_TEST_FAULT_COUNTS"] = counts;
        return RunKavel(args, options);
    }

    TempDir m_copy;
    TempDir m_data;
};

TEST_P(DatabaseOpenFaultEndToEndTest, EveryOpenFailedOnceEndsCleanlyWithItsCause) {
    const Case& c = GetParam();
    WriteFile(m_ws / "a.txt", "a");
    SaveOk();
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);

    const std::string counts = m_data.Path() + "/counts";
    const RunResult clean = RunInCopy(c.args, "", counts);
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    long opens = 0;
    std::istringstream lines(ReadFile(counts));
    for (std::string kind; lines >> kind;) {
        long calls = 0;
        lines >> calls;
        if (kind == "open") opens = calls;
    }
    ASSERT_GT(opens, 0);

    int failed = 0;
    for (long n = 1; n <= opens; ++n) {
        const RunResult run = RunInCopy(c.args, std::to_string(n), {});
        const std::string at = c.name + std::string(" with open ") + std::to_string(n) + " failing: ";
        ASSERT_FALSE(run.signal) << at << run.err;
        ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << at << "exit " << run.exitCode << ": " << run.err;
        if (run.exitCode == 1) {
            ++failed;
            EXPECT_NE(run.err.find("Too many open files"), std::string::npos) << at << run.err;
            EXPECT_EQ(run.err.find("readonly"), std::string::npos) << at << run.err;
        }
        EXPECT_FALSE(AnyCrashReport(m_data.Path())) << at;
        RunOptions options = Opts();
        options.cwd = m_copy.Path() + "/ws";
        const RunResult validate = RunKavel({"validate", "@0"}, options);
        EXPECT_EQ(validate.exitCode, 0) << at << validate.err;
    }
    // The opens of its databases are among them: some of the runs failed.
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, DatabaseOpenFaultEndToEndTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavel::test
