// Tree overlay: only the folders on the way from the edits to the root are rebuilt, over trees
// stored in a fixture database under their real BLAKE3 hashes.
#include <gtest/gtest.h>

#include <map>

#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/TreeOverlayBuilder.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"

namespace kavel::test {
namespace {

using Overlay = TreeOverlayBuilder;

class TreeOverlayBuilderTest : public ::testing::Test {
protected:
    // Stores a tree under the hash of its payload and gives that hash.
    std::string Store(const std::vector<Entry>& entries, bool caseSensitive = true) {
        auto payload = TreePayloadCodec::EncodePayload(entries, caseSensitive);
        auto hasher = m_calculator.CreateIncrementalHasher();
        hasher->Append(std::span<const std::uint8_t>(payload));
        auto hash = hasher->FinalizeHexAndReset();
        m_db.AddTreePayload(hash, payload);
        return hash;
    }

    Overlay::OverlayResult Apply(const std::string& root, const std::vector<Overlay::DirReplace>& dirs,
                                 const std::vector<Overlay::FileUpsert>& files,
                                 const std::vector<Overlay::SymlinkUpsert>& links,
                                 const std::vector<Overlay::PathDelete>& deletes, bool caseSensitive = true) {
        Overlay builder(&m_reader, [this] { return m_calculator.CreateIncrementalHasher(); });
        return builder.Apply(root, dirs, files, links, deletes, caseSensitive, {});
    }

    // The entries of a created tree, or of a stored one.
    std::vector<Entry> EntriesOf(const Overlay::OverlayResult& result, const std::string& hash) {
        std::vector<Entry> entries;
        for (const auto& tree : result.NewTrees) {
            if (tree.TreeHash == hash) {
                EXPECT_TRUE(TreePayloadCodec::TryEnumerateEntries(tree.Payload, entries));
                return entries;
            }
        }
        auto payload = m_reader.ReadTreePayload(hash);
        if (payload) {
            EXPECT_TRUE(TreePayloadCodec::TryEnumerateEntries(*payload, entries));
        }
        return entries;
    }

    Blake3HashCalculator m_calculator;
    ManifestFixture m_db;
    ManifestDbReader m_reader{m_db.DbPath()};
};

TEST_F(TreeOverlayBuilderTest, NoEditsAndUnchangedUpsertGiveTheBaseRootWithoutTrees) {
    const auto root = Store({FileEntry("a.txt", "H1", 3, 10)});
    auto none = Apply(root, {}, {}, {}, {});
    EXPECT_EQ(none.NewRootTreeHash, root);
    EXPECT_TRUE(none.NewTrees.empty());

    auto same = Apply(root, {}, {{"a.txt", "H1", 3, 10}}, {}, {});
    EXPECT_EQ(same.NewRootTreeHash, root);
    EXPECT_TRUE(same.NewTrees.empty());
}

TEST_F(TreeOverlayBuilderTest, UpsertBelowMissingFoldersCreatesThemAndKeepsSiblingsByHash) {
    const auto keep = Store({FileEntry("k.txt")});
    const auto root = Store({DirEntry("keep", keep), FileEntry("top.txt")});
    auto result = Apply(root, {}, {{"a/b/new.txt", "NEW", 4, 5}}, {}, {});
    ASSERT_EQ(result.NewTrees.size(), 3u);  // a/b, a, root (finished in that order)
    EXPECT_EQ(result.NewTrees.back().TreeHash, result.NewRootTreeHash);

    auto rootEntries = EntriesOf(result, result.NewRootTreeHash);
    ASSERT_EQ(rootEntries.size(), 3u);
    EXPECT_EQ(rootEntries[0].Name, "a");
    EXPECT_EQ(rootEntries[1], DirEntry("keep", keep));
    auto a = EntriesOf(result, rootEntries[0].A);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Name, "b");
    EXPECT_EQ(EntriesOf(result, a[0].A), std::vector<Entry>{FileEntry("new.txt", "NEW", 4, 5)});
}

TEST_F(TreeOverlayBuilderTest, CreatedTreesComeInTheOrderTheirFoldersFinish) {
    const auto c = Store({FileEntry("old")});
    const auto root = Store({DirEntry("c", c)});
    // Dirty folders, children in the order first marked: the root holds a, then c; a holds b; a/b
    // holds d. Each folder finishes after its children, in that order.
    auto result = Apply(root, {}, {{"a/x", "X", 1, 1}, {"a/b/y", "Y", 1, 1}, {"c/z", "Z", 1, 1}, {"a/b/d/w", "W", 1, 1}},
                        {}, {});
    const auto top = EntriesOf(result, result.NewRootTreeHash);
    ASSERT_EQ(top.size(), 2u);
    const auto a = EntriesOf(result, top[0].A);
    ASSERT_EQ(a.size(), 2u);
    const auto b = EntriesOf(result, a[0].A);
    ASSERT_EQ(b.size(), 2u);
    std::vector<std::string> order;
    for (const auto& created : result.NewTrees) order.push_back(created.TreeHash);
    EXPECT_EQ(order, (std::vector<std::string>{b[0].A, a[0].A, top[0].A, top[1].A, result.NewRootTreeHash}));
}

TEST_F(TreeOverlayBuilderTest, KindChangesDeletesAndLinks) {
    const auto sub = Store({FileEntry("s.txt")});
    const auto root = Store({FileEntry("a"), DirEntry("gone", sub), FileEntry("old")});
    // A file replaced by a folder, a deleted folder with an upsert inside it (the delete wins), a
    // link replacing a file, a delete of a name that does not exist.
    auto result = Apply(root, {}, {{"a/x.txt", "X", 1, 1}, {"gone/new.txt", "N", 1, 1}},
                        {{"old", "file", std::string("target")}}, {{"gone"}, {"nothing"}});
    auto entries = EntriesOf(result, result.NewRootTreeHash);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Kind, TreeEntryKind::Directory);
    EXPECT_EQ(EntriesOf(result, entries[0].A), std::vector<Entry>{FileEntry("x.txt", "X", 1, 1)});
    EXPECT_EQ(entries[1], Entry::Symlink("old", "file", "target"));

    // Deleting every entry of a folder leaves it as an empty tree.
    auto emptied = Apply(root, {}, {}, {}, {{"gone/s.txt"}});
    auto after = EntriesOf(emptied, emptied.NewRootTreeHash);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_TRUE(EntriesOf(emptied, after[1].A).empty());
}

// A deletion only removes: below a name the base holds no folder of, it makes no folder and
// replaces no file; where an upsert shares the way, the folders are made for the upsert alone.
TEST_F(TreeOverlayBuilderTest, DeletionsMakeNoFolderOnTheirWay) {
    const auto d = Store({FileEntry("x")});
    const auto root = Store({FileEntry("a.txt"), DirEntry("d", d)});
    auto nothing = Apply(root, {}, {}, {}, {{"nosuch/sub"}, {"nosuch/deeper/still"}, {"a.txt/x"}, {"d/nosuch/y"}});
    EXPECT_EQ(nothing.NewRootTreeHash, root);
    EXPECT_TRUE(nothing.NewTrees.empty());

    auto shared = Apply(root, {}, {{"new/kept/f", "F", 1, 1}}, {}, {{"new/gone/sub"}, {"d/x"}});
    auto entries = EntriesOf(shared, shared.NewRootTreeHash);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], FileEntry("a.txt"));
    EXPECT_TRUE(EntriesOf(shared, entries[1].A).empty());  // d, its x deleted
    ASSERT_EQ(entries[2].Name, "new");
    const auto made = EntriesOf(shared, entries[2].A);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].Name, "kept");
    EXPECT_EQ(shared.NewTrees.size(), 4u);  // new/kept, new, d, root
}

TEST_F(TreeOverlayBuilderTest, ReplacedFolderIsTakenWholeAndRefusesDeeperEdits) {
    const auto b = Store({FileEntry("old.txt")});
    const auto a = Store({DirEntry("b", b)});
    const auto root = Store({DirEntry("a", a)});
    const auto replacement = Store({FileEntry("fresh.txt")});

    try {
        Apply(root, {{"a/b", replacement}}, {{"a/b/c/d.txt", "D", 1, 1}}, {}, {});
        FAIL() << "expected the edits-under-replaced error";
    } catch (const InvalidOperationError& error) {
        EXPECT_STREQ(error.what(), "Edits under replaced directory are not allowed. Replaced='a/b', EditDir='a/b/c'");
    }

    auto result = Apply(root, {{"a/b", replacement}}, {{"a/b/d.txt", "D", 1, 1}}, {}, {});
    auto rootEntries = EntriesOf(result, result.NewRootTreeHash);
    auto aEntries = EntriesOf(result, rootEntries.at(0).A);
    EXPECT_EQ(aEntries, std::vector<Entry>{DirEntry("b", replacement)});
}

TEST_F(TreeOverlayBuilderTest, NameComparisonFollowsTheCaseFlag) {
    const auto docsCi = Store({FileEntry("a.txt")}, false);
    const auto rootCi = Store({DirEntry("Docs", docsCi)}, false);
    auto ci = Apply(rootCi, {}, {{"docs/x.txt", "X", 1, 1}}, {}, {}, false);
    auto ciEntries = EntriesOf(ci, ci.NewRootTreeHash);
    ASSERT_EQ(ciEntries.size(), 1u);
    EXPECT_EQ(ciEntries[0].Name, "Docs");
    EXPECT_EQ(EntriesOf(ci, ciEntries[0].A).size(), 2u);

    const auto docs = Store({FileEntry("b.txt")});
    const auto root = Store({DirEntry("Docs", docs)});
    auto cs = Apply(root, {}, {{"docs/x.txt", "X", 1, 1}}, {}, {});
    auto csEntries = EntriesOf(cs, cs.NewRootTreeHash);
    ASSERT_EQ(csEntries.size(), 2u);
    EXPECT_EQ(csEntries[0], DirEntry("Docs", docs));
    EXPECT_EQ(csEntries[1].Name, "docs");
}

TEST_F(TreeOverlayBuilderTest, EditsDeeperThanTheLimitFailInsteadOfVanishing) {
    const auto root = Store({});
    std::string parent;
    for (int i = 0; i < ManifestDbReader::kMaxTreeDepth; ++i) parent += (i ? "/d" : "d");
    // On a stack far smaller than a thread's usual 8 MiB: the rebuild keeps its folders in a stack
    // of its own.
    Overlay::OverlayResult deepest;
    test::RunOnStackOf(test::kSmallStack, [&] { deepest = Apply(root, {}, {{parent + "/f", "F", 1, 1}}, {}, {}); });
    EXPECT_EQ(deepest.NewTrees.size(), static_cast<std::size_t>(ManifestDbReader::kMaxTreeDepth) + 1);
    try {
        Apply(root, {}, {{parent + "/d/f", "F", 1, 1}}, {}, {});
        ADD_FAILURE() << "an edit below the depth limit was accepted";
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "Tree depth exceeded safety limit (4096).");
    }
}

TEST_F(TreeOverlayBuilderTest, RefusesIncompleteEditsAndTheRoot) {
    const auto root = Store({FileEntry("a")});
    struct Case {
        std::vector<Overlay::DirReplace> dirs;
        std::vector<Overlay::FileUpsert> files;
        std::vector<Overlay::SymlinkUpsert> links;
        std::vector<Overlay::PathDelete> deletes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"x", " "}}, {}, {}, {}, "DirTreeHash is required."},
        {{}, {{"x", "", 1, 1}}, {}, {}, "ContentHash is required."},
        {{}, {}, {{"x", "", std::string("t")}}, {}, "LinkKind is required."},
        {{}, {}, {{"x", "file", std::nullopt}}, {}, "LinkTarget is required."},
        {{{"./", "H"}}, {}, {}, {}, "Cannot replace root directory."},
        {{}, {}, {}, {{""}}, "Cannot delete root."},
        {{}, {{"../x", "H", 1, 1}}, {}, {}, "Parent traversal is not allowed: '../x'"},
        // Names that are not UTF-8 are stored in another form, here one for both.
        {{}, {{"d/a\xff", "H1", 1, 1}, {"d/a\xfe", "H2", 1, 1}}, {}, {}, "Two entries would share the path 'd/a\uFFFD'."},
    };
    for (const auto& c : cases) {
        try {
            Apply(root, c.dirs, c.files, c.links, c.deletes);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    EXPECT_THROW(Apply(" ", {}, {}, {}, {}), ArgumentNullError);
    // A base folder that already holds two entries with one name is not written again.
    const auto twice = Store({FileEntry("a\xff"), FileEntry("a\xfe")});
    try {
        Apply(twice, {}, {{"b", "H", 1, 1}}, {}, {});
        ADD_FAILURE() << "a folder with two entries of one name was written";
    } catch (const InvalidOperationError& error) {
        EXPECT_STREQ(error.what(), "Two entries would share the path 'a\uFFFD'.");
    }

    const std::vector<std::uint8_t> bad = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string badHash = Blake3HashCalculator::HashHex(bad);
    m_db.AddTreePayload(badHash, bad);
    const auto withBad = Store({DirEntry("bad", badHash)});
    try {
        Apply(withBad, {}, {{"bad/x", "H", 1, 1}}, {}, {});
        ADD_FAILURE();
    } catch (const InvalidOperationError& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to decode tree payload. tree_hash='" + badHash + "'");
    }
}

} // namespace
} // namespace kavel::test
