// The delete-snapshots window, the space manager and the GC dialog over a real workspace, grabbed in
// both themes at their sizes (scripts/screenshots writes the PNGs), with their key colours checked.
#include <gtest/gtest.h>

#include <QDir>
#include <QListView>

#include "gui/Actions/WorkspaceEditSpaceAction.h"
#include "gui/Actions/WorkspaceMaintenanceActions.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Views/Maintenance/DeleteSnapshotsWindow.h"
#include "gui/Views/Maintenance/GcWindow.h"
#include "gui/Views/Maintenance/SpaceWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// Opens each window over a prepared workspace, grabs it, and compares chosen pixels with the
// brushes of the theme in effect. Expected colours are looked up by key at the moment of the
// check, so the same expectations serve both themes. In the two list windows the rows must be
// loaded and settled before the grab, since the sample points come from item rectangles mapped
// into the window. The GC dialog has no list and is sampled at fixed points.
QColor BrushColor(const char* key) { return Theme::Instance().brush(QLatin1String(key)).color(); }

// True when some pixel of area (in the grabbed widget's coordinates) has exactly colour.
bool AreaHas(const QImage& image, const QRect& area, const QColor& colour) {
    // Both bounds are inclusive and the search stops at the first match; an empty area gives
    // false.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (PixelAt(image, x, y) == colour) return true;
        }
    }
    return false;
}

using CleanupWindowsGrabTest = ThemedWorkspaceTest;

TEST_P(CleanupWindowsGrabTest, DeleteSnapshotsWindow) {
    // Each save stores a changed file, which gives the four rows expected below.
    for (const char* content : {"one", "two", "three", "four"}) {
        Put("notes/plan.txt", content);
        SaveOk();
    }
    const MainViewComposition composition = GuiCompositionRoot::CreateMainViewComposition();
    const MainViewServices& services = composition.Services;
    DeleteSnapshotsWindow window(services.State, services.Paths, services.IndexService, services.Commands, Ws(),
                                 QStringLiteral("main"));
    window.show();
    // The list is filled asynchronously, so the row count means something only once this future
    // has finished.
    Await(window.OpenedAsync());
    auto* list = Find<QListView>(&window, "SnapshotList");
    ASSERT_EQ(list->model()->rowCount(), 4);
    // Row 1 is selected and row 0 left alone, so one grab shows both card states.
    list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::Select);
    Settle(50);
    EXPECT_EQ(window.minimumSize(), QSize(640, 460));
    const QImage image = CheckGrab(&window, QStringLiteral("delete-snapshots-window"), QSize(860, 620));

    // The selected card on KavelSideNavHoverBrush, an unselected one on the window's background;
    // the millisecond pill of each in KavelControlAccentBrush.
    const auto card = [&](int row) {
        // visualRect() answers in viewport coordinates while the image is in window coordinates,
        // so the corner is mapped and the size kept.
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        return QRect(list->viewport()->mapTo(&window, rect.topLeft()), rect.size());
    };
    const QRect selected = card(1);
    // The comparison is exact, so the sample sits 4 pixels inside the card's left edge, where
    // plain background is expected.
    EXPECT_EQ(PixelAt(image, selected.left() + 4, selected.center().y()), BrushColor("KavelSideNavHoverBrush"));
    EXPECT_EQ(PixelAt(image, card(0).left() + 4, card(0).center().y()), BrushColor("KavelBgBrush"));
    for (const int row : {0, 1}) {
        // The box covers x offsets 218 to 237 and y offsets 9 to 30 within the card. With a card
        // starting at x 10 that is 228 to 247 in the window. One matching pixel is enough, so the
        // pill may shift a little without failing the test.
        const QRect pill(card(row).left() + 218, card(row).top() + 9, 20, 22);
        EXPECT_TRUE(AreaHas(image, pill, BrushColor("KavelControlAccentBrush"))) << row;
    }
}

TEST_P(CleanupWindowsGrabTest, SpaceWindow) {
    // Both spaces exist before the window opens; together with main they make the three rows
    // awaited below.
    ASSERT_EQ(Kavel({"space", "create", "feature"}).exitCode, 0);
    ASSERT_EQ(Kavel({"space", "create", "release-2026-spring-candidate"}).exitCode, 0);
    auto dialogs = std::make_shared<ScriptedDialogs>();
    auto action = std::make_shared<WorkspaceEditSpaceAction>(GuiCompositionRoot::CreateRunner());
    action->UseSeams({dialogs, nullptr, nullptr});
    SpaceWindow window(Ws(), action);
    window.show();
    // The selection is awaited along with the rows, because the highlight sampled below depends on
    // it.
    ASSERT_TRUE(WaitUntil([&] { return window.Model().rowCount() == 3 && window.GetSelected().has_value(); }));
    Settle(50);
    const QImage image = CheckGrab(&window, QStringLiteral("space-window"), QSize(760, 570));
    auto* list = Find<QListView>(&window, "SpacesList");
    const QRect rect = list->visualRect(window.Model().index(1));  // main, the current space
    // For a row with top 100 and height 60 the sample lies at y 126, slightly above the middle.
    const QPoint left = list->viewport()->mapTo(&window, QPoint(rect.left() + 4, rect.top() + rect.height() / 2 - 4));
    EXPECT_EQ(PixelAt(image, left.x(), left.y()), BrushColor("KavelSideNavHoverBrush"));
    // This point is tied to the 760 by 570 layout and must stay clear of controls; moving things
    // in the window can put something under it.
    EXPECT_EQ(PixelAt(image, 230, 200), BrushColor("KavelBgBrush"));
}

TEST_P(CleanupWindowsGrabTest, GcWindow) {
    GcWindow window;
    // The dialog gets its action and workspace before the grab; the test presses nothing in it.
    window.SetContext(std::make_shared<WorkspaceGcAction>(GuiCompositionRoot::CreateRunner()), Ws());
    // Not resizable: its size is its minimum and its maximum.
    EXPECT_EQ(window.minimumSize(), QSize(460, 212));
    EXPECT_EQ(window.maximumSize(), QSize(460, 212));
    const QImage image = CheckGrab(&window, QStringLiteral("gc-window"), QSize(460, 212));
    // The two points share x 4 and differ in height: y 4 falls in the banner at the top, y 120 in
    // the body below it.
    EXPECT_EQ(PixelAt(image, 4, 4), BrushColor("KavelWarningBannerBrush"));
    EXPECT_EQ(PixelAt(image, 4, 120), BrushColor("KavelBgBrush"));
}

INSTANTIATE_TEST_SUITE_P(BothThemes, CleanupWindowsGrabTest,
                         ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
