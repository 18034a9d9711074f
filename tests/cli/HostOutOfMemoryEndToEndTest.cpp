// End-to-end: a run whose memory runs out anywhere, from the host's first allocation on (the
// argument vector, the cancellation source, the watcher, the output buffer), ends with exit 1 and a
// line that says memory ran out, never with a signal or a crash report. The line of the host is made
// at the start, so writing it needs no memory; where not even an exception can be made, the
// last-resort handler writes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class HostOutOfMemoryEndToEndTest : public WorkspaceFixture {};

TEST_F(HostOutOfMemoryEndToEndTest, EveryAllocationFromASizeOnFailingEndsTheRunWithItsLine) {
    Shell("mkdir d; for i in $(seq 1 20); do echo \"file $i\" > d/f$i; done");
    SaveOk();
    TempDir data;
    // The least size that fails: 1 fails every allocation (nothing at all, not even an exception,
    // can be made), the larger ones let more of the run through.
    const std::vector<std::string> sizes = {"1", "100", "1000", "5000", "20000"};
    const std::vector<std::vector<std::string>> commands = {
        {"version"}, {"history", "list"}, {"validate", "@0"}, {"verify", "@0"}, {"save"}, {"gc"}, {"nosuch"}, {}};
    for (const auto& size : sizes) {
        for (const auto& args : commands) {
            SCOPED_TRACE(size + " " + (args.empty() ? "(none)" : args[0]));
            RunOptions options = Opts();
            options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
            options.env["KAVEL_TEST_FAIL_ALLOC_FROM"] = size;
            options.env["XDG_DATA_HOME"] = data.Path();
            const auto run = RunKavel(args, options);
            // Exit 1, or the code of a run that memory did not stop (2 for an unknown word).
            const int unhindered = !args.empty() && args[0] == "nosuch" ? 2 : 0;
            ASSERT_TRUE(run.exitCode == unhindered || run.exitCode == 1) << run.exitCode << "\n" << run.err;
            if (run.exitCode == 1) {
                EXPECT_NE(run.err.find("Out of memory while "), std::string::npos) << run.err;
            }
            EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("Fatal error"), std::string::npos) << run.err;
        }
    }
    EXPECT_FALSE(Exists(data / "kavel/crash")) << "no crash report for a machine that ran out of memory";
    // The host's own line, when nothing could be allocated at all.
    RunOptions options = Opts();
    options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
    options.env["KAVEL_TEST_FAIL_ALLOC_FROM"] = "1";
    const auto run = RunKavel({"history", "list"}, options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Error: Out of memory while running 'kavel history'.\n");
    // A command word with a control character is quoted there as in any error line.
    const auto quoted = RunKavel({"\x1B[31mred\nfake"}, options);
    EXPECT_EQ(quoted.exitCode, 1);
    EXPECT_EQ(quoted.err, "Error: \"Out of memory while running 'kavel \\033[31mred\\nfake'.\"\n");
    EXPECT_EQ(Kavel({"validate", "@0"}).exitCode, 0);
}

// The Nth allocation of the run failing, once or from there on (as SQLite's malloc test runs), for
// each of the host's first allocations and beyond: exit 1 with the line that memory ran out (or the
// run absorbed it and went on), never a signal, a hang or a crash report.
TEST_F(HostOutOfMemoryEndToEndTest, TheNthAllocationFailingEndsTheRunWithItsLine) {
    Shell("echo one > a.txt");
    SaveOk();
    TempDir data;
    std::vector<int> counts;
    for (int n = 1; n <= 60; ++n) counts.push_back(n);
    for (int n : {80, 120, 200, 400, 800, 1000, 1500}) counts.push_back(n);
    const std::vector<std::vector<std::string>> commands = {
        {"version"}, {"history", "list"}, {"verify", "@0"}, {"save", "--full"}};
    for (const auto& args : commands) {
        for (const int n : counts) {
            for (const std::string sticky : {"", "+"}) {
                const std::string fault = "malloc:" + std::to_string(n) + sticky;
                SCOPED_TRACE(args[0] + " " + fault);
                RunOptions options = Opts();
                options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
                options.env["KAVEL_TEST_FAULT"] = fault;
                options.env["XDG_DATA_HOME"] = data.Path();
                options.timeoutSeconds = 60;
                const auto run = RunKavel(args, options);
                ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << "\n" << run.err;
                if (run.exitCode == 1) {
                    const auto first = run.err.find("Out of memory");
                    EXPECT_NE(first, std::string::npos) << run.err;
                    EXPECT_EQ(run.err.find("Out of memory", first + 1), std::string::npos) << "said twice: " << run.err;
                }
            }
        }
    }
    EXPECT_FALSE(Exists(data / "kavel/crash"));
    EXPECT_EQ(Kavel({"validate", "@0"}).exitCode, 0);
}

} // namespace
} // namespace kavel::test
