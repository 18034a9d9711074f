/*
 * Tests for turning a user's diff token into one side of a comparison and then finding a single
 * file on that side. Snapshot cases build a manifest database, resolve a token such as "@0" to a
 * DiffVariantRef and hand that ref to the file resolver. Working-folder cases skip the first step
 * and use a default-constructed ref over real files on disk. Error texts are compared in full, so
 * a change of wording fails here. The last test checks the pairing rules on hand-made entries and
 * needs no storage.
 */
#include "core/Features/Diff/DiffVariantFileResolver.h"
#include "core/Features/Diff/DiffVariantRefResolver.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Diff/DiffVariantUserException.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using test::DirEntry;
using test::FileEntry;
using test::LinkEntry;
using test::ManifestFixture;

// The ids sort by time and their prefixes matter: "20260101" matches only kId1, while "2026010"
// matches all four. After changing an id, recheck the tokens and expected messages below.
const std::string kId1 = "20260101T000000000Z_aaaa";
const std::string kId2 = "20260102T000000000Z_bbbb";
const std::string kId3 = "20260103T000000000Z_bbcc";
const std::string kPending = "20260104T000000000Z_dddd";

// Three completed snapshots and one pending one of space "main", all sharing one tree:
//   a.txt (5 bytes, hash HA), d/ (folder with b.txt), l (link).
struct Workspace {
    ManifestFixture manifest;
    Workspace() {
        manifest.AddTree("SUB", {FileEntry("b.txt", "HB", 7)});
        manifest.AddTree("ROOT", {FileEntry("a.txt", "HA", 5), DirEntry("d", "SUB"), LinkEntry("l")});
        manifest.AddSnapshot("main", kId1);
        manifest.AddSnapshot("main", kId2);
        manifest.AddSnapshot("main", kId3);
        // The 0 is the status quoted by the "not finalized (status=0)" error. This snapshot has
        // the newest id, so "@0" giving kId3 proves that selectors count completed snapshots only.
        manifest.AddSnapshot("main", kPending, 0);
    }
    const std::string& Root() const { return manifest.Root(); }
    DiffVariantRef Resolve(const std::string& token) const {
        return DiffVariantRefResolver::Resolve(Root(), "main", token, CancellationToken::None());
    }
};

// Runs the action and returns the text of the user error it throws. Other exception types are not
// caught, so they escape and fail the test instead of passing as a user error. The fixed text for
// "nothing thrown" matches no expected message, so a missing error shows up as a readable
// mismatch.
std::string UserError(const std::function<void()>& action) {
    try {
        action();
    } catch (const DiffVariantUserException& error) {
        return error.what();
    }
    return "(no user error)";
}

TEST(DiffVariantRefResolverTest, DotTokensGiveTheWorkingFolderWithoutTouchingAnything) {
    test::TempDir empty;  // no .kavel at all
    for (const std::string token : {".", "./", ".\\", "  .  "}) {
        auto side = DiffVariantRefResolver::Resolve(empty.Path(), "main", token, CancellationToken::None());
        EXPECT_EQ(side.Kind, DiffVariantRefKind::WorkingFolder) << token;
        EXPECT_EQ(side.Display, ".");
        // Token keeps the input exactly, spaces and slash included, while Display is normalised to
        // ".".
        EXPECT_EQ(side.Token, token);
        EXPECT_FALSE(side.ManifestDbPath);
    }
}

TEST(DiffVariantRefResolverTest, SelectorsAndIds) {
    Workspace ws;
    struct Case {
        std::string token;
        std::string id;
    };
    // Newest first, the completed snapshots are kId3, kId2, kId1, so "@0" is kId3 and "@2" is
    // kId1. Spaces around or inside a selector and a plus sign are accepted. An id may be given in
    // full or as a prefix that fits one snapshot.
    const std::vector<Case> cases = {
        {"@0", kId3}, {"@ 1", kId2}, {"@+1", kId2}, {" @2 ", kId1}, {kId2, kId2}, {"20260101", kId1},
        {kPending.substr(0, 0) + "20260103T000000000Z_bbc", kId3},
    };
    for (const auto& c : cases) {
        auto side = ws.Resolve(c.token);
        EXPECT_EQ(side.Kind, DiffVariantRefKind::Snapshot) << c.token;
        EXPECT_EQ(side.SnapshotId, c.id) << c.token;
        // Unlike the dot tokens, a snapshot shows the token as typed: " @2 " keeps its spaces.
        EXPECT_EQ(side.Display, c.token);
        EXPECT_TRUE(side.HasTree);
        EXPECT_TRUE(side.CaseSensitive);
        EXPECT_EQ(side.ManifestDbPath, ws.manifest.DbPath());
    }
}

TEST(DiffVariantRefResolverTest, UserErrors) {
    Workspace ws;
    // The file really exists in the workspace root, so this token names a path on disk. Compare
    // "zzz" in the next test, which names nothing and gets a lookup error instead.
    test::WriteFile(ws.Root() + "/notes.txt", "x");
    const std::string help = "Use '@0' for latest, '@1' for previous, etc.";
    struct Case {
        std::string token;
        std::string message;
    };
    // The messages quote the token untrimmed, as " @1.5" shows. The pending snapshot is found by
    // its full id and then refused because of its status, whereas "@N" skips it silently.
    const std::vector<Case> cases = {
        {"@", "Invalid snapshot selector '@'. " + help},
        {"@-1", "Invalid snapshot selector '@-1'. " + help},
        {"@x", "Invalid snapshot selector '@x'. " + help},
        {" @1.5", "Invalid snapshot selector ' @1.5'. " + help},
        {"notes.txt", "Path input is not supported for diff-file/diff-text. Use '.' for working folder, or a snapshot "
                      "selector (<id|@N>). Input: notes.txt"},
        {ws.Root() + "/.kavel", "Path input is not supported for diff-file/diff-text. Use '.' for working folder, or a "
                                "snapshot selector (<id|@N>). Input: " + ws.Root() + "/.kavel"},
        {kPending, "Snapshot '" + kPending + "' is not finalized (status=0)."},
    };
    for (const auto& c : cases) EXPECT_EQ(UserError([&] { ws.Resolve(c.token); }), c.message) << c.token;
}

TEST(DiffVariantRefResolverTest, LookupErrorsPassThroughFromTheReader) {
    Workspace ws;
    // Sorts the outcome into three kinds. A user error collapses to a fixed text, because the
    // point here is that the reader's InvalidOperationError arrives with its own type and message,
    // not rewrapped for the user.
    auto message = [&](const std::string& token) {
        try {
            ws.Resolve(token);
        } catch (const DiffVariantUserException&) {
            return std::string("user error");
        } catch (const InvalidOperationError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    // Three completed snapshots give the indexes 0 to 2, hence the maximum "@2".
    EXPECT_EQ(message("@5"), "Snapshot selector '@5' is out of range for space 'main'. Max is '@2'.");
    // The pending snapshot makes the prefix ambiguous, but only completed ones are named.
    EXPECT_EQ(message("2026010"), "Snapshot prefix '2026010' is ambiguous in space 'main'. Examples: '" + kId3 +
                                      "', '" + kId2 + "'.");
    EXPECT_EQ(message("zzz"), "Snapshot 'zzz' not found in space 'main'.");
}

TEST(DiffVariantRefResolverTest, MissingManifestDatabase) {
    test::TempDir root;
    // The .kavel folder exists, so the only thing wrong is the absent database file.
    posix::MakeDirectories(root / ".kavel");
    EXPECT_EQ(UserError([&] { DiffVariantRefResolver::Resolve(root.Path(), "main", "@0", CancellationToken::None()); }),
              "manifest.db not found: " + root.Path() + "/.kavel/store/manifests/manifest.db");
}

TEST(DiffVariantFileResolverTest, SnapshotLookupFindsOnlyRegularFiles) {
    Workspace ws;
    const auto side = ws.Resolve("@0");
    auto lookup = [&](const std::string& path) {
        return DiffVariantFileResolver::Resolve(ws.Root(), side, path, CancellationToken::None());
    };
    auto file = lookup("a.txt");
    EXPECT_TRUE(file.Exists);
    // Size and hash are the values given to FileEntry in Workspace. WorkingPath stays unset
    // because the entry comes from the snapshot, not from disk.
    EXPECT_EQ(file.Bytes, 5);
    EXPECT_EQ(file.ContentHash, "HA");
    EXPECT_FALSE(file.WorkingPath);
    EXPECT_TRUE(lookup("d/b.txt").Exists);
    // A folder, a link, an unknown name and a name in the wrong case all come back as not existing
    // rather than as errors. "A.TXT" misses because this snapshot is case-sensitive. LogicalPath
    // then echoes the requested path.
    for (const std::string missing : {"d", "l", "nope.txt", "A.TXT"}) {
        auto entry = lookup(missing);
        EXPECT_FALSE(entry.Exists) << missing;
        EXPECT_EQ(entry.LogicalPath, missing);
    }
}

TEST(DiffVariantFileResolverTest, CaseInsensitiveSnapshotReportsTheStoredName) {
    ManifestFixture manifest;
    manifest.AddTree("ROOT", {FileEntry("README.md", "HR", 3)}, false);
    // Tree and snapshot are both added with a final false, and the resolved side then reads as
    // case-insensitive and as a Windows snapshot.
    manifest.AddSnapshot("main", kId1, 1, std::string("ROOT"), false);
    const auto side = DiffVariantRefResolver::Resolve(manifest.Root(), "main", "@0", CancellationToken::None());
    EXPECT_FALSE(side.CaseSensitive);
    EXPECT_TRUE(side.IsWindowsSnapshot);
    auto entry = DiffVariantFileResolver::Resolve(manifest.Root(), side, "readme.md", CancellationToken::None());
    EXPECT_TRUE(entry.Exists);
    EXPECT_EQ(entry.LogicalPath, "README.md");
}

TEST(DiffVariantFileResolverTest, WorkingFolderKinds) {
    test::TempDir root;
    test::WriteFile(root / "f.txt", "12345");
    posix::MakeDirectories(root / "dir");
    // The link points at a regular file, yet the lookup below must report it as special: a link in
    // the last path component is not followed.
    posix::CreateSymlink("f.txt", root / "link");
    DiffVariantRef side;
    auto lookup = [&](const std::string& path) { return DiffVariantFileResolver::ResolveWorkingFile(root.Path(), side, path); };

    auto file = lookup("f.txt");
    EXPECT_TRUE(file.Exists);
    EXPECT_FALSE(file.IsSpecial);
    EXPECT_EQ(file.Bytes, 5);
    EXPECT_EQ(file.WorkingPath, root / "f.txt");

    auto dir = lookup("dir");
    EXPECT_TRUE(dir.Exists);
    EXPECT_TRUE(dir.IsDirectory);
    // Folders report zero bytes, whatever size the file system gives them.
    EXPECT_EQ(dir.Bytes, 0);

    auto link = lookup("link");
    EXPECT_TRUE(link.Exists);
    EXPECT_TRUE(link.IsSpecial);

    auto missing = lookup("dir/none.txt");
    EXPECT_FALSE(missing.Exists);
    // A missing file still carries the path where it was looked for.
    EXPECT_EQ(missing.WorkingPath, root / "dir/none.txt");
}

TEST(DiffVariantFileResolverTest, SymbolicLinkAncestorLeadingOutIsAnEscape) {
    test::TempDir outside;
    test::WriteFile(outside / "secret.txt", "s");
    test::TempDir root;
    posix::CreateSymlink(outside.Path(), root / "out");
    posix::MakeDirectories(root / "in");
    posix::CreateSymlink(root / "in", root / "alias");
    test::WriteFile(root / "in/ok.txt", "k");
    DiffVariantRef side;
    // The second path does not exist at all but must still be refused as an escape, not reported
    // as missing. The third leaves the root by ".." without any link.
    for (const std::string path : {"out/secret.txt", "out/missing/deeper.txt", "../x"}) {
        EXPECT_EQ(UserError([&] { DiffVariantFileResolver::ResolveWorkingFile(root.Path(), side, path); }),
                  "Path escapes workspace: " + path);
    }
    // A link that stays inside the workspace is followed.
    EXPECT_TRUE(DiffVariantFileResolver::ResolveWorkingFile(root.Path(), side, "alias/ok.txt").Exists);
}

TEST(DiffVariantFileResolverTest, ValidateComparableFiles) {
    // With only the first argument set to true, the entry stands for an ordinary regular file.
    auto entry = [](bool exists, bool dir = false, bool special = false) {
        DiffVariantFileEntry e;
        e.Exists = exists;
        e.IsDirectory = dir;
        e.IsSpecial = special;
        return e;
    };
    struct Case {
        DiffVariantFileEntry left;
        DiffVariantFileEntry right;
        std::optional<std::string> message;
    };
    // The cases fix the order of the checks. Existence comes before kind, so a special left file
    // with a missing right one reports the right side as missing. When both sides are folders, the
    // left one is named. No message means the pair can be compared.
    const std::vector<Case> cases = {
        {entry(true), entry(true), std::nullopt},
        {entry(true), entry(false), "file not found on right side: p"},
        {entry(false), entry(true), "file not found on left side: p"},
        {entry(false), entry(true, true), "file not found on left side: p"},
        {entry(false), entry(false), "file not found on either side: p"},
        {entry(true, true), entry(true, true), "path is a directory on left side: p"},
        {entry(true), entry(true, true), "path is a directory on right side: p"},
        {entry(true, false, true), entry(true), "path is not a regular file on left side: p"},
        {entry(true), entry(true, false, true), "path is not a regular file on right side: p"},
        {entry(true, false, true), entry(false), "file not found on right side: p"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(DiffVariantFileResolver::ValidateComparableFiles(cases[i].left, cases[i].right, "p"), cases[i].message)
            << "case " << i;
    }
}

} // namespace
} // namespace kavel
