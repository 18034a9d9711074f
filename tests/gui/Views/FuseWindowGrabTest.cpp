// The fuse window in both themes with LEFT and RIGHT chosen, and with the busy overlay shown;
// scripts/screenshots writes the PNGs.
#include <gtest/gtest.h>

#include <QPushButton>

#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/FuseWindowTestSupport.h"

namespace kavel::gui::test {
namespace {

// Grabs the fuse window once plain and once under the busy overlay, in each theme, with three
// different rows as LEFT, RIGHT and current.
class FuseWindowGrabTest : public FuseWindowFixture, public ::testing::WithParamInterface<AppThemeMode> {
protected:
    void SetUp() override {
        // The theme goes on before Open builds the window in the test body.
        ApplyMode(GetParam());
        FuseWindowFixture::SetUp();
    }
    void TearDown() override {
        // The window is destroyed first, so the switch back to Dark for later tests does not
        // restyle it.
        FuseWindowFixture::TearDown();
        ApplyMode(AppThemeMode::Dark);
    }
};

TEST_P(FuseWindowGrabTest, FuseWindow) {
    FuseWindow* window = Open();
    Select(1);
    Find<QPushButton>(window, "SetLeftButton")->click();
    Select(2);
    Find<QPushButton>(window, "SetRightButton")->click();
    // Moving off row 2 lets the grab show LEFT (row 1), RIGHT (row 2) and the selection (row 0)
    // apart.
    Select(0);
    Settle(100);
    CheckGrab(window, QStringLiteral("fuse-window"), QSize(990, 760));
    Find<QWidget>(window, "BusyOverlay")->show();
    // Raising puts the overlay above its sibling widgets, which could otherwise cover it.
    Find<QWidget>(window, "BusyOverlay")->raise();
    CheckGrab(window, QStringLiteral("fuse-window-busy"), QSize(990, 760));
    EXPECT_EQ(Find<QWidget>(window, "BusyOverlay")->geometry(), window->rect());
    Find<QWidget>(window, "BusyOverlay")->hide();
}

INSTANTIATE_TEST_SUITE_P(BothThemes, FuseWindowGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
