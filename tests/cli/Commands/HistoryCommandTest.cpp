// End-to-end tests of 'kavel history': text lines, show and resolve, flat and grouped JSON, option
// errors and the snapshots that fall out of the history.
#include <gtest/gtest.h>

#include <regex>

#include "tests/cli/Commands/SpaceWorkspaceFixture.h"
#include "tests/support/IndexDamage.h"

namespace kavel::test {
namespace {

// Runs the history command against real workspaces and compares its output, error text and exit
// codes. Save makes a snapshot and returns its id, Sql and RemoveTree then change the manifest
// rows or the folders behind the command's back, and Kavel runs the next command on what is left.
// The tests together fix one numbering: "@N" counts a space's complete rows from the newest,
// whether or not the folder still exists. The order of the saves therefore decides the expected
// labels, and a test that adds or reorders saves must change them too.
class HistoryCommandTest : public SpaceWorkspaceFixture {};

// A workspace whose path needs JSON escaping ('+', '"', '`' and a non-ASCII letter).
class HistoryJsonTest : public SpaceWorkspaceFixture {
protected:
    HistoryJsonTest() : SpaceWorkspaceFixture("w\xC3\xA9+\"`ws") {}
    // The root as the JSON writer escapes it.
    std::string EscapedRoot() const { return m_temp.Path() + "/w\\u00E9\\u002B\\u0022\\u0060ws"; }
};

TEST_F(HistoryCommandTest, EmptyHistoryAsTextAndJson) {
    // The save is there to create manifest.db: without that file history fails with exit code 4
    // instead of reporting an empty list.
    Save();
    Sql("DELETE FROM snapshots;");
    auto r = Kavel({"history"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "(no snapshots)\n");
    r = Kavel({"history", "--json"});
    EXPECT_EQ(r.out, "{\"space\":\"main\",\"items\":[]}");
    r = Kavel({"history", "list", "--all-spaces"});
    EXPECT_EQ(r.out, "(no snapshots)\n");
    r = Kavel({"history", "--all-spaces", "--json"});
    EXPECT_EQ(r.out, "{\"mode\":\"grouped-by-space\",\"perSpaceLimit\":null,\"spaces\":[]}");
    // An empty list is a success, but a selector that has nothing to select is an error.
    r = Kavel({"history", "resolve", "@0"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "No snapshots found.\n");
}

TEST_F(HistoryCommandTest, ListShowAndResolveText) {
    const std::string older = Save("first");
    const std::string newer = Save();
    auto r = Kavel({"history"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Matches one whole row: label, id, file count, bytes and time. The runs of spaces before the
    // numbers are left open here, so the column position is checked separately below.
    const std::regex line(
        R"(@(\d)   (\S+)  logical  +(\d+) files  +(\d+) B  (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC)");
    std::vector<std::string> lines;
    // Collects the text before each newline; a last line without one would be dropped and show up
    // as a wrong count.
    for (std::size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(r.out.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 2u) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
    EXPECT_EQ(m[1], "0");
    EXPECT_EQ(m[2], newer);
    // The creation time comes from the id's head.
    EXPECT_EQ(m[5].str(), newer.substr(0, 4) + "-" + newer.substr(4, 2) + "-" + newer.substr(6, 2) + " " +
                              newer.substr(9, 2) + ":" + newer.substr(11, 2) + ":" + newer.substr(13, 2));
    ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
    EXPECT_EQ(m[2], older);
    EXPECT_EQ(lines[0].substr(0, 5), "@0   ");
    // Five characters of label and a 56-character id put the two spaces before the mode at offset
    // 61. An id of another length moves this column.
    EXPECT_EQ(lines[0].find("  logical     "), 61u);

    r = Kavel({"history", "show", "@1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test. It stops after
    // the year, as the time's remaining format is covered by the list above.
    EXPECT_EQ(r.out.rfind("Space       : main\nSnapshot    : " + older + "\nCreatedUtc  : " +
                              older.substr(0, 4) + "-",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("\nMode        : logical\nVersion     : cas:1\nRoot        : " +
                         Path(".kavel/snapshots/main/" + older) + "\nManifest    : " + Manifest() +
                         "\nFiles       : 1\nBytes       : 9 B\n"),
              std::string::npos)
        << r.out;

    // Four spellings of the same snapshot. The usage text prints the selector as '@n', quotes
    // included, so that form is tried too; 30 characters are the 19 of the timestamp plus 11 more,
    // enough to tell the two ids apart.
    for (const std::string& selector : {std::string("@0"), std::string("'@0'"), newer.substr(0, 30), newer}) {
        r = Kavel({"history", "resolve", selector});
        EXPECT_EQ(r.exitCode, 0) << selector << r.err;
        EXPECT_EQ(r.out, newer + "\n") << selector;
    }
    r = Kavel({"history", "resolve", "@1", "--json"});
    EXPECT_EQ(r.out, "{\"snapshotId\":\"" + older + "\"}");
}

TEST_F(HistoryJsonTest, ShowAndListJsonEscapeLikeTheDotNetWriter) {
    const std::string id = Save();
    auto r = Kavel({"history", "show", "@0", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The id carries milliseconds while the JSON time has seven fraction digits, so four zeros are
    // added: 123 becomes 1230000. The '+' of the offset is escaped like the one in the path.
    const std::string created = id.substr(0, 4) + "-" + id.substr(4, 2) + "-" + id.substr(6, 2) + "T" +
                                id.substr(9, 2) + ":" + id.substr(11, 2) + ":" + id.substr(13, 2) + "." +
                                id.substr(15, 3) + "0000\\u002B00:00";
    // Holds the closing brace but no opening one, because show puts the space name before these
    // fields and list puts the index there.
    const std::string fields = "\"snapshotId\":\"" + id + "\",\"createdUtc\":\"" + created +
                               "\",\"mode\":\"logical\",\"version\":\"cas:1\",\"rootPath\":\"" + EscapedRoot() +
                               "/.kavel/snapshots/main/" + id + "\",\"manifestPath\":\"" + EscapedRoot() +
                               "/.kavel/store/manifests/manifest.db\",\"files\":1,\"bytes\":9}";
    EXPECT_EQ(r.out, "{\"space\":\"main\"," + fields);

    r = Kavel({"history", "list", "--json", "--space", "main"});
    EXPECT_EQ(r.out, "{\"space\":\"main\",\"items\":[{\"index\":0," + fields + "]}");
}

TEST_F(HistoryCommandTest, AllSpacesGroupsBySpaceNewestGroupFirst) {
    const std::string main1 = Save();
    ASSERT_EQ(Kavel({"space", "create", "work"}).exitCode, 0);
    ASSERT_EQ(Kavel({"space", "use", "work"}).exitCode, 0);
    const std::string work1 = Save();
    const std::string work2 = Save();
    // A space without snapshots. The pattern for the JSON below has no room for it, so it must not
    // get an empty group.
    ASSERT_EQ(Kavel({"space", "create", "idle"}).exitCode, 0);

    auto r = Kavel({"history", "--all-spaces", "--limit", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // work comes first because its newest snapshot is later than main's; sorting by name would put
    // main first.
    EXPECT_EQ(r.out.substr(0, 12), "[work]\n@0   ");
    EXPECT_NE(r.out.find(work2), std::string::npos);
    EXPECT_EQ(r.out.find(work1), std::string::npos);
    EXPECT_NE(r.out.find("\n\n[main]\n@0   " + main1), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(" UTC\n\n"));

    r = Kavel({"history", "--all-spaces", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The raw strings need the delimiter "re" because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain one. Both work rows appear here since no limit
    // is given, and perSpaceLimit is null for the same reason.
    const std::regex shape(R"re(\{"mode":"grouped-by-space","perSpaceLimit":null,"spaces":\[)re"
                           R"re(\{"space":"work","items":\[\{"index":0,"snapshotId":"([^"]+)".*?\},)re"
                           R"re(\{"index":1,"snapshotId":"([^"]+)".*?\}\]\},)re"
                           R"re(\{"space":"main","items":\[\{"index":0,"snapshotId":"([^"]+)".*\}\]\}\]\})re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
    EXPECT_EQ(m[1], work2);
    EXPECT_EQ(m[2], work1);
    EXPECT_EQ(m[3], main1);

    // --space picks another space than the current one.
    r = Kavel({"history", "resolve", "@0", "-s", "main"});
    // "@0" counts inside the chosen space, so it gives main1 although work2 is newer overall.
    EXPECT_EQ(r.out, main1 + "\n");
}

TEST_F(HistoryCommandTest, SnapshotsWithoutFolderOrCompleteRowAreLeftOut) {
    const std::string a = Save();
    const std::string b = Save();
    const std::string c = Save();
    RemoveTree(Path(".kavel/snapshots/main/" + b));
    auto r = Kavel({"history"});
    EXPECT_EQ(r.out.find("@0   " + c), 0u) << r.out;
    // b is left out, and a keeps the label that names it everywhere else.
    EXPECT_NE(r.out.find("\n@2   " + a), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(b), std::string::npos) << r.out;
    // The limit cuts the rows before the folder test.
    r = Kavel({"history", "--limit", "2"});
    // The limit takes c and b, then b drops out for its missing folder. One row remains, and a is
    // not moved up to fill the page.
    EXPECT_EQ(r.out.find("@0   " + c), 0u);
    EXPECT_EQ(r.out.find(a), std::string::npos);
    // resolve works from the rows alone, so it still names b without its folder.
    r = Kavel({"history", "resolve", "@1"});
    EXPECT_EQ(r.out, b + "\n");

    // A row whose status is 0 leaves the numbering itself, unlike one without a folder: "@0" now
    // moves on to b.
    Sql("UPDATE snapshots SET status = 0 WHERE snapshot_id = '" + c + "';");
    r = Kavel({"history", "resolve", "@0"});
    EXPECT_EQ(r.out, b + "\n");
    // show does need the folder. The selector finds b's row and then fails on the folder, while c,
    // given by id, is not found as a row; the two messages differ accordingly.
    r = Kavel({"history", "show", "@0"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "Snapshot '" + b + "' not found in space 'main'.\n");
    r = Kavel({"history", "show", c});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "Snapshot '" + c + "' was not found.\n");

    RemoveTree(Manifest());
    r = Kavel({"history"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "manifest.db is missing: " + Manifest() + "\n");
}

// "@N" names one snapshot in every command: history labels its rows with that number (a row
// whose folder is gone leaves a gap), and history resolve, restore and note agree for every N.
TEST_F(HistoryCommandTest, AtNNamesTheSameSnapshotInEveryCommand) {
    std::vector<std::string> ids;
    // Inserting at the front keeps the newest first: after the loop the notes read 2, 1, 0.
    for (int i = 0; i < 3; ++i) ids.insert(ids.begin(), Save("note " + std::to_string(i)));
    RemoveTree(Path(".kavel/snapshots/main/" + ids[1]));
    // This save comes after the removal and shifts every label by one, so the snapshot without a
    // folder is now ids[2], or "@2".
    ids.insert(ids.begin(), Save("note 3"));  // newest first: ids[N] is @N

    auto r = Kavel({"history"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 5 + ids[0].size()), "@0   " + ids[0]);
    EXPECT_NE(r.out.find("\n@1   " + ids[1]), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(ids[2]), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n@3   " + ids[3]), std::string::npos) << r.out;
    r = Kavel({"history", "--json"});
    EXPECT_NE(r.out.find("{\"index\":3,\"snapshotId\":\"" + ids[3]), std::string::npos) << r.out;

    // Runs one step past the end on purpose: with four snapshots, "@4" must be refused and "@3"
    // named as the maximum.
    for (std::size_t n = 0; n <= ids.size(); ++n) {
        const std::string at = "@" + std::to_string(n);
        SCOPED_TRACE(at);
        const RunResult resolved = Kavel({"history", "resolve", at});
        // The restore really runs in each round, so the later rounds also show that restoring does
        // not shift the numbering.
        const RunResult restored = Kavel({"restore", at});
        const RunResult note = Kavel({"note", at, "show"});
        if (n < ids.size()) {
            EXPECT_EQ(resolved.exitCode, 0) << resolved.err;
            EXPECT_EQ(resolved.out, ids[n] + "\n");
            EXPECT_EQ(restored.exitCode, 0) << restored.err;
            EXPECT_NE(restored.out.find("Snapshot    : " + ids[n] + "\n"), std::string::npos) << restored.out;
            // For the snapshot without a folder resolve and restore must still succeed; just its
            // note is left unchecked. Elsewhere the note number runs against the label: "@1" holds
            // "note 2".
            if (n != 2) {
                EXPECT_EQ(note.exitCode, 0) << note.err;
                EXPECT_NE(note.out.find("note " + std::to_string(3 - n)), std::string::npos) << note.out;
            }
        } else {
            EXPECT_EQ(resolved.exitCode, 4);
            EXPECT_EQ(restored.exitCode, 4) << restored.err;
            EXPECT_NE(note.exitCode, 0);
            EXPECT_NE(resolved.err.find("Max is '@3'"), std::string::npos) << resolved.err;
            EXPECT_NE(restored.err.find("Max is '@3'"), std::string::npos) << restored.err;
        }
    }
}

TEST_F(HistoryCommandTest, OptionAndSelectorErrors) {
    // One snapshot makes "@0" the highest valid selector, which the out-of-range message below
    // relies on.
    Save();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"history", "--limit", "0"}, 1, "--limit must be a positive integer.\n"},
        {{"history", "list", "--limit", "-3"}, 1, "--limit must be a positive integer.\n"},
        {{"history", "--limit", "x"}, 1, "--limit must be a positive integer.\n"},
        {{"history", "--limit"}, 1, "Missing value for --limit.\n"},
        {{"history", "--space"}, 1, "Missing value for --space.\n"},
        {{"history", "--space", "-x"}, 1, "unknown option: -x\nInvalid --space value.\n"},
        {{"history", "--space", "Bad"}, 1, "Invalid space name 'Bad'. Expected: [a-z][a-z0-9_-]{0,63}\n"},
        {{"history", "--space", ".."}, 1, "Invalid space name '..'. Expected: [a-z][a-z0-9_-]{0,63}\n"},
        {{"history", "--bogus"}, 1, "unknown option: --bogus\nUnknown option.\n"},
        {{"history", "list", "extra"}, 1, "too many arguments: extra\n"},
        {{"history", "show", "--json", "@0"}, 2, "unknown option: --json\n"},
        {{"history", "show", "@0", "extra"}, 1, "too many arguments: extra\n"},
        {{"history", "show", "@0", "--all-spaces"}, 1, "unknown option: --all-spaces\nUnknown option.\n"},
        {{"history", "resolve", "@0", "--limit", "2"}, 1, "unknown option: --limit\nUnknown option.\n"},
        {{"history", "show", "@5"}, 4, "Snapshot selector '@5' is out of range. Max is '@0'.\n"},
        {{"history", "show", "@x"}, 1, "Snapshot selector '@x' is invalid. Use '@N' (e.g. @0, @1).\n"},
        {{"history", "show", "zzz"}, 4, "Snapshot 'zzz' was not found.\n"},
        {{"history", "show", "@0", "--space", "work"}, 4, "No snapshots found.\n"},
        {{"history", "show"}, 2, "snapshot selector is required.\n"},
        {{"history", "LIST"}, 2, "unknown subcommand: LIST\n"},
    };
    // The whole error text is compared, so an extra or missing line fails too. The label names the
    // arguments of the failing case.
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        auto r = Kavel(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, c.err);
    }
    auto r = Kavel({"history", "resolve"});
    EXPECT_EQ(r.out, "Use:\nkavel history resolve <'@n'|prefix|snapshotId> [--space <name>] [--json]\n");
}

// A page is the space's newest rows in the "@N" numbering, read from the table itself: a snapshot
// whose id sorts below the others (a clock set back) is still "@0", listed on the first page and
// resolved so, and no damaged index changes a label or a row of the page.
TEST_F(HistoryCommandTest, APageIsTheNewestRowsOfTheNumberingOfAtN) {
    const std::string a = Save();
    const std::string b = Save();
    const std::string c = Save();
    // Swaps the 19-character timestamp for one in 2020 and keeps the rest of the id. The row keeps
    // its place as the newest while its id sorts last.
    const std::string early = "20200101T000000000Z" + c.substr(19);
    Sql("UPDATE snapshots SET snapshot_id = '" + early + "', snapshot_root_rel = '.kavel/snapshots/main/" + early +
        "' WHERE snapshot_id = '" + c + "';");
    // The folder has to follow the new id, or the row would be left out of the list for lacking
    // one.
    RunShell("mv " + Quote(Path(".kavel/snapshots/main/" + c)) + " " + Quote(Path(".kavel/snapshots/main/" + early)));
    // Folds the write-ahead log into the database file and empties it, so the copy made next has
    // the changed rows in manifest.db itself.
    Sql("PRAGMA wal_checkpoint(TRUNCATE);");
    // Lies outside .kavel, which each round deletes before copying this one back, so that one
    // round's damage does not reach the next.
    const std::string pristine = m_temp / "pristine-history";
    RunShell("rm -rf " + Quote(pristine) + " && cp -a " + Quote(Path(".kavel")) + " " + Quote(pristine));
    struct Damage {
        const char* name;
        const char* index;
        std::string sql;
    };
    // The swap takes three updates through the spare id 'moving', because an automatic index
    // belongs to a unique key and two rows may not share an id even briefly.
    const Damage damages[] = {
        {"sound", nullptr, ""},
        {"the key index swaps b and the early one", "sqlite_autoindex_snapshots_1",
         "UPDATE snapshots SET snapshot_id = 'moving' WHERE snapshot_id = '" + b + "'; UPDATE snapshots SET "
         "snapshot_id = '" + b + "' WHERE snapshot_id = '" + early + "'; UPDATE snapshots SET snapshot_id = '" + early +
         "' WHERE snapshot_id = 'moving';"},
        {"the status index hides the early one", "ix_snapshots_space_status_seq",
         "UPDATE snapshots SET status = 0 WHERE snapshot_id = '" + early + "';"},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        RunShell("rm -rf " + Quote(Path(".kavel")) + " && cp -a " + Quote(pristine) + " " + Quote(Path(".kavel")));
        if (damage.index) {
            DamageIndex(Manifest(), damage.index, damage.sql);
            // Proves that the damage took hold; over a sound index the round would show nothing.
            EXPECT_NE(Sql("PRAGMA integrity_check(snapshots);"), "ok");
        }
        // The numbering is early, b, a. A page of two chosen by id would hold b and a instead.
        auto r = Kavel({"history", "--limit", "2"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Sorted by id for display, labelled by the numbering.
        EXPECT_EQ(r.out.find("@1   " + b), 0u) << r.out;
        EXPECT_NE(r.out.find("\n@0   " + early), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(a), std::string::npos) << r.out;
        // With one row the two orders part completely: the page must hold the early snapshot, not
        // b, which has the highest id of the three.
        r = Kavel({"history", "--json", "--limit", "1"});
        EXPECT_NE(r.out.find("\"items\":[{\"index\":0,\"snapshotId\":\"" + early + "\""), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(b), std::string::npos) << r.out;
        r = Kavel({"history", "resolve", "@0"});
        EXPECT_EQ(r.out, early + "\n");
        r = Kavel({"history", "resolve", "@2"});
        EXPECT_EQ(r.out, a + "\n");
        r = Kavel({"history", "resolve", "@3"});
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_EQ(r.err, "Snapshot selector '@3' is out of range. Max is '@2'.\n");
    }
}

} // namespace
} // namespace kavel::test
