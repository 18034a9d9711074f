// The Files tab's diff launch: refusals, the containment check and the window it opens.
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QPointer>

#include "gui/Views/Diff/DiffCoordinator.h"
#include "gui/Views/Diff/DiffWindow.h"
#include "gui/WorkspaceWindowOpener.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/Diff/DiffWindowTestSupport.h"

namespace kavel::gui {
namespace {

using test::Find;
using test::Text;
using test::WaitUntil;

// Each launch gets a callback that captures this and appends to m_status, so a launch has to end
// before the fixture is destroyed. That is why the tests close the box or window they opened and
// then wait for the future.
class DiffCoordinatorTest : public ::testing::Test {
protected:
    test::FakeWorkspace m_ws;
    QWidget m_owner;
    DiffCoordinator m_coordinator;
    // Status texts in the order they arrive. An empty entry means the launch cleared the status
    // line, which differs from no entry at all.
    QStringList m_status;

    void SetUp() override { m_owner.show(); }

    QFuture<void> Compare(const QString& root, const QString& space, const QString& id, const QString& relative,
                          bool folder) {
        return m_coordinator.CompareSnapshotVsWorkingCopyAsync(&m_owner, root, space, id, relative, folder,
                                                               [this](const QString& text) { m_status << text; });
    }
    // The message a launch shows, closed again; "" when none came.
    QString MessageOf(QFuture<void> launch) {
        // The texts are read while the box is open, then it is closed before the wait, so the
        // launch is not left waiting on an open box. Title and message are joined with '|', so one
        // comparison such as "Diff|Snapshot is not selected." checks both.
        MessageWindow* box = test::WaitForBox(&m_owner);
        if (box == nullptr) return QString();
        const QString text = Text(box, "TitleText") + "|" + Text(box, "MessageText");
        box->close();
        EXPECT_TRUE(test::WaitFinished(launch));
        return text;
    }
};

// The root, the snapshot and the relative path are each refused with their own text, and blanks
// count as unset. "a/../../x" is refused although it starts inside: it enters a, returns to the
// root and then climbs above it.
TEST_F(DiffCoordinatorTest, RefusalsShowOneMessage) {
    const struct {
        QString Root;
        QString Space;
        QString Id;
        QString Relative;
        const char* Message;
    } cases[] = {
        {"", "main", "id", "a.txt", "Working folder is not set or does not exist."},
        {"   ", "main", "id", "a.txt", "Working folder is not set or does not exist."},
        {m_ws.Path() + "/missing", "main", "id", "a.txt", "Working folder is not set or does not exist."},
        {m_ws.Path(), " ", "id", "a.txt", "Snapshot is not selected."},
        {m_ws.Path(), "main", "", "a.txt", "Snapshot is not selected."},
        {m_ws.Path(), "main", "id", "../outside.txt", "Invalid relative path (outside workspace)."},
        {m_ws.Path(), "main", "id", "a/../../x", "Invalid relative path (outside workspace)."},
    };
    for (const auto& c : cases) {
        // The fixture is shared by the cases, so old entries would break the exact match on
        // m_status below.
        m_status.clear();
        EXPECT_EQ(MessageOf(Compare(c.Root, c.Space, c.Id, c.Relative, false)), QString("Diff|") + c.Message)
            << c.Root.toStdString() << " " << c.Relative.toStdString();
        EXPECT_EQ(m_status, QStringList{QString()});
    }
    // Without a window to show it over, nothing is shown.
    EXPECT_TRUE(test::WaitFinished(m_coordinator.CompareSnapshotVsWorkingCopyAsync(nullptr, "", "main", "id", "a", false, {})));
}

TEST_F(DiffCoordinatorTest, AFolderItemOpensTheDiffWindowOnItsPrefix) {
    m_status << "Loading...";
    // The blanks around the space and the id must be gone by the time they reach the command,
    // where the preview below reads "main id1".
    auto launch = Compare(m_ws.Path(), " main ", " id1 ", "src/ui", true);
    QPointer<DiffWindow> window;
    // The lookup is repeated on each poll and its result kept in the QPointer, which turns null by
    // itself once the window is deleted.
    ASSERT_TRUE(WaitUntil([&] { return (window = m_owner.findChild<DiffWindow*>()) && window->isVisible(); }));
    EXPECT_EQ(m_status, (QStringList{"Loading...", QString()}));
    EXPECT_TRUE(window->isModal());
    // A folder's relative path gains a trailing '/', and the same form goes into --prefix.
    EXPECT_EQ(Find<QLineEdit>(window.data(), "PrefixBox")->text(), "src/ui/");
    EXPECT_TRUE(Text(window.data(), "LeftSizeText").isEmpty());
    EXPECT_TRUE(Text(window.data(), "RightSizeText").isEmpty());
    EXPECT_EQ(test::Preview(*window), "kavel diff main id1 . --limit 200 --prefix src/ui/");
    // The future spans the life of the window: pending while it is open, finished once it is
    // closed, with the window object deleted and not just hidden.
    EXPECT_FALSE(launch.isFinished());
    window->close();
    ASSERT_TRUE(test::WaitFinished(launch));
    EXPECT_TRUE(window.isNull());
}

TEST_F(DiffCoordinatorTest, AWorkingFolderEndingInASpaceIsTheOneTheDiffRunsIn) {
    // "ws " beside "ws": the size shown and the folder kavel runs in are those of "ws ".
    const QString spaced = m_ws.Path() + " ";
    // The different lengths tell the two folders apart: trimming the path would show 7 bytes
    // instead of 3.
    kavel::test::WriteFile(spaced.toStdString() + "/a.txt", "123");
    kavel::test::WriteFile(m_ws.Path().toStdString() + "/a.txt", "1234567");
    auto launch = Compare(spaced, "main", "id1", "a.txt", false);
    QPointer<DiffWindow> window;
    ASSERT_TRUE(WaitUntil([&] { return (window = m_owner.findChild<DiffWindow*>()) && window->isVisible(); }));
    ASSERT_TRUE(WaitUntil([&] { return Text(window.data(), "RightSizeText") == "Size: 3 B"; }));
    auto run = window->RunButton_Click();
    MessageWindow* box = test::WaitForBox(window.data());
    ASSERT_NE(box, nullptr);
    // first() needs a non-empty list, so this has to stop the test rather than just record a
    // failure.
    ASSERT_FALSE(m_ws.Log().isEmpty());
    EXPECT_EQ(m_ws.Log().first(), "cwd=" + spaced);
    box->close();
    ASSERT_TRUE(test::WaitFinished(run));
    window->close();
    ASSERT_TRUE(test::WaitFinished(launch));
}

TEST_F(DiffCoordinatorTest, AFileItemShowsTheWorkingFilesSize) {
    kavel::test::WriteFile(m_ws.Path().toStdString() + "/a/b.txt", "12345");
    // "a/../a/b.txt" stays inside and is used as given.
    auto launch = Compare(m_ws.Path(), "main", "id1", "a/../a/b.txt", false);
    QPointer<DiffWindow> window;
    ASSERT_TRUE(WaitUntil([&] { return (window = m_owner.findChild<DiffWindow*>()) && window->isVisible(); }));
    EXPECT_EQ(Text(window.data(), "RightSizeText"), "Size: 5 B");
    // The snapshot side shows no size; the 5 bytes come from the file in the working folder.
    EXPECT_TRUE(Text(window.data(), "LeftSizeText").isEmpty());
    EXPECT_EQ(Text(window.data(), "HeaderText"), "b.txt");
    window->close();
    ASSERT_TRUE(test::WaitFinished(launch));
}

// This enters through WorkspaceWindowOpener instead of the coordinator. The request names no path,
// so the header falls back to "Diff" and the command carries no --prefix.
TEST_F(DiffCoordinatorTest, TheSnapshotDiffCommandOpensTheDiffWindow) {
    DiffRequest request;
    request.WorkspaceRoot = m_ws.Path();
    request.Left = DiffSide{.Kind = "snapshot", .SpaceName = "main", .SnapshotId = "id1"};
    request.Right = DiffSide{.Kind = "workspace"};
    request.IsFolder = true;
    WorkspaceWindowOpener opener;
    auto open = opener.OpenDiffWindowAsync(&m_owner, request);
    QPointer<DiffWindow> window;
    ASSERT_TRUE(WaitUntil([&] { return (window = m_owner.findChild<DiffWindow*>()) && window->isVisible(); }));
    EXPECT_EQ(Text(window.data(), "HeaderText"), "Diff");
    EXPECT_EQ(test::Preview(*window), "kavel diff main id1 . --limit 200");
    window->close();
    ASSERT_TRUE(test::WaitFinished(open));
}

} // namespace
} // namespace kavel::gui
