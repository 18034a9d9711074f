/*
 * Checks how a selector text is read as an index, a plain id text or an error message. One table
 * drives the test: a row gives a text, the rule of one command and the expected form, index and
 * text, and the loop parses the text under that rule and compares the three fields. The same text
 * can turn out differently under two rules, so a row only has a meaning together with its rule.
 */
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"

#include <gtest/gtest.h>

namespace kavel {
namespace {

using Kind = ParsedSnapshotSelector::Kind;
using S = SnapshotSelectorSyntax;

// The one reading of "@N" under each command's rule: what is trimmed, what "@" alone and a bad
// number become, and the text the command then looks up or shows.
TEST(SnapshotSelectorSyntaxTest, EachRuleReadsTheSameTextsItsOwnWay) {
    struct Case {
        const char* selector;
        // A reference, so the rule is not copied and has to outlive the table.
        const SnapshotSelectorRule& rule;
        Kind form;
        std::int32_t index;
        std::string text;  // the id text, or the message
    };
    // Index is 0 in rows that yield no index, so 0 alone does not mean "@0"; the form decides.
    // 2147483647 is the largest std::int32_t, and the number after it is expected to be Invalid
    // instead of wrapping around.
    const Case cases[] = {
        {"@0", S::kExtract, Kind::Index, 0, "@0"},
        {"@ 1", S::kExtract, Kind::Index, 1, "@ 1"},
        {"@+2", S::kExtract, Kind::Index, 2, "@+2"},
        {"@2147483647", S::kExtract, Kind::Index, 2147483647, "@2147483647"},
        {"@2147483648", S::kExtract, Kind::Invalid, 0, "Invalid selector. Use @N where N is >= 0."},
        {" @1", S::kExtract, Kind::IdText, 0, " @1"},
        {"@", S::kExtract, Kind::IdText, 0, "@"},
        {"@-1", S::kExtract, Kind::Invalid, 0, "Invalid selector. Use @N where N is >= 0."},
        {"@", S::kFuse, Kind::Invalid, 0, "Invalid snapshot selector. Expected @<n>."},
        {"@x", S::kFuse, Kind::Invalid, 0, "Invalid snapshot selector. Expected @<non-negative int>."},
        {" ", S::kVerify, Kind::IdText, 0, " "},
        {"@1x", S::kVerify, Kind::Invalid, 0,
         "Invalid snapshot selector '@1x'. Use '@0' for latest, '@1' for previous, etc."},
        {"@-1", S::kVerify, Kind::Invalid, 0, "Invalid snapshot selector '@-1'. '@N' must be >= 0."},
        {" @1 ", S::kValidate, Kind::Index, 1, " @1 "},
        {"@x", S::kValidate, Kind::IdText, 0, "@x"},
        {"@", S::kValidate, Kind::IdText, 0, "@"},
        {" @1", S::kDiff, Kind::Index, 1, " @1"},
        {" @-1", S::kDiff, Kind::Invalid, 0,
         "Invalid snapshot selector ' @-1'. Use '@0' for latest, '@1' for previous, etc."},
        {" @", S::kScopedSave, Kind::IdText, 0, " @"},
        {" @x", S::kScopedSave, Kind::Invalid, 0, "Invalid base selector ' @x'. Expected @N where N >= 0."},
        {" ' @1 ' ", S::kRepair, Kind::Index, 1, "@1"},
        {"'abc'", S::kRepair, Kind::IdText, 0, "abc"},
        {"\"@x\"", S::kInSpace, Kind::Invalid, 0, "Invalid snapshot selector '@x'. Expected @N (N >= 0)."},
        {"''", S::kInSpace, Kind::IdText, 0, ""},
        {"'@1\"", S::kInSpace, Kind::IdText, 0, "'@1\""},
        {"@", S::kOrderedIds, Kind::Invalid, 0, "Snapshot selector '@' is invalid. Use '@N' (e.g. @0, @1)."},
    };
    for (const auto& c : cases) {
        // The brackets make leading and trailing blanks of the failing selector visible.
        SCOPED_TRACE(std::string("[") + c.selector + "]");
        const auto parsed = S::Parse(c.selector, c.rule);
        EXPECT_EQ(parsed.Form, c.form);
        EXPECT_EQ(parsed.Index, c.index);
        EXPECT_EQ(parsed.Text, c.text);
    }
}

} // namespace
} // namespace kavel
