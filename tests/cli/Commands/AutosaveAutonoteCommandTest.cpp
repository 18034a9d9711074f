// End-to-end tests of 'kavel autosave' (a save that commits nothing when the folder is unchanged)
// and 'kavel autonote' (a generated comparison block written into a snapshot's note).
#include <gtest/gtest.h>

#include "core/Features/Notes/AutonoteBlock.h"
#include "tests/cli/Commands/SpaceWorkspaceFixture.h"

namespace kavel::test {
namespace {

// The helpers read what a command left behind from two places, the snapshots table and the note
// file on disk, so a test can check stored state as well as printed text.
class AutosaveAutonoteCommandTest : public SpaceWorkspaceFixture {
protected:
    // Only rows with status 1 count, so a save still in progress, which the cancel test below sees
    // as status 0, is not picked. The order comes from seq, not from the id text.
    std::string NewestId() { return Sql("SELECT snapshot_id FROM snapshots WHERE status=1 ORDER BY seq DESC LIMIT 1;"); }
    // Returns the raw bytes, byte order mark and line ends included, and looks only in space main.
    std::string NoteOf(const std::string& id) { return ReadFile(Path(".kavel/snapshots/main/" + id + "/note.md")); }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // is found twice in "aaa".
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // The lines of a note (its byte order mark and CR left out) that are line exactly.
    static int LinesThatAre(std::string text, const std::string& line) {
        // Without this a first line that equals the wanted text would not match, because the mark
        // would be part of it.
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        int n = 0;
        std::size_t start = 0;
        // The bound includes text.size(), so the piece after the last line feed is compared as
        // well, even when it is empty. When no line feed is left, end becomes the size and start
        // moves past it, which ends the loop.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view current(text.data() + start, end - start);
            if (current.ends_with('\r')) current.remove_suffix(1);
            if (current == line) ++n;
            start = end + 1;
        }
        return n;
    }
};

TEST_F(AutosaveAutonoteCommandTest, AutosaveCommitsOnlyWhenTheFolderChanged) {
    WriteFile(Path("a.txt"), "one");
    auto r = Kavel({"autosave", "-m", "Auto save", "--space", "main"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string first = NewestId();
    EXPECT_NE(NoteOf(first).find("Auto save"), std::string::npos);
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "1");

    // Taken before the unchanged save, so the check below finds leftovers of that run alone.
    const std::string tmpBefore = Listing(".kavel/tmp");
    r = Kavel({"autosave", "-m", "Auto save", "--space", "main"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No changes: the working folder equals snapshot " + first +
                         " of space 'main'; nothing was saved.\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "1");
    // The listing equals the bare id only if the folder holds that one snapshot and nothing else.
    EXPECT_EQ(Listing(".kavel/snapshots/main"), first);
    EXPECT_EQ(Listing(".kavel/tmp"), tmpBefore);

    // "two" is as long as "one", so the file size alone does not reveal this change.
    WriteFile(Path("a.txt"), "two");
    // The command name is accepted in upper case, and without --space the save still adds the
    // second snapshot.
    r = Kavel({"AUTOSAVE", "--full", "-m", "Auto save"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots WHERE status=1;"), "2");
    EXPECT_NE(NewestId(), first);

    // Usage errors and a missing space exit as save does.
    EXPECT_EQ(Kavel({"autosave", "--dir", "x"}).exitCode, 2);
    EXPECT_EQ(Kavel({"autosave", "-m"}).exitCode, 2);
    EXPECT_EQ(Kavel({"autosave", "--space", "nosuch"}).exitCode, 4);
}

TEST_F(AutosaveAutonoteCommandTest, AutosaveCancelledDuringALargeFileAddsNoRow) {
    // Random bytes barely compress, so the save has 300 MB of real work to do and is still running
    // when the cancel arrives.
    RunShell("head -c 300000000 /dev/urandom > big.bin", m_root);
    // The left side of the pipe polls the manifest up to 400 times, 25 ms apart, which is at least
    // 10 seconds, until one row with status 0 shows that the save has begun. Only then does it
    // write "cancel" to the standard input of autosave. Errors from sqlite3 are dropped, so a
    // failed query just means another round.
    auto r = RunShell("(for i in $(seq 400); do [ \"$(sqlite3 .kavel/store/manifests/manifest.db "
                      "'SELECT count(*) FROM snapshots WHERE status=0;' 2>/dev/null)\" = 1 ] && break; sleep 0.025; "
                      "done; echo cancel) | " +
                          Quote(KavelBinary()) + " autosave -m 'Auto save' --space main",
                      m_root);
    // A pipeline returns the exit code of its last command, so this is the code of autosave and
    // not of the polling loop.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("Canceled.\n"), std::string::npos) << r.err;
    // The count has no status filter, so the status 0 row that the loop waited for must be gone
    // too.
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "0");
    EXPECT_EQ(Listing(".kavel/snapshots/main"), "");
}

TEST_F(AutosaveAutonoteCommandTest, AutonoteWriteModes) {
    WriteFile(Path("keep.txt"), "same");
    WriteFile(Path("gone.txt"), "old");
    const std::string older = Save();
    RemoveTree(Path("gone.txt"));
    WriteFile(Path("new.txt"), "fresh");
    const std::string newer = Save("my own words");
    // @0 is the newest snapshot and @1 the one before it. The block goes into the note of the
    // primary one, and each run adds its write mode to these arguments.
    const std::vector<std::string> base{"autonote", "--primary", "@0", "--secondary", "@1", "--space", "main",
                                        "--format", "standard"};
    auto run = [&](const std::string& mode) {
        auto args = base;
        args.push_back(mode);
        return Kavel(args);
    };
    // Each block has one begin marker, so this is the number of blocks in the note.
    auto begins = [&] { return Count(NoteOf(newer), std::string(AutonoteBlock::kBeginMarker)); };

    auto r = run("--overwrite");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto shown = Kavel({"note", "main", "@0", "show"}).out;
    EXPECT_NE(shown.find("+ new.txt"), std::string::npos) << shown;
    EXPECT_NE(shown.find("- gone.txt"), std::string::npos) << shown;
    // The test does not write file.txt itself; this line relies on Save() changing it between the
    // two snapshots.
    EXPECT_NE(shown.find("* file.txt"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Compared  : " + older + " -> " + newer), std::string::npos) << shown;
    EXPECT_EQ(shown.find("my own words"), std::string::npos);
    EXPECT_EQ(begins(), 1);

    ASSERT_EQ(run("--append").exitCode, 0);
    ASSERT_EQ(run("--append").exitCode, 0);
    // Append does not look for an earlier block: one from the overwrite plus two more makes three.
    EXPECT_EQ(begins(), 3);
    ASSERT_EQ(Kavel({"note", "@0", "overwrite", "mine\n"}).exitCode, 0);
    ASSERT_EQ(run("--append").exitCode, 0);
    ASSERT_EQ(run("--append").exitCode, 0);
    ASSERT_EQ(run("--replace").exitCode, 0);
    // The note was reset to "mine" and got two blocks. Replace swaps one of them, so the count
    // stays at two instead of growing to three or falling to one.
    EXPECT_EQ(begins(), 2);
    // rfind with position 0 can match only at the start, so a result of 0 means that the note
    // begins with this text.
    EXPECT_EQ(NoteOf(newer).rfind("\xEF\xBB\xBF" "mine\n", 0), 0u);
    ASSERT_EQ(run("--overwrite").exitCode, 0);
    EXPECT_EQ(begins(), 1);

    // The user's own text keeps its bytes (CR LF included); the generated block follows its line
    // ends.
    const std::string own = "\xEF\xBB\xBF" "line one\r\nline two";
    WriteFile(Path(".kavel/snapshots/main/" + newer + "/note.md"), own);
    ASSERT_EQ(run("--append").exitCode, 0);
    const std::string appended = NoteOf(newer);
    // The last line of the user's text has no line end, so append must add CR LF first to put the
    // begin marker on a line of its own.
    EXPECT_EQ(appended.rfind(own + "\r\n" + std::string(AutonoteBlock::kBeginMarker) + "\r\n", 0), 0u) << appended;
    // Equal counts mean that no line feed stands without a carriage return before it.
    EXPECT_EQ(Count(appended, "\n"), Count(appended, "\r\n")) << appended;
    ASSERT_EQ(run("--replace").exitCode, 0);
    // Replacing a block with the same comparison gives the same bytes, so a block may hold nothing
    // that differs from run to run, such as the current time.
    EXPECT_EQ(NoteOf(newer), appended);
    ASSERT_EQ(run("--overwrite").exitCode, 0);

    // Write modes: none, or two, is a usage error; an unknown snapshot is the note command's error.
    for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--append", "--replace"}}) {
        auto args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        r = Kavel(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("Error: Specify exactly one of --append, --replace or --overwrite."), std::string::npos);
    }
    // Only two snapshots exist, so @5 names none. The expected code and text are taken from the
    // note command itself, which ties the two commands together without fixing the wording here.
    r = Kavel({"autonote", "--primary", "@5", "--secondary", "@1", "--append"});
    const auto note = Kavel({"note", "@5", "show"});
    EXPECT_EQ(r.exitCode, note.exitCode);
    EXPECT_EQ(r.err, note.err);
    EXPECT_EQ(Kavel({"autonote", "--primary", "@0", "--secondary", "@1", "--format", "long", "--append"}).exitCode, 2);
}

TEST_F(AutosaveAutonoteCommandTest, DetailListsEveryPathWithSizes) {
    Save();
    // Names run from n100 to n124 and sizes from 1000 to 1024 bytes, so the last file also shows
    // the thousands separator.
    for (int i = 0; i < 25; ++i) WriteFile(Path("n" + std::to_string(100 + i) + ".txt"), std::string(1000 + i, 'x'));
    Save();
    auto r = Kavel({"autonote", "--primary", "@0", "--secondary", "@1", "--format", "DETAIL", "--overwrite"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string note = NoteOf(NewestId());
    EXPECT_NE(note.find("+ n124.txt (1,024 bytes)"), std::string::npos) << note;
    EXPECT_EQ(Count(note, "  + "), 25);
    // A changed file is listed even when its size is the same in both snapshots.
    EXPECT_NE(note.find("* file.txt (9 -> 9 bytes)"), std::string::npos) << note;

    // Without --format the standard form is used, which lists 20 of the 25 added files and sums up
    // the other 5.
    r = Kavel({"autonote", "--primary", "@0", "--secondary", "@1", "--overwrite"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string standard = NoteOf(NewestId());
    EXPECT_EQ(Count(standard, "  + "), 20);
    EXPECT_NE(standard.find("  ... and 5 more\n"), std::string::npos) << standard;
}

// Names in a block follow the quoting of names: one name on one line, none reaching a terminal
// raw through 'note show', none making a line that reads as a marker; so each replace replaces the
// one block it wrote.
TEST_F(AutosaveAutonoteCommandTest, NamesInABlockAreQuotedAndForgeNoMarker) {
    const std::string b(AutonoteBlock::kBeginMarker);
    const std::string e(AutonoteBlock::kEndMarker);
    struct Named {
        std::string name;
        std::string line;  // its line in the block
    };
    // Control characters, quotes and backslashes put a name in quotes with escapes, where bytes
    // such as 0x1B become three octal digits, \033. A name that is just a marker stays unquoted,
    // since the "  + " before it already keeps its line from equaling the marker.
    const Named names[] = {
        {"z\n" + b + "\nUSER FORGED", "  + \"z\\n" + b + "\\nUSER FORGED\""},
        {e, "  + " + e},
        {b, "  + " + b},
        {"red\x1B[31m", "  + \"red\\033[31m\""},
        {"csi\xC2\x9B", "  + \"csi\\302\\233\""},
        {"\"a\\nb\"", "  + \"\\\"a\\\\nb\\\"\""},
        {"a\\b", "  + \"a\\\\b\""},
        {"plain.txt", "  + plain.txt"},
    };
    Save();
    for (const auto& n : names) WriteFile(Path(n.name), "x");
    const std::string newer = Save();

    auto r = Kavel({"autonote", "--primary", "@0", "--secondary", "@1", "--append"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string note = NoteOf(newer);
    for (const auto& n : names) EXPECT_NE(note.find("\n" + n.line + "\n"), std::string::npos) << n.line << "\n" << note;
    EXPECT_EQ(note.find('\x1B'), std::string::npos) << note;
    EXPECT_EQ(note.find("\nUSER FORGED"), std::string::npos) << note;
    // Counting whole lines matters here: the begin marker's text also occurs inside two of the
    // file names, so a plain substring count would give at least three.
    EXPECT_EQ(LinesThatAre(note, b), 1) << note;
    EXPECT_EQ(LinesThatAre(note, e), 1) << note;

    // Each replace replaces the block it wrote: the note stays the same.
    for (int run = 0; run < 3; ++run) {
        r = Kavel({"autonote", "--primary", "@0", "--secondary", "@1", "--replace"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The comparison is with the note as append left it, so a replace that took a marker
        // inside a name for a block edge would show up as a difference.
        EXPECT_EQ(NoteOf(newer), note) << "replace " << run;
    }
}

} // namespace
} // namespace kavel::test
