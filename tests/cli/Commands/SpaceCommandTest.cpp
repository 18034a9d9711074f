// End-to-end tests of 'kavel space': listing, the current-space pointer, create/use/delete with
// their refusals, the journalled rename and the recovery of every interrupted rename state.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/Commands/SpaceWorkspaceFixture.h"

namespace kavel::test {
namespace {

constexpr const char* kInvalidName =
    "Invalid space name. Must match: [a-z][a-z0-9_-]{0,63} (e.g., 'main', 'work_a', 'exp-01').\n";

class SpaceCommandTest : public SpaceWorkspaceFixture {
protected:
    void ExpectResult(const RunResult& r, int exitCode, const std::string& out, const std::string& err) const {
        EXPECT_EQ(r.exitCode, exitCode) << r.out << r.err;
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }
};

TEST_F(SpaceCommandTest, NoWordsPrintsTheUsageEvenOutsideAWorkspace) {
    TempDir elsewhere;
    RunOptions options;
    options.cwd = elsewhere.Path();
    auto r = RunKavel({"space"}, options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("List/Create/Use/Rename/Current/Delete spaces under .kavel/snapshots/<space>/\nUse:\nUsage:\n"
                          "    kavel space list\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("    A \"space\" is an independent timeline of snapshots.\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("        Safe by default: does not touch other spaces.\n"));

    auto list = RunKavel({"space", "list"}, options);
    ExpectResult(list, 4, "",
                 "Error: This directory is not a Kavel workspace.\n       Please run 'kavel init' first.\n");
}

TEST_F(SpaceCommandTest, CreateListUseAndCurrent) {
    ExpectResult(Kavel({"space", "current"}), 0, "main\n", "");
    ExpectResult(Kavel({"space", "create", "work"}), 0, "created space 'work'.\n", "");
    ExpectResult(Kavel({"space", "create", "a_b"}), 0, "created space 'a_b'.\n", "");
    ExpectResult(Kavel({"space", "list"}), 0, "  a_b\n* main\n  work\n", "");

    ExpectResult(Kavel({"space", "use", "work"}), 0, "current space = 'work'.\n", "");
    EXPECT_EQ(ReadFile(Path(".kavel/snapshots/current")), "work\r\n");
    EXPECT_FALSE(Exists(Path(".kavel/snapshots/current.tmp")));
    ExpectResult(Kavel({"space", "current"}), 0, "work\n", "");
    ExpectResult(Kavel({"space", "list"}), 0, "  a_b\n  main\n* work\n", "");

    // A pointer with a byte-order mark and white space still names the space; one naming a space
    // without a folder marks none in the listing. Folders breaking the name rule are not spaces.
    WriteFile(Path(".kavel/snapshots/current"), "\xEF\xBB\xBF  a_b \r\n");
    ExpectResult(Kavel({"space", "current"}), 0, "a_b\n", "");
    RunShell("mkdir -p " + Quote(Path(".kavel/snapshots/Main")) + " " + Quote(Path(".kavel/snapshots/1abc")) + " " +
             Quote(Path(".kavel/snapshots/__tmp_rename_0123")));
    WriteFile(Path(".kavel/snapshots/current"), "gone\n");
    ExpectResult(Kavel({"space", "list"}), 0, "  a_b\n  main\n  work\n", "");
    WriteFile(Path(".kavel/snapshots/current"), "  \n");
    ExpectResult(Kavel({"space", "current"}), 0, "main\n", "");
}

TEST_F(SpaceCommandTest, RefusalsAndUsageErrors) {
    ASSERT_EQ(Kavel({"space", "create", "spare"}).exitCode, 0);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"space", "create", "Main"}, 1, "", kInvalidName},
        {{"space", "create", "."}, 1, "", kInvalidName},
        {{"space", "use", ".."}, 1, "", kInvalidName},
        {{"space", "create", "main"}, 1, "", "space 'main' already exists.\n"},
        {{"space", "use", "missing"}, 4, "", "space 'missing' does not exist.\n"},
        {{"space", "delete", "missing"}, 4, "", "space 'missing' does not exist.\n"},
        {{"space", "delete", "main"}, 1, "", "space 'main' is current (cannot delete). Switch to another space first.\n"},
        {{"space", "rename", "main", "main"}, 1, "",
         "rename is not allowed when the new name is effectively the same as the old name: 'main' -> 'main'.\n"},
        {{"space", "rename", "main", "spare"}, 1, "", "space 'spare' already exists.\n"},
        {{"space", "rename", "nope", "other"}, 4, "", "space 'nope' does not exist.\n"},
        {{"space", "delete", "-x"}, 2, "", "unknown option: -x\n"},
        {{"space", "rename", "-a", "-b"}, 2, "", "unknown option: -a\n"},
        {{"space", "delete"}, 2, "Use:\nkavel space delete <name>\n", "space name is required.\n"},
        {{"space", "rename", "main"}, 2, "Use:\nkavel space rename <old> <new>\n", "old and new names are required.\n"},
        {{"space", "use", "a", "b"}, 2, "Use:\nkavel space use <name>\n", "too many arguments.\n"},
        {{"space", "current", "x"}, 2, "Use:\nkavel space current\n", "too many arguments.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        ExpectResult(Kavel(c.args), c.exitCode, c.out, c.err);
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{"space", "list", "x"},
                                                 std::vector<std::string>{"space", "LIST"}}) {
        auto r = Kavel(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, args.size() == 3 ? "too many arguments.\n" : "unknown subcommand: LIST\n");
        EXPECT_EQ(r.out.rfind("Use:\nUsage:\n", 0), 0u);
    }
    EXPECT_EQ(Listing(".kavel/snapshots"), "current\nmain\nspare");
}

TEST_F(SpaceCommandTest, DeleteRefusesSpacesWithDataAndRemovesEmptyOnes) {
    ASSERT_EQ(Kavel({"space", "create", "spare"}).exitCode, 0);
    Save();  // creates manifest.db with one row of main

    RunShell("mkdir " + Quote(Path(".kavel/snapshots/spare/sub")));
    auto r = Kavel({"space", "delete", "spare"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "space 'spare' has snapshot data under: " + Path(".kavel/snapshots/spare") +
                         ". Rename/Delete is only allowed for empty spaces.\n");
    RemoveTree(Path(".kavel/snapshots/spare/sub"));

    Sql("INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
        "created_utc_ticks, status) VALUES('spare', 'x1', 'cas:1', '.kavel/snapshots/spare/x1', 0, 1, 0, 1);");
    r = Kavel({"space", "delete", "spare"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "space 'spare' has manifest history in: " + Manifest() +
                         ". Rename/Delete is only allowed for empty spaces.\n");

    Sql("UPDATE snapshots SET status = 2 WHERE space = 'spare';");
    ExpectResult(Kavel({"space", "delete", "spare"}), 0, "deleted space 'spare'.\n", "");
    EXPECT_FALSE(Exists(Path(".kavel/snapshots/spare")));
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM snapshots WHERE space = 'spare';"), "1");
}

TEST_F(SpaceCommandTest, RenameMovesTheFolderEveryRowAndThePointer) {
    const std::string first = Save("one");
    const std::string second = Save();
    Sql("INSERT INTO snapshot_tombstones(seq, space, snapshot_id, version, snapshot_root_rel, is_windows, "
        "case_sensitive, created_utc_ticks, deleted_utc_ticks) VALUES(99, 'main', 'gone', 'cas:1', "
        "'.kavel/snapshots/main/gone', 0, 1, 0, 0);");
    ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);

    ExpectResult(Kavel({"space", "rename", "main", "prod"}), 0,
                 "renamed 'main' -> 'prod'. current space = 'prod'.\n", "");
    EXPECT_EQ(Listing(".kavel/snapshots"), "current\nother\nprod");
    EXPECT_EQ(Listing(".kavel/snapshots/prod"), first + "\n" + second);
    EXPECT_EQ(ReadFile(Path(".kavel/snapshots/current")), "prod\r\n");
    EXPECT_EQ(Sql("SELECT space || '|' || snapshot_root_rel FROM snapshots ORDER BY seq;"),
              "prod|.kavel/snapshots/prod/" + first + "\nprod|.kavel/snapshots/prod/" + second);
    EXPECT_EQ(Sql("SELECT space || '|' || snapshot_root_rel FROM snapshot_tombstones;"),
              "prod|.kavel/snapshots/prod/gone");
    EXPECT_FALSE(Exists(Path(".kavel/tmp/space-rename.journal")));

    // A rename of a space that is not current leaves the pointer alone.
    ExpectResult(Kavel({"space", "rename", "other", "spare"}), 0,
                 "renamed 'other' -> 'spare'. current space = 'prod'.\n", "");
    auto history = Kavel({"history", "resolve", "@0"});
    EXPECT_EQ(history.out, second + "\n") << history.err;
}

// The rename's journal is on disk before the first move it precedes, the folder made for it
// included: a power loss never leaves the space folder moved and its journal gone. Read from the
// test shim's log of flushes and renames.
TEST_F(SpaceCommandTest, RenameJournalAndItsFolderAreFlushedBeforeTheFirstMove) {
    Save();
    RemoveTree(Path(".kavel/tmp"));
    TempDir outside;
    const std::string log = outside / "sync.log";
    RunOptions options = Opts();
    options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
    options.env["KAVEL_TEST_SYNC_LOG"] = log;
    const auto renamed = RunKavel({"space", "rename", "main", "prod"}, options);
    ASSERT_EQ(renamed.exitCode, 0) << renamed.err;
    std::vector<std::string> lines;
    std::stringstream stream(ReadFile(log));
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    const auto at = [&](const std::string& line) {
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    };
    const std::size_t firstMove = static_cast<std::size_t>(
        std::find_if(lines.begin(), lines.end(),
                     [&](const auto& line) { return line.rfind("rename " + Path(".kavel/snapshots/"), 0) == 0; }) -
        lines.begin());
    ASSERT_LT(firstMove, lines.size());
    EXPECT_LT(at("fsync " + Path(".kavel")), firstMove);  // the new tmp folder's entry
    EXPECT_LT(at("rename " + Path(".kavel/tmp/space-rename.journal")), firstMove);
    EXPECT_LT(at("fsync " + Path(".kavel/tmp")), firstMove);
}

TEST_F(SpaceCommandTest, RenameOntoANameWithLiveRowsIsRefused) {
    Save();
    ASSERT_EQ(Kavel({"space", "create", "work"}).exitCode, 0);
    Sql("UPDATE snapshots SET space = 'ghost';");
    auto r = Kavel({"space", "rename", "work", "ghost"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "space 'ghost' already exists (manifest history found in: " + Manifest() + ").\n");
    Sql("UPDATE snapshots SET status = 2;");
    EXPECT_EQ(Kavel({"space", "rename", "work", "ghost"}).exitCode, 0);
    EXPECT_EQ(Listing(".kavel/snapshots"), "current\nghost\nmain");
}

// An interrupted rename of main to prod, set up by hand: where the space's folder is, whose name
// the manifest rows carry and the journal's phase. The next rename or delete completes or undoes it.
struct Interruption {
    const char* name;
    const char* folderAt;  // "old", "tmp" or "new"
    const char* rowsOf;    // "main", "prod" or "none"
    int phase;
    const char* trigger;   // "delete" or "rename"
    const char* expectedFolder;
};

class SpaceRenameRecoveryTest : public SpaceCommandTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(SpaceRenameRecoveryTest, NextRenameOrDeleteRecovers) {
    const Interruption c = GetParam();
    const std::string id = Save();
    ASSERT_EQ(Kavel({"space", "create", "spare"}).exitCode, 0);
    const std::string tmpName = "__tmp_rename_00112233445566778899aabbccddeeff";
    const std::string folder = std::string(c.folderAt) == "old" ? "main" : std::string(c.folderAt) == "tmp" ? tmpName : "prod";
    if (folder != "main") RunShell("mv " + Quote(Path(".kavel/snapshots/main")) + " " + Quote(Path(".kavel/snapshots/" + folder)));
    if (std::string(c.rowsOf) == "prod") {
        Sql("UPDATE snapshots SET space = 'prod', snapshot_root_rel = '.kavel/snapshots/prod/' || snapshot_id;");
    } else if (std::string(c.rowsOf) == "none") {
        Sql("DELETE FROM snapshots;");
    }
    WriteFile(Path(".kavel/tmp/space-rename.journal"), "main\nprod\n" + tmpName + "\n" + std::to_string(c.phase) + "\n");

    auto r = std::string(c.trigger) == "delete" ? Kavel({"space", "delete", "spare"})
                                                : Kavel({"space", "rename", "spare", "extra"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Exists(Path(".kavel/tmp/space-rename.journal")));
    const std::string expected = c.expectedFolder;
    const std::string renamed = std::string(c.trigger) == "rename" ? "extra\n" : "";
    EXPECT_EQ(Listing(".kavel/snapshots"), "current\n" + renamed + expected);
    EXPECT_EQ(Listing(".kavel/snapshots/" + expected), id);
    // init writes "main" without a line end; only a completed rename rewrites the pointer.
    EXPECT_EQ(ReadFile(Path(".kavel/snapshots/current")), expected == "main" ? "main" : "prod\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    States, SpaceRenameRecoveryTest,
    ::testing::Values(Interruption{"BeforeFirstMove", "old", "main", 0, "delete", "main"},
                      Interruption{"AfterFirstMove", "tmp", "main", 1, "rename", "main"},
                      Interruption{"AfterFirstMoveBeforePhaseOne", "tmp", "main", 0, "delete", "main"},
                      Interruption{"AfterManifestUpdate", "tmp", "prod", 1, "delete", "prod"},
                      Interruption{"PhaseTwoBeforeSecondMove", "tmp", "prod", 2, "rename", "prod"},
                      Interruption{"PhaseTwoWithoutRows", "tmp", "none", 2, "delete", "prod"},
                      Interruption{"AfterSecondMove", "new", "prod", 3, "rename", "prod"},
                      Interruption{"AfterSecondMoveWithoutRows", "new", "none", 2, "delete", "prod"}),
    [](const ::testing::TestParamInfo<Interruption>& info) { return std::string(info.param.name); });

// A rename of main to prod killed after its first move: main's folder is parked under a temporary
// name (not listed), its rows still say main. Creating main again, listing the spaces, the history,
// a save and init first bring it back, so that no command hides it or takes its name. The listing and the
// history observe no cancellation: after a cancel line on standard input they still bring it back
// and end as they would without it.
struct ParkedSpaceCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* out;  // nullptr: not compared
    const char* err;  // nullptr: not compared
    const char* stdinText = nullptr;  // nullptr: standard input is /dev/null
};

class ParkedSpaceTest : public SpaceCommandTest, public ::testing::WithParamInterface<ParkedSpaceCase> {};

TEST_P(ParkedSpaceTest, ComesBackBeforeTheCommandRuns) {
    const ParkedSpaceCase c = GetParam();
    const std::vector<std::string> ids{Save(), Save()};
    ASSERT_EQ(Kavel({"space", "create", "spare"}).exitCode, 0);
    const std::string tmpName = "__tmp_rename_00112233445566778899aabbccddeeff";
    RunShell("mv " + Quote(Path(".kavel/snapshots/main")) + " " + Quote(Path(".kavel/snapshots/" + tmpName)));
    WriteFile(Path(".kavel/tmp/space-rename.journal"), "main\nprod\n" + tmpName + "\n1\n");

    RunOptions options = Opts();
    if (c.stdinText) options.stdinText = c.stdinText;
    auto r = RunKavel(c.args, options);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.out) {
        EXPECT_EQ(r.out, c.out);
    }
    if (c.err) {
        EXPECT_EQ(r.err, c.err);
    }
    if (c.args == std::vector<std::string>{"history"}) {
        for (const auto& id : ids) EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
    } else if (c.args[0] == "history") {
        EXPECT_NE(r.out.find(ids.back()), std::string::npos) << r.out;
    }
    EXPECT_FALSE(Exists(Path(".kavel/tmp/space-rename.journal")));
    EXPECT_EQ(Listing(".kavel/snapshots"), "current\nmain\nspare");
    for (const auto& id : ids) {
        EXPECT_TRUE(Exists(Path(".kavel/snapshots/main/" + id + "/note.md"))) << id;
        auto validate = Kavel({"validate", id});
        EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ParkedSpaceTest,
    ::testing::Values(ParkedSpaceCase{"Create", {"space", "create", "main"}, 1, "", "space 'main' already exists.\n"},
                      ParkedSpaceCase{"List", {"space", "list"}, 0, "* main\n  spare\n", ""},
                      ParkedSpaceCase{"History", {"history"}, 0, nullptr, ""},
                      ParkedSpaceCase{"ListAfterACancelLine", {"space", "list"}, 0, "* main\n  spare\n", "", "cancel\n"},
                      ParkedSpaceCase{"HistoryAfterACancelLine", {"history"}, 0, nullptr, "", "cancel\n"},
                      ParkedSpaceCase{"HistoryShowAfterACancelLine", {"history", "show", "@0"}, 0, nullptr, "",
                                      "cancel\n"},
                      ParkedSpaceCase{"HistoryResolveAfterACancelLine", {"history", "resolve", "@0", "--json"}, 0,
                                      nullptr, "", "cancel\n"},
                      ParkedSpaceCase{"Save", {"save"}, 0, nullptr, nullptr},
                      ParkedSpaceCase{"Autosave", {"autosave"}, 0, nullptr, nullptr},
                      ParkedSpaceCase{"Init", {"init"}, 0, nullptr, ""}),
    [](const ::testing::TestParamInfo<ParkedSpaceCase>& info) { return std::string(info.param.name); });

// A journal whose recovery fails: the commands that only read or add snapshots warn in one line and
// go on; create refuses, as rename and delete do. The journal stays for a later attempt.
TEST_F(SpaceCommandTest, UnrecoverableJournalWarnsInListHistoryAndSaveAndBlocksCreate) {
    Save();
    const std::string journal = Path(".kavel/tmp/space-rename.journal");
    const std::string tmp = Path(".kavel/snapshots/__tmp_rename_ab");
    // Beside main, a temporary folder that holds what main does not: no rest of a move (an empty one
    // would be what a move that copies leaves when it is cut short at its last step).
    RunShell("mkdir " + Quote(tmp) + " && touch " + Quote(tmp + "/stray"));
    WriteFile(journal, "main\nprod\n__tmp_rename_ab\n1\n");
    const std::string failure = "space rename recovery failed due to inconsistent directory state. old='" +
                                Path(".kavel/snapshots/main") + "', new='" + Path(".kavel/snapshots/prod") +
                                "', tmp='" + tmp + "'.";
    const std::string warning = "Warning: An interrupted space rename could not be recovered: " + failure + "\n";

    for (auto args : {std::vector<std::string>{"space", "list"}, std::vector<std::string>{"history"},
                      std::vector<std::string>{"save"}, std::vector<std::string>{"autosave"}}) {
        auto r = Kavel(args);
        EXPECT_EQ(r.exitCode, 0) << args[0] << r.err;
        EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find(warning, 1), std::string::npos) << r.err;
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots WHERE status = 1;"), "2");

    auto create = Kavel({"space", "create", "other"});
    EXPECT_EQ(create.exitCode, 1);
    EXPECT_EQ(create.err, failure + "\n");
    EXPECT_TRUE(Exists(journal));
    EXPECT_EQ(Listing(".kavel/snapshots"), "__tmp_rename_ab\ncurrent\nmain");
}

TEST_F(SpaceCommandTest, RecoveryRefusalsKeepTheJournalAndBlockRenameAndDelete) {
    Save();
    ASSERT_EQ(Kavel({"space", "create", "spare"}).exitCode, 0);
    const std::string journal = Path(".kavel/tmp/space-rename.journal");
    const std::string tmp = Path(".kavel/snapshots/__tmp_rename_ab");

    WriteFile(journal, "main\nprod\n");
    for (auto args : {std::vector<std::string>{"space", "delete", "spare"},
                      std::vector<std::string>{"space", "rename", "spare", "x"}}) {
        auto r = Kavel(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "invalid space rename journal: " + journal + "\n");
    }

    WriteFile(journal, "main\nprod\n__tmp_rename_ab\n");
    // Beside main, a temporary folder that holds what main does not: no rest of a move (an empty one
    // would be what a move that copies leaves when it is cut short at its last step).
    RunShell("mkdir " + Quote(tmp) + " && touch " + Quote(tmp + "/stray"));
    auto r = Kavel({"space", "delete", "spare"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "space rename recovery failed due to inconsistent directory state. old='" +
                         Path(".kavel/snapshots/main") + "', new='" + Path(".kavel/snapshots/prod") + "', tmp='" +
                         tmp + "'.\n");

    // A temporary name that is no plain folder name never reaches a path.
    WriteFile(journal, "main\nprod\n../../elsewhere\n");
    r = Kavel({"space", "delete", "spare"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Exists(journal));
    EXPECT_EQ(Listing(".kavel/snapshots"), "__tmp_rename_ab\ncurrent\nmain\nspare");
}

TEST_F(SpaceCommandTest, FailedManifestUpdateIsUndone) {
    const std::string id = Save();
    // A trigger makes the row update fail inside the transaction.
    Sql("CREATE TRIGGER refuse BEFORE UPDATE ON snapshots BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto r = Kavel({"space", "rename", "main", "prod"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "failed to update manifest db for space rename: 'main' -> 'prod' (db: " + Manifest() +
                         "). Reason: The manifest database could not be written (refused).\n");
    EXPECT_EQ(Listing(".kavel/snapshots"), "current\nmain");
    EXPECT_EQ(Listing(".kavel/snapshots/main"), id);
    EXPECT_EQ(Sql("SELECT space FROM snapshots;"), "main");
    EXPECT_FALSE(Exists(Path(".kavel/tmp/space-rename.journal")));
    EXPECT_EQ(ReadFile(Path(".kavel/snapshots/current")), "main");
}

// A rename of main to prod killed after the manifest step (rows say prod, journal still at phase 1),
// whose recovery runs while manifest.db is away: the direction is unknown, so nothing moves and the
// journal stays; garbage collection leaves the parked folder alone. Once the rows can be read, the
// recovery completes the rename.
TEST_F(SpaceCommandTest, ARecoveryThatCannotReadTheRowsChangesNothing) {
    const std::vector<std::string> ids{Save("first"), Save("second")};
    const std::string tmpName = "__tmp_rename_00112233445566778899aabbccddeeff";
    const std::string journal = Path(".kavel/tmp/space-rename.journal");
    RunShell("mv " + Quote(Path(".kavel/snapshots/main")) + " " + Quote(Path(".kavel/snapshots/" + tmpName)));
    Sql("UPDATE snapshots SET space = 'prod', snapshot_root_rel = '.kavel/snapshots/prod/' || snapshot_id;");
    WriteFile(journal, "main\nprod\n" + tmpName + "\n1\n");
    const std::string away = Path(".kavel/store/manifest.away");
    RunShell("mv " + Quote(Manifest()) + " " + Quote(away));

    const std::string failure = "space rename recovery failed: the rows of manifest db cannot be read ('" + Manifest() +
                                "'); the pending rename of 'main' to 'prod' was left as it is.";
    // History then finds no manifest to list.
    for (const auto& [args, exitCode] : {std::pair{std::vector<std::string>{"history"}, 4},
                                         std::pair{std::vector<std::string>{"space", "list"}, 0}}) {
        auto r = Kavel(args);
        EXPECT_EQ(r.exitCode, exitCode) << r.err;
        EXPECT_EQ(r.err.rfind("Warning: An interrupted space rename could not be recovered: " + failure + "\n", 0), 0u)
            << r.err;
    }
    auto create = Kavel({"space", "create", "other"});
    EXPECT_EQ(create.exitCode, 1);
    EXPECT_EQ(create.err, failure + "\n");
    EXPECT_TRUE(Exists(journal));
    EXPECT_EQ(Listing(".kavel/snapshots"), tmpName + "\ncurrent");

    RunShell("mv " + Quote(away) + " " + Quote(Manifest()));
    ASSERT_EQ(Kavel({"gc"}).exitCode, 0);
    EXPECT_EQ(Listing(".kavel/snapshots/" + tmpName), ids[0] + "\n" + ids[1]);

    auto list = Kavel({"space", "list"});
    EXPECT_EQ(list.err, "");
    EXPECT_FALSE(Exists(journal));
    ASSERT_EQ(Kavel({"gc"}).exitCode, 0);
    EXPECT_EQ(Listing(".kavel/snapshots"), "current\nprod");
    for (const auto& id : ids) {
        EXPECT_TRUE(Exists(Path(".kavel/snapshots/prod/" + id + "/note.md"))) << id;
        auto verify = Kavel({"verify", "--space", "prod", id});
        EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    }
}

// What a save or fuse killed after its pending row leaves in space fz: the row (status 0, the newest
// seq), a content first seen in it and the snapshot's folder with its note. gc removes them (a dry
// run does not), and space delete and rename remove them themselves.
TEST_F(SpaceCommandTest, LeftoversOfAKilledSaveNoLongerBlockDeleteOrRename) {
    const std::string kept = Save("kept");
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> runs;
        const char* listing;
    };
    const Case cases[] = {
        {"gc, then delete", {{"gc", "--dry-run"}, {"gc"}, {"space", "delete", "fz"}}, "current\nmain"},
        {"delete", {{"space", "delete", "fz"}}, "current\nmain"},
        {"rename", {{"space", "rename", "fz", "fy"}}, "current\nfy\nmain"},
    };
    const std::string leftovers =
        "SELECT (SELECT COUNT(*) FROM snapshots WHERE space = 'fz') + (SELECT COUNT(*) FROM contents WHERE "
        "content_hash = 'FZ');";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(Path(".kavel/snapshots/fy"));
        ASSERT_EQ(Kavel({"space", "create", "fz"}).exitCode, 0);
        const std::string id = "20260101T000000000Z_pending";
        Sql("INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
            "created_utc_ticks, status) VALUES('fz', '" + id + "', 'cas:1', '.kavel/snapshots/fz/" + id +
            "', 0, 1, 0, 0); INSERT INTO contents SELECT 'FZ', 3, MAX(seq) FROM snapshots;");
        WriteFile(Path(".kavel/snapshots/fz/" + id + "/note.md"), "");
        EXPECT_EQ(Sql(leftovers), "2");

        for (const auto& args : c.runs) {
            auto r = Kavel(args);
            EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.out << r.err;
            if (args.back() == "--dry-run") {
                EXPECT_EQ(Sql(leftovers), "2");
            }
        }
        EXPECT_EQ(Sql(leftovers), "0");
        EXPECT_EQ(Listing(".kavel/snapshots"), c.listing);
        EXPECT_EQ(Listing(".kavel/snapshots/fy"), "");
        EXPECT_EQ(ReadFile(Path(".kavel/snapshots/main/" + kept + "/note.md")).substr(3), "kept");
        auto verify = Kavel({"verify", kept});
        EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    }
}

} // namespace
} // namespace kavel::test
