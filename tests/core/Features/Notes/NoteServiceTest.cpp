/*
 * Runs the note service on temporary folders and checks the exact bytes it leaves on disk: byte
 * order mark, line ends, and the old contents after an error. The tests that touch the disk make a
 * root, hand it to the service, act on a path below it and read the file back raw, so the mark
 * stays visible. Failed calls are checked twice, once for the error and once for files that must
 * not have changed. The later tests deal with links below the root and with temporary files left
 * from an earlier write.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Notes/NoteService.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

const std::string kBom = "\xEF\xBB\xBF";

// Looks at the folder's direct entries only, so it must be given the folder that holds the note,
// not one above it.
bool HasTempFiles(const std::string& folder) {
    for (const auto& e : posix::ListDirectory(folder))
        if (e.name.ends_with(".tmp")) return true;
    return false;
}

TEST(NoteServiceTest, EnsureCreatesBomOnlyOnceAndKeepsExisting) {
    TempDir dir;
    NoteService notes(dir.Path());
    // Neither snap nor snap/id exists yet, so Ensure has to make the folders as well as the file.
    const std::string path = dir / "snap/id/note.md";
    EXPECT_TRUE(notes.Ensure(path, true, {}));
    EXPECT_EQ(ReadFile(path), kBom);
    WriteFile(path, "kept");
    // The result tells whether the file was created. The existing text has no mark, and Ensure
    // does not add one even though it is asked for.
    EXPECT_FALSE(notes.Ensure(path, true, {}));
    EXPECT_EQ(ReadFile(path), "kept");
}

TEST(NoteServiceTest, WriteNormalisesLineEndsAndHandlesBom) {
    struct Case {
        bool crlf;
        bool bom;
        std::string expected;
    };
    // One sample of each line end: CRLF, a lone CR and LF. With LF output it becomes a, b and c
    // each followed by one LF, so the CRLF must not count as two ends.
    const std::string text = "a\r\nb\rc\n";
    for (const Case& c : {Case{false, true, kBom + "a\nb\nc\n"}, Case{true, true, kBom + "a\r\nb\r\nc\r\n"},
                          Case{false, false, "a\nb\nc\n"}}) {
        TempDir dir;
        NoteService notes(dir.Path());
        NoteService::WriteOptions opt;
        opt.Text = text;
        opt.UseCrLf = c.crlf;
        opt.EnsureUtf8Bom = c.bom;
        auto result = notes.Write(dir / "note.md", opt, {});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(ReadFile(dir / "note.md"), c.expected) << "crlf=" << c.crlf << " bom=" << c.bom;
        EXPECT_FALSE(HasTempFiles(dir.Path()));
    }
}

TEST(NoteServiceTest, KeepLineEndsWritesTheTextAsGiven) {
    TempDir dir;
    NoteService::WriteOptions opt;
    // The text mixes both line ends on purpose. UseCrLf is set too, and KeepLineEnds has to win
    // over it, or the last two lines would gain a CR.
    opt.Text = "mine\r\nmore\r\n---\nblock\n";
    opt.KeepLineEnds = true;
    opt.UseCrLf = true;
    ASSERT_TRUE(NoteService(dir.Path()).Write(dir / "note.md", opt, {}).has_value());
    // Keeping line ends does not switch off the mark: EnsureUtf8Bom was left at its default, and
    // the mark still comes first.
    EXPECT_EQ(ReadFile(dir / "note.md"), kBom + "mine\r\nmore\r\n---\nblock\n");
}

TEST(NoteServiceTest, NormalisationIsIdempotentAndKeepsPlainText) {
    // The first CR stands alone and becomes a CRLF, the second belongs to the LF after it and
    // stays one. Two ends go in and two come out, not three.
    EXPECT_EQ(NoteService::NormalizeToCrLf("\r\r\n"), "\r\n\r\n");
    EXPECT_EQ(NoteService::NormalizeToCrLf("plain"), "plain");
    EXPECT_EQ(NoteService::NormalizeToCrLf(NoteService::NormalizeToCrLf("x\ny\rz")), "x\r\ny\r\nz");
    EXPECT_EQ(NoteService::NormalizeToLf(NoteService::NormalizeToLf("x\r\ny\rz")), "x\ny\nz");
}

TEST(NoteServiceTest, WriteWithoutTextWritesNothingAndEmptyTextWritesMarkOnly) {
    TempDir dir;
    NoteService notes(dir.Path());
    // No options at all means nothing to write: the result is empty and no file appears. This
    // differs from an empty text below, which is a real write.
    EXPECT_FALSE(notes.Write(dir / "note.md", std::nullopt, {}).has_value());
    EXPECT_FALSE(Exists(dir / "note.md"));
    NoteService::WriteOptions opt;
    opt.Text = "";
    EXPECT_TRUE(notes.Write(dir / "note.md", opt, {}).has_value());
    EXPECT_EQ(ReadFile(dir / "note.md"), kBom);
}

TEST(NoteServiceTest, WriteErrorsTouchNothing) {
    TempDir dir;
    NoteService notes(dir.Path());
    WriteFile(dir / "note.md", "old");

    NoteService::WriteOptions both;
    // An empty text still counts as given, so together with FromFile there are two sources and the
    // call is refused. A check for non-empty text would miss this.
    both.Text = "";
    both.FromFile = dir / "other.txt";
    EXPECT_THROW(notes.Write(dir / "note.md", both, {}), ArgumentError);

    NoteService::WriteOptions noOverwrite;
    noOverwrite.Text = "new";
    noOverwrite.Overwrite = false;
    try {
        notes.Write(dir / "note.md", noOverwrite, {});
        // Reached only if the write was accepted; without it a missing exception would go
        // unnoticed.
        FAIL();
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "note already exists: " + (dir / "note.md"));
    }

    NoteService::WriteOptions missing;
    missing.FromFile = dir / "missing.txt";
    EXPECT_THROW(notes.Write(dir / "note.md", missing, {}), FileNotFoundError);

    CancellationSource cancel;
    cancel.Cancel();
    NoteService::WriteOptions text;
    text.Text = "new";
    EXPECT_THROW(notes.Write(dir / "note.md", text, cancel.Token()), OperationCanceledError);

    // One check serves the four failed writes above, since each aimed at the same note. The temp
    // file check covers a write that stops halfway.
    EXPECT_EQ(ReadFile(dir / "note.md"), "old");
    EXPECT_FALSE(HasTempFiles(dir.Path()));
    // A path of blanks alone is refused like a missing argument.
    EXPECT_THROW(notes.Ensure("  ", true, {}), ArgumentError);
}

TEST(NoteServiceTest, FromFileDecodesByteOrderMarks) {
    TempDir dir;
    NoteService notes(dir.Path());
    // The length is given because the text contains zero bytes, at which a plain C string would
    // end. FF FE marks little-endian UTF-16, so the pairs h 0 and i 0 decode to "hi".
    WriteFile(dir / "u16.txt", std::string("\xFF\xFEh\0i\0", 6));
    NoteService::WriteOptions opt;
    opt.FromFile = dir / "u16.txt";
    // Without the mark the note must hold just the two decoded letters, which also shows that the
    // source's own mark is not carried over.
    opt.EnsureUtf8Bom = false;
    notes.Write(dir / "note.md", opt, {});
    EXPECT_EQ(ReadFile(dir / "note.md"), "hi");
}

TEST(NoteServiceTest, ClearAndRead) {
    TempDir dir;
    NoteService notes(dir.Path());
    // A missing note reads as no value, not as an error.
    EXPECT_FALSE(notes.Read(dir / "note.md", {}).has_value());
    WriteFile(dir / "note.md", kBom + "text");
    // Read strips the mark, so callers get the text alone.
    EXPECT_EQ(*notes.Read(dir / "note.md", {}), "text");
    // The flag chooses what an emptied note holds: three mark bytes when true, none when false.
    // The file itself stays in both cases.
    notes.Clear(dir / "note.md", true, {});
    EXPECT_EQ(ReadFile(dir / "note.md"), kBom);
    notes.Clear(dir / "note.md", false, {});
    EXPECT_EQ(ReadFile(dir / "note.md"), "");
}

// Below the root nothing is followed: a link at a folder on the way or at the note itself is
// refused by every operation, and the files it points to keep their bytes.
TEST(NoteServiceTest, ALinkBelowTheRootIsRefusedAndNothingOutsideChanges) {
    struct Layout {
        std::string link;    // below the root
        std::string target;  // below the outside folder
    };
    // The link sits at the top folder, at the note's own folder, then at the note itself. Each
    // target is picked so that following the link would reach an existing outside note, for
    // example snaps/main/id/note.md ending at main/id/note.md.
    const std::vector<Layout> layouts = {
        {"snaps", ""},
        {"snaps/main/id", "id"},
        {"snaps/main/id/note.md", "id/note.md"},
    };
    const std::vector<std::pair<std::string, std::function<void(const NoteService&, const std::string&)>>>
        operations = {
            {"ensure", [](const NoteService& n, const std::string& p) { n.Ensure(p, true, {}); }},
            {"write",
             [](const NoteService& n, const std::string& p) {
                 NoteService::WriteOptions opt;
                 opt.Text = "new";
                 n.Write(p, opt, {});
             }},
            {"clear", [](const NoteService& n, const std::string& p) { n.Clear(p, true, {}); }},
            {"read", [](const NoteService& n, const std::string& p) { (void)n.Read(p, {}); }},
        };
    for (const auto& layout : layouts) {
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(name + " with a link at " + layout.link);
            TempDir root;
            TempDir outside;
            // Two outside notes are needed because the first layout leads to main/id and the other
            // two lead to id.
            WriteFile(outside / "main/id/note.md", "outside");
            WriteFile(outside / "id/note.md", "outside");
            posix::MakeDirectories(root / "snaps/main/id");
            // Clears the real folder so the link can take its name. For the deepest layout the
            // parents just made stay, and only the note's name becomes a link.
            RemoveTree(root / layout.link);
            posix::CreateSymlink(outside / layout.target, root / layout.link);

            const NoteService notes(root.Path());
            try {
                operation(notes, root / "snaps/main/id/note.md");
                ADD_FAILURE() << "no error";
            } catch (const IoError& error) {
                // The wording is checked because another IoError, such as a failed open, would not
                // prove that the link was the reason.
                EXPECT_NE(std::string(error.what()).find("' is a symbolic link or not the expected kind of entry; "
                                                         "it is blocked for safety."),
                          std::string::npos)
                    << error.what();
            }
            for (const std::string folder : {"main/id", "id"}) {
                const auto entries = posix::ListDirectory(outside / folder);
                // Counting entries catches a temporary file created next to the outside note,
                // which comparing the note's bytes alone would not reveal.
                ASSERT_EQ(entries.size(), 1u) << folder;
                EXPECT_EQ(entries[0].name, "note.md");
                EXPECT_EQ(ReadFile(outside / (folder + "/note.md")), "outside");
            }
        }
    }

    TempDir root;
    // Paths that leave the root by their text alone are a caller's mistake and give ArgumentError,
    // not IoError. The second begins with the root's name but steps out again through "..".
    EXPECT_THROW(NoteService(root / "ws").Read(root / "elsewhere/note.md", {}), ArgumentError);
    EXPECT_THROW(NoteService(root / "ws").Read(root / "ws/../note.md", {}), ArgumentError);
}

TEST(NoteServiceTest, AWriteRemovesTemporaryFilesLeftByAKilledWriter) {
    TempDir dir;
    // Temporary names are a dot, the note's name, 32 lowercase hex digits and .tmp. The names kept
    // below each break one part of this: uppercase digits, a further suffix, 31 digits, no leading
    // dot, another note's name.
    const std::string hex(32, 'a');
    const std::vector<std::string> leftovers = {".note.md." + hex + ".tmp",
                                                ".note.md.0123456789abcdef0123456789abcdef.tmp"};
    // Names that only look alike, and a link of the exact form, stay.
    const std::vector<std::string> kept = {".note.md." + std::string(32, 'A') + ".tmp", ".note.md." + hex + ".tmp.x",
                                           ".note.md." + hex.substr(1) + ".tmp", "note.md." + hex + ".tmp",
                                           ".other.md." + hex + ".tmp"};
    for (const auto& name : leftovers) WriteFile(dir / ("id/" + name), "partial");
    for (const auto& name : kept) WriteFile(dir / ("id/" + name), "kept");
    posix::CreateSymlink(dir / "id/note.md", dir / ("id/.note.md." + std::string(32, 'b') + ".tmp"));
    WriteFile(dir / "id/note.md", "old");

    NoteService::WriteOptions opt;
    opt.Text = "new";
    NoteService(dir.Path()).Write(dir / "id/note.md", opt, {});
    EXPECT_EQ(ReadFile(dir / "id/note.md"), kBom + "new");
    for (const auto& name : leftovers) EXPECT_FALSE(Exists(dir / ("id/" + name))) << name;
    for (const auto& name : kept) EXPECT_EQ(ReadFile(dir / ("id/" + name)), "kept") << name;
    // Lstat looks at the entry itself, so this shows that the link is still there, whatever it
    // points to.
    EXPECT_TRUE(posix::Lstat(dir / ("id/.note.md." + std::string(32, 'b') + ".tmp")).has_value());
}

} // namespace
} // namespace kavel::test
