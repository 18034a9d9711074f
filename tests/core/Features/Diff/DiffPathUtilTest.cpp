/*
 * Checks the path rules a comparison builds on: bringing a path into one form, choosing how paths
 * are compared, and selecting a path together with what lies below it. A prefix is normalized
 * first and then joined with a comparer into a filter, so the filter's case rule is that of the
 * comparer.
 */
#include "core/Features/Diff/DiffPathUtil.h"

#include <gtest/gtest.h>

namespace kavel {
namespace {

TEST(DiffPathUtilTest, NormalizePath) {
    struct Case {
        std::string input;
        BackslashRule rule;
        std::string expected;
    };
    const auto sep = BackslashRule::Separator;
    const auto name = BackslashRule::NameCharacter;
    const std::vector<Case> cases = {
        {"", sep, ""},
        {"a/b", sep, "a/b"},
        {"a\\b", sep, "a/b"},
        {"a\\b", name, "a\\b"},             // a Linux file name holding a backslash
        {".\\a\\b", sep, "a/b"},
        {".\\a", name, ".\\a"},
        {"./././x", sep, "x"},
        {" ./x ", sep, " ./x "},              // a name may begin or end with a space
        {"./", sep, ""},
        {"/abs//x", sep, "/abs//x"},        // a leading '/' and doubled '/' stay
        {"\xC2\xA0x\xC2\xA0", name, "\xC2\xA0x\xC2\xA0"},   // never trimmed
        {".hidden/x", sep, ".hidden/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiffPathUtil::NormalizePath(c.input, c.rule), c.expected) << c.input;
        // The quick check must say yes exactly when normalizing would change the input; a wrong no
        // would let a raw path through.
        EXPECT_EQ(DiffPathUtil::NeedsNormalization(c.input, c.rule), c.input != c.expected) << c.input;
    }
    EXPECT_EQ(DiffPathUtil::NormalizePrefix(std::nullopt), std::nullopt);
    EXPECT_EQ(DiffPathUtil::NormalizePrefix(std::string("  ")), "  ");  // a name of only white space
    // Backslashes turn into slashes and the leading "./" goes, but the trailing slash stays.
    EXPECT_EQ(DiffPathUtil::NormalizePrefix(std::string(".\\src\\")), "src/");
    EXPECT_EQ(DiffPathUtil::NormalizePrefix(std::string("//src")), "src");
    // An empty prefix becomes no prefix at all, which selects everything instead of nothing.
    EXPECT_EQ(DiffPathUtil::NormalizePrefix(std::string("")), std::nullopt);
}

TEST(DiffPathUtilTest, PrefixFilterSelectsThePathAndBelowOnly) {
    struct Case {
        std::string prefix;
        DiffPathComparison comparison;
        std::string path;
        bool match;
    };
    using C = DiffPathComparison;
    // A match must end at the end of the path or at a '/', so "src" takes "src/a" but not
    // "src2/c". A trailing slash on the prefix does not shut out the path itself: "a/b/" still
    // takes "a/b". Auto ignores case here.
    const std::vector<Case> cases = {
        {"src", C::OrdinalIgnoreCase, "src", true},
        {"src", C::OrdinalIgnoreCase, "src/a", true},
        {"src", C::OrdinalIgnoreCase, "SRC/b", true},
        {"src", C::Auto, "Src", true},
        {"src", C::Ordinal, "SRC/b", false},
        {"src", C::OrdinalIgnoreCase, "src2/c", false},
        {"a/b", C::Ordinal, "a/bc", false},
        {"a/b/", C::Ordinal, "a/b", true},
        {"a/b/", C::Ordinal, "a/b/c", true},
        {"a/b", C::Ordinal, "a", false},
    };
    for (const auto& c : cases) {
        const auto comparer = DiffPathUtil::GetPathComparer(c.comparison);
        const auto filter = DiffPathUtil::CreatePrefixFilter(DiffPathUtil::NormalizePrefix(c.prefix), comparer);
        EXPECT_EQ(filter.IsMatch(c.path), c.match) << c.prefix << " ~ " << c.path;
    }
    const auto all = DiffPathUtil::CreatePrefixFilter(std::nullopt, DiffPathUtil::GetPathComparer(C::Ordinal));
    EXPECT_TRUE(all.MatchesAll());
    EXPECT_TRUE(all.IsMatch("anything"));
}

TEST(DiffPathUtilTest, ComparerMatchesItsHash) {
    const auto ignore = DiffPathUtil::GetPathComparer(DiffPathComparison::OrdinalIgnoreCase);
    EXPECT_TRUE(ignore.IgnoreCase());
    EXPECT_TRUE(ignore.Equals("Größe/A.txt", "GRÖSSE/a.txt") == false);  // simple mapping: ß has no upper form
    EXPECT_TRUE(ignore.Equals("straße/A.txt", "STRAßE/a.txt"));
    // Paths that compare equal must hash alike, or a lookup by hash would miss a path the comparer
    // accepts.
    EXPECT_EQ(ignore.Hash("straße/A.txt"), ignore.Hash("STRAßE/a.txt"));
    // The number 7, cast in instead of a named rule, gives exact comparison.
    const auto exact = DiffPathUtil::GetPathComparer(static_cast<DiffPathComparison>(7));
    EXPECT_FALSE(exact.IgnoreCase());
    EXPECT_FALSE(exact.Equals("a", "A"));
}

} // namespace
} // namespace kavel
