// The fuse window in both themes with LEFT and RIGHT chosen, and with the busy overlay shown;
// scripts/screenshots writes the PNGs.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>

#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/Fuse/FuseWindowTestSupport.h"

namespace kavel::gui::test {
namespace {

// Each theme value runs the whole grab test once, with the theme wrapped around the life of the
// ordinary fixture.
class FuseWindowGrabTest : public FuseWindowFixture, public ::testing::WithParamInterface<AppThemeMode> {
protected:
    void SetUp() override {
        // The theme goes in before the fixture sets up and before the window is opened, so the
        // widgets are built under it and not restyled later.
        ApplyMode(GetParam());
        FuseWindowFixture::SetUp();
    }
    void TearDown() override {
        FuseWindowFixture::TearDown();
        // The mode outlives a single test, so the Light run must put Dark back or later tests
        // would start in the wrong theme.
        ApplyMode(AppThemeMode::Dark);
    }
};

TEST_P(FuseWindowGrabTest, FuseWindow) {
    FuseWindow* window = Open();
    Select(1);
    Find<QPushButton>(window, "SetLeftButton")->click();
    Select(2);
    Find<QPushButton>(window, "SetRightButton")->click();
    // The selection goes back to row 0, so the picture shows the selected row apart from the rows
    // chosen as LEFT and RIGHT.
    Select(0);
    Settle(100);
    CheckGrab(window, QStringLiteral("fuse-window"), QSize(990, 760));
    // No run is started here: the overlay is shown by hand to get a still picture. Raising it puts
    // it above its sibling widgets, which would otherwise be able to paint over it.
    Find<QWidget>(window, "BusyOverlay")->show();
    Find<QWidget>(window, "BusyOverlay")->raise();
    CheckGrab(window, QStringLiteral("fuse-window-busy"), QSize(990, 760));
    EXPECT_EQ(Find<QWidget>(window, "BusyOverlay")->geometry(), window->rect());
    // Hidden again so that the next grab shows the tab beneath it.
    Find<QWidget>(window, "BusyOverlay")->hide();

    // The Files tab with the snapshot's root folder listed.
    auto* tabs = Find<QTabWidget>(window, "DetailTabs");
    tabs->setCurrentWidget(Find<QWidget>(window, "FilesTab"));
    FilesTabPresenter* files = window->FilesPresenter();
    // The tree is filled asynchronously, and the index below is derived from its root, so the root
    // has to exist first.
    ASSERT_TRUE(WaitUntil([&] { return files->TreeModel()->Root() != nullptr; }));
    auto* tree = Find<QTreeView>(window, "FilesTree");
    const QModelIndex root = files->TreeModel()->IndexOf(files->TreeModel()->Root());
    tree->expand(root);
    tree->selectionModel()->setCurrentIndex(root, QItemSelectionModel::ClearAndSelect);
    // Making the root the current tree row is what fills the file list, again with a delay.
    ASSERT_TRUE(WaitUntil([&] { return files->ListModel()->rowCount() > 0; }));
    Settle(100);
    CheckGrab(window, QStringLiteral("fuse-window-files"), QSize(990, 760));
}

// The generated names replace the plain numbers of the parameters, giving
// BothThemes/FuseWindowGrabTest.FuseWindow/Dark and the same with Light.
INSTANTIATE_TEST_SUITE_P(BothThemes, FuseWindowGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
