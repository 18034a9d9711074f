/*
 * Loads note.md files through the asynchronous notes service and checks what a viewer would be
 * given. The fixture writes notes into a temporary workspace, and its loader waits for the future
 * before taking the result. The cases cover the size limit, the line limit, notes that count as
 * absent, and cancellation, which arrives as an exception from the future.
 */
#include "gui/Services/SnapshotNotesService.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

using kavel::test::TempDir;
using kavel::test::WriteFile;

class SnapshotNotesServiceTest : public ::testing::Test {
protected:
    SnapshotNoteLoadResult Load(const QString& space, const QString& id, CancellationToken token = {}) {
        auto future = m_notes.LoadNoteTextAsync(QString::fromStdString(m_ws.Path()), space, id, token);
        EXPECT_TRUE(WaitFinished(future));
        return future.result();
    }
    void PutNote(const std::string& space, const std::string& id, const std::string& text) {
        WriteFile(m_ws / (".kavel/snapshots/" + space + "/" + id + "/note.md"), text);
    }

    // Order matters: the service is given the address of the path service, which must be built
    // before it and destroyed after it.
    TempDir m_ws;
    KavelGuiPathService m_paths;
    SnapshotNotesService m_notes{&m_paths};
};

TEST_F(SnapshotNotesServiceTest, NotesUpToFiveMebibytesAreShownWholeLargerOnesUnderANotice) {
    // The limit is inclusive: 5 * 1024 * 1024 is 5242880, and one byte more brings the notice,
    // though both sizes print as 5.0 MB.
    PutNote("main", "exact", std::string(5242880, 'a'));
    auto exact = Load("  ", "exact");
    EXPECT_FALSE(exact.IsTruncated);
    EXPECT_EQ(exact.FileSize, 5242880);
    EXPECT_FALSE(exact.Text.startsWith("This note"));

    PutNote("main", "large", std::string(5242881, 'a'));
    auto large = Load("main", "large");
    EXPECT_TRUE(large.IsTruncated);
    EXPECT_EQ(large.FileSize, 5242881);
    EXPECT_EQ(large.DisplayLimit, 5242880);
    EXPECT_TRUE(large.Text.startsWith("This note is large. Showing first 5 MB only.\r\n\r\nFile size: 5.0 MB\r\n"
                                      "Display limit: 5 MB\r\nOpen... to view the full note.\r\n\r\n---\r\n\r\n"))
        << large.Text.left(200).toStdString();
}

TEST_F(SnapshotNotesServiceTest, LongLinesAreCutAndMissingNotesAreEmpty) {
    // The byte order mark is dropped and does not count towards the first line's 16000 characters.
    // In the second line the marker goes before the \r, so the line ending survives the cut.
    PutNote("work", "id", "\xEF\xBB\xBF" + std::string(16000, 'a') + "\n" + std::string(16001, 'b') + "\r\nend");
    const auto note = Load(" work ", "id");
    const auto lines = note.Text.split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QString(16000, 'a'));
    EXPECT_EQ(lines[1], QString(16000, 'b') + " ... (line truncated)\r");
    EXPECT_EQ(lines[2], "end");

    EXPECT_EQ(Load("work", "missing"), SnapshotNoteLoadResult{});
    EXPECT_EQ(Load("work", "  "), SnapshotNoteLoadResult{});
    PutNote("main", "empty", "");
    EXPECT_EQ(Load("", "empty"), SnapshotNoteLoadResult{});

    // A note.md that is a link (here to another snapshot's note) is no note, and "<ws> " is another folder.
    std::filesystem::create_directories(m_ws / ".kavel/snapshots/work/linked");
    // The target is a note that loads by itself, so an empty result can only come from refusing
    // the link.
    std::filesystem::create_symlink(m_ws / ".kavel/snapshots/work/id/note.md", m_ws / ".kavel/snapshots/work/linked/note.md");
    EXPECT_EQ(Load("work", "linked"), SnapshotNoteLoadResult{});
    auto spaced = m_notes.LoadNoteTextAsync(QString::fromStdString(m_ws.Path()) + " ", "work", "id", {});
    ASSERT_TRUE(WaitFinished(spaced));
    EXPECT_EQ(spaced.result(), SnapshotNoteLoadResult{});
}

TEST_F(SnapshotNotesServiceTest, CancellationAndReadErrorsFailTheFuture) {
    PutNote("main", "id", "text");
    CancellationSource cancel;
    cancel.Cancel();
    auto cancelled = m_notes.LoadNoteTextAsync(QString::fromStdString(m_ws.Path()), "main", "id", cancel.Token());
    ASSERT_TRUE(WaitFinished(cancelled));
    // The exception is kept in the future, so the future finishes normally for the waiter above
    // and throws only when asked here.
    EXPECT_THROW(cancelled.waitForFinished(), OperationCanceledError);
    EXPECT_EQ(SnapshotNotesService::FormatReadError(IoError("denied")), "(failed to read note.md: denied)");
}

TEST(SnapshotNotesFormatTest, FormatBytes) {
    // Units step by 1024: 1536 / 1024 is 1.5 KB and 6000000 / 1048576 is about 5.7 MB, while 1023
    // stays in bytes with a thousands separator.
    const std::pair<std::int64_t, const char*> cases[] = {
        {500, "500 B"}, {1536, "1.5 KB"}, {6000000, "5.7 MB"}, {1073741824, "1.0 GB"}, {1023, "1,023 B"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(SnapshotNotesService::FormatBytes(bytes), text) << bytes;
}

} // namespace
} // namespace kavel::gui::test
