// The main window over a real workspace, grabbed in both themes (scripts/screenshots writes the PNGs).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QListView>
#include <cstdlib>

#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/MainViewAutosave.h"
#include "gui/Views/MainWindow.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/MainViewTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui::test {
namespace {

// Builds a workspace with three saves, shows it in the main window and grabs that window in three
// states, once per theme. The states build on one another: the pane toggled for the second grab is
// not toggled back, and autosave is then switched on for the third. The pixel checks read that
// third image, apart from the track check, which grabs the switch by itself. The theme and the app
// state are reached through static accessors, so TearDown resets both before the base fixture
// goes.
class MainWindowGrabTest : public GuiWorkspaceFixture, public ::testing::WithParamInterface<AppThemeMode> {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        ApplyMode(GetParam());
    }
    void TearDown() override {
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        ApplyMode(AppThemeMode::Dark);
        GuiWorkspaceFixture::TearDown();
    }
};

TEST_P(MainWindowGrabTest, MainWindowShowingAWorkspace) {
    // The same file gets new content on each pass, so each save has a change to store.
    for (const char* content : {"one", "two", "three"}) {
        Put("notes/plan.txt", content);
        SaveOk();
    }
    ServiceFactory::State()->SetWorkspacePath(Ws(), false);
    MainWindow window(new MainView(NewMainComposition()));
    window.show();
    // The rows arrive after show() returns; a grab taken at once could picture an empty list. Both
    // conditions are read anew on each poll.
    ASSERT_TRUE(WaitUntil([&] { return window.View()->PrimaryIndex() == 0 && !window.View()->Rows()->isEmpty(); }));
    Settle(100);
    CheckGrab(&window, QStringLiteral("main"), QSize(990, 690));
    window.View()->OnPaneToggleClick();
    CheckGrab(&window, QStringLiteral("main-pane-open"), QSize(990, 690));

    // Autosave on, its settings panel open and both readouts shown.
    auto* toggle = window.View()->findChild<QAbstractButton*>(QStringLiteral("AutosaveToggle"));
    ASSERT_NE(toggle, nullptr);
    // click() emits the button's signals as a user's press does; setChecked() would not emit
    // clicked.
    toggle->click();
    ASSERT_TRUE(toggle->isChecked());
    // The label beside the switch takes the switch's checked foreground.
    auto* label = window.View()->findChild<QLabel*>(QStringLiteral("AutosaveToggleLabel"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->palette().color(QPalette::WindowText),
              Theme::Instance().brush(QStringLiteral("KavelSideNavHoverForegroundBrush")).color());
    MainViewAutosave& autosave = window.View()->Autosave();
    autosave.SetAutosaveSettingsPanelVisible(true);
    // A fixed date and time keep the readouts' text the same from run to run, which the current
    // time would not.
    const QDateTime at(QDate(2026, 1, 2), QTime(10, 59));
    autosave.SetAutosaveSaveStatus(2, at);
    autosave.SetAutosaveNoteStatus(3, at);
    Settle(300);
    const QImage shot = CheckGrab(&window, QStringLiteral("main-autosave"), QSize(990, 690));
    // Nothing of the strip is cut off: the snapshot column holds all of it, every text at full width.
    QWidget* column = window.View()->findChild<QWidget*>(QStringLiteral("SpaceCombo"))->parentWidget();
    EXPECT_GE(column->width(), column->minimumSizeHint().width());
    for (const char* name : {"AutosaveToggleLabel", "AutosaveSaveStatusText", "AutosaveNoteStatusText"}) {
        auto* text = window.View()->findChild<QLabel*>(QLatin1String(name));
        ASSERT_NE(text, nullptr) << name;
        EXPECT_TRUE(text->isVisible()) << name;
        EXPECT_GE(text->width(), text->sizeHint().width()) << name;
        // The label's rectangle is moved into the column's coordinates before the containment
        // check. A label at x 150 and 60 wide ends at 209, so it would fail in a column 200 wide.
        const QRect inColumn(text->mapTo(column, QPoint()), text->size());
        EXPECT_TRUE(column->rect().contains(inColumn)) << name;
    }
    // Both readout icons are drawn in the success colour, the countdown arc in the accent.
    const auto inked = [&](const char* name, const char* brush) {
        auto* widget = window.View()->findChild<QWidget*>(QLatin1String(name));
        // -1 lies below each threshold used here, so a missing widget fails its expectation
        // instead of crashing the test.
        if (widget == nullptr) return -1;
        const QColor ink = Theme::Instance().brush(QLatin1String(brush)).color();
        const QRect area(widget->mapTo(&window, QPoint()), widget->size());
        int count = 0;
        // QRect::bottom() and right() name the last row and column inside the rectangle, hence <=
        // in both loops.
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                // The three channel differences are summed and compared with 60, and the result
                // adds 0 or 1. Differences of 20, 20 and 20 count, 21, 20 and 20 do not; the slack
                // lets slightly blended edge pixels in.
                count += std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) +
                             std::abs(c.blue() - ink.blue()) <= 60;
            }
        }
        return count;
    };
    EXPECT_GE(inked("AutosaveSaveStatusIcon", "KavelStatusSuccessBrush"), 6);
    EXPECT_GE(inked("AutosaveNoteStatusIcon", "KavelStatusSuccessBrush"), 6);
    EXPECT_GE(inked("AutosaveCountdownRing", "KavelAccentBrush"), 12);
    // The checked track is drawn in the control accent (left of the knob).
    const QImage track = toggle->grab().toImage();
    const QColor accent = Theme::Instance().brush(QStringLiteral("KavelControlAccentBrush")).color();
    // Multiplying first keeps the integer division useful: a switch 40 wide is sampled at x 8,
    // whereas 8 / 40 alone would be 0.
    const QColor drawn = track.pixelColor(track.width() * 8 / 40, track.height() / 2);
    EXPECT_LE(std::abs(drawn.red() - accent.red()) + std::abs(drawn.green() - accent.green()) +
                  std::abs(drawn.blue() - accent.blue()),
              12);
    // The click above switched autosave on, so it is stopped before the window and the workspace
    // are torn down.
    autosave.StopAutosaveTimer(true);
}

// The generator makes the test names end in Dark or Light instead of an index.
INSTANTIATE_TEST_SUITE_P(BothThemes, MainWindowGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
