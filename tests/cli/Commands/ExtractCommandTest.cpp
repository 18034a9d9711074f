// End-to-end tests of 'kavel extract' on temporary workspaces: a real save, then extraction into a
// fresh folder compared with diff, and the refusals and failures that must leave nothing behind.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class ExtractCommandTest : public WorkspaceFixture {
protected:
    std::string Out() const { return m_out.Path() + "/x"; }

    TempDir m_out;
};

TEST_F(ExtractCommandTest, WholeSnapshotExtractsIdenticalToTheWorkingFolder) {
    WriteFile(m_ws / "a/b/c/deep.txt", "deep");
    WriteFile(m_ws / "zero.bin", "");
    WriteFile(m_ws / "twenty.bin", std::string(20 * 1024 * 1024, 'z'));
    WriteFile(m_ws / "random.bin", RandomBytes(12 * 1024 * 1024, 7));
    WriteFile(m_ws / "a\\b", "backslash is a name character");
    Shell("mkdir -p empty/inner && ln -s a/b/c/deep.txt link && ln -s missing-target dangling");
    SaveOk();

    auto r = Kavel({"extract", "--output", Out(), "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("OutputRoot  : " + Out() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Extracted   : all entries in snapshot.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Extracting... completed...  done 5  found 5  "), std::string::npos) << r.err;

    auto diff = RunShell("diff -r --no-dereference --exclude=.kavel . " + Quote(Out()), m_ws.Path());
    EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
    EXPECT_EQ(Shell("readlink " + Quote(Out() + "/link")), "a/b/c/deep.txt");
    EXPECT_EQ(Shell("readlink " + Quote(Out() + "/dangling")), "missing-target");
    EXPECT_EQ(ReadFile(Out() + "/a\\b"), "backslash is a name character");
    EXPECT_FALSE(Exists(Out() + "/a/b/c/b"));
}

TEST_F(ExtractCommandTest, GibibyteOfZerosIsOneChunkReferencedAndExtractsByteIdentical) {
    Shell("truncate -s 1G sparse.bin");
    SaveOk();
    EXPECT_EQ(Sql("SELECT COUNT(*), COUNT(DISTINCT chunk_id) FROM content_chunks;"), "128|1");
    auto r = Kavel({"extract", "--parallel", "2", "--output", Out(), "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Shell("cmp sparse.bin " + Quote(Out() + "/sparse.bin") + " && echo same"), "same");

    // A cancel line on standard input ends the run with 130 and removes the folder it created.
    RunOptions cancel;
    cancel.cwd = m_ws.Path();
    cancel.stdinText = "cancel\n";
    auto canceled = RunKavel({"extract", "--parallel", "1", "--output", m_out / "canceled", "@0"}, cancel);
    EXPECT_EQ(canceled.exitCode, 130) << canceled.err;
    EXPECT_NE(canceled.err.find("Canceled."), std::string::npos) << canceled.err;
    EXPECT_FALSE(Exists(m_out / "canceled"));
}

TEST_F(ExtractCommandTest, SelectorErrorsAndPrefixes) {
    WriteFile(m_ws / "f.txt", "1");
    SaveOk();
    const std::string id = Sql("SELECT snapshot_id FROM snapshots;");
    ASSERT_GE(id.size(), 12u);

    // A lower-case 12-character prefix ("...T..." typed as "...t...") resolves.
    std::string prefix = id.substr(0, 12);
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto byPrefix = Kavel({"extract", "--output", Out(), prefix});
    ASSERT_EQ(byPrefix.exitCode, 0) << byPrefix.err;
    EXPECT_EQ(ReadFile(Out() + "/f.txt"), "1");
    RemoveTree(Out());

    WriteFile(m_ws / "f.txt", "2");
    SaveOk();

    auto outOfRange = Kavel({"extract", "--output", Out(), "@99"});
    EXPECT_EQ(outOfRange.exitCode, 4) << outOfRange.err;
    EXPECT_NE(outOfRange.err.find("Error: Snapshot selector '@99' is out of range for space 'main'."),
              std::string::npos)
        << outOfRange.err;
    EXPECT_FALSE(Exists(Out()));

    for (const std::string bad : {"@x", "@-1"}) {
        auto r = Kavel({"extract", "--output", Out(), bad});
        EXPECT_EQ(r.exitCode, 1) << bad << r.err;
        EXPECT_NE(r.err.find("Error: Invalid selector. Use @N where N is >= 0."), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(Out()));
    }

    // A selector longer than any id names no snapshot (and is no pattern SQLite would refuse).
    const std::string huge(100000, 'a');
    auto tooLong = Kavel({"extract", "--output", Out(), huge});
    EXPECT_EQ(tooLong.exitCode, 4) << tooLong.err.substr(0, 200);
    EXPECT_TRUE(tooLong.err.ends_with("Error: Snapshot '" + huge + "' not found in space 'main'.\n"))
        << tooLong.err.substr(0, 200);
    EXPECT_FALSE(Exists(Out()));

    // Both ids begin with the same date.
    auto ambiguous = Kavel({"extract", "--output", Out(), id.substr(0, 4)});
    EXPECT_EQ(ambiguous.exitCode, 1) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("is ambiguous"), std::string::npos) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("Examples: "), std::string::npos) << ambiguous.err;
    EXPECT_FALSE(Exists(Out()));

    auto older = Kavel({"extract", "--output", Out(), "@1"});
    ASSERT_EQ(older.exitCode, 0) << older.err;
    EXPECT_EQ(ReadFile(Out() + "/f.txt"), "1");
}

TEST_F(ExtractCommandTest, CorruptChunkFailsWithTheStoreMessageAndRemovesTheOutput) {
    WriteFile(m_ws / "f.bin", RandomBytes(100000, 3));
    SaveOk();
    const std::string chunk = Shell("find .kavel/store/cas -name '*.zst' | head -1");
    Shell("printf 'garbage-bytes' > " + Quote(chunk));

    auto r = Kavel({"extract", "--output", Out(), "@0"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Error: Chunk file is corrupt: '"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(Out()));

    // An existing empty output folder stays, emptied.
    Shell("mkdir -p " + Quote(Out()));
    r = Kavel({"extract", "--output", Out(), "@0"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Exists(Out()));
    EXPECT_EQ(Shell("ls -A " + Quote(Out())), "");
}

TEST_F(ExtractCommandTest, EveryWorkerFailingEndsTheRunInsteadOfHanging) {
    // More files than both queues hold, every chunk gone: the two workers fail one after the other
    // and the walk must still come to an end.
    Shell("mkdir d && for i in $(seq 1 3500); do echo \"file $i\" > d/f$i.txt; done");
    SaveOk();
    Shell("find .kavel/store/cas -name '*.zst' -delete");
    auto r = Kavel({"extract", "--parallel", "2", "--output", Out(), "@0"});
    EXPECT_EQ(r.exitCode, 4) << r.err;  // a missing chunk file is a file-not-found error
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(Out()));
}

TEST_F(ExtractCommandTest, OutputFolderRules) {
    WriteFile(m_ws / "f.txt", "1");
    SaveOk();

    auto under = Kavel({"extract", "--output", ".kavel/out", "@0"});
    EXPECT_EQ(under.exitCode, 5) << under.err;
    EXPECT_NE(under.err.find("Error: --output directory must not be under the Kavel root."), std::string::npos);
    EXPECT_FALSE(Exists(m_ws / ".kavel/out"));

    // The real location counts, not only the text: a link outside pointing into .kavel.
    Shell("ln -s " + Quote(m_ws / ".kavel/tmp") + " " + Quote(m_out / "sneaky"));
    auto viaLink = Kavel({"extract", "--output", m_out / "sneaky/new", "@0"});
    EXPECT_EQ(viaLink.exitCode, 5) << viaLink.err;
    EXPECT_FALSE(Exists(m_ws / ".kavel/tmp/new"));

    // Another workspace's metadata folder is blocked like this one's.
    WriteFile(m_ws / "inner/.kavel/store/manifests/manifest.db", "");
    auto intoOther = Kavel({"extract", "--output", "inner/.kavel/store/out", "@0"});
    EXPECT_EQ(intoOther.exitCode, 5) << intoOther.err;
    EXPECT_NE(intoOther.err.find("Error: --output directory must not be under the Kavel root.\n       Kavel root: " +
                                 m_ws.Path() + "/inner/.kavel\n"),
              std::string::npos)
        << intoOther.err;
    EXPECT_FALSE(Exists(m_ws / "inner/.kavel/store/out"));

    // A link to nothing is refused and kept; a link to an empty folder is written through and kept.
    Shell("ln -s nosuch " + Quote(m_out / "dangling") + " && mkdir " + Quote(m_out / "empty") + " && ln -s empty " +
          Quote(m_out / "toEmpty"));
    auto dangling = Kavel({"extract", "--output", m_out / "dangling", "@0"});
    EXPECT_EQ(dangling.exitCode, 1) << dangling.err;
    EXPECT_NE(dangling.err.find("Error: --output is a symbolic link to nothing.\n       Output: " + m_out / "dangling" +
                                "\n"),
              std::string::npos)
        << dangling.err;
    EXPECT_EQ(Shell("readlink " + Quote(m_out / "dangling")), "nosuch");
    auto toEmpty = Kavel({"extract", "--output", m_out / "toEmpty", "@0"});
    EXPECT_EQ(toEmpty.exitCode, 0) << toEmpty.err;
    EXPECT_EQ(ReadFile(m_out / "empty/f.txt"), "1");
    EXPECT_EQ(Shell("readlink " + Quote(m_out / "toEmpty")), "empty");

    auto notEmpty = Kavel({"extract", "--output", ".", "@0"});
    EXPECT_EQ(notEmpty.exitCode, 1) << notEmpty.err;
    EXPECT_NE(notEmpty.err.find("Error: --output directory must be empty (or not exist).\n       Output: " +
                                m_ws.Path() + "\n"),
              std::string::npos)
        << notEmpty.err;

    // A name the file system cannot hold (300 bytes), as the folder itself or on the way to it.
    const std::string longName(300, 'n');
    for (const std::string& output : {m_out / longName, m_out / (longName + "/inner")}) {
        auto tooLong = Kavel({"extract", "--output", output, "@0"});
        EXPECT_EQ(tooLong.exitCode, 1) << tooLong.err;
        EXPECT_TRUE(tooLong.err.starts_with("Error: Invalid --output path: File name too long : '")) << tooLong.err;
        EXPECT_EQ(tooLong.err.find("Crash report"), std::string::npos) << tooLong.err;
    }

    auto mixed = Kavel({"extract", "@0", "a.txt", "--file", "b.txt", "--output", Out()});
    EXPECT_EQ(mixed.exitCode, 2);
    EXPECT_NE(mixed.err.find("Error: Do not mix positional <path>... with --file/--dir."), std::string::npos);
}

TEST_F(ExtractCommandTest, SelectedExtractWritesOnlyTheChosenEntriesAndListsTheMissing) {
    WriteFile(m_ws / "keep/one.txt", "1");
    WriteFile(m_ws / "keep/sub/two.txt", "2");
    WriteFile(m_ws / "other/three.txt", "3");
    Shell("mkdir -p keep/emptydir other/emptydir && ln -s other/three.txt lnk && ln -s gone dangling");
    SaveOk();

    auto r = Kavel({"extract", "-O", Out(), "@0", "--file", "other/three.txt", "--file", "nope.txt", "--dir", "keep",
                    "--file", "lnk", "--file", "dangling"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(Out() + "/keep/one.txt"), "1");
    EXPECT_EQ(ReadFile(Out() + "/keep/sub/two.txt"), "2");
    EXPECT_EQ(ReadFile(Out() + "/other/three.txt"), "3");
    EXPECT_TRUE(Exists(Out() + "/keep/emptydir"));
    EXPECT_FALSE(Exists(Out() + "/other/emptydir"));
    // Links that were written count as extracted; only the truly absent path is missing.
    EXPECT_EQ(posix::ReadLink(Out() + "/lnk"), "other/three.txt");
    EXPECT_EQ(posix::ReadLink(Out() + "/dangling"), "gone");
    EXPECT_NE(r.out.find("Requested   : 4\nSkipped     : 1 (not found in snapshot)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Files       :\n  - other/three.txt\n  - lnk\n  - dangling\nDirs        :\n  - keep\n"
                         "Missing     :\n  - nope.txt\n"),
              std::string::npos)
        << r.out;
}

TEST_F(ExtractCommandTest, APathBelowAnExtractedLinkIsMissingNotExtracted) {
    // The link's target lies in the output too, so a look-up that followed it would find the file.
    WriteFile(m_ws / "other/three.txt", "3");
    Shell("ln -s other dirlink");
    SaveOk();

    auto r = Kavel({"extract", "-O", Out(), "@0", "--file", "other/three.txt", "--file", "dirlink", "--file",
                    "dirlink/three.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(posix::ReadLink(Out() + "/dirlink"), "other");
    EXPECT_NE(r.out.find("Files       :\n  - other/three.txt\n  - dirlink\nMissing     :\n  - dirlink/three.txt\n"),
              std::string::npos)
        << r.out;
}

} // namespace
} // namespace kavel::test
