/*
 * Checks the crash reports written to a folder: the time texts, the file name and header, and the
 * clean-up of older reports. WriteCrashReport takes the current time as an argument in ticks, uses
 * it for the name and the header, and returns the path of the new file. The same call also removes
 * old reports, so the retention test prepares a folder of aged files and then writes one more.
 */
#include "cli/CrashReporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "cli/Program.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel::cli {
namespace {

using test::TempDir;

// A tick is 100 nanoseconds, so a day has 86,400 times 10,000,000 of them.
constexpr std::int64_t kTicksPerDay = 864'000'000'000;

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : posix::ListDirectory(folder)) names.push_back(entry.name);
    // Sorted so that the result does not depend on the order in which the folder is listed.
    std::sort(names.begin(), names.end());
    return names;
}

// The long form keeps all seven digits of the fraction, while the stamp cuts it to milliseconds:
// .1234567 becomes 123. The second moment is the last second of a leap day, where a rounding or
// calendar slip would move the date.
TEST(CrashReporterTest, TimeTexts) {
    EXPECT_EQ(CrashReporter::FormatRoundTripUtc(639079533021234567), "2026-03-01T09:15:02.1234567Z");
    EXPECT_EQ(CrashReporter::FormatCrashStamp(639079533021234567), "20260301-091502-123");
    EXPECT_EQ(CrashReporter::FormatRoundTripUtc(638448479999990000), "2024-02-29T23:59:59.9990000Z");
    EXPECT_EQ(CrashReporter::FormatCrashStamp(638448479999990000), "20240229-235959-999");
}

TEST(CrashReporterTest, CrashReportNameAndHeader) {
    TempDir dir;
    const std::string folder = dir / "crash";
    const std::int64_t now = 639079533021234567;
    const std::string path =
        CrashReporter::WriteCrashReport(folder, "main.catch", std::make_exception_ptr(IoError("disk on fire")), now);

    // Drops the folder and the slash after it.
    const std::string name = path.substr(folder.size() + 1);
    // The 32 hex digits vary, so they are matched by pattern while the time part is fixed by now.
    EXPECT_TRUE(std::regex_match(name, std::regex("crash-cli-20260301-091502-123-[0-9a-f]{32}\\.txt"))) << name;
    const std::string content = test::ReadFile(path);
    const std::string expectedStart = "Kavel Crash (" + Program::GetCliVersion() +
                                      ")\r\n"
                                      "UTC: 2026-03-01T09:15:02.1234567Z\r\n"
                                      "Origin: main.catch\r\n"
                                      "OS: ";
    // The comparison stops at "OS: " because what follows depends on the machine.
    EXPECT_EQ(content.substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(content.find("\r\nProcess: x64\r\n\r\n"), std::string::npos);
    EXPECT_NE(content.find("IoError: disk on fire\r\n"), std::string::npos);
    // The file must not begin with a UTF-8 byte order mark.
    EXPECT_EQ(content.substr(0, 3).find("\xEF\xBB\xBF"), std::string::npos);
    EXPECT_EQ(content.find("\n\n"), std::string::npos);  // every line break is CR LF
}

TEST(CrashReporterTest, CrashRetentionKeepsNewestFiftyAndLeavesOtherPrograms) {
    TempDir dir;
    const std::string folder = dir / "crash";
    posix::MakeDirectories(folder);
    const std::int64_t now = posix::UtcNowTicks();
    // 55 recent reports, one 40 days old, and reports of the desktop program (one of them old).
    for (int i = 0; i < 55; ++i) {
        const std::string path = folder + "/crash-cli-recent-" + std::to_string(100 + i) + ".txt";
        test::WriteFile(path, "x");
        // 60 times 10,000,000 ticks is one minute, so recent-100 is 1 minute old and recent-154 is
        // 55 minutes old: a higher number means an older file.
        posix::SetLastWriteTicks(path, now - (i + 1) * 60 * 10'000'000LL);  // i+1 minutes old
    }
    test::WriteFile(folder + "/crash-cli-old.txt", "x");
    posix::SetLastWriteTicks(folder + "/crash-cli-old.txt", now - 40 * kTicksPerDay);
    test::WriteFile(folder + "/crash-gui-old.txt", "x");
    posix::SetLastWriteTicks(folder + "/crash-gui-old.txt", now - 40 * kTicksPerDay);
    // This file and the notes keep the time of their creation. They differ from the reports being
    // counted by prefix and by extension, so each tests one half of the name filter.
    test::WriteFile(folder + "/crash-gui-new.txt", "x");
    test::WriteFile(folder + "/crash-cli-notes.md", "x");

    const std::string written =
        CrashReporter::WriteCrashReport(folder, "main.catch", std::make_exception_ptr(InvalidOperationError("x")), now);

    const auto names = Names(folder);
    std::vector<std::string> cli;
    for (const auto& name : names) {
        if (name.starts_with("crash-cli-") && name.ends_with(".txt")) cli.push_back(name);
    }
    // 56 matching files and the new one make 57, cut to 50. The new report takes one of the
    // places, which leaves 49 for the recent ones.
    EXPECT_EQ(cli.size(), 50u);
    auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    EXPECT_TRUE(has(written.substr(folder.size() + 1)));
    EXPECT_FALSE(has("crash-cli-old.txt"));
    // The 49 youngest of the 55 stay: recent-100 .. recent-148.
    EXPECT_TRUE(has("crash-cli-recent-148.txt"));
    // At 50 minutes it would be the fiftieth without the new report, so it is the first one to be
    // pushed out.
    EXPECT_FALSE(has("crash-cli-recent-149.txt"));
    // Just as old as the removed crash-cli-old.txt, so its survival shows that the name protects
    // it and not its age.
    EXPECT_TRUE(has("crash-gui-old.txt"));
    EXPECT_TRUE(has("crash-gui-new.txt"));
    EXPECT_TRUE(has("crash-cli-notes.md"));
}

} // namespace
} // namespace kavel::cli
