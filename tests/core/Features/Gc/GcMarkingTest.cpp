// gc's marking reads each tree once for all snapshots. On a table of stores, a collection removes
// exactly what a plain walk of every snapshot's whole tree (written here, as a reader would walk one
// snapshot) leaves unreached, and fails, removing nothing, exactly where that walk fails: with the
// memory of trees read as large as the store needs, and so small that it starts over all the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestVisitedTrees.h"
#include "core/Features/Gc/GcFeatureFactory.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"

namespace kavel::test {
namespace {

using Ids = std::set<std::string>;

// A workspace whose manifest the test writes: contents with chunk rows and chunk files, trees, and
// snapshot rows; contents and trees that no snapshot reaches are the garbage.
class MarkingStore : public ManifestFixture {
public:
    // A file entry whose content has chunks chunk rows (and files), each 10 bytes.
    Entry File(const std::string& name, const std::string& content, int chunks = 2) {
        // The hash depends on the content text alone, so two files with the same text share one
        // content. Its chunk rows are written at the first call only, while the entry's size
        // follows the chunks of each call: a text used again needs the same count. With 2 chunks
        // the rows are 0 and 1, and the size is 20.
        const std::string hash = Blake3HashCalculator::HashHex("content " + content);
        if (m_contents.insert(hash).second) {
            for (int i = 0; i < chunks; ++i) {
                const std::string chunk = Blake3HashCalculator::HashHex("chunk " + content + std::to_string(i));
                AddChunk(hash, i, chunk, 10);
                WriteFile(ChunkPath(chunk), "chunk");
            }
        }
        return FileEntry(name, hash, 10 * chunks);
    }
    std::string ChunkPath(const std::string& chunk) const {
        return Root() + "/.kavel/store/cas/" + chunk.substr(0, 2) + "/" + chunk.substr(2, 2) + "/" + chunk + ".zst";
    }
    // A chain of depth folders "d" below the folder tree alias top, whose deepest holds leaf: the
    // alias of the chain's top is given back.
    std::string Chain(const std::string& alias, int depth, const std::string& leaf) {
        // Built from the bottom up, so that each tree is added after the one it names. Depth 3 on
        // alias "t" adds t/3 (holding leaf), t/2 and t/1, and gives back "t/1"; leaf then lies 3
        // levels below it. Depth 0 gives back leaf itself.
        std::string below = leaf;
        for (int i = depth; i >= 1; --i) {
            const std::string name = alias + "/" + std::to_string(i);
            AddTree(name, {DirEntry("d", below)});
            below = name;
        }
        return below;
    }
    Ids ChunkFiles() const {
        Ids ids;
        const std::string cas = Root() + "/.kavel/store/cas";
        // The directory iterator throws on a folder that does not exist; a store without chunk
        // files is an empty set instead.
        if (!std::filesystem::exists(cas)) return ids;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cas)) {
            // The stem drops ".zst" and leaves the chunk id, which compares directly with the ids
            // PlainWalk collects.
            if (entry.is_regular_file()) ids.insert(entry.path().stem().string());
        }
        return ids;
    }
    Ids TreeRows() {
        Ids ids;
        auto statement = Db().Prepare("SELECT tree_hash FROM trees;");
        while (statement.Step()) ids.insert(statement.GetText(0));
        return ids;
    }

private:
    // Hashes of the contents whose chunk rows and files are already written.
    std::set<std::string> m_contents;
};

// What a walk of each snapshot's whole tree reaches: its trees, and the chunks of its files.
struct Reached {
    Ids trees, chunks;
};

// The reference result for the collection. Each snapshot is walked from its root with nothing
// remembered between snapshots, so a tree shared by two is read twice. The first bad tree ends the
// walk with the reader's exception, whose message the test later compares with that of the
// collection.
Reached PlainWalk(const std::string& dbPath) {
    ManifestDbReader reader(dbPath);
    Reached reached;
    std::set<std::string> contents;
    auto connection = SqliteConnection::Open(dbPath, SqliteOpenMode::ReadOnly);
    // Only rows of status 1 keep anything alive. The order by seq decides which problem is met
    // first.
    auto statement = connection.Prepare("SELECT seq FROM snapshots WHERE status = 1 ORDER BY seq;");
    while (statement.Step()) {
        const std::int64_t seq = statement.GetInt64(0);
        auto trees = reader.EnumerateReachableTreeHashes(seq);
        while (auto tree = trees.Next()) reached.trees.insert(*tree);
        auto files = reader.EnumerateFilesFromTree(seq);
        while (auto file = files.Next()) contents.insert(file->ContentHash);
    }
    // Contents are gathered over all snapshots first, so each one's chunks are looked up once
    // however many files hold it.
    const auto chunks = reader.ReadContentChunkIdsByContentHashes({contents.begin(), contents.end()});
    for (const auto& [content, ids] : chunks) reached.chunks.insert(ids.begin(), ids.end());
    return reached;
}

Ids Without(const Ids& all, const Ids& kept) {
    Ids rest;
    // set_difference needs both ranges sorted, which std::set gives. {a, b, c} without {b} is {a,
    // c}; an id found only in kept is ignored.
    std::set_difference(all.begin(), all.end(), kept.begin(), kept.end(), std::inserter(rest, rest.end()));
    return rest;
}

// Each case is built afresh for each limit, walked by PlainWalk and then collected. The walk runs
// first because a successful collection changes the store.
TEST(GcMarkingTest, RemovesWhatAWalkOfEverySnapshotLeavesAndFailsWhereItFails) {
    struct Case {
        const char* name;
        std::function<void(MarkingStore&)> build;
        const char* problem;  // where the walk fails: a part of its message; nullptr: it passes
    };
    const Case cases[] = {
        {"snapshots sharing trees",
         [](MarkingStore& s) {
             s.AddTree("lib", {s.File("a.c", "a"), s.File("b.c", "b")});
             s.AddTree("docs", {s.File("readme", "r1")});
             s.AddTree("root1", {DirEntry("docs", "docs"), DirEntry("lib", "lib")});
             s.AddTree("docs2", {s.File("readme", "r2")});
             s.AddTree("root2", {DirEntry("docs", "docs2"), DirEntry("lib", "lib")});
             // Autosave's many rows of one tree, and a deleted snapshot's garbage.
             for (int i = 0; i < 5; ++i) s.AddSnapshot("main", "s1-" + std::to_string(i), 1, "root1");
             s.AddSnapshot("main", "s2", 1, "root2");
             // Status 2 leaves "old" and the two chunks of "gone" unreached, while "lib" stays
             // because root1 and root2 hold it too. Of 6 trees 1 goes, and of 10 chunks 2.
             s.AddTree("old", {s.File("gone", "gone"), DirEntry("lib", "lib")});
             s.AddSnapshot("main", "deleted", 2, "old");
         },
         nullptr},
        {"a history longer than the marking reads at once, whose last snapshot alone reaches a tree",
         [](MarkingStore& s) {
             s.AddTree("lib", {s.File("a.c", "a")});
             s.AddTree("root1", {DirEntry("lib", "lib")});
             for (int i = 0; i < 5000; ++i) s.AddSnapshot("main", "s" + std::to_string(i), 1, "root1");
             // Nothing is garbage in this case. Marking that stopped before the last snapshot
             // would remove root2 and the chunks of "last".
             s.AddTree("root2", {DirEntry("lib", "lib"), s.File("last", "last")});
             s.AddSnapshot("main", "last", 1, "root2");
         },
         nullptr},
        {"diverging trees",
         [](MarkingStore& s) {
             s.AddTree("x", {s.File("x", "x"), LinkEntry("link")});
             s.AddTree("root1", {DirEntry("x", "x"), s.File("top", "t1")});
             s.AddTree("y", {s.File("y", "y", 3)});
             s.AddTree("root2", {DirEntry("y", "y"), DirEntry("empty", "")});
             s.AddSnapshot("main", "a", 1, "root1");
             s.AddSnapshot("other", "b", 1, "root2");
             // No snapshot row names this tree, so it goes with its two chunks; the three chunks
             // of "y" must all stay.
             s.AddTree("unreached", {s.File("u", "u")});
         },
         nullptr},
        {"a tree reached from two folders of one snapshot, at two depths",
         [](MarkingStore& s) {
             s.AddTree("shared", {s.File("f", "f"), s.File("g", "g")});
             s.AddTree("deeper", {DirEntry("again", "shared")});
             // "shared" lies 1 level below the root through "one" and "two", and 2 levels below it
             // through "three/again". Meeting it again must neither fail nor lose its chunks.
             s.AddTree("root", {DirEntry("one", "shared"), DirEntry("two", "shared"), DirEntry("three", "deeper")});
             s.AddSnapshot("main", "a", 1, "root");
             s.AddTree("root2", {DirEntry("three", "deeper")});
             s.AddSnapshot("main", "b", 1, "root2");
         },
         nullptr},
        {"4,096 levels of nesting",
         [](MarkingStore& s) {
             s.AddTree("leaf", {s.File("deepest", "deepest")});
             // The chain's top is the snapshot's root at depth 0, so the leaf lies at depth 4096,
             // the deepest that passes.
             s.AddSnapshot("main", "a", 1, s.Chain("deep", 4096, "leaf"));
         },
         nullptr},
        {"4,097 levels of nesting",
         [](MarkingStore& s) {
             s.AddTree("leaf", {s.File("deepest", "deepest")});
             s.AddSnapshot("main", "a", 1, s.Chain("deep", 4097, "leaf"));
         },
         "Tree depth exceeded safety limit (4096)."},
        {"a tree read near the top, met again too deep in a later snapshot",
         [](MarkingStore& s) {
             s.AddTree("leaf", {s.File("f", "f")});
             const std::string tall = s.Chain("tall", 10, "leaf");
             s.AddTree("root1", {DirEntry("tall", tall)});
             s.AddSnapshot("main", "a", 1, "root1");
             // In the first snapshot tall/1 is at depth 1 and the leaf at 11. Here tall/1 is at
             // 4090, tall/7 at 4096 and tall/8 at 4097, past the limit. Marking that skipped
             // "tall" by its hash alone would miss this, which is why the depth is remembered with
             // each tree.
             s.AddSnapshot("main", "b", 1, s.Chain("deep", 4090, tall));
         },
         "Tree depth exceeded safety limit (4096)."},
        {"a damaged tree reached by a later snapshot only",
         [](MarkingStore& s) {
             s.AddTree("good", {s.File("f", "f")});
             s.AddTree("root1", {DirEntry("good", "good")});
             s.AddSnapshot("main", "a", 1, "root1");
             const std::string damaged = Blake3HashCalculator::HashHex("not its payload");
             // The payload is well formed but stored under the hash of another text, so only
             // comparing the hash with the payload finds the damage. The first snapshot does not
             // reach it and reads without a problem.
             s.AddTreePayload(damaged, TreePayloadCodec::EncodePayload(std::vector{s.File("g", "g")}, true));
             s.AddTree("root2", {DirEntry("good", "good"), DirEntry("bad", damaged)});
             s.AddSnapshot("main", "b", 1, "root2");
         },
         "Tree payload does not match tree_hash='"},
        {"a missing tree",
         [](MarkingStore& s) {
             s.AddTree("root", {DirEntry("gone", Blake3HashCalculator::HashHex("no such tree"))});
             s.AddSnapshot("main", "a", 1, "root");
         },
         "Tree payload not found for tree_hash='"},
        {"a name a tree that is not case-sensitive may not hold, read first for one that is",
         [](MarkingStore& s) {
             s.AddTree("odd", {s.File("a\\b", "ab")});
             s.AddTree("root", {DirEntry("odd", "odd")});
             s.AddSnapshot("main", "a", 1, "root");
             // Both snapshots have the same root at the same depth; only the last argument
             // differs. A tree remembered from the first must still be read again for the second,
             // whose stricter name check fails.
             s.AddSnapshot("main", "b", 1, "root", false);
         },
         "Invalid entry name in KTREE payload for tree_hash='"},
    };
    for (const auto& c : cases) {
        // With a limit of 1 or 3 the marking forgets trees and reads them again, which may cost
        // time but must not change the result.
        for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}}) {
            SCOPED_TRACE(std::string(c.name) + ", trees remembered: " + (limit == 0 ? "as many as memory allows" : std::to_string(limit)));
            MarkingStore store;
            c.build(store);
            // Taken before the collection: a failed run must leave exactly these, and a successful
            // one is counted against them.
            const Ids chunks = store.ChunkFiles();
            const Ids trees = store.TreeRows();
            std::string walkProblem;
            Reached reached;
            try {
                reached = PlainWalk(store.DbPath());
            } catch (const InvalidDataError& error) {
                walkProblem = error.what();
            }
            // When the walk throws, reached stays empty, so a case must not go on to the
            // comparisons below unless the walk ended as the table says.
            ASSERT_EQ(walkProblem.empty(), c.problem == nullptr) << walkProblem;

            GcOptions options;
            options.WorkspaceRoot = store.Root();
            options.CleanCacheDb = false;
            options.MaxDegreeOfParallelism = 2;
            options.VisitedTreeLimit = limit;
            auto service = GcFeatureFactory::CreateService();
            if (c.problem) {
                // The table holds only the start of messages that go on with a hash; the
                // comparison with FirstProblem() below covers the full text, so both must stop at
                // the same tree.
                EXPECT_NE(walkProblem.find(c.problem), std::string::npos) << walkProblem;
                try {
                    service->Run(options, {}, {});
                    ADD_FAILURE() << "the collection passed";
                } catch (const ManifestDamagedError& error) {
                    // The error's own text wraps the cause in advice for the user, so the bare
                    // cause is compared.
                    EXPECT_EQ(error.FirstProblem(), walkProblem);
                }
                EXPECT_EQ(store.ChunkFiles(), chunks);
                EXPECT_EQ(store.TreeRows(), trees);
                continue;
            }
            const GcReport report = service->Run(options, {}, {});
            EXPECT_EQ(store.ChunkFiles(), reached.chunks);
            EXPECT_EQ(store.TreeRows(), reached.trees);
            // The report must count what really went: the ids there before the run that the walk
            // did not reach.
            EXPECT_EQ(report.CasDeletedObjects, static_cast<std::int64_t>(Without(chunks, reached.chunks).size()));
            EXPECT_EQ(report.ManifestTreeDeletedRows, static_cast<std::int64_t>(Without(trees, reached.trees).size()));
        }
    }
}

// Tests the memory of trees directly, with room for 3. A tree read at one depth needs no second
// reading at the same or a smaller depth, since whatever lies below it fitted the depth limit from
// there.
TEST(GcMarkingTest, TheSetOfTreesReadCoversOnlyWhatItsChecksCover) {
    const std::string upper(64, 'A');
    const std::string lower(64, 'a');
    ManifestVisitedTrees visited(3);
    visited.Add(upper, 5, true);
    EXPECT_TRUE(visited.Covers(upper, 5, true));
    EXPECT_TRUE(visited.Covers(upper, 0, true));
    EXPECT_FALSE(visited.Covers(upper, 6, true));   // deeper: read again
    EXPECT_FALSE(visited.Covers(upper, 0, false));  // names not checked for a tree that is not case-sensitive
    EXPECT_FALSE(visited.Covers(lower, 0, true));   // hashes compare exactly
    // A reading with the stricter name check also serves a case-sensitive tree, so both questions
    // at depth 2 are answered by this one.
    visited.Add(upper, 2, false);
    EXPECT_TRUE(visited.Covers(upper, 2, true));
    EXPECT_TRUE(visited.Covers(upper, 2, false));
    visited.Add(lower, 0, true);
    visited.Add("odd text", 0, true);
    // Adding "upper" twice counts once, and text that is not a hash takes a place like any other:
    // upper, lower and "odd text" make 3.
    EXPECT_EQ(visited.Size(), 3u);
    EXPECT_TRUE(visited.Covers("odd text", 0, true));
    EXPECT_EQ(visited.Restarts(), 0u);
    visited.Add(std::string(64, 'B'), 0, true);  // one more than the bound: it starts over
    EXPECT_EQ(visited.Restarts(), 1u);
    EXPECT_EQ(visited.Size(), 1u);
    // A forgotten tree is merely not covered, so it would be read again rather than wrongly
    // skipped.
    EXPECT_FALSE(visited.Covers(upper, 0, true));

    // The limit is held between kMinTrees and kMaxTrees, even for no memory or 2^40 bytes. In
    // between it grows with the memory: 16 * 96 * 100000 = 153,600,000 bytes give 100,000 trees,
    // one for each 1,536 bytes.
    EXPECT_EQ(ManifestVisitedTrees::LimitForMemory(0), ManifestVisitedTrees::kMinTrees);
    EXPECT_EQ(ManifestVisitedTrees::LimitForMemory(std::int64_t{1} << 40), ManifestVisitedTrees::kMaxTrees);
    EXPECT_EQ(ManifestVisitedTrees::LimitForMemory(std::int64_t{16} * 96 * 100000), 100000u);
}

} // namespace
} // namespace kavel::test
