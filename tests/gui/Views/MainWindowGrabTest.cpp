// The main window over a real workspace, grabbed in both themes (scripts/screenshots writes the PNGs).
#include <gtest/gtest.h>

#include <QListView>

#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/MainWindow.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/MainViewTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui::test {
namespace {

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
    for (const char* content : {"one", "two", "three"}) {
        Put("notes/plan.txt", content);
        SaveOk();
    }
    ServiceFactory::State()->SetWorkspacePath(Ws(), false);
    MainWindow window(new MainView(NewMainComposition()));
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.View()->PrimaryIndex() == 0 && !window.View()->Rows()->isEmpty(); }));
    Settle(100);
    CheckGrab(&window, QStringLiteral("main"), QSize(990, 690));
    window.View()->OnPaneToggleClick();
    CheckGrab(&window, QStringLiteral("main-pane-open"), QSize(990, 690));
}

INSTANTIATE_TEST_SUITE_P(BothThemes, MainWindowGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
