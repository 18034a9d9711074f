// End-to-end tests of 'kavel note': the listing, the argument forms, show/append/overwrite/clear
// with the byte-order mark and LF line ends, selector errors, links where a snapshot folder or a
// note belongs, and writes that fail.
#include <gtest/gtest.h>

#include "tests/cli/Commands/SpaceWorkspaceFixture.h"
#include "tests/support/SmallDisk.h"

namespace kavel::test {
namespace {

// Runs 'kavel note' against a workspace and checks the exit code, both output streams and the
// bytes of note.md on disk. Each test first makes snapshots with Save, which returns their ids,
// and NotePath turns an id into the file to inspect, delete or rewrite behind the program's back.
// Selectors count from the newest snapshot, so the last Save is @0 and the one before it @1. A
// stored note starts with the byte-order mark below, while the text that show prints does not
// contain it.
constexpr const char* kBom = "\xEF\xBB\xBF";

class NoteCommandTest : public SpaceWorkspaceFixture {
protected:
    // The space is fixed to main, so only ids of that space fit. The file need not exist: tests
    // also use the path for a note they have just removed.
    std::string NotePath(const std::string& id) const { return Path(".kavel/snapshots/main/" + id + "/note.md"); }
};

TEST_F(NoteCommandTest, ListsSnapshotsWithNotesNewestFirst) {
    auto r = Kavel({"note"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "(no notes)\n");

    const std::string a = Save("with message");
    const std::string b = Save();
    const std::string c = Save();
    // Only the note file goes; b remains a snapshot. The listing must therefore skip it and give
    // c, then a. That c is listed shows that a save without a message writes a note too.
    RemoveTree(NotePath(b));
    r = Kavel({"note"});
    EXPECT_EQ(r.out, c + "\n" + a + "\n");
    EXPECT_EQ(Kavel({"note", "main"}).out, r.out);

    // A single word is a space name, even one that looks like a selector.
    r = Kavel({"note", "@0"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: No snapshots directory for space '@0'.\n");
}

TEST_F(NoteCommandTest, ShowWritesTheNoteAndCreatesAMissingOne) {
    const std::string a = Save("line1\nline2");
    const std::string b = Save();
    // Saving turns the message's LF into CRLF, unlike the note command's own writes, which end
    // lines with LF.
    EXPECT_EQ(ReadFile(NotePath(a)), std::string(kBom) + "line1\r\nline2");

    auto r = Kavel({"note", "@1", "show"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Show drops the mark, keeps the stored CRLF and adds one LF at the end.
    EXPECT_EQ(r.out, "line1\r\nline2\n");
    // The first 25 characters of the id must be enough to tell a from b. The action word is
    // accepted in upper case.
    r = Kavel({"note", "main", a.substr(0, 25), "SHOW"});
    EXPECT_EQ(r.out, "line1\r\nline2\n");

    RemoveTree(NotePath(b));
    r = Kavel({"note", "@0", "show"});
    // An empty note prints as the closing line end alone, and the read has put a file holding just
    // the mark in place.
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(ReadFile(NotePath(b)), kBom);
}

TEST_F(NoteCommandTest, AppendOverwriteAndClear) {
    const std::string id = Save();
    const std::string note = NotePath(id);
    // Planted next to the note under a temporary name: .note.md., 32 hex digits, .tmp. The listing
    // after the loop expects it to be gone.
    WriteFile(Path(".kavel/snapshots/main/" + id + "/.note.md.0123456789abcdef0123456789abcdef.tmp"), "partial");
    // Both texts leave out the mark because the loop puts it in front of them; args start at the
    // action, after "note" and "@0".
    struct Case {
        std::string existing;  // after the mark
        std::vector<std::string> args;
        std::string expected;  // after the mark
    };
    // Append adds an LF between old and new text only where one is needed: "a" and "a\n" both
    // become "a\nb", while an empty note becomes "b" with no blank line first. Line ends of the
    // old text are converted along with the new ones, so "x\r\ny\r\n" plus "z\r\nw" gives
    // "x\ny\nz\nw". Words after the text are ignored.
    const std::vector<Case> cases = {
        {"", {"append", "b"}, "b"},
        {"a", {"append", "b"}, "a\nb"},
        {"a\n", {"append", "b"}, "a\nb"},
        {"x\r\ny\r\n", {"append", "z\r\nw"}, "x\ny\nz\nw"},
        {"a", {"overwrite", "n\r\new"}, "n\new"},
        {"a", {"overwrite", ""}, ""},
        {"a", {"clear"}, ""},
        {"a", {"append", "b", "ignored"}, "a\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " onto '" + c.existing + "'");
        // Every case starts from its own note, so no result depends on the case before.
        WriteFile(note, kBom + c.existing);
        std::vector<std::string> args{"note", "@0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = Kavel(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadFile(note), kBom + c.expected);
    }
    // The temporary file a killed writer left went with the first write.
    EXPECT_EQ(Listing(".kavel/snapshots/main/" + id), "note.md");
}

// A link where the snapshot's folder or its note belongs: every command that reads or writes notes
// refuses it (exit 5), reads nothing through it and leaves what it points to as it was.
TEST_F(NoteCommandTest, ALinkAtTheSnapshotFolderOrTheNoteIsRefused) {
    // This older snapshot exists so that autonote has an @1 to name; the links are placed at @0.
    Save();
    const std::string id = Save("mine");
    const std::string folder = Path(".kavel/snapshots/main/" + id);
    TempDir outside;
    WriteFile(outside / "snapshot/note.md", "outside text");
    WriteFile(outside / "note.md", "outside text");
    // Sizes and times down to the nanosecond are listed, so even a rewrite with text of the same
    // length would show as a difference.
    const auto outsideState = [&] { return RunShell("ls -lAR --time-style=+%s.%N " + Quote(outside.Path())).out; };
    const std::string before = outsideState();

    // Either the whole folder is a link to one holding a readable note.md, or the folder is real
    // and just the note inside it is a link.
    const std::vector<std::pair<std::string, std::string>> links = {
        {folder, outside / "snapshot"},
        {folder + "/note.md", outside / "note.md"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"note", "@0", "show"},
        {"note", "@0", "append", "x"},
        {"note", "main", "@0", "overwrite", "x"},
        {"note", "@0", "clear"},
        {"note"},
        {"autonote", "--primary", "@0", "--secondary", "@1", "--append"},
    };
    for (const auto& [link, target] : links) {
        // The real entry has to go first: ln -s onto an existing folder would put the link inside
        // it, and onto an existing file it would fail.
        RemoveTree(link);
        RunShell("ln -s " + Quote(target) + " " + Quote(link));
        for (const auto& args : commands) {
            std::string label;
            for (const auto& arg : args) label += arg + " ";
            SCOPED_TRACE(label + "with a link at " + link);
            auto r = Kavel(args);
            EXPECT_EQ(r.exitCode, 5) << r.err;
            EXPECT_EQ(r.out.find("outside text"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find("' is a symbolic link or not the expected kind of entry; it is blocked for safety."),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(outsideState(), before);
        }
        // Removes the link itself, then restores a plain note. After the first round the folder is
        // gone as well, so this write has to bring back both before the second link can be placed.
        RemoveTree(link);
        WriteFile(NotePath(id), std::string(kBom) + "mine");
    }
    EXPECT_EQ(Kavel({"note", "@0", "show"}).out, "mine\n");
}

// A note that cannot be written is an error of the command: the system's message with the path,
// no crash report, and the note as it was. A file-size limit below the new note's size makes the
// write fail here; a full disk is the next test.
TEST_F(NoteCommandTest, AFailingWriteIsAnErrorAndKeepsTheNote) {
    Save();
    const std::string id = Save();
    // With the three bytes of the mark this is 70003 bytes, above the limit of 64 blocks of 1024
    // bytes (65536) set below. The test writes it itself, outside that limit.
    const std::string note = std::string(kBom) + std::string(70000, 'n');
    for (const std::vector<std::string>& args : {std::vector<std::string>{"note", "@0", "append", "more"},
                                                 {"autonote", "--primary", "@0", "--secondary", "@1", "--append"}}) {
        SCOPED_TRACE(args[0]);
        WriteFile(NotePath(id), note);
        RunOptions options = Opts();
        // Sends the program's data folder to a place the test can look into, so that a crash
        // report would be found there.
        options.env["XDG_DATA_HOME"] = m_temp / "data";
        // Bash takes the program as $0 and the arguments as "$@". Ignoring XFSZ, which stays
        // ignored across exec, makes an oversized write return an error instead of killing the
        // process, and exec makes the exit code the program's own.
        std::vector<std::string> line{"-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" \"$@\"", KavelBinary()};
        line.insert(line.end(), args.begin(), args.end());
        auto r = RunProgram("/bin/bash", line, options);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // The path named is that of the temporary file, which shows that the new text never goes
        // straight into note.md. The comparison stops before the part of the name that varies.
        EXPECT_EQ(r.err.rfind("Error: File too large : '" + Path(".kavel/snapshots/main/" + id + "/.note.md."), 0), 0u)
            << r.err;
        EXPECT_FALSE(Exists(m_temp / "data/kavel")) << "a crash report was written";
        EXPECT_EQ(ReadFile(NotePath(id)), note);
        EXPECT_EQ(Listing(".kavel/snapshots/main/" + id), "note.md");
    }
}

TEST_F(NoteCommandTest, WritesOnAFullDiskAreErrorsAndKeepTheNote) {
    const std::string id = Save();
    const std::string folder = Path(".kavel/snapshots/main/" + id);
    // The disk is mounted over the snapshot's folder and hides the note that Save wrote, so the
    // old note is written again below.
    SmallDisk disk("4k", folder);
    if (!disk.Mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
    const std::string note = std::string(kBom) + "old";
    WriteFile(NotePath(id), note);  // fills the disk's only block
    // Even clear, which would leave a shorter note, has to fail: the replacement is written beside
    // the old note and needs a block of its own.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"append", "more"},
                                                 std::vector<std::string>{"overwrite", "new"},
                                                 std::vector<std::string>{"clear"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> line{"note", "@0"};
        line.insert(line.end(), args.begin(), args.end());
        auto r = Kavel(line);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err.rfind("Error: The disk is full while working on the note ('" + folder + "/.note.md.", 0), 0u)
            << r.err;
        EXPECT_EQ(ReadFile(NotePath(id)), note);
        EXPECT_EQ(Listing(".kavel/snapshots/main/" + id), "note.md");
    }
}

TEST_F(NoteCommandTest, UsageAndSelectorErrors) {
    const std::string id = Save();
    Save();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string firstErrorLine;
    };
    // Exit code 2 marks a malformed command line, 4 something that was not found, and 1 a selector
    // or name that is invalid or ambiguous. The selector '2' is ambiguous because both ids begin
    // with that digit.
    const std::vector<Case> cases = {
        {{"note", "show"}, 2, "Error: Missing <id|@N> before 'show'."},
        {{"note", "@0", "list"}, 2, "Error: Missing action (show/append/overwrite/clear)."},
        {{"note", "main", "@0", "print"}, 2, "Error: Missing action (show/append/overwrite/clear)."},
        {{"note", "@0", "overwrite"}, 2, "Error: overwrite requires <text>."},
        {{"note", "@9", "show"}, 4, "Error: Snapshot index 9 is out of range. Only 2 snapshot(s) exist."},
        {{"note", "@x", "show"}, 1, "Error: Invalid snapshot selector '@x'. Expected @N (N >= 0)."},
        {{"note", "zzz", "show"}, 4, "Error: No snapshot id matches selector 'zzz'."},
        {{"note", "2", "show"}, 1, "Error: Snapshot selector '2' is ambiguous. Matches: "},
        {{"note", "work", "@0", "show"}, 4, "Error: No snapshots directory for space 'work'. Expected at: " +
                                                Path(".kavel/snapshots/work")},
        // Space names that cannot be folder names: errors, not crashes.
        {{"note", "a/b"}, 1, "Error: Name contains invalid characters for a file/folder name."},
        {{"note", std::string(300, 's')}, 1, "Error: File name too long : '"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        auto r = Kavel(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        // Searching from position 0 makes this a prefix test, so an entry may stop before text
        // that varies, such as the list of matching ids.
        EXPECT_EQ(r.err.rfind(c.firstErrorLine, 0), 0u) << r.err;
        // Comparing two booleans checks both directions: the usage text must follow exit code 2
        // and must be absent for the others.
        EXPECT_EQ(r.err.find("Usage:\n  kavel note [<space>]\n") != std::string::npos, c.exitCode == 2) << r.err;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;  // console lines end with LF alone
    }

    // The note is created before the missing text is noticed.
    RemoveTree(NotePath(id));
    auto r = Kavel({"note", "@1", "append"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.rfind("Error: append requires <text>.\n", 0), 0u);
    EXPECT_TRUE(r.err.ends_with("      \"@\n"));
    EXPECT_EQ(ReadFile(NotePath(id)), kBom);
}

TEST_F(NoteCommandTest, WithoutManifestTheFolderNamesAreTheCandidates) {
    Save();
    // The years 2000 and 3000 put these names before and after that of the saved snapshot, so @0
    // must be the second folder. Neither note has a mark, and both must still be readable.
    WriteFile(Path(".kavel/snapshots/main/20000101T000000000Z_b/note.md"), "old");
    WriteFile(Path(".kavel/snapshots/main/30000101T000000000Z_a/note.md"), "new");
    RemoveTree(Manifest());
    auto r = Kavel({"note", "@0", "show"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "new\n");
    r = Kavel({"note", "2000", "show"});
    EXPECT_EQ(r.out, "old\n");
}

} // namespace
} // namespace kavel::test
