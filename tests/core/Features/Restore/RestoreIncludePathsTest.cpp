// Include paths of a restore: normalisation, the inclusion rule and the selection they ask for.
#include <gtest/gtest.h>

#include "core/Features/Restore/RestoreIncludePaths.h"
#include "core/Features/Restore/RestoreService.h"

namespace kavel::test {
namespace {

TEST(RestoreIncludePathsTest, Normalize) {
    // Backslashes turn into slashes and leading "./" and "/" are stripped repeatedly. Seven
    // entries give six because "./" becomes empty and is dropped; spaces and trailing slashes
    // stay.
    EXPECT_EQ(RestoreIncludePaths::NormalizeNonNull({"  ", "./a\\b/", "//x", "./", "././c", "d/", "trail "}),
              (std::vector<std::string>{"  ", "a/b/", "x", "c", "d/", "trail "}));
    for (const char* whole : {".", "./.", "/."}) EXPECT_TRUE(RestoreIncludePaths::NamesWholeSnapshot(whole)) << whole;
    // "./" does not ask for everything, though "." does.
    for (const char* other : {"./", "", " .", "..", "a"}) EXPECT_FALSE(RestoreIncludePaths::NamesWholeSnapshot(other)) << other;
}

TEST(RestoreIncludePathsTest, InclusionTable) {
    struct Case {
        const char* path;
        const char* include;
        bool included;
    };
    // An include covers itself and what lies below it at a slash, so "a" takes "a/x" but not "ab".
    // Case counts, and a backslash in a snapshot path is an ordinary character.
    const Case cases[] = {
        {"a", "a", true},       {"a/x", "a", true},       {"ab", "a", false},    {"ab/x", "a", false},
        {"a", "a/", true},      {"a/x/y", "a/", true},    {"ab", "a/", false},   {"A/x", "a", false},
        {"a\\b", "a", false},   {"x/a", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RestoreIncludePaths::IsIncluded(c.path, {c.include}), c.included) << c.path << " / " << c.include;
    }
}

TEST(RestoreIncludePathsTest, SelectionAsksForFileAndFolderUnlessTrailingSlash) {
    // Without a trailing slash "a/b" may be a file or a folder, so it is asked for as both; "c/"
    // only as a folder. The repeated entry counts once.
    auto both = RestoreService::BuildDbSelection({"a/b", "c/", "a/b"});
    EXPECT_TRUE(both.AsksForAnything);
    EXPECT_EQ(both.Selection.Files(), (std::vector<std::string>{"a/b"}));
    EXPECT_EQ(both.Selection.Dirs(), (std::vector<std::string>{"a/b", "c"}));

    auto whole = RestoreService::BuildDbSelection({"a", "."});
    EXPECT_TRUE(whole.AsksForAnything);
    // Empty here means no restriction, because "." overrides "a"; it has to be read together with
    // AsksForAnything.
    EXPECT_TRUE(whole.Selection.IsEmpty());

    // A name of only white space is a name.
    auto blank = RestoreService::BuildDbSelection({" "});
    EXPECT_TRUE(blank.AsksForAnything);
    EXPECT_EQ(blank.Selection.Files(), (std::vector<std::string>{" "}));
}

} // namespace
} // namespace kavel::test
