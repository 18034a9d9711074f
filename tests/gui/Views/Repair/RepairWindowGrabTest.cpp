// The repair window in both themes (scripts/screenshots writes the PNGs): pane closed and open at
// its opening size, and the Repair entry's menu.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include "gui/Views/Repair/RepairWindow.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"
#include "tests/gui/Views/Repair/RepairWindowTestSupport.h"

namespace kavel::gui::test {
namespace {

// Captures the repair window and its menu once per theme, over rows written straight into a test
// workspace. The rows are added before SetContext loads them, and each grab waits for the
// preceding change to settle. TearDown returns to Dark whichever theme ran.
class RepairWindowGrabTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override { ApplyMode(GetParam()); }
    void TearDown() override { ApplyMode(AppThemeMode::Dark); }
};

TEST_P(RepairWindowGrabTest, PaneClosedAndOpenAndMenu) {
    RepairDbWorkspace ws;
    ws.AddSet(1, "20260301T091502123Z_0195f3c1-7a2b-7c3d-9e4f-0a1b2c3d4e5f", "main", "complete", 1503238553, 3006477107);
    ws.AddSet(2, "20260228T174410007Z_0195e9aa-1b2c-7d3e-8f40-5a6b7c8d9e0f", "main", "complete", 1181116006, 2362232012);
    // The last two arguments are SQL literals that carry their own quotes, which lets this
    // unfinished set pass a plain null.
    ws.AddSet(3, "20260227T080000000Z_0195e401-0000-7000-8000-000000000000", "main", "building", 52428800, 0,
              "'2026-02-27T08:00:01Z'", "null");
    // This id has no leading timestamp, unlike the others, so the pictures also cover that form.
    ws.AddSet(4, "legacy-import", "main", "complete", 1048576, 2097152, "'2025-12-24T18:30:00Z'");
    // Repeats the snapshot id of set 1 under another space, while the window below is opened for
    // main.
    ws.AddSet(5, "20260301T091502123Z_0195f3c1-7a2b-7c3d-9e4f-0a1b2c3d4e5f", "photos", "complete");
    auto* window = new RepairWindow();
    window->setAttribute(Qt::WA_DeleteOnClose);
    ws.Dialogs()->Owner = window;
    window->show();
    auto reload = window->SetContext(&ws.Store(), ws.Action(), ws.Path(), "main");
    ASSERT_TRUE(WaitFinished(reload));
    Settle(100);
    CheckGrab(window, QStringLiteral("repair"), QSize(990, 690));
    // This call flips the pane, so the picture of the closed state has to be taken first.
    window->OnPaneToggleClick();
    Settle(100);
    CheckGrab(window, QStringLiteral("repair-pane-open"), QSize(990, 690));

    auto* entry = Find<QPushButton>(window, "RepairMissingChunksButton");
    entry->click();
    QMenu* menu = window->FlyoutOf(entry);
    ASSERT_TRUE(WaitUntil([&] { return menu->isVisible(); }));
    Settle(100);
    // The menu is a top-level window of its own and would not appear in a grab of the repair
    // window.
    SaveScreenshot(menu->grab().toImage(), QStringLiteral("repair-menu"));
    menu->hide();
    window->close();
}

INSTANTIATE_TEST_SUITE_P(BothThemes, RepairWindowGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
