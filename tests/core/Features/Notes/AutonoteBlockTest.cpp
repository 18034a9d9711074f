// The generated note block's text where no end-to-end run reaches it: the sizes of each kind in
// the detail format, kinds without paths left out, and the line of a listing the diff cut short.
#include <gtest/gtest.h>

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

} // namespace
} // namespace kavel::test
