// A path the user types names exactly those bytes: 'trail ' (with its trailing space) and 'trail'
// are different files for every command that takes a path.

#include <gtest/gtest.h>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class TypedPathsEndToEndTest : public WorkspaceFixture {};

TEST_F(TypedPathsEndToEndTest, TrailingAndLeadingSpacesAreNeverTrimmed) {
    WriteFile(m_ws / "trail", "plain 1");
    WriteFile(m_ws / "trail ", "spaced 1");
    WriteFile(m_ws / " lead/x", "lead 1");
    SaveOk();
    WriteFile(m_ws / "trail", "plain 2");
    WriteFile(m_ws / "trail ", "spaced 2");
    WriteFile(m_ws / " lead/x", "lead 2");

    // A scoped save of 'trail ' records only that file; 'trail' keeps the base's bytes.
    auto r = Save({"--file", "trail ", "--dir", " lead"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Kavel({"extract", "--output", "all", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(m_ws / "all/trail"), "plain 1");
    EXPECT_EQ(ReadFile(m_ws / "all/trail "), "spaced 2");
    EXPECT_EQ(ReadFile(m_ws / "all/ lead/x"), "lead 2");

    // Restore and extract of 'trail ' act on that file only.
    WriteFile(m_ws / "trail", "plain 3");
    WriteFile(m_ws / "trail ", "spaced 3");
    r = Kavel({"restore", "--path", "trail ", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(m_ws / "trail"), "plain 3");
    EXPECT_EQ(ReadFile(m_ws / "trail "), "spaced 2");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"extract", "--output", "one", "@1", "trail "},
                                                 {"extract", "--output", "one", "@1", "--file", "trail "}}) {
        r = Kavel(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Shell("ls -A one | od -c | head -1"), "0000000   t   r   a   i   l      \\n");
        EXPECT_EQ(ReadFile(m_ws / "one/trail "), "spaced 1");
        RemoveTree(m_ws / "one");
    }

    // diff-file, diff-text and a diff prefix compare 'trail ', not 'trail'.
    r = Kavel({"diff-file", "@0", ".", "trail "});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Status: same\nPath  : trail \n"), std::string::npos) << r.out;
    r = Kavel({"diff-text", "@1", "@0", "trail "});
    EXPECT_NE(r.out.find("-spaced 1\n+spaced 2\n"), std::string::npos) << r.out;
    r = Kavel({"diff", "@1", "@0", "--prefix", " lead"});
    EXPECT_NE(r.out.find(" lead/x"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("trail"), std::string::npos) << r.out;
}

} // namespace
} // namespace kavel::test
