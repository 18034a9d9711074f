// End-to-end tests of 'kavel gc': dry run and collection after a delete, damaged chunk files, the
// leftover temporary files of killed writers, refusals that destroy nothing, recovery data and
// links in .kavel/tmp, the file-metadata cache, and runs killed part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>

#include "tests/cli/Commands/SpaceWorkspaceFixture.h"
#include "tests/support/SmallDisk.h"

namespace kavel::test {
namespace {

class GcCommandTest : public SpaceWorkspaceFixture {
protected:
    // Paths of the chunk files of the store, sorted.
    std::string ChunkFiles() const {
        return RunShell("cd " + Quote(Path(".kavel/store/cas")) + " && find . -name '*.zst' | sort").out;
    }
    static std::string TrimHash(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    // The files of the repair store with their sizes, sorted.
    std::string RepairFiles() const {
        return RunShell("cd " + Quote(Path(".kavel/store/repair")) + " && find . -type f -printf '%p %s\n' | sort").out;
    }
    std::string ChunkPath(const std::string& id) const {
        return Path(".kavel/store/cas/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id + ".zst");
    }
    std::string ChunkOf(const std::string& snapshotId) const {
        return Sql("SELECT chunk_id FROM content_chunks WHERE content_hash IN (SELECT content_hash FROM contents WHERE "
                   "first_seen_seq = (SELECT seq FROM snapshots WHERE snapshot_id='" + snapshotId + "'));");
    }
    // Every completed snapshot verifies, validates and extracts.
    void ExpectAllSnapshotsWhole() {
        const std::string ids = Sql("SELECT snapshot_id FROM snapshots WHERE status=1;");
        std::size_t start = 0;
        int n = 0;
        while (start < ids.size()) {
            std::size_t end = ids.find('\n', start);
            if (end == std::string::npos) end = ids.size();
            const std::string id = ids.substr(start, end - start);
            start = end + 1;
            const std::string out = m_temp / ("extract" + std::to_string(++n));
            for (const std::vector<std::string>& args : {std::vector<std::string>{"verify", id},
                                                         std::vector<std::string>{"validate", id},
                                                         std::vector<std::string>{"extract", "--output", out, id}}) {
                auto r = Kavel(args);
                EXPECT_EQ(r.exitCode, 0) << args[0] << " " << id << ": " << r.out << r.err;
            }
        }
    }
};

TEST_F(GcCommandTest, CollectsWhatADeletedSnapshotLeft) {
    const std::string a = Save("old");
    const std::string b = Save();
    const std::string garbageChunk = ChunkOf(a);
    ASSERT_EQ(garbageChunk.size(), 64u);
    ASSERT_EQ(Kavel({"delete", a}).exitCode, 0);
    const std::string chunksBefore = ChunkFiles();
    const std::string treesBefore = Sql("SELECT COUNT(*) FROM trees;");

    auto r = Kavel({"gc", "--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.substr(0, 16), "GC (dry-run)...\n");
    EXPECT_NE(r.out.find("DryRun      : True\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Garbage   : 1 objects, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nCAS\n  Total     : 2 objects, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Deleted   : (dry-run)\n\nTrees\n  Manifest  : candidates=1 rows\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(ChunkFiles(), chunksBefore);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM trees;"), treesBefore);
    EXPECT_TRUE(Exists(Path(".kavel/tmp/trash/main/" + a + "/snapshot-dir/note.md")));

    r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("DryRun      : False\n"), std::string::npos);
    EXPECT_NE(r.out.find("  Deleted   : 1 objects, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  DB Deleted: 1 rows\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nCache DB\n  Optimized : True\n  Vacuumed  : False\n\nElapsed     : "), std::string::npos)
        << r.out;
    EXPECT_FALSE(Exists(ChunkPath(garbageChunk)));
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM trees;"), std::to_string(std::stoi(treesBefore) - 1));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/trash")));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/gc")));
    ExpectAllSnapshotsWhole();

    r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Garbage   : 0 objects, 0.0 B\n"), std::string::npos) << r.out;
    EXPECT_NE(Sql("SELECT COUNT(*) FROM snapshots WHERE snapshot_id='" + b + "';"), "0");
}

TEST_F(GcCommandTest, DamagedChunkFilesAreCountedAndRemoved) {
    Save();
    WriteFile(Path(".kavel/store/cas/AB/CD/ABCD.zst.bad"), std::string(2048, 'x'));
    auto r = Kavel({"gc", "--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\nCAS (.bad)\n  Found     : 1 files, 2.0 KiB (dry-run)\n"), std::string::npos) << r.out;
    EXPECT_TRUE(Exists(Path(".kavel/store/cas/AB/CD/ABCD.zst.bad")));
    r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\nCAS (.bad)\n  Found     : 1 files, 2.0 KiB\n  Deleted   : 1 files, 2.0 KiB\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(Exists(Path(".kavel/store/cas/AB/CD/ABCD.zst.bad")));
}

// A save killed (kill -9) while it writes chunks leaves them under their temporary names, and so
// does any writer of tree objects or repair shards: gc counts them, removes them outside a dry run,
// and leaves them with --no-cas. Names that only look alike, and links, stay.
TEST_F(GcCommandTest, LeftoverTemporaryFilesOfKilledWritersAreCountedAndRemoved) {
    Save();
    auto leftovers = [&] {
        return RunShell("cd " + Quote(Path(".kavel/store")) + " && find . -name '*.tmp[._]*' | sort").out;
    };
    // The save is killed as soon as its first chunk file exists under a temporary name.
    RunOptions options = Opts();
    options.terminateSignal = SIGKILL;
    options.terminateWhen = [&](const std::string&, int) { return !leftovers().empty(); };
    for (int round = 0; round < 3 && leftovers().empty(); ++round) {
        for (int i = 0; i < 24; ++i) {
            WriteFile(Path("new/r" + std::to_string(round) + "f" + std::to_string(i)),
                      RandomBytes(1 << 20, static_cast<std::uint32_t>(100 * round + i)));
        }
        RunKavel({"save"}, options);
    }
    const std::string killed = leftovers();
    ASSERT_FALSE(killed.empty()) << "no save was caught writing chunks";
    const std::size_t killedCount = static_cast<std::size_t>(std::count(killed.begin(), killed.end(), '\n'));

    const std::string hex32 = "0123456789abcdef0123456789abcdef";
    const std::string hash(64, 'A');
    const std::vector<std::string> planted = {
        ".kavel/store/trees/AA/AA/" + hash + ".ktree.zst.tmp." + hex32,
        ".kavel/store/trees/AA/AA/" + hash + ".ktree.zst.tmp_" + hex32,
        ".kavel/store/repair/shards/AA/AA/" + hash + ".rshard.tmp_" + hex32,
    };
    for (const auto& path : planted) WriteFile(Path(path), std::string(1024, 't'));
    const std::vector<std::string> alike = {
        ".kavel/store/cas/AA/AA/" + hash + ".zst.tmp_0123",         // too few digits
        ".kavel/store/cas/AA/AA/" + hash + ".zst.tmp_" + hex32 + "x",  // something after them
        ".kavel/store/trees/AA/AA/notes.tmp_" + hex32,              // no object name before the marker
        ".kavel/store/repair/shards/AA/AA/ABC.rshard.tmp_" + hex32,  // no shard hash
    };
    for (const auto& path : alike) WriteFile(Path(path), "mine");
    WriteFile(m_temp / "outside/precious", "mine");
    const std::string link = ".kavel/store/cas/AA/AB/" + hash + ".zst.tmp_" + hex32;
    RunShell("mkdir -p " + Quote(Path(".kavel/store/cas/AA/AB")) + " && ln -s " + Quote(m_temp / "outside/precious") +
             " " + Quote(Path(link)));
    const std::string found = "\nTemporary files\n  Found     : " + std::to_string(killedCount + planted.size()) + " files, ";

    auto r = Kavel({"gc", "--no-cas"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("Temporary files"), std::string::npos) << r.out;
    r = Kavel({"gc", "--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(found), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" (dry-run)\n\nTrees\n"), std::string::npos) << r.out;
    for (const auto& path : planted) EXPECT_TRUE(Exists(Path(path))) << path;
    // Every file of the killed save is still there, wherever the planted look-alikes sort.
    const std::string after = "\n" + leftovers();
    std::istringstream killedLines(killed);
    for (std::string line; std::getline(killedLines, line);) {
        EXPECT_NE(after.find("\n" + line + "\n"), std::string::npos) << line << " is gone after the dry run:" << after;
    }

    r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto at = r.out.find(found);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string amount = r.out.substr(at + found.size(), r.out.find('\n', at + found.size()) - at - found.size());
    EXPECT_NE(r.out.find("  Deleted   : " + std::to_string(killedCount + planted.size()) + " files, " + amount + "\n"),
              std::string::npos)
        << r.out;
    for (const auto& path : planted) EXPECT_FALSE(Exists(Path(path))) << path;
    for (const auto& path : alike) EXPECT_EQ(ReadFile(Path(path)), "mine") << path;
    EXPECT_TRUE(RunShell("test -L " + Quote(Path(link))).exitCode == 0);
    EXPECT_EQ(ReadFile(m_temp / "outside/precious"), "mine");
    for (const auto& path : alike) RemoveTree(Path(path));
    RemoveTree(Path(link));
    EXPECT_EQ(leftovers(), "");

    // The work of the killed save is done again in full, and the next collection finds nothing.
    const std::string id = Save();
    ASSERT_FALSE(id.empty());
    ExpectAllSnapshotsWhole();
    r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("Temporary files"), std::string::npos) << r.out;
}

TEST_F(GcCommandTest, RefusalsAndDamagedManifestsDestroyNothing) {
    struct Case {
        const char* name;
        const char* sql;  // run on a workspace with one saved snapshot
        const char* message;
    };
    const Case cases[] = {
        {"no evidence", "DELETE FROM snapshots;",
         "GC refused: no finalized snapshots (status=1) were found in manifest.db, and no deleted snapshots "
         "(snapshot_tombstones) were found. Running GC now could delete all shared CAS objects without evidence of "
         "prior deletes."},
        {"corrupt tree", "UPDATE trees SET payload = x'00010203';",
         "The manifest database is damaged (Tree payload does not match tree_hash='"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunShell("rm -rf " + Quote(Path(".kavel/store/manifests")) + " " + Quote(Path(".kavel/snapshots/main")) +
                 " && mkdir " + Quote(Path(".kavel/snapshots/main")));
        Save();
        // A garbage chunk and leftovers in .kavel/tmp that a successful run would remove.
        WriteFile(Path(".kavel/store/cas/EE/EE/EEEE.zst"), "garbage");
        WriteFile(Path(".kavel/tmp/trash/main/x/snapshot-dir/note.md"), "n");
        WriteFile(Path(".kavel/tmp/leftover.tmp"), "t");
        Sql(c.sql);
        const std::string chunks = ChunkFiles();
        auto r = Kavel({"gc"});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Error: GC failed.\n" + std::string(c.message)), std::string::npos) << r.err;
        EXPECT_EQ(ChunkFiles(), chunks);
        EXPECT_TRUE(Exists(Path(".kavel/tmp/trash/main/x/snapshot-dir/note.md")));
        EXPECT_TRUE(Exists(Path(".kavel/tmp/leftover.tmp")));
        EXPECT_FALSE(Exists(Path(".kavel/tmp/gc")));
    }
    // A fresh workspace has no manifest database at all.
    RunShell("rm -rf " + Quote(Path(".kavel/store/manifests")));
    auto r = Kavel({"gc"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error: GC failed.\nmanifest.db not found."), std::string::npos) << r.err;
}

TEST_F(GcCommandTest, ADamagedManifestRemovesNothing) {
    // big.bin has several chunks, a.txt and b.txt one each; a deleted snapshot left garbage and a
    // trash folder, and the kept snapshot has repair data.
    WriteFile(Path("big.bin"), RandomBytes(25 * 1024 * 1024, 7));
    WriteFile(Path("a.txt"), "content of a");
    WriteFile(Path("b.txt"), "content of b");
    const std::string old = Save();
    ASSERT_EQ(Kavel({"delete", old}).exitCode, 0);
    Save();
    ASSERT_EQ(Kavel({"repair", "prepare", "@0"}).exitCode, 0);
    const std::string big = TrimHash(RunShell("b3sum --no-names " + Quote(Path("big.bin"))).out);
    const std::string a = TrimHash(RunShell("printf 'content of a' | b3sum --no-names").out);
    const std::string b = TrimHash(RunShell("printf 'content of b' | b3sum --no-names").out);
    ASSERT_GE(std::stoi(Sql("SELECT COUNT(*) FROM content_chunks WHERE content_hash='" + big + "';")), 3);
    ASSERT_EQ(Sql("SELECT COUNT(*) FROM content_chunks WHERE content_hash='" + a + "';"), "1");
    Sql("PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string pristine = m_temp / "pristine";
    RunShell("cp -a " + Quote(Path(".kavel")) + " " + Quote(pristine));
    const std::string blob = "CAST('" + a + "' AS BLOB)";

    struct Case {
        const char* name;
        std::string damage;  // a shell command run in the workspace
        const char* problem;
    };
    const std::string sql = "sqlite3 .kavel/store/manifests/manifest.db ";
    const Case cases[] = {
        {"middle chunk row", sql + "\"DELETE FROM content_chunks WHERE content_hash='" + big + "' AND ord=1;\"",
         "non-contiguous content_chunks ord. content_hash='"},
        {"last chunk row",
         sql + "\"DELETE FROM content_chunks WHERE content_hash='" + big + "' AND ord=(SELECT MAX(ord) FROM "
               "content_chunks WHERE content_hash='" + big + "');\"",
         "content_chunks lengths of content_hash='"},
        {"only chunk row", sql + "\"DELETE FROM content_chunks WHERE content_hash='" + a + "';\"",
         "no content_chunks rows for content_hash='"},
        // The tree still decodes, but a.txt now names b.txt's content.
        {"content hash swapped in a tree",
         sql + "\"UPDATE trees SET payload = CAST(substr(payload, 1, instr(payload, " + blob + ") - 1) || CAST('" + b +
             "' AS BLOB) || substr(payload, instr(payload, " + blob + ") + 64) AS BLOB) WHERE instr(payload, " + blob +
             ") > 0;\"",
         "Tree payload does not match tree_hash='"},
        // A page of a table the marking never reads: only the database's own check sees it.
        {"damaged page", "page=$(" + sql + "'PRAGMA page_size;') && root=$(" + sql +
                             "\"SELECT rootpage FROM sqlite_master WHERE name='contents';\") && "
                             "head -c $page /dev/zero | tr '\\000' '\\377' | dd of=.kavel/store/manifests/manifest.db "
                             "bs=$page seek=$((root - 1)) conv=notrunc status=none",
         "quick_check: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunShell("rm -rf " + Quote(Path(".kavel")) + " && cp -a " + Quote(pristine) + " " + Quote(Path(".kavel")));
        ASSERT_EQ(RunShell("cd " + Quote(m_root) + " && " + c.damage).exitCode, 0);
        const std::string chunks = ChunkFiles();
        const std::string repair = RepairFiles();
        for (const std::vector<std::string>& args : {std::vector<std::string>{"gc", "--dry-run"},
                                                     std::vector<std::string>{"gc"}}) {
            auto r = Kavel(args);
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            const auto at = r.err.find("Error: GC failed.\nThe manifest database is damaged (");
            ASSERT_NE(at, std::string::npos) << r.err;
            const std::string message = r.err.substr(at + 18);
            EXPECT_NE(message.find(c.problem), std::string::npos) << message;
            EXPECT_TRUE(message.ends_with("); nothing was removed. Run 'kavel verify'.\n")) << message;
        }
        auto prune = Kavel({"repair", "prune"});
        EXPECT_EQ(prune.exitCode, 1) << prune.out << prune.err;
        EXPECT_NE(prune.err.find("Error: The manifest database is damaged ("), std::string::npos) << prune.err;
        EXPECT_EQ(ChunkFiles(), chunks);
        EXPECT_EQ(RepairFiles(), repair);
        EXPECT_TRUE(Exists(Path(".kavel/tmp/trash/main/" + old + "/snapshot-dir/note.md")));
    }

    // The same workspace undamaged collects its garbage.
    RunShell("rm -rf " + Quote(Path(".kavel")) + " && cp -a " + Quote(pristine) + " " + Quote(Path(".kavel")));
    auto r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Deleted   : 1 objects, "), std::string::npos) << r.out;
    ExpectAllSnapshotsWhole();
}

TEST_F(GcCommandTest, LeftoversOfKilledCommandsAreCleared) {
    const std::string id = Save("kept");
    ASSERT_EQ(Kavel({"space", "create", "x"}).exitCode, 0);
    // A fuse killed after it wrote its note and before its row; a rename's parked folder; a note
    // write killed before its rename; a link to a folder outside.
    const std::string orphan = ".kavel/snapshots/x/20260101_000000_000";
    const std::string parked = ".kavel/snapshots/__tmp_rename_0123456789abcdef0123456789abcdef/" + id + "/note.md";
    const std::string noteTemp = ".kavel/snapshots/main/" + id + "/.note.md.0123456789abcdef0123456789abcdef.tmp";
    const std::string otherTemp = ".kavel/snapshots/main/" + id + "/.note.md.mine.tmp";
    WriteFile(Path(orphan + "/note.md"), "n");
    WriteFile(Path(parked), "n");
    WriteFile(Path(noteTemp), "half a note");
    WriteFile(Path(otherTemp), "mine");
    WriteFile(m_temp / "outside/20260101_000000_001/note.md", "mine");
    RunShell("ln -s " + Quote(m_temp / "outside/20260101_000000_001") + " " +
             Quote(Path(".kavel/snapshots/x/20260101_000000_002")));
    EXPECT_EQ(Kavel({"space", "delete", "x"}).exitCode, 1);

    // Nothing moves in a dry run, nor while a space rename is pending.
    ASSERT_EQ(Kavel({"gc", "--dry-run"}).exitCode, 0);
    EXPECT_TRUE(Exists(Path(orphan + "/note.md")));
    WriteFile(Path(".kavel/tmp/space-rename.journal"), "pending");
    ASSERT_EQ(Kavel({"gc"}).exitCode, 0);
    EXPECT_TRUE(Exists(Path(orphan + "/note.md")));
    EXPECT_TRUE(Exists(Path(noteTemp)));
    RemoveTree(Path(".kavel/tmp/space-rename.journal"));

    auto r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Exists(Path(orphan)));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/trash")));
    EXPECT_FALSE(Exists(Path(noteTemp)));
    EXPECT_EQ(ReadFile(Path(otherTemp)), "mine");
    EXPECT_EQ(ReadFile(Path(parked)), "n");
    EXPECT_EQ(ReadFile(Path(".kavel/snapshots/main/" + id + "/note.md")).substr(3), "kept");
    EXPECT_EQ(ReadFile(m_temp / "outside/20260101_000000_001/note.md"), "mine");
    EXPECT_TRUE(RunShell("test -L " + Quote(Path(".kavel/snapshots/x/20260101_000000_002"))).exitCode == 0);
    RemoveTree(Path(".kavel/snapshots/x/20260101_000000_002"));
    r = Kavel({"space", "delete", "x"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectAllSnapshotsWhole();
}

TEST_F(GcCommandTest, RecoveryDataSurvivesAndLinksAreNotFollowed) {
    Save();
    const std::vector<std::string> kept = {
        ".kavel/tmp/space-rename.journal",
        ".kavel/tmp/repair/rollback/prune-0123/shard.rshard",
        ".kavel/tmp/repair-run/20260101000000000000-abcd1234/quarantine/AAAA.zst",
        // A run whose write phase may not have finished keeps everything.
        ".kavel/tmp/repair-run/20260102000000000000-abcd1234/write-phase.pending",
        ".kavel/tmp/repair-run/20260102000000000000-abcd1234/reconstructed-compressed/BBBB.zst",
    };
    for (const auto& path : kept) WriteFile(Path(path), "recovery");
    // A restore's stash whose journal is gone is no recovery data: nothing can be rolled back
    // without the journal (the run that removed it could not mark it finished).
    WriteFile(Path(".kavel/tmp/restore-stash/run1/file.txt"), "stashed");
    // A finished run's rebuilt chunks are no recovery data.
    WriteFile(Path(".kavel/tmp/repair-run/20260101000000000000-abcd1234/reconstructed-compressed/AAAA.zst"), "x");
    WriteFile(Path(".kavel/tmp/repair-run/20260103000000000000-abcd1234/reconstructed-compressed/CCCC.zst"), "x");
    WriteFile(Path(".kavel/tmp/stray/file"), "x");
    WriteFile(m_temp / "outside/precious.txt", "mine");
    // Links found inside .kavel/tmp go as links (or stay, in the kept areas); their targets are
    // never entered.
    for (const char* link : {".kavel/tmp/stray/link", ".kavel/tmp/trash/main/x/snapshot-dir/link",
                             ".kavel/tmp/restore-stash/link"}) {
        RunShell("mkdir -p " + Quote(Path(link)) + " && rmdir " + Quote(Path(link)) + " && ln -s " +
                 Quote(m_temp / "outside") + " " + Quote(Path(link)));
    }
    RunShell("mkdir -p " + Quote(Path(".kavel/tmp/restore-stash/empty/deeper")));

    auto r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const auto& path : kept) EXPECT_EQ(ReadFile(Path(path)), "recovery") << path;
    EXPECT_FALSE(Exists(Path(".kavel/tmp/repair-run/20260101000000000000-abcd1234/reconstructed-compressed")));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/repair-run/20260103000000000000-abcd1234")));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/stray")));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/trash")));
    EXPECT_TRUE(Exists(Path(".kavel/tmp/restore-stash/link")));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/restore-stash/empty")));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/restore-stash/run1")));
    EXPECT_EQ(ReadFile(m_temp / "outside/precious.txt"), "mine");

    // A restore journal that cannot be read beside its stash refuses the run, which removes nothing.
    WriteFile(Path(".kavel/tmp/restore-stash/run1/file.txt"), "recovery");
    WriteFile(Path(".kavel/tmp/restore-moved/run1/moved.sqlite"), "recovery");
    WriteFile(Path(".kavel/tmp/stray/file"), "x");
    r = Kavel({"gc"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err.rfind("Error: The restore journal '" + Path(".kavel/tmp/restore-moved/run1/moved.sqlite") +
                              "' is damaged (it cannot be read: ",
                          0),
              0u)
        << r.err;
    for (const auto& path : kept) EXPECT_EQ(ReadFile(Path(path)), "recovery") << path;
    EXPECT_EQ(ReadFile(Path(".kavel/tmp/restore-moved/run1/moved.sqlite")), "recovery");
    EXPECT_EQ(ReadFile(Path(".kavel/tmp/restore-stash/run1/file.txt")), "recovery");
    EXPECT_TRUE(Exists(Path(".kavel/tmp/stray/file")));
    RemoveTree(Path(".kavel/tmp/restore-moved"));

    // A link standing at a fixed folder, or directly in .kavel/tmp, refuses the run.
    for (const char* link : {".kavel/tmp/trash", ".kavel/tmp/outside-link"}) {
        SCOPED_TRACE(link);
        RunShell("ln -s " + Quote(m_temp / "outside") + " " + Quote(Path(link)));
        r = Kavel({"gc"});
        EXPECT_EQ(r.exitCode, 5) << r.err;
        EXPECT_NE(r.err.find("blocked for safety"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(m_temp / "outside/precious.txt"), "mine");
        RemoveTree(Path(link));
    }
}

TEST_F(GcCommandTest, CacheNeverNamesADeletedChunk) {
    // x.txt is cached with the chunk of its first content; the file then goes away and so does the
    // only snapshot that holds that content.
    WriteFile(Path("x.txt"), "first content of x");
    RunShell("touch -d '2024-01-01 00:00:00' " + Quote(Path("x.txt")));
    const std::string a = Save();
    const std::string chunk = TrimHash(RunShell("printf 'first content of x' | b3sum --no-names").out);
    ASSERT_EQ(chunk.size(), 64u);
    RemoveTree(Path("x.txt"));
    Save();
    ASSERT_EQ(Kavel({"delete", a}).exitCode, 0);
    const std::string cache = Path(".kavel/store/filemeta.db");
    ASSERT_NE(RunShell("sqlite3 " + Quote(cache) + " \"SELECT COUNT(*) FROM file_meta_cache WHERE chunks_json LIKE '%" +
                       chunk.substr(0, 16) + "%';\"").out,
              "0\n");

    auto r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Exists(ChunkPath(chunk)));
    EXPECT_EQ(RunShell("sqlite3 " + Quote(cache) + " \"SELECT COUNT(*) FROM file_meta_cache WHERE chunks_json LIKE '%" +
                       chunk.substr(0, 16) + "%' OR CAST(chunks_blob AS TEXT) LIKE '%" + chunk.substr(0, 16) + "%';\"")
                  .out,
              "0\n");

    // The same file with the same time comes back: the save must store its chunk again.
    WriteFile(Path("x.txt"), "first content of x");
    RunShell("touch -d '2024-01-01 00:00:00' " + Quote(Path("x.txt")));
    Save();
    EXPECT_TRUE(Exists(ChunkPath(chunk)));
    ExpectAllSnapshotsWhole();
}

TEST_F(GcCommandTest, AnUnreadableCacheIsRemovedAndAFailedPurgeStillStopsTheRun) {
    const std::string cache = Path(".kavel/store/filemeta.db");
    // A file that held still long before the save, so that the save caches it.
    WriteFile(Path("file.txt"), "held still");
    RunShell("touch -d '2024-01-01 00:00:00' " + Quote(Path("file.txt")));
    ASSERT_EQ(Kavel({"save"}).exitCode, 0);
    const std::string a = Sql("SELECT snapshot_id FROM snapshots ORDER BY seq DESC LIMIT 1;");
    // A second row naming the first save's chunk, which the purge must then remove.
    ASSERT_EQ(RunShell("sqlite3 " + Quote(cache) +
                       " \"INSERT INTO file_meta_cache (logical_path, length, last_write_utc, content_hash, chunks_json, "
                       "last_write_utc_ticks, chunks_blob) SELECT 'old.txt', length, last_write_utc, content_hash, "
                       "chunks_json, last_write_utc_ticks, chunks_blob FROM file_meta_cache WHERE "
                       "logical_path='file.txt';\"")
                  .exitCode,
              0);
    Save();
    const std::string chunk = ChunkOf(a);
    ASSERT_EQ(Kavel({"delete", a}).exitCode, 0);

    // A cache database whose purge fails (readable, but its rows refuse to go) stops the run before
    // any unlink.
    RunShell("sqlite3 " + Quote(cache) +
             " \"CREATE TRIGGER keep BEFORE DELETE ON file_meta_cache BEGIN SELECT RAISE(ABORT, 'kept'); END;\"");
    auto r = Kavel({"gc"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("Error: GC failed.\nFile-metadata cache purge failed; no garbage CAS object was deleted.\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(Exists(ChunkPath(chunk)));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/gc")));  // no spill file outlives a failed run

    // A purge whose writes meet a full disk, where the file system still shows room (a quota, or
    // room freed meanwhile): the cache is kept, nothing is deleted, and the line says the disk is full.
    RunShell("sqlite3 " + Quote(cache) + " \"DROP TRIGGER keep;\"");
    RunOptions full = Opts();
    full.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
    full.env["KAVEL_TEST_FULL_AT_WRITE"] = cache;
    r = RunKavel({"gc"}, full);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("Error: GC failed.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The file-metadata cache could not be "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err;
    EXPECT_TRUE(Exists(ChunkPath(chunk)));
    EXPECT_TRUE(Exists(cache));

    // A file that is no database at all is only a lost cache: it goes, with one warning line, and
    // the garbage with it.
    WriteFile(cache, RandomBytes(8192, 5));
    WriteFile(cache + "-wal", "stale log");
    r = Kavel({"gc"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("Warning: The file-metadata cache was unreadable and has been removed: " + cache +
                                  "\n"))
        << r.err;
    EXPECT_NE(r.out.find("  Deleted   : 1 objects,"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(ChunkPath(chunk)));
    EXPECT_FALSE(Exists(cache));
    EXPECT_FALSE(Exists(cache + "-wal"));
    ExpectAllSnapshotsWhole();
}

TEST_F(GcCommandTest, UndeletableGarbageFailsInsteadOfBeingReportedDeleted) {
    const std::string a = Save();
    Save();
    const std::string chunk = ChunkOf(a);
    ASSERT_EQ(Kavel({"delete", a}).exitCode, 0);
    // The chunk's folder refuses removals (root ignores permissions, not the immutable flag).
    const std::string folder = Path(".kavel/store/cas/" + chunk.substr(0, 2) + "/" + chunk.substr(2, 2));
    const bool root = RunShell("id -u").out == "0\n";
    if (root && RunShell("chattr +i " + Quote(folder)).exitCode != 0) GTEST_SKIP() << "no immutable flag here";
    if (!root) RunShell("chmod a-w " + Quote(folder));
    auto r = Kavel({"gc"});
    RunShell(root ? "chattr -i " + Quote(folder) : "chmod u+w " + Quote(folder));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("Error: GC failed.\nFailed to delete 1 garbage CAS object(s). First: '" + ChunkPath(chunk) +
                         "' ("),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(Exists(ChunkPath(chunk)));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/gc")));
    EXPECT_EQ(r.out, "");
}

TEST_F(GcCommandTest, InterruptedDeleteIsHealedAndAKilledGcLeavesASoundStore) {
    const std::string a = Save("whole");
    Save();
    // The state a delete killed between moving the folder and committing leaves behind.
    RunShell("mkdir -p " + Quote(Path(".kavel/tmp/trash/main/" + a)) + " && mv " +
             Quote(Path(".kavel/snapshots/main/" + a)) + " " + Quote(Path(".kavel/tmp/trash/main/" + a + "/snapshot-dir")));
    auto r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Garbage   : 0 objects, 0.0 B\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(Path(".kavel/snapshots/main/" + a + "/note.md")).substr(3), "whole");
    EXPECT_FALSE(Exists(Path(".kavel/tmp/trash")));
    ASSERT_EQ(Kavel({"delete", a}).exitCode, 0);

    // Many garbage chunks, then gc killed while it deletes them.
    for (int i = 0; i < 40; ++i) {
        WriteFile(Path("bulk/f" + std::to_string(i)), RandomBytes(40000, static_cast<std::uint32_t>(i)));
    }
    const std::string bulk = Save();
    RemoveTree(Path("bulk"));
    Save();
    ASSERT_EQ(Kavel({"delete", bulk}).exitCode, 0);
    RunShell("cd " + Quote(m_root) + " && (" + Quote(KavelBinary()) +
             " gc >/dev/null 2>&1 & pid=$!; sleep 0.05; kill -9 $pid; wait $pid; exit 0)");
    Save();
    r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectAllSnapshotsWhole();
    r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Garbage   : 0 objects, 0.0 B\n"), std::string::npos) << r.out;
}

// A collection killed (kill -9) or cancelled while it reads the snapshots' trees removes nothing:
// no chunk, no trees row or tree object, no trash and nothing else of .kavel/tmp. The signal comes
// as the marking spills the first contents it found; the next collection removes the garbage.
TEST_F(GcCommandTest, AKillOrACancelDuringTheMarkingRemovesNothing) {
    for (int i = 0; i < 40; ++i) {
        WriteFile(Path("src/d" + std::to_string(i % 5) + "/f" + std::to_string(i)), "file " + std::to_string(i));
    }
    const std::string old = Save();
    RemoveTree(Path("src/d1"));
    WriteFile(Path("src/d0/f0"), "changed");
    Save();
    Save();
    ASSERT_EQ(Kavel({"delete", old}).exitCode, 0);
    WriteFile(Path(".kavel/tmp/leftover.tmp"), "t");
    auto stores = [&] {
        return RunShell("cd " + Quote(Path(".kavel")) + " && find store/cas store/trees tmp -type f | sort").out +
               Sql("SELECT tree_hash FROM trees ORDER BY tree_hash;") + "\n";
    };
    const std::string before = stores();
    ASSERT_NE(before.find("tmp/trash/main/" + old + "/"), std::string::npos) << before;

    struct Case {
        const char* name;
        int signal;
        int exitCode;
    };
    const Case cases[] = {{"kill -9", SIGKILL, 128 + SIGKILL}, {"cancel", SIGTERM, 130}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options = Opts();
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_SIGNAL_AT_CREATE"] = "/content/";
        options.env["KAVEL_TEST_SIGNAL"] = std::to_string(c.signal);
        auto r = RunKavel({"gc"}, options);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        if (c.signal == SIGTERM) {
            EXPECT_TRUE(r.err.ends_with("Canceled.\n")) << r.err;
        }
        EXPECT_EQ(r.out, "");
        const std::string after = stores();
        // Only the run folder of the killed run stays behind, under .kavel/tmp/gc.
        std::string kept;
        std::istringstream lines(after);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("tmp/gc/")) kept += line + "\n";
        }
        EXPECT_EQ(kept, before);
    }

    auto r = Kavel({"gc"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Deleted   : 10 objects, "), std::string::npos) << r.out;  // the contents of d1
    EXPECT_FALSE(Exists(Path(".kavel/tmp/trash")));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/gc")));
    ExpectAllSnapshotsWhole();
}

// The collection spills its id sets to .kavel/tmp unless that is short of room: then, and when a
// spill there meets a full disk before any unlink, they go to a private folder of the system
// temporary folder. Either way the run collects and leaves no run folder.
TEST_F(GcCommandTest, AFullTemporaryFolderMovesTheSpillToTheSystemTemporaryFolder) {
    for (int i = 0; i < 300; ++i) WriteFile(Path("many/f" + std::to_string(i)), "file " + std::to_string(i));
    struct Case {
        const char* name;
        const char* diskSize;                      // a tmpfs on .kavel/tmp; none when empty
        std::map<std::string, std::string> env;    // what the program meets
    };
    const Case cases[] = {
        {"too little room at the start", "4k", {}},
        {"a spill that meets a full disk",
         "",
         {{"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM}, {"KAVEL_TEST_FULL_AT_CREATE", Path(".kavel/tmp/gc/")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old = Save();
        Save();
        ASSERT_EQ(Kavel({"delete", old}).exitCode, 0);
        const std::string chunks = ChunkFiles();
        std::optional<SmallDisk> disk;
        if (*c.diskSize != '\0') {
            disk.emplace(c.diskSize, Path(".kavel/tmp"));
            if (!disk->Mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
        }
        RunOptions options = Opts();
        for (const auto& [name, value] : c.env) options.env[name] = value;
        auto r = RunKavel({"gc"}, options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("  Deleted   : 1 objects, "), std::string::npos) << r.out;
        EXPECT_NE(ChunkFiles(), chunks);
        EXPECT_FALSE(Exists(Path(".kavel/tmp/gc")));
    }
    ExpectAllSnapshotsWhole();
}

TEST_F(GcCommandTest, OptionsAndUsage) {
    Save();
    auto help = Kavel({"help", "gc"});
    const std::string usage = help.out.substr(help.out.find("Usage:"));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"gc", "now"}, "Error: Unknown argument 'now'."},
        {{"gc", "--parallel"}, "Error: --parallel requires a value."},
        {{"gc", "--parallel", "-3"}, "Error: --parallel must be a positive integer."},
        {{"gc", "--parallel", "x"}, "Error: --parallel must be a positive integer."},
    };
    for (const auto& c : cases) {
        auto r = Kavel(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.message + "\n" + usage);
    }
    auto r = Kavel({"gc", "--no-cas", "--NO-DB", "--parallel", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("\nElapsed")),
              "DryRun      : False\nParallel    : 1\n\nCAS\n  Skipped   : --no-cas\n\nTrees\n  Skipped   : --no-cas\n"
              "\nCache DB\n  Skipped   : --no-db\n");
    EXPECT_EQ(RunKavel({"gc"}, [&] {
                  RunOptions o = Opts();
                  o.cwd = m_temp.Path();
                  return o;
              }()).exitCode,
              4);
}

} // namespace
} // namespace kavel::test
