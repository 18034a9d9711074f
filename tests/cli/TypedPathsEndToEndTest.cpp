// A path the user types names exactly those bytes: 'trail ' (with its trailing space) and 'trail'
// are different files for every command that takes a path.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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
    EXPECT_NE(r.out.find("Files       :\n  - \"a\\\\b.txt\"\n  - f/g\nDirs        :\n  - \"d\\\\e\"\nMissing     :\n"
                         "  - x/y\n"),
              std::string::npos)
        << r.out;

    // restore of 'a\b.txt' leaves a/b.txt alone.
    r = Kavel({"restore", "--path", "a\\b.txt", "@1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(m_ws / "a\\b.txt"), "name 1\n");
    EXPECT_EQ(ReadFile(m_ws / "a/b.txt"), "nested 2\n");

    // diff-file, diff-text, a diff prefix and validate take the same entry.
    r = Kavel({"diff-file", "@1", "@0", "a\\b.txt"});
    EXPECT_NE(r.out.find("Status: different\nPath  : \"a\\\\b.txt\"\n"), std::string::npos) << r.out << r.err;
    r = Kavel({"diff-text", "@1", "@0", "a\\b.txt"});
    EXPECT_NE(r.out.find("-name 1\n+name 2\n"), std::string::npos) << r.out << r.err;
    r = Kavel({"diff-file", "@0", ".", "a\\b.txt"});
    EXPECT_NE(r.out.find("Status: different\nPath  : \"a\\\\b.txt\"\n"), std::string::npos) << r.out << r.err;
    r = Kavel({"diff", "@1", "@0", "--prefix", "d\\e"});
    EXPECT_NE(r.out.find("    * \"d\\\\e/x\"\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("a/b.txt"), std::string::npos) << r.out;
    r = Kavel({"validate", "@0", "--path", "a\\b.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Files     : 1\n"), std::string::npos) << r.out;
}

// A scoped save reads a typed '\' as the commands above do: the one name where that name exists in
// the working folder or in the base snapshot, else a separator. The base holds r\x.txt beside
// r/x.txt and d\e beside d/e, and g/h without a g\h; every file is edited after it.
struct ScopedBackslashCase {
    const char* name;
    const char* prepare;  // shell command run in the workspace before the scoped save
    std::vector<std::string> args;
    int exitCode;
    const char* out;       // expected in standard output (standard error for a refusal)
    const char* progress;  // the path ending a progress line; "" when nothing is scanned
    const char* snapshot;  // "path=content" lines of the new snapshot (unused for a refusal)
};

void PrintTo(const ScopedBackslashCase& c, std::ostream* os) { *os << c.name; }

class ScopedSaveBackslashTest : public WorkspaceFixture, public ::testing::WithParamInterface<ScopedBackslashCase> {
protected:
    // "path=content" of every file below folder, in byte order.
    static std::string Files(const std::string& folder) {
        std::vector<std::string> lines;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            lines.push_back(std::filesystem::relative(entry.path(), folder).string() + "=" + ReadFile(entry.path()));
        }
        std::sort(lines.begin(), lines.end());
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
};

TEST_P(ScopedSaveBackslashTest, SavesThePathItNames) {
    const ScopedBackslashCase c = GetParam();
    const std::vector<std::string> names{"r\\x.txt", "r/x.txt", "d\\e/f", "d/e/f", "g/h/f"};
    for (const auto& name : names) WriteFile(m_ws / name, name + " 1");
    SaveOk();
    for (const auto& name : names) WriteFile(m_ws / name, name + " 2");
    Shell(c.prepare);

    auto r = Save(c.args);
    ASSERT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.exitCode != 0) {
        EXPECT_NE(r.err.find(c.out), std::string::npos) << r.err;
        EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "1");
        return;
    }
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (*c.progress) {
        EXPECT_NE(r.err.find("  " + std::string(c.progress) + "\n"), std::string::npos) << r.err;
    }
    r = Kavel({"extract", "--output", "new", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Files(m_ws / "new"), c.snapshot);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScopedSaveBackslashTest,
    ::testing::Values(
        ScopedBackslashCase{"FileBesideItsFoldedTwin", "", {"--file", "r\\x.txt"}, 0,
                            "ScopeFiles  : 1 (missing->delete 0)\nDeletes     : 0\nSavedFiles  :\n  - \"r\\\\x.txt\"\n",
                            "\"r\\\\x.txt\"",
                            "d/e/f=d/e/f 1\nd\\e/f=d\\e/f 1\ng/h/f=g/h/f 1\nr/x.txt=r/x.txt 1\nr\\x.txt=r\\x.txt 2\n"},
        // The folded twin missing from the working folder is not the typed path: it stays.
        ScopedBackslashCase{"FileWhileItsFoldedTwinIsGone", "rm r/x.txt", {"--file", "r\\x.txt"}, 0,
                            "ScopeFiles  : 1 (missing->delete 0)\nDeletes     : 0\nSavedFiles  :\n  - \"r\\\\x.txt\"\n",
                            "\"r\\\\x.txt\"",
                            "d/e/f=d/e/f 1\nd\\e/f=d\\e/f 1\ng/h/f=g/h/f 1\nr/x.txt=r/x.txt 1\nr\\x.txt=r\\x.txt 2\n"},
        ScopedBackslashCase{"FolderBesideItsFoldedTwin", "", {"--dir", "d\\e"}, 0,
                            "ScopeDirs   : 1 (missing->delete 0)\nScopeFiles  : 0 (missing->delete 0)\n"
                            "Deletes     : 0\nSavedDirs   :\n  - \"d\\\\e\"\n",
                            "\"d\\\\e/f\"",
                            "d/e/f=d/e/f 1\nd\\e/f=d\\e/f 2\ng/h/f=g/h/f 1\nr/x.txt=r/x.txt 1\nr\\x.txt=r\\x.txt 1\n"},
        ScopedBackslashCase{"FolderFoldsWhereNoSuchName", "", {"--dir", "g\\h"}, 0,
                            "ScopeDirs   : 1 (missing->delete 0)\nScopeFiles  : 0 (missing->delete 0)\n"
                            "Deletes     : 0\nSavedDirs   :\n  - g/h\n",
                            "g/h/f",
                            "d/e/f=d/e/f 1\nd\\e/f=d\\e/f 1\ng/h/f=g/h/f 2\nr/x.txt=r/x.txt 1\nr\\x.txt=r\\x.txt 1\n"},
        // Only the base still holds the name: its removal is recorded under it, the twin stays.
        ScopedBackslashCase{"NameOnlyInTheBaseIsDeleted", "rm 'r\\x.txt'", {"--file", "r\\x.txt"}, 0,
                            "ScopeFiles  : 0 (missing->delete 1)\nDeletes     : 1\nDeleted     :\n"
                            "  - \"r\\\\x.txt\"\n",
                            "",
                            "d/e/f=d/e/f 1\nd\\e/f=d\\e/f 1\ng/h/f=g/h/f 1\nr/x.txt=r/x.txt 1\n"},
        // A name in the root that begins with ".kavel\" is the user's, as in a full save.
        ScopedBackslashCase{"KavelBackslashNameInTheRoot", "printf mine > '.kavel\\mine'", {"--file", ".kavel\\mine"},
                            0, "SavedFiles  :\n  - \".kavel\\\\mine\"\n", "\".kavel\\\\mine\"",
                            ".kavel\\mine=mine\nd/e/f=d/e/f 1\nd\\e/f=d\\e/f 1\ng/h/f=g/h/f 1\nr/x.txt=r/x.txt 1\n"
                            "r\\x.txt=r\\x.txt 1\n"},
        // The working folder is looked up without following a link: l\k/f through the link l\k is
        // no entry of it.
        ScopedBackslashCase{"LinkOnTheWayIsNotFollowed", "mkdir -p l/k && printf lk > l/k/f && ln -s d/e 'l\\k'",
                            {"--file", "l\\k/f"}, 0, "SavedFiles  :\n  - l/k/f\n", "l/k/f",
                            "d/e/f=d/e/f 1\nd\\e/f=d\\e/f 1\ng/h/f=g/h/f 1\nl/k/f=lk\nr/x.txt=r/x.txt 1\n"
                            "r\\x.txt=r\\x.txt 1\n"},
        ScopedBackslashCase{"KavelFolderStaysRefused", "", {"--dir", ".kavel\\store"}, 5,
                            "Scoped path is under .kavel and is not allowed: '.kavel/store'", "", ""},
        ScopedBackslashCase{"ColonStaysRefused", "touch 'r\\a:b'", {"--file", "r\\a:b"}, 1,
                            "Invalid character ':' in path: 'r\\a:b'", "", ""}),
    [](const ::testing::TestParamInfo<ScopedBackslashCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavel::test
