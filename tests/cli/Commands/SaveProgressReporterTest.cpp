/*
 * Drives a progress reporter with hand-made counts and compares every byte it writes to a string
 * stream. The clock is a callback, so a test moves time by assigning a variable instead of
 * sleeping. Reports go in first, and a flush then closes the output with the completed line. One
 * flag decides whether paths appear, another whether lines are rewritten in place or appended. The
 * last test calls the static formatting helpers directly.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/Commands/SaveProgressReporter.h"

namespace kavel::cli {
namespace {

SaveProgress Value(std::int64_t done, std::int64_t found, std::int64_t pb, std::int64_t tb,
                   std::optional<std::string> path = std::nullopt, bool final = false) {
    // The fields are filled by position, so two swapped counts would still compile. The third and
    // fourth come out as the byte pair: 10 and 30 render as 10.0/30.0 B.
    return SaveProgress{done, found, pb, tb, std::move(path), final};
}

TEST(SaveProgressReporterTest, ThrottlesAndRendersAtOnceWhenTopFolderChanges) {
    std::ostringstream err;
    std::int64_t now = 0;
    SaveProgressReporter reporter("Saving (scoped).", true, err, false, [&] { return now; });
    reporter.Report(Value(0, 0, 0, 0));  // all zero: nothing shown
    reporter.Report(Value(1, 3, 10, 30, "src/a.c"));
    now = 50;
    reporter.Report(Value(2, 3, 20, 30, "src/b.c"));    // throttled
    // Same counts and same time as the throttled report, so only the step from src to docs can let
    // this line through.
    reporter.Report(Value(2, 3, 20, 30, "docs/b.md"));  // new top folder: at once
    now = 260;
    reporter.Report(Value(3, 3, 30, 30, "docs/c.md"));  // interval passed
    EXPECT_EQ(err.str(),
              "Saving (scoped). scanning.  done 1  found 3  10.0/30.0 B  src/a.c\n"
              "Saving (scoped). scanning.  done 2  found 3  20.0/30.0 B  docs/b.md\n"
              "Saving (scoped). scanning.  done 3  found 3  30.0/30.0 B  docs/c.md\n");
}

TEST(SaveProgressReporterTest, FullSaveNeverShowsPathAndRedirectedFinalIsNotRepeated) {
    std::ostringstream err;
    SaveProgressReporter reporter("Saving (CAS).", false, err, false, [] { return 0; });
    reporter.Report(Value(2, 2, 2048, 2048, "a/b.txt", true));
    // The path differs from the report before, but it is never part of the text here, so both
    // render the same line and the second is dropped.
    reporter.Report(Value(2, 2, 2048, 2048, std::nullopt, true));  // same final line
    reporter.FlushCompletedLine();                                 // identical: nothing
    reporter.Report(Value(3, 3, 4096, 4096, std::nullopt, true));  // larger total: again
    EXPECT_EQ(err.str(),
              "Saving (CAS). completed.  done 2  found 2  2.0/2.0 KiB\n"
              "Saving (CAS). completed.  done 3  found 3  4.0/4.0 KiB\n");
}

TEST(SaveProgressReporterTest, TerminalRewritesInPlaceAndFlushEndsTheLine) {
    std::ostringstream err;
    std::int64_t now = 0;
    SaveProgressReporter reporter("Saving (CAS).", false, err, true, [&] { return now; });
    reporter.Report(Value(10, 20, 1536, 0));
    now = 300;
    reporter.Report(Value(11, 20, 0, 0));
    reporter.FlushCompletedLine();
    const std::string first = "Saving (CAS). scanning.  done 10  found 20  1.5/1.5 KiB";
    const std::string second = "Saving (CAS). scanning.  done 11  found 20";
    // The second line lacks the 13 characters of the byte part, so 13 spaces wipe what the first
    // left on screen. The completed line gets no padding: it is one character longer than the
    // visible text before it, and the earlier spaces do not count.
    EXPECT_EQ(err.str(), "\r" + first + "\r" + second + std::string(first.size() - second.size(), ' ') +
                             "\rSaving (CAS). completed.  done 11  found 20\n");
}

TEST(SaveProgressReporterTest, EmptySaveOnTerminalStillWritesCompletedLine) {
    std::ostringstream err;
    SaveProgressReporter reporter("Saving (CAS).", false, err, true, [] { return 0; });
    reporter.Report(Value(0, 0, 0, 0));
    // The all-zero report printed nothing by itself, yet the flush still ends the run with a line.
    reporter.FlushCompletedLine();
    EXPECT_EQ(err.str(), "\rSaving (CAS). completed.  done 0  found 0\n");
}

TEST(SaveProgressReporterTest, FormatsPathsAndBytes) {
    const std::string longPath(100, 'x');
    // A long path keeps its end: 3 dots plus the last 69 characters make 72.
    EXPECT_EQ(SaveProgressReporter::FormatLine("L", 1, 2, 0, 0, longPath, false),
              "L scanning.  done 1  found 2  ..." + std::string(69, 'x'));
    // A path with a control character shows quoted, on the one line; a long one is cut before.
    EXPECT_EQ(SaveProgressReporter::FormatLine("L", 1, 2, 0, 0, std::string("a\nb"), false),
              "L scanning.  done 1  found 2  \"a\\nb\"");
    // The escape sequence sits at the front and is cut away first, so nothing is left that needs
    // quotes.
    EXPECT_EQ(SaveProgressReporter::FormatLine("L", 1, 2, 0, 0, "\x1B[31m" + longPath, false),
              "L scanning.  done 1  found 2  ..." + std::string(69, 'x'));
    // The 69 characters kept are 64 x and the 5 of the escape sequence. Quoting comes after the
    // cut, so the result may exceed 72.
    EXPECT_EQ(SaveProgressReporter::FormatLine("L", 1, 2, 0, 0, longPath + "\x1B[31m", false),
              "L scanning.  done 1  found 2  ...\"" + std::string(64, 'x') + "\\033[31m\"");
    EXPECT_EQ(SaveProgressReporter::FormatBytesPart(0, 0), "");
    // A total below the done bytes is raised to them, so the pair never reads 1.5/0.0.
    EXPECT_EQ(SaveProgressReporter::FormatBytesPart(1536, 0), "1.5/1.5 KiB");
    // The larger value picks the unit for both sides, and 512 bytes round to 0.0 GiB.
    EXPECT_EQ(SaveProgressReporter::FormatBytesPart(512, 3LL << 30), "0.0/3.0 GiB");
    EXPECT_EQ(SaveProgressReporter::FormatBytesPart(5, 1000), "5.0/1000.0 B");
    EXPECT_EQ(SaveProgressReporter::GetTopSegment(std::string("./src\\a.c")), "src");
    EXPECT_EQ(SaveProgressReporter::GetTopSegment(std::string("/abs")), "/abs");
    EXPECT_EQ(SaveProgressReporter::GetTopSegment(std::string("  ")), std::nullopt);
}

} // namespace
} // namespace kavel::cli
