/*
 * Tests the service that records command runs in the activity log, from the text it stores to the
 * checks over the whole chain. The first tests call static helpers that clean command lines and
 * messages, normalise results and hash entries. The fixture tests follow a run through
 * TryAppendBestEffort, which writes only if the settings file enables it, on to listing, pruning,
 * clearing and Verify. Some of them alter the database with raw SQL and compare the issues that
 * Verify reports.
 */
#include "core/Features/Activity/ActivityService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Activity/ActivityPaths.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using test::TempDir;

// Recent enough that the default 180-day retention keeps every entry.
const std::int64_t kStart = posix::UtcNowTicks() - 864000000000LL;
const std::string kZero(64, '0');

TEST(ActivityServiceTextTest, CommandLinesHideMessagesAndTexts) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // For save, the value after -m or --message is hidden; the command and the long option match
    // in either case, but -M does not count. The value is hidden even if it looks like an option,
    // so of "-m -m x" the second -m vanishes and x stays. For note, all that follows append or
    // overwrite becomes one <text>. A blank argument ends up as an empty pair of quotes.
    const Case cases[] = {
        {{}, "help"},
        {{"save", "-m", "two words"}, "save -m <message>"},
        {{"SAVE", "--Message", "secret", "--parallel", "2"}, "SAVE --Message <message> --parallel 2"},
        {{"save", "-M", "kept"}, "save -M kept"},
        {{"save", "-m"}, "save -m"},
        {{"save", "-m", "-m", "x"}, "save -m <message> x"},
        {{"note", "@0", "append", "some", "text"}, "note @0 append <text>"},
        {{"note", "@0", "OVERWRITE", "t"}, "note @0 OVERWRITE <text>"},
        {{"note", "@0", "show"}, "note @0 show"},
        {{"fuse", "-m", "kept message"}, "fuse -m \"kept message\""},
        {{"space", "create", "my space"}, "space create \"my space\""},
        {{"x", "say \"hi\"", ""}, "x \"say \\\"hi\\\"\" \"\""},
        {{"x", "a\tb\r\nc"}, "x \"a b c\""},
        {{"x", "  "}, "x \"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ActivityService::BuildCommandLine(c.args, 256), c.expected);
    }
    // Cut to UTF-16 code units after quoting and cleaning; a cut pair becomes U+FFFD.
    EXPECT_EQ(ActivityService::BuildCommandLine({"restore", std::string(100, 'a')}, 32), "restore " + std::string(24, 'a'));
    // The letters a, b and the accented e take one unit each and the emoji two. A limit of 4
    // splits the emoji, and its remaining half becomes U+FFFD; a limit of 5 keeps it whole.
    EXPECT_EQ(ActivityService::Truncate("ab\xC3\xA9\xF0\x9F\x98\x80z", 4), "ab\xC3\xA9\xEF\xBF\xBD");
    EXPECT_EQ(ActivityService::Truncate("ab\xC3\xA9\xF0\x9F\x98\x80z", 5), "ab\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(ActivityServiceTextTest, ErrorMessagesAndResults) {
    EXPECT_EQ(ActivityService::SanitizeErrorMessage("line one\r\n\tline  two\x7f", 512), "line one line two");
    EXPECT_EQ(ActivityService::SanitizeErrorMessage("message", 0), "");
    EXPECT_EQ(ActivityService::SanitizeErrorMessage(std::nullopt, 10), "");
    EXPECT_EQ(ActivityService::SanitizeErrorMessage(" \xC2\xA0 ", 10), "");
    EXPECT_EQ(ActivityService::SanitizeErrorMessage("abcdef", 3), "abc");
    // These four pass in exactly this spelling. Another case, an unknown word, an empty text or no
    // value becomes failed, so an unclear outcome is not recorded as a success.
    for (const char* kept : {"success", "failed", "canceled", "fatal"}) EXPECT_EQ(ActivityService::NormalizeResult(kept), kept);
    for (const char* other : {"Success", "ok", ""}) EXPECT_EQ(ActivityService::NormalizeResult(other), "failed");
    EXPECT_EQ(ActivityService::NormalizeResult(std::nullopt), "failed");
}

TEST(ActivityServiceTextTest, EntryHashCoversEveryFieldAndIsLowerCase) {
    const std::string id = "0197a2d9-1f32-7000-8000-000000000001";
    const std::string base = ActivityService::ComputeEntryHash(id, 1, 2, 3, "status", "success", 0, std::nullopt, kZero);
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    // No message and an empty message hash alike, so the hash does not tell them apart.
    EXPECT_EQ(base, ActivityService::ComputeEntryHash(id, 1, 2, 3, "status", "success", 0, std::string(), kZero));
    // Each variant changes one argument of the base call, going from the start ticks to the
    // previous hash. An argument that the hash ignored would give the base value again.
    const std::string variants[] = {
        ActivityService::ComputeEntryHash(id, 9, 2, 3, "status", "success", 0, std::nullopt, kZero),
        ActivityService::ComputeEntryHash(id, 1, 9, 3, "status", "success", 0, std::nullopt, kZero),
        ActivityService::ComputeEntryHash(id, 1, 2, 9, "status", "success", 0, std::nullopt, kZero),
        ActivityService::ComputeEntryHash(id, 1, 2, 3, "statu", "success", 0, std::nullopt, kZero),
        ActivityService::ComputeEntryHash(id, 1, 2, 3, "status", "failed", 0, std::nullopt, kZero),
        ActivityService::ComputeEntryHash(id, 1, 2, 3, "status", "success", -1, std::nullopt, kZero),
        ActivityService::ComputeEntryHash(id, 1, 2, 3, "status", "success", 0, "x", kZero),
        ActivityService::ComputeEntryHash(id, 1, 2, 3, "status", "success", 0, std::nullopt, std::string(64, '1')),
    };
    for (const auto& v : variants) EXPECT_NE(v, base);
}

class ActivityServiceTest : public ::testing::Test {
protected:
    // Creates the workspace directory alone, so recording stays off until a test calls Enable.
    void SetUp() override { posix::MakeDirectory(m_dir / ".kavel"); }
    std::string Root() const { return m_dir.Path(); }
    // The extra text is pasted in after true, so it has to begin with a comma, as in ,
    // "maxEntries": 2. A later call replaces the file, and the next Record follows the new
    // settings.
    void Enable(const std::string& extra = "") {
        test::WriteFile(m_dir / ".kavel/activity/settings.json", "{\"enabled\": true" + extra + "}");
    }
    // An end of 0 stands for start + 12345678 ticks; at 10,000 ticks per millisecond this is
    // recorded as 1234 ms, rounded down. The exit code is 0 for exactly "success" and 1 otherwise.
    void Record(const std::vector<std::string>& args, std::int64_t start, const std::string& result = "success",
                std::optional<std::string> error = std::nullopt, std::int64_t end = 0) {
        m_service.TryAppendBestEffort(Root(), args, start, end == 0 ? start + 12345678 : end, result == "success" ? 0 : 1,
                                      result, error);
    }
    // Alters stored rows directly, without bringing hashes or metadata into line. The database has
    // to exist already, since ReadWrite does not create it.
    void Sql(const std::string& sql) {
        auto connection = SqliteConnection::Open(ActivityPaths::DatabasePath(Root()), SqliteOpenMode::ReadWrite);
        connection.Execute(sql);
    }
    std::vector<std::string> Issues() { return m_service.Verify(Root()).Issues; }

    TempDir m_dir;
    ActivityService m_service;
};

TEST_F(ActivityServiceTest, RecordingIsOffWithoutSettingsOrWhenDisabled) {
    Record({"status"}, kStart);
    EXPECT_FALSE(test::Exists(m_dir / ".kavel/activity"));
    test::WriteFile(m_dir / ".kavel/activity/settings.json", "{\"enabled\": false}");
    Record({"status"}, kStart);
    EXPECT_FALSE(test::Exists(ActivityPaths::DatabasePath(Root())));
    // Outside a workspace and with a blank root nothing happens and nothing escapes.
    TempDir plain;
    m_service.TryAppendBestEffort(plain.Path(), {"x"}, kStart, kStart, 0, "success", std::nullopt);
    m_service.TryAppendBestEffort("  ", {"x"}, kStart, kStart, 0, "success", std::nullopt);
    EXPECT_FALSE(test::Exists(plain / ".kavel"));
}

TEST_F(ActivityServiceTest, RecordsSanitisedEntriesThatVerify) {
    Enable();
    Record({"save", "-m", "my secret"}, kStart);
    // The result has a capital, the message a line break, and the end lies before the start. The
    // run is still recorded with each value corrected: the end, kStart - 5, is raised to the
    // start, kStart + 1000, so the duration is 0.
    Record({"history"}, kStart + 1000, "Failed", std::string("bad\nthing"), kStart - 5);
    const auto entries = m_service.ListEntries(Root(), 0, 10, std::nullopt, std::nullopt);
    ASSERT_EQ(entries.size(), 2u);
    const ActivityEntry& newest = entries[0];
    const ActivityEntry& oldest = entries[1];
    EXPECT_EQ(oldest.CommandLine, "save -m <message>");
    EXPECT_EQ(oldest.Result, "success");
    EXPECT_EQ(oldest.DurationMs, 1234);
    EXPECT_EQ(oldest.PrevHash, kZero);
    EXPECT_FALSE(oldest.ErrorMessage.has_value());
    EXPECT_TRUE(ActivityService::IsHyphenatedUuid(oldest.Id));
    EXPECT_EQ(oldest.Id[14], '7');
    EXPECT_EQ(newest.Result, "failed");
    EXPECT_EQ(newest.ErrorMessage, "bad thing");
    EXPECT_EQ(newest.EndedUtcTicks, newest.StartedUtcTicks);
    EXPECT_EQ(newest.DurationMs, 0);
    EXPECT_EQ(newest.PrevHash, oldest.EntryHash);

    const ActivityVerifyResult verified = m_service.Verify(Root());
    EXPECT_TRUE(verified.IsOk) << (verified.Issues.empty() ? "" : verified.Issues[0]);
    EXPECT_EQ(verified.VerifiedEntries, 2);
    EXPECT_EQ(verified.VerifiedFromUtcTicks, kStart);
    EXPECT_EQ(verified.VerifiedUntilUtcTicks, kStart + 1000);
    EXPECT_EQ(verified.HeadId, newest.Id);

    // No message recorded when maxErrorMessageChars is 0.
    Enable(", \"maxErrorMessageChars\": 0");
    Record({"x"}, kStart + 2000, "fatal", std::string("boom"));
    EXPECT_FALSE(m_service.GetEntryByIndex(Root(), 0)->ErrorMessage.has_value());
}

TEST_F(ActivityServiceTest, VerificationFindsTamperingGapsAndBadAnchors) {
    // With 36 characters, the issue texts and compact below shorten ids in the same way.
    Enable(", \"shortIdChars\": 36");
    for (int i = 0; i < 4; ++i) Record({"status", std::to_string(i)}, kStart + i * 1000);
    const auto entries = m_service.ListEntries(Root(), 0, 10, std::nullopt, std::nullopt);  // newest first
    const ActivityEntry& second = entries[2];
    const ActivityEntry& third = entries[1];
    auto compact = [](const ActivityEntry& e) { return e.ShortId(36); };

    // Only the text changes. The recomputed hash now differs from the stored one, but the stored
    // hashes still link up, so there is one issue and none for the next entry. Putting the text
    // back clears it.
    Sql("UPDATE activity_entries SET command_line = 'status 9' WHERE id = '" + second.Id + "';");
    auto issues = Issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_TRUE(issues[0].starts_with("entry_hash mismatch at " + compact(second) + ": expected=")) << issues[0];
    EXPECT_TRUE(issues[0].ends_with(", actual=" + second.EntryHash)) << issues[0];
    Sql("UPDATE activity_entries SET command_line = 'status 1' WHERE id = '" + second.Id + "';");
    EXPECT_TRUE(Issues().empty());

    // Upper case breaks three checks: the stored hash has an invalid form, it differs from the
    // recomputed lower-case one, and the previous hash kept by the next entry no longer equals it.
    Sql("UPDATE activity_entries SET entry_hash = upper(entry_hash) WHERE id = '" + third.Id + "';");
    issues = Issues();
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0], "entry " + compact(third) + " has an invalid entry_hash.");
    EXPECT_TRUE(issues[1].starts_with("entry_hash mismatch at " + compact(third)));
    EXPECT_TRUE(issues[2].starts_with("prev_hash mismatch at " + compact(entries[0])));
    Sql("UPDATE activity_entries SET entry_hash = lower(entry_hash) WHERE id = '" + third.Id + "';");

    // The third entry still names the hash of the second, while the row before it is now the
    // first, so one link fails. The head and the oldest entry are untouched and give no issue.
    Sql("DELETE FROM activity_entries WHERE id = '" + second.Id + "';");
    issues = Issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0], "prev_hash mismatch at " + compact(third) + ": expected=" + entries[3].EntryHash +
                             ", actual=" + second.EntryHash);
}

// Runs that overlap are appended when they end, not in the order they started: the chain, its
// verification and the prefix a prune removes all follow the order of appending.
TEST_F(ActivityServiceTest, OverlappingRunsVerifyAndPruneInAppendOrder) {
    constexpr std::int64_t kDay = 864000000000LL;
    struct Case {
        std::string settings;
        std::vector<std::int64_t> starts;  // in append order
        std::int64_t deleted;
    };
    // In the first case the two entries appended first go, although the last one appended has the
    // earliest start, kStart + 500. In the second, kStart is one day back: the first entry is
    // three days old and goes, the next is recent and ends the prefix, so the third stays despite
    // its age.
    const std::vector<Case> cases = {
        {", \"maxEntries\": 3", {kStart + 3000, kStart + 1000, kStart + 4000, kStart + 2000, kStart + 500}, 2},
        // Age: only the prefix before the first recent entry goes; an old start appended later stays.
        {", \"retentionDays\": 2", {kStart - 2 * kDay, kStart, kStart - 2 * kDay, kStart + 10}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // The cases share one directory, so the log of the previous case has to go first.
        test::RemoveTree(m_dir / ".kavel/activity");
        // Without pruning on append, the first Verify sees all rows and the explicit Prune does
        // the whole removal.
        Enable(c.settings + ", \"pruneOnAppend\": false");
        for (std::int64_t start : c.starts) Record({"version"}, start);
        ActivityVerifyResult verified = m_service.Verify(Root());
        EXPECT_TRUE(verified.IsOk) << (verified.Issues.empty() ? "" : verified.Issues[0]);
        // The range runs from the smallest to the largest start, not from the first to the last
        // appended: in the first case from kStart + 500 to kStart + 4000.
        EXPECT_EQ(verified.VerifiedFromUtcTicks, *std::min_element(c.starts.begin(), c.starts.end()));
        EXPECT_EQ(verified.VerifiedUntilUtcTicks, *std::max_element(c.starts.begin(), c.starts.end()));

        EXPECT_EQ(m_service.Prune(Root()).DeletedEntries, c.deleted);
        verified = m_service.Verify(Root());
        EXPECT_TRUE(verified.IsOk) << (verified.Issues.empty() ? "" : verified.Issues[0]);
        EXPECT_TRUE(verified.PrunedPrefix);
        EXPECT_EQ(verified.VerifiedEntries, static_cast<std::int64_t>(c.starts.size()) - c.deleted);
    }
}

TEST_F(ActivityServiceTest, VerificationAfterPruneAndClear) {
    Enable(", \"maxEntries\": 2, \"pruneOnAppend\": false");
    for (int i = 0; i < 4; ++i) Record({"status"}, kStart + i * 1000);
    const ActivityPruneResult pruned = m_service.Prune(Root());
    EXPECT_EQ(pruned.DeletedEntries, 2);
    const ActivityVerifyResult verified = m_service.Verify(Root());
    EXPECT_TRUE(verified.IsOk);
    EXPECT_TRUE(verified.PrunedPrefix);
    EXPECT_EQ(verified.VerifiedEntries, 2);

    // Points the anchor at an id other than that of the oldest retained entry. The links between
    // entries stay intact, so this gives one issue.
    Sql("UPDATE activity_meta SET value = '00000000-0000-7000-8000-000000000000' WHERE key = 'retained_from_id';");
    auto issues = Issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_TRUE(issues[0].starts_with("retained_from_id does not match the oldest retained entry: meta=00000000-"));

    const ActivityClearResult cleared = m_service.Clear(Root());
    EXPECT_EQ(cleared.DeletedEntries, 2);
    EXPECT_TRUE(m_service.Verify(Root()).IsOk);
    Sql("UPDATE activity_meta SET value = '" + std::string(64, '1') + "' WHERE key = 'head_hash';");
    EXPECT_EQ(Issues(), std::vector<std::string>{"activity_meta.head_hash is not the empty hash, but activity_entries is empty."});
}

TEST_F(ActivityServiceTest, OperationsInitialiseTheLogAndCheckTheirArguments) {
    // Unlike recording, Verify sets up a log that does not exist yet: it writes the default
    // settings, creates the database and reports zero entries.
    const ActivityVerifyResult verified = m_service.Verify(Root());
    EXPECT_TRUE(verified.IsOk);
    EXPECT_EQ(verified.VerifiedEntries, 0);
    EXPECT_EQ(test::ReadFile(m_dir / ".kavel/activity/settings.json"), ActivitySettings::DefaultFileText());
    EXPECT_TRUE(test::Exists(ActivityPaths::DatabasePath(Root())));
    try {
        m_service.GetStatus(" ");
        FAIL();
    } catch (const ArgumentError& e) {
        EXPECT_EQ(std::string(e.what()), "Workspace root must not be null or empty.");
    }
    EXPECT_THROW(m_service.GetEntryByIndex(Root(), -1), ArgumentOutOfRangeError);
}

// Concurrent runs serialise through the write transaction: every entry chains to a distinct head.
TEST_F(ActivityServiceTest, ConcurrentAppendsFormOneChain) {
    Enable();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference, so the threads have to be joined before the locals go
        // away.
        threads.emplace_back([&, t] {
            ActivityService service;
            for (int i = 0; i < 8; ++i) {
                service.TryAppendBestEffort(Root(), {"run", std::to_string(t), std::to_string(i)}, kStart + t * 100 + i,
                                            kStart + t * 100 + i, 0, "success", std::nullopt);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto entries = m_service.ListEntries(Root(), 0, 100, std::nullopt, std::nullopt);
    // Four threads times eight runs. A best-effort append does not report a failure, so this count
    // is what reveals a lost entry.
    ASSERT_EQ(entries.size(), 32u);
    std::set<std::string> previous;
    // insert reports false for a hash seen before. Two entries with the same previous hash would
    // mean that both were chained to the same head, a fork in the chain.
    for (const auto& entry : entries) EXPECT_TRUE(previous.insert(entry.PrevHash).second) << entry.PrevHash;
}

TEST(ActivityServiceShapeTest, EachBrokenFieldGivesItsIssue) {
    // The id shortens to nota: the hyphens go, then four characters are kept. A start of 0 is
    // invalid and an end of -1 lies before it. ABC is too short for a hash, while 64 times A has
    // the right length but the wrong case.
    ActivityEntry entry{"not-a-uuid", 0, -1, -1, " ", "ok", 0, std::nullopt, "ABC", std::string(64, 'A')};
    std::vector<std::string> issues;
    ActivityService::ValidateEntryShape(entry, 4, issues);
    EXPECT_EQ(issues, (std::vector<std::string>{
                          "entry nota has an invalid UUID.",
                          "entry nota has invalid started_utc_ticks.",
                          "entry nota ended before it started.",
                          "entry nota has negative duration_ms.",
                          "entry nota has an empty command_line.",
                          "entry nota has an invalid result: ok.",
                          "entry nota has an invalid prev_hash.",
                          "entry nota has an invalid entry_hash.",
                      }));
    issues.clear();
    entry.Id = "";
    // The start is still 0, so a second issue follows the one about the id, and it names the entry
    // by a placeholder.
    ActivityService::ValidateEntryShape(entry, 4, issues);
    EXPECT_EQ(issues[0], "entry id is empty.");
    EXPECT_EQ(issues[1], "entry <empty-id> has invalid started_utc_ticks.");
}

} // namespace
} // namespace kavel
