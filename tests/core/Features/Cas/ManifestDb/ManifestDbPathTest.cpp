#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"

#include <gtest/gtest.h>

namespace kavel {
namespace {

TEST(ManifestDbPathTest, NormalizeRelPathStepsInOrder) {
    struct Case {
        const char* input;
        BackslashRule rule;
        const char* expected;
    };
    const Case cases[] = {
        {"", BackslashRule::Separator, ""},
        {" \t ", BackslashRule::Separator, " \t "},  // a name of only white space
        {"///", BackslashRule::Separator, ""},
        {"a/b", BackslashRule::Separator, "a/b"},
        {"./a/b/", BackslashRule::Separator, "a/b"},
        {" a/b ", BackslashRule::Separator, " a/b "},   // a name may begin or end with a space
        {"././a", BackslashRule::Separator, "a"},
        {".\\a\\b\\", BackslashRule::Separator, "a/b"},
        {"/./a", BackslashRule::Separator, "./a"},      // "./" is tested before leading slashes go
        {"a//b/../c/./d", BackslashRule::Separator, "a//b/../c/./d"},
        {".", BackslashRule::Separator, "."},
        {"./", BackslashRule::Separator, ""},
        // Stored paths of case-sensitive snapshots: '\' is part of a name.
        {"a\\b", BackslashRule::NameCharacter, "a\\b"},
        {"/dir/a\\b/", BackslashRule::NameCharacter, "dir/a\\b"},
        {"\\x", BackslashRule::NameCharacter, "\\x"},
        {".\\x", BackslashRule::NameCharacter, ".\\x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ManifestDbPath::NormalizeRelPath(c.input, c.rule), c.expected) << "input='" << c.input << "'";
    }
    EXPECT_EQ(ManifestDbPath::StoredPathRule(true), BackslashRule::NameCharacter);
    EXPECT_EQ(ManifestDbPath::StoredPathRule(false), BackslashRule::Separator);
}

} // namespace
} // namespace kavel
