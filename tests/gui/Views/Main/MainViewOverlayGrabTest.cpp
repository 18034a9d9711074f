// The main window's two overlays, grabbed in both themes (written to $KAVEL_SCREENSHOT_DIR by
// scripts/screenshots): the busy overlay of an exclusive run, which halves every colour under it,
// and the workspace banner while it holds.
#include <gtest/gtest.h>

#include <QDir>
#include <QPromise>
#include <QTest>

#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Interaction/MainViewCommands.h"
#include "gui/Views/Main/MainView.h"
#include "gui/Views/Main/MainWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Shell/ShellTestSupport.h"

namespace kavel::gui {
namespace {

// Shows the main window over a fake workspace and checks each overlay by pixels or by size, once
// per theme. The window is first grabbed plain, then again while a held-open exclusive run keeps
// the busy overlay up, and the same points of both grabs are compared. The banner follows on the
// same window once that run has ended. Theme and workspace path are shared state, so each test
// sets its theme first and TearDown puts both back.
class MainViewOverlayGrabTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override { test::ApplyMode(GetParam()); }
    void TearDown() override {
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        test::ApplyMode(AppThemeMode::Dark);
    }
    // Does nothing when the variable is unset. The theme is part of the name, so the two runs
    // write main-busy-dark.png and main-busy-light.png side by side.
    void Save(const QImage& image, const QString& name) {
        if (const char* folder = std::getenv("KAVEL_SCREENSHOT_DIR")) {
            const QString theme = GetParam() == AppThemeMode::Dark ? QStringLiteral("dark") : QStringLiteral("light");
            QDir().mkpath(QString::fromLocal8Bit(folder));
            image.save(QString::fromLocal8Bit(folder) + "/" + name + "-" + theme + ".png");
        }
    }
};

TEST_P(MainViewOverlayGrabTest, BusyOverlayAndBanner) {
    test::FakeWorkspace ws;
    ServiceFactory::State()->SetWorkspacePath(ws.Path(), false);
    auto* view = new MainView(std::make_shared<MainViewComposition>(GuiCompositionRoot::CreateMainViewComposition()));
    MainWindow window(view);
    window.show();
    QTest::qWait(100);
    // The sample points below are fixed window coordinates, (495, 345) being the centre, so
    // another size would move them onto other elements.
    ASSERT_EQ(window.size(), QSize(990, 690));
    const QImage plain = test::Grab(&window);

    // The run stays pending until finish() is called, which keeps the overlay up for the grab. The
    // lambda holds the promise by reference, so the promise must outlive the run.
    QPromise<void> running;
    running.start();
    QFuture<void> run = view->Commands().RunBusyExclusiveAsync([&running] { return running.future(); });
    QTest::qWait(50);
    const QImage busy = test::Grab(&window);
    Save(busy, QStringLiteral("main-busy"));
    for (const QPoint point : {QPoint(30, 200), QPoint(495, 345), QPoint(900, 600)}) {
        const QColor under = test::PixelAt(plain, point.x(), point.y());
        const QColor over = test::PixelAt(busy, point.x(), point.y());
        // Half of an odd channel is no whole number: 13 gives 6.5, and both 6 and 7 pass.
        EXPECT_NEAR(over.red(), under.red() / 2.0, 1.0);
        EXPECT_NEAR(over.green(), under.green() / 2.0, 1.0);
        EXPECT_NEAR(over.blue(), under.blue() / 2.0, 1.0);
    }
    running.finish();
    ASSERT_TRUE(test::WaitFinished(run));

    // The future is awaited only after the grab, as the banner has to be caught while it still
    // holds.
    QFuture<void> banner = view->Commands().OnWorkspaceOpenedAsync(
        QStringLiteral("/home/user/projects/customer-portal/releases/2026/q4/kavel-workspace-with-a-long-name"));
    QTest::qWait(400);
    auto* overlay = view->findChild<QWidget*>(QStringLiteral("WorkspaceOverlay"));
    ASSERT_TRUE(overlay->isVisible());
    EXPECT_LE(overlay->width(), 760);
    Save(test::Grab(&window), QStringLiteral("main-banner"));
    ASSERT_TRUE(test::WaitFinished(banner, 3000));
}

INSTANTIATE_TEST_SUITE_P(BothThemes, MainViewOverlayGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light));

} // namespace
} // namespace kavel::gui
