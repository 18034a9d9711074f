// HistoryService's derived values: creation time from the id, the mode from the version.
#include <gtest/gtest.h>

#include "core/Common/Posix/Posix.h"
#include "core/Features/History/HistoryService.h"

namespace kavel {
namespace {

// The text up to Z holds date, time and milliseconds; 789 there equals the 789000000 nanoseconds
// in expected. The tail after Z may be absent.
TEST(HistoryServiceTest, CreationTimeFromTheIdHead) {
    // 2025-01-31 12:34:56.789 UTC
    const std::int64_t expected = posix::TicksFromUnix(1738326896, 789000000);
    EXPECT_EQ(HistoryService::TryParseCreatedUtcFromSnapshotId("20250131T123456789Z_0194be2b-b6db-7000-8000-000000000000"),
              expected);
    EXPECT_EQ(HistoryService::TryParseCreatedUtcFromSnapshotId("20250131T123456789Z"), expected);
    // 31 February has the right shape but is no calendar date, and 2025013T has a day one digit
    // short. Both are refused, as is a head without its Z or with a character in front.
    for (const char* id : {"", "Z2025", "20250131T123456789", "20250231T123456789Z_x", "2025013T123456789Z",
                           "x20250131T123456789Z", "abc"}) {
        EXPECT_FALSE(HistoryService::TryParseCreatedUtcFromSnapshotId(id)) << id;
    }
}

TEST(HistoryServiceTest, ModeFromVersion) {
    struct Case {
        std::optional<std::string> version;
        std::optional<std::string> mode;
    };
    // The colon decides: cas: in upper or lower case is logical even with nothing after it, while
    // cas and cas-1 are physical.
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"cas:1", "logical"}, {"CAS:2", "logical"}, {"cas:", "logical"},
        {"cas", "physical"},          {"plain", "physical"}, {"cas-1", "physical"},
    };
    for (const auto& c : cases) EXPECT_EQ(HistoryService::InferModeFromVersion(c.version), c.mode) << c.version.value_or("(none)");
}

} // namespace
} // namespace kavel
