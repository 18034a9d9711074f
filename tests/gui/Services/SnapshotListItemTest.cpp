/*
 * Pins how a snapshot row gets its creation time and the texts shown for it. Ticks come first,
 * then the UTC stamp at the head of the id, and with neither the id itself becomes the text.
 * Pattern widening, local offsets and id parsing are also tested alone. One test changes the
 * process time zone and sets it to UTC at its end.
 */
#include <gtest/gtest.h>

#include <limits>

#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui::test {
namespace {

TEST(SnapshotListItemTest, PatternNormalisation) {
    // A lone d, M, h or H is doubled, while longer runs such as MMMM stay. Quoted text, even with
    // a doubled quote or no closing one, and escaped letters are copied as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"M/d/yyyy", "MM/dd/yyyy"},     {"h:mm:ss tt", "hh:mm:ss tt"},   {"H:mm:ss", "HH:mm:ss"},
        {"d. MMMM yyyy", "dd. MMMM yyyy"}, {"d 'de' MMMM", "dd 'de' MMMM"}, {"\\d", "\\d"},
        {"'it''s' d", "'it''s' dd"},     {"'open d", "'open d"},          {"", ""},
    };
    for (const auto& [pattern, expected] : cases) {
        EXPECT_EQ(SnapshotListItem::NormalizeFixedWidthPattern(pattern), expected) << pattern;
    }
}

TEST(SnapshotListItemTest, CreationTimeFromTicksOrTheIdsStamp) {
    const QString id = "20250102T030405123Z_0f8fad5b-d9cb-469f-a165-70867728950e";
    const SnapshotListItem fromId(" ", id, 1, 0, "cas:1", 2, 3);
    EXPECT_EQ(fromId.Space(), "main");
    EXPECT_EQ(fromId.CreatedUtc(), QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5, 123), Qt::UTC));
    EXPECT_EQ(fromId.ListMillisText(), "123");
    EXPECT_EQ(fromId.ListDateText(), "01/02/25 03:04:05 AM");
    EXPECT_EQ(fromId.CreatedLocalText(), "1/2/25 3:04:05 AM (123)");

    // Ticks win over the id; ticks beyond the largest time count as unknown.
    const SnapshotListItem fromTicks("work", id, 2, 638712345678901234, "", 0, 0);
    EXPECT_EQ(fromTicks.CreatedUtc(), UtcFromTicks(638712345678901234));
    const SnapshotListItem outOfRange("work", id, 3, std::numeric_limits<std::int64_t>::max(), "", 0, 0);
    EXPECT_EQ(outOfRange.CreatedUtc(), fromId.CreatedUtc());

    const SnapshotListItem manual("main", "manual-1", 4, 0, "", 0, 0);
    EXPECT_EQ(manual.ListDateText(), "manual-1");
    EXPECT_EQ(manual.CreatedLocalText(), "manual-1");
    EXPECT_FALSE(manual.HasListMillis());
    EXPECT_FALSE(manual.CreatedUtc().isValid());
}

TEST(SnapshotListItemTest, TheOffsetCacheAgreesWithTheSystemAcrossAZoneChange) {
    qputenv("TZ", "Europe/Berlin");
    LocalTimeConverter converter;
    const QDateTime start(QDate(2025, 3, 30), QTime(0, 58, 30), Qt::UTC);  // summer time begins at 01:00 UTC
    // Step 3 lands exactly on 01:00:00 UTC, so the offset goes from 3600 to 7200 while the same
    // converter is in use.
    for (int step = 0; step < 6; ++step) {
        const QDateTime utc = start.addSecs(step * 30);
        const QDateTime local = converter.ToLocal(utc);
        EXPECT_EQ(local.offsetFromUtc(), utc.toLocalTime().offsetFromUtc()) << step;
        EXPECT_EQ(local.time(), utc.toLocalTime().time()) << step;
    }
    EXPECT_EQ(converter.ToLocal(start.addSecs(150)).offsetFromUtc(), 7200);
    // TZ belongs to the whole process, so later tests would otherwise compute local times for
    // Berlin.
    qputenv("TZ", "UTC");
}

TEST(SnapshotListItemTest, SnapshotIdStamps) {
    QDateTime utc;
    EXPECT_TRUE(WorkspaceSnapshotIndexService::TryParseSnapshotIdUtc("20241231T235959999Z", utc));
    // Refused here are month 13, 30 February, a seven-digit date, X in place of T, and hour 24.
    for (const char* id : {"20251301T000000000Z_x", "20250230T000000000Z", "2025010T030405123Z", "20250102X030405123Z",
                           "20250102T240000000Z", "", "manual-1"}) {
        EXPECT_FALSE(WorkspaceSnapshotIndexService::TryParseSnapshotIdUtc(id, utc)) << id;
        // On the first pass utc still holds the time parsed above, so a refused id must also clear
        // it.
        EXPECT_FALSE(utc.isValid());
    }
}

} // namespace
} // namespace kavel::gui::test
