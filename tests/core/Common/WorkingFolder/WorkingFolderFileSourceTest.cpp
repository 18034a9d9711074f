/*
 * Builds real temporary folder trees, walks them and compares the emitted entries with exact
 * lists. Walk flattens each entry through Describe to one readable line, while Entries keeps the
 * whole records for checks on size, times and inode. The order of entries depends on how the file
 * system lists a folder, so a test either derives its expectation from ListingOrder, sorts before
 * comparing, or has too few entries for the order to vary. Plain walks come first, then ignore
 * rules, failures, scoped walks, nested .kavel folders and the probe of a single path.
 */
#include "core/Common/WorkingFolder/WorkingFolderFileSource.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/WorkingFolder/ScopedWorkingFolderFileSource.h"
#include "core/Common/Workspace/KavelIgnoreConfig.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UnprivilegedRerun.h"

namespace kavel {
namespace {

using Kind = WorkingFolderEntryKind;

// One line per entry: "enter:<path>", "exit:<path>", or "<Kind>:<path>[:<extra>]".
std::string Describe(const WorkingFolderEntry& e) {
    // Markers must be recognised before the general form, because they also travel in SpecialKind.
    // Without these two returns a folder's marker would print as its Kind plus the marker text. A
    // plain walk gives its root the empty logical path, so the root's markers read just "enter:"
    // and "exit:".
    if (e.SpecialKind && *e.SpecialKind == WorkingFolderEntry::kDirEnterMarker) return "enter:" + e.LogicalPath;
    if (e.SpecialKind && *e.SpecialKind == WorkingFolderEntry::kDirExitMarker) return "exit:" + e.LogicalPath;
    // The optional parts follow in a fixed order, link target first: a link gives
    // "SymlinkFile:filelink:target.txt" and a pipe gives "SpecialFile:pipe:fifo".
    std::string text = std::string(ToString(e.Kind)) + ":" + e.LogicalPath;
    if (e.LinkTarget) text += ":" + *e.LinkTarget;
    if (e.SpecialKind) text += ":" + *e.SpecialKind;
    return text;
}

// Lines stay in visiting order, so a comparison without sorting also checks the order. If the walk
// throws, the lines gathered so far are lost with the local vector; a test that needs to count
// visits passes its own visitor instead.
std::vector<std::string> Walk(const IWorkingFolderFileSource& source, const CancellationToken& token = {}) {
    std::vector<std::string> out;
    source.EnumerateEntries([&](const WorkingFolderEntry& e) { out.push_back(Describe(e)); }, token);
    return out;
}

// Copies each entry, so the records can be examined after the walk and its source are gone.
std::vector<WorkingFolderEntry> Entries(const IWorkingFolderFileSource& source) {
    std::vector<WorkingFolderEntry> out;
    source.EnumerateEntries([&](const WorkingFolderEntry& e) { out.push_back(e); }, {});
    return out;
}

// The names of a folder in listing order, without ".kavel".
std::vector<std::string> ListingOrder(const std::string& folder) {
    std::vector<std::string> names;
    // The expectation holds only if two listings of an unchanged folder give the same order, so
    // nothing may be added to the folder between this call and the walk.
    for (const auto& e : posix::ListDirectory(folder)) {
        if (e.name != ".kavel") names.push_back(e.name);
    }
    return names;
}

// GoogleTest constructs a new fixture for each test, so every test starts with its own m_dir and
// cannot see files left by another.
class WorkingFolderFileSourceTest : public ::testing::Test {
protected:
    std::string P(const std::string& relative) const { return m_dir / relative; }
    test::TempDir m_dir;
};

TEST_F(WorkingFolderFileSourceTest, OnlyMetadataFolder) {
    posix::MakeDirectories(P(".kavel/store"));
    test::WriteFile(P(".kavel/config.json"), "{}");
    // The root never gets an entry of its own here, only its pair of markers, which the last
    // constructor argument switches on. With markers off, a workspace holding just its metadata
    // therefore yields nothing at all.
    EXPECT_EQ(Walk(WorkingFolderFileSource(m_dir.Path(), nullptr, true)), (std::vector<std::string>{"enter:", "exit:"}));
    EXPECT_TRUE(Walk(WorkingFolderFileSource(m_dir.Path(), nullptr, false)).empty());
}

TEST_F(WorkingFolderFileSourceTest, OrderWithAndWithoutMarkers) {
    test::WriteFile(P("a.txt"), "a");
    test::WriteFile(P("A/x"), "x");
    posix::MakeDirectories(P("B"));
    // Expected: own entries in listing order, then sub-folder blocks with the last listed first.
    std::vector<std::string> own, blocks, flatBlocks;
    std::vector<std::string> order = ListingOrder(m_dir.Path());
    // All direct children of the root are reported before any sub-folder is opened, so both
    // folders appear here as entries ahead of their contents.
    for (const auto& name : order) own.push_back(name == "a.txt" ? "RegularFile:a.txt" : "RealDirectory:" + name);
    // Sub-folders are opened in the reverse of listing order. If the listing is a.txt, A, B, the
    // walk reports those three, then the block of B, then the block of A.
    std::reverse(order.begin(), order.end());
    for (const auto& name : order) {
        if (name == "a.txt") continue;
        blocks.push_back("enter:" + name);
        // Only A has a child. The comma keeps both pushes under the one condition, so the version
        // without markers gets the same file line.
        if (name == "A") blocks.push_back("RegularFile:A/x"), flatBlocks.push_back("RegularFile:A/x");
        blocks.push_back("exit:" + name);
    }
    std::vector<std::string> expected{"enter:"};
    expected.insert(expected.end(), own.begin(), own.end());
    expected.insert(expected.end(), blocks.begin(), blocks.end());
    expected.push_back("exit:");
    EXPECT_EQ(Walk(WorkingFolderFileSource(m_dir.Path(), nullptr, true)), expected);

    // Switching markers off must remove lines without reordering the rest: the root's children
    // still come first, followed by A/x. The empty folder B leaves only its own entry.
    std::vector<std::string> flat = own;
    flat.insert(flat.end(), flatBlocks.begin(), flatBlocks.end());
    EXPECT_EQ(Walk(WorkingFolderFileSource(m_dir.Path(), nullptr, false)), flat);

    // The root is spelled with a trailing "/./" to show that it is normalised: the physical path
    // below must not contain the extra parts.
    const auto entries = Entries(WorkingFolderFileSource(m_dir.Path() + "/./", nullptr, false));
    const auto file = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.LogicalPath == "a.txt"; });
    ASSERT_NE(file, entries.end());
    EXPECT_EQ(file->PhysicalPath, m_dir.Path() + "/a.txt");
    EXPECT_EQ(file->Length, 1);
    // Times and inode are compared with a fresh Lstat, since their values differ on each run. The
    // file must stay untouched between the walk and these checks.
    EXPECT_EQ(file->LastWriteTimeUtcTicks, posix::Lstat(P("a.txt"))->lastWriteTicks);
    EXPECT_EQ(file->Inode, posix::Lstat(P("a.txt"))->inode);
    EXPECT_EQ(file->ChangeTimeUtcTicks, posix::Lstat(P("a.txt"))->changeTicks);
}

TEST_F(WorkingFolderFileSourceTest, ClassifiesLinksSpecialFilesAndOddNames) {
    test::WriteFile(P("target.txt"), "12345");
    test::WriteFile(P("inner/f"), "f");
    // Neither folder is the root's own metadata: this one differs in letter case, and the next one
    // sits below a sub-folder. Both must be listed together with their contents.
    test::WriteFile(P(".KAVEL/kept"), "k");
    test::WriteFile(P("sub/.kavel/kept"), "k");
    // The C++ literal holds a single backslash, which is an ordinary name character on POSIX. The
    // result is one file directly in the root, not a file b inside a folder a.
    test::WriteFile(P("a\\b"), "backslash");
    posix::CreateSymlink("inner", P("dirlink"));
    posix::CreateSymlink("target.txt", P("filelink"));
    // Links whose target cannot be resolved cannot be called file or directory links. This one
    // points at nothing and the next one at itself; both are reported as SymlinkUnknown with the
    // link text kept.
    posix::CreateSymlink("missing", P("dangling"));
    posix::CreateSymlink("loop", P("loop"));
    posix::CreateFifo(P("pipe"));
    // A second name of target.txt is just another regular file.
    ASSERT_EQ(test::RunShell("ln target.txt hard", m_dir.Path()).exitCode, 0);
    // A name that is not UTF-8, as a file and as a folder (whose contents are not walked).
    ASSERT_EQ(test::RunShell("printf x > \"$(printf 'bad\\377')\" && mkdir \"$(printf 'dir\\376')\" && "
                             "touch \"$(printf 'dir\\376')/inside\"",
                             m_dir.Path())
                  .exitCode,
              0);

    // The exact list also proves absences: there is no dirlink/f, so a link to a folder is
    // reported but not entered.
    std::vector<std::string> got = Walk(WorkingFolderFileSource(m_dir.Path(), nullptr, false));
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected{
        "RealDirectory:.KAVEL",
        "RealDirectory:inner",
        "RealDirectory:sub",
        "RealDirectory:sub/.kavel",
        "RegularFile:.KAVEL/kept",
        "RegularFile:a\\b",
        "RegularFile:hard",
        "RegularFile:inner/f",
        "RegularFile:sub/.kavel/kept",
        "RegularFile:target.txt",
        "SpecialFile:bad\xFF:invalid_utf8_name",
        "SpecialFile:dir\xFE:invalid_utf8_name",
        "SpecialFile:pipe:fifo",
        "SymlinkDirectory:dirlink:inner",
        "SymlinkFile:filelink:target.txt",
        "SymlinkUnknown:dangling:missing",
        "SymlinkUnknown:loop:loop",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

TEST_F(WorkingFolderFileSourceTest, IgnoreRulesAndTraversalHint) {
    for (const char* f : {"logs/keep.txt", "logs/other.txt", "logs/sub/deep.txt", "src/a.c", "src/a.o", "build/out.bin"}) {
        test::WriteFile(P(f), "x");
    }
    // The first rule drops everything below logs and the second brings one file back. The rule for
    // build has no such exception, so that folder can be skipped whole. The *.o pattern removes
    // src/a.o while src/a.c stays.
    const auto lists = KavelIgnoreConfig::TryParse(
        R"({"exclude": ["logs/**", "!logs/keep.txt", "build/"], "excludeFiles": ["*.o"]})");
    ASSERT_TRUE(lists);
    const auto filter = KavelIgnoreConfig::Compile(*lists);
    std::vector<std::string> got = Walk(WorkingFolderFileSource(m_dir.Path(), filter, true));
    // The ignored folder 'logs' is entered (markers, no entry of its own); 'logs/sub' and 'build' are not.
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    // The expected list is typed in byte order, where capitals precede small letters, so only the
    // result needs sorting. Note that "enter:logs" is there without a "RealDirectory:logs".
    EXPECT_EQ(sorted, (std::vector<std::string>{"RealDirectory:src", "RegularFile:logs/keep.txt", "RegularFile:src/a.c",
                                                "enter:", "enter:logs", "enter:src", "exit:", "exit:logs", "exit:src"}));
}

TEST_F(WorkingFolderFileSourceTest, ErrorsCancellationAndVisitorExceptions) {
    test::WriteFile(P("d/f"), "x");
    CancellationSource cancelled;
    cancelled.Cancel();
    // The token is cancelled before the walk begins, so even this tiny tree must end in an error,
    // not in a complete or partial list.
    EXPECT_THROW(Walk(WorkingFolderFileSource(m_dir.Path(), nullptr, true), cancelled.Token()), OperationCanceledError);

    struct Stop {};
    WorkingFolderFileSource source(m_dir.Path(), nullptr, false);
    int seen = 0;
    // The visitor counts first and then throws. Its exception must reach the caller with its own
    // type, and the count of 1 shows that the walk stopped there, although d and d/f would make
    // two entries.
    EXPECT_THROW(source.EnumerateEntries([&](const WorkingFolderEntry&) { ++seen, throw Stop{}; }, {}), Stop);
    EXPECT_EQ(seen, 1);

    // A root that does not exist is an error and must not look like an empty folder. A blank root
    // path is refused by the constructor itself.
    EXPECT_THROW(Walk(WorkingFolderFileSource(P("missing"), nullptr, false)), DirectoryNotFoundError);
    EXPECT_THROW(WorkingFolderFileSource(" ", nullptr, false), ArgumentNullError);
}

TEST_F(WorkingFolderFileSourceTest, UnreadableFolderEndsTheWalk) {
    // Root bypasses permission bits, so mode 0 would not block the walk there; this test needs an
    // ordinary user.
    KAVEL_RERUN_UNPRIVILEGED_IF_NEEDED();
    test::WriteFile(P("d/f"), "x");
    posix::ChangeMode(P("d"), 0);
    try {
        Walk(WorkingFolderFileSource(m_dir.Path(), nullptr, false));
        // Records the failure without leaving the test, so the mode of d is still restored below.
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "Access to the path '" + P("d") + "' is denied.");
    }
    // Gives access back, because a folder with mode 0 that still holds a file cannot be emptied
    // and removed by an ordinary user.
    posix::ChangeMode(P("d"), 0755);
}

TEST_F(WorkingFolderFileSourceTest, ScopedWalk) {
    test::WriteFile(P("src/lib/a.c"), "a");
    test::WriteFile(P("src/lib/gen/g.c"), "g");
    test::WriteFile(P("src/lib/.kavel/store/manifests/manifest.db"), "another workspace's: skipped");
    test::WriteFile(P("src/lib/t.tmp"), "t");
    // Rules are written relative to the workspace root, not to the scope folder, so the scoped
    // walk has to judge src/lib/gen by its full logical path.
    const auto lists = KavelIgnoreConfig::TryParse(R"({"excludeFiles": ["*.tmp"], "exclude": ["src/lib/gen/"]})");
    // The slashes around the prefix are stripped, as the next check shows. The first flag turns
    // markers on and the second asks for an entry for the scope folder itself.
    ScopedWorkingFolderFileSource scoped(P("src/lib"), "/src/lib/", KavelIgnoreConfig::Compile(*lists), true, true);
    EXPECT_EQ(scoped.LogicalPrefix(), "src/lib");
    // A '\' is part of a name, as in the names the walk meets.
    ScopedWorkingFolderFileSource named(P("src/lib"), "src\\lib/", AllowAllPathIgnoreFilter::Instance(), false, false);
    EXPECT_EQ(named.LogicalPrefix(), "src\\lib");
    // The scope folder's entry comes before its enter marker. gen and t.tmp fall to the rules and
    // .kavel to its manifest, which leaves one file, so no sorting is needed.
    EXPECT_EQ(Walk(scoped), (std::vector<std::string>{"RealDirectory:src/lib", "enter:src/lib", "RegularFile:src/lib/a.c",
                                                      "exit:src/lib"}));

    // The root entry is left out when the rules ignore the scope folder; its contents are still judged.
    const auto ignoreScope = KavelIgnoreConfig::TryParse(R"({"exclude": ["src/lib/"]})");
    ScopedWorkingFolderFileSource ignored(P("src/lib"), "src/lib", KavelIgnoreConfig::Compile(*ignoreScope), false, true);
    // This rule set has no *.tmp pattern and no rule naming gen, so both reappear; only the line
    // for src/lib is missing.
    auto got = Walk(ignored);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"RealDirectory:src/lib/gen", "RegularFile:src/lib/a.c",
                                             "RegularFile:src/lib/gen/g.c", "RegularFile:src/lib/t.tmp"}));

    // Here a null filter is refused, whereas the plain source accepts one. Callers without rules
    // pass AllowAllPathIgnoreFilter.
    EXPECT_THROW(ScopedWorkingFolderFileSource(P("src"), "src", nullptr, false, false), ArgumentNullError);
    EXPECT_THROW(ScopedWorkingFolderFileSource::PrefixedPathIgnoreFilter(nullptr, "x"), ArgumentNullError);
}

// Only a workspace root's own .kavel is always left out; further down (and at the top of a scoped
// walk) a .kavel is the user's unless it holds another workspace's store.
TEST_F(WorkingFolderFileSourceTest, OnlyTheRootsOwnOrAnotherWorkspacesKavelIsLeftOut) {
    test::WriteFile(P(".kavel/config.json"), "{}");
    test::WriteFile(P("sub/.kavel/kept"), "a user's folder");
    test::WriteFile(P("file/.kavel"), "a user's file");
    test::WriteFile(P("inner/w"), "w");
    // The file store/manifests/manifest.db is what marks a .kavel as a workspace's own. The next
    // line builds the same folders with a different file name, and that tree must be listed in
    // full.
    test::WriteFile(P("inner/.kavel/store/manifests/manifest.db"), "another workspace");
    test::WriteFile(P("inner/old/.kavel/store/manifests/other.db"), "no manifest: a user's folder");
    auto sorted = [](std::vector<std::string> lines) {
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    // Two metadata folders are missing from the expectation: the root's, and inner/.kavel with all
    // it holds. The neighbour inner/w remains, so only the .kavel is cut out, not the folder
    // around it.
    EXPECT_EQ(sorted(Walk(WorkingFolderFileSource(m_dir.Path(), nullptr, false))),
              sorted({"RealDirectory:sub", "RealDirectory:sub/.kavel", "RegularFile:sub/.kavel/kept",
                      "RealDirectory:file", "RegularFile:file/.kavel", "RealDirectory:inner", "RegularFile:inner/w",
                      "RealDirectory:inner/old", "RealDirectory:inner/old/.kavel",
                      "RealDirectory:inner/old/.kavel/store", "RealDirectory:inner/old/.kavel/store/manifests",
                      "RegularFile:inner/old/.kavel/store/manifests/other.db"}));

    const auto allowAll = AllowAllPathIgnoreFilter::Instance();
    // Starting the walk in sub puts this .kavel at the top level, where a plain walk would drop
    // it. A scoped walk has to decide by the manifest instead of by position.
    EXPECT_EQ(sorted(Walk(ScopedWorkingFolderFileSource(P("sub"), "sub", allowAll, false, false))),
              sorted({"RealDirectory:sub/.kavel", "RegularFile:sub/.kavel/kept"}));
    EXPECT_EQ(Walk(ScopedWorkingFolderFileSource(P("file"), "file", allowAll, false, false)),
              (std::vector<std::string>{"RegularFile:file/.kavel"}));
    EXPECT_EQ(sorted(Walk(ScopedWorkingFolderFileSource(P("inner"), "inner", allowAll, false, false))),
              sorted({"RegularFile:inner/w", "RealDirectory:inner/old", "RealDirectory:inner/old/.kavel",
                      "RealDirectory:inner/old/.kavel/store", "RealDirectory:inner/old/.kavel/store/manifests",
                      "RegularFile:inner/old/.kavel/store/manifests/other.db"}));
    // A link to a store does not make a workspace: the link is listed as a link, never followed.
    posix::MakeDirectories(P("linked/.kavel"));
    // The target really contains a manifest.db, so a check that followed links would wrongly drop
    // linked/.kavel.
    posix::CreateSymlink(P("inner/.kavel/store"), P("linked/.kavel/store"));
    EXPECT_EQ(sorted(Walk(ScopedWorkingFolderFileSource(P("linked"), "linked", allowAll, false, false))),
              sorted({"RealDirectory:linked/.kavel", "SymlinkDirectory:linked/.kavel/store:" + P("inner/.kavel/store")}));
}

TEST_F(WorkingFolderFileSourceTest, ProbeSingleEntry) {
    test::WriteFile(P("f.txt"), "hello");
    posix::CreateSymlink("f.txt", P("link"));
    posix::CreateFifo(P("pipe"));
    EXPECT_FALSE(WorkingFolderFileSource::ProbeSingleEntry("x", P("missing")).has_value());
    // A path that runs through a regular file fails differently in the system than a missing name,
    // yet both must give an empty result and no exception.
    EXPECT_FALSE(WorkingFolderFileSource::ProbeSingleEntry("x", P("f.txt/below")).has_value());
    const auto file = WorkingFolderFileSource::ProbeSingleEntry("f.txt", P("./f.txt"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Kind, Kind::RegularFile);
    EXPECT_EQ(file->PhysicalPath, P("f.txt"));
    EXPECT_EQ(file->Length, 5);
    EXPECT_EQ(file->LastWriteTimeUtcTicks, posix::Lstat(P("f.txt"))->lastWriteTicks);
    EXPECT_EQ(file->Inode, posix::Lstat(P("f.txt"))->inode);
    EXPECT_EQ(file->ChangeTimeUtcTicks, posix::Lstat(P("f.txt"))->changeTicks);
    // The probe looks at the link itself, not at the file behind it. The logical path is simply
    // the caller's first argument, as the "d" given for the temporary folder below also shows.
    EXPECT_EQ(Describe(*WorkingFolderFileSource::ProbeSingleEntry("link", P("link"))), "SymlinkFile:link:f.txt");
    EXPECT_EQ(Describe(*WorkingFolderFileSource::ProbeSingleEntry("pipe", P("pipe"))), "SpecialFile:pipe:fifo");
    EXPECT_EQ(WorkingFolderFileSource::ProbeSingleEntry("d", m_dir.Path())->Kind, Kind::RealDirectory);
    EXPECT_THROW(WorkingFolderFileSource::ProbeSingleEntry("", P("f.txt")), ArgumentNullError);

    WorkingFolderFileSource source(m_dir.Path(), nullptr, false);
    EXPECT_EQ(source.ToLogicalPathOrThrow(P("a/b")), "a/b");
    EXPECT_EQ(source.ToLogicalPathOrThrow(m_dir.Path()), "");
    // The path shares its leading characters with the root but names a sibling: for a root /t/ab
    // it would be /t/abx/y. A bare text prefix test would accept it, so the match has to end at a
    // separator.
    EXPECT_THROW(source.ToLogicalPathOrThrow(m_dir.Path() + "x/y"), IoError);
}

} // namespace
} // namespace kavel
