// A path the user types names exactly those bytes: 'trail ' (with its trailing space) and 'trail'
// are different files for every command that takes a path; a name of only white space is a name;
// a path that names only the root is refused; a path the snapshot lacks is named.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/Common/Text/TerminalText.h"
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
                            "Invalid character ':' in path: \"r\\\\a:b\"", "", ""}),
    [](const ::testing::TestParamInfo<ScopedBackslashCase>& info) { return std::string(info.param.name); });

// Every command that takes a path reads it by one rule: a path that names an entry exactly is that
// entry (also a name of only white space, or one beginning with '\'); a path that names nothing but
// the root once '\' is folded and "./" and '/' are removed is refused with exit code 1 and the path
// as typed, before anything is changed; a path the snapshot does not hold is named.
enum class TypedKind { Entry, Root, Missing };

struct TypedPathCase {
    const char* name;
    std::string path;
    TypedKind kind;
};

void PrintTo(const TypedPathCase& c, std::ostream* os) { *os << c.name; }

// @1 holds every name with "<name> 1", @0 with "<name> 2"; the working folder holds "<name> 3".
class EveryCommandTypedPathTest : public WorkspaceFixture, public ::testing::WithParamInterface<TypedPathCase> {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        for (const char* round : {"1", "2"}) {
            Write(round);
            SaveOk();
        }
        Write("3");
    }

    void Write(const std::string& round) const {
        for (const auto& name : kNames) WriteFile(m_ws / name, name + " " + round);
    }

    // "name=content" of every file in folder (none when it is missing), in byte order.
    static std::string Files(const std::string& folder) {
        std::vector<std::string> lines;
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                if (entry.path().filename() == ".kavel") continue;
                lines.push_back(entry.path().filename().string() + "=" + ReadFile(entry.path()));
            }
        }
        std::sort(lines.begin(), lines.end());
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    // The working folder's lines with every name at round, but typed's file at its own round.
    static std::string Expected(const std::string& round, const std::string& typed = {},
                                const std::string& typedRound = {}) {
        std::vector<std::string> lines;
        for (const auto& name : kNames) lines.push_back(name + "=" + name + " " + (name == typed ? typedRound : round));
        std::sort(lines.begin(), lines.end());
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    static inline const std::vector<std::string> kNames{" ", "\t", " x", "x ", "\\lead", "other"};
};

TEST_P(EveryCommandTypedPathTest, ReadsThePathByTheOneRule) {
    const TypedPathCase& c = GetParam();
    const std::string shown = TerminalText::Quote(c.path);
    const std::string cited = TerminalText::Cite(c.path);
    const auto refused = [&](const RunResult& r, const std::string& what) {
        EXPECT_EQ(r.exitCode, 1) << what << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(cited), std::string::npos) << what << "\n" << r.err;
    };
    const auto contains = [](const RunResult& r, const std::string& text, const std::string& what) {
        EXPECT_NE((r.out + r.err).find(text), std::string::npos) << what << ": " << text << "\n" << r.out << r.err;
    };
    const std::string snapshots = Sql("SELECT count(*) FROM snapshots;");

    // diff of the two snapshots, every file changed between them.
    auto r = Kavel({"diff", "@1", "@0", "--prefix", c.path});
    if (c.kind == TypedKind::Root) {
        refused(r, "diff --prefix");
    } else {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        contains(r, c.kind == TypedKind::Entry ? "  Changed   : 1\n  Unchanged : 0\n" : "  Changed   : 0\n  Unchanged : 0\n",
                 "diff --prefix");
        if (c.kind == TypedKind::Entry) contains(r, "    * " + shown + "\n", "diff --prefix");
    }

    r = Kavel({"diff-file", "@1", "@0", c.path});
    if (c.kind == TypedKind::Root) {
        refused(r, "diff-file");
    } else if (c.kind == TypedKind::Entry) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        contains(r, "Status: different\nPath  : " + shown + "\n", "diff-file");
    } else {
        EXPECT_EQ(r.exitCode, 4) << r.err;
        contains(r, "file not found on either side: " + shown, "diff-file");
    }

    r = Kavel({"validate", "@0", "--path", c.path});
    if (c.kind == TypedKind::Root) {
        refused(r, "validate --path");
    } else {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        contains(r, c.kind == TypedKind::Entry ? "  Files     : 1\n  Bytes     : " : "  Files     : 0\n", "validate");
        if (c.kind == TypedKind::Missing) contains(r, "  Missing   :\n    - " + shown + "\n", "validate");
    }

    for (const std::vector<std::string>& args : {std::vector<std::string>{"extract", "--output", "one", "@1", c.path},
                                                 {"extract", "--output", "one", "@1", "--file", c.path}}) {
        const std::string what = args.size() == 5 ? "extract <path>" : "extract --file";
        r = Kavel(args);
        if (c.kind == TypedKind::Root) {
            refused(r, what);
            EXPECT_EQ(Files(m_ws / "one"), "") << what;
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << what << r.err;
        if (c.kind == TypedKind::Entry) {
            EXPECT_EQ(Files(m_ws / "one"), c.path + "=" + c.path + " 1\n") << what;
            contains(r, "Files       :\n  - " + shown + "\n", what);
        } else {
            EXPECT_EQ(Files(m_ws / "one"), "") << what;
            contains(r, "Missing     :\n  - " + shown + "\n", what);
        }
        RemoveTree(m_ws / "one");
    }

    r = Kavel({"restore", "@1", "--path", c.path});
    if (c.path == ".") {
        // restore's own word for the whole snapshot.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Files(m_ws.Path()), Expected("1"));
    } else if (c.kind == TypedKind::Root) {
        refused(r, "restore --path");
        EXPECT_EQ(Files(m_ws.Path()), Expected("3"));
    } else {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        contains(r, "Paths       :\n  - " + shown + "\n", "restore --path");
        if (c.kind == TypedKind::Entry) {
            EXPECT_EQ(Files(m_ws.Path()), Expected("3", c.path, "1"));
            EXPECT_EQ(r.out.find("Missing"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(Files(m_ws.Path()), Expected("3"));
            contains(r, "Missing     :\n  - " + shown + "\n", "restore --path");
        }
    }

    // Last: a scoped save adds a snapshot. Only the typed file differs from @0 in it.
    r = Save({"--file", c.path});
    if (c.kind == TypedKind::Root) {
        refused(r, "save --file");
    } else if (c.kind == TypedKind::Missing) {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        contains(r, "'" + shown + "' is neither in the working folder nor in the base snapshot.", "save --file");
    } else {
        ASSERT_EQ(r.exitCode, 0) << r.err;
        contains(r, "SavedFiles  :\n  - " + shown + "\n", "save --file");
        r = Kavel({"diff", "@1", "@0"});
        contains(r, "  Changed   : 1\n", "the scoped snapshot");
        contains(r, "    * " + shown + "\n", "the scoped snapshot");
        return;
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), snapshots);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EveryCommandTypedPathTest,
    ::testing::Values(TypedPathCase{"Space", " ", TypedKind::Entry}, TypedPathCase{"Tab", "\t", TypedKind::Entry},
                      TypedPathCase{"LeadingSpace", " x", TypedKind::Entry},
                      TypedPathCase{"TrailingSpace", "x ", TypedKind::Entry},
                      TypedPathCase{"LeadingBackslashName", "\\lead", TypedKind::Entry},
                      TypedPathCase{"Empty", "", TypedKind::Root}, TypedPathCase{"Slash", "/", TypedKind::Root},
                      TypedPathCase{"DotSlash", "./", TypedKind::Root}, TypedPathCase{"TwoSlashes", "//", TypedKind::Root},
                      TypedPathCase{"Backslash", "\\", TypedKind::Root}, TypedPathCase{"Dot", ".", TypedKind::Root},
                      TypedPathCase{"NotThere", "does_not_exist", TypedKind::Missing}),
    [](const ::testing::TestParamInfo<TypedPathCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavel::test
