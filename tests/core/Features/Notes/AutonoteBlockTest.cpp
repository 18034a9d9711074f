// The generated note block's text where no end-to-end run reaches it: the sizes of each kind in
// the detail format, kinds without paths left out, the line of a listing the diff cut short, and
// which block a replace replaces.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/Features/Notes/AutonoteBlock.h"

namespace kavel::test {
namespace {

TEST(AutonoteBlockFormatTest, DetailGivesEachKindItsSizesAndSaysWhereTheListingStopped) {
    AutonoteComparison c;
    c.Space = "main";
    c.PrimaryId = "new";
    c.SecondaryId = "old";
    c.Added = 0;
    c.Removed = 2;
    c.Changed = 1;
    c.Unchanged = 1234;
    c.RemovedPaths = {{"gone.txt", 5000, std::nullopt}, {"dir", std::nullopt, std::nullopt}};
    c.ChangedPaths = {{"a b.txt", 1, 1000000}};
    c.Truncated = true;
    c.ListLimit = 100000;
    const std::string expected = std::string(AutonoteBlock::kBeginMarker) +
                                 "\n"
                                 "## AutoNote\n"
                                 "Compared  : old -> new\n"
                                 "Space     : main\n"
                                 "Added     : 0\n"
                                 "Removed   : 2\n"
                                 "Changed   : 1\n"
                                 "Unchanged : 1,234\n"
                                 "\n"
                                 "Removed\n"
                                 "  - gone.txt (5,000 bytes)\n"
                                 "  - dir\n"
                                 "\n"
                                 "Changed\n"
                                 "  * a b.txt (1 -> 1,000,000 bytes)\n"
                                 "\n"
                                 "(paths listed up to the limit of 100,000)\n" +
                                 std::string(AutonoteBlock::kEndMarker) + "\n";
    EXPECT_EQ(AutonoteBlock::Format(c, AutonoteFormat::Detail), expected);

    // The standard format names no sizes.
    const std::string standard = AutonoteBlock::Format(c, AutonoteFormat::Standard);
    EXPECT_NE(standard.find("\n  - gone.txt\n  - dir\n"), std::string::npos) << standard;
    EXPECT_NE(standard.find("\n  * a b.txt\n"), std::string::npos) << standard;
}

TEST(AutonoteBlockTest, ReplaceTakesTheLastWholeBlock) {
    const std::string b(AutonoteBlock::kBeginMarker);
    const std::string e(AutonoteBlock::kEndMarker);
    const std::string block = b + "\nNEW\n" + e + "\n";
    struct Case {
        std::optional<std::string> existing;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, block},
        {"text", "text\n" + block},
        {"a\n" + b + "\n1\n" + e + "\nmid\n" + b + "\n2\n" + e + "\ntail\n", "a\n" + b + "\n1\n" + e + "\nmid\n" + block + "tail\n"},
        {"a\r\n" + b + "\r\n1\r\n" + e + "\r\nz", "a\r\n" + block + "z"},
        // A begin marker without an end, or inside a line, is no block.
        {"x " + b + "\n" + e + "\n", "x " + b + "\n" + e + "\n" + block},
        {b + "\nopen\n", b + "\nopen\n" + block},
        // A marker line is the marker alone.
        {b + " x\n1\n" + e + "\n", b + " x\n1\n" + e + "\n" + block},
        {b + "\n1\n" + e + " x\n", b + "\n1\n" + e + " x\n" + block},
        {b + "\n1\n" + e, block},
        // A begin marker after the last whole block opens none: the whole block is replaced.
        {b + "\n1\n" + e + "\n" + b + "\nopen\n", block + b + "\nopen\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AutonoteBlock::Apply(c.existing, block, AutonoteWriteMode::Replace), c.expected)
            << c.existing.value_or("(none)");
    }
}

} // namespace
} // namespace kavel::test
