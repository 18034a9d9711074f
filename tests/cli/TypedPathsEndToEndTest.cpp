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

// A typed '\' is a separator, except where the typed path with '\' kept names a stored entry byte
// for byte: a save on Linux keeps '\' as a name character, and such an entry must stay reachable.
TEST_F(TypedPathsEndToEndTest, ABackslashNamesTheStoredEntryThatHoldsIt) {
    WriteFile(m_ws / "a\\b.txt", "name 1\n");
    WriteFile(m_ws / "a/b.txt", "nested 1\n");
    WriteFile(m_ws / "d\\e/x", "dir 1\n");
    WriteFile(m_ws / "f/g", "folded 1\n");
    SaveOk();
    WriteFile(m_ws / "a\\b.txt", "name 2\n");
    WriteFile(m_ws / "a/b.txt", "nested 2\n");
    WriteFile(m_ws / "d\\e/x", "dir 2\n");
    WriteFile(m_ws / "f/g", "folded 2\n");
    SaveOk();

    // extract: 'a\b.txt' is the one name (not a/b.txt); 'f\g' names nothing that way and folds.
    auto r = Kavel({"extract", "--output", "one", "@1", "--file", "a\\b.txt", "--file", "f\\g", "--dir", "d\\e",
                    "--file", "x\\y"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Shell("cd one && find . -type f | sort"), "./a\\b.txt\n./d\\e/x\n./f/g");
    EXPECT_EQ(ReadFile(m_ws / "one/a\\b.txt"), "name 1\n");
    EXPECT_NE(r.out.find("Files       :\n  - a\\b.txt\n  - f/g\nDirs        :\n  - d\\e\nMissing     :\n  - x/y\n"),
              std::string::npos)
        << r.out;

    // restore of 'a\b.txt' leaves a/b.txt alone.
    r = Kavel({"restore", "--path", "a\\b.txt", "@1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(m_ws / "a\\b.txt"), "name 1\n");
    EXPECT_EQ(ReadFile(m_ws / "a/b.txt"), "nested 2\n");

    // diff-file, diff-text, a diff prefix and validate take the same entry.
    r = Kavel({"diff-file", "@1", "@0", "a\\b.txt"});
    EXPECT_NE(r.out.find("Status: different\nPath  : a\\b.txt\n"), std::string::npos) << r.out << r.err;
    r = Kavel({"diff-text", "@1", "@0", "a\\b.txt"});
    EXPECT_NE(r.out.find("-name 1\n+name 2\n"), std::string::npos) << r.out << r.err;
    r = Kavel({"diff-file", "@0", ".", "a\\b.txt"});
    EXPECT_NE(r.out.find("Status: different\nPath  : a\\b.txt\n"), std::string::npos) << r.out << r.err;
    r = Kavel({"diff", "@1", "@0", "--prefix", "d\\e"});
    EXPECT_NE(r.out.find("    * d\\e/x\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("a/b.txt"), std::string::npos) << r.out;
    r = Kavel({"validate", "@0", "--path", "a\\b.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Files     : 1\n"), std::string::npos) << r.out;
}

} // namespace
} // namespace kavel::test
