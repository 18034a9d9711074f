// The change minimap: buckets and their representative rows, colours per theme, the viewport box,
// and dragging and snapping the scroll position.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "gui/Views/TextDiff/DiffOverviewBar.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui::test {
namespace {

class DiffOverviewBarTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override { ApplyMode(GetParam()); }
    void TearDown() override { ApplyMode(AppThemeMode::Dark); }

    // A bar of the given height over rows, the given rows changed with kind, and a scroll bar of
    // page rows.
    void Make(int height, int rows, const std::vector<std::pair<int, std::uint8_t>>& changes, int page = 20) {
        m_bar.resize(16, height);
        m_bar.show();
        std::vector<std::uint8_t> kinds(static_cast<std::size_t>(rows), 0);
        for (const auto& [row, kind] : changes) kinds[static_cast<std::size_t>(row)] = kind;
        m_scroll.setPageStep(page);
        m_scroll.setRange(0, std::max(0, rows - page));
        m_bar.AttachScrollViewer(&m_scroll);
        m_bar.SetRowKinds(kinds, rows);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m_bar.BucketRow().empty(); }, 5000));
    }

    void Release(int y) {
        QTest::mousePress(&m_bar, Qt::LeftButton, {}, QPoint(8, y));
        QTest::mouseRelease(&m_bar, Qt::LeftButton, {}, QPoint(8, y));
    }

    DiffOverviewBar m_bar;
    QScrollBar m_scroll{Qt::Vertical};
};

TEST_P(DiffOverviewBarTest, AChangeMarksThreeBucketsAndIsPaintedInItsColour) {
    const bool light = GetParam() == AppThemeMode::Light;
    Make(100, 1000, {{550, DiffOverviewBar::kInserted}});
    EXPECT_EQ(m_bar.BucketCount(), 100);
    for (int k = 0; k < 100; ++k) {
        EXPECT_EQ(m_bar.BucketFlags()[k], (k >= 54 && k <= 56) ? DiffOverviewBar::kInserted : 0) << k;
    }
    EXPECT_EQ(m_bar.BucketRow()[55], 550);
    EXPECT_EQ(m_bar.BucketRow()[54], -1);
    const QImage image = Grab(&m_bar);
    EXPECT_EQ(PixelAt(image, 8, 55), QColor(light ? "#7BB88F" : "#2B6543"));
    EXPECT_EQ(PixelAt(image, 8, 53), QColor(light ? "#E4E7EC" : "#0B0D14"));
    // The viewport box (20 of 1000 rows at the top: at least 6 pixels high) is drawn over the top.
    EXPECT_NE(PixelAt(image, 8, 3), PixelAt(image, 8, 53));
}

TEST_P(DiffOverviewBarTest, NeighbouringKindsMixAndTheTopRowMarksTwoBuckets) {
    const bool light = GetParam() == AppThemeMode::Light;
    Make(100, 1000, {{0, DiffOverviewBar::kDeleted}, {300, DiffOverviewBar::kInserted}, {310, DiffOverviewBar::kDeleted}});
    EXPECT_EQ(m_bar.BucketFlags()[0], DiffOverviewBar::kDeleted);
    EXPECT_EQ(m_bar.BucketFlags()[1], DiffOverviewBar::kDeleted);
    EXPECT_EQ(m_bar.BucketFlags()[2], 0);
    EXPECT_EQ(m_bar.BucketFlags()[30], DiffOverviewBar::kInserted | DiffOverviewBar::kDeleted);
    EXPECT_EQ(DiffOverviewBar::BrushFor(m_bar.BucketFlags()[30], light), QColor(light ? "#B7A7B6" : "#4A4144"));
    EXPECT_EQ(DiffOverviewBar::BrushFor(DiffOverviewBar::kModified, light), QColor(light ? "#C8B66A" : "#6A5B2B"));
    EXPECT_FALSE(DiffOverviewBar::BrushFor(0, light).isValid());
}

TEST_P(DiffOverviewBarTest, DraggingScrollsAndReleasingCentresTheNearestChange) {
    // Changes at rows 300 and 500; the bar is 100 pixels for 1000 rows, 20 of them in view.
    Make(100, 1000, {{300, DiffOverviewBar::kModified}, {500, DiffOverviewBar::kModified}});
    QTest::mousePress(&m_bar, Qt::LeftButton, {}, QPoint(8, 90));
    EXPECT_TRUE(m_bar.IsDragging());
    EXPECT_EQ(m_scroll.value(), 882);  // 0.9 x (1000 - 20)
    QTest::mouseMove(&m_bar, QPoint(8, 10));
    EXPECT_EQ(m_scroll.value(), 98);
    QTest::mouseRelease(&m_bar, Qt::LeftButton, {}, QPoint(8, 10));
    EXPECT_FALSE(m_bar.IsDragging());
    // Nearest change to y = 10 is row 300 (bucket 30): centred, 1000 x 300 / 999 - 10.
    EXPECT_EQ(m_scroll.value(), 290);

    // Released half-way (y = 40): buckets 30 and 50 are equally near; the upper one wins.
    Release(40);
    EXPECT_EQ(m_scroll.value(), 290);
    Release(41);
    EXPECT_EQ(m_scroll.value(), 491);  // 1000 x 500 / 999 - 10, rounded
}

TEST_P(DiffOverviewBarTest, IgnoresOtherButtonsFarReleasesAndRowsThatFit) {
    Make(200, 1000, {{10, DiffOverviewBar::kInserted}});
    QTest::mousePress(&m_bar, Qt::RightButton, {}, QPoint(8, 150));
    EXPECT_FALSE(m_bar.IsDragging());
    EXPECT_EQ(m_scroll.value(), 0);
    QTest::mouseMove(&m_bar, QPoint(8, 120));
    EXPECT_EQ(m_scroll.value(), 0);
    // Nothing within 80 pixel rows of y = 190: the view stays where the drag put it.
    Release(190);
    EXPECT_EQ(m_scroll.value(), 931);  // 0.95 x 980, rounded

    // Every row fits: no box and pressing scrolls nothing.
    Make(100, 10, {{5, DiffOverviewBar::kInserted}}, 20);
    EXPECT_EQ(m_scroll.maximum(), 0);
    Release(80);
    EXPECT_EQ(m_scroll.value(), 0);
}

TEST_P(DiffOverviewBarTest, RebuildsOnlyWhenTheHeightInPixelsChanges) {
    Make(100, 1000, {{550, DiffOverviewBar::kInserted}});
    m_bar.resize(20, 100);
    EXPECT_EQ(m_bar.BucketCount(), 100);
    m_bar.resize(16, 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_bar.BucketRow().size() == 200u; }, 5000));
    EXPECT_EQ(m_bar.BucketRow()[110], 550);
}

INSTANTIATE_TEST_SUITE_P(BothThemes, DiffOverviewBarTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui::test
