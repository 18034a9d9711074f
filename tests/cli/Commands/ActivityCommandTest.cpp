/*
 * Runs the kavel program in a temporary workspace and checks what its activity log keeps and
 * reports. With recording enabled in settings.json, a run adds a row to activity.db after it has
 * done its work, so a listing does not contain itself but the next command sees it. The tests read
 * the rows back through list, show and verify, or reach into the database with sqlite3 to count,
 * seed or alter them. Settings must therefore be written before the runs that are to be recorded.
 * Time formatting and date parsing are tested in process, without a workspace.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/Commands/ActivityCommand.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// The final line break adds no empty last entry and empty text gives an empty vector, so size() is
// the number of printed lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

class ActivityCommandTest : public ::testing::Test {
protected:
    // The fatal assertion keeps a test from running without its workspace if init fails.
    void SetUp() override { ASSERT_EQ(Kavel({"init"}).exitCode, 0); }

    RunResult Kavel(const std::vector<std::string>& args) { return RunKavel(args, {.cwd = m_dir.Path()}); }
    void WriteSettings(const std::string& json) { WriteFile(m_dir / ".kavel/activity/settings.json", json); }
    // Returns sqlite3's raw output, so a single value ends in a line break and callers compare
    // with "0\n" or cut it off. The check is not a fatal one because the function returns a value.
    std::string Sql(const std::string& sql) {
        const RunResult result = RunProgram("/usr/bin/sqlite3", {m_dir / ".kavel/activity/activity.db", sql});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }
    std::int64_t Rows() { return std::stoll(Sql("SELECT COUNT(*) FROM activity_entries;")); }

    TempDir m_dir;
};

TEST_F(ActivityCommandTest, RecordsSanitisedRunsAndVerifiesTheChainUntilARowIsEdited) {
    // Off by default: runs leave no entry.
    Kavel({"version"});
    // Neither the version run nor this list run leaves a row while recording is off, so the counts
    // below start from zero.
    EXPECT_EQ(Kavel({"activity", "list"}).out, "");

    WriteSettings("{\"enabled\": true}");
    Kavel({"save", "-m", "secret words"});
    Kavel({"note", "@0", "append", "private", "text"});
    Kavel({"space", "create", "my space"});
    RunResult list = Kavel({"activity", "list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    const auto lines = Lines(list.out);
    // Three runs were recorded since the settings were written, newest first: space create is @0,
    // note @1 and save @2. This list run is added only after it has printed.
    ASSERT_EQ(lines.size(), 3u) << list.out;
    EXPECT_TRUE(lines[0].starts_with("@0   ")) << lines[0];
    // A name with a space is kept and quoted, while the note's text and the save message are
    // replaced by placeholders.
    EXPECT_NE(lines[0].find("space create \"my space\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" note @0 append <text> "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" save -m <message> "), std::string::npos) << lines[2];
    // Looks at the stored rows too, since hiding the words only in the printed list would still
    // leave them on disk.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM activity_entries WHERE command_line LIKE '%secret%' OR command_line LIKE '%private%';"),
              "0\n");

    RunResult verify = Kavel({"activity", "verify"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_TRUE(verify.out.starts_with("Activity chain OK.\nVerified range : ")) << verify.out;
    // Four entries: save, note, space create and the list run above. This verify run becomes the
    // fifth, which is the count the second verify reports.
    EXPECT_NE(verify.out.find("Verified entries: 4\nPruned prefix  : no\n"), std::string::npos) << verify.out;

    const std::string edited = Sql("SELECT id FROM activity_entries WHERE command_line LIKE 'note%';");
    // An id is 36 characters long; the cut drops the line break from sqlite3.
    const std::string id = edited.substr(0, 36);
    // Changes the command line but leaves entry_hash as it was. The following row's link to that
    // hash still holds, so exactly one issue is reported.
    Sql("UPDATE activity_entries SET command_line = 'note @0 show' WHERE id = '" + id + "';");
    verify = Kavel({"activity", "verify"});
    EXPECT_EQ(verify.exitCode, 6) << verify.err;
    const auto out = Lines(verify.out);
    ASSERT_EQ(out.size(), 6u) << verify.out;
    EXPECT_EQ(out[0], "Activity chain FAILED.");
    EXPECT_EQ(out[2], "Verified entries: 5");
    EXPECT_EQ(out[4], "Issue count    : 1");
    // The short id is the first 12 digits of the id: 8 before the first hyphen and 4 after it,
    // with the hyphen at position 8 skipped.
    std::string shortId = id.substr(0, 8) + id.substr(9, 4);
    EXPECT_TRUE(out[5].starts_with("- entry_hash mismatch at " + shortId + ": expected=")) << out[5];
    const std::string stored = Sql("SELECT entry_hash FROM activity_entries WHERE id = '" + id + "';");
    // "actual" is the hash stored in the row; "expected" is the one worked out again from the
    // edited content.
    EXPECT_TRUE(out[5].ends_with(", actual=" + stored.substr(0, 64))) << out[5];

    // show by index and by short id print the same entry.
    const RunResult byIndex = Kavel({"activity", "show", "@0"});
    ASSERT_EQ(byIndex.exitCode, 0) << byIndex.err;
    // @0 is the second verify run, the newest entry at this point, as the show run has not been
    // recorded yet.
    EXPECT_NE(byIndex.out.find("  command line   : activity verify\n"), std::string::npos) << byIndex.out;
    // The short id leads to the edited note entry. Indexes move with each recorded run, but an id
    // stays with its row.
    const RunResult byShortId = Kavel({"activity", "show", shortId});
    ASSERT_EQ(byShortId.exitCode, 0) << byShortId.err;
    EXPECT_NE(byShortId.out.find("  id             : " + id + "\n"), std::string::npos) << byShortId.out;
}

TEST_F(ActivityCommandTest, ClearNeedsForceAndLeavesItsOwnEntry) {
    WriteSettings("{\"enabled\": true}");
    Kavel({"version"});
    Kavel({"version"});
    const RunResult cleared = Kavel({"activity", "clear", "--force"});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.err;
    const auto lines = Lines(cleared.out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Activity clear complete.");
    // The two are the version runs; the clear run is not in the table yet when it deletes.
    EXPECT_EQ(lines[1], "Deleted entries      : 2");
    EXPECT_EQ(lines[4], "Note: this clear command is recorded after command completion, so one new entry will remain.");
    EXPECT_EQ(Rows(), 1);
    // The entry that remains starts a new chain, so its link to a predecessor is 64 zeros and the
    // verify below accepts it as the first.
    EXPECT_EQ(Sql("SELECT prev_hash FROM activity_entries;"), std::string(64, '0') + "\n");
    EXPECT_EQ(Kavel({"activity", "verify"}).exitCode, 0);
}

TEST_F(ActivityCommandTest, UsageErrorsAndMissingEntries) {
    const std::string help = Kavel({"activity", "--help"}).out;
    // find gives npos when the text is absent, and substr would throw on that. The min turns it
    // into an empty string, so the assertion below fails and prints the help text.
    const std::string usage = help.substr(std::min(help.size(), help.find("Usage:\n    kavel activity status\n")));
    ASSERT_TRUE(usage.starts_with("Usage:")) << help;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;  // the first line of standard error
        bool usageOnOut;
    };
    // Nothing is recorded in this test, so well-formed selectors such as @3 and abcd1234 find no
    // entry and give 4, while a malformed one like abc is a usage error and gives 2. Options are
    // matched exactly, which is why --FORCE does not count as --force.
    const Case cases[] = {
        {{"clear"}, 2, "Error: activity clear requires --force.", false},
        {{"clear", "--FORCE"}, 2, "Error: activity clear requires --force.", false},
        {{"clear", "--force", "now"}, 2, "Error: activity clear requires --force.", false},
        {{"foo"}, 2, "unknown subcommand: foo", true},
        {{"--json"}, 2, "unknown option: --json", true},
        {{"verify", "--all"}, 2, "unknown option: --all", true},
        {{"list", "--limit", "0"}, 2, "Error: --limit must be an integer >= 1.", false},
        {{"list", "--skip", "-1"}, 2, "Error: --skip must be an integer >= 0.", false},
        {{"list", "--skip"}, 2, "Error: --skip requires a value.", false},
        {{"list", "--since"}, 2, "Error: --since requires a date value.", false},
        {{"list", "--until", "2026-13-01"}, 2, "Error: invalid date for --until: 2026-13-01", false},
        {{"list", "--since", "yesterday"}, 2, "Error: invalid date/time for --since: yesterday", false},
        {{"list", "--verbose"}, 2, "unknown option: --verbose", false},
        {{"show"}, 2, "Error: activity show requires exactly one selector.", false},
        {{"show", "abc"}, 2, "Error: invalid activity selector: abc", false},
        {{"show", "@3"}, 4, "Error: activity selector out of range: @3", false},
        {{"show", "abcd1234"}, 4, "Error: no activity entry matches: abcd1234", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"activity"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = Kavel(args);
        const std::string label = args.size() > 1 ? args[1] + " " + (args.size() > 2 ? args[2] : "") : "";
        EXPECT_EQ(result.exitCode, c.exitCode) << label << "\n" << result.err;
        EXPECT_EQ(Lines(result.err).empty() ? "" : Lines(result.err)[0], c.err) << label;
        // Where usage is printed, it is the help's own usage section under the heading "Use:"; in
        // the other cases standard output must stay empty.
        EXPECT_EQ(result.out, c.usageOnOut ? "Use:\n" + usage : "") << label;
    }
    // The word is matched ignoring case and surrounding white space.
    EXPECT_EQ(Kavel({"activity", " LIST "}).exitCode, 0);

    // A folder where init was never run.
    TempDir plain;
    const RunResult outside = RunKavel({"activity", "status"}, {.cwd = plain.Path()});
    EXPECT_EQ(outside.exitCode, 4);
    EXPECT_EQ(outside.err, "Error: This directory is not a Kavel workspace.\n       Please run 'kavel init' first.\n");
}

// Date-only bounds are local days: --since is local midnight, --until the midnight after that day.
TEST_F(ActivityCommandTest, ListPagesAndFiltersByLocalDays) {
    // Recording is off, so this run adds no row and the list holds just the four inserted below.
    ASSERT_EQ(Kavel({"activity", "status"}).exitCode, 0);
    // Local time is UTC+2 here; the rows start at local 28th 23:59:59, 29th 00:00, 29th 23:59:59, 30th 00:00.
    Sql("INSERT INTO activity_entries VALUES "
        "('00000000-0000-7000-8000-000000000001', 639182807990000000, 639182807990000000, 0, 'a', 'success', 0, NULL, '', ''),"
        "('00000000-0000-7000-8000-000000000002', 639182808000000000, 639182808000000000, 0, 'b', 'failed', 4, NULL, '', ''),"
        "('00000000-0000-7000-8000-000000000003', 639183671990000000, 639183671990000000, 0, "
        "'a command line longer than twenty-eight characters', 'canceled', 130, NULL, '', ''),"
        "('00000000-0000-7000-8000-000000000004', 639183672000000000, 639183672000000000, 0, 'd', 'success', 0, NULL, '', '');");
    // POSIX zone strings count westward, so UTC-02 means two hours ahead of UTC.
    const RunOptions options{.cwd = m_dir.Path(), .env = {{"TZ", "UTC-02"}}};
    // Ticks are 100 ns, so rows a and b lie 10,000,000 ticks or one second apart, on either side
    // of local midnight. The same day as both bounds covers its full 24 hours: b at its start is
    // in, d at the next midnight is out.
    RunResult result = RunKavel({"activity", "list", "--since", "2026-06-29", "--until", "2026-06-29"}, options);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The command column is cut or padded to 28 characters. The seeded ids differ only in their
    // last group, so the short ids are all zeros.
    EXPECT_EQ(result.out,
              "@0    2026-06-29 23:59:59.000  canceled exit=130 a command line longer than t 000000000000\n"
              "@1    2026-06-29 00:00:00.000  failed   exit=4   b                            000000000000\n");
    // The upper bound is exclusive: midnight itself leaves out b, so only a remains and --skip 1
    // passes over it. Skipping applies after the date filter.
    result = RunKavel({"activity", "list", "--skip", "1", "--limit", "2", "--until", "2026-06-29T00:00:00+02:00"}, options);
    EXPECT_EQ(result.out, "");
    // The same instant written in UTC; without the skip, a is printed.
    result = RunKavel({"activity", "list", "--limit", "1", "--until", "2026-06-28T22:00:00Z"}, options);
    EXPECT_EQ(result.out, "@0    2026-06-28 23:59:59.000  success  exit=0   a                            000000000000\n");
    // Unfiltered, the order is d, c, b, a, so skipping one gives c. The printed index starts at @0
    // after the skip.
    result = RunKavel({"activity", "list", "--skip", "1", "--limit", "1"}, options);
    EXPECT_TRUE(result.out.starts_with("@0    2026-06-29 23:59:59.000")) << result.out;
}

TEST(ActivityCommandFormatTest, TimesAndDateOptions) {
    using cli::ActivityCommand;
    // The last 1,234,567 ticks are 0.1234567 seconds; the output cuts this to .123.
    EXPECT_EQ(ActivityCommand::FormatUtcTicks(639182807991234567LL), "2026-06-28T21:59:59.123Z");
    // Zero stands for no time and prints as a dash, and a range that starts at zero does the same.
    EXPECT_EQ(ActivityCommand::FormatUtcTicks(0), "-");
    EXPECT_EQ(ActivityCommand::FormatVerifyRange(0, 639182807990000000LL), "-");
    struct Case {
        std::string value;
        std::optional<std::int64_t> ticks;
    };
    // Each value names its zone, so the results do not depend on the machine's local time. For
    // example, 21:29:59-00:30 is 21:59:59 UTC, and 23:59:59.5+02:00 is half a second later,
    // 5,000,000 ticks more. An offset hour of one digit, 30 February, hour 24 and trailing text
    // are refused.
    const Case cases[] = {
        {"2026-06-28T21:59:59Z", 639182807990000000LL},
        {" 2026-06-28 23:59:59.5+02:00 ", 639182807995000000LL},
        {"2026-06-29T01:29:59-0:30", std::nullopt},
        {"2026-06-28T21:29:59-00:30", 639182807990000000LL},
        {"2026/6/28 21:59:59Z", 639182807990000000LL},
        {"06/28/2026 21:59:59Z", 639182807990000000LL},
        {"2026-02-30T00:00Z", std::nullopt},
        {"2026-06-28T24:00Z", std::nullopt},
        {"2026-06-28T21:59:59Zjunk", std::nullopt},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        const auto ticks = ActivityCommand::TryReadDate("--since", c.value, err);
        EXPECT_EQ(ticks, c.ticks) << c.value;
        // A message is written exactly when no value is returned.
        EXPECT_EQ(err.str().empty(), c.ticks.has_value()) << c.value << ": " << err.str();
    }
}

TEST_F(ActivityCommandTest, SettingsShowsDefaultsForABrokenFileWithoutRewritingIt) {
    // The JSON breaks off in the middle of a value, so it cannot be parsed and the defaults apply:
    // recording off, 256 characters.
    WriteSettings("{\"enabled\": tr");
    const RunResult result = Kavel({"activity", "settings"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("  enabled              : no\n  maxCommandLineChars  : 256\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(ReadFile(m_dir / ".kavel/activity/settings.json"), "{\"enabled\": tr");
}

// Deleting rows never shrinks the file and the write-ahead log grows until a checkpoint, so the size
// limit must be measured on the pages in use: a full log then loses about one row per append and
// never collapses.
// Runs that overlap end, and are appended, in another order than they started: the chain still
// verifies, until a row is edited.
TEST_F(ActivityCommandTest, OverlappingRunsKeepAVerifiableChain) {
    WriteSettings("{\"enabled\": true}");
    // The final wait holds the shell until all 30 background runs have ended, so the count below
    // sees every append.
    const RunResult burst =
        RunShell("for i in $(seq 30); do " + Quote(KavelBinary()) + " version >/dev/null & done; wait", m_dir.Path());
    ASSERT_EQ(burst.exitCode, 0) << burst.err;
    // A bare wait returns 0 whatever the runs' own exit codes were, so this count is what shows
    // that no entry was lost to a concurrent append.
    ASSERT_EQ(Rows(), 30);
    RunResult verify = Kavel({"activity", "verify"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out;
    EXPECT_TRUE(verify.out.starts_with("Activity chain OK.\n")) << verify.out;

    // The error message is covered by the entry's hash just as the command line is, so editing it
    // breaks the chain as well.
    Sql("UPDATE activity_entries SET error_message = 'edited' WHERE rowid = 7;");
    verify = Kavel({"activity", "verify"});
    EXPECT_EQ(verify.exitCode, 6);
    EXPECT_TRUE(verify.out.starts_with("Activity chain FAILED.\n")) << verify.out;
}

TEST_F(ActivityCommandTest, SizeRetentionKeepsAboutWhatTheLimitHolds) {
    // 240 old rows of 4 KiB command lines, appended first: more than 1 MiB in use.
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 240) "
        "INSERT INTO activity_entries SELECT printf('00000000-0000-7000-8000-%012d', i), 630000000000000000 + i, "
        "630000000000000000 + i, 0, replace(hex(zeroblob(2048)), '0', 'x'), 'success', 0, NULL, "
        "printf('%064d', i), printf('%064d', i) FROM n;");
    // The limit is 1 MiB. The seeded command lines alone take 240 * 4096 = 983,040 bytes, and the
    // rest of the rows and the pages bring them over it. The seeded rows are decades old, yet with
    // retentionDays at 0 age removes none of them, so only size does.
    WriteSettings(
        "{\"enabled\": true, \"maxDatabaseBytes\": 1048576, \"maxCommandLineChars\": 4096, \"retentionDays\": 0}");
    ASSERT_EQ(Kavel({"activity", "status"}).exitCode, 0);
    // With the command word and the number this stays below the 4096 characters allowed.
    const std::string longArgument(4000, 'a');
    std::int64_t fewest = Rows();
    for (int i = 0; i < 12; ++i) {
        Kavel({"history", longArgument + std::to_string(i)});
        // The minimum is taken after each run, because a collapse in the middle could be partly
        // filled up again by the end.
        fewest = std::min(fewest, Rows());
    }
    EXPECT_GT(fewest, 180);
    // Without any deletion there would be 240 + 13 = 253 rows, so staying below 240 shows that the
    // limit is applied.
    EXPECT_LT(Rows(), 240);
    // The seeded rows end at tick 630000000000000240, so the bound selects just the recorded runs:
    // 12 history runs and one status. All are still there, so deletion took the old rows.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM activity_entries WHERE started_utc_ticks > 630000000000001000;"), "13\n");  // with the status run
}

TEST_F(ActivityCommandTest, DatabaseOfAnotherSchemaVersionIsRefusedAndLeftAsItIs) {
    const std::string path = m_dir / ".kavel/activity/activity.db";
    RemoveTree(path);
    // The side files go with the database, as SQLite could otherwise take an old write-ahead log
    // for part of the new file.
    RemoveTree(path + "-wal");
    RemoveTree(path + "-shm");
    // sqlite3 creates the file anew, with a schema version of 2 and a table the log does not use.
    Sql("CREATE TABLE later(x); PRAGMA user_version=2;");
    const std::string before = ReadFile(path);
    WriteSettings("{\"enabled\": true}");
    // With recording enabled even an ordinary run comes upon this database, and it must leave the
    // bytes as they are too.
    Kavel({"version"});
    const RunResult status = Kavel({"activity", "status"});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_EQ(status.err, "Error: Activity DB schema version is not supported: " + path + "\n");
    EXPECT_EQ(ReadFile(path), before);
    // The version has to be checked before any switch to write-ahead logging, which could leave
    // this file behind.
    EXPECT_FALSE(Exists(path + "-wal"));
}

TEST_F(ActivityCommandTest, LinkedActivityFolderIsRefusedAndItsTargetUntouched) {
    TempDir outside;
    // The link's target enables recording, so a run that followed the link would create
    // activity.db there.
    WriteFile(outside / "settings.json", "{\"enabled\": true}");
    RemoveTree(m_dir / ".kavel/activity");
    posix::CreateSymlink(outside.Path(), m_dir / ".kavel/activity");
    Kavel({"version"});
    const RunResult status = Kavel({"activity", "status"});
    // A linked folder counts as a safety refusal, hence 5 and not the 1 of an unsupported
    // database.
    EXPECT_EQ(status.exitCode, 5);
    EXPECT_EQ(status.err, "Error: The path '" + m_dir.Path() +
                              "/.kavel/activity' is a symbolic link or not the expected kind of entry; it is blocked "
                              "for safety.\n");
    EXPECT_FALSE(Exists(outside / "activity.db"));
    EXPECT_EQ(ReadFile(outside / "settings.json"), "{\"enabled\": true}");
}

} // namespace
} // namespace kavel::test
