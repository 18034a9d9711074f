// End-to-end: a selector ("@N", a full id or an id prefix) names one snapshot, and every command
// acts on that one, and reports on it, even when one page of an index of the snapshot table
// disagrees with the table: snapshot rows are selected from the table itself. Restore and extract
// write the named snapshot's files, diff compares the named pair, note and autonote write into the
// named snapshot's note, repair prepares a set for it, history shows it, and verify and validate
// report on it while they fail the manifest's check (exit 6).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/cli/Commands/SpaceWorkspaceFixture.h"
#include "tests/support/IndexDamage.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// Builds one store with three snapshots in two spaces, keeps an undamaged copy of it, and runs a
// table of commands against damaged copies. Each pairing of an index damage with a selector form
// starts from a fresh copy, so 3 damages, 3 forms and 9 commands give 81 runs. Within one pairing
// the commands share the store and run in table order, so what one writes is there for the next.
// After each run the command's own check comes first, then a common check that the other two
// snapshots were left alone.
class DamagedSnapshotIndexEndToEndTest : public SpaceWorkspaceFixture {
protected:
    std::string Note(const std::string& space, const std::string& id) const {
        return ReadFile(Path(".kavel/snapshots/" + space + "/" + id + "/note.md"));
    }
    std::string RepairSql(const std::string& query) const {
        auto r = RunShell("sqlite3 " + Quote(Path(".kavel/store/repair/repair.db")) + " " + Quote(query));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return TrimNewline(r.out);
    }
};

// main holds OLD (seq 1, file.txt "content 1") and NEW (seq 3, "content 3" and new.txt, main's
// @0); other holds OTHER (seq 2, "content 2" and only-other.txt) in between.
TEST_F(DamagedSnapshotIndexEndToEndTest, EveryCommandActsOnTheSnapshotItsSelectorNames) {
    const std::string oldId = Save("note of old");
    ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
    ASSERT_EQ(Kavel({"space", "use", "other"}).exitCode, 0);
    WriteFile(Path("only-other.txt"), "other");
    const std::string otherId = Save("note of other");
    // Must go before the save of NEW: left in place, it would be part of NEW too, and the checks
    // that restore and extract write no only-other.txt would fail.
    RemoveTree(Path("only-other.txt"));
    ASSERT_EQ(Kavel({"space", "use", "main"}).exitCode, 0);
    WriteFile(Path("new.txt"), "new");
    const std::string newId = Save("note of new");
    // NOT INDEXED makes SQLite read the table itself. The layout is asserted because the damages
    // below address rows by the fixed seq 1, 2 and 3.
    ASSERT_EQ(Sql("SELECT group_concat(seq || ' ' || space || ' ' || snapshot_id, ',') FROM "
                  "(SELECT * FROM snapshots NOT INDEXED ORDER BY seq);"),
              "1 main " + oldId + ",2 other " + otherId + ",3 main " + newId);
    const std::string oldNote = Note("main", oldId), otherNote = Note("other", otherId);
    // Moves what the write-ahead log still holds into the database file, so the copied database
    // file is complete by itself.
    Sql("PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string pristine = m_temp / "pristine";
    RunShell("cp -a " + Quote(Path(".kavel")) + " " + Quote(pristine));

    struct Damage {
        const char* name;
        std::function<void()> apply;
    };
    const Damage damages[] = {
        {"ix_snapshots_space_status_seq says seq 3 is in other and seq 2 in main",
         [&] {
             // Read through this index, main would hold seq 1 and 2, so @0 would come out as OTHER
             // instead of NEW.
             DamageIndex(Manifest(), "ix_snapshots_space_status_seq",
                         "UPDATE snapshots SET space = CASE seq WHEN 2 THEN 'main' ELSE 'other' END "
                         "WHERE seq IN (2, 3);");
         }},
        {"ix_snapshots_space_status_seq says NEW is pending",
         [&] {
             // Read through this index, main's only completed snapshot would be seq 1, so @0 would
             // come out as OLD and @1 would name nothing.
             DamageIndex(Manifest(), "ix_snapshots_space_status_seq", "UPDATE snapshots SET status = 0 WHERE seq = 3;");
         }},
        {"the (space, snapshot_id) key gives NEW OLD's rowid and OLD NEW's",
         [&] {
             // The key is unique, so the swap needs a placeholder: seq 1 and 3 go from (old, new)
             // to (moving, new), (moving, old) and at last (new, old). Without the first step the
             // second would collide with OLD's row.
             DamageIndex(Manifest(), "sqlite_autoindex_snapshots_1",
                         "UPDATE snapshots SET snapshot_id = 'moving' WHERE seq = 1;"
                         "UPDATE snapshots SET snapshot_id = '" + oldId + "' WHERE seq = 3;"
                         "UPDATE snapshots SET snapshot_id = '" + newId + "' WHERE seq = 1;");
         }},
    };
    struct Selectors {
        const char* form;
        std::string newer;
        std::string older;
    };
    // Expects ids longer than five characters; for a shorter one the unsigned subtraction wraps
    // and substr returns the whole id.
    const auto prefixOf = [](const std::string& id) { return id.substr(0, id.size() - 5); };
    const Selectors forms[] = {
        {"@N", "@0", "@1"},
        {"full id", newId, oldId},
        {"id prefix", prefixOf(newId), prefixOf(oldId)},
    };
    const std::string out = m_temp / "out";
    // Where a command put the other space's (or the other main snapshot's) content or id.
    const auto expectNoOther = [&](const RunResult& r) {
        // NEW's note is not compared here, since note and autonote change it on purpose.
        EXPECT_EQ((r.out + r.err).find(otherId), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(Exists(Path(".kavel/snapshots/main/" + otherId)));
        EXPECT_EQ(Note("main", oldId), oldNote);
        EXPECT_EQ(Note("other", otherId), otherNote);
    };
    struct Command {
        std::function<std::vector<std::string>(const Selectors&)> args;
        int exitCode;
        std::function<void(const RunResult&)> check;
    };
    const Command commands[] = {
        {[](const Selectors& s) { return std::vector<std::string>{"restore", s.newer}; }, 0,
         [&](const RunResult&) {
             // The loop has just put "local edit" in file.txt and removed new.txt, so only a
             // restore of NEW passes; OTHER would give "content 2".
             EXPECT_EQ(ReadFile(Path("file.txt")), "content 3");
             EXPECT_TRUE(Exists(Path("new.txt")));
             EXPECT_FALSE(Exists(Path("only-other.txt")));
         }},
        {[&](const Selectors& s) { return std::vector<std::string>{"extract", "--output", out, s.newer}; }, 0,
         [&](const RunResult&) {
             EXPECT_EQ(ReadFile(out + "/file.txt"), "content 3");
             EXPECT_TRUE(Exists(out + "/new.txt"));
             EXPECT_FALSE(Exists(out + "/only-other.txt"));
         }},
        {[](const Selectors& s) { return std::vector<std::string>{"diff", s.older, s.newer}; }, 0,
         [&](const RunResult& r) {
             // new.txt exists only on the right and file.txt went from "content 1" to "content 3".
             // A swapped pair would count new.txt as LeftOnly.
             EXPECT_NE(r.out.find("  RightOnly : 1\n  LeftOnly  : 0\n  Changed   : 1\n"), std::string::npos) << r.out;
             // The counts alone do not prove the pair: OLD against OTHER also gives 1, 0 and 1,
             // with only-other.txt as the added file.
             EXPECT_NE(r.out.find("> new.txt"), std::string::npos) << r.out;
         }},
        {[](const Selectors& s) { return std::vector<std::string>{"note", s.newer, "append", "appended line"}; }, 0,
         [&](const RunResult&) { EXPECT_NE(Note("main", newId).find("appended line"), std::string::npos); }},
        {[](const Selectors& s) {
             return std::vector<std::string>{"autonote", "--primary", s.newer, "--secondary", s.older, "--append"};
         },
         0, [&](const RunResult&) { EXPECT_NE(Note("main", newId).find("new.txt"), std::string::npos); }},
        {[](const Selectors& s) { return std::vector<std::string>{"repair", "prepare", s.newer}; }, 0,
         [&](const RunResult& r) {
             EXPECT_NE(r.out.find("Repair prepare for " + newId + "\n"), std::string::npos) << r.out;
             // sqlite3 prints one line per row, so the exact match also fails if a second set was
             // stored.
             EXPECT_EQ(RepairSql("SELECT space || ' ' || source_snapshot_id FROM RepairSet;"), "main " + newId);
         }},
        {[](const Selectors& s) { return std::vector<std::string>{"history", "show", s.newer}; }, 0,
         [&](const RunResult& r) {
             EXPECT_NE(r.out.find("Snapshot    : " + newId + "\n"), std::string::npos) << r.out;
             // OTHER has two files as well, so this count rules out only OLD; the id line above
             // rules out OTHER.
             EXPECT_NE(r.out.find("Files       : 2\n"), std::string::npos) << r.out;
         }},
        {[](const Selectors& s) { return std::vector<std::string>{"verify", s.newer}; }, 6,
         [&](const RunResult& r) {
             EXPECT_NE(r.out.find("Snapshot    : " + newId + "\nSeq         : 3\n"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("ManifestDB tables check failed: integrity_check(snapshots): "), std::string::npos);
             // The named snapshot's own counts still agree; the exit code 6 goes with the failed
             // table check.
             EXPECT_NE(r.out.find("Counts      : OK\n"), std::string::npos) << r.out;
         }},
        {[](const Selectors& s) { return std::vector<std::string>{"validate", s.newer}; }, 6,
         [&](const RunResult& r) {
             EXPECT_NE(r.out.find("Snapshot    : " + newId + "\n"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("ManifestDB tables check failed: integrity_check(snapshots): "), std::string::npos);
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        for (const auto& selectors : forms) {
            SCOPED_TRACE(selectors.form);
            // The old folder has to go first, or cp -a would place the copy inside it and the
            // previous damage would stay.
            RunShell("rm -rf " + Quote(Path(".kavel")) + " && cp -a " + Quote(pristine) + " " + Quote(Path(".kavel")));
            damage.apply();
            // quick_check does not compare index content with the table, so "ok" shows that the
            // damage leaves the database well formed and only the index entries disagree.
            ASSERT_EQ(Sql("PRAGMA quick_check;"), "ok");
            for (const auto& command : commands) {
                const auto args = command.args(selectors);
                SCOPED_TRACE(args[0] + " " + args[1]);
                // Resets the workspace and the output folder before each command, so no check can
                // pass on files an earlier command wrote.
                WriteFile(Path("file.txt"), "local edit");
                RemoveTree(Path("new.txt"));
                RemoveTree(out);
                const auto r = Kavel(args);
                EXPECT_EQ(r.exitCode, command.exitCode) << r.out << r.err;
                command.check(r);
                expectNoOther(r);
            }
        }
    }
}

} // namespace
} // namespace kavel::test
