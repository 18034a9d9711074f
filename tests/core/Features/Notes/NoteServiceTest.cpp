#include <gtest/gtest.h>

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Notes/NoteService.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

const std::string kBom = "\xEF\xBB\xBF";

bool HasTempFiles(const std::string& folder) {
    for (const auto& e : posix::ListDirectory(folder))
        if (e.name.ends_with(".tmp")) return true;
    return false;
}

TEST(NoteServiceTest, EnsureCreatesBomOnlyOnceAndKeepsExisting) {
    TempDir dir;
    NoteService notes;
    const std::string path = dir / "snap/id/note.md";
    EXPECT_TRUE(notes.Ensure(path, true, {}));
    EXPECT_EQ(ReadFile(path), kBom);
    WriteFile(path, "kept");
    EXPECT_FALSE(notes.Ensure(path, true, {}));
    EXPECT_EQ(ReadFile(path), "kept");
}

TEST(NoteServiceTest, WriteNormalisesLineEndsAndHandlesBom) {
    struct Case {
        bool crlf;
        bool bom;
        std::string expected;
    };
    const std::string text = "a\r\nb\rc\n";
    for (const Case& c : {Case{false, true, kBom + "a\nb\nc\n"}, Case{true, true, kBom + "a\r\nb\r\nc\r\n"},
                          Case{false, false, "a\nb\nc\n"}}) {
        TempDir dir;
        NoteService notes;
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
    opt.Text = "mine\r\nmore\r\n---\nblock\n";
    opt.KeepLineEnds = true;
    opt.UseCrLf = true;
    ASSERT_TRUE(NoteService().Write(dir / "note.md", opt, {}).has_value());
    EXPECT_EQ(ReadFile(dir / "note.md"), kBom + "mine\r\nmore\r\n---\nblock\n");
}

TEST(NoteServiceTest, NormalisationIsIdempotentAndKeepsPlainText) {
    EXPECT_EQ(NoteService::NormalizeToCrLf("\r\r\n"), "\r\n\r\n");
    EXPECT_EQ(NoteService::NormalizeToCrLf("plain"), "plain");
    EXPECT_EQ(NoteService::NormalizeToCrLf(NoteService::NormalizeToCrLf("x\ny\rz")), "x\r\ny\r\nz");
    EXPECT_EQ(NoteService::NormalizeToLf(NoteService::NormalizeToLf("x\r\ny\rz")), "x\ny\nz");
}

TEST(NoteServiceTest, WriteWithoutTextWritesNothingAndEmptyTextWritesMarkOnly) {
    TempDir dir;
    NoteService notes;
    EXPECT_FALSE(notes.Write(dir / "note.md", std::nullopt, {}).has_value());
    EXPECT_FALSE(Exists(dir / "note.md"));
    NoteService::WriteOptions opt;
    opt.Text = "";
    EXPECT_TRUE(notes.Write(dir / "note.md", opt, {}).has_value());
    EXPECT_EQ(ReadFile(dir / "note.md"), kBom);
}

TEST(NoteServiceTest, WriteErrorsTouchNothing) {
    TempDir dir;
    NoteService notes;
    WriteFile(dir / "note.md", "old");

    NoteService::WriteOptions both;
    both.Text = "";
    both.FromFile = dir / "other.txt";
    EXPECT_THROW(notes.Write(dir / "note.md", both, {}), ArgumentError);

    NoteService::WriteOptions noOverwrite;
    noOverwrite.Text = "new";
    noOverwrite.Overwrite = false;
    try {
        notes.Write(dir / "note.md", noOverwrite, {});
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

    EXPECT_EQ(ReadFile(dir / "note.md"), "old");
    EXPECT_FALSE(HasTempFiles(dir.Path()));
    EXPECT_THROW(notes.Ensure("  ", true, {}), ArgumentError);
}

TEST(NoteServiceTest, FromFileDecodesByteOrderMarks) {
    TempDir dir;
    NoteService notes;
    WriteFile(dir / "u16.txt", std::string("\xFF\xFEh\0i\0", 6));
    NoteService::WriteOptions opt;
    opt.FromFile = dir / "u16.txt";
    opt.EnsureUtf8Bom = false;
    notes.Write(dir / "note.md", opt, {});
    EXPECT_EQ(ReadFile(dir / "note.md"), "hi");
}

TEST(NoteServiceTest, ClearAndRead) {
    TempDir dir;
    NoteService notes;
    EXPECT_FALSE(notes.Read(dir / "note.md", {}).has_value());
    WriteFile(dir / "note.md", kBom + "text");
    EXPECT_EQ(*notes.Read(dir / "note.md", {}), "text");
    notes.Clear(dir / "note.md", true, {});
    EXPECT_EQ(ReadFile(dir / "note.md"), kBom);
    notes.Clear(dir / "note.md", false, {});
    EXPECT_EQ(ReadFile(dir / "note.md"), "");
}

} // namespace
} // namespace kavel::test
