/*
 * Runs `kavel diff-file` as a whole program against a prepared workspace and pins its exit code,
 * standard output and standard error. A test stores a snapshot, writes or omits the working copy,
 * and hands the arguments to RunIn, which starts the program in the workspace root so that "."
 * means the working folder. Progress lines are filtered out before standard error is compared. The
 * hash formatter is called directly, without a run.
 */
#include "cli/Commands/DiffFileCommand.h"

#include <gtest/gtest.h>

#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "tests/cli/Commands/DiffCommandTestUtil.h"
#include "tests/core/Features/Diff/DiffServiceFixture.h"
#include "tests/support/TestSupport.h"

namespace kavel::cli {
namespace {

using test::DiffWorkspace;

test::RunResult RunIn(const DiffWorkspace& ws, const std::vector<std::string>& args) {
    test::RunOptions options;
    options.cwd = ws.Root();
    return test::RunKavel(args, options);
}

std::string WithoutProgress(const std::string& err) { return test::StderrLinesWithout(err, "diff-file: "); }

TEST(DiffFileCommandTest, SameAndDifferentBlocks) {
    DiffWorkspace ws;
    const std::string text = "hello\n";
    const std::string hash = Blake3HashCalculator::HashHex(text);
    ws.AddTextSnapshot("s1", "a.txt", text);
    test::WriteFile(ws.Path("a.txt"), text);

    auto same = RunIn(ws, {"diff-file", "@0", ".", "a.txt"});
    EXPECT_EQ(same.exitCode, 0) << same.err;
    EXPECT_EQ(same.out, "Status: same\nPath  : a.txt\nSize  : 6 B\nHash  : blake3:" + hash + "\n");
    // The hash is printed as upper-case hex; equality with its own upper-cased form proves it
    // without a fixed digest in the test.
    EXPECT_EQ(hash, TextUtil::ToUpperAscii(hash));
    EXPECT_EQ(WithoutProgress(same.err), "");
    EXPECT_NE(same.err.find("diff-file: hashing-right 6 B / 6 B\n"), std::string::npos);

    test::WriteFile(ws.Path("a.txt"), "hello, world\n");
    const std::string changed = Blake3HashCalculator::HashHex(std::string("hello, world\n"));
    // Option names match in any letter case, and naming "main" finds the same snapshot that the
    // run above found without the option.
    auto different = RunIn(ws, {"diff-file", "--Space", "main", "@0", ".", "a.txt"});
    EXPECT_EQ(different.exitCode, 0);
    EXPECT_EQ(different.out, "Status: different\nPath  : a.txt\n\nLeft:\n  Ref   : @0\n  Exists: yes\n  Size  : 6 B\n"
                             "  Hash  : blake3:" + hash + "\n\nRight:\n  Ref   : .\n  Exists: yes\n  Size  : 13 B\n"
                             "  Hash  : blake3:" + changed + "\n");
}

TEST(DiffFileCommandTest, FailuresAndUsage) {
    DiffWorkspace ws;
    ws.AddTextSnapshot("s1", "a.txt", "x");
    test::TempDir outside;
    test::WriteFile(outside / "secret.txt", "s\n");
    // The link target really exists, so out/secret.txt fails because it resolves outside the
    // workspace, not because it is missing.
    posix::CreateSymlink(outside.Path(), ws.Path("out"));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const std::string usage = DiffFileCommand().Usage() + "\n";
    // Exit 4 means something was not found, 1 a refused comparison, 2 a usage error, which also
    // prints the usage text. After "--" a name such as -notes.txt is taken as the path, but a "--"
    // between the two refs is a usage error even though three operands remain.
    const std::vector<Case> cases = {
        {{"@0", ".", "a.txt"}, 4, "Error: file not found on right side: a.txt\n"},
        {{"@0", ".", "--", "-notes.txt"}, 4, "Error: file not found on either side: -notes.txt\n"},
        {{"@0", ".", "out/secret.txt"}, 1, "Error: Path escapes workspace: out/secret.txt\n"},
        {{"@0", ".", "../a.txt"}, 1, "Error: Parent traversal is not allowed: '../a.txt'\n"},
        {{".", "./", "a.txt"}, 1, "Error: comparing working folder to working folder is not supported.\n"},
        {{"@0", "@", "a.txt"}, 1, "Error: Invalid snapshot selector '@'. Use '@0' for latest, '@1' for previous, etc.\n"},
        {{"@0", "nomatch", "a.txt"}, 4, "Error: Snapshot 'nomatch' not found in space 'main'.\n"},
        {{"@0", "--", "@0", "a.txt"}, 2, "Error: diff-file requires <left-ref> <right-ref> <path>.\n" + usage},
        {{"@0", "@0", "a.txt", "--space"}, 2, "Error: --space requires a value.\n" + usage},
        {{"-x", "@0", "@0", "a.txt"}, 2, "Error: Unknown argument '-x' for diff-file.\n" + usage},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"diff-file"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = RunIn(ws, args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(WithoutProgress(run.err), c.err);
    }
}

TEST(DiffFileCommandTest, HashFormat) {
    DiffFileSide side;
    // A side with no hash prints a placeholder, and the algorithm prefix appears once an algorithm
    // is set: "ABC" becomes "blake3:ABC".
    EXPECT_EQ(DiffFileCommand::FormatHash(side), "(none)");
    side.ContentHash = "ABC";
    EXPECT_EQ(DiffFileCommand::FormatHash(side), "ABC");
    side.HashAlgorithm = "blake3";
    EXPECT_EQ(DiffFileCommand::FormatHash(side), "blake3:ABC");
}

} // namespace
} // namespace kavel::cli
