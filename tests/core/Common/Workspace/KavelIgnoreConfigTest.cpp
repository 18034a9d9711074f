/*
 * Checks how ignore rules written as JSON become a filter, and what that filter then answers. Text
 * runs through TryParse into pattern lists and through Compile into a filter, while Load starts
 * from the kavelignore.json of a workspace folder and hands out a shared allow-all filter when
 * there is nothing to apply. The tests climb in that order: single globs, parsing, loading,
 * verdicts on paths, and last the hint that tells a directory walk whether an ignored folder must
 * still be entered because a re-included path may lie below it.
 */
#include "core/Common/Workspace/KavelIgnoreConfig.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using K = IgnorePathKind;

// Parses and compiles without touching the disk. A failed parse is recorded with its JSON and
// gives null; EXPECT is needed because ASSERT macros do not compile in a function that returns a
// value.
PathIgnoreFilterPtr FilterOf(const std::string& json) {
    const auto lists = KavelIgnoreConfig::TryParse(json);
    EXPECT_TRUE(lists.has_value()) << json;
    return lists ? KavelIgnoreConfig::Compile(*lists) : nullptr;
}

// The result borrows from the filter, so the filter has to stay in a named variable while the hint
// is used. It is null when the filter does not implement the hint interface.
const IPathTraversalHint* HintOf(const PathIgnoreFilterPtr& filter) {
    return dynamic_cast<const IPathTraversalHint*>(filter.get());
}

TEST(GlobMatcherTest, Wildcards) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*.tmp", "a.tmp", true},      {"*.tmp", "A.TMP", false},       {"*.tmp", "d/a.tmp", false},
        {"**/*.log", "sub/a.log", true}, {"**/*.log", "a.log", false},  {"**/*.log", "x/y/a.log", true},
        {"logs/**", "logs/", true},    {"logs/**", "logs/a/b", true},   {"logs/**", "logs", false},
        {"a?c", "abc", true},          {"a?c", "a/c", false},           {"a?c", "ac", false},
        {"a?c", "a\xC3\xA9" "c", true}, {"a?c", "a\xF0\x9F\x98\x80" "c", true},
        {"a.c", "abc", false},         {"[ab]", "[ab]", true},          {"(x)+", "(x)+", true},
        {"a\\b", "a\\b", true},        {"", "", true},                  {"**", "", true},
        {"*a*b*", "xaxbx", true},      {"*a*b*", "xbxax", false},       {"a*", "a/b", false},
        {"*/x", "a/x", true},          {"*/x", "a/b/x", false},         {"*/x", "/x", true},
        {"**.txt", "a/b.txt", true},   {"**.txt", "a/b.txt2", false},   {"*.tmp", ".tmp", true},
    };
    for (const auto& c : cases) EXPECT_EQ(GlobMatcher(c.pattern).IsMatch(c.text), c.match) << c.pattern << " ~ " << c.text;
    // Many stars against a long miss stay fast (no backtracking blow-up).
    EXPECT_FALSE(GlobMatcher("**a**a**a**a**a**a**a**b").IsMatch(std::string(2000, 'a')));
    // Patterns of more states than the matcher keeps on the stack, on either side of that bound.
    for (std::size_t marks : {126u, 127u, 300u}) {
        const std::string pattern = "x" + std::string(marks, '?') + "*y";  // each '?' is two states
        // The '?' marks use up the a's, the star takes "zz" and the last y matches itself.
        EXPECT_TRUE(GlobMatcher(pattern).IsMatch("x" + std::string(marks, 'a') + "zzy")) << marks;
        // With one a too few, the last '?' has to take the y, and nothing is left for the y of the
        // pattern.
        EXPECT_FALSE(GlobMatcher(pattern).IsMatch("x" + std::string(marks - 1, 'a') + "y")) << marks;
    }
}

TEST(KavelIgnoreConfigTest, ParseLists) {
    // The reader is lenient: it accepts a leading comment, a trailing comma, member names in other
    // letter case and text after the closing brace. An "exclude" nested in an unknown member must
    // not leak into the top-level list.
    const auto lists = KavelIgnoreConfig::TryParse(R"(// rules
        { "Exclude": ["a", 1, null, ["x"], "b",], "EXCLUDEFILES": null, "includeDirs": "x",
          "exclude": ["c"], "unknown": {"exclude": ["z"]} } trailing)");
    ASSERT_TRUE(lists.has_value());
    EXPECT_EQ(lists->Exclude, (std::vector<std::string>{"c"}));  // the later member wins
    // Both null and a plain string where an array belongs leave the list unset, without failing
    // the whole parse.
    EXPECT_FALSE(lists->ExcludeFiles.has_value());
    EXPECT_FALSE(lists->IncludeDirs.has_value());
    for (const char* bad : {"", "  ", "[]", "\"x\"", "{ broken"}) EXPECT_FALSE(KavelIgnoreConfig::TryParse(bad).has_value()) << bad;
}

TEST(KavelIgnoreConfigTest, LoadFallsBackToAllowAll) {
    test::TempDir dir;
    const std::string file = dir / "kavelignore.json";
    // Equality with Instance() shows that the shared filter itself comes back, which a new filter
    // with no rules would not satisfy.
    EXPECT_EQ(KavelIgnoreConfig::Load(dir.Path()), AllowAllPathIgnoreFilter::Instance());
    // Two routes lead to the fallback here: text that is not a complete JSON object, and valid
    // objects without a usable pattern, since blank entries and a lone "!" count for nothing.
    for (const char* text : {"", "[\"*.log\"]", "{}", "{\"exclude\": [\"  \", \"!\"]}", "{ \"exclude\": [\"x\""}) {
        test::WriteFile(file, text);
        EXPECT_EQ(KavelIgnoreConfig::Load(dir.Path()), AllowAllPathIgnoreFilter::Instance()) << text;
    }
    // A UTF-8 byte order mark before the brace must not turn a valid file into the fallback.
    test::WriteFile(file, "\xEF\xBB\xBF{\"excludeFiles\": [\"*.tmp\"]}");
    const auto filter = KavelIgnoreConfig::Load(dir.Path());
    EXPECT_NE(filter, AllowAllPathIgnoreFilter::Instance());
    EXPECT_TRUE(filter->IsIgnored("x.tmp", K::File));
    // A blank root is an error of the caller, so it throws where a missing or broken file falls
    // back.
    EXPECT_THROW(KavelIgnoreConfig::Load(" "), ArgumentNullError);
}

TEST(KavelIgnoreConfigTest, Judgements) {
    struct Case {
        const char* json;
        const char* path;
        K kind;
        bool ignored;
    };
    const Case cases[] = {
        {R"({"exclude": ["build/"]})", "build", K::Directory, true},
        {R"({"exclude": ["build/"]})", "build", K::File, false},
        {R"({"exclude": ["*.log"]})", "a.log", K::File, true},
        {R"({"exclude": ["*.log"]})", "sub/a.log", K::File, false},
        {R"({"exclude": ["**/*.log"]})", "sub/a.log", K::File, true},
        {R"({"exclude": ["**/*.log"]})", "a.log", K::Unspecified, false},
        {R"({"excludeFiles": ["*.tmp"]})", "x.tmp", K::File, true},
        {R"({"excludeFiles": ["*.tmp"]})", "deep/er/x.tmp", K::File, true},
        {R"({"excludeFiles": ["*.tmp"]})", "x.TMP", K::File, false},
        {R"({"excludeFiles": ["*.tmp"]})", "y.tmp", K::Directory, false},
        {R"({"excludeDirs": ["node_modules/"]})", "a/node_modules", K::Directory, true},
        {R"({"excludeDirs": ["node_modules"]})", "a/node_modules/x/y.js", K::File, true},
        {R"({"excludeDirs": ["node_modules"]})", "node_modules", K::Directory, true},
        {R"({"excludeDirs": ["node_modules"]})", "node_modules", K::File, false},
        {R"({"exclude": ["logs/**", "!logs/keep.txt"]})", "logs", K::Directory, true},
        {R"({"exclude": ["logs/**", "!logs/keep.txt"]})", "logs/keep.txt", K::File, false},
        {R"({"exclude": ["logs/**", "!logs/keep.txt"]})", "logs/other.txt", K::File, true},
        {R"({"exclude": ["logs/**", "!logs/keep.txt"]})", "logs/sub", K::Directory, true},
        {R"({"exclude": ["data/**"], "include": ["data/*/keep/*.bin"]})", "data/x/keep/a.bin", K::File, false},
        {R"({"exclude": ["data/**"], "include": ["data/*/keep/*.bin"]})", "data/x/other.bin", K::File, true},
        {R"({"excludeFiles": ["*.bin", "! keep.bin"]})", "d/keep.bin", K::File, false},
        {R"({"excludeDirs": ["gen", "!gen"]})", "gen", K::Directory, false},
        // patterns are typed by the user ('\' folds to '/'); paths from disk keep '\' as a name character
        {R"({"exclude": ["a\\b"]})", "a/b", K::File, true},
        {R"({"exclude": ["a\\b"]})", "a\\b", K::File, false},
        {R"({"exclude": ["a?b"]})", "a\\b", K::File, true},
        {R"({"excludeDirs": ["x"]})", "x\\y", K::File, false},
        {R"({"exclude": ["*"]})", "", K::File, false},
        {R"({"exclude": ["*"]})", "", K::Directory, false},
    };
    for (const auto& c : cases) {
        const auto filter = FilterOf(c.json);
        // The test must stop here on null, as the next line calls through the pointer.
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->IsIgnored(c.path, c.kind), c.ignored) << c.json << " / " << c.path;
    }
}

TEST(KavelIgnoreConfigTest, TraversalHint) {
    {
        const auto filter = FilterOf(R"({"exclude": ["logs/**", "!logs/keep.txt"]})");
        const auto* hint = HintOf(filter);
        ASSERT_NE(hint, nullptr);
        // The folder is itself ignored, yet it holds the re-included file, so skipping it would
        // lose logs/keep.txt.
        EXPECT_TRUE(hint->ShouldTraverseIgnoredDirectory("logs"));
        // No re-included path can lie below logs/sub, so the walk may prune it.
        EXPECT_FALSE(hint->ShouldTraverseIgnoredDirectory("logs/sub"));
        EXPECT_FALSE(hint->ShouldTraverseIgnoredDirectory("other"));
        EXPECT_TRUE(hint->ShouldTraverseIgnoredDirectory(""));
    }
    {
        const auto filter = FilterOf(R"({"exclude": ["data/**"], "include": ["data/*/keep/*.bin", "docs/api/*.md"]})");
        const auto* hint = HintOf(filter);
        ASSERT_NE(hint, nullptr);
        // A cast to a reference throws on a wrong type, so no null check follows. The parts belong
        // to the filter and live as long as it does.
        const auto& parts = dynamic_cast<const KavelIgnoreConfig::CompiledIgnoreFilter&>(*filter).GetParts();
        EXPECT_EQ(parts.TraversalRoots, (std::vector<std::string>{"data", "docs/api"}));
        // Each folder on the way to a root is listed as well, otherwise the walk would stop at
        // docs and not reach docs/api.
        EXPECT_EQ(parts.IncludeAncestors, (std::set<std::string, std::less<>>{"data", "docs", "docs/api"}));
        EXPECT_FALSE(parts.TraverseAll);
        // Below a root the answer is true without trying the rest of the pattern, since a match
        // may still come deeper down.
        EXPECT_TRUE(hint->ShouldTraverseIgnoredDirectory("data/x"));
        EXPECT_TRUE(hint->ShouldTraverseIgnoredDirectory("data/x/keep"));
        EXPECT_TRUE(hint->ShouldTraverseIgnoredDirectory("docs"));  // ancestor of a root
        // Roots match by whole segments, so sharing the first letters with data is not enough.
        EXPECT_FALSE(hint->ShouldTraverseIgnoredDirectory("datax"));
        EXPECT_FALSE(hint->ShouldTraverseIgnoredDirectory("Data"));
    }
    {
        // A pattern that starts with a wildcard has no literal folder in front, so a match may lie
        // anywhere.
        const auto filter = FilterOf(R"({"exclude": ["build/**"], "include": ["**/*.txt"]})");
        EXPECT_TRUE(HintOf(filter)->ShouldTraverseIgnoredDirectory("anything/below"));  // empty root
    }
    {
        // File name patterns apply at any depth, so no set of roots can narrow the walk and a flag
        // opens every directory.
        const auto filter = FilterOf(R"({"exclude": ["build/**"], "includeFiles": ["*.keep"]})");
        const auto& parts = dynamic_cast<const KavelIgnoreConfig::CompiledIgnoreFilter&>(*filter).GetParts();
        EXPECT_TRUE(parts.TraverseAll);
        EXPECT_TRUE(HintOf(filter)->ShouldTraverseIgnoredDirectory("build/x"));
    }
    {
        // literal include: ancestors only, no roots
        const auto filter = FilterOf(R"({"exclude": ["src/**"], "include": ["src/keep.txt"]})");
        const auto& parts = dynamic_cast<const KavelIgnoreConfig::CompiledIgnoreFilter&>(*filter).GetParts();
        EXPECT_TRUE(parts.TraversalRoots.empty());
        // The literal path stands in the set beside its parent, and src/other equals neither, so
        // it can be pruned.
        EXPECT_EQ(parts.IncludeAncestors, (std::set<std::string, std::less<>>{"src", "src/keep.txt"}));
        EXPECT_FALSE(HintOf(filter)->ShouldTraverseIgnoredDirectory("src/other"));
    }
}

} // namespace
} // namespace kavel
