// The compare export window grabbed in both themes, 860 wide with its plan expanded and a valid
// destination (written to $KAVEL_SCREENSHOT_DIR by scripts/screenshots), with its cards, plan and
// footer checked to fill the width.
#include <gtest/gtest.h>

#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/CompareExport/CompareExportTestSupport.h"

namespace kavel::gui::test {
namespace {

class CompareExportWindowGrabTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override { ApplyMode(GetParam()); }
    void TearDown() override { ApplyMode(AppThemeMode::Dark); }
};

TEST_P(CompareExportWindowGrabTest, CompareExportWindow) {
    FakeWorkspace ws;
    kavel::test::WriteFile((ws.Path() + "/src/Compute.cpp").toStdString(), std::string(48213, 'x'));
    ExportSeams seams;
    auto window = seams.Open(ExportRequest(ws.Path(), "src/Compute.cpp", false,
                                           "20260301T091502123Z_0195a4f3c2d87e6b9a1c4d5e6f708192"));
    Find<QLineEdit>(window.get(), "DestinationPathBox")->setText(seams.Destination("compare-out"));
    QTest::mouseClick(Find<QAbstractButton>(window.get(), "ExportPlanButton"), Qt::LeftButton);
    QTest::qWait(30);
    ASSERT_EQ(LabelText(window.get(), "DestinationValidationText"), "OK.");
    const int height = window->height();
    EXPECT_GT(height, 400);
    CheckGrab(window.get(), QStringLiteral("compare-export"), QSize(860, height));
    // The cards, the destination box and the plan use the width they are given.
    for (const char* name : {"SnapshotPanelCard", "TargetPanelCard"}) {
        EXPECT_GE(Find<QWidget>(window.get(), name)->width(), 380) << name;
    }
    EXPECT_GE(Find<QWidget>(window.get(), "DestinationPathBox")->width(), 700);
    EXPECT_GE(Find<QWidget>(window.get(), "ExportPlanFrame")->width(), 800);
    auto* link = Find<QLabel>(window.get(), "ExportPlanLabel");
    EXPECT_GE(link->width(), link->sizeHint().width());
}

INSTANTIATE_TEST_SUITE_P(BothThemes, CompareExportWindowGrabTest,
                         ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const ::testing::TestParamInfo<AppThemeMode>& info) {
                             return info.param == AppThemeMode::Dark ? std::string("Dark") : std::string("Light");
                         });

} // namespace
} // namespace kavel::gui::test
