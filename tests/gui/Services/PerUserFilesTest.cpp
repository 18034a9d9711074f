// Per-user files: recent workspaces and the autosave log.
#include <gtest/gtest.h>

#include <QFile>

#include "core/Common/Base/Errors.h"
#include "gui/Services/AutosaveLogService.h"
#include "gui/Services/GuiFiles.h"
#include "gui/Services/RecentsService.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

using kavel::test::Exists;
using kavel::test::ReadFile;
using kavel::test::WriteFile;

std::string Std(const QString& text) { return text.toStdString(); }

// The recent list is static and so shared by the whole test process. Clearing it on both sides
// keeps one test's paths out of the next; the file on disk is not touched by this.
class RecentsServiceTest : public ::testing::Test {
protected:
    void SetUp() override { RecentsService::Clear(); }
    void TearDown() override { RecentsService::Clear(); }
};

TEST_F(RecentsServiceTest, SavesWithByteOrderMarkAndCrLfAndLoadsItBack) {
    // The latest path goes first, so touching b and then a gives a, b in the file.
    RecentsService::Touch("/w/b", 20);
    RecentsService::Touch("/w/a", 20);
    ASSERT_TRUE(WaitFinished(RecentsService::SaveAsync()));
    // The three leading bytes are the UTF-8 byte order mark, and the last line is ended too.
    EXPECT_EQ(ReadFile(Std(RecentsService::GetFilePath())), "\xEF\xBB\xBF/w/a\r\n/w/b\r\n");
    EXPECT_EQ(RecentsService::GetFilePath(), LocalDataFolder() + "/recents.txt");
    EXPECT_FALSE(Exists(Std(RecentsService::GetFilePath()) + ".tmp"));

    // Emptying the memory first makes sure that what Top returns next was read from the file.
    RecentsService::Clear();
    ASSERT_TRUE(WaitFinished(RecentsService::LoadAsync()));
    EXPECT_EQ(RecentsService::Top(20), (QStringList{"/w/a", "/w/b"}));

    // A deleted file leaves the list in memory.
    QFile::remove(RecentsService::GetFilePath());
    ASSERT_TRUE(WaitFinished(RecentsService::LoadAsync()));
    EXPECT_EQ(RecentsService::Top(5).size(), 2);

    // An empty list still writes a file, holding the mark alone. Loading it must not turn the mark
    // into a path.
    RecentsService::Clear();
    ASSERT_TRUE(WaitFinished(RecentsService::SaveAsync()));
    EXPECT_EQ(ReadFile(Std(RecentsService::GetFilePath())), "\xEF\xBB\xBF");
    ASSERT_TRUE(WaitFinished(RecentsService::LoadAsync()));
    EXPECT_TRUE(RecentsService::Top(5).isEmpty());
}

TEST_F(RecentsServiceTest, LoadKeepsEachLineExactlyDropsDuplicatesAndKeepsTwenty) {
    std::string lines;
    // Written without a byte order mark, which Load accepts as well. The first twenty lines are
    // kept, /w/0 to /w/19, because the newest path stands at the top of the file.
    for (int i = 0; i < 25; ++i) lines += "/w/" + std::to_string(i) + "\r\n";
    WriteFile(Std(RecentsService::GetFilePath()), lines);
    ASSERT_TRUE(WaitFinished(RecentsService::LoadAsync()));
    const auto all = RecentsService::Top(100);
    ASSERT_EQ(all.size(), 20);
    EXPECT_EQ(all.back(), "/w/19");

    // A line is the path less its line ending; only equal clean forms are one entry.
    struct Case {
        std::string File;
        QStringList Entries;
    };
    // A line ends at LF, together with one CR just before it. So "/x/ws\r\r\n" keeps a CR in its
    // path, and so does a last line ending in a bare CR. In the fourth case all lines clean to
    // /x/ws and the first spelling, "/x/ws/", stays. Blank lines are skipped.
    const Case cases[] = {
        {"\xEF\xBB\xBF/x/ws \r\n/x/ws\r\n", {"/x/ws ", "/x/ws"}},
        {"/x/ws\n/x/ws \n", {"/x/ws", "/x/ws "}},
        {" /x/ws\r\n/x/ws\r\n", {" /x/ws", "/x/ws"}},
        {"/x/ws/\r\n/x/ws\r\n/x/ws//\r\n/x/./ws\r\n", {"/x/ws/"}},
        {"/x/ws\r\n\r\n   \r\n\n/x/WS\r\n/x/ws\r", {"/x/ws", "/x/WS", "/x/ws\r"}},
        {"/x/ws\r\r\n/x/ws\r\n", {"/x/ws\r", "/x/ws"}},
    };
    for (const Case& c : cases) {
        WriteFile(Std(RecentsService::GetFilePath()), c.File);
        ASSERT_TRUE(WaitFinished(RecentsService::LoadAsync()));
        EXPECT_EQ(RecentsService::Top(100), c.Entries) << c.File;
    }
    // What is saved reads back the same.
    RecentsService::Clear();
    // These four differ only by a blank or a CR at an end. The one with the CR is saved as CR CR
    // LF, and reading takes off just the last pair, so it survives the round trip.
    for (const char* path : {"/x/ws", "/x/ws ", "/x/ws\r", " /x/ws"}) RecentsService::Touch(path, 20);
    const QStringList touched = RecentsService::Top(100);
    ASSERT_EQ(touched.size(), 4);
    ASSERT_TRUE(WaitFinished(RecentsService::SaveAsync()));
    RecentsService::Clear();
    ASSERT_TRUE(WaitFinished(RecentsService::LoadAsync()));
    EXPECT_EQ(RecentsService::Top(100), touched);
}

TEST_F(RecentsServiceTest, TouchPutsThePathFirstUnchangedAndKeepsMax) {
    RecentsService::Touch("/d/b", 20);
    RecentsService::Touch("/c/a", 20);
    // Cleans to the same path as "/c/a", so it replaces that entry instead of adding one. Here the
    // newest spelling wins, whereas Load keeps the first.
    RecentsService::Touch("/c/a/", 20);
    EXPECT_EQ(RecentsService::Top(5), (QStringList{"/c/a/", "/d/b"}));
    RecentsService::Touch("   ", 20);
    RecentsService::Touch("/c/a\n/d/b", 20);  // would read back as two other paths
    EXPECT_EQ(RecentsService::Top(5).size(), 2);
    // A blank around a path belongs to the folder's name: another folder.
    RecentsService::Touch("/d/b ", 20);
    EXPECT_EQ(RecentsService::Top(5), (QStringList{"/d/b ", "/c/a/", "/d/b"}));
    // Replaces "/d/b" at the end of the list and moves to the front; "/d/b " is another folder and
    // stays.
    RecentsService::Touch("/d/b//", 20);
    EXPECT_EQ(RecentsService::Top(5), (QStringList{"/d/b//", "/d/b ", "/c/a/"}));
    // Paths 0 to 20 are one more than the limit, so /n/0 and the three older entries drop out and
    // /n/1 is last.
    for (int i = 0; i < 21; ++i) RecentsService::Touch(QStringLiteral("/n/%1").arg(i), 20);
    EXPECT_EQ(RecentsService::Top(100).size(), 20);
    EXPECT_EQ(RecentsService::Top(100).back(), "/n/1");
    // A limit of 0 still keeps the path just touched, while a negative count passed to Top gives
    // an empty list.
    RecentsService::Touch("/only", 0);
    EXPECT_EQ(RecentsService::Top(100), QStringList{"/only"});
    EXPECT_TRUE(RecentsService::Top(-3).isEmpty());
}

// Fixed run id and duration, so the log text can be compared exactly: 12345 ms is printed as
// 00:00:12.3450000.
CommandResult SampleResult(std::optional<int> exitCode, QList<CommandOutput> tail) {
    return CommandResult{QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}")), exitCode, false,
                         std::chrono::milliseconds(12345), std::move(tail)};
}

// Three entries go to one log file, which is then searched for fragments. The whole text cannot be
// compared because the header carries the time of writing.
TEST(AutosaveLogServiceTest, EntriesCarryHeaderCommandResultAndOutput) {
    AutosaveLogService log;
    CommandLine cmd;
    cmd.FileName = "kavel";
    cmd.ArgumentList = QStringList{"autosave", "--note", "a b"};
    cmd.WorkingDirectory = QStringLiteral("/ws");
    // Without an exit code and output the entry says "(none)" and "(no output)", so a missing
    // value can be told from exit code 0. The argument "a b" is quoted in the command line.
    log.WriteCommandResult("autosave", "timer", "/ws", "main", cmd, SampleResult(std::nullopt, {}));
    const QDateTime at = QDateTime::fromString("2025-03-01T13:05:09.123Z", Qt::ISODateWithMs);
    log.WriteCommandResult("autonote", "after save", "/ws", "main", cmd,
                           SampleResult(0, {{at, CommandOutputKind::StdErr, "boom"}}));
    // With no command line the entry goes straight from the space to the exception. The empty
    // space name is logged as it is, not turned into "main".
    log.WriteException("autosave", "failed", "/ws", "", std::nullopt, IoError("disk gone"));
    const std::string text = ReadFile(Std(AutosaveLogService::GetLogPath()));
    for (const char* part : {"=== Autosave log ===\r\nLocal: ", "\r\nOperation: autosave\r\nReason: timer\r\nWorkspace: /ws\r\nSpace: main\r\n"
                             "WorkingDirectory: /ws\r\nCommand: kavel autosave --note \"a b\"\r\n"
                             "RunId: 0f8fad5b-d9cb-469f-a165-70867728950e\r\nExitCode: (none)\r\nCanceled: False\r\n"
                             "Elapsed: 00:00:12.3450000\r\n\r\n--- output ---\r\n(no output)\r\n\r\n",
                             "--- output ---\r\n[2025-03-01T13:05:09.1230000+00:00] [StdErr] boom\r\n\r\n",
                             "Space: \r\n\r\n--- exception ---\r\nkavel::IoError: disk gone\r\n\r\n"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
    }
    // Fractions are padded to seven digits, as in the output lines, but the zone is written as Z
    // instead of +00:00.
    EXPECT_EQ(AutosaveLogService::FormatUtc(at), "2025-03-01T13:05:09.1230000Z");
}

TEST(AutosaveLogServiceTest, LongEntriesAreCutKeepingHeadAndEnd) {
    // Marks at both ends show which parts survive: the entry is 37856 characters over the limit,
    // and the loss has to come from the middle.
    QString entry(300000, QLatin1Char('m'));
    entry.replace(0, 10, "HEAD......");
    entry.replace(entry.size() - 4, 4, "TAIL");
    const QString cut = AutosaveLogService::LimitEntry(entry);
    ASSERT_EQ(cut.size(), 262144);
    EXPECT_TRUE(cut.startsWith("HEAD"));
    // The result is 4096 characters of head, this 61-character notice and the last 257987
    // characters, together exactly 262144.
    EXPECT_EQ(cut.mid(4096, 61), "\n--- entry truncated; keeping header and trailing output ---\n");
    EXPECT_TRUE(cut.endsWith("TAIL"));
    // An entry of exactly the limit keeps its length.
    EXPECT_EQ(AutosaveLogService::LimitEntry(entry.left(262144)).size(), 262144);
}

TEST(AutosaveLogServiceTest, RotatesBeforeAnEntryThatWouldPassOneMebibyte) {
    const std::string path = Std(AutosaveLogService::GetLogPath());
    // One mebibyte is 1048576 bytes. 1048000 + 600 passes it and rotates; 1048000 + 576 meets it
    // exactly and does not.
    for (const auto& [incoming, rotates] : {std::pair{600, true}, std::pair{576, false}}) {
        // Removes the archives of the round before, so that both rounds start from the same files.
        kavel::test::RemoveTree(Std(LocalDataFolder()));
        WriteFile(path, std::string(1048000, 'x'));
        // Each archive holds its own number, which shows afterwards where it was moved.
        for (int n = 1; n <= 5; ++n) WriteFile(Std(AutosaveLogService::GetArchivePath(QString::fromStdString(path), n)), std::to_string(n));
        AutosaveLogService::RotateIfNeeded(QString::fromStdString(path), incoming);
        EXPECT_EQ(Exists(path), !rotates) << incoming;
        if (rotates) {
            const auto archive = [&](int n) { return ReadFile(Std(AutosaveLogService::GetArchivePath(QString::fromStdString(path), n))); };
            // The full log has become archive 1 and the others moved up by one. The old archive 5
            // is gone, since 5 now holds the text of 4.
            EXPECT_EQ(archive(1).size(), 1048000u);
            EXPECT_EQ(archive(2), "1");
            EXPECT_EQ(archive(5), "4");
        }
    }
    EXPECT_TRUE(AutosaveLogService::GetArchivePath("/d/logs/autosave.log", 3) == "/d/logs/autosave.3.log");
}

// A plain file blocks the folder's name, so the log cannot be opened. WriteMessage has to return
// without throwing, because a failed log must not break the operation it describes, and the file
// stays as it was.
TEST(AutosaveLogServiceTest, AnUnwritableLogFolderIsIgnored) {
    WriteFile(Std(LocalDataFolder()) + "/logs", "a file where the folder should be");
    AutosaveLogService log;
    log.WriteMessage("autosave", "not ready", "/ws", "main");
    EXPECT_EQ(ReadFile(Std(LocalDataFolder()) + "/logs"), "a file where the folder should be");
}

} // namespace
} // namespace kavel::gui::test
