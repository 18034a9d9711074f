#include "core/Common/Workspace/KavelSnapshotIdGenerator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WithoutDescriptors.h"

namespace kavel {
namespace {

using Gen = KavelSnapshotIdGenerator;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void ExpectWellFormed(const std::string& id) {
    ASSERT_EQ(id.size(), Gen::kIdLength) << id;
    EXPECT_EQ(id[19], '_');
    const auto ms = Gen::TryParseTimestampMilliseconds(id);
    ASSERT_TRUE(ms.has_value()) << id;
    // The UUID's first 48 bits spell the same millisecond, and it is version 7 with the RFC variant.
    const std::string uuid = id.substr(20);
    const std::string hex = uuid.substr(0, 8) + uuid.substr(9, 4);
    EXPECT_EQ(std::stoll(hex, nullptr, 16), *ms) << id;
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[14], '7');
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
                std::lock_guard lock(mutex);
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
    EXPECT_LE(*Gen::TryParseTimestampMilliseconds(first), NowMs());

    // A folder one hour ahead of the clock: the next id of a fresh key waits about one second and
    // runs on from that folder's time.
    test::TempDir ahead;
    const std::int64_t future = NowMs() + 3600 * 1000;
    posix::MakeDirectories(KavelPaths::GetSnapshotIdPath(ahead.Path(), "dev", Gen::FormatTimestamp(future) + "_x"));
    const auto start = std::chrono::steady_clock::now();
    const std::string next = Gen::CreateForWorkspace(ahead.Path() + "/.", "dev");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    const std::int64_t issued = *Gen::TryParseTimestampMilliseconds(next);
    EXPECT_GT(issued, future + 1000);
    EXPECT_LT(issued, future + 3000);

    EXPECT_THROW(Gen::CreateForWorkspace(" ", "main"), ArgumentError);
    EXPECT_THROW(Gen::CreateForWorkspace(dir.Path(), ""), ArgumentError);
    // An invalid space name only loses the seeding.
    ExpectWellFormed(Gen::CreateForWorkspace(dir.Path(), "a/b"));
}

// A workspace whose manifest holds 20,000 complete snapshot rows of main, one a second up to an
// hour ago; cases add a row, a tombstone or a folder with the time "ahead"
// (one hour after now) in its name. Where the manifest records an id of the space, that decides
// (no listing); where it records none, or its largest id does not parse, the folders do.
TEST(KavelSnapshotIdGeneratorTest, WorkspaceKeysSeedFromTheLargestIdTheManifestRecords) {
    const std::int64_t ahead = NowMs() + 3600 * 1000;
    const std::string aheadId = Gen::FormatTimestamp(ahead) + "_01900000-0000-7000-8000-000000000000";
    struct Case {
        const char* name;
        std::string sql;             // run on the manifest
        bool aheadFolderInMain;      // a folder named aheadId in main, which no row names
        bool seedsAhead;             // the first id comes after the time ahead
    };
    const auto row = [&](const char* table, const char* space, const std::string& id, int status) {
        const bool tombstone = std::string(table) == "snapshot_tombstones";
        return std::string("INSERT INTO ") + table +
               "(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, created_utc_ticks, " +
               (tombstone ? "deleted_utc_ticks" : "status") + ") VALUES('" + space + "', '" + id + "', 'cas:1', '', 0, 1, 0, " +
               std::to_string(tombstone ? 7 : status) + ");";
    };
    const Case cases[] = {
        {"the pending row a killed save left", row("snapshots", "main", aheadId, 0), false, true},
        {"a complete row", row("snapshots", "main", aheadId, 1), false, true},
        {"a tombstone", row("snapshot_tombstones", "main", aheadId, 0), false, true},
        {"a row of another space", row("snapshots", "other", aheadId, 1), false, false},
        {"a folder no row names", "", true, false},
        {"a largest id that does not parse, and the folder", row("snapshots", "main", "zz", 1), true, true},
        {"no row of the space, and the folder", "DELETE FROM snapshots;", true, true},
    };
    test::TempDir made;
    const std::string pristine = KavelPaths::GetManifestDbPath(made.Path());
    {
        auto manifest = ManifestDb::Open(pristine);
        manifest.Connection().Execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
            "created_utc_ticks, status) SELECT 'main', strftime('%Y%m%dT%H%M%S', 'now', '-1 hour', '-' || i || "
            "' seconds') || '000Z_' || printf('%08x-0000-7000-8000-%012x', i, i), 'cas:1', '', 0, 1, 0, 1 FROM n;");
        manifest.Connection().Execute("PRAGMA journal_mode=DELETE;");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string db = KavelPaths::GetManifestDbPath(dir.Path());
        test::WriteFile(db, test::ReadFile(pristine));
        if (!c.sql.empty()) SqliteConnection::Open(db, SqliteOpenMode::ReadWrite).Execute(c.sql);
        if (c.aheadFolderInMain) posix::MakeDirectories(KavelPaths::GetSnapshotIdPath(dir.Path(), "main", aheadId));
        const std::int64_t issued = *Gen::TryParseTimestampMilliseconds(Gen::CreateForWorkspace(dir.Path(), "main"));
        if (c.seedsAhead) {
            EXPECT_GT(issued, ahead + 1000);
            EXPECT_LT(issued, ahead + 3000);
        } else {
            EXPECT_LE(issued, NowMs());
            EXPECT_GT(issued, NowMs() - 5000);
        }
    }
}

// A machine that ran out of descriptors has not told which ids the space holds: the draw fails,
// naming that, instead of an id the clock alone gives (here one below an id already used), and
// leaves the key unseeded, so the next draw seeds it from disk.
TEST(KavelSnapshotIdGeneratorTest, AMachineThatRunsOutWhileSeedingFailsTheDraw) {
    const std::int64_t ahead = NowMs() + 3600 * 1000;
    const std::string aheadId = Gen::FormatTimestamp(ahead) + "_01900000-0000-7000-8000-000000000000";
    const struct {
        const char* name;
        bool manifest;  // a tombstone of aheadId (no folder); else no manifest and a folder aheadId
        const char* text;
    } cases[] = {
        {"the id in the manifest", true, "Too many open files while opening the manifest database '"},
        {"the id in a folder name", false, "Too many open files while reading the snapshot ids of space 'main' ('"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        if (c.manifest) {
            auto manifest = ManifestDb::Open(KavelPaths::GetManifestDbPath(dir.Path()));
            manifest.Connection().Execute(
                "INSERT INTO snapshot_tombstones(space, snapshot_id, version, snapshot_root_rel, is_windows, "
                "case_sensitive, created_utc_ticks, deleted_utc_ticks) VALUES('main', '" + aheadId +
                "', 'cas:1', '', 0, 1, 0, 7);");
        } else {
            posix::MakeDirectories(KavelPaths::GetSnapshotIdPath(dir.Path(), "main", aheadId));
        }
        std::string drawn;
        const std::string text = test::TextWithoutDescriptors([&] { drawn = Gen::CreateForWorkspace(dir.Path(), "main"); });
        if (text == "no limit") GTEST_SKIP() << "the limit of open files cannot be lowered here";
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text << " " << drawn;
        EXPECT_TRUE(drawn.empty()) << drawn;
        const std::int64_t issued = *Gen::TryParseTimestampMilliseconds(Gen::CreateForWorkspace(dir.Path(), "main"));
        EXPECT_GT(issued, ahead + 1000);
        EXPECT_LT(issued, ahead + 3000);
    }
}

} // namespace
} // namespace kavel
