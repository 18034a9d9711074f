// End-to-end: a manifest whose snapshot tables disagree with their indexes, or hold a status the
// program does not read, never leads a command to remove anything. Every command that could
// remove something refuses with the damaged-manifest message, verify and validate fail their
// check, and once the damage is undone every snapshot is whole.
#include <gtest/gtest.h>

#include <functional>

#include "tests/cli/Commands/SpaceWorkspaceFixture.h"
#include "tests/support/IndexDamage.h"

namespace kavel::test {
namespace {

constexpr const char* kDamaged = "The manifest database is damaged (";

class DamagedSnapshotTablesEndToEndTest : public SpaceWorkspaceFixture {
protected:
    // Every file below the folders that hold snapshots, stored data and the trash, with its hash,
    // and every row the removals would take.
    std::string Fingerprint() const {
        const std::string files =
            RunShell("cd " + Quote(Path(".kavel")) + " && find snapshots tmp/trash store/cas store/trees store/repair "
                     "-type f -print0 2>/dev/null | sort -z | xargs -0 -r sha1sum")
                .out;
        return files + Sql("SELECT (SELECT group_concat(seq || ':' || quote(status) || ':' || snapshot_id) FROM "
                           "snapshots NOT INDEXED), (SELECT COUNT(*) FROM contents), (SELECT COUNT(*) FROM "
                           "content_chunks), (SELECT COUNT(*) FROM trees), (SELECT COUNT(*) FROM snapshot_tombstones);");
    }
    std::string Note(const std::string& id) const { return ReadFile(Path(".kavel/snapshots/main/" + id + "/note.md")); }
};

TEST_F(DamagedSnapshotTablesEndToEndTest, NothingIsRemovedOnTheWordOfADamagedIndexOrStatus) {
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
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        RunShell("rm -rf " + Quote(Path(".kavel")) + " && cp -a " + Quote(pristine) + " " + Quote(Path(".kavel")));
        damage.damage();
        EXPECT_EQ(Sql("PRAGMA quick_check;"), "ok");
        const std::string before = Fingerprint();
        for (const auto& args : removers) {
            SCOPED_TRACE(args[0] + " " + args.back());
            auto r = Kavel(args);
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            const std::string expected = args[0] == "gc" ? std::string("Error: GC failed.\n") + kDamaged : kDamaged;
            EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("); nothing was removed. Run 'kavel verify'.\n"), std::string::npos) << r.err;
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

} // namespace
} // namespace kavel::test
