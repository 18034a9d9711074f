// End-to-end tests of 'kavel fuse': the merged snapshot, fusing a snapshot with itself, a fuse
// that fails half way, and the argument and space errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "tests/cli/Commands/ScopedSaveWorkspace.h"

namespace kavel::test {
namespace {

// Saves two small snapshots before each test, then runs fuse as a separate process and judges it
// by exit code, printed text, manifest rows and files on disk. After the set-up S1 is @1 and S2 is
// @0, so "fuse @1 @0" puts the older snapshot on the left; a successful fuse then becomes the new
// @0. Tests of failing, cancelled or cleaning-up runs read their baselines before the fuse and
// compare them afterwards, so those reads must stay ahead of the run.
class FuseCommandTest : public ScopedSaveWorkspace {
protected:
    void SetUp() override {
        ScopedSaveWorkspace::SetUp();
        // S1 = {a.txt = abc, d/x}; S2 = {a.txt = xyz, d/y, e/}.
        WriteFile(m_ws / "a.txt", "abc");
        WriteFile(m_ws / "d/x", "xx");
        ASSERT_EQ(Save().exitCode, 0);
        // Must be read before the second save: Listing() takes no selector, and here S1 is still
        // the only snapshot.
        m_s1Listing = Listing();
        // Removing d/x leaves folder d on both sides with no file in common, so a merged d must
        // take x from the left and y from the right.
        Shell("rm d/x && mkdir e");
        WriteFile(m_ws / "a.txt", "xyz");
        WriteFile(m_ws / "d/y", "yyyy");
        ASSERT_EQ(Save().exitCode, 0);
        m_s1 = Sql("SELECT snapshot_id FROM snapshots WHERE seq=1;");
        m_s2 = Sql("SELECT snapshot_id FROM snapshots WHERE seq=2;");
    }
    // The pattern is matched against the whole path, so files at any depth below a trees folder
    // count; -type f leaves the folders themselves out.
    int TreeFileCount() const { return std::stoi(Shell("find .kavel/store -path '*trees*' -type f | wc -l")); }

    std::map<std::string, std::string> m_s1Listing;
    std::string m_s1;
    std::string m_s2;
};

TEST_F(FuseCommandTest, LeftWinsAndFoldersOnBothSidesMerge) {
    auto r = Kavel({"fuse", "@1", "@0", "-m", "fused"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto id = Sql("SELECT snapshot_id FROM snapshots WHERE seq=3;");
    const std::string folder = m_ws / (".kavel/snapshots/main/" + id);
    // The whole output is compared, so an added line or changed spacing fails here, including the
    // two spaces after @1 and the single one after @0.
    EXPECT_EQ(r.out, "Mode        : fuse\nType        : cas(manifestdb)\nSpace       : main\nSnapshot    : " + id +
                         "\nLeft        : @1  (space main) -> " + m_s1 + "\nRight       : @0 (space main) -> " + m_s2 +
                         "\nRule        : left wins\nManifestDB  : " + Manifest() + "\nNote        : " + folder +
                         "/note.md\n");
    // The note starts with a UTF-8 byte order mark. The literal is split because a hex escape
    // takes in every hex digit that follows, and the f of "fused" is one.
    EXPECT_EQ(ReadFile(folder + "/note.md"), "\xEF\xBB\xBF" "fused");

    auto listing = Listing();
    // Both versions of a.txt are 3 bytes long, so the byte total below cannot show which side won;
    // this entry and the extracted "abc" do.
    EXPECT_EQ(listing.at("a.txt"), m_s1Listing.at("a.txt"));
    EXPECT_EQ(listing.count("d/x"), 1u);
    EXPECT_EQ(listing.count("d/y"), 1u);
    EXPECT_EQ(listing.at("e"), "D");
    // The five entries are a.txt, d, d/x, d/y and e, so folders are listed as well as files.
    EXPECT_EQ(listing.size(), 5u);
    // Files a.txt, d/x, d/y; folders d and e; 3 + 2 + 4 bytes; nothing new stored.
    EXPECT_EQ(Sql("SELECT file_count, dir_count, symlink_count, total_bytes, status, new_file_content_count, "
                  "new_file_content_hash IS NULL, snapshot_root_rel FROM snapshots WHERE seq=3;"),
              "3|2|0|9|1|0|1|.kavel/snapshots/main/" + id);

    auto out = m_ws / "out";
    auto extract = Kavel({"extract", "--output", out, "@0"});
    // Skips only the extraction part, after the manifest checks have run; any other extract
    // failure still reaches the assertion below.
    if (extract.exitCode != 0 && extract.err.find("not available") != std::string::npos) {
        GTEST_SKIP() << "extract is not available in this build";
    }
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
    EXPECT_EQ(ReadFile(out + "/a.txt"), "abc");
    EXPECT_EQ(ReadFile(out + "/d/x"), "xx");
    EXPECT_EQ(ReadFile(out + "/d/y"), "yyyy");
    EXPECT_TRUE(Exists(out + "/e"));
}

TEST_F(FuseCommandTest, FusingASnapshotWithItselfKeepsItsRootAndAddsNoTree) {
    const auto trees = Sql("SELECT count(*) FROM trees;");
    auto r = Kavel({"fuse", "@0", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The new snapshot gets its own row, seq 3, but its summary must equal that of S2, the
    // snapshot given for both sides.
    EXPECT_EQ(Summary("seq=3"), Summary("seq=2"));
    EXPECT_EQ(Sql("SELECT count(*) FROM trees;"), trees);
}

TEST_F(FuseCommandTest, FailureOnAMissingTreeLeavesNoRowFolderOrTreeFile) {
    // The right snapshot's folder d: the tree listed under d in its root, found by the reader.
    ManifestDbReader reader(Manifest());
    std::string dTree;
    const auto root = Sql("SELECT root_tree_hash FROM snapshots WHERE seq=2;");
    for (const auto& row : reader.EnumerateTreeEntries(root, true)) {
        if (row.RelativePath == "d") dTree = row.ChildTreeHash.value_or("");
    }
    // An empty hash would make the DELETE match no row, and the fuse would then succeed for the
    // wrong reason.
    ASSERT_FALSE(dTree.empty());
    // S2's root tree stays readable, and d differs between the sides, so the fuse has to open d
    // and fails there rather than at the root.
    Sql("DELETE FROM trees WHERE tree_hash='" + dTree + "';");
    const auto rows = SnapshotCount();
    const auto folders = SnapshotFolders();
    const auto treeFiles = TreeFileCount();
    // Counted after the DELETE, so the later comparison measures only what the fuse itself
    // changed.
    const auto trees = Sql("SELECT count(*) FROM trees;");

    auto r = Kavel({"fuse", "@1", "@0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "\nError: Tree not found in manifest.db. tree_hash=" + dTree + "\n");
    EXPECT_EQ(SnapshotCount(), rows);
    EXPECT_EQ(SnapshotFolders(), folders);
    EXPECT_EQ(TreeFileCount(), treeFiles);
    EXPECT_EQ(Sql("SELECT count(*) FROM trees;"), trees);
}

// A fuse killed before its merge committed leaves its snapshot's row pending, with or without the
// folder and note it creates after that row. The next fuse removes both and succeeds.
TEST_F(FuseCommandTest, NextFuseRemovesWhatAKilledFuseLeft) {
    // Taken before the two pending rows are planted, so "one more than before" proves that both
    // went and only the fused snapshot was added: 2 + 2 - 2 + 1 = 3.
    const auto rows = SnapshotCount();
    const auto folders = SnapshotFolders();
    for (const std::string id : {"20200101-000000-000_killed-with-folder", "20200101-000000-001_killed-early"}) {
        // The last value, status 0, marks the row as pending; a completed snapshot has status 1.
        Sql("INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
            "created_utc_ticks, status) VALUES('main', '" + id + "', 'cas:1', '.kavel/snapshots/main/" + id +
            "', 0, 0, 1, 0);");
    }
    // Gives only the first planted row a folder, with a note holding just the byte order mark; the
    // second row stands for a fuse killed before it made one.
    WriteFile(m_ws / ".kavel/snapshots/main/20200101-000000-000_killed-with-folder/note.md", "\xEF\xBB\xBF");

    auto r = Kavel({"fuse", "@1", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Looked up by status and order, not as seq 3, because the planted rows were given numbers
    // too.
    const auto id = Sql("SELECT snapshot_id FROM snapshots WHERE status=1 ORDER BY seq DESC LIMIT 1;");
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots WHERE status<>1;"), "0");
    EXPECT_EQ(SnapshotCount(), std::to_string(std::stoi(rows) + 1));
    EXPECT_EQ(SnapshotFolders(), folders + "\n" + id);
    auto validate = Kavel({"validate", id});
    EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
}

// SIGTERM during a long merge (20,000 folders on both sides, each holding another file) ends the
// fuse at once, as cancelled, with nothing committed. The signal comes once the new snapshot's folder
// exists: the merge follows it.
TEST_F(FuseCommandTest, SigtermDuringTheMergeEndsItAsCancelled) {
    constexpr int kFolders = 20000;
    for (int i = 0; i < kFolders; ++i) WriteFile(m_ws / ("m/" + std::to_string(i) + "/a"), "a");
    ASSERT_EQ(Save().exitCode, 0);
    for (int i = 0; i < kFolders; ++i) {
        const std::string folder = m_ws / ("m/" + std::to_string(i));
        // The older save holds m/N/a and the newer one m/N/b, so every one of the 20,000 folders
        // differs between the sides and needs merging.
        std::filesystem::rename(folder + "/a", folder + "/b");
    }
    ASSERT_EQ(Save().exitCode, 0);
    const auto rows = SnapshotCount();
    const auto trees = Sql("SELECT count(*) FROM trees;");
    const auto treeFiles = TreeFileCount();
    const auto folders = SnapshotFolders();
    const auto folderCount = [&] {
        // A directory iterator is single-pass, so each call opens a fresh one and counts the
        // entries as they are now.
        const auto entries = std::filesystem::directory_iterator(m_ws / ".kavel/snapshots/main");
        return std::distance(std::filesystem::begin(entries), std::filesystem::end(entries));
    };
    // Must be counted before the start; otherwise the new folder could already be included and the
    // condition for the signal would never hold.
    const auto before = folderCount();

    RunOptions options = Opts();
    options.terminateWhen = [&](const std::string&, int) { return folderCount() > before; };
    const auto run = RunKavel({"fuse", "@1", "@0"}, options);
    // 130 is the program's own exit code for a cancelled run; a process killed by an unhandled
    // SIGTERM would show as 128 + 15 = 143.
    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_TRUE(run.err.ends_with("Canceled.\n")) << run.err;
    // Fatal on purpose, since the next line dereferences the optional.
    ASSERT_TRUE(run.secondsAfterSignal.has_value());
    EXPECT_LT(*run.secondsAfterSignal, 2.0);
    EXPECT_EQ(SnapshotCount(), rows);
    EXPECT_EQ(Sql("SELECT count(*) FROM trees;"), trees);
    EXPECT_EQ(TreeFileCount(), treeFiles);
    // The signal was sent only once the new folder existed, so equal names here mean the cancelled
    // run removed it again.
    EXPECT_EQ(SnapshotFolders(), folders);
}

TEST_F(FuseCommandTest, ArgumentAndSpaceErrors) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        // Only the start of the error output is compared with this, because the usage text may
        // follow; the usage flag says whether it must.
        std::string message;
        bool usage;
    };
    // The rows also fix parsing and checking order. Selectors come first, so with "-o main" ahead
    // of them @0 is an unknown argument. -L and --L-SPACE are accepted in upper case, but -M is
    // not. With "-O nope -l Bad" the missing output space is reported before the invalid left
    // name. " @0" is not trimmed, so it is looked up as a snapshot id and not found, while @5 is
    // out of range because two snapshots end at @1.
    const std::vector<Case> cases = {
        {{}, 2, "Error: fuse requires two snapshot arguments.\n", true},
        {{"@0"}, 2, "Error: fuse requires two snapshot arguments.\n", true},
        {{"-o", "main", "@0", "@1"}, 2, "Error: Unknown argument '@0'.\n", true},
        {{"@0", "@1", "-M", "x"}, 2, "Error: Unknown argument '-M'.\n", true},
        {{"@0", "@1", "-o"}, 2, "Error: -o/--o-space requires a value.\n", true},
        {{"@0", "@1", "--L-SPACE"}, 2, "Error: -l/--l-space requires a value.\n", true},
        {{"@0", "@1", "-r"}, 2, "Error: -r/--r-space requires a value.\n", true},
        {{"@0", "@1", "-m"}, 2, "Error: -m/--message requires a value.\n", true},
        {{"@0", "@1", "-L", " "}, 2,
         "Error: Invalid left space name ' '.\n       Space name must match: [a-z][a-z0-9_-]{0,63}\n", false},
        {{"@0", "@1", "-O", "nope", "-l", "Bad"}, 4,
         "Error: output space 'nope' does not exist.\n       Create the space first using the space command, then "
         "run fuse again.\n",
         false},
        {{"@0", "@1", "-r", "other"}, 4, "Error: right space 'other' does not exist.\n", false},
        {{"@", "@0"}, 1, "Error: Invalid snapshot selector. Expected @<n>.\n", false},
        {{"@0", "@-1"}, 1, "Error: Invalid snapshot selector. Expected @<non-negative int>.\n", false},
        {{" @0", "@0"}, 4, "Error: Snapshot ' @0' not found in space 'main'.\n", false},
        {{"@0", "@5"}, 4, "Error: Snapshot selector '@5' is out of range for space 'main'. Max is '@1'.\n", false},
    };
    const auto rows = SnapshotCount();
    const auto folders = SnapshotFolders();
    for (const auto& c : cases) {
        std::vector<std::string> args{"fuse"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = Kavel(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.message << r.err;
        EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
        // Compares two booleans, so usage text that appears where it is not expected fails as well
        // as usage text that is absent.
        EXPECT_EQ(r.err.find("Usage:\n  kavel fuse <left> <right>") != std::string::npos, c.usage) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // Checked once after the loop: no refused call may have left a row or folder behind.
    EXPECT_EQ(SnapshotCount(), rows);
    EXPECT_EQ(SnapshotFolders(), folders);

    // A fresh folder without .kavel: even well-formed arguments end with exit code 4 there.
    TempDir notWorkspace;
    RunOptions options;
    options.cwd = notWorkspace.Path();
    EXPECT_EQ(RunKavel({"fuse", "@0", "@1"}, options).exitCode, 4);
}

} // namespace
} // namespace kavel::test
