// End-to-end tests of 'kavel verify' (and, in the table of manifest edits, 'kavel validate' beside
// it) on a saved workspace and damaged copies of it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "tests/cli/Commands/CheckedSnapshotWorkspace.h"

namespace kavel::test {
namespace {

// Tests that damage something do so on a FreshCopy(), while the others run Kavel() on the
// fixture's own workspace. Keep to that split when adding a test, since an edit to the fixture's
// own workspace would change what later commands in the same test see.
class VerifyCommandTest : public CheckedSnapshotWorkspace {};

// Fixes the report for an undamaged snapshot. The exit code is asserted first, because the text
// checks after it mean little if the command failed.
TEST_F(VerifyCommandTest, CleanSnapshotPassesEveryCheck) {
    auto r = Kavel({"verify", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The numbers follow from the saved files: 3 files of 16 bytes together, 10 of them in the
    // nested file, inside the 2 folders a and a/b. The chunk count is separate from the file
    // count, here 2 chunks for 3 files.
    EXPECT_TRUE(HasLines(r.out, {"Space       : main", "Seq         : 1", "DB          : OK", "  quick     : OK",
                                 "  fkey      : OK", "Snapshot    : OK (status=1)", "Counts      : OK",
                                 "  Files     : 3 (expected) / 3 (actual)", "  Dirs      : 2 (expected) / 2 (actual)",
                                 "  Bytes     : 16 (expected) / 16 (actual)", "Refs        : OK", "CAS         : OK",
                                 "  Checked chunks : 2", "  Missing chunks : 0", "Tripwire(meta) : OK"}));
    // Just the algorithm prefix is matched, so the test does not pin the hash value itself.
    EXPECT_NE(r.out.find("  Recomputed hash  : blake3:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Errors:"), std::string::npos);
    // The closing hint has to be the very last text on standard output, followed by one blank
    // line; a line added after it breaks this check.
    EXPECT_TRUE(r.out.ends_with("validate CAS chunk bytes.\n\n")) << r.out;
    // Redirected standard error: whole progress lines, the completed line once.
    EXPECT_NE(r.err.find("Verifying (verify:db)... "), std::string::npos) << r.err;
    // The 2/2 here must agree with "Checked chunks : 2" in the report. The completed line carries
    // the name of the cas stage, so the closing "done" stage must not show up under its own name.
    EXPECT_NE(r.err.find("Verifying (verify:cas)... completed  2/2 items\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("verify:done"), std::string::npos) << r.err;
}

TEST_F(VerifyCommandTest, DamagedChunkFilesForBothCommands) {
    // A removed chunk file.
    auto removed = FreshCopy();
    // Deleting the file leaves the manifest untouched, so the metadata still agrees with itself
    // while the content is gone. That is why the expected note says the tripwire can be OK beside
    // a failed CAS check.
    removed->Shell("rm " + Quote(removed->ChunkFile(kNested)));
    auto v = removed->Kavel({"verify", "@0"});
    EXPECT_EQ(v.exitCode, 6) << v.out << v.err;
    EXPECT_TRUE(HasLines(v.out, {"CAS         : FAILED", "  Missing chunks : 1", "    Samples:",
                                 "Note        : CAS is broken, but Tripwire(meta) can still be OK because it "
                                 "verifies metadata consistency only.",
                                 "  - Missing CAS chunks: 1."}));
    // validate meets the same damage from the other side: it reads the files' content, so it
    // reports the path that cannot be read instead of a count of missing chunks.
    auto l = removed->Kavel({"validate", "@0"});
    EXPECT_EQ(l.exitCode, 6) << l.out << l.err;
    EXPECT_TRUE(HasLines(l.out, {"Logical     : FAILED", "  Files     : 3", "  Failures  :"}));
    EXPECT_NE(l.out.find("    - a/b/f1.txt: ReadError ("), std::string::npos) << l.out;

    // Another valid frame, no longer than the recorded chunk: present, but the content differs.
    auto replaced = FreshCopy();
    // The nested file's chunk path now holds the chunk of the top file. verify exits 0 because it
    // looks for the chunk without validating its bytes, as its closing hint says; validate hashes
    // the content and fails with 6. The pair of results fixes the division of work between the two
    // commands.
    replaced->Shell("cp " + Quote(replaced->ChunkFile(kTop)) + " " + Quote(replaced->ChunkFile(kNested)));
    v = replaced->Kavel({"verify", "@0"});
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    l = replaced->Kavel({"validate", "@0"});
    EXPECT_EQ(l.exitCode, 6) << l.out << l.err;
    EXPECT_TRUE(HasLines(l.out, {"    - a/b/f1.txt: ContentHashMismatch (ContentHash mismatch.)"}));
}

TEST_F(VerifyCommandTest, OnlyARegularFileAtTheChunkPathIsAChunk) {
    // A folder and a dangling link where the chunk file belongs: the chunk is missing.
    for (const std::string make : {"mkdir", "ln -s /nonexistent/chunk.zst"}) {
        SCOPED_TRACE(make);
        auto copy = FreshCopy();
        const std::string chunk = copy->ChunkFile(kNested);
        // The real file has to go first, since neither mkdir nor ln -s can create something at a
        // path that is taken.
        copy->Shell("rm " + Quote(chunk) + " && " + make + " " + Quote(chunk));
        auto v = copy->Kavel({"verify", "@0"});
        EXPECT_EQ(v.exitCode, 6) << v.out << v.err;
        EXPECT_TRUE(HasLines(v.out, {"CAS         : FAILED", "  Missing chunks : 1"})) << v.out;
    }

    // The chunk file replaced by a link to an outside copy of itself: never read through the link.
    auto linked = FreshCopy();
    TempDir outside;
    const std::string chunk = linked->ChunkFile(kNested);
    // The bytes stay intact and reachable through the link, so a check that followed it would find
    // a good chunk. The count of 1 missing chunk therefore shows that the type of the entry itself
    // decides.
    linked->Shell("mv " + Quote(chunk) + " " + Quote(outside / "copy.zst") + " && ln -s " +
                  Quote(outside / "copy.zst") + " " + Quote(chunk));
    auto v = linked->Kavel({"verify", "@0"});
    EXPECT_EQ(v.exitCode, 6) << v.out << v.err;
    EXPECT_TRUE(HasLines(v.out, {"  Missing chunks : 1"})) << v.out;
    auto l = linked->Kavel({"validate", "@0"});
    EXPECT_EQ(l.exitCode, 6) << l.out << l.err;
    // The message names the chunk path inside the store, not the target of the link.
    EXPECT_TRUE(HasLines(l.out, {"    - a/b/f1.txt: ReadError (The path '" + chunk + "' is not a regular file.)"}))
        << l.out;
    auto e = linked->Kavel({"extract", "--output", outside / "out", "@0"});
    EXPECT_EQ(e.exitCode, 1) << e.out << e.err;
    EXPECT_NE(e.err.find("Error: The path '" + chunk + "' is not a regular file.\n"), std::string::npos) << e.err;
    // A failed extract must not leave an output folder behind, not even an empty one.
    EXPECT_FALSE(Exists(outside / "out"));
    // The edit makes the working file differ from the snapshot. Without it, finding the file
    // unchanged after the failed restore would prove nothing; with it, the text "changed" shows
    // that restore did not destroy the user's version before it had the content to replace it.
    WriteFile(linked->Root() + "/" + kNested, "changed");
    auto r = linked->Kavel({"restore", "@0"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(ReadFile(linked->Root() + "/" + kNested), "changed");
}

TEST_F(VerifyCommandTest, ManifestEditsTable) {
    // One manifest edit with the exit code and the lines expected from each command. The lines are
    // a selection looked up in the output, not the full report.
    struct Case {
        const char* name;
        std::string sql;  // $H: the nested file's content hash
        int verifyExit;
        std::vector<std::string> verifyLines;
        int validateExit;
        std::vector<std::string> validateLines;
    };
    // The expected numbers come from the edit: file_count goes from 3 to 4, the nested file's
    // chunk moves from ord 0 to 1, and its length sum from 10 to 11. These three fail both
    // commands. The orphan row belongs to no file of the snapshot, so verify fails on it and
    // validate passes. The raised new_file_content_count is a mere warning, so verify still exits
    // 0.
    const std::vector<Case> cases = {
        {"file_count + 1", "UPDATE snapshots SET file_count=file_count+1;", 6,
         {"Counts      : FAILED", "  Files     : 4 (expected) / 3 (actual)",
          "  - Snapshot aggregate counts do not match KTREE traversal results."},
         6,
         {"Logical     : FAILED", "  Error     : Internal error: processed counts mismatch (files 3/4, bytes 16/16)."}},
        {"chunk ord shifted", "UPDATE content_chunks SET ord=1 WHERE content_hash='$H';", 6,
         {"Refs        : FAILED", "  Bad chunk ord    : 1", "      - $H ord expected=0 got=1",
          "  - Found content_chunks with non-contiguous ord (groups): 1."},
         6,
         {"    - a/b/f1.txt: ReadError (Manifest DB state error: non-contiguous content_chunks ord. "
          "content_hash='$H'.)"}},
        {"chunk_len + 1", "UPDATE content_chunks SET chunk_len=chunk_len+1 WHERE content_hash='$H';", 6,
         {"  - SUM(content_chunks.chunk_len) != contents.bytes: 1.",
          "  - chunk_len_sum_mismatch: a/b/f1.txt sum=11 expected=10 hash=$H"},
         6,
         {"    - a/b/f1.txt: ReadError (Manifest DB state error: SUM(chunk_len) mismatch. content_hash='$H', "
          "expectedBytes=10, sum=11.)"}},
        {"foreign-key violation",
         "INSERT INTO content_chunks(content_hash, ord, chunk_id, chunk_len) VALUES('NO-SUCH-CONTENT', 0, 'X', 1);", 6,
         {"DB          : FAILED", "  quick     : OK", "  fkey      : FAILED",
          "  - ManifestDB foreign_key_check failed: 1 row(s)."},
         0, {"Logical     : OK"}},
        {"new_file_content_count + 1", "UPDATE snapshots SET new_file_content_count=new_file_content_count+1;", 0,
         {"Tripwire(meta) : WARN", "  NewContent count : 4 (expected) / 3 (actual)", "Warnings:",
          "  - Tripwire mismatch (new_file_content_*): expected count/bytes=4/16, actual=3/16."},
         0, {"Logical     : OK"}},
    };
    // Works on its own copy of the text and searches from the start after each replacement, so the
    // loop ends only because the hash put in does not itself contain "$H".
    auto replaceHash = [](std::string text, const std::string& hash) {
        for (std::size_t at; (at = text.find("$H")) != std::string::npos;) text.replace(at, 2, hash);
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each row keeps the edits from adding up.
        auto copy = FreshCopy();
        // The hash is needed three times: in the SQL statement and in the expected lines of both
        // commands.
        const std::string hash = copy->ContentHash(kNested);
        copy->Sql(replaceHash(c.sql, hash));
        auto v = copy->Kavel({"verify", "@0"});
        EXPECT_EQ(v.exitCode, c.verifyExit) << v.out << v.err;
        std::vector<std::string> verifyLines;
        for (const auto& line : c.verifyLines) verifyLines.push_back(replaceHash(line, hash));
        EXPECT_TRUE(HasLines(v.out, verifyLines));
        auto l = copy->Kavel({"validate", "@0"});
        EXPECT_EQ(l.exitCode, c.validateExit) << l.out << l.err;
        std::vector<std::string> validateLines;
        for (const auto& line : c.validateLines) validateLines.push_back(replaceHash(line, hash));
        EXPECT_TRUE(HasLines(l.out, validateLines));
    }
}

TEST_F(VerifyCommandTest, UsageAndSelectorErrors) {
    // The flag usage tells whether the usage text must follow the error line. Exit code 2 occurs
    // with and without it, so the two are checked separately.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string firstLine;
        bool usage;
    };
    // The commands differ on purpose in the table: verify rejects "@x" and "@-1" as malformed with
    // exit 2, while validate takes them for snapshot names and exits 4 when none matches. Likewise
    // "-x" is an unknown option to verify but a snapshot name to validate. With one snapshot
    // saved, '@0' is the highest valid index, which is why "@5" reports it as the maximum.
    const std::vector<Case> cases = {
        {{"verify"}, 2, "Error: Missing arguments.", true},
        {{"verify", "-x", "@0"}, 2, "Error: Unknown option '-x'.", true},
        {{"verify", "@0", "@1"}, 2, "Error: Too many arguments.", true},
        {{"verify", "--space"}, 2, "Error: --space requires a value.", true},
        {{"verify", "--parallel"}, 2, "Error: --parallel requires a value.", true},
        {{"verify", "--parallel", "0", "@0"}, 2, "Error: --parallel must be a positive integer.", true},
        {{"verify", "--space", "main"}, 2, "Error: Snapshot selector is required.", true},
        {{"verify", "@"}, 2, "Error: Invalid snapshot selector '@'. Use '@0' for latest, '@1' for previous, etc.", false},
        {{"verify", "@-1"}, 2, "Error: Invalid snapshot selector '@-1'. '@N' must be >= 0.", false},
        {{"verify", "@x"}, 2, "Error: Invalid snapshot selector '@x'. Use '@0' for latest, '@1' for previous, etc.", false},
        {{"verify", "@5"}, 4, "Error: Snapshot selector '@5' is out of range for space 'main'. Max is '@0'.", false},
        {{"verify", "nosuch"}, 4, "Error: Snapshot 'nosuch' not found in space 'main'.", false},
        {{"verify", "--space", "other", "@0"}, 4, "Error: No snapshots found for space 'other'.", false},
        {{"validate"}, 2, "Error: Missing arguments.", true},
        {{"validate", "--dir"}, 2, "Error: --dir requires a value.", true},
        {{"validate", "--path"}, 2, "Error: --path requires a value.", true},
        {{"validate", "--bogus", "@0"}, 2, "Error: Unknown option '--bogus'.", true},
        {{"validate", "--parallel", "x", "@0"}, 2, "Error: --parallel must be a positive integer.", true},
        {{"validate", "@0", "@1"}, 2, "Error: Too many arguments.", true},
        {{"validate", "-x"}, 4, "Error: Snapshot '-x' not found in space 'main'.", false},
        {{"validate", "@x"}, 4, "Error: Snapshot '@x' not found in space 'main'.", false},
        {{"validate", "@-1"}, 4, "Error: Snapshot '@-1' not found in space 'main'.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = Kavel(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        const auto lines = Lines(r.err);
        // This has to be an ASSERT, because lines[0] below must not be read from an empty list.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.firstLine);
        // Comparing the two truth values checks both directions: the usage text has to be there
        // when c.usage is true and absent when it is false.
        EXPECT_EQ(r.err.find("Usage:\n  kavel ") != std::string::npos, c.usage) << r.err;
    }
    // A selector trimmed by validate only.
    EXPECT_EQ(Kavel({"validate", " @0 "}).exitCode, 0);
    // The leading blank means the text does not start with '@', so verify looks it up as a
    // snapshot name and exits 4, not 2.
    EXPECT_EQ(Kavel({"verify", " @0"}).exitCode, 4);
}

TEST_F(VerifyCommandTest, MissingWorkspaceManifestAndChunkStore) {
    TempDir plain;
    RunOptions inPlain;
    // An empty folder as working directory stands for a place where 'kavel init' was never run.
    inPlain.cwd = plain.Path();
    for (const char* command : {"verify", "validate"}) {
        auto r = RunKavel({command, "@0"}, inPlain);
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_EQ(r.err, "Error: This directory is not a Kavel workspace.\n       Please run 'kavel init' first.\n");
        EXPECT_TRUE(r.out.empty());
    }

    auto copy = FreshCopy();
    // The manifest is still in place at this point, so the missing chunk store is what validate
    // reports.
    copy->Shell("rm -rf .kavel/store/cas");
    auto noCas = copy->Kavel({"validate", "@0"});
    EXPECT_EQ(noCas.exitCode, 4);
    EXPECT_TRUE(HasLines(noCas.err, {"Error: CAS store directory not found: '" + copy->CasRoot() + "'"})) << noCas.err;

    // The pattern also removes companion files whose names begin with manifest.db. The chunk store
    // is still gone from the step above, yet both commands must name the manifest, so the order of
    // these two deletions matters to what the test shows.
    copy->Shell("rm .kavel/store/manifests/manifest.db*");
    auto v = copy->Kavel({"verify", "@0"});
    EXPECT_EQ(v.exitCode, 4);
    EXPECT_EQ(v.err, "Error: ManifestDB not found in this workspace.\n       Expected at: " + copy->ManifestPath() +
                         "\n       Please run 'kavel save' first.\n");
    auto l = copy->Kavel({"validate", "@0"});
    EXPECT_EQ(l.exitCode, 4);
    EXPECT_EQ(l.err, "Error: Manifest DB not found in this workspace.\n       Expected at: " + copy->ManifestPath() + "\n");
}

TEST_F(VerifyCommandTest, ParallelAboveTheProcessorCountIsClamped) {
    const int cpu = posix::ProcessorCount();
    // Adding to the real count keeps the request too high on any machine: with 8 processors it
    // asks for 15, and both the note and the report must say 8.
    const std::string wanted = std::to_string(cpu + 7);
    auto r = Kavel({"verify", "--parallel", wanted, "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(HasLines(r.err, {"Note: --parallel " + wanted + " is clamped to " + std::to_string(cpu) +
                                 " (cpu=" + std::to_string(cpu) + ")."}));
    EXPECT_TRUE(HasLines(r.out, {"Parallel    : " + std::to_string(cpu)}));
}

// The run cancelled at each of its checks of cancellation in turn (the host's, the snapshot's
// resolution, every step of the check): exit 130 with the command's own line ("Canceled." from the
// host when the cancel comes before the command starts), never a verdict or another failure; the
// last run, whose cancel would come after its last check, ends normally, so the lock is free.
TEST_F(VerifyCommandTest, ACancelAtEachCheckEndsBothCommandsAsCanceled) {
    for (const auto& [command, line] : std::vector<std::pair<std::string, std::string>>{
             {"verify", "Verify was canceled."}, {"validate", "Validate was canceled."}}) {
        SCOPED_TRACE(command);
        // "Canceled." from the host is accepted below at any check, so the loop alone could pass
        // without the command's own line ever appearing. This flag demands it at least once.
        bool ownLine = false;
        for (int check = 1;; ++check) {
            // Bounds the loop, which otherwise would run forever if no run reached exit 0.
            ASSERT_LT(check, 10000) << "the run never ended without a cancel";
            RunOptions options = Opts();
            options.env["KAVEL_TEST_CANCEL_AT_CHECK"] = std::to_string(check);
            const RunResult run = RunKavel({command, "@0"}, options);
            // Exit 0 means the number has passed the last check of the run, so there was nothing
            // left to cancel.
            if (run.exitCode == 0) break;
            ASSERT_EQ(run.exitCode, 130) << "cancel at check " << check << "\n" << run.out << run.err;
            // The command's line may follow progress text already on standard error, in which case
            // it must start on a new line, or stand there alone.
            ASSERT_TRUE(run.err.ends_with("\n" + line + "\n") || run.err == line + "\n" || run.err == "Canceled.\n")
                << "cancel at check " << check << "\n" << run.err;
            ownLine = ownLine || run.err.ends_with(line + "\n");
            // A cancelled run must not print even part of a report.
            EXPECT_EQ(run.out, "") << "cancel at check " << check;
        }
        EXPECT_TRUE(ownLine);
    }
    EXPECT_EQ(Kavel({"validate", "@0"}).exitCode, 0);
}

} // namespace
} // namespace kavel::test
