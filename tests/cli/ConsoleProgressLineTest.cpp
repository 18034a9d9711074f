/*
 * Checks how a single progress line is drawn to a stream. On a terminal each text overwrites the
 * one before it and is cut to the console width; on redirected output each text becomes a line of
 * its own. In both modes nothing more is written after Stop(), and FinishLine() adds a line break
 * only when a terminal line is open.
 */
#include "cli/ConsoleProgressLine.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kavel::cli {
namespace {

// Stands in for the console query; an empty optional means that the width is unknown.
ConsoleProgressLine::WidthProvider Width(std::optional<int> width) {
    return [width] { return width; };
}

TEST(ConsoleProgressLineTest, TrimsToTheWidthMinusOneColumn) {
    std::ostringstream err;
    struct Case {
        std::optional<int> width;
        std::size_t length;
        std::string expected;
    };
    const std::string s79(79, 'a');
    const std::string s80(80, 'a');
    // One column stays free, so width 80 leaves 79: a text of 80 becomes 76 characters plus "...".
    // The dots are the shortest result, even at width 1. An unknown or zero width means no
    // trimming, and so does a provider that throws.
    const std::vector<Case> cases = {
        {80, 79, s79},
        {80, 80, std::string(76, 'a') + "..."},
        {4, 10, "..."},
        {1, 10, "..."},
        {std::nullopt, 80, s80},
        {0, 80, s80},
    };
    for (const auto& c : cases) {
        ConsoleProgressLine line(err, true, Width(c.width));
        EXPECT_EQ(line.TrimToConsoleWidth(std::string(c.length, 'a')), c.expected);
    }
    ConsoleProgressLine throwing(err, true, []() -> std::optional<int> { throw std::runtime_error("no console"); });
    EXPECT_EQ(throwing.TrimToConsoleWidth(s80), s80);
}

TEST(ConsoleProgressLineTest, TerminalOverwritesInPlaceAndBlanksLeftovers) {
    std::ostringstream err;
    ConsoleProgressLine line(err, true, Width(120));
    line.Overwrite(std::string(60, 'x'));
    line.Overwrite(std::string(40, 'y'));
    // Going from 60 to 40 characters needed 20 blanks to clear the rest; going from 40 to 50 needs
    // none.
    line.Overwrite(std::string(50, 'z'));
    line.FinishLine();
    line.FinishLine();
    line.Stop();
    line.Overwrite("after stop");
    line.FinishLine();
    EXPECT_EQ(err.str(), "\r" + std::string(60, 'x') + "\r" + std::string(40, 'y') + std::string(20, ' ') + "\r" +
                             std::string(50, 'z') + "\n");
}

TEST(ConsoleProgressLineTest, RedirectedWritesWholeLinesAndNoCarriageReturn) {
    std::ostringstream err;
    // Width 10 is shorter than both texts, yet they come out whole, since trimming is for
    // terminals.
    ConsoleProgressLine line(err, false, Width(10));
    line.Overwrite("diff-text: resolving");
    line.Overwrite("diff-text: done");
    line.FinishLine();
    line.Stop();
    line.Overwrite("ignored");
    EXPECT_EQ(err.str(), "diff-text: resolving\ndiff-text: done\n");
}

TEST(ConsoleProgressLineTest, FinishWithoutProgressWritesNothing) {
    std::ostringstream err;
    ConsoleProgressLine line(err, true, Width(80));
    line.FinishLine();
    EXPECT_EQ(err.str(), "");
}

} // namespace
} // namespace kavel::cli
