/*
 * Runs `kavel diff-text` as a whole program and pins the printed diff, the limits, the exit codes
 * and the messages on standard error. Most tests go through E2e, which prepares a workspace,
 * starts the program in it and checks after each run, failed or cancelled ones included, that no
 * temporary copies remain. Two parsing and formatting helpers are tested by direct calls. The last
 * test builds its snapshots with real init and save commands instead of the fixture, and feeds the
 * printed diff to patch.
 */
#include "cli/Commands/DiffTextCommand.h"

#include <gtest/gtest.h>

#include "core/Features/Cas/Blake3HashCalculator.h"
#include "tests/cli/Commands/DiffCommandTestUtil.h"
#include "tests/core/Features/Diff/DiffServiceFixture.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"

namespace kavel::cli {
namespace {

using test::DiffWorkspace;
using test::RunKavel;

// Runs kavel in the workspace with a private temporary folder, then checks that neither that folder
// nor .kavel/tmp/diff-text keeps anything of the run.
struct E2e {
    DiffWorkspace ws;
    test::TempDir tmp;

    // The leftover checks are EXPECTs, so a failure is recorded and the result still reaches the
    // caller. Both folders must be empty after each run, which lets one E2e serve a whole table of
    // cases.
    test::RunResult Run(const std::vector<std::string>& args, std::optional<std::string> stdinText = std::nullopt) {
        test::RunOptions options;
        options.cwd = ws.Root();
        // Pointing TMPDIR at a folder of this test's own makes the emptiness check below
        // meaningful; a shared temporary folder could hold other programs' files.
        options.env["TMPDIR"] = tmp.Path();
        options.stdinText = std::move(stdinText);
        auto result = RunKavel(args, options);
        EXPECT_TRUE(ws.DiffTextLeftovers().empty());
        EXPECT_TRUE(posix::ListDirectory(tmp.Path()).empty());
        return result;
    }
};

using test::StderrLinesWithout;

TEST(DiffTextCommandTest, PrintsTheUnifiedDiffOfAChangedLine) {
    E2e e;
    e.ws.AddTextSnapshot("s1", "a.txt", "a\nb\nc\n");
    test::WriteFile(e.ws.Path("a.txt"), "a\nB\nc\n");
    auto run = e.Run({"diff-text", "@0", ".", "a.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "--- left:@0/a.txt\n+++ right:./a.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
    // Redirected standard error: whole progress lines, no carriage return, nothing else.
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    EXPECT_NE(run.err.find("diff-text: resolving\n"), std::string::npos);
    // With the progress lines taken out nothing may remain, so a successful diff gives no warning.
    EXPECT_EQ(StderrLinesWithout(run.err, "diff-text: "), "");
}

TEST(DiffTextCommandTest, OutcomesAndExitCodes) {
    E2e e;
    // The last argument is the content's size in bytes: "x\r\ny\r\n" is 6. The binary content
    // needs its explicit length 2, because a string built from the bare literal would stop at the
    // leading NUL and be empty.
    e.ws.AddSnapshot("s1", {test::FileEntry("crlf.txt", e.ws.AddContent("x\r\ny\r\n"), 6),
                            test::FileEntry("bin.dat", e.ws.AddContent(std::string("\0\1", 2)), 2),
                            test::FileEntry("only-left.txt", e.ws.AddContent("l\n"), 2)});
    // The same two lines with LF endings: the case below expects "No differences.", so a change of
    // line ending alone does not count as a change.
    test::WriteFile(e.ws.Path("crlf.txt"), "x\ny\n");
    test::WriteFile(e.ws.Path("bin.dat"), "text\n");
    test::WriteFile(e.ws.Path("only-right.txt"), "r\n");
    test::TempDir outside;
    test::WriteFile(outside / "secret.txt", "s\n");
    posix::CreateSymlink(outside.Path(), e.ws.Path("out"));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;  // standard error without the progress lines
    };
    // Exit 0 covers equal files, 4 something not found, 1 a comparison that is refused. With
    // --max-bytes 3 both sides are too large (6 B and 4 B), and the left one is reported. The
    // snapshot list holds one entry, so '@7' is out of range and the highest selector is '@0'. A
    // path that looks like an option, such as --space, is accepted after "--".
    const std::vector<Case> cases = {
        {{"@0", ".", "crlf.txt"}, 0, "No differences.\n", ""},
        {{"@0", ".", "bin.dat"}, 1, "", "Error: file is binary on left side: bin.dat\n"},
        {{"@0", ".", "only-right.txt"}, 4, "", "Error: file not found on left side: only-right.txt\n"},
        {{"@0", ".", "only-left.txt"}, 4, "", "Error: file not found on right side: only-left.txt\n"},
        {{"--space", "main", "@0", ".", "--", "none"}, 4, "", "Error: file not found on either side: none\n"},
        {{"@0", "@0", "--", "--space"}, 4, "", "Error: file not found on either side: --space\n"},
        {{".", ".", "crlf.txt"}, 1, "", "Error: comparing working folder to working folder is not supported.\n"},
        {{"--max-bytes", "3", "@0", ".", "crlf.txt"}, 1, "",
         "Error: file is too large on left side: crlf.txt (6 B > max 3 B). Use --max-bytes to override.\n"},
        {{"@7", ".", "crlf.txt"}, 4, "",
         "Error: Snapshot selector '@7' is out of range for space 'main'. Max is '@0'.\n"},
        {{"@0", ".", "../x"}, 1, "", "Error: Parent traversal is not allowed: '../x'\n"},
        {{"@0", ".", "/etc/passwd"}, 1, "", "Error: Absolute/rooted paths are not allowed: '/etc/passwd'\n"},
        {{"@0", ".", "out/secret.txt"}, 1, "", "Error: Path escapes workspace: out/secret.txt\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"diff-text"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = e.Run(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args.back() << run.err;
        EXPECT_EQ(run.out, c.out) << c.args.back();
        EXPECT_EQ(StderrLinesWithout(run.err, "diff-text: "), c.err) << c.args.back();
    }
}

TEST(DiffTextCommandTest, LimitsAndWarnings) {
    E2e e;
    std::string left;
    std::string right;
    for (int i = 1; i <= 60; ++i) {
        left += "line " + std::to_string(i) + "\n";
        right += (i % 20 == 10 ? "changed " : "line ") + std::to_string(i) + "\n";
    }
    e.ws.AddTextSnapshot("s1", "n.txt", left);
    test::WriteFile(e.ws.Path("n.txt"), right);

    auto limited = e.Run({"diff-text", "--MAX-HUNKS", "1", "--context", "0", "@0", ".", "n.txt"});
    EXPECT_EQ(limited.exitCode, 0);
    EXPECT_EQ(limited.out,
              "--- left:@0/n.txt\n+++ right:./n.txt\n@@ -10,1 +10,1 @@\n-line 10\n+changed 10\n"
              "... output truncated: max hunks reached (1). Use --max-hunks 0 to print all.\n");
    EXPECT_EQ(StderrLinesWithout(limited.err, "diff-text: "), "Warning: output was truncated.\n");

    auto lines = e.Run({"diff-text", "--max-output-lines", "4", "@0", ".", "n.txt"});
    EXPECT_EQ(lines.exitCode, 0);
    EXPECT_EQ(lines.out,
              "--- left:@0/n.txt\n+++ right:./n.txt\n@@ -7,7 +7,7 @@\n line 7\n"
              "... output truncated: max output lines reached (4). Use --max-output-lines 0 to print all.\n");
    EXPECT_EQ(StderrLinesWithout(lines.err, "diff-text: "), "Warning: output was truncated.\n");

    // Zero lifts a limit rather than allowing nothing, so neither the notice nor the warning may
    // appear.
    auto all = e.Run({"diff-text", "--max-hunks", "0", "--max-output-lines", "0", "@0", ".", "n.txt"});
    EXPECT_EQ(all.exitCode, 0);
    EXPECT_EQ(StderrLinesWithout(all.err, "diff-text: "), "");
    EXPECT_EQ(all.out.find("truncated"), std::string::npos);
}

TEST(DiffTextCommandTest, UsageErrors) {
    E2e e;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // No snapshot is added here, yet the complaints are about the arguments: they are checked
    // before the refs are looked up. Messages give the option in lower case however it was typed.
    const std::vector<Case> cases = {
        {{"--context", "-1", "@1", "@0", "a"}, "Error: --context must be a non-negative integer."},
        {{"--Max-Lines", "x", "@1", "@0", "a"}, "Error: --max-lines must be a non-negative integer."},
        {{"@1", "@0", "a", "--timeout-ms"}, "Error: --timeout-ms requires a value."},
        {{"--max-bytes", "10MB", "@1", "@0", "a"}, "Error: --max-bytes suffix must be K, M, G, or T."},
        {{"-x", "@1", "@0", "a"}, "Error: Unknown argument '-x' for diff-text."},
        {{"@1", "--", "@0", "a"}, "Error: diff-text requires <left-ref> <right-ref> <path>."},
        {{"@1", "@0"}, "Error: diff-text requires <left-ref> <right-ref> <path>."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"diff-text"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = e.Run(args);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_EQ(run.out, "");
        // Compared without filtering, so a usage error must come before the first progress line.
        EXPECT_EQ(run.err, c.message + "\n" + DiffTextCommand().Usage() + "\n");
    }
}

TEST(DiffTextCommandTest, OutsideAWorkspace) {
    test::TempDir dir;
    test::RunOptions options;
    options.cwd = dir.Path();
    auto run = RunKavel({"diff-text", "@0", ".", "a.txt"}, options);
    EXPECT_EQ(run.exitCode, 4);
    // Unfiltered as well: the missing workspace is reported before any progress is printed.
    EXPECT_EQ(run.err, "Error: This directory is not a Kavel workspace.\n       Please run 'kavel init' first.\n");
}

TEST(DiffTextCommandTest, CancelledRunLeavesNothingBehind) {
    E2e e;
    std::string big;
    // About 3.2 MB of rows, to keep the run busy until it reads the cancel line; a run that
    // finished first would exit 0 and fail the test.
    for (int i = 0; i < 300000; ++i) big += "row " + std::to_string(i) + "\n";
    e.ws.AddSnapshot("s1", {test::FileEntry("big.txt", e.ws.AddContent(big, 1 << 20), static_cast<std::int64_t>(big.size()))});
    test::WriteFile(e.ws.Path("big.txt"), big + "tail\n");
    // The cancel request travels on standard input. Run then checks that the interrupted program
    // removed its copies.
    auto run = e.Run({"diff-text", "@0", ".", "big.txt"}, std::string("cancel\n"));
    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_NE(run.err.find("Canceled."), std::string::npos);
}

// The copies of the two sides live in .kavel/tmp: a full disk there is a failed diff (exit 1, the
// disk's message, nothing on standard output), and the copies go again.
TEST(DiffTextCommandTest, FullTemporaryFolderFailsTheDiff) {
    E2e e;
    std::string text;
    // These rows come to 16,890 bytes, more than the 4k disk can hold.
    for (int i = 0; i < 2000; ++i) text += "row " + std::to_string(i) + "\n";
    e.ws.AddTextSnapshot("s1", "a.txt", text);
    test::WriteFile(e.ws.Path("a.txt"), text + "tail\n");
    // The folder must exist before it can serve as a mount point. The snapshot and the working
    // file are already written by now, so the small disk is met by the run alone.
    posix::MakeDirectories(e.ws.Path(".kavel/tmp"));
    test::SmallDisk disk("4k", e.ws.Path(".kavel/tmp"));
    // Mounting needs rights that many machines do not grant, so the test is skipped there instead
    // of failing.
    if (!disk.Mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
    auto run = e.Run({"diff-text", "@0", ".", "a.txt"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Error: The disk is full while comparing the file ('" + e.ws.Path(".kavel/tmp/diff-text/")),
              std::string::npos)
        << run.err;
}

TEST(DiffTextCommandTest, SizeSuffixes) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
        std::string error;
    };
    // Suffixes are powers of 1024 in either case: 512M is 512 * 1024 * 1024 = 536870912.
    // Surrounding blanks are ignored, but blanks alone count as a missing value. 8388607T is 2^63
    // - 2^40 and still fits a signed 64-bit integer; 8388608T would be exactly 2^63, one past the
    // maximum, and must be rejected instead of wrapping.
    const std::vector<Case> cases = {
        {"512M", 536870912, ""},
        {"512m", 536870912, ""},
        {"536870912", 536870912, ""},
        {" 2k ", 2048, ""},
        {"0", 0, ""},
        {"8388607T", 8388607LL << 40, ""},
        {"8388608T", std::nullopt, "Error: --max-bytes is too large."},
        {"1.5G", std::nullopt, "Error: --max-bytes must be a non-negative integer with optional K/M/G/T suffix."},
        {"-1", std::nullopt, "Error: --max-bytes must be a non-negative integer with optional K/M/G/T suffix."},
        {"10MB", std::nullopt, "Error: --max-bytes suffix must be K, M, G, or T."},
        {"  ", std::nullopt, "Error: --max-bytes requires a value."},
    };
    for (const auto& c : cases) {
        auto result = DiffTextCommand::TryParseSize(c.text);
        // A failed parse has no value and a message; a successful one has a value and an empty
        // message, so "0" stays distinct from a failure.
        EXPECT_EQ(result.Value, c.value) << c.text;
        EXPECT_EQ(result.Error, c.error) << c.text;
    }
}

TEST(DiffTextCommandTest, ProgressText) {
    DiffTextProgress p;
    p.Phase = DiffTextProgressPhase::Diffing;
    p.Lines = 120000;
    p.Ranges = 12;
    p.Anchors = 4500;
    p.TimedOut = true;
    // Counts get thousands separators, and the timeout shows as a trailing word.
    EXPECT_EQ(DiffTextCommand::FormatProgress(p), "diff-text: diffing lines=120,000 ranges=12 anchors=4,500 timed-out");
    DiffTextProgress copy;
    copy.Phase = DiffTextProgressPhase::MaterializingRight;
    copy.CurrentBytes = 1536;
    copy.TotalBytes = 3 * 1024 * 1024;
    // Sizes are scaled by 1024 with one decimal, each in its own unit: 1536 / 1024 = 1.5 KiB next
    // to 3.0 MiB.
    EXPECT_EQ(DiffTextCommand::FormatProgress(copy), "diff-text: materializing-right 1.5 KiB / 3.0 MiB");
}

} // namespace
} // namespace kavel::cli

namespace kavel::cli {
namespace {

// The whole road through the real program: init, save, edit, then compare.
TEST(DiffTextCommandTest, AfterARealSave) {
    test::TempDir root;
    test::TempDir tmp;
    test::RunOptions options;
    options.cwd = root.Path();
    options.env["TMPDIR"] = tmp.Path();
    // ASSERT rather than EXPECT, since the later steps mean nothing without a workspace and a
    // saved snapshot.
    ASSERT_EQ(RunKavel({"init"}, options).exitCode, 0);
    test::WriteFile(root / "a.txt", "a\nb\nc\n");
    test::WriteFile(root / "b.txt", "same\n");
    auto save = RunKavel({"save"}, options);
    ASSERT_EQ(save.exitCode, 0) << save.err;
    test::WriteFile(root / "a.txt", "a\nB\nc\n");

    auto text = RunKavel({"diff-text", "@0", ".", "a.txt"}, options);
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, "--- left:@0/a.txt\n+++ right:./a.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");

    // The printed diff applies with GNU patch to the left text and gives the right text.
    test::TempDir patchDir;
    test::WriteFile(patchDir / "left.txt", "a\nb\nc\n");
    test::WriteFile(patchDir / "change.diff", text.out);
    // With fuzz 0 patch demands that the context lines match exactly, so wrong context in the hunk
    // would make it fail.
    auto patch = test::RunShell("patch --quiet --fuzz=0 -o out.txt left.txt change.diff", patchDir.Path());
    EXPECT_EQ(patch.exitCode, 0) << patch.err;
    EXPECT_EQ(test::ReadFile(patchDir / "out.txt"), "a\nB\nc\n");

    auto file = RunKavel({"diff-file", "@0", ".", "b.txt"}, options);
    EXPECT_EQ(file.exitCode, 0) << file.err;
    EXPECT_EQ(file.out, "Status: same\nPath  : b.txt\nSize  : 5 B\nHash  : blake3:" +
                            Blake3HashCalculator::HashHex(std::string("same\n")) + "\n");

    // The second save stores the edited a.txt as @0 and moves the first snapshot to @1, so the
    // same hunk must now come from two snapshots, with only the header labels changed.
    ASSERT_EQ(RunKavel({"save"}, options).exitCode, 0);
    auto snapshots = RunKavel({"diff-text", "@1", "@0", "a.txt"}, options);
    EXPECT_EQ(snapshots.exitCode, 0) << snapshots.err;
    EXPECT_EQ(snapshots.out, "--- left:@1/a.txt\n+++ right:@0/a.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");

    const std::string copies = root / ".kavel/tmp/diff-text";
    // The folder may never have been created, so its existence is tested first and it is listed
    // only when present.
    EXPECT_TRUE(!posix::Stat(copies) || posix::ListDirectory(copies).empty());
    EXPECT_TRUE(posix::ListDirectory(tmp.Path()).empty());
}

} // namespace
} // namespace kavel::cli
