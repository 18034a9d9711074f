// The jump box over synthetic rows (the test program runs in UTC with the en_US locale).
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include "gui/Views/Interaction/SnapshotJumpController.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

constexpr std::int64_t kUnixEpochTicks = 621355968000000000;

SnapshotListItem Row(const QString& utc, const QString& idSuffix = QString()) {
    const QDateTime time = QDateTime::fromString(utc, Qt::ISODateWithMs);
    const QString id = time.toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'")) + idSuffix;
    return SnapshotListItem(QStringLiteral("main"), id, 1, kUnixEpochTicks + time.toMSecsSinceEpoch() * 10000,
                            QStringLiteral("1.0"), 1, 1);
}

// Newest first.
QList<SnapshotListItem> Rows() {
    return {Row("2024-05-01T13:06:00.000Z"), Row("2024-05-01T13:05:30.250Z"), Row("2024-05-01T13:05:10.100Z"),
            Row("2024-05-01T12:00:00.000Z"), Row("2024-01-15T08:00:00.000Z"), Row("2023-12-31T23:59:59.999Z", "-1899"),
            Row("2023-06-01T10:00:00.000Z")};
}

TEST(SnapshotJumpControllerTest, FindsTheRowATextDesignates) {
    const QList<SnapshotListItem> rows = Rows();
    struct Case {
        QString Text;
        int Expected;
    };
    const Case cases[] = {
        {"2024", 0},                      // the newest row of the year
        {"2023", 5},
        {"202312", 5},                    // year and month
        {"20240501T1305Z", 1},            // the newest row of that UTC minute
        {"2024050113", 0},                // that hour
        {"20240501130510100", 2},         // the exact millisecond
        {rows[2].CreatedLocalText(), 2},  // a copied display text jumps to its own row
        {rows[4].CreatedLocalText(), 4},
        {"1899", 5},                      // no year range: found by its id
        {"202413", -1},                   // month 13 builds no range, and nothing else matches
        {"777", -1},
        {"Z-18", 5},                      // letters match the id ignoring case
        {"", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SnapshotJumpController::FindSnapshotIndex(rows, c.Text), c.Expected) << c.Text.toStdString();
    }
    QDateTime start;
    QDateTime end;
    EXPECT_FALSE(SnapshotJumpController::TryBuildUtcRangeFromDigits("1899", "1899", start, end));
    EXPECT_FALSE(SnapshotJumpController::TryBuildUtcRangeFromDigits("2501", "2501", start, end));
    ASSERT_TRUE(SnapshotJumpController::TryBuildUtcRangeFromLocale(rows[1].CreatedLocalText(), start, end));
    EXPECT_EQ(start, rows[1].CreatedUtc());
    EXPECT_EQ(start.msecsTo(end), 1);
    ASSERT_TRUE(SnapshotJumpController::TryBuildUtcRangeFromLocale("2024-05-01 13:05", start, end));
    EXPECT_EQ(start.secsTo(end), 60);
    ASSERT_TRUE(SnapshotJumpController::TryBuildUtcRangeFromLocale("2024-05-01", start, end));
    EXPECT_EQ(start.secsTo(end), 86400);
}

// A jump box over rows with the current index and the jumps recorded.
struct JumpHarness {
    QLineEdit box;
    SnapshotRows rows = MakeSnapshotRows(Rows());
    int current = -1;
    QList<int> jumps;
    SnapshotJumpController controller{&box, [this] { return rows; }, [this] { return current; },
                                      [this](int index) { jumps << index; }};
    void Key(Qt::Key key) { QTest::keyClick(&box, key); }
};

TEST(SnapshotJumpControllerTest, TypingJumpsAfterAPauseAndKeysStep) {
    JumpHarness h;
    h.box.setText(QStringLiteral("20240501T1305Z"));
    EXPECT_TRUE(h.jumps.isEmpty());  // not before the pause
    ASSERT_TRUE(WaitUntil([&] { return !h.jumps.isEmpty(); }, 3000));
    EXPECT_EQ(h.jumps, QList<int>{1});

    // Up and Down without a current row: Down goes to the second row, Up to the first.
    h.jumps.clear();
    h.Key(Qt::Key_Down);
    h.Key(Qt::Key_Up);
    EXPECT_EQ(h.jumps, QList<int>({1, 0}));
    h.current = static_cast<int>(h.rows->size()) - 1;
    h.jumps.clear();
    h.Key(Qt::Key_Down);
    EXPECT_EQ(h.jumps, QList<int>{h.current});

    // Enter jumps at once.
    h.jumps.clear();
    h.box.blockSignals(true);
    h.box.setText(QStringLiteral("2023"));
    h.box.blockSignals(false);
    h.Key(Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return !h.jumps.isEmpty(); }, 3000));
    EXPECT_EQ(h.jumps, QList<int>{5});
}

TEST(SnapshotJumpControllerTest, EscapeAndReplacedRowsLeaveNoJump) {
    JumpHarness h;
    h.box.setText(QStringLiteral("2024"));
    h.Key(Qt::Key_Escape);
    EXPECT_EQ(h.box.text(), QString());

    // A result for rows that were replaced meanwhile (equal content, another instance) is dropped.
    h.box.setText(QStringLiteral("2023"));
    h.rows = MakeSnapshotRows(Rows());
    Settle(400);
    EXPECT_TRUE(h.jumps.isEmpty());

    // With no rows nothing is searched and the keys do nothing.
    h.rows = MakeSnapshotRows();
    h.box.setText(QStringLiteral("2024"));
    h.Key(Qt::Key_Down);
    h.Key(Qt::Key_Return);
    Settle(300);
    EXPECT_TRUE(h.jumps.isEmpty());
}

} // namespace
} // namespace kavel::gui::test
