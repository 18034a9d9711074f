// The text diff window with a loaded diff, grabbed in both themes at its opening size (written to
// $KAVEL_SCREENSHOT_DIR by scripts/screenshots), with the colours of an inserted row and of its
// minimap bucket checked in the grab.
#include <gtest/gtest.h>

#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/TextDiffWindowTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

class TextDiffWindowGrabTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override { ApplyMode(GetParam()); }
    void TearDown() override { ApplyMode(AppThemeMode::Dark); }
};

std::string Source(bool changed) {
    std::string text;
    for (int i = 1; i <= 120; ++i) {
        if (changed && i == 7) {
            text += "    const bool changed = leftHash != rightHash && !options.IgnoreWhitespace;\n";
            continue;
        }
        if (changed && (i == 15 || i == 16)) continue;
        text += "    value_" + std::to_string(i) + " = Compute(input[" + std::to_string(i) + "], " +
                std::to_string(i * 7 % 13) + ");\n";
        if (changed && i == 100) text += "    // inserted while reviewing\n    Validate(value_100);\n";
        if (i == 40) {
            text += "    const std::string message = \"a rather long line that runs well past the right edge of the pane, "
                    "so the shared horizontal scroll bar appears under both panes\";\n";
        }
    }
    return text;
}

TEST_P(TextDiffWindowGrabTest, TextDiffWindow) {
    const bool light = GetParam() == AppThemeMode::Light;
    kavel::test::TempDir dir;
    kavel::test::WriteFile(dir / "left/Compute.cpp", Source(false));
    kavel::test::WriteFile(dir / "ws/src/Compute.cpp", Source(true));
    TextDiffRequest request;
    request.Left = LocalSide(QString::fromStdString(dir / "left/Compute.cpp"), "src/Compute.cpp");
    request.Left.Space = "main";
    request.Left.SnapshotId = "20260301T091502123Z_0195a4f3c2d87e6b9a1c4d5e6f708192";
    request.Left.IsExtracted = true;
    request.Right = LocalSide(QString::fromStdString(dir / "ws/src/Compute.cpp"), "src/Compute.cpp");
    OpenedWindow w(request);
    ASSERT_TRUE(w.ShowAndLoad());
    QTest::qWait(50);
    ASSERT_EQ(w.Text("InsertedBadgeText"), "Inserted: 2");
    const QImage image = CheckGrab(w.Window.get(), QStringLiteral("text-diff"), QSize(990, 690));

    // The first inserted row (right pane) and its minimap bucket.
    TextDiffRowsView* rows = w.Rows();
    int inserted = -1;
    for (int i = 0; i < rows->RowCount(); ++i) {
        if (rows->Result()->RowKinds[i] == DiffOverviewBar::kInserted) {
            inserted = i;
            break;
        }
    }
    ASSERT_GE(inserted, 0);
    // Its bucket, far below the viewport box (the rows are at the top).
    auto* bar = Find<DiffOverviewBar>(w.Window.get(), "OverviewBar");
    const int bucket = static_cast<int>(static_cast<qint64>(bar->BucketCount()) * inserted / rows->RowCount());
    const QPoint minimap = bar->mapTo(w.Window.get(), QPoint(bar->width() / 2, bucket));
    EXPECT_EQ(PixelAt(image, minimap.x(), minimap.y()), QColor(light ? "#7BB88F" : "#2B6543"));
    // The row itself once scrolled into view.
    rows->verticalScrollBar()->setValue(inserted - 2);
    const QImage scrolled = Grab(w.Window.get());
    const QRect row = rows->RowRect(inserted);
    const QPoint rightPane = rows->viewport()->mapTo(w.Window.get(), QPoint(rows->LeftPaneWidth() + 40, row.center().y()));
    EXPECT_EQ(PixelAt(scrolled, rightPane.x(), rightPane.y()), QColor(light ? "#D7E9DD" : "#1D3B25"));
    SaveScreenshot(scrolled, QStringLiteral("text-diff-scrolled"));
    w.Window->close();
}

INSTANTIATE_TEST_SUITE_P(BothThemes, TextDiffWindowGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
