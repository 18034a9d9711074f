/*
 * Checks that snapshot ids are well formed, rise strictly in time, and never start behind the
 * snapshot folders a workspace already has. Ids drawn one after another for a key go through
 * ExpectWellFormed, which reads the timestamp back with the same parser that the table of exact
 * timestamps checks on its own. Each test draws under a key or a temporary folder of its own, so
 * no test's ids push another's forward. The workspace test compares ids with the system clock and
 * really waits about a second.
 */
#include "core/Common/KavelSnapshotIdGenerator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using Gen = KavelSnapshotIdGenerator;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The size is asserted first because the fixed positions below rely on it: 19 characters of
// timestamp, an underscore at 19, the UUID from 20 on. A failed ASSERT leaves only this helper;
// the calling test goes on.
void ExpectWellFormed(const std::string& id) {
    ASSERT_EQ(id.size(), Gen::kIdLength) << id;
    EXPECT_EQ(id[19], '_');
    const auto ms = Gen::TryParseTimestampMilliseconds(id);
    ASSERT_TRUE(ms.has_value()) << id;
    // The UUID's first 48 bits spell the same millisecond, and it is version 7 with the RFC variant.
    const std::string uuid = id.substr(20);
    // Skips the dash at position 8, so 8 + 4 hex digits give the 12 digits, or 48 bits, that hold
    // the time.
    const std::string hex = uuid.substr(0, 8) + uuid.substr(9, 4);
    EXPECT_EQ(std::stoll(hex, nullptr, 16), *ms) << id;
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[14], '7');
    // The variant sits in the top two bits of this digit, binary 10, which leaves only 8, 9, a and
    // b.
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << id;
    for (char c : uuid) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
}

TEST(KavelSnapshotIdGeneratorTest, IdsOfOneKeyStrictlyIncrease) {
    const std::string key = "test-key-increase";
    std::string previous = Gen::CreateForKey(key);
    ExpectWellFormed(previous);
    for (int i = 0; i < 20; ++i) {
        const std::string id = Gen::CreateForKey(key);
        ExpectWellFormed(id);
        EXPECT_GT(*Gen::TryParseTimestampMilliseconds(id), *Gen::TryParseTimestampMilliseconds(previous));
        // The timestamp has a fixed width and leads the id, so a later millisecond also sorts
        // later as text.
        EXPECT_LT(previous, id);
        previous = id;
    }
}

TEST(KavelSnapshotIdGeneratorTest, ConcurrentDrawsNeverShareAMillisecond) {
    const std::string key = "test-key-concurrent";
    std::mutex mutex;
    std::set<std::string> stamps;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                const std::string id = Gen::CreateForKey(key);
                // The lock guards only the set; the id is drawn before it, so that the draws of
                // the four threads can overlap.
                std::lock_guard lock(mutex);
                // Only the timestamp is kept: whole ids would differ by their UUIDs and hide a
                // shared millisecond.
                stamps.insert(id.substr(0, 19));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(stamps.size(), 40u);
}

TEST(KavelSnapshotIdGeneratorTest, ParsesOnlyExactTimestamps) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"20250131T235959123Z", 1738367999123},
        {"20250131T235959123Z_0194be2b-rest", 1738367999123},
        {"19700101T000000000Z", 0},
        {"20240229T120000000Z", 1709208000000},  // leap day
        {"2025013T235959123Z", std::nullopt},    // 18 characters
        {"20250131T235959123z", std::nullopt},
        {"20250131t235959123Z", std::nullopt},
        {"20250230T000000000Z", std::nullopt},  // no such day
        {"20230229T000000000Z", std::nullopt},
        {"20251301T000000000Z", std::nullopt},
        {"20250101T240000000Z", std::nullopt},
        {"20250101T006000000Z", std::nullopt},
        {"2025010 T000000000Z", std::nullopt},
        {"+0250101T000000000Z", std::nullopt},
        {"                   ", std::nullopt},
    };
    // Text after the first 19 characters is ignored, while a bad length, letter case, digit or
    // calendar date gives nullopt rather than a time rolled over to the next valid one.
    for (const auto& [text, expected] : cases) EXPECT_EQ(Gen::TryParseTimestampMilliseconds(text), expected) << text;
    EXPECT_EQ(Gen::FormatTimestamp(1738367999123), "20250131T235959123Z");
    EXPECT_EQ(Gen::FormatTimestamp(0), "19700101T000000000Z");
}

TEST(KavelSnapshotIdGeneratorTest, WorkspaceKeysSeedFromSnapshotFolders) {
    test::TempDir dir;
    const std::string space = KavelPaths::GetSnapshotsSpacePath(dir.Path(), "main");
    // Only sub-folders whose first 19 characters parse count: the far-future names below are a
    // file or not real dates, so the clock decides.
    posix::MakeDirectories(space + "/notes");
    posix::MakeDirectories(space + "/2025");
    posix::MakeDirectories(space + "/29990230T000000000Z");
    posix::MakeDirectories(space + "/29991301T000000000Z-x");
    posix::MakeDirectories(space + "/20200101T000000000Z-old");
    test::WriteFile(space + "/29990101T000000000Z", "a file, not a folder");
    const std::string first = Gen::CreateForWorkspace(dir.Path(), "main");
    ExpectWellFormed(first);
    EXPECT_GE(*Gen::TryParseTimestampMilliseconds(first), NowMs() - 5000);
    // The clock is read again after the draw, so the id may lag behind it but not lead it.
    EXPECT_LE(*Gen::TryParseTimestampMilliseconds(first), NowMs());

    // A folder one hour ahead of the clock: the next id of a fresh key waits about one second and
    // runs on from that folder's time.
    test::TempDir ahead;
    const std::int64_t future = NowMs() + 3600 * 1000;
    posix::MakeDirectories(KavelPaths::GetSnapshotIdPath(ahead.Path(), "dev", Gen::FormatTimestamp(future) + "_x"));
    const auto start = std::chrono::steady_clock::now();
    // The trailing "/." spells the same workspace differently and must still find its folders.
    const std::string next = Gen::CreateForWorkspace(ahead.Path() + "/.", "dev");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    const std::int64_t issued = *Gen::TryParseTimestampMilliseconds(next);
    // More than the one second waited has to show in the id as well; the upper bound leaves two
    // seconds for a slow machine.
    EXPECT_GT(issued, future + 1000);
    EXPECT_LT(issued, future + 3000);

    EXPECT_THROW(Gen::CreateForWorkspace(" ", "main"), ArgumentError);
    EXPECT_THROW(Gen::CreateForWorkspace(dir.Path(), ""), ArgumentError);
    // An invalid space name only loses the seeding.
    ExpectWellFormed(Gen::CreateForWorkspace(dir.Path(), "a/b"));
}

} // namespace
} // namespace kavel
