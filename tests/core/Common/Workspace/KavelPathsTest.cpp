/*
 * Checks the path rules of a workspace: where things live below .kavel, which names may become
 * folders, which space is current, and how logical paths are brought into one form. Two kinds of
 * path are kept apart. Host paths treat a backslash as part of a name and resolve "..", whereas
 * logical paths fold the backslash to '/' and refuse "..". Most tests are tables of input and
 * expected text, with thrown errors turned into their messages so that both outcomes compare as
 * strings. Resolving the space name is the one part that writes files, inside a temporary folder.
 */
#include "core/Common/Workspace/KavelPaths.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Workspace/KavelSpaceNameRules.h"
#include "core/Common/Workspace/ScopedLogicalPath.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// Catches ArgumentError and types derived from it; another exception type passes through and fails
// the test.
template <typename Fn>
std::string ArgumentMessage(Fn&& fn) {
    try {
        fn();
    } catch (const ArgumentError& e) {
        return e.what();
    }
    // The marker makes a call that did not throw show up as an ordinary mismatch in the table.
    return "<no error>";
}

template <typename Fn>
std::string InvalidOperationMessage(Fn&& fn) {
    try {
        fn();
    } catch (const InvalidOperationError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(KavelPathsTest, BuildersJoinUnderTheAbsoluteRoot) {
    const std::string w = "/w/ws";
    // The builders run while the table is filled, so one that throws ends the test before the
    // first comparison. The shard path fans out on the first two pairs of the hash, ABCDEF going
    // to AB/CD, and keeps the full hash as the file name. The note path starts from a snapshot
    // folder, not from the workspace root.
    const std::pair<std::string, std::string> cases[] = {
        {KavelPaths::GetKavelRoot(w), "/w/ws/.kavel"},
        {KavelPaths::GetLockPath(w), "/w/ws/.kavel/.lock"},
        {KavelPaths::GetConfigFilePath(w), "/w/ws/.kavel/config.json"},
        {KavelPaths::GetActivityDbPath(w), "/w/ws/.kavel/activity/activity.db"},
        {KavelPaths::GetActivitySettingsPath(w), "/w/ws/.kavel/activity/settings.json"},
        {KavelPaths::GetManifestDbPath(w), "/w/ws/.kavel/store/manifests/manifest.db"},
        {KavelPaths::GetCasStoreRoot(w), "/w/ws/.kavel/store/cas"},
        {KavelPaths::GetTreeStoreRoot(w), "/w/ws/.kavel/store/trees"},
        {KavelPaths::GetFileMetaDbPath(w), "/w/ws/.kavel/store/filemeta.db"},
        {KavelPaths::GetRepairDbPath(w), "/w/ws/.kavel/store/repair/repair.db"},
        {KavelPaths::GetRepairCasRoot(w), "/w/ws/.kavel/store/repair/cas"},
        {KavelPaths::GetRepairShardRoot(w), "/w/ws/.kavel/store/repair/shards"},
        {KavelPaths::GetRepairTempRoot(w), "/w/ws/.kavel/tmp/repair"},
        {KavelPaths::GetRepairRunTempRoot(w), "/w/ws/.kavel/tmp/repair-run"},
        {KavelPaths::GetCurrentSpaceFilePath(w), "/w/ws/.kavel/snapshots/current"},
        {KavelPaths::GetSnapshotIdPath(w, "main", "id1"), "/w/ws/.kavel/snapshots/main/id1"},
        {KavelPaths::GetNotePath("/w/ws/x/../snap"), "/w/ws/snap/note.md"},
        {KavelPaths::GetRepairShardPath(w, "ABCDEF"), "/w/ws/.kavel/store/repair/shards/AB/CD/ABCDEF.rshard"},
        // the root is made absolute and normalised first
        {KavelPaths::GetTempRoot("/w//ws/./sub/../"), "/w/ws/.kavel/tmp"},
        {KavelPaths::GetKavelRoot("/"), "/.kavel"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);

    // A relative root hangs on the current directory of the process, so its result changes when
    // that directory does.
    EXPECT_EQ(PathText::NormalizeRoot("rel"), posix::CurrentDirectory() + "/rel");
    // A ".." at the top has nowhere to go: "/a/.." gives "/", the second ".." stays there, and b
    // follows.
    EXPECT_EQ(PathText::NormalizeRoot("/a/../../b"), "/b");
    EXPECT_EQ(PathText::NormalizeRoot("/a/b\\c"), "/a/b\\c");  // '\' is a name character
}

TEST(KavelPathsTest, ArgumentErrors) {
    // White space alone counts as empty. The space name is checked before the snapshot id, so the
    // row with both bad reports the empty name and not the slash in "a/b". Hash "abc" is refused
    // because three characters cannot fill two folder levels of two.
    const std::pair<std::string, std::string> cases[] = {
        {ArgumentMessage([] { KavelPaths::GetStoreRoot("  "); }),
         "Workspace root must not be null or empty."},
        {ArgumentMessage([] { KavelPaths::GetNotePath(""); }),
         "snapshotIdRoot must not be null or empty."},
        {ArgumentMessage([] { KavelPaths::GetSnapshotIdPath("/w", "main", "a/b"); }),
         "Name contains invalid characters for a file/folder name."},
        {ArgumentMessage([] { KavelPaths::GetSnapshotIdPath("/w", "  ", "a/b"); }),
         "Name must not be null or empty."},
        {ArgumentMessage([] { KavelPaths::GetSnapshotsSpacePath("/w", ".."); }),
         "Name must not be '.' or '..'."},
        {ArgumentMessage([] { KavelPaths::GetSnapshotsSpacePath("/w", "."); }),
         "Name must not be '.' or '..'."},
        {ArgumentMessage([] { KavelPaths::GetRepairShardPath("/w", "abc"); }),
         "Invalid repair shard hash."},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);

    // The refused set is wider than what POSIX forbids in a name, which is just '/' and NUL;
    // control characters are refused as well.
    for (const char* bad : {"a\\b", "a:b", "a*", "a?", "a|b", "<a>", "a\"", "a\tb", "a\x1f"}) {
        EXPECT_EQ(ArgumentMessage([&] { KavelPaths::EnsureValidName(bad, "n"); }),
                  "Name contains invalid characters for a file/folder name.")
            << bad;
    }
    // Just "." and ".." are reserved, so "..." and " ." pass, as do inner spaces and UTF-8 bytes
    // outside ASCII.
    for (const char* good : {"main", "Main Space", "...", " .", "@0", "\xC3\xA9t\xC3\xA9"}) {
        EXPECT_NO_THROW(KavelPaths::EnsureValidName(good, "n")) << good;
    }
}

TEST(KavelPathsTest, FanOutPaths) {
    // The Try variants answer a short hash, a blank hash or a blank root with no value where the
    // plain builders throw. Four characters are the least that work, as "abcd" shows below.
    EXPECT_FALSE(KavelPaths::TryGetCasChunkPath("/s/cas", "ABC").has_value());
    EXPECT_FALSE(KavelPaths::TryGetCasChunkPath(" ", "ABCDEF").has_value());
    // Four spaces are long enough for the fan-out, so this row needs the separate check for blank
    // text.
    EXPECT_FALSE(KavelPaths::TryGetCasChunkPath("/s/cas", "    ").has_value());
    EXPECT_EQ(KavelPaths::TryGetCasChunkPath("/s/cas", "ABCDEF"), "/s/cas/AB/CD/ABCDEF.zst");
    // The letter case of the hash is kept, so "abcd" and "ABCD" lead to different paths.
    EXPECT_EQ(KavelPaths::TryGetCasChunkPath("rel/cas", "abcd"), "rel/cas/ab/cd/abcd.zst");  // root unchanged
    EXPECT_EQ(KavelPaths::TryGetTreeObjectPath("/s/trees", "0011AA"), "/s/trees/00/11/0011AA.ktree.zst");
    EXPECT_FALSE(KavelPaths::TryGetTreeObjectPath("", "0011AA").has_value());
    EXPECT_FALSE(KavelPaths::TryGetRepairShardPath("/w", "").has_value());
}

TEST(KavelPathsTest, ResolveSpaceName) {
    test::TempDir dir;
    const std::string current = KavelPaths::GetCurrentSpaceFilePath(dir.Path());
    // A name given by the caller is returned as it stands, spaces included; trimming applies to
    // text read from the file.
    EXPECT_EQ(KavelPaths::ResolveSpaceName(dir.Path(), " dev "), " dev ");
    EXPECT_EQ(KavelPaths::ResolveSpaceName(dir.Path(), std::nullopt), "main");  // no file
    // The file may be edited by hand or by tools, so a byte order mark, line ends and outer spaces
    // are dropped. If nothing remains, the default space is used.
    const std::pair<std::string, std::string> files[] = {
        {"feature-x\n", "feature-x"},
        {"\xEF\xBB\xBF  other \r\n", "other"},
        {"", "main"},
        {" \n\t", "main"},
    };
    for (const auto& [text, expected] : files) {
        test::WriteFile(current, text);
        // An empty argument counts as not given, so the file decides.
        EXPECT_EQ(KavelPaths::ResolveSpaceName(dir.Path(), ""), expected) << text;
    }
    // An unreadable entry (a folder in place of the file) gives the default.
    test::RemoveTree(current);
    // Here the entry exists but cannot be read as a file, a different failure from the absent file
    // tested above.
    posix::MakeDirectories(current);
    EXPECT_EQ(KavelPaths::ResolveSpaceName(dir.Path(), std::nullopt), "main");
    EXPECT_THROW(KavelPaths::ResolveSpaceName(" ", std::nullopt), ArgumentError);
    // The root matters only when the file has to be consulted, so a given name works even with a
    // blank root, which throws in the line before.
    EXPECT_EQ(KavelPaths::ResolveSpaceName(" ", "x"), "x");
}

TEST(KavelPathsTest, IsUnderDirectoryComparesExactly) {
    struct Case {
        const char* path;
        const char* directory;
        bool expected;
    };
    // Being under a directory is strict: the directory itself does not count, though the same path
    // with a trailing slash does. The character after the prefix must be a slash, which keeps
    // ".kavelx" out, and ".." is resolved first, so "/w/.kavel/../x" is judged as "/w/x". A blank
    // directory contains nothing.
    const Case cases[] = {
        {"/w/.kavel/x", "/w/.kavel", true},
        {"/w/.kavel/x", "/w/.kavel/", true},
        {"/w/.kavelx", "/w/.kavel", false},
        {"/w/.kavel", "/w/.kavel", false},
        {"/w/.kavel/", "/w/.kavel", true},
        {"/w/.KAVEL/x", "/w/.kavel", false},  // host paths compare byte-exact
        {"/w/.kavel/../x", "/w/.kavel", false},
        {"", "/w", false},
        {"/w/x", " ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PathText::IsUnderDirectory(c.path, c.directory), c.expected) << c.path;

    EXPECT_EQ(PathText::RelativeBelow("/w", "/w/.kavel/tmp"), ".kavel/tmp");
    // The root "/" already ends in its separator. Skipping its length plus one, as fits "/w",
    // would cut the dot off ".kavel".
    EXPECT_EQ(PathText::RelativeBelow("/", "/.kavel/tmp"), ".kavel/tmp");

    EXPECT_EQ(PathText::ToFullPathIfRelative("/w", "a/../b"), "/w/b");
    EXPECT_EQ(PathText::ToFullPathIfRelative("/w", "/abs/x"), "/abs/x");
    // Blank input comes back untouched; joining it would produce a path below the root.
    EXPECT_EQ(PathText::ToFullPathIfRelative("/w", "  "), "  ");
}

TEST(KavelSpaceNameRulesTest, Names) {
    // A name starts with a lower-case ASCII letter and has at most 64 characters: one letter plus
    // 63 passes, plus 64 fails. The row with the final line break matters because a pattern whose
    // end anchor also matches before a last newline would let it through. These rules are tighter
    // than EnsureValidName, which accepts "Main Space".
    const std::pair<std::string, bool> cases[] = {
        {"main", true},
        {"a", true},
        {"a" + std::string(63, 'z'), true},
        {"a" + std::string(64, 'z'), false},
        {"feature_x-1", true},
        {"Main", false},
        {"1abc", false},
        {"-abc", false},
        {"_abc", false},
        {"", false},
        {"main\n", false},
        {"ma in", false},
        {"m\xC3\xA9", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(KavelSpaceNameRules::IsValid(name), valid) << name;
}

TEST(ScopedLogicalPathTest, Normalize) {
    struct Case {
        // A std::string with an explicit length is needed for the NUL row, since a plain literal
        // would end at the NUL.
        std::string input;
        bool allowEmpty;
        std::string expected;  // or the error message
    };
    // Backslashes become slashes first, then empty and "." segments fall away: the first input has
    // segments ".", "a", "", "b", ".", "c" and "", which leaves a/b/c. A letter before a colon
    // reads as a drive, also outside ASCII, while "1:x" is just a bad character. Messages quote
    // the raw input, in double quotes with escapes where it holds a backslash or NUL. The flag
    // allowEmpty matters only when no segment remains.
    const Case cases[] = {
        {"./a\\\\b/./c/", false, "a/b/c"},
        {" trail /b ", false, " trail /b "},  // never trimmed: a name may begin or end with a space
        {"a//b///", false, "a/b"},
        {"dir with space/F.TXT", false, "dir with space/F.TXT"},
        {"a/../b", false, "Parent traversal is not allowed: 'a/../b'"},
        {"C:foo", false, "Absolute/rooted paths are not allowed: 'C:foo'"},
        {"\xC3\xA9:foo", false, "Absolute/rooted paths are not allowed: '\xC3\xA9:foo'"},
        {" /x", false, " /x"},  // a folder named " "
        {"/x", false, "Absolute/rooted paths are not allowed: '/x'"},
        {"\\x", false, "Absolute/rooted paths are not allowed: \"\\\\x\""},
        {"1:x", false, "Invalid character ':' in path: '1:x'"},
        {"a/b:c", false, "Invalid character ':' in path: 'a/b:c'"},
        // what() is a C string, so the quoted input shows up to its NUL
        {std::string("a/b\0c", 5), false, "NUL is not allowed in paths: \"a/b\\000c\""},
        {"./.", false, "Path must not be empty: './.'"},
        {"./.", true, ""},
        {"   ", false, "   "},  // a name of only white space
        {"   ", true, "   "},
        {"", false, "Path must not be empty: ''"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        // One variable receives either the path or the error text, so a row fails both when an
        // expected error is not thrown and when an unexpected one is.
        std::string got;
        try {
            got = ScopedLogicalPath::Normalize(c.input, c.allowEmpty);
        } catch (const InvalidOperationError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.input;
    }
}

// A value comes back only if the input holds a backslash and passes the checks, so the caller gets
// a second reading just where it differs from the folded one. A failed check gives nullopt here
// where Normalize throws.
TEST(ScopedLogicalPathTest, NormalizeUnfoldedKeepsBackslashes) {
    EXPECT_EQ(ScopedLogicalPath::NormalizeUnfolded("./a\\b//c/", false), "a\\b/c");
    // Folded, the same input would contain a ".." segment and be refused.
    EXPECT_EQ(ScopedLogicalPath::NormalizeUnfolded("a\\..\\b", false), "a\\..\\b");  // one name, no traversal
    EXPECT_EQ(ScopedLogicalPath::NormalizeUnfolded("a/b", false), std::nullopt);        // nothing to unfold
    EXPECT_EQ(ScopedLogicalPath::NormalizeUnfolded("\\x", false), "\\x");             // a name beginning with '\'
    EXPECT_EQ(ScopedLogicalPath::NormalizeUnfolded("/\\x", false), std::nullopt);      // rooted
    EXPECT_EQ(ScopedLogicalPath::NormalizeUnfolded("a\\b/../c", false), std::nullopt); // fails a check
}

TEST(ScopedLogicalPathTest, NamesOnlyRootWhenNoSegmentNamesAnything) {
    // Empty and "." segments name nothing, however many slashes stand between them.
    for (const char* root : {"", "/", "//", "./", ".", "/./", "././/"}) {
        EXPECT_TRUE(ScopedLogicalPath::NamesOnlyRoot(root)) << root;
    }
    // White space, a backslash and ".." each count as a name here, and one naming segment is
    // enough, as in "./a".
    for (const char* name : {" ", "\t", "\\", "..", ". ", "./a", "a/", "/.x"}) {
        EXPECT_FALSE(ScopedLogicalPath::NamesOnlyRoot(name)) << name;
    }
    // The message shows the text as typed, not the empty result it was reduced to.
    EXPECT_EQ(ScopedLogicalPath::EmptyPathMessage("./"), "Path must not be empty: './'");
}

TEST(ScopedLogicalPathTest, IsUnderDirectory) {
    using SC = StringComparison;
    EXPECT_TRUE(ScopedLogicalPath::IsUnderDirectory("a/b/c", "a/b", SC::Ordinal));
    EXPECT_FALSE(ScopedLogicalPath::IsUnderDirectory("a/b", "a/b", SC::Ordinal));
    // The prefix must end at a segment border, so "bc" does not count as lying in "b".
    EXPECT_FALSE(ScopedLogicalPath::IsUnderDirectory("a/bc", "a/b", SC::Ordinal));
    EXPECT_FALSE(ScopedLogicalPath::IsUnderDirectory("A/B/c", "a/b", SC::Ordinal));
    EXPECT_TRUE(ScopedLogicalPath::IsUnderDirectory("A/B/c", "a/b", SC::OrdinalIgnoreCase));
    // Ignoring case covers letters beyond ASCII too: the two sides are the capital and small form
    // of one accented letter, which differ in their second byte.
    EXPECT_TRUE(ScopedLogicalPath::IsUnderDirectory("\xC3\x89/x", "\xC3\xA9", SC::OrdinalIgnoreCase));
    // The empty directory is the logical root and holds any path that names something, but not
    // itself, as the next line shows.
    EXPECT_TRUE(ScopedLogicalPath::IsUnderDirectory("x", "", SC::Ordinal));
    EXPECT_FALSE(ScopedLogicalPath::IsUnderDirectory("", "", SC::Ordinal));
}

} // namespace
} // namespace kavel
