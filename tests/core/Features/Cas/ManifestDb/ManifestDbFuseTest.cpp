// Snapshot fuse on a real manifest.db: the merge rules, the counts, the refusals that write
// nothing, and the clean-up of a fuse that fails half way.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

using Entry = TreePayloadCodec::TreeEntry;

class ManifestDbFuseTest : public ::testing::Test {
protected:
    ManifestDbFuseTest() : m_db(ManifestDb::Open(m_dir.Path() + "/.kavel/store/manifests/manifest.db")) {}

    // Stores a tree and returns its hash, which a parent entry needs, so folders are built from
    // the bottom up. Equal content gives an equal hash, and the insert then leaves the existing
    // row alone. The 1 in first_seen_seq sets these rows apart from those a fuse writes, which
    // hold NULL.
    std::string Tree(const std::vector<Entry>& entries, bool caseSensitive = true) {
        auto payload = TreePayloadCodec::EncodePayload(entries, caseSensitive);
        auto hasher = m_calculator.CreateIncrementalHasher();
        hasher->Append(std::span<const std::uint8_t>(payload));
        auto hash = hasher->FinalizeHexAndReset();
        auto insert = m_db.Connection().Prepare(
            "INSERT OR IGNORE INTO trees(tree_hash, entry_count, payload, first_seen_seq) VALUES(?1, ?2, ?3, 1);");
        insert.Bind(1, hash).Bind(2, static_cast<std::int64_t>(entries.size())).BindBlob(3, payload);
        insert.Run();
        return hash;
    }
    // Inserts a pending row and then sets status and root directly, which lets a test make states
    // such as status 0 with a root, or status 1 with an empty root.
    std::int64_t Snapshot(const std::string& id, const std::string& root, int status = 1, bool caseSensitive = true) {
        const auto seq = ManifestDb::InsertPendingSnapshotRow(m_db.Connection(), "main", id, "cas:1", "x", false,
                                                              caseSensitive, 1);
        auto update = m_db.Connection().Prepare("UPDATE snapshots SET status=?1, root_tree_hash=?2 WHERE seq=?3;");
        update.Bind(1, status).Bind(2, root).Bind(3, seq);
        update.Run();
        return seq;
    }
    // Dereferences the result without a check, so the query must return a value; a snapshot lookup
    // needs the row to exist.
    std::int64_t Count(const std::string& sql) { return *m_db.Connection().QueryInt64(sql); }
    // An unknown hash gives an empty list, just like an empty tree, so callers should check the
    // size or the content.
    std::vector<Entry> Entries(const std::string& hash) {
        auto select = m_db.Connection().Prepare("SELECT payload FROM trees WHERE tree_hash=?1;");
        select.Bind(1, hash);
        std::vector<Entry> entries;
        if (select.Step()) {
            EXPECT_TRUE(TreePayloadCodec::TryEnumerateEntries(select.GetBlob(0), entries));
        }
        return entries;
    }
    std::string Fuse(std::int64_t left, std::int64_t right, const std::string& id = "NEW") {
        return m_db.FuseSnapshots("main", id, ".kavel/snapshots/main/" + id, 99, left, right, "").first;
    }
    std::string RootOf(const std::string& id) {
        return *m_db.Connection().QueryText("SELECT root_tree_hash FROM snapshots WHERE snapshot_id='" + id + "';");
    }
    std::vector<std::string> TreeObjectFiles() {
        std::vector<std::string> files;
        const std::string root = m_dir.Path() + "/.kavel/store/trees";
        // The folder may not exist when no tree object was stored, and the iterator would throw on
        // a missing path.
        if (!std::filesystem::exists(root)) return files;
        for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
            if (item.is_regular_file()) files.push_back(item.path().string());
        }
        return files;
    }

    // The order of these members matters: the database is opened below the directory, so the
    // directory must be constructed before it and destroyed after it.
    TempDir m_dir;
    Blake3HashCalculator m_calculator;
    ManifestDb m_db;
};

TEST_F(ManifestDbFuseTest, LeftWinsFoldersMergeAndCountsCoverTheResult) {
    const auto empty = Tree({});
    const auto leftD = Tree({Entry::File("x", "X", 1, 1)});
    const auto rightD = Tree({Entry::File("y", "Y", 2, 1)});
    const auto rightSub = Tree({Entry::File("deep", "D", 100, 1), Entry::Symlink("ln", "file", "t")});
    const auto leftSub = Tree({Entry::File("k", "K", 7, 1)});
    // The two sides meet in four ways: a.txt is a file on both, d a folder on both, e exists on
    // the right alone, and fileleft and dirleft are a file on one side and a folder on the other.
    const auto left = Tree({Entry::File("a.txt", "ABC", 3, 1), Entry::Directory("d", leftD),
                            Entry::File("fileleft", "F", 5, 1), Entry::Directory("dirleft", leftSub)});
    const auto right = Tree({Entry::File("a.txt", "XYZ", 3, 1), Entry::Directory("d", rightD), Entry::Directory("e", empty),
                             Entry::Directory("fileleft", rightSub), Entry::File("dirleft", "G", 9, 1)});
    const auto l = Snapshot("L", left);
    const auto r = Snapshot("R", right);
    const auto treesBefore = Count("SELECT count(*) FROM trees;");

    Fuse(l, r);
    const auto root = RootOf("NEW");
    auto entries = Entries(root);
    // The merged entries come out in name order, which the indexes below rely on.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], Entry::File("a.txt", "ABC", 3, 1));
    EXPECT_EQ(entries[1].Name, "d");
    EXPECT_EQ(Entries(entries[1].A), (std::vector<Entry>{Entry::File("x", "X", 1, 1), Entry::File("y", "Y", 2, 1)}));
    // A left folder against a right file is taken over whole, so it keeps its stored hash and no
    // new tree is written for it.
    EXPECT_EQ(entries[2], Entry::Directory("dirleft", leftSub));
    EXPECT_EQ(entries[3], Entry::Directory("e", empty));
    // The right side's folder of this name is dropped with everything in it, so its symlink and
    // its 100-byte file are missing from the counts below.
    EXPECT_EQ(entries[4], Entry::File("fileleft", "F", 5, 1));
    // a.txt, d/x, d/y, dirleft/k, fileleft; folders d, dirleft, e.
    EXPECT_EQ(Count("SELECT file_count FROM snapshots WHERE snapshot_id='NEW';"), 5);
    EXPECT_EQ(Count("SELECT dir_count FROM snapshots WHERE snapshot_id='NEW';"), 3);
    EXPECT_EQ(Count("SELECT symlink_count FROM snapshots WHERE snapshot_id='NEW';"), 0);
    EXPECT_EQ(Count("SELECT total_bytes FROM snapshots WHERE snapshot_id='NEW';"), 3 + 1 + 2 + 7 + 5);
    EXPECT_EQ(Count("SELECT status FROM snapshots WHERE snapshot_id='NEW';"), 1);
    // The two new trees are the root and the merged folder d; the folders taken from one side
    // reuse their rows.
    EXPECT_EQ(Count("SELECT count(*) FROM trees;"), treesBefore + 2);
    EXPECT_EQ(Count("SELECT count(*) FROM trees WHERE first_seen_seq IS NULL;"), 2);
}

TEST_F(ManifestDbFuseTest, FusingASnapshotWithItselfWritesNoTree) {
    const auto sub = Tree({Entry::File("x", "X", 4, 1), Entry::Symlink("l", "file", "")});
    const auto root = Tree({Entry::Directory("s", sub), Entry::File("a", "A", 6, 1)});
    const auto seq = Snapshot("S", root);
    const auto trees = Count("SELECT count(*) FROM trees;");
    Fuse(seq, seq);
    // Merging equal trees gives the same content and so the same hash, which means no row has to
    // be added.
    EXPECT_EQ(RootOf("NEW"), root);
    EXPECT_EQ(Count("SELECT count(*) FROM trees;"), trees);
    // Packs three counts into one number: 2 files, 1 folder and 1 symlink give 2000 + 100 + 10.
    EXPECT_EQ(Count("SELECT file_count*1000 + dir_count*100 + symlink_count*10 FROM snapshots WHERE snapshot_id='NEW';"),
              2110);

    // An empty side gives the other side's root.
    const auto other = Snapshot("E", Tree({}));
    // The empty snapshot is on the left here, so its priority must not hide entries that exist on
    // the right alone.
    Fuse(other, seq, "NEW2");
    EXPECT_EQ(RootOf("NEW2"), root);
}

TEST_F(ManifestDbFuseTest, RefusalsWriteNothing) {
    const auto root = Tree({Entry::File("a", "A", 1, 1)});
    const auto ok = Snapshot("OK", root);
    const auto pending = Snapshot("P", root, 0);
    const auto insensitive = Snapshot("CI", root, 1, false);
    // Finalized but with an empty root hash, so it passes the status check and is stopped by the
    // root check.
    const auto noRoot = Snapshot("NR", "");
    struct Case {
        std::int64_t left, right;
        std::string id;
        std::string message;
    };
    // The messages are compared in full, so they also pin down which side is named. The id P is
    // taken by a snapshot that is still pending, which shows that an unfinished row blocks its id
    // as well.
    const std::vector<Case> cases = {
        {ok, pending, "N1", "Right snapshot is not finalized (status=0). seq=" + std::to_string(pending) + "."},
        {pending, ok, "N1", "Left snapshot is not finalized (status=0). seq=" + std::to_string(pending) + "."},
        {ok, noRoot, "N1", "Right snapshot does not have root_tree_hash. seq=" + std::to_string(noRoot) + "."},
        {ok, insensitive, "N1",
         "Cannot fuse snapshots created with different case sensitivity rules (case_sensitive mismatch). "
         "left.case_sensitive=True, right.case_sensitive=False."},
        {ok, ok, "P", "Snapshot already exists in manifest.db: space='main', id='P'."},
        {ok, 999, "N1", "Snapshot not found in manifest.db. seq=999."},
    };
    const auto rows = Count("SELECT count(*) FROM snapshots;");
    for (const auto& c : cases) {
        try {
            Fuse(c.left, c.right, c.id);
            ADD_FAILURE() << c.message;
        } catch (const InvalidOperationError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    EXPECT_EQ(Count("SELECT count(*) FROM snapshots;"), rows);
}

TEST_F(ManifestDbFuseTest, ChainsMergeDownToTheDepthLimitAndADeeperOneFails) {
    // A chain of folders "d" whose deepest folder, at depth `depth`, holds the leaf file.
    auto chain = [&](int depth, const std::string& leaf) {
        // Built from the deepest folder upwards, because each parent needs its child's hash. Depth
        // 3 makes the leaf tree and wraps it twice, so a chain consists of as many trees as its
        // depth.
        std::string hash = Tree({Entry::File(leaf, leaf, 1, 1)});
        for (int level = depth - 1; level >= 1; --level) hash = Tree({Entry::Directory("d", hash)});
        return hash;
    };
    struct Case {
        int depth;
        bool shared;  // both sides hold the same chain beside different files, else chains differing at the bottom
        bool fits;
    };
    // Each form is tried exactly at the limit and one level below it. The shared form needs no
    // merging inside the chain, yet the limit holds for it too.
    const std::vector<Case> cases = {{ManifestDbReader::kMaxTreeDepth, true, true},
                                     {ManifestDbReader::kMaxTreeDepth, false, true},
                                     {ManifestDbReader::kMaxTreeDepth + 1, true, false},
                                     {ManifestDbReader::kMaxTreeDepth + 1, false, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + (c.shared ? " shared" : " differing"));
        const std::string id = "NEW" + std::to_string(++n);
        // One transaction around the thousands of inserts spares a separate commit for each. It
        // has to be committed before the fuse, which does its own writing on the same connection.
        m_db.Connection().Execute("BEGIN;");
        const auto left = chain(c.depth, "x");
        const auto right = c.shared ? left : chain(c.depth, "y");
        // The files a and b make the two roots differ even when the chain is shared, so the roots
        // still have to be merged.
        const auto l = Snapshot("L" + id, Tree({Entry::Directory("d", left), Entry::File("a", "A", 1, 1)}));
        const auto r = Snapshot("R" + id, Tree({Entry::Directory("d", right), Entry::File("b", "B", 1, 1)}));
        m_db.Connection().Execute("COMMIT;");
        const auto trees = Count("SELECT count(*) FROM trees;");
        const auto rows = Count("SELECT count(*) FROM snapshots;");
        // On a stack far smaller than a thread's usual 8 MiB: the merge keeps its folders in a stack
        // of its own.
        const auto fuse = [&] { test::RunOnStackOf(test::kSmallStack, [&] { Fuse(l, r, id); }); };
        if (!c.fits) {
            try {
                fuse();
                ADD_FAILURE() << "a chain below the depth limit was fused";
            } catch (const InvalidOperationError& error) {
                EXPECT_STREQ(error.what(), "Tree depth exceeded safety limit (4096).");
            }
            // Neither trees nor snapshot rows may remain from the levels handled before the limit
            // was reached.
            EXPECT_EQ(Count("SELECT count(*) FROM trees;"), trees);
            EXPECT_EQ(Count("SELECT count(*) FROM snapshots;"), rows);
            continue;
        }
        fuse();
        // A shared chain gives a, b and x; differing chains add y at the bottom.
        EXPECT_EQ(Count("SELECT file_count FROM snapshots WHERE snapshot_id='" + id + "';"), c.shared ? 3 : 4);
        // The folder d in the root is the top of the chain, and the root itself is not counted, so
        // the number of folders equals the depth.
        EXPECT_EQ(Count("SELECT dir_count FROM snapshots WHERE snapshot_id='" + id + "';"), c.depth);
        // The new root, and without a shared chain every merged folder of it.
        EXPECT_EQ(Count("SELECT count(*) FROM trees;"), trees + (c.shared ? 1 : 1 + c.depth));
    }
}

TEST_F(ManifestDbFuseTest, FailureHalfWayRollsBackRowsAndRemovesCreatedTreeObjects) {
    // Two large folders whose merge is spooled to an external tree object (over 4 MiB), then a
    // folder pair whose right tree is missing.
    std::vector<Entry> leftBig;
    std::vector<Entry> rightBig;
    // Even numbers go left and odd ones right, 21000 each, so no name meets its equal and the
    // merged folder holds all 42000. Starting at 100000 keeps the numbers six digits long, so the
    // order of creation is also the name order.
    for (int i = 0; i < 42000; ++i) {
        const std::string name = "file-with-a-long-name-" + std::to_string(100000 + i);
        (i % 2 ? rightBig : leftBig)
            .push_back(Entry::File(name, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", i, i));
    }
    const auto leftA = Tree(leftBig);
    const auto rightA = Tree(rightBig);
    const auto leftB = Tree({Entry::File("l", "L", 1, 1)});
    const auto left = Tree({Entry::Directory("a", leftA), Entry::Directory("b", leftB)});
    // The entry names a hash that has no row in trees. The folder b sorts after a, which places
    // the failure behind the big merge.
    const auto right = Tree({Entry::Directory("a", rightA), Entry::Directory("b", "MISSINGTREE")});
    const auto l = Snapshot("L", left);
    const auto r = Snapshot("R", right);
    const auto trees = Count("SELECT count(*) FROM trees;");
    const auto rows = Count("SELECT count(*) FROM snapshots;");

    try {
        Fuse(l, r);
        FAIL();
    } catch (const InvalidOperationError& error) {
        EXPECT_STREQ(error.what(), "Tree not found in manifest.db. tree_hash=MISSINGTREE");
    }
    EXPECT_EQ(Count("SELECT count(*) FROM trees;"), trees);
    EXPECT_EQ(Count("SELECT count(*) FROM snapshots;"), rows);
    // Rolling back the transaction cannot undo a file, so the external object has to be deleted
    // separately.
    EXPECT_TRUE(TreeObjectFiles().empty());

    // With the tree present the same fuse stores the big merged folder outside the database.
    const auto rightB = Tree({Entry::File("r", "R", 1, 1)});
    const auto fixed = Snapshot("R2", Tree({Entry::Directory("a", rightA), Entry::Directory("b", rightB)}));
    Fuse(l, fixed);
    // The merged folder a is the one tree big enough to be stored as a file; the root and b stay
    // in the database.
    EXPECT_EQ(TreeObjectFiles().size(), 1u);
    // The 42000 files of the big folder plus l and r from folder b.
    EXPECT_EQ(Count("SELECT file_count FROM snapshots WHERE snapshot_id='NEW';"), 42002);
    // The row of an external tree keeps an empty payload, so reading it means going to the object
    // file.
    EXPECT_EQ(Count("SELECT count(*) FROM trees WHERE length(payload)=0;"), 1);
}

// The caller creates the snapshot's folder once the pending row is committed (a run killed from then
// on leaves that row to the next open's clean-up); whatever fails afterwards, in the caller's step or
// in the merge, removes the row and the folder again.
TEST_F(ManifestDbFuseTest, PendingRowComesBeforeTheFolderAndAFailureRemovesBoth) {
    const std::string dbPath = m_dir.Path() + "/.kavel/store/manifests/manifest.db";
    // Opens a second connection for each question. It sees committed data only, so a status found
    // here proves that the row was committed and is not just visible inside the writer's
    // transaction.
    const auto statusSeenByOthers = [&dbPath](const std::string& id) {
        auto other = SqliteConnection::Open(dbPath, SqliteOpenMode::ReadOnly);
        return other.QueryInt64("SELECT status FROM snapshots WHERE snapshot_id='" + id + "';");
    };
    const auto folderOf = [this](const std::string& id) { return m_dir.Path() + "/.kavel/snapshots/main/" + id; };
    const auto good = Snapshot("G", Tree({Entry::Directory("b", Tree({Entry::File("l", "L", 1, 1)}))}));
    // The snapshot itself is finalized and has a root, so it passes the first checks and fails
    // only when the merge reaches folder b.
    const auto broken = Snapshot("B", Tree({Entry::Directory("b", "MISSINGTREE")}));
    const auto rows = Count("SELECT count(*) FROM snapshots;");

    struct Case {
        std::int64_t right;
        bool failInCallback;
        std::string message;
    };
    // The first case throws inside the callback; in the second the callback succeeds and the merge
    // fails afterwards. Both rounds use the id NEW, so anything left by the first would make the
    // second fail with a different message.
    for (const Case& c : {Case{good, true, "disk full"},
                          Case{broken, false, "Tree not found in manifest.db. tree_hash=MISSINGTREE"}}) {
        try {
            m_db.FuseSnapshots("main", "NEW", ".kavel/snapshots/main/NEW", 99, good, c.right, "", [&] {
                // Status 0 is the pending state, already visible to others while the callback
                // runs.
                EXPECT_EQ(statusSeenByOthers("NEW"), std::optional<std::int64_t>(0));
                WriteFile(folderOf("NEW") + "/note.md", "note");
                if (c.failInCallback) throw IoError("disk full");
            });
            ADD_FAILURE() << c.message;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(Count("SELECT count(*) FROM snapshots;"), rows) << c.message;
        EXPECT_FALSE(Exists(folderOf("NEW"))) << c.message;
    }

    // The same id works once more after two failures, and this time the row is finalized with
    // status 1 and the note stays in place.
    m_db.FuseSnapshots("main", "NEW", ".kavel/snapshots/main/NEW", 99, good, good, "",
                       [&] { WriteFile(folderOf("NEW") + "/note.md", "note"); });
    EXPECT_EQ(statusSeenByOthers("NEW"), std::optional<std::int64_t>(1));
    EXPECT_TRUE(Exists(folderOf("NEW") + "/note.md"));
}

} // namespace
} // namespace kavel::test
