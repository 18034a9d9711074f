// The activity window (with entries and the side pane open) and the configuration window in both
// themes; scripts/screenshots writes the PNGs.
#include <gtest/gtest.h>

#include <QLayout>
#include <QTableView>

#include "gui/Views/Maintenance/ConfigWindow.h"
#include "gui/Views/Widgets/ToggleSwitch.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/Activity/ActivityWindowTestSupport.h"

namespace kavel::gui::test {
namespace {

// Captures the activity and configuration windows once per theme and checks the activity window's
// layout and colours. SetUp applies the theme before a test builds its window, and TearDown goes
// back to Dark whichever theme ran. The activity test fills fake stores, opens the window through
// the harness and brings it to the state worth capturing before it grabs; the configuration test
// only shows fixed values.
class MaintenanceWindowsGrabTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override { ApplyMode(GetParam()); }
    void TearDown() override { ApplyMode(AppThemeMode::Dark); }
};

TEST_P(MaintenanceWindowsGrabTest, ActivityWindow) {
    FakeActivityStore store;
    FakeActivitySettingsStore settings;
    settings.Enabled = true;
    store.Set(1284);
    store.SetIdPrefix(QStringLiteral("0195c3a7-4e21-7b9d-a3f0-"));
    store.SetPruned(QStringLiteral("0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), 638700000000000000LL);
    ActivityWindowHarness h;
    h.Open(h.Composition(&store, &settings), QStringLiteral("/home/user/projects/photo-archive"));
    Find<QPushButton>(h.Window, "PaneToggleButton")->click();
    Find<QTableView>(h.Window, "ActivityList")->selectRow(2);
    Settle(100);
    EXPECT_TRUE(h.Warnings().isEmpty());
    const QImage image = CheckGrab(h.Window, QStringLiteral("activity-window"), QSize(990, 690));
    // The header and statistics bars fit the smallest window.
    EXPECT_LE(Find<QWidget>(h.Window, "StatsBar")->layout()->totalMinimumSize().width(), 960);
    // A layout's minimum width does not depend on the window's present size, so the 960 limit is
    // checked without resizing the window.
    EXPECT_LE(Find<QWidget>(h.Window, "HeaderBar")->layout()->totalMinimumSize().width(), 960);

    // The record switch is on: its track shows the control accent.
    auto* toggle = Find<ToggleSwitch>(h.Window, "RecordToggle");
    // An unchecked switch would make the colour check below meaningless, so the test stops here.
    ASSERT_TRUE(toggle->isChecked());
    // The image covers the whole window, so the point inside the switch is mapped to window
    // coordinates: a switch at (700, 20) would be sampled at (708, 31).
    const QPoint inTrack = toggle->mapTo(h.Window, QPoint(8, 11));
    EXPECT_EQ(PixelAt(image, inTrack.x(), inTrack.y()), ThemeColor("KavelControlAccentColor"));
}

TEST_P(MaintenanceWindowsGrabTest, ConfigWindow) {
    ConfigWindow window;
    window.SetWorkspacePath(QStringLiteral("/home/user/projects/photo-archive"));
    window.ShowEffectiveValues(WorkspaceConfigAction::ConfigValues{4, 8});
    CheckGrab(&window, QStringLiteral("config-window"), QSize(720, 480));
}

INSTANTIATE_TEST_SUITE_P(BothThemes, MaintenanceWindowsGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
