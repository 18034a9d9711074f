// The diff options window and the diff result window in both themes (scripts/screenshots writes
// the PNGs "diff-window-<theme>.png" and "diff-result-window-<theme>.png").
#include <gtest/gtest.h>

#include <QCursor>
#include <QLineEdit>

#include "gui/Views/Diff/DiffResultWindow.h"
#include "gui/Views/Diff/DiffWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/Diff/DiffWindowTestSupport.h"

namespace kavel::gui::test {
namespace {

// Renders the options window and the result window once per theme and passes each to CheckGrab
// under a fixed name. The theme is the test parameter, applied before a window is built and set
// back to Dark afterwards so that later tests do not inherit Light. The tests fix what could alter
// the picture, such as sizes, focus and pointer position, and call Settle before the grab.
class DiffWindowGrabTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override { ApplyMode(GetParam()); }
    void TearDown() override { ApplyMode(AppThemeMode::Dark); }
};

TEST_P(DiffWindowGrabTest, DiffWindow) {
    FakeWorkspace ws;
    kavel::test::WriteFile(ws.Path().toStdString() + "/src/ui/MainView.cpp", std::string(48213, 'x'));
    DiffRequest request;
    request.WorkspaceRoot = ws.Path();
    request.RelativePath = "src/ui/MainView.cpp";
    request.Left = DiffSide{.Kind = "snapshot", .SpaceName = "main",
                            .SnapshotId = "20260301T091502123Z_0190aabb-ccdd-7eef-8001-123456789abc",
                            .RelativePath = request.RelativePath};
    // FilePath names the file written above, whose size the right side shows.
    request.Right = DiffSide{.Kind = "workspace", .RelativePath = request.RelativePath,
                             .FilePath = ws.Path() + "/src/ui/MainView.cpp"};
    DiffWindow window(request);
    window.show();
    // The size text arrives some time after show(), so a grab taken earlier could miss it.
    ASSERT_TRUE(WaitUntil([&] { return !Text(&window, "RightSizeText").isEmpty(); }));
    window.ToggleCommandPreview();
    Settle(50);
    // The height passed is the window's own, so this fixes the width at 860 and leaves the height
    // to the check below.
    CheckGrab(&window, QStringLiteral("diff-window"), QSize(860, window.height()));
    EXPECT_GE(window.height(), 400);
}

TEST_P(DiffWindowGrabTest, DiffResultWindow) {
    DiffResultWindowRequest request;
    request.WorkspaceRoot = "/home/user/work";
    request.CommandText = "kavel diff main @0 . --limit 200 --prefix src/";
    request.Result.Space = "main";
    request.Result.Left = "20260301T091502123Z_0190aabb";
    request.Result.Right = ".";
    request.Result.Prefix = "src/";
    // The first three counts match the lists below: 2 left-only, 3 right-only and 4 changed paths.
    // Unchanged entries have a count but no list.
    request.Result.Summary = {2, 3, 4, 1285};
    request.Result.Changed = DiffPathList::FromStrings(
        {"src/ui/MainView.cpp", "src/ui/MainView.h", "src/core/Diff/TreeDiff.cpp", "src/README.md"});
    request.Result.RightOnly = DiffPathList::FromStrings({"src/ui/DiffWindow.cpp", "src/ui/DiffWindow.h", "src/new/"});
    request.Result.LeftOnly = DiffPathList::FromStrings({"src/old/Legacy.cpp", "src/old/"});
    request.Result.Truncated = true;
    request.Result.Limit = 200;
    request.Left = {DiffLaunchSideKind::Snapshot, QString("main"), QString("20260301T091502123Z_0190aabb")};
    request.Right = {DiffLaunchSideKind::Workspace, std::nullopt, std::nullopt};
    DiffResultWindow window(request);
    QCursor::setPos(0, 0);  // no row under the pointer
    window.show();
    // Puts the focus in a known place, so the focus mark is drawn on the same control in each
    // grab.
    Find<QLineEdit>(&window, "FilterBox")->setFocus();
    Settle(50);
    CheckGrab(&window, QStringLiteral("diff-result-window"), QSize(990, 690));
}

// The generator gives readable names, such as BothThemes/DiffWindowGrabTest.DiffWindow/Dark.
INSTANTIATE_TEST_SUITE_P(BothThemes, DiffWindowGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
