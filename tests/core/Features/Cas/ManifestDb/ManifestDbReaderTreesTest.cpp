/*
 * Exercises the walks over stored trees: the path walk with its selections, the walk over
 * reachable hashes, the diff walk and the adapters that keep a single kind of row. Trees are added
 * with the fixture from the leaves up, since a folder entry carries the id of its child, and the
 * reader then streams rows from the root. Payloads come from the trees table or, when the row's
 * payload is empty, from the object store, and are checked against their ids. A stream that fails
 * throws once and is then at its end, which is why many tests step it by hand with Next().
 */
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"

namespace kavel {
namespace {

using test::DirEntry;
using test::FileEntry;
using test::LinkEntry;
using test::ManifestFixture;
using test::MessageOf;

// Takes the stream over and runs it to the end, so an error anywhere in the walk leaves through
// this call. The tests rely on that when they wrap it in MessageOf.
std::vector<std::string> Paths(ManifestRowStream<ManifestTreeEntryRow> stream) {
    std::vector<std::string> paths;
    for (const auto& row : stream) paths.push_back(row.RelativePath);
    return paths;
}

// root: a/ (TA), z.txt; a: b/ (TB), bc/ (TBC); a/b: c.txt, d.txt; a/bc: e.txt. Gives the root.
std::string AddNestedTrees(ManifestFixture& fixture) {
    // The order matters: a folder entry refers to its child by label, and the parent's own id
    // depends on the child's real id. A label that was not added before stays in the entry as it
    // is, which other tests use to make a missing tree.
    fixture.AddTree("TB", {FileEntry("c.txt"), FileEntry("d.txt")});
    fixture.AddTree("TBC", {FileEntry("e.txt")});
    fixture.AddTree("TA", {DirEntry("b", "TB"), DirEntry("bc", "TBC")});
    return fixture.AddTree("R", {DirEntry("a", "TA"), FileEntry("z.txt")});
}

// The walk hands out all entries of a tree and then goes into its folders, taking the last one
// first, as with a stack. After a, b, c and l of the root it reads c, giving c/y and c/z, then the
// empty c/y, and a comes at the end with a/x.
TEST(ManifestDbReaderTreesTest, WalkGivesEachTreeTogetherAndFoldersLastListedFirst) {
    ManifestFixture fixture;
    fixture.AddTree("TA", {FileEntry("x")});
    fixture.AddTree("TY", {});
    fixture.AddTree("TC", {DirEntry("y", "TY"), FileEntry("z")});
    const std::string root =
        fixture.AddTree("R", {DirEntry("a", "TA"), FileEntry("b", "HB", 12, 34), DirEntry("c", "TC"), LinkEntry("l", "../t")});
    ManifestDbReader reader(fixture.DbPath());

    std::vector<ManifestTreeEntryRow> rows;
    for (const auto& row : reader.EnumerateTreeEntries(root, true)) rows.push_back(row);
    std::vector<std::string> paths;
    for (const auto& row : rows) paths.push_back(row.RelativePath);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "c", "l", "c/y", "c/z", "a/x"}));

    // The expected rows start from defaults and set just the fields of their kind, so the
    // comparison also proves that a file row has no child hash or link data, and likewise for the
    // folder and the link.
    ManifestTreeEntryRow file;
    file.RelativePath = "b";
    file.ContentHash = "HB";
    file.Bytes = 12;
    file.LastWriteUtcTicks = 34;
    file.Kind = ManifestTreeEntryKind::File;
    EXPECT_EQ(rows[1], file);
    ManifestTreeEntryRow dir;
    dir.RelativePath = "c";
    dir.ChildTreeHash = fixture.Id("TC");
    dir.Kind = ManifestTreeEntryKind::Directory;
    EXPECT_EQ(rows[2], dir);
    ManifestTreeEntryRow link;
    link.RelativePath = "l";
    link.LinkKind = "file";
    link.LinkTarget = "../t";
    link.Kind = ManifestTreeEntryKind::Symlink;
    EXPECT_EQ(rows[3], link);
}

// Rows outside the selection are held back, but folders on the way to a selected path are still
// entered. Selecting the file a/b/c.txt gives that one row, without a or a/b. Selecting the folder
// a/b gives the folder itself and what lies below it. An empty selection stands for everything.
TEST(ManifestDbReaderTreesTest, SelectionsRestrictRowsAndDescent) {
    struct Case {
        ManifestDbSelection selection;
        bool caseSensitive;
        std::vector<std::string> expected;
    };
    // The order again puts the folder listed last first: after a/b and a/bc come the contents of
    // a/bc and then those of a/b.
    const std::vector<std::string> all = {"a", "z.txt", "a/b", "a/bc", "a/bc/e.txt", "a/b/c.txt", "a/b/d.txt"};
    const std::vector<Case> cases = {
        {{}, true, all},
        {{{}, {}}, false, all},
        {{{"a/b/c.txt"}, {}}, true, {"a/b/c.txt"}},
        {{{"A/B/C.TXT"}, {}}, false, {"a/b/c.txt"}},
        {{{"A/B/C.TXT"}, {}}, true, {}},
        {{{}, {"a/b"}}, true, {"a/b", "a/b/c.txt", "a/b/d.txt"}},
        {{{}, {"A/B"}}, false, {"a/b", "a/b/c.txt", "a/b/d.txt"}},
        {{{}, {"A/B"}}, true, {}},
        {{{"z.txt"}, {"a/bc"}}, true, {"z.txt", "a/bc", "a/bc/e.txt"}},
        {{{"a/b"}, {}}, true, {}},  // a folder is selected only through Dirs
        {{{}, {"a"}}, true, {"a", "a/b", "a/bc", "a/bc/e.txt", "a/b/c.txt", "a/b/d.txt"}},
    };
    ManifestFixture fixture;
    const std::string root = AddNestedTrees(fixture);
    ManifestDbReader reader(fixture.DbPath());
    for (const auto& c : cases) {
        EXPECT_EQ(Paths(reader.EnumerateTreeEntries(root, c.caseSensitive, c.selection)), c.expected)
            << "files " << c.selection.Files().size() << " dirs " << c.selection.Dirs().size() << " cs "
            << c.caseSensitive;
    }
}

// The folder skip points to a tree that does not exist, so reading it would fail. The first walk
// succeeds because its selection gives no reason to enter skip; the second has no selection and
// runs into the missing tree.
TEST(ManifestDbReaderTreesTest, UnselectedFoldersAreNotRead) {
    ManifestFixture fixture;
    fixture.AddTree("TA", {FileEntry("f")});
    const std::string root = fixture.AddTree("R", {DirEntry("a", "TA"), DirEntry("skip", "MISSING")});
    ManifestDbReader reader(fixture.DbPath());
    EXPECT_EQ(Paths(reader.EnumerateTreeEntries(root, true, {{"a/f"}, {}})), std::vector<std::string>{"a/f"});
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { Paths(reader.EnumerateTreeEntries(root, true)); }),
              "Tree payload not found for tree_hash='MISSING'.");
}

// Matching decides whether a row is handed out and traversal whether a folder is entered, and the
// two can differ: for the selected folder Src/deep/er, src is no match but has to be entered.
// Comparison stops at component borders, so my_dir does not cover my_dir2, and src/deep/x.txt is
// no reason to enter src/deeper. The underscore is a plain character, so myXdir does not match
// either.
TEST(ManifestDbReaderTreesTest, SelectionRulesCompareWholeComponents) {
    struct Case {
        std::string path;
        ManifestDbSelection selection;
        bool caseSensitive;
        bool isFolder;
        bool matches;
        bool traverse;  // ShouldTraverseDir(path) for folders
    };
    const std::vector<Case> cases = {
        {"my_dir", {{}, {"my_dir"}}, true, true, true, true},
        {"my_dir/a", {{}, {"my_dir"}}, true, false, true, false},
        {"my_dir2", {{}, {"my_dir"}}, true, true, false, false},
        {"myXdir", {{}, {"my_dir"}}, true, true, false, false},
        {"src", {{}, {"Src"}}, true, true, false, false},
        {"src", {{}, {"Src"}}, false, true, true, true},
        {"src", {{}, {"Src/deep/er"}}, false, true, false, true},
        {"src/deep", {{"src/deep/x.txt"}, {}}, true, true, false, true},
        {"src/deeper", {{"src/deep/x.txt"}, {}}, true, true, false, false},
        {"\xC3\xA9T\xC3\xA9", {{}, {"\xC3\x89t\xC3\x89"}}, false, true, true, true},  // éTé ~ ÉtÉ
        {"anything", {{}, {""}}, true, true, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ManifestDbReader::SelectionMatches(c.path, c.selection, c.caseSensitive, c.isFolder), c.matches)
            << c.path;
        if (c.isFolder) {
            EXPECT_EQ(ManifestDbReader::ShouldTraverseDir(c.path, c.selection, c.caseSensitive), c.traverse) << c.path;
        }
    }
    // The root has the empty path and must be entered for any selection below it, or the walk
    // would end before its first row.
    EXPECT_TRUE(ManifestDbReader::ShouldTraverseDir("", {{"x"}, {}}, true));
}

// Two kinds of nothing are told apart. An empty tree has an id and a payload without entries, and
// its walk gives no rows. A folder with an empty child hash still gives its own row, but there is
// no tree to read and the walk does not go down.
TEST(ManifestDbReaderTreesTest, EmptyTreesAndFoldersWithoutChildTree) {
    ManifestFixture fixture;
    const std::string empty = fixture.AddTree("EMPTY", {});
    const std::string root = fixture.AddTree("R", {DirEntry("nochild", "")});
    ManifestDbReader reader(fixture.DbPath());
    EXPECT_TRUE(Paths(reader.EnumerateTreeEntries(empty, true)).empty());
    EXPECT_EQ(Paths(reader.EnumerateTreeEntries(root, true)), std::vector<std::string>{"nochild"});
}

// A path walk must repeat the subtree, because x/f and y/f are different paths. The reachable walk
// deals in hashes, so it remembers what it has given and names S and S2 once each, after the root.
TEST(ManifestDbReaderTreesTest, SharedSubtreeIsWalkedUnderEachPathButReachedOnce) {
    ManifestFixture fixture;
    fixture.AddTree("S2", {});
    fixture.AddTree("S", {DirEntry("inner", "S2"), FileEntry("f")});
    const std::string root = fixture.AddTree("R", {DirEntry("x", "S"), DirEntry("y", "S")});
    ManifestDbReader reader(fixture.DbPath());
    EXPECT_EQ(Paths(reader.EnumerateTreeEntries(root, true)),
              (std::vector<std::string>{"x", "y", "y/f", "y/inner", "x/f", "x/inner"}));
    // A payload cache too small to keep anything: the subtree is read again, with the same result.
    EXPECT_EQ(Paths(reader.EnumerateTreeEntries(root, true, {}, {}, 1)),
              (std::vector<std::string>{"x", "y", "y/f", "y/inner", "x/f", "x/inner"}));
    std::vector<std::string> hashes;
    for (const auto& hash : reader.EnumerateReachableTreeHashesFromRoot(root)) hashes.push_back(hash);
    EXPECT_EQ(hashes, (std::vector<std::string>{root, fixture.Id("S"), fixture.Id("S2")}));
}

// Malformed payloads named by their own hashes (so that they pass the hash check).
TEST(ManifestDbReaderTreesTest, DamagedPayloadsEndTheWalkAfterTheReadableEntries) {
    ManifestFixture fixture;
    // Stores a payload under its true hash. Otherwise the hash check would reject it first, and
    // the errors of the decoder would not be reached.
    auto add = [&](const std::vector<std::uint8_t>& payload) {
        const std::string hash = Blake3HashCalculator::HashHex(payload);
        fixture.AddTreePayload(hash, payload);
        return hash;
    };
    auto payload = TreePayloadCodec::EncodePayload(
        std::vector<TreePayloadCodec::TreeEntry>{FileEntry("a"), FileEntry("b"), FileEntry("c")}, true);
    // Entries are decoded as they are asked for. The first two are whole and are handed out, and
    // the error comes with the third.
    payload.resize(payload.size() - 10);  // cut inside the third entry
    const std::string cut = add(payload);
    // One payload has a wrong letter in its opening KTREE mark and the other has a 2 where the
    // version stands. Both are refused before any entry is given.
    const std::string garbage = add({'K', 'T', 'R', 'E', 'X', 1, 0});
    const std::string v2 = add({'K', 'T', 'R', 'E', 'E', 2, 0});
    ManifestDbReader reader(fixture.DbPath());

    auto stream = reader.EnumerateTreeEntries(cut, true);
    EXPECT_EQ(stream.Next()->RelativePath, "a");
    EXPECT_EQ(stream.Next()->RelativePath, "b");
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { stream.Next(); }), "Invalid KTREE payload for tree_hash='" + cut + "'.");
    EXPECT_FALSE(stream.Next());  // the stream has ended

    for (const auto& hash : {garbage, v2}) {
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { Paths(reader.EnumerateTreeEntries(hash, true)); }),
                  "Invalid KTREE payload for tree_hash='" + hash + "'.");
    }
}

// The hash comes out first, and its payload is read on the following step to find the children. A
// consumer can thus receive a hash for which no tree is stored, as with MISSING here, and learns
// of it one step later.
TEST(ManifestDbReaderTreesTest, ReachableWalkHandsOutAHashBeforeReadingIt) {
    ManifestFixture fixture;
    const std::string root = fixture.AddTree("R", {DirEntry("gone", "MISSING")});
    ManifestDbReader reader(fixture.DbPath());
    auto stream = reader.EnumerateReachableTreeHashesFromRoot(root);
    EXPECT_EQ(stream.Next(), root);
    EXPECT_EQ(stream.Next(), "MISSING");
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { stream.Next(); }), "Tree payload not found for tree_hash='MISSING'.");
}

// Names are joined into paths with '/', so a name that is empty, is a dot or double dot, or
// contains a separator or a NUL could point outside its folder or to another entry. The whole name
// is judged: three dots are allowed, and so is ..\x in a case-sensitive tree, where the backslash
// separates nothing.
TEST(ManifestDbReaderTreesTest, EntryNamesThatLeaveTheirFolderAreInvalidData) {
    struct Case {
        std::string name;
        bool caseSensitive;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true, false},
        {".", true, false},
        {"..", true, false},
        {"a/b", true, false},
        {"/abs", true, false},
        {std::string("a\0b", 3), true, false},
        {"a\\b", false, false},  // '\' separates names in a tree that is not case-sensitive
        {"a\\b", true, true},    // and is a plain character in a case-sensitive one
        {"..\\x", true, true},
        {"...", true, true},
        {" spaced ", true, true},
    };
    for (const auto& c : cases) {
        ManifestFixture fixture;
        // The entry under test sits one level down, so the error has to name the hash of this
        // folder and not that of the root the walk began with.
        const std::string folder = fixture.AddTree("D", {FileEntry(c.name)}, c.caseSensitive);
        const std::string root = fixture.AddTree("R", {DirEntry("d", "D")}, c.caseSensitive);
        ManifestDbReader reader(fixture.DbPath());
        if (c.valid) {
            EXPECT_EQ(Paths(reader.EnumerateTreeEntries(root, c.caseSensitive)),
                      (std::vector<std::string>{"d", "d/" + c.name}));
        } else {
            EXPECT_EQ(MessageOf<InvalidDataError>([&] { Paths(reader.EnumerateTreeEntries(root, c.caseSensitive)); }),
                      "Invalid entry name in KTREE payload for tree_hash='" + folder + "'.")
                << c.name;
            // The diff walk must refuse the same names as the path walk. The snapshot is added
            // inside the loop's range expression, which is evaluated before the first row is asked
            // for.
            EXPECT_THROW(
                for (auto& row : reader.EnumerateFilesAndSymlinksForDiff(fixture.AddSnapshot("m", c.name + "s", 1, "R",
                                                                                                c.caseSensitive),
                                                                         {}, c.caseSensitive)) { (void)row; },
                InvalidDataError);
        }
    }
}

TEST(ManifestDbReaderTreesTest, TreesNestedDeeperThanTheLimitStopTheWalk) {
    ManifestFixture fixture;
    // A chain of 4,098 folders, each the only entry of the one above it.
    std::string tree = fixture.AddTree("BOTTOM", {});
    // Reusing the label UP does no harm, since each round links to its child through the id that
    // AddTree returned. With BOTTOM this makes 4,099 trees, at depths 0 to 4098 seen from the last
    // one.
    for (int i = 0; i < 4098; ++i) tree = fixture.AddTree("UP", {DirEntry("d", tree)});
    const auto seq = fixture.AddSnapshot("main", "s", 1, tree);
    ManifestDbReader reader(fixture.DbPath());

    auto stream = reader.EnumerateTreeEntries(tree, true);
    std::size_t rows = 0;
    EXPECT_EQ(MessageOf<InvalidDataError>([&] {
                  while (stream.Next()) ++rows;
              }),
              "Tree depth exceeded safety limit (4096).");
    // Each of the 4,097 trees at depths 0 to 4096 holds one folder and gives one row. The tree at
    // depth 4097 is refused, so its row does not appear.
    EXPECT_EQ(rows, 4097u);  // the trees at depths 0 to 4096 are read
    EXPECT_THROW(
        for (auto& row : reader.EnumerateFilesAndSymlinksForDiff(seq, {}, true)) { (void)row; }, InvalidDataError);
    // The reachable walk follows no paths.
    std::size_t hashes = 0;
    for (const auto& hash : reader.EnumerateReachableTreeHashes(seq)) hashes += hash.empty() ? 0 : 1;
    // All 4,098 folders and BOTTOM are reported. The depth limit therefore belongs to the walks
    // that build paths, and code that collects reachable trees gets deep ones too.
    EXPECT_EQ(hashes, 4099u);
}

// A damaged row whose folder names the row's own tree: its payload cannot be the one its hash
// names, so every walk stops at it at once.
TEST(ManifestDbReaderTreesTest, ATreeThatListsItselfFailsTheHashCheck) {
    ManifestFixture fixture;
    // AddTreePayload stores the bytes under the name it is given, without working out a hash,
    // which is what makes this row possible. Without the check each read of LOOP would list LOOP
    // again one level deeper.
    fixture.AddTreePayload("LOOP", TreePayloadCodec::EncodePayload(
                                       std::vector<TreePayloadCodec::TreeEntry>{DirEntry("d", "LOOP")}, true));
    const auto seq = fixture.AddSnapshot("main", "s", 1, "LOOP");
    ManifestDbReader reader(fixture.DbPath());
    const std::string mismatch = "Tree payload does not match tree_hash='LOOP'.";
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { Paths(reader.EnumerateTreeEntries("LOOP", true)); }), mismatch);
    EXPECT_EQ(MessageOf<InvalidDataError>([&] {
                  for (auto& row : reader.EnumerateFilesAndSymlinksForDiff(seq, {}, true)) (void)row;
              }),
              mismatch);
    EXPECT_EQ(MessageOf<InvalidDataError>([&] {
                  for (const auto& hash : reader.EnumerateReachableTreeHashes(seq)) (void)hash;
              }),
              mismatch);
}

// Cancelling takes effect on a stream that is already under way, and it ends the stream as any
// other error does: after the exception, Next() gives nothing.
TEST(ManifestDbReaderTreesTest, CancellationStopsTheWalk) {
    ManifestFixture fixture;
    const std::string root = AddNestedTrees(fixture);
    ManifestDbReader reader(fixture.DbPath());
    CancellationSource source;
    auto stream = reader.EnumerateTreeEntries(root, true, {}, source.Token());
    EXPECT_EQ(stream.Next()->RelativePath, "a");
    source.Cancel();
    // The loop allows for rows that are still handed out before the token is looked at. The test
    // demands that the exception comes, not on which step.
    EXPECT_THROW(while (stream.Next()) {}, OperationCanceledError);
    EXPECT_FALSE(stream.Next());
    // With a token that is already cancelled, a new walk fails on its first step and gives no row.
    EXPECT_THROW(reader.EnumerateTreeEntries(root, true, {}, source.Token()).Next(), OperationCanceledError);
}

// Each adapter starts from a seq, finds the root and passes on one kind of row from the same walk,
// so the order is that of the walk: f of the root before d/g. The entry e has no child tree and
// still counts as a folder. A selection works as in the walk itself, so choosing d leaves out f.
TEST(ManifestDbReaderTreesTest, SnapshotAdaptersKeepOneKind) {
    ManifestFixture fixture;
    fixture.AddTree("D", {FileEntry("g", "HG", 6), DirEntry("e", "")});
    fixture.AddTree("R", {DirEntry("d", "D"), FileEntry("f", "HF", 5), LinkEntry("l", "target")});
    const auto seq = fixture.AddSnapshot("main", "ok", 1, "R");
    const auto pending = fixture.AddSnapshot("main", "pending", 0, std::nullopt);
    const auto emptyRoot = fixture.AddSnapshot("main", "empty", 1, std::string());
    ManifestDbReader reader(fixture.DbPath());

    std::vector<ManifestDirRow> dirs;
    for (const auto& row : reader.EnumerateDirsFromTree(seq)) dirs.push_back(row);
    EXPECT_EQ(dirs, (std::vector<ManifestDirRow>{{"d"}, {"d/e"}}));
    std::vector<ManifestFileRow> files;
    for (const auto& row : reader.EnumerateFilesFromTree(seq)) files.push_back(row);
    EXPECT_EQ(files, (std::vector<ManifestFileRow>{{"f", 5, "HF"}, {"d/g", 6, "HG"}}));
    std::vector<ManifestSymlinkRow> links;
    for (const auto& row : reader.EnumerateSymlinksFromTree(seq)) links.push_back(row);
    EXPECT_EQ(links, (std::vector<ManifestSymlinkRow>{{"l", "file", "target"}}));
    files.clear();
    for (const auto& row : reader.EnumerateFilesFromTree(seq, {{}, {"d"}})) files.push_back(row);
    EXPECT_EQ(files, (std::vector<ManifestFileRow>{{"d/g", 6, "HG"}}));

    // A null root and an empty root give the same error here, although the tree meta returns an
    // empty root without complaint.
    for (auto bad : {pending, emptyRoot}) {
        EXPECT_EQ(MessageOf<InvalidOperationError>([&] { reader.EnumerateFilesFromTree(bad).Next(); }),
                  "Snapshot does not have root_tree_hash.");
        EXPECT_EQ(MessageOf<InvalidOperationError>([&] { reader.EnumerateReachableTreeHashes(bad).Next(); }),
                  "Snapshot does not have root_tree_hash.");
    }
    EXPECT_EQ(MessageOf<InvalidOperationError>([&] { reader.EnumerateDirsFromTree(999).Next(); }),
              "Snapshot seq=999 not found.");
}

// Absent and wrong are kept apart: an unknown hash gives an empty result, a payload that does not
// fit its hash is invalid data, and a blank hash is an argument error.
TEST(ManifestDbReaderTreesTest, SinglePayloadReads) {
    ManifestFixture fixture;
    const std::string root = fixture.AddTree("R", {FileEntry("f")});
    fixture.AddTreePayload("WRONG", TreePayloadCodec::EncodePayload(
                                        std::vector<TreePayloadCodec::TreeEntry>{FileEntry("g")}, true));
    ManifestDbReader reader(fixture.DbPath());
    EXPECT_EQ(reader.ReadTreePayload(root),
              TreePayloadCodec::EncodePayload(std::vector<TreePayloadCodec::TreeEntry>{FileEntry("f")}, true));
    EXPECT_FALSE(reader.ReadTreePayload("NOPE"));
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { reader.ReadTreePayload("WRONG"); }),
              "Tree payload does not match tree_hash='WRONG'.");
    EXPECT_EQ(MessageOf<ArgumentError>([&] { reader.ReadTreePayload(" "); }),
              "The value cannot be an empty string or composed entirely of whitespace.");
    EXPECT_THROW(reader.EnumerateTreeEntries("", true).Next(), ArgumentError);

    // Without a payload column the single read reports the tree as absent, while both walks throw.
    // A walk that ended quietly would look like an empty tree.
    ManifestFixture older("CREATE TABLE trees (tree_hash TEXT PRIMARY KEY, entry_count INTEGER);");
    ManifestDbReader olderReader(older.DbPath());
    EXPECT_FALSE(olderReader.ReadTreePayload("R"));
    for (auto walk : {std::function<void()>([&] { olderReader.EnumerateTreeEntries("R", true).Next(); }),
                      std::function<void()>([&] { olderReader.EnumerateReachableTreeHashesFromRoot("R").Next(); })}) {
        EXPECT_EQ(MessageOf<InvalidOperationError>(walk), "Manifest DB does not contain trees.payload.");
    }
}

// The cache is limited by the number of entries and by their total size, the two constructor
// arguments in that order. When an insertion goes over either limit, entries leave in order of
// last use until both hold again.
TEST(ManifestDbReaderTreesTest, PayloadCacheEvictsLeastRecentlyUsed) {
    auto payload = [](std::size_t size) {
        return std::make_shared<const std::vector<std::uint8_t>>(size, std::uint8_t{1});
    };
    TreePayloadLruCache::Payload out;
    {
        TreePayloadLruCache cache(2, 1000);
        cache.Add("A", payload(1));
        cache.Add("B", payload(1));
        cache.Add("C", payload(1));
        // A is the oldest of three in a cache for two. The next line shows that a miss leaves the
        // output pointer null.
        EXPECT_FALSE(cache.TryGet("A", out));
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(cache.TryGet("B", out));
        EXPECT_TRUE(cache.TryGet("C", out));
    }
    {
        TreePayloadLruCache cache(2, 1000);
        cache.Add("A", payload(1));
        cache.Add("B", payload(1));
        // This lookup is part of the scenario: it makes A the entry used last, so adding C removes
        // B. In the block above, without the lookup, A was the one to go.
        EXPECT_TRUE(cache.TryGet("A", out));
        cache.Add("C", payload(1));
        EXPECT_TRUE(cache.TryGet("A", out));
        EXPECT_FALSE(cache.TryGet("B", out));
    }
    {
        TreePayloadLruCache cache(10, 100);
        cache.Add("A", payload(60));
        // Had the new payload replaced the old one, the total would be 99 and not 60.
        cache.Add("A", payload(99));  // already present: kept, total unchanged
        EXPECT_EQ(cache.TotalBytes(), 60);
        cache.Add("B", payload(50));  // 110 > 100: A goes
        EXPECT_FALSE(cache.TryGet("A", out));
        EXPECT_EQ(cache.TotalBytes(), 50);
        // Removing B is not enough, because 101 bytes alone exceed the limit of 100, so the new
        // entry goes as well. Adding a payload is therefore no promise that a lookup will find it
        // afterwards.
        cache.Add("HUGE", payload(101));  // larger than the limit: empties the cache, itself included
        EXPECT_EQ(cache.Count(), 0u);
        EXPECT_EQ(cache.TotalBytes(), 0);
        // A null payload is kept as an entry of its own and counts towards the entry limit, so a
        // hit can hand out a null pointer and callers have to look at the return value.
        cache.Add("NULL", nullptr);
        EXPECT_EQ(cache.Count(), 1u);
    }
    EXPECT_THROW(TreePayloadLruCache(0, 1), ArgumentOutOfRangeError);
    try {
        TreePayloadLruCache(1, 0);
        ADD_FAILURE();
    } catch (const ArgumentOutOfRangeError& e) {
        EXPECT_EQ(e.ParamName(), "maxBytes");
    }
}

TEST(ManifestDbReaderTreesTest, RepeatedTreesAreReadFromTheDatabaseOnce) {
    ManifestFixture fixture;
    const std::string same = fixture.AddTree("SAME", {FileEntry("f")});
    const std::string root = fixture.AddTree("R", {DirEntry("x", "SAME"), DirEntry("y", "SAME")});
    ManifestDbReader reader(fixture.DbPath());
    auto stream = reader.EnumerateTreeEntries(root, true);
    std::vector<std::string> paths;
    // The folder y is walked first, and y/f is the last row of the shared tree, so the deletion
    // falls between the two visits. If x went back to the database, the walk would fail for a
    // missing payload and not give x/f.
    while (auto row = stream.Next()) {
        paths.push_back(row->RelativePath);
        // Once the shared tree has been read (and checked), its row goes: the second visit is served
        // from the cache.
        if (row->RelativePath == "y/f") fixture.Db().Execute("DELETE FROM trees WHERE tree_hash = '" + same + "';");
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"x", "y", "y/f", "x/f"}));
}

TEST(ManifestDbReaderTreesTest, ExternalTreesAreReadFromTheTreeStore) {
    ManifestFixture fixture;
    std::vector<TreePayloadCodec::TreeEntry> entries = {FileEntry("big", "HB", 77), LinkEntry("l")};
    const auto payload = TreePayloadCodec::EncodePayload(entries, true);
    const std::string external = Blake3HashCalculator::HashHex(payload);
    // The object is written straight to the store, and the row that follows it has an empty
    // payload and an entry count of 2. Both are needed: the row says that the tree exists, the
    // store holds its content.
    ZstdTreeObjectStore(fixture.TreeStoreRoot(), 4).StoreTreeDetailed(external, payload);
    fixture.AddTreePayload(external, {}, 2);  // an empty payload row: the tree lives in the store
    const std::string root = fixture.AddTree("R", {DirEntry("x", external), DirEntry("y", external)});
    // This row claims an external tree for which no object is written, to be used by the missing
    // file check further down.
    fixture.AddTreePayload("LOST0001", {});
    const std::string lost = fixture.AddTree("R2", {DirEntry("lost", "LOST0001")});
    const auto seq = fixture.AddSnapshot("main", "s", 1, "R");
    ManifestDbReader reader(fixture.DbPath());

    EXPECT_EQ(reader.ReadTreePayload(external), payload);

    auto stream = reader.EnumerateTreeEntries(root, true);
    std::vector<std::string> paths;
    while (auto row = stream.Next()) {
        paths.push_back(row->RelativePath);
        // A tree known to be external is not looked up in the database again.
        if (row->RelativePath == "y/l") fixture.Db().Execute("DELETE FROM trees WHERE tree_hash = '" + external + "';");
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"x", "y", "y/big", "y/l", "x/big", "x/l"}));

    // The walk above deleted this row, and the diff, the reachable walk and the single reads below
    // need it again.
    fixture.AddTreePayload(external, {}, 2);
    std::vector<std::string> diffPaths;
    for (const auto& row : reader.EnumerateFilesAndSymlinksForDiff(seq, {}, true)) diffPaths.push_back(row.RelativePath);
    // The diff walk orders its rows by kind: the files of all folders come first and the symlinks
    // after them. The plain walk above mixes both within each tree.
    EXPECT_EQ(diffPaths, (std::vector<std::string>{"y/big", "x/big", "y/l", "x/l"}));
    std::vector<std::string> hashes;
    for (const auto& hash : reader.EnumerateReachableTreeHashes(seq)) hashes.push_back(hash);
    EXPECT_EQ(hashes, (std::vector<std::string>{root, external}));

    // An external tree whose object file is missing fails with the store's error.
    EXPECT_THROW(Paths(reader.EnumerateTreeEntries(lost, true)), FileNotFoundError);

    // Loaded whole, an external tree is no larger than its row's entry count allows, and holds the
    // payload its name promises.
    fixture.Db().Execute("UPDATE trees SET entry_count = 0 WHERE tree_hash = '" + external + "';");
    EXPECT_NE(MessageOf<IoError>([&] { reader.ReadTreePayload(external); }).find("(Payload is larger than its tree can hold)"),
              std::string::npos);
    // The true count is put back so that the size limit passes and the next failure can come from
    // the hash alone.
    fixture.Db().Execute("UPDATE trees SET entry_count = 2 WHERE tree_hash = '" + external + "';");
    const std::string object = *KavelPaths::TryGetTreeObjectPath(fixture.TreeStoreRoot(), external);
    // The replacement differs from the stored tree in one number, 78 for 77, and has the same
    // entries otherwise. It decodes without error, so the hash is what gives it away.
    const std::vector<TreePayloadCodec::TreeEntry> other = {FileEntry("big", "HB", 78), LinkEntry("l")};
    test::RemoveTree(object);
    ZstdTreeObjectStore(fixture.TreeStoreRoot(), 4).StoreTreeDetailed(external, TreePayloadCodec::EncodePayload(other, true));
    EXPECT_NE(MessageOf<IoError>([&] { reader.ReadTreePayload(external); }).find("(content does not match the tree hash)"),
              std::string::npos);
}

// Every read checks a payload against its tree id, by default: a row in the database as it is read,
// a tree object as it streams (the walk hands out the entries before the last one, and fails
// before the last) or as it loads.
TEST(ManifestDbReaderTreesTest, PayloadsMustHashToTheirTreeIds) {
    ManifestFixture fixture;
    const std::vector<TreePayloadCodec::TreeEntry> leafEntries = {FileEntry("f", "HF", 5)};
    // Two entries are the least that shows both sides of streaming: one row given before the end,
    // and a last one held back until the whole object has been hashed.
    const std::vector<TreePayloadCodec::TreeEntry> bigEntries = {FileEntry("big", "HB", 77), FileEntry("last", "HL", 1)};
    const auto leaf = TreePayloadCodec::EncodePayload(leafEntries, true);
    const auto big = TreePayloadCodec::EncodePayload(bigEntries, true);
    const std::string leafId = fixture.AddTree("leaf", leafEntries);
    const std::string bigId = Blake3HashCalculator::HashHex(big);
    ZstdTreeObjectStore(fixture.TreeStoreRoot(), 4).StoreTreeDetailed(bigId, big);
    fixture.AddTreePayload(bigId, {}, 2);
    const std::string rootId = fixture.AddTree("root", {DirEntry("a", leafId), DirEntry("b", bigId)});
    const auto seq = fixture.AddSnapshot("main", "s", 1, rootId);
    // The same payloads under ids they do not hash to: one in the database, one in the store.
    fixture.AddTreePayload("WRONG0001", leaf);
    // The store takes the name it is given and does not compare it with the content, so the
    // mismatch has to be found on reading.
    ZstdTreeObjectStore(fixture.TreeStoreRoot(), 4).StoreTreeDetailed("WRONG0002", big);
    fixture.AddTreePayload("WRONG0002", {}, 2);
    const std::string wrongRoot = fixture.AddTree("wrong root", {DirEntry("a", "WRONG0001"), DirEntry("b", "WRONG0002")});
    const auto wrongSeq = fixture.AddSnapshot("main", "w", 1, wrongRoot);

    ManifestDbReader reader(fixture.DbPath());
    // The sound trees are walked first, to show that the checks let good payloads through from
    // both places. b is listed last and so read first, from the store, and a follows from the
    // database.
    EXPECT_EQ(Paths(reader.EnumerateTreeEntries(rootId, true)),
              (std::vector<std::string>{"a", "b", "b/big", "b/last", "a/f"}));
    std::vector<std::string> hashes;
    for (const auto& hash : reader.EnumerateReachableTreeHashes(seq)) hashes.push_back(hash);
    EXPECT_EQ(hashes.size(), 3u);

    const std::string inlineMismatch = "Tree payload does not match tree_hash='WRONG0001'.";
    // The two sources fail with different types: a bad row is an InvalidDataError that names the
    // hash, while a bad object is an IoError that names its file. A caller that handles damage has
    // to expect both.
    const std::string objectMismatch =
        "Tree object file is corrupt: '" + *KavelPaths::TryGetTreeObjectPath(fixture.TreeStoreRoot(), "WRONG0002") +
        "' (content does not match the tree hash)";
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { reader.ReadTreePayload("WRONG0001"); }), inlineMismatch);
    EXPECT_EQ(MessageOf<IoError>([&] { reader.ReadTreePayload("WRONG0002"); }), objectMismatch);
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { Paths(reader.EnumerateTreeEntries("WRONG0001", true)); }),
              inlineMismatch);
    EXPECT_EQ(MessageOf<InvalidDataError>([&] {
                  for (const auto& hash : reader.EnumerateReachableTreeHashesFromRoot("WRONG0001")) (void)hash;
              }),
              inlineMismatch);
    // The reachable walk needs the children of the object, so it reads the payload too and fails
    // even though no row of the tree is asked for.
    EXPECT_EQ(MessageOf<IoError>([&] {
                  for (const auto& hash : reader.EnumerateReachableTreeHashesFromRoot("WRONG0002")) (void)hash;
              }),
              objectMismatch);
    // The walk streams the object: it hands out the entries before the last one, then fails.
    auto walk = reader.EnumerateTreeEntries("WRONG0002", true);
    EXPECT_EQ(walk.Next()->RelativePath, "big");
    // The entry last has been read from the object by now, but the hash is complete only at the
    // end of the payload. The error therefore takes the place of that row, and a walk that
    // finishes has had its whole content checked.
    EXPECT_EQ(MessageOf<IoError>([&] { walk.Next(); }), objectMismatch);
    EXPECT_FALSE(walk.Next());
    // The walk of a snapshot meets the object (listed last, read first) and the diff walk, which
    // loads it whole, too.
    EXPECT_EQ(MessageOf<IoError>([&] {
                  for (const auto& row : reader.EnumerateFilesFromTree(wrongSeq)) (void)row;
              }),
              objectMismatch);
    // Nothing from WRONG0002 can come out of this walk, as loading it whole means that the hash is
    // compared before the entries are used.
    EXPECT_EQ(MessageOf<IoError>([&] {
                  for (const auto& row : reader.EnumerateFilesAndSymlinksForDiff(wrongSeq, {}, true)) (void)row;
              }),
              objectMismatch);
}

} // namespace
} // namespace kavel
