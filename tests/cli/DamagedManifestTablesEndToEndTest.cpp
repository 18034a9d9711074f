// End-to-end: a manifest (or repair database) whose tables disagree with their indexes, or hold a
// status the program does not read, never leads a command to remove anything. Every command that
// could remove something refuses with the damaged-manifest message, verify and validate fail their
// check, and once the damage is undone every snapshot is whole. Save, autosave and fuse remove only
// rows that are not complete, which one index lookup finds: beside an index that misleads about
// complete rows only they find nothing to remove, and save their snapshot. A database file SQLite finds
// malformed is named in the error, not reported by SQLite's error code.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <functional>
#include <sstream>

#include "core/Common/Sqlite/Sqlite.h"
#include "tests/cli/Commands/SpaceWorkspaceFixture.h"
#include "tests/support/IndexDamage.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

constexpr const char* kDamaged = "The manifest database is damaged (";
constexpr const char* kNothingRemoved = "); nothing was removed. Run 'kavel verify'.\n";

class DamagedManifestTablesEndToEndTest : public SpaceWorkspaceFixture {
protected:
    // Every file below the folders that hold snapshots, stored data and the trash, with its hash
    // (repair.db's log written into it first), and every row the removals would take, read from
    // the tables themselves.
    std::string Fingerprint() const {
        RunShell("[ -f " + Quote(RepairDb()) + " ] && sqlite3 " + Quote(RepairDb()) + " 'PRAGMA wal_checkpoint(TRUNCATE);'");
        const std::string files =
            RunShell("cd " + Quote(Path(".kavel")) + " && find snapshots tmp/trash store/cas store/trees store/repair "
                     "-type f ! -name '*-wal' ! -name '*-shm' -print0 2>/dev/null | sort -z | xargs -0 -r sha1sum")
                .out;
        return files + Sql("SELECT (SELECT group_concat(seq || ':' || quote(status) || ':' || snapshot_id) FROM "
                           "snapshots NOT INDEXED), (SELECT COUNT(*) FROM contents NOT INDEXED), (SELECT COUNT(*) FROM "
                           "content_chunks NOT INDEXED), (SELECT COUNT(*) FROM trees NOT INDEXED), (SELECT COUNT(*) "
                           "FROM snapshot_tombstones NOT INDEXED);");
    }
    std::string Note(const std::string& id) const { return ReadFile(Path(".kavel/snapshots/main/" + id + "/note.md")); }
    std::string RepairDb() const { return Path(".kavel/store/repair/repair.db"); }
    std::string RepairSql(const std::string& query) const {
        auto r = RunShell("sqlite3 " + Quote(RepairDb()) + " " + Quote(query));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return TrimNewline(r.out);
    }
    // The pending row's seq, read as another program would while a save runs.
    std::optional<std::int64_t> PendingSeq() const {
        try {
            auto connection = SqliteConnection::Open(Manifest(), SqliteOpenMode::ReadOnly);
            return connection.QueryInt64("SELECT seq FROM snapshots NOT INDEXED WHERE status = 0;");
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Saves a big file and kills the save (SIGKILL, as kill -9) once its pending snapshot row
    // exists; returns that row's seq. The big file is gone again afterwards.
    std::string KillSaveOncePending() {
        RunShell("head -c 150000000 /dev/urandom > " + Quote(Path("big.bin")));
        RunOptions options = Opts();
        options.terminateSignal = SIGKILL;
        options.terminateWhen = [&](const std::string&, int) { return PendingSeq().has_value(); };
        const auto run = RunKavel({"save"}, options);
        RemoveTree(Path("big.bin"));
        EXPECT_EQ(run.exitCode, 128 + SIGKILL) << run.err;
        const auto seq = PendingSeq();
        EXPECT_TRUE(seq.has_value());
        return std::to_string(seq.value_or(0));
    }
    void SaveState(const std::string& name) const {
        Sql("PRAGMA wal_checkpoint(TRUNCATE);");
        RunShell("rm -rf " + Quote(m_temp / name) + " && cp -a " + Quote(Path(".kavel")) + " " + Quote(m_temp / name));
    }
    void RestoreState(const std::string& name) const {
        RunShell("rm -rf " + Quote(Path(".kavel")) + " && cp -a " + Quote(m_temp / name) + " " + Quote(Path(".kavel")));
    }
    // Every snapshot of space (the notes given) verifies and validates.
    void ExpectWhole(const std::vector<std::string>& ids, const std::string& space = "main") const {
        for (const auto& id : ids) {
            for (const char* check : {"verify", "validate"}) {
                auto r = Kavel({check, "--space", space, id});
                EXPECT_EQ(r.exitCode, 0) << check << " " << id << ": " << r.out << r.err;
            }
        }
    }
};

TEST_F(DamagedManifestTablesEndToEndTest, NothingIsRemovedOnTheWordOfADamagedIndexOrStatus) {
    // a has content of its own and repair data; b's deletion was killed after its folder went to
    // the trash; c (@0) has repair data too. Space e is empty.
    WriteFile(Path("only-in-a.bin"), RandomBytes(300 * 1024, 3));
    const std::string a = Save("note of a");
    RemoveTree(Path("only-in-a.bin"));
    const std::string b = Save("note of b");
    const std::string c = Save("note of c");
    ASSERT_EQ(Kavel({"repair", "prepare", a}).exitCode, 0);
    ASSERT_EQ(Kavel({"repair", "prepare", c}).exitCode, 0);
    ASSERT_EQ(Kavel({"space", "create", "e"}).exitCode, 0);
    RunShell("mkdir -p " + Quote(Path(".kavel/tmp/trash/main/" + b)) + " && mv " +
             Quote(Path(".kavel/snapshots/main/" + b)) + " " + Quote(Path(".kavel/tmp/trash/main/" + b + "/snapshot-dir")));
    const std::string seqA = Sql("SELECT seq FROM snapshots WHERE snapshot_id='" + a + "';");
    const std::string seqC = Sql("SELECT seq FROM snapshots WHERE snapshot_id='" + c + "';");
    // A change, so that a save or an autosave that went on would commit.
    WriteFile(Path("new.txt"), "new");
    Sql("PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string pristine = m_temp / "pristine";
    RunShell("cp -a " + Quote(Path(".kavel")) + " " + Quote(pristine));

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string undo;  // SQL
        bool index;        // an index disagrees with its table
    };
    const Case cases[] = {
        {"one character of @0's id in the (space, snapshot_id) index",
         [&] {
             DamageIndex(Manifest(), "sqlite_autoindex_snapshots_1",
                         "UPDATE snapshots SET snapshot_id = substr(snapshot_id, 1, length(snapshot_id) - 1) || 'x' "
                         "WHERE seq = " + seqC + ";");
         },
         "REINDEX;", true},
        {"a's status in ix_snapshots_space_status_seq",
         [&] {
             DamageIndex(Manifest(), "ix_snapshots_space_status_seq",
                         "UPDATE snapshots SET status = 0 WHERE seq = " + seqA + ";");
         },
         "REINDEX;", true},
        {"a's status 1.5", [&] { Sql("UPDATE snapshots SET status = 1.5 WHERE seq = " + seqA + ";"); },
         "UPDATE snapshots SET status = 1 WHERE seq = " + seqA + ";", false},
        {"a's status BLOB '1'", [&] { Sql("UPDATE snapshots SET status = CAST('1' AS BLOB) WHERE seq = " + seqA + ";"); },
         "UPDATE snapshots SET status = 1 WHERE seq = " + seqA + ";", false},
        {"a's status 0 below completed snapshots", [&] { Sql("UPDATE snapshots SET status = 0 WHERE seq = " + seqA + ";"); },
         "UPDATE snapshots SET status = 1 WHERE seq = " + seqA + ";", false},
    };
    const std::vector<std::vector<std::string>> removers = {
        {"gc"},   {"gc", "--dry-run"}, {"repair", "prune"}, {"delete", "@1"},          {"save"},
        {"fuse", "@0", "@1"}, {"autosave"},   {"space", "delete", "e"}, {"space", "rename", "e", "f"},
        {"delete", "--keep", "1"},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        RunShell("rm -rf " + Quote(Path(".kavel")) + " && cp -a " + Quote(pristine) + " " + Quote(Path(".kavel")));
        damage.damage();
        EXPECT_EQ(Sql("PRAGMA quick_check;"), "ok");
        const std::string before = Fingerprint();
        const auto findsNothingToRemove = [&](const std::vector<std::string>& args) {
            return damage.index && (args[0] == "save" || args[0] == "autosave" || args[0] == "fuse");
        };
        for (const auto& args : removers) {
            if (findsNothingToRemove(args)) continue;
            SCOPED_TRACE(args[0] + " " + args.back());
            auto r = Kavel(args);
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            const std::string expected = args[0] == "gc" ? std::string("Error: GC failed.\n") + kDamaged : kDamaged;
            EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(kNothingRemoved), std::string::npos) << r.err;
            EXPECT_EQ(Fingerprint(), before);
        }
        for (const char* check : {"verify", "validate"}) {
            auto r = Kavel({check, "@0"});
            EXPECT_EQ(r.exitCode, 6) << check << ": " << r.out << r.err;
            EXPECT_NE(r.out.find("ManifestDB tables check failed: "), std::string::npos) << r.out;
            if (damage.index) {
                EXPECT_NE(r.out.find("integrity_check(snapshots): "), std::string::npos) << r.out;
            }
        }
        EXPECT_EQ(Listing(".kavel/snapshots"), "current\ne\nmain");
        if (damage.index) {
            // Every file and row stays; the new snapshot comes after them.
            SaveState("damaged");
            const auto lines = [](const std::string& text) {
                std::vector<std::string> out;
                std::stringstream stream(text);
                for (std::string line; std::getline(stream, line);) out.push_back(line);
                return out;
            };
            const std::vector<std::string> kept = lines(before);
            for (const auto& args : removers) {
                if (!findsNothingToRemove(args)) continue;
                SCOPED_TRACE(args[0] + " goes on");
                RestoreState("damaged");
                auto r = Kavel(args);
                EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
                const std::vector<std::string> after = lines(Fingerprint());
                for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
                    EXPECT_NE(std::find(after.begin(), after.end(), kept[i]), after.end()) << kept[i];
                }
                const std::string rows = kept.back().substr(0, kept.back().find('|'));
                EXPECT_EQ(after.back().rfind(rows + ",", 0), 0u) << after.back();
            }
            RestoreState("damaged");
        }

        // Undone, everything is there: gc puts b back from the trash and every snapshot is whole.
        Sql(damage.undo);
        auto gc = Kavel({"gc"});
        ASSERT_EQ(gc.exitCode, 0) << gc.err;
        for (const auto& [id, note] : {std::pair{a, "note of a"}, {b, "note of b"}, {c, "note of c"}}) {
            EXPECT_NE(Note(id).find(note), std::string::npos) << id;
            for (const char* check : {"verify", "validate"}) {
                auto r = Kavel({check, id});
                EXPECT_EQ(r.exitCode, 0) << check << " " << id << ": " << r.out << r.err;
            }
        }
        auto status = Kavel({"repair", "status"});
        EXPECT_NE(status.out.find(a), std::string::npos) << status.out;
        EXPECT_NE(status.out.find(c), std::string::npos) << status.out;
    }
}

// The deletion of one snapshot checks the rows it reads and removes, not the whole tables: each
// kind of damaged index it meets through them stops it before anything moves, with the
// damaged-manifest message; an index that misleads only about a row it does not read lets it go on.
// Rebuilt, the index lets every deletion go on, the row going to the tombstones.
TEST_F(DamagedManifestTablesEndToEndTest, ASingleDeleteChecksTheRowsItReadsAndRemoves) {
    const std::string a = Save("note of a");
    const std::string gone = Save("note of gone");
    const std::string b = Save("note of b");
    const std::string c = Save("note of c");
    ASSERT_EQ(Kavel({"delete", gone}).exitCode, 0);
    const auto seqOf = [&](const std::string& id) {
        return Sql("SELECT seq FROM snapshots NOT INDEXED WHERE snapshot_id = '" + id + "';");
    };
    const std::string seqA = seqOf(a), seqB = seqOf(b), seqC = seqOf(c);
    SaveState("sound");

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string selector;  // names b
        std::string problem;   // how the damage is named; empty when the deletion goes on
    };
    const Case cases[] = {
        {"b's key missing from the (space, snapshot_id) index",
         [&] { DamageIndex(Manifest(), "sqlite_autoindex_snapshots_1", "UPDATE snapshots SET snapshot_id = 'x' WHERE seq = " + seqB + ";"); },
         b, "the (space, snapshot_id) index of snapshots has no entry for snapshots seq=" + seqB + " 'main/" + b + "'"},
        {"b's key given to a's row",
         [&] {
             DamageIndex(Manifest(), "sqlite_autoindex_snapshots_1",
                         "UPDATE snapshots SET snapshot_id = 'x' WHERE seq = " + seqB + "; UPDATE snapshots SET snapshot_id = '" +
                             b + "' WHERE seq = " + seqA + ";");
         },
         b, "the (space, snapshot_id) index of snapshots gives 'main/" + b + "' a row the table does not hold so"},
        {"b missing from ix_snapshots_space_status_seq",
         [&] { DamageIndex(Manifest(), "ix_snapshots_space_status_seq", "UPDATE snapshots SET status = 2 WHERE seq = " + seqB + ";"); },
         "@1", "index ix_snapshots_space_status_seq has no entry for snapshots seq=" + seqB},
        {"a pending in ix_snapshots_space_status_seq",
         [&] { DamageIndex(Manifest(), "ix_snapshots_space_status_seq", "UPDATE snapshots SET status = 0 WHERE seq = " + seqA + ";"); },
         "@1", "index ix_snapshots_space_status_seq names snapshots seq=" + seqA + " as pending in space 'main', which the table's row is not"},
        {"b's key given to an older tombstone, which would keep b's own out",
         [&] {
             DamageIndex(Manifest(), "sqlite_autoindex_snapshot_tombstones_1",
                         "UPDATE snapshot_tombstones SET snapshot_id = '" + b + "';");
         },
         b, "the (space, snapshot_id) index of snapshot_tombstones gives 'main/" + b + "' a row the table does not hold so"},
        {"@0's key, which \"@1\" counts over",
         [&] { DamageIndex(Manifest(), "sqlite_autoindex_snapshots_1", "UPDATE snapshots SET snapshot_id = 'x' WHERE seq = " + seqC + ";"); },
         "@1", "index sqlite_autoindex_snapshots_1 has no entry for snapshots seq=" + seqC},
        {"@0's key, which b's id does not read",
         [&] { DamageIndex(Manifest(), "sqlite_autoindex_snapshots_1", "UPDATE snapshots SET snapshot_id = 'x' WHERE seq = " + seqC + ";"); },
         b, ""},
    };
    const auto deleted = [&] {
        return Sql("SELECT (SELECT COUNT(*) FROM snapshots NOT INDEXED WHERE seq = " + seqB +
                   ") || ',' || (SELECT snapshot_id FROM snapshot_tombstones NOT INDEXED WHERE seq = " + seqB + ");") ==
               "0," + b;
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        RestoreState("sound");
        damage.damage();
        EXPECT_EQ(Sql("PRAGMA quick_check;"), "ok");
        const std::string before = Fingerprint();
        auto r = Kavel({"delete", damage.selector});
        if (damage.problem.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(deleted());
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(kDamaged + damage.problem + kNothingRemoved), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Fingerprint(), before);

        Sql("REINDEX;");
        r = Kavel({"delete", damage.selector});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(deleted());
        ExpectWhole({a, c});
    }
}

// A save killed (-9) while its snapshot was pending leaves a row that the next save, autosave, fuse,
// gc or space command removes with every row first seen in it. An index that says the trees (and the
// contents) of the complete snapshots were first seen there takes none of them: each command refuses
// before it removes anything, verify and validate name the index, and once it is rebuilt the
// clean-up runs and every snapshot is whole.
TEST_F(DamagedManifestTablesEndToEndTest, AKilledSavesCleanUpTakesNothingThroughADamagedFirstSeenIndex) {
    std::vector<std::string> ids;
    for (const char* folder : {"a/b", "c/d", "e/f"}) {
        WriteFile(Path(std::string(folder) + "/x.txt"), folder);
        ids.push_back(Save(std::string("note of ") + folder));
    }
    ASSERT_EQ(Kavel({"space", "create", "e"}).exitCode, 0);
    const std::string pending = KillSaveOncePending();
    WriteFile(Path("new.txt"), "new");  // so that a save or an autosave that went on would commit
    SaveState("killed");

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string problem;
    };
    const Case cases[] = {
        {"every tree first seen in the killed save",
         [&] { DamageIndex(Manifest(), "ix_trees_first_seen", "UPDATE trees SET first_seen_seq = " + pending + ";"); },
         "index ix_trees_first_seen of trees does not hold the rows of its table"},
        {"every tree and every content first seen in the killed save",
         [&] {
             DamageIndex(Manifest(), "ix_trees_first_seen", "UPDATE trees SET first_seen_seq = " + pending + ";");
             DamageIndex(Manifest(), "ix_contents_first_seen", "UPDATE contents SET first_seen_seq = " + pending + ";");
         },
         "index ix_contents_first_seen of contents does not hold the rows of its table"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"space", "delete", "e"}, {"space", "rename", "e", "g"}, {"save"}, {"autosave"},
        {"fuse", "@0", "@1"},     {"gc"},                        {"gc", "--dry-run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreState("killed");
        c.damage();
        EXPECT_EQ(Sql("PRAGMA quick_check;"), "ok");
        SaveState("damaged");
        const std::string before = Fingerprint();
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0] + " " + args.back());
            RestoreState("damaged");
            auto r = Kavel(args);
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            const std::string message = kDamaged + c.problem + kNothingRemoved;
            EXPECT_NE(r.err.find(args[0] == "gc" ? "Error: GC failed.\n" + message : message), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("SQLite Error"), std::string::npos) << r.err;
            EXPECT_EQ(Fingerprint(), before);
        }
        for (const char* check : {"verify", "validate"}) {
            auto r = Kavel({check, "@0"});
            EXPECT_EQ(r.exitCode, 6) << check << ": " << r.out << r.err;
            EXPECT_NE(r.out.find("ManifestDB tables check failed: " + c.problem), std::string::npos) << r.out;
        }

        // Rebuilt, the index names no row of the complete snapshots: the clean-up takes the killed
        // save's row alone.
        Sql("REINDEX;");
        auto gc = Kavel({"gc"});
        ASSERT_EQ(gc.exitCode, 0) << gc.err;
        EXPECT_EQ(Sql("SELECT COUNT(*) FROM snapshots NOT INDEXED WHERE status = 0;"), "0");
        ExpectWhole(ids);
        EXPECT_NE(Note(ids[0]).find("note of a/b"), std::string::npos);
    }
}

// Two files of one length: the live snapshot's, and one held only by a deleted snapshot. An index of
// the chunk lists that swaps their rows would have gc keep the deleted one's chunk and delete the
// live one's. gc refuses (after a killed save's leftovers went, it says that it removed nothing
// more), verify and validate name the index, and once it is rebuilt gc deletes the right chunk.
TEST_F(DamagedManifestTablesEndToEndTest, GcDeletesNoLiveChunkThroughASwappedChunkListKey) {
    WriteFile(Path("g.bin"), RandomBytes(20000, 2));
    const std::string gone = Save("gone");
    WriteFile(Path("g.bin"), RandomBytes(20000, 1));
    const std::string live = Save("live");
    ASSERT_EQ(Kavel({"delete", gone}).exitCode, 0);
    const std::string liveHash = Sql("SELECT content_hash FROM contents WHERE bytes = 20000 AND first_seen_seq = "
                                     "(SELECT seq FROM snapshots WHERE snapshot_id = '" + live + "');");
    const std::string goneHash = Sql("SELECT content_hash FROM contents WHERE bytes = 20000 AND content_hash <> '" +
                                     liveHash + "';");
    const auto chunkFile = [&](const std::string& content) {
        const std::string id = Sql("SELECT chunk_id FROM content_chunks WHERE content_hash = '" + content + "';");
        return Path(".kavel/store/cas/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id + ".zst");
    };
    const std::string liveChunk = chunkFile(liveHash), goneChunk = chunkFile(goneHash);
    ASSERT_TRUE(Exists(liveChunk) && Exists(goneChunk));
    DamageIndex(Manifest(), "sqlite_autoindex_content_chunks_1",
                "UPDATE content_chunks SET content_hash = 'moving' WHERE content_hash = '" + liveHash + "';"
                "UPDATE content_chunks SET content_hash = '" + liveHash + "' WHERE content_hash = '" + goneHash + "';"
                "UPDATE content_chunks SET content_hash = '" + goneHash + "' WHERE content_hash = 'moving';");
    EXPECT_EQ(Sql("PRAGMA quick_check;"), "ok");
    const std::string problem = "index sqlite_autoindex_content_chunks_1 of content_chunks does not hold the rows of its table";
    // gc's marking reads the chunk lists while the table check runs beside it: whichever meets the
    // damage first names it.
    const auto gcRefused = [&](const std::string& err, const std::string& ending) {
        const std::string head = std::string("Error: GC failed.\n") + kDamaged;
        return err.find(head + problem + ending) != std::string::npos ||
               err.find(head + "Invalid manifest DB state: the content_chunks key names a row it does not hold. "
                               "content_hash='" + liveHash + "', ord=0." + ending) != std::string::npos;
    };
    SaveState("damaged");
    const std::string before = Fingerprint();

    for (const char* check : {"verify", "validate"}) {
        auto r = Kavel({check, "@0"});
        EXPECT_EQ(r.exitCode, 6) << check << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("ManifestDB tables check failed: " + problem), std::string::npos) << r.out;
    }
    // Readers take a chunk list only from rows that are the table's: extract and restore refuse
    // rather than write the deleted snapshot's bytes as the live file, and restore keeps the local
    // edit.
    const std::string out = m_temp / "out";
    auto extract = Kavel({"extract", "--output", out, "@0"});
    EXPECT_EQ(extract.exitCode, 1) << extract.err;
    EXPECT_NE(extract.err.find("the content_chunks key names a row it does not hold. content_hash='" + liveHash),
              std::string::npos)
        << extract.err;
    EXPECT_FALSE(Exists(out + "/g.bin") && ReadFile(out + "/g.bin") == RandomBytes(20000, 2));
    WriteFile(Path("g.bin"), "local edit");
    auto restore = Kavel({"restore", "@0"});
    EXPECT_EQ(restore.exitCode, 1) << restore.err;
    EXPECT_EQ(ReadFile(Path("g.bin")), "local edit");
    WriteFile(Path("g.bin"), RandomBytes(20000, 1));
    auto dry = Kavel({"gc", "--dry-run"});
    EXPECT_EQ(dry.exitCode, 1) << dry.err;
    EXPECT_TRUE(gcRefused(dry.err, kNothingRemoved)) << dry.err;
    EXPECT_EQ(Fingerprint(), before);
    auto gc = Kavel({"gc"});
    EXPECT_EQ(gc.exitCode, 1) << gc.err;
    EXPECT_TRUE(gcRefused(gc.err, kNothingRemoved)) << gc.err;
    EXPECT_EQ(Fingerprint(), before);

    // A killed save's leftovers go first; the damage stops gc after that, and it says so.
    const std::string pending = KillSaveOncePending();
    const std::string others = "SELECT (SELECT COUNT(*) FROM contents NOT INDEXED WHERE first_seen_seq <> " + pending +
                               "), (SELECT COUNT(*) FROM trees NOT INDEXED WHERE first_seen_seq <> " + pending + ");";
    const std::string rows = Sql(others);
    gc = Kavel({"gc"});
    EXPECT_EQ(gc.exitCode, 1) << gc.err;
    EXPECT_TRUE(gcRefused(gc.err, "); nothing more was removed. Run 'kavel verify'.\n")) << gc.err;
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM snapshots NOT INDEXED WHERE status = 0;"), "0");
    EXPECT_EQ(Sql(others), rows);
    EXPECT_TRUE(Exists(liveChunk) && Exists(goneChunk));

    Sql("REINDEX;");
    gc = Kavel({"gc"});
    ASSERT_EQ(gc.exitCode, 0) << gc.err;
    EXPECT_TRUE(Exists(liveChunk));
    EXPECT_FALSE(Exists(goneChunk));
    ExpectWhole({live});
}

// The repair sets of a space follow it through a rename, found through repair.db's indexes: the
// sets of the space, their chunk rows and the members those name. A damaged one would leave a set
// behind or give it a wrong fingerprint. The rename refuses before it moves anything (so does
// repair prune, which reads the same rows), and once the index is rebuilt the rename carries every
// set along.
TEST_F(DamagedManifestTablesEndToEndTest, SpaceRenameMovesNoRepairSetThroughADamagedRepairIndex) {
    const std::string older = Save("note of the older");
    const std::string newer = Save("note of the newer");
    ASSERT_EQ(Kavel({"repair", "prepare", older}).exitCode, 0);
    ASSERT_EQ(Kavel({"repair", "prepare", newer}).exitCode, 0);
    ASSERT_EQ(RepairSql("SELECT COUNT(*) FROM RepairSet;"), "2");
    RepairSql("PRAGMA wal_checkpoint(TRUNCATE);");
    SaveState("prepared");

    struct Case {
        const char* index;
        std::string sql;      // on the copy whose index pages are written back
        std::string problem;  // how the problem begins
    };
    const Case cases[] = {
        {"idx_repair_set_source_snapshot", "UPDATE RepairSet SET space = 'elsewhere' WHERE id = 1;",
         "integrity_check(RepairSet): "},
        {"sqlite_autoindex_RepairSetChunk_1",
         "UPDATE RepairSetChunk SET repair_set_id = 99 WHERE repair_set_id = 1;"
         "UPDATE RepairSetChunk SET repair_set_id = 1 WHERE repair_set_id = 2;"
         "UPDATE RepairSetChunk SET repair_set_id = 2 WHERE repair_set_id = 99;",
         "index sqlite_autoindex_RepairSetChunk_1 of RepairSetChunk does not hold the rows of its table"},
        {"sqlite_autoindex_RepairGroupMember_1",
         "UPDATE RepairGroupMember SET member_index = -1 - member_index WHERE group_id = 1;"
         "UPDATE RepairGroupMember SET member_index = member_index + "
         "(SELECT COUNT(*) FROM RepairGroupMember WHERE group_id = 1) WHERE group_id = 1;",
         "index sqlite_autoindex_RepairGroupMember_1 of RepairGroupMember does not hold the rows of its table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        RestoreState("prepared");
        DamageIndex(RepairDb(), c.index, c.sql);
        EXPECT_EQ(RepairSql("PRAGMA quick_check;"), "ok");
        const std::string before = Fingerprint();
        for (const auto& args : std::vector<std::vector<std::string>>{{"space", "rename", "main", "f"},
                                                                       {"repair", "prune"}}) {
            SCOPED_TRACE(args[0]);
            auto r = Kavel(args);
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("The repair database is damaged (" + c.problem), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("); nothing was removed.\n"), std::string::npos) << r.err;
            EXPECT_EQ(Fingerprint(), before);
        }
        EXPECT_EQ(Listing(".kavel/snapshots"), "current\nmain");

        RepairSql("REINDEX;");
        auto rename = Kavel({"space", "rename", "main", "f"});
        ASSERT_EQ(rename.exitCode, 0) << rename.err;
        for (const auto& id : {older, newer}) {
            auto r = Kavel({"repair", "verify", "--space", "f", id});
            EXPECT_EQ(r.exitCode, 0) << id << ": " << r.out << r.err;
        }
        ExpectWhole({older, newer}, "f");
    }
}

// A page SQLite cannot read: the command that meets it names the database and what to do, never
// SQLite's error code, and nothing of the snapshots is lost.
TEST_F(DamagedManifestTablesEndToEndTest, AMalformedDatabaseFileIsNamedNotReportedBySqlitesCode) {
    for (int i = 0; i < 300; ++i) WriteFile(Path("d" + std::to_string(i % 20) + "/f" + std::to_string(i)), std::to_string(i));
    const std::string a = Save("note of a");
    ASSERT_EQ(Kavel({"repair", "prepare", a}).exitCode, 0);
    WriteFile(Path("new.txt"), "new");
    RepairSql("PRAGMA wal_checkpoint(TRUNCATE);");
    SaveState("sound");
    // Overwrites the head of the last page of table in the database file.
    const auto breakPage = [](const std::string& db, const std::string& table) {
        SqliteConnection connection = SqliteConnection::Open(db, SqliteOpenMode::ReadWrite);
        connection.Execute("PRAGMA wal_checkpoint(TRUNCATE);");
        const auto pageSize = connection.QueryInt64("PRAGMA page_size;").value_or(0);
        const auto page = connection.QueryInt64("SELECT MAX(pageno) FROM dbstat WHERE name = '" + table + "';").value_or(0);
        connection.Close();
        std::string bytes = ReadFile(db);
        bytes.replace(static_cast<std::size_t>((page - 1) * pageSize), 8, 8, '\xff');
        WriteFile(db, bytes);
    };
    struct Case {
        std::string db;
        const char* table;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {Manifest(), "contents", {"save"}, 1,
         "\nThe manifest database is damaged (database disk image is malformed). Run 'kavel verify'.\n"},
        {Manifest(), "contents", {"verify", "@0"}, 6,
         "Error: The manifest database is damaged (database disk image is malformed).\n"},
        {RepairDb(), "RepairSetChunk", {"repair", "verify", "@0"}, 1,
         "Error: The repair database is damaged (database disk image is malformed).\n"},
        {RepairDb(), "RepairSetChunk", {"space", "rename", "main", "f"}, 1,
         "The repair database is damaged (database disk image is malformed); nothing was removed.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        RestoreState("sound");
        breakPage(c.db, c.table);
        auto r = Kavel(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("SQLite Error"), std::string::npos) << r.err;
        EXPECT_EQ(Listing(".kavel/snapshots/main"), a);
    }
}

} // namespace
} // namespace kavel::test
