// Tests of the gc and delete progress lines: amounts, the 200 ms throttle on an injected clock,
// redrawing the finished phase with its final counts, and the delete stage texts.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/Commands/DeleteProgressReporter.h"
#include "cli/Commands/GcProgressReporter.h"

namespace kavel::cli {
namespace {

// Feeds the gc and delete reporters hand-made progress values and compares the exact text they
// write to a string stream. The clock is a function passed in, so changing a local variable
// replaces waiting. Report decides whether a value is drawn, and FinishLine repeats the last line
// at the end.
TEST(GcProgressReporterTest, FormatsBytesProgress) {
    struct Case {
        std::int64_t done, total;
        const char* text;
    };
    // The larger amount picks the unit for both: 3000 of 1000 reads 2.9/1.0 KiB, with the share
    // capped at 100%. Without a total just the done amount appears, a negative one as zero.
    const Case cases[] = {{0, 0, "0.0 B"},
                          {512, 2048, "0.5/2.0 KiB (25.0%)"},
                          {3000, 1000, "2.9/1.0 KiB (100.0%)"},
                          {-5, 0, "0.0 B"},
                          {3LL << 30, 0, "3.0 GiB"}};
    for (const auto& c : cases) EXPECT_EQ(GcProgressReporter::FormatBytesProgress(c.done, c.total), c.text);
}

TEST(GcProgressReporterTest, ThrottlesAndClosesEachPhaseWithItsFinalCounts) {
    std::ostringstream err;
    std::int64_t now = 0;
    GcProgressReporter reporter(err, false, [&] { return now; });
    GcProgress value;
    value.Phase = 2;
    value.CasObjectsScanned = 10;
    reporter.Report(value);       // phase change: drawn at once
    now = 100;
    value.CasObjectsScanned = 20;
    reporter.Report(value);       // throttled
    // The wait counts from the last draw at 0, not from the skipped report at 100, which would
    // leave only 150 ms.
    now = 250;
    value.CasObjectsScanned = 30;
    reporter.Report(value);       // drawn
    value.Phase = 3;
    value.CasObjectsScanned = 40;
    value.GarbageObjects = 2;
    value.GarbageBytes = 2048;
    reporter.Report(value);       // phase 2 once more with these counts, then phase 3
    value.Phase = 6;
    reporter.Report(value);       // nothing
    reporter.FinishLine(true);
    EXPECT_EQ(err.str(),
              "GC... scanning cas...  done 10  garbage 0  0.0 B\n"
              "GC... scanning cas...  done 30  garbage 0  0.0 B\n"
              "GC... scanning cas...  done 40  garbage 2  0.0 B\n"
              "GC... analyzing...  garbage 2  2.0 KiB\n"
              "GC... analyzing...  garbage 2  2.0 KiB\n");
}

TEST(GcProgressReporterTest, TerminalCoversALongerPreviousText) {
    std::ostringstream err;
    GcProgressReporter reporter(err, true, [] { return 0; });
    GcProgress value;
    value.Phase = 3;
    reporter.Report(value);
    value.Phase = 5;
    reporter.Report(value);
    const std::string analyzing = "GC... analyzing...  garbage 0  0.0 B";
    const std::string maintaining = "GC... maintaining cache db...";
    // The clock stands at 0, yet the phase change draws. The old text is closed with a newline, so
    // the shorter one needs no padding.
    EXPECT_EQ(err.str(), "\r" + analyzing + "\r" + analyzing + "\n\r" + maintaining);
}

TEST(DeleteProgressReporterTest, ShowsStartThenStaging) {
    std::ostringstream err;
    std::int64_t now = 0;
    DeleteProgressReporter reporter(err, false, [&] { return now; });
    reporter.Report({0, std::nullopt});
    now = 300;
    reporter.Report({2, "/ws/.kavel/snapshots/main/x"});
    reporter.Report({1, "/ws/.kavel/store/manifests/manifest.db"});  // throttled
    reporter.Report({3, std::nullopt});
    reporter.FinishLine(true);
    // The closing line repeats the stage drawn at 300; the manifest stage held back by the
    // throttle never shows.
    EXPECT_EQ(err.str(),
              "Deleting (start)...\n"
              "Deleting (stage)... staging snapshot to trash\n"
              "Deleting (stage)... staging snapshot to trash\n");
}

} // namespace
} // namespace kavel::cli
