// The Files tab's text diff launch: refusals, a failed extraction, and end to end with the real
// kavel the window with the extracted copy against the working file, its cache folder living
// exactly as long as the window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include "core/Common/Threads/WorkerThreads.h"
#include "gui/Services/GuiFiles.h"
#include "gui/Views/TextDiff/TextDiffCoordinator.h"
#include "tests/gui/Views/TextDiff/TextDiffWindowTestSupport.h"

namespace kavel::gui::test {
namespace {

using C = TextDiffCoordinator;

// Hidden names are listed too, so an empty list means that no extraction folder of any name was
// left. A cache folder that was never made also gives an empty list, because QDir lists nothing
// for a path that does not exist.
QStringList CacheEntries() {
    return QDir(LocalDataFolder() + "/textdiffcache").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// The open text diff window (the coordinator makes it), or none.
TextDiffWindow* OpenTextDiffWindow() {
    // A window that was closed but not yet deleted is still among the top-level widgets. The
    // visibility test keeps it from being taken for the one a later launch opens.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<TextDiffWindow*>(widget); window && window->isVisible()) return window;
    }
    return nullptr;
}

TEST(TextDiffCoordinatorPathTest, ResolvesWorkingFilesInsideTheWorkspaceOnly) {
    struct Case {
        QString Relative;
        std::optional<QString> Expected;
    };
    // A leading slash does not make the path absolute: "/docs//a.txt" lands at /w/ws/docs/a.txt. A
    // ".." is fine while the result stays inside, but "docs/../../x" climbs one level above the
    // root and gives nothing. "../ws2/a.txt" would be /w/ws2/a.txt, which begins with the text
    // "/w/ws", so a bare prefix comparison would let it in. Backslash and colon are ordinary
    // characters of a name.
    const Case cases[] = {
        {"docs/a.txt", "/w/ws/docs/a.txt"},
        {"/docs//a.txt", "/w/ws/docs/a.txt"},
        {"docs/../a.txt", "/w/ws/a.txt"},
        {"", "/w/ws"},
        {"c\\d.txt", "/w/ws/c\\d.txt"},
        {"a:b.txt", "/w/ws/a:b.txt"},
        {"../ws2/a.txt", std::nullopt},
        {"docs/../../x", std::nullopt},
        {"..", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(C::TryResolveWorkspaceFilePathSafe("/w/ws", c.Relative), c.Expected) << c.Relative.toStdString();
    // The root may end in a slash, or be "/" itself, without a doubled separator in the result; a
    // blank root gives no path.
    EXPECT_EQ(C::TryResolveWorkspaceFilePathSafe("/w/ws/", "a"), "/w/ws/a");
    EXPECT_EQ(C::TryResolveWorkspaceFilePathSafe("/", "etc/x"), "/etc/x");
    EXPECT_EQ(C::TryResolveWorkspaceFilePathSafe("  ", "a"), std::nullopt);
    // Half the limit is kept from each end: 4 leaves "ab" and "ij" around a line of dots. The
    // result is 9 characters, so the limit counts only the text that is kept.
    EXPECT_EQ(C::TruncateMiddle("abcdefghij", 4), "ab\n...\nij");
}

class TextDiffCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner.show();
        m_dialogs->Owner = &m_owner;
    }
    // Collects the status texts in the order they arrive. The callback holds this fixture, so a
    // test waits for the returned future before it ends; once a window has opened, that future
    // stays pending until the window is closed.
    QFuture<void> Launch(const QString& root, const QString& space, const QString& selector, const QString& path,
                         bool isDirectory = false) {
        return m_coordinator.CompareSnapshotVsWorkingCopyAsync(&m_owner, root, space, selector, path, isDirectory,
                                                               [this](const QString& text) { m_status << text; });
    }

    QWidget m_owner;
    std::shared_ptr<ScriptedDialogs> m_dialogs = std::make_shared<ScriptedDialogs>();
    // Built from m_dialogs, so it must be declared after it. Both share the one object, which lets
    // the tests read what the coordinator showed.
    TextDiffCoordinator m_coordinator{m_dialogs};
    QStringList m_status;
};

TEST_F(TextDiffCoordinatorTest, RefusesFoldersMissingWorkspacesSnapshotsAndOutsidePaths) {
    FakeWorkspace ws;
    struct Case {
        QString Root, Space, Selector, Path;
        bool IsDirectory;
        QString Message;
    };
    // Each case spoils one argument and leaves the others usable, so the message tells which check
    // refused. A space name of one blank counts as not selected, like an empty selector.
    const Case cases[] = {
        {ws.Path(), "main", "@0", "docs", true, "Text diff supports files only."},
        {"", "main", "@0", "a.txt", false, "Working folder is not set or does not exist."},
        {ws.Path() + "/missing", "main", "@0", "a.txt", false, "Working folder is not set or does not exist."},
        {ws.Path(), " ", "@0", "a.txt", false, "Snapshot is not selected."},
        {ws.Path(), "main", "", "a.txt", false, "Snapshot is not selected."},
        {ws.Path(), "main", "@0", "../outside.txt", false, "Invalid relative path (outside workspace)."},
    };
    for (const Case& c : cases) {
        // Both lists grow from launch to launch. Without clearing them the checks for exactly one
        // dialog and one status text would fail from the second case on.
        m_dialogs->Shown.clear();
        m_status.clear();
        ASSERT_TRUE(WaitFinished(Launch(c.Root, c.Space, c.Selector, c.Path, c.IsDirectory)));
        ASSERT_EQ(m_dialogs->Shown.size(), 1u) << c.Message.toStdString();
        EXPECT_EQ(m_dialogs->Last().Title, "Compare Text");
        EXPECT_EQ(m_dialogs->Last().Message, c.Message);
        EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Info);
        // A refusal reports just the empty text that clears the status; the extraction text never
        // appears.
        EXPECT_EQ(m_status, QStringList{""});
    }
    // Checked after the loop, so it covers all the cases: no refusal may come after a process was
    // started or a cache folder made.
    EXPECT_TRUE(ws.Runs().isEmpty());
    EXPECT_TRUE(CacheEntries().isEmpty());
}

TEST_F(TextDiffCoordinatorTest, AFailedExtractionShowsItsOutputAndLeavesNoFolder) {
    FakeWorkspace ws;
    ws.Env().Set("FAKE_KAVEL_EXIT", "4");
    ws.Env().Set("FAKE_KAVEL_STDERR", "Error: Snapshot not found: @7\\n");
    // The blanks around the selector are deliberate: the command line checked below must carry
    // "@7" without them.
    ASSERT_TRUE(WaitFinished(Launch(ws.Path(), "main", " @7 ", "docs/a.txt")));
    ASSERT_EQ(ws.Runs().size(), 1);
    const QStringList run = ws.Runs()[0].split(' ');
    // The parts are extract, --space, main, --output, the folder, @7, --file and docs/a.txt.
    // Splitting at blanks gives eight only while the cache folder's own path has no blank in it.
    ASSERT_EQ(run.size(), 8);
    EXPECT_EQ(run.mid(0, 4), (QStringList{"extract", "--space", "main", "--output"}));
    EXPECT_TRUE(run[4].startsWith(LocalDataFolder() + "/textdiffcache/"));
    EXPECT_EQ(run.mid(5), (QStringList{"@7", "--file", "docs/a.txt"}));
    EXPECT_EQ(m_dialogs->Last().Message, "extract failed (exit code 4).\n\n\nError: Snapshot not found: @7\n\n");
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);
    // The escaped bytes are the UTF-8 form of an ellipsis. The empty text at the end shows that
    // the status is cleared after a failure as well.
    EXPECT_EQ(m_status, (QStringList{QString::fromUtf8("Extracting (snapshot -> cache)\xE2\x80\xA6"), ""}));
    EXPECT_TRUE(CacheEntries().isEmpty());
}

TEST_F(TextDiffCoordinatorTest, AnExtractionEndedByASignalSaysSo) {
    FakeWorkspace ws;
    // A process ended by a signal has no exit code of its own, so the message must name the
    // signal. Only its beginning is compared.
    ws.Env().Set("FAKE_KAVEL_SIGNAL", "9");
    ASSERT_TRUE(WaitFinished(Launch(ws.Path(), "main", "@0", "docs/a.txt")));
    EXPECT_TRUE(m_dialogs->Last().Message->startsWith("extract failed (signal 9).")) << m_dialogs->Last().Message->toStdString();
    EXPECT_TRUE(CacheEntries().isEmpty());
}

TEST_F(TextDiffCoordinatorTest, AWorkingFolderWhoseNameEndsInSpacesIsUsedAsItIs) {
    FakeWorkspace ws;
    // The name has a blank at both ends. Trimming the path would name a folder that was not made,
    // and the launch would be refused before anything ran.
    const QString root = ws.Path() + "/ spaced ";
    ASSERT_TRUE(QDir().mkpath(root));
    // A failing extraction is enough here: the command has already logged its working directory,
    // and no window opens that would have to be closed.
    ws.Env().Set("FAKE_KAVEL_EXIT", "4");
    ASSERT_TRUE(WaitFinished(Launch(root, "main", "@0", "a.txt")));
    ASSERT_FALSE(ws.Log().isEmpty());
    EXPECT_EQ(ws.Log()[0], "cwd=" + root);
    EXPECT_TRUE(m_dialogs->Last().Message->startsWith("extract failed (exit code 4)."));
}

// Under a process limit (every thread start from the nth on refused), each step that gets no thread
// says so once, in its message, with what was not done, and no type name; no cache folder is left.
// From some n on the launch gets its threads and the window opens.
TEST_F(TextDiffCoordinatorTest, UnderAProcessLimitTheRefusalIsSaidOnceWithoutATypeName) {
    FakeWorkspace ws;
    ws.Env().Set("FAKE_KAVEL_EXTRACT_TEXT", "text\\n");
    int extractionsNotRun = 0;
    bool opened = false;
    // With n = 1 no thread can be started; each higher n lets one more start through and moves the
    // refusal to a later step. The loop ends at the first launch that opens its window, and 12 is
    // the bound within which that has to happen.
    for (int n = 1; n <= 12 && !opened; ++n) {
        SCOPED_TRACE("thread starts refused from the " + std::to_string(n) + "th on");
        m_dialogs->Shown.clear();
        QFuture<void> launched;
        {
            // The inner braces end the refusal before the window is closed and the launch waited
            // for, so those steps can start threads again.
            ScopedThreadStartRefusal refusal(static_cast<std::uint64_t>(n), ThreadStartRefusal::FromNth);
            launched = Launch(ws.Path(), "main", "@0", "docs/a.txt");
            // Either outcome ends the wait. A failed launch finishes its future, but one that
            // opened a window stays pending while the window is open, so waiting for the future
            // alone would time out.
            ASSERT_TRUE(QTest::qWaitFor([&] { return launched.isFinished() || OpenTextDiffWindow(); }, 20000));
        }
        if (TextDiffWindow* window = OpenTextDiffWindow()) {
            window->reject();
            ASSERT_TRUE(WaitFinished(launched));
            EXPECT_TRUE(m_dialogs->Shown.empty());
            opened = true;
            continue;
        }
        ASSERT_EQ(m_dialogs->Shown.size(), 1u);
        // A dialog without a message or without details counts as empty text, so the checks below
        // work on plain strings.
        const QString message = m_dialogs->Last().Message.value_or(QString());
        const QString details = m_dialogs->Last().Details.value_or(QString());
        // The reason has to stand once in the message and not again in the details.
        EXPECT_EQ(message.count(QStringLiteral("Could not start a worker thread (Resource temporarily unavailable).")), 1)
            << message.toStdString();
        EXPECT_FALSE(details.contains(QStringLiteral("Could not start"))) << details.toStdString();
        for (const QString& text : {message, details}) {
            // A command that never started has no exit code, so none may be reported for it.
            EXPECT_FALSE(text.contains(QStringLiteral("kavel::")) || text.contains(QStringLiteral("Error:")) ||
                         text.contains(QStringLiteral("exit code -1")))
                << text.toStdString();
        }
        EXPECT_TRUE(CacheEntries().isEmpty());
        // Other steps can be refused too, so only messages with this ending count as an extraction
        // that did not run.
        if (message.endsWith(QStringLiteral(" The file was not extracted."))) ++extractionsNotRun;
    }
    // The extraction's run gets no thread at least once (a read of the path may find one of the
    // pool's threads idle, started by an earlier test).
    EXPECT_GE(extractionsNotRun, 1);
    EXPECT_TRUE(opened);
}

class TextDiffCoordinatorEndToEndTest : public GuiWorkspaceFixture {
protected:
    void SetUp() override {
        // This override replaces the base version, so the workspace is set up only if it is called
        // here.
        GuiWorkspaceFixture::SetUp();
        m_owner.show();
        m_dialogs->Owner = &m_owner;
    }
    // Launches, waits for the window's first load and gives it.
    TextDiffWindow* Open(const QString& path, QFuture<void>& pending) {
        // The window appears while the launch is still running, so the caller needs both: the
        // window to look at, and the future to wait for after closing it.
        pending = m_coordinator.CompareSnapshotVsWorkingCopyAsync(&m_owner, Ws(), "main", "@0", path, false,
                                                                  [this](const QString& text) { m_status << text; });
        TextDiffWindow* window = nullptr;
        const bool loaded = QTest::qWaitFor(
            [&] {
                window = OpenTextDiffWindow();
                // The window can be visible before its content is loaded. The badges panel showing
                // up is taken as the sign that the first load is done.
                return window && window->findChild<QWidget*>("StatsBadgesPanel")->isVisible();
            },
            60000);
        // If the wait runs out, the text of the last dialog, if there was one, goes into the
        // failure output.
        EXPECT_TRUE(loaded) << (m_dialogs->Shown.empty() ? std::string() : m_dialogs->Last().Message->toStdString());
        return loaded ? window : nullptr;
    }

    QWidget m_owner;
    std::shared_ptr<ScriptedDialogs> m_dialogs = std::make_shared<ScriptedDialogs>();
    TextDiffCoordinator m_coordinator{m_dialogs};
    QStringList m_status;
};

TEST_F(TextDiffCoordinatorEndToEndTest, ShowsTheSavedFileAgainstTheWorkingCopyWhileItsCacheFolderLives) {
    // The colon and the backslash go through the real save, extraction and window, not just the
    // path check. The snapshot gets "one" and the working file "two", hence one modified line, and
    // "two" with its line break makes the 4 bytes of the size label.
    for (const std::string name : {"a.txt", "a:b.txt", "c\\d.txt"}) {
        Put(name, "one\n");
        SaveOk();
        Put(name, "two\n");
        m_status.clear();
        QFuture<void> pending;
        TextDiffWindow* window = Open(QString::fromStdString(name), pending);
        ASSERT_NE(window, nullptr) << name;
        EXPECT_EQ(LabelText(window, "HeaderText").toStdString(), name);
        EXPECT_EQ(LabelText(window, "ModifiedBadgeText"), "Modified: 1");
        EXPECT_EQ(LabelText(window, "SnapshotFileText").toStdString(), name);
        EXPECT_EQ(LabelText(window, "WorkspaceSizeText"), "Size: 4 B");
        EXPECT_EQ(m_status, (QStringList{QString::fromUtf8("Extracting (snapshot -> cache)\xE2\x80\xA6"), ""}));
        // While the window is open there is exactly one cache folder and the launch has not
        // finished; after closing, both checks turn round.
        EXPECT_EQ(CacheEntries().size(), 1);
        EXPECT_EQ(window->RequestInForce().Left.SnapshotId, "@0");
        EXPECT_TRUE(window->RequestInForce().Left.IsExtracted);
        EXPECT_FALSE(pending.isFinished());
        // Escape leaves it open; reject() closes it and the folder goes.
        QTest::keyClick(window, Qt::Key_Escape);
        // Lets anything the key press queued take effect before the window is checked to be still
        // open.
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->isVisible());
        window->reject();
        ASSERT_TRUE(WaitFinished(pending));
        EXPECT_TRUE(CacheEntries().isEmpty());
    }
}

TEST_F(TextDiffCoordinatorEndToEndTest, ASnapshotWithoutTheFileComparesAnEmptyLeftSide) {
    // The snapshot holds only other.txt. A file it lacks is not an error: no dialog appears, the
    // left side is marked as not extracted, and the one line of new.txt counts as inserted.
    Put("other.txt", "x\n");
    SaveOk();
    Put("new.txt", "fresh\n");
    QFuture<void> pending;
    TextDiffWindow* window = Open("new.txt", pending);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(m_dialogs->Shown.empty());
    EXPECT_FALSE(window->RequestInForce().Left.IsExtracted);
    EXPECT_EQ(LabelText(window, "InsertedBadgeText"), "Inserted: 1");
    // Closing the window this way must end the launch and remove the folder just as reject() does
    // in the test above.
    window->close();
    ASSERT_TRUE(WaitFinished(pending));
    EXPECT_TRUE(CacheEntries().isEmpty());
}

} // namespace
} // namespace kavel::gui::test
