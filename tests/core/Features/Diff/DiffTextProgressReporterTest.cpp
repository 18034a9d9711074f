/*
 * Checks that the reporter passes progress values to its sink at a limited rate, lets forced
 * values through at any time, and accepts having no sink.
 */
#include "core/Features/Diff/DiffTextProgressReporter.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavel {
namespace {

TEST(DiffTextProgressReporterTest, ThrottlesOrdinaryValuesAndAlwaysForwardsForcedOnes) {
    std::vector<std::int64_t> seen;
    DiffTextProgressReporter reporter([&](const DiffTextProgress& p) { seen.push_back(p.CurrentBytes); });
    auto value = [](std::int64_t n) {
        DiffTextProgress p;
        p.CurrentBytes = n;
        return p;
    };
    reporter.Report(value(1), false);  // first value always goes out
    reporter.Report(value(2), false);  // within 200 ms: dropped
    reporter.Report(value(3), true);   // forced: forwarded, restarts the window
    reporter.Report(value(4), false);  // dropped
    // The wait of 250 ms is longer than the 200 ms window, which was last restarted by the forced
    // value 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    reporter.Report(value(5), false);  // window passed
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3, 5}));
}

TEST(DiffTextProgressReporterTest, WithoutSinkDoesNothing) {
    // An empty sink must be accepted for forced and ordinary values alike.
    DiffTextProgressReporter reporter({});
    reporter.Report(DiffTextProgress{}, true);
    reporter.Report(DiffTextProgress{}, false);
}

} // namespace
} // namespace kavel
