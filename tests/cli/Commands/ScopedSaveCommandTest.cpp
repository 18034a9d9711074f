// End-to-end tests of scoped saves (save --dir/--file/--base) on temporary workspaces: the new
// snapshot equals what a full save of the same tree records, refusals leave nothing behind, and a
// failing scoped save removes the chunks it created.
#include <gtest/gtest.h>

#include <regex>

#include "tests/cli/Commands/ScopedSaveWorkspace.h"

namespace kavel::test {
namespace {

class ScopedSaveCommandTest : public ScopedSaveWorkspace {
protected:
    void SetUp() override {
        ScopedSaveWorkspace::SetUp();
        WriteFile(m_ws / "a.txt", "abc");
        WriteFile(m_ws / "d/x", "x1");
        WriteFile(m_ws / "d/sub/y", "y1");
        Shell("mkdir e");
        auto first = Save();
        ASSERT_EQ(first.exitCode, 0) << first.err;
        m_baseId = Sql("SELECT snapshot_id FROM snapshots WHERE seq=1;");
    }

    std::string m_baseId;
};

TEST_F(ScopedSaveCommandTest, ScopedFolderMatchesAFullSaveOfTheSameTree) {
    Shell("cp -p a.txt ../a.copy." + std::to_string(::getpid()));
    const auto baseA = Listing().at("a.txt");
    WriteFile(m_ws / "d/x", "x2 changed");
    WriteFile(m_ws / "d/new", "n");
    WriteFile(m_ws / "a.txt", "not saved by the scoped run");

    auto scoped = Save({"--dir", "d"});
    ASSERT_EQ(scoped.exitCode, 0) << scoped.err;
    EXPECT_NE(scoped.out.find("Base        : " + m_baseId + " (seq=1)\nScopeDirs   : 1 (missing->delete 0)\n"
                              "ScopeFiles  : 0 (missing->delete 0)\nDeletes     : 0\n"),
              std::string::npos)
        << scoped.out;
    EXPECT_NE(scoped.out.find("Mode        : scoped (CAS, incremental)\n"), std::string::npos) << scoped.out;
    EXPECT_NE(scoped.err.find("Saving (scoped)."), std::string::npos) << scoped.err;
    auto listing = Listing();
    EXPECT_EQ(listing.at("a.txt"), baseA);
    EXPECT_EQ(listing.count("d/new"), 1u);
    const auto scopedSummary = Summary();

    // Put the base's a.txt back (same bytes and time): a full save records the very same tree.
    Shell("cp -p ../a.copy." + std::to_string(::getpid()) + " a.txt && rm ../a.copy." + std::to_string(::getpid()));
    auto full = Save();
    ASSERT_EQ(full.exitCode, 0) << full.err;
    EXPECT_EQ(Summary(), scopedSummary);
}

TEST_F(ScopedSaveCommandTest, ScopedFilesAddNewFoldersAndLinksWithFullSaveCounts) {
    WriteFile(m_ws / "n/deeper/new.txt", "new file");
    Shell("ln -s d lnk && ln -s missing-target dangling");
    auto scoped = Save({"--file", "n/deeper/new.txt", "--file", "lnk", "--file", "./dangling"});
    ASSERT_EQ(scoped.exitCode, 0) << scoped.err;
    EXPECT_NE(scoped.out.find("ScopeFiles  : 3 (missing->delete 0)\n"), std::string::npos) << scoped.out;
    auto listing = Listing();
    EXPECT_EQ(listing.at("lnk"), "L directory d");
    EXPECT_EQ(listing.at("dangling"), "L unknown missing-target");
    EXPECT_EQ(listing.at("n"), "D");
    const auto scopedSummary = Summary();

    auto full = Save();
    ASSERT_EQ(full.exitCode, 0) << full.err;
    EXPECT_EQ(Summary(), scopedSummary);
}

TEST_F(ScopedSaveCommandTest, MissingScopesAreDeletedFromTheNewSnapshot) {
    Shell("rm a.txt && rm -r d/sub");
    auto scoped = Save({"--file", "a.txt", "--dir", "d/sub"});
    ASSERT_EQ(scoped.exitCode, 0) << scoped.err;
    EXPECT_NE(scoped.out.find("ScopeDirs   : 0 (missing->delete 1)\nScopeFiles  : 0 (missing->delete 1)\n"
                              "Deletes     : 2\n"),
              std::string::npos)
        << scoped.out;
    auto listing = Listing();
    EXPECT_EQ(listing.count("a.txt"), 0u);
    EXPECT_EQ(listing.count("d/sub"), 0u);
    EXPECT_EQ(listing.count("d/x"), 1u);
    const auto scopedSummary = Summary();
    ASSERT_EQ(Save().exitCode, 0);
    EXPECT_EQ(Summary(), scopedSummary);
}

// A deletion inside another path the save touches (a folder that became a file, a folder deleted
// whole) goes with that path: the counts take it out once, as verify counts them.
TEST_F(ScopedSaveCommandTest, ADeletionInsideAnotherTouchedPathIsCountedOnce) {
    const struct {
        const char* change;
        std::vector<std::string> args;
    } cases[] = {
        {"rm -r d && echo now-a-file > d", {"--file", "d", "--dir", "d/sub"}},
        {"rm -r d", {"--file", "d", "--dir", "d/sub", "--file", "d/x"}},
    };
    // Each case starts from the workspace as it is now.
    const std::string pristine = Quote(m_ws.Path() + ".pristine");
    Shell("cp -a . " + pristine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        Shell("find . -mindepth 1 -maxdepth 1 -exec rm -rf {} + && cp -a " + pristine + "/. .");
        Shell(c.change);
        auto scoped = Save(c.args);
        ASSERT_EQ(scoped.exitCode, 0) << scoped.err;
        auto verify = Kavel({"verify", "@0"});
        EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
        const auto scopedSummary = Summary();
        ASSERT_EQ(Save().exitCode, 0);
        EXPECT_EQ(Summary(), scopedSummary);
    }
    Shell("rm -rf " + pristine);
}

// A scoped path that neither the working folder nor the base holds has nothing to save or delete:
// the save names every such path, one a line, exits 1 and leaves no snapshot, folder, row or chunk;
// paths that exist in the same run change nothing either.
TEST_F(ScopedSaveCommandTest, PathsThatNeitherSideHoldsEndTheSaveWithNothingLeftBehind) {
    WriteFile(m_ws / "d/big", RandomBytes(200000, 5));  // would create a chunk if it were saved
    const auto line = [](const std::string& path) {
        return "'" + path + "' is neither in the working folder nor in the base snapshot.\n";
    };
    const struct {
        std::vector<std::string> args;
        std::string lines;
    } cases[] = {
        {{"--dir", "nosuch/sub"}, line("nosuch/sub")},
        {{"--dir", "nosuch"}, line("nosuch")},
        {{"--file", "nosuch.txt"}, line("nosuch.txt")},
        {{"--file", "d/nosuch.txt"}, line("d/nosuch.txt")},
        {{"--file", "a.txt/x"}, line("a.txt/x")},  // under a file of both sides
        {{"--dir", "d", "--file", "nosuch.txt", "--dir", "e/nosuch/sub", "--file", "a.txt"},
         line("e/nosuch/sub") + line("nosuch.txt")},
    };
    const auto rows = SnapshotCount();
    const auto folders = SnapshotFolders();
    const auto chunks = ChunkFileCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        auto r = Save(c.args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("Error:\n" + c.lines), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Snapshot    :"), std::string::npos) << r.out;
        EXPECT_EQ(SnapshotCount(), rows);
        EXPECT_EQ(SnapshotFolders(), folders);
        EXPECT_EQ(ChunkFileCount(), chunks);
    }
    EXPECT_EQ(Kavel({"verify", "@0"}).exitCode, 0);
}

TEST_F(ScopedSaveCommandTest, BaseSelectorPicksAnOlderSnapshot) {
    WriteFile(m_ws / "a.txt", "second");
    ASSERT_EQ(Save().exitCode, 0);
    WriteFile(m_ws / "e/z", "z");
    // On top of the first snapshot: a.txt keeps its first content.
    auto scoped = Save({"--dir", "e", "--base", " @1 "});
    ASSERT_EQ(scoped.exitCode, 0) << scoped.err;
    EXPECT_NE(scoped.out.find("Base        : " + m_baseId + " (seq=1)\n"), std::string::npos) << scoped.out;
    auto listing = Listing();
    EXPECT_EQ(listing.at("a.txt").substr(listing.at("a.txt").size() - 2), " 3");
    EXPECT_EQ(listing.count("e/z"), 1u);
}

// The base is read before the save draws an id or makes anything: an ambiguous prefix names the
// two newest snapshots that exist, never an id the failing save drew for itself.
TEST_F(ScopedSaveCommandTest, AnAmbiguousBaseNamesOnlySnapshotsThatExist) {
    ASSERT_EQ(Save().exitCode, 0);
    const std::string newest = Sql("SELECT snapshot_id FROM snapshots WHERE seq=2;");
    std::size_t common = 0;
    while (common < newest.size() && newest[common] == m_baseId[common]) ++common;
    ASSERT_GE(common, 4u);  // both begin with the year
    const std::string prefix = newest.substr(0, common);
    const auto rows = SnapshotCount();
    const auto folders = SnapshotFolders();
    for (int run = 0; run < 2; ++run) {
        auto r = Save({"--file", "a.txt", "--base", prefix});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("\nError:\nSnapshot prefix '" + prefix + "' is ambiguous in space 'main'. Examples: '" +
                             newest + "', '" + m_baseId + "'.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(SnapshotCount(), rows);
        EXPECT_EQ(SnapshotFolders(), folders);
    }
}

TEST_F(ScopedSaveCommandTest, RefusalsLeaveNoSnapshotFolderRowOrChunk) {
    // sub holds another workspace (its store); a link whose target is not UTF-8.
    Shell("mkfifo fifo && ln -s d lnk && mkdir -p sub/.kavel/x sub/.kavel/store/manifests && touch sub/.kavel/store/manifests/manifest.db"
          " && ln -s $'t\\xff' badlink && mkdir names && touch names/$'bad\\xff\\xfeutf8'");
    WriteFile(m_ws / "d/big", RandomBytes(200000, 7));  // would create a chunk if it were saved
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--file", "d"}, 1, "Scoped file path points to a directory. Use --dir instead: 'd'"},
        {{"--dir", "a.txt"}, 1, "Scoped directory path points to a file. Use --file instead: 'a.txt'"},
        {{"--dir", "lnk"}, 1, "Scoped directory path points to a symbolic link. Use --file instead: 'lnk'"},
        {{"--dir", "fifo"}, 1, "Scoped directory path points to an unsupported special file: 'fifo'"},
        // lnk leads to d, inside the workspace: nothing escapes, but the save follows no link.
        {{"--dir", "lnk/sub"}, 1,
         "Scoped path goes through the symbolic link 'lnk', which a save does not follow: 'lnk/sub'"},
        {{"--file", "lnk/x"}, 1, "Scoped path goes through the symbolic link 'lnk', which a save does not follow: 'lnk/x'"},
        {{"--dir", "."}, 1, "Path must not be empty: '.'"},
        {{"--dir", "../x"}, 1, "Parent traversal is not allowed: '../x'"},
        {{"--dir", "sub/.kavel/x"}, 5, "Scoped path is under .kavel and is not allowed: 'sub/.kavel/x'"},
        {{"--dir", "sub/.kavel"}, 5, "Scoped path is under .kavel and is not allowed: 'sub/.kavel'"},
        {{"--file", "sub/.kavel/store/manifests/manifest.db"}, 5,
         "Scoped path is under .kavel and is not allowed: 'sub/.kavel/store/manifests/manifest.db'"},
        {{"--dir", ".kavel/store"}, 5, "Scoped path is under .kavel and is not allowed: '.kavel/store'"},
        // Stored, such a name would come back as another (two of them as one). The message holding
        // it is quoted as a whole, its bytes that are not UTF-8 in octal.
        {{"--file", "names/bad\xff\xfeutf8"}, 1,
         "Scoped path is not valid UTF-8, so it cannot be saved: 'names/bad\\377\\376utf8'"},
        {{"--file", "a\xff", "--file", "a\xfe"}, 1, "Scoped path is not valid UTF-8, so it cannot be saved: 'a\\377'"},
        {{"--dir", "d\xff/x"}, 1, "Scoped path is not valid UTF-8, so it cannot be saved: 'd\\377/x'"},
        {{"--file", "badlink"}, 1,
         "Scoped file is a symbolic link whose target is not valid UTF-8, so it cannot be saved: 'badlink'"},
        {{"--dir", "d", "--base", "@-1"}, 1, "Invalid base selector '@-1'. Expected @N where N >= 0."},
        {{"--dir", "d", "--base", "@"}, 4, "Snapshot '@' not found in space 'main'."},
        {{"--dir", "d", "--base", "@3"}, 4, "out of range"},
    };
    const auto rows = SnapshotCount();
    const auto folders = SnapshotFolders();
    const auto chunks = ChunkFileCount();
    for (const auto& c : cases) {
        auto r = Save(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(SnapshotCount(), rows) << c.message;
        EXPECT_EQ(SnapshotFolders(), folders) << c.message;
        EXPECT_EQ(ChunkFileCount(), chunks) << c.message;
    }
}

// Inside a chosen folder, names and link targets that are not UTF-8 are skipped and counted as the
// full save does, and the snapshot is the one a full save records.
TEST_F(ScopedSaveCommandTest, ScopedFolderSkipsNamesThatAreNotUtf8LikeTheFullSave) {
    Shell("touch d/$'a\\xff' d/$'a\\xfe' && ln -s $'t\\xff' d/badlink");
    const std::string skipped =
        "Skipped\n  Skipped (detected only):\n    invalid_utf8_link_target: 1\n    invalid_utf8_name: 2\n";
    auto scoped = Save({"--dir", "d"});
    ASSERT_EQ(scoped.exitCode, 0) << scoped.err;
    EXPECT_NE(scoped.out.find(skipped), std::string::npos) << scoped.out;
    auto listing = Listing();
    EXPECT_EQ(listing.count("d/a\uFFFD"), 0u);
    EXPECT_EQ(listing.count("d/badlink"), 0u);
    EXPECT_EQ(listing.count("d/x"), 1u);
    const auto scopedSummary = Summary();

    auto full = Save();
    ASSERT_EQ(full.exitCode, 0) << full.err;
    EXPECT_NE(full.out.find(skipped), std::string::npos) << full.out;
    EXPECT_EQ(Summary(), scopedSummary);
}

// Only the workspace's own .kavel is reserved: a user's file or folder named .kavel further down is
// saved by a scoped save as by the full save, while another workspace's metadata is left out by both.
TEST_F(ScopedSaveCommandTest, OnlyTheRootsKavelIsReservedAndAnotherWorkspacesIsLeftOut) {
    WriteFile(m_ws / "d/.kavel", "a user's file");
    WriteFile(m_ws / "e/.kavel/notes.txt", "a user's folder");
    WriteFile(m_ws / "f/.kavel", "a user's file, in a chosen folder");
    WriteFile(m_ws / "inner/work.txt", "w");
    WriteFile(m_ws / "inner/.kavel/store/manifests/manifest.db", "another workspace");
    auto scoped = Save({"--file", "d/.kavel", "--dir", "e", "--dir", "f", "--dir", "inner"});
    ASSERT_EQ(scoped.exitCode, 0) << scoped.err;
    auto listing = Listing();
    EXPECT_EQ(listing.at("d/.kavel").substr(0, 2), "F ");
    EXPECT_EQ(listing.at("e/.kavel"), "D");
    EXPECT_EQ(listing.count("e/.kavel/notes.txt"), 1u);
    EXPECT_EQ(listing.at("f/.kavel").substr(0, 2), "F ");
    EXPECT_EQ(listing.count("inner/work.txt"), 1u);
    EXPECT_EQ(listing.count("inner/.kavel"), 0u);
    const auto scopedSummary = Summary();

    auto full = Save();
    ASSERT_EQ(full.exitCode, 0) << full.err;
    EXPECT_EQ(Summary(), scopedSummary);
}

TEST_F(ScopedSaveCommandTest, BaseFromAnotherPlatformOrAnOlderDatabaseIsRefused) {
    struct Case {
        std::string sql;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"UPDATE snapshots SET is_windows=1;", "Base snapshot OS mismatch. base.is_windows=1 current.is_windows=0"},
        {"UPDATE snapshots SET is_windows=0, case_sensitive=0;",
         "Base snapshot case_sensitive mismatch with current runtime."},
        // A database without the flag columns cannot tell which platform wrote the base.
        {"UPDATE snapshots SET case_sensitive=1; ALTER TABLE snapshots DROP COLUMN is_windows;",
         "Base snapshot OS mismatch. base.is_windows=0 current.is_windows=0"},
    };
    for (const auto& c : cases) {
        Sql(c.sql);
        auto r = Save({"--dir", "d"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("Error:\n" + c.message + "\n"), std::string::npos) << r.err;
    }
}

TEST_F(ScopedSaveCommandTest, FailureAfterTheScansRemovesTheChunksTheyCreated) {
    // The folder scan and the file scan both store new chunks; the overlay then fails on the
    // base's root tree, whose payload is damaged.
    WriteFile(m_ws / "d/big", RandomBytes(300000, 11));
    WriteFile(m_ws / "n/new.bin", RandomBytes(100000, 12));
    const auto chunks = ChunkFileCount();
    const auto rows = SnapshotCount();
    const std::string root = Sql("SELECT root_tree_hash FROM snapshots WHERE seq=1;");
    const std::string payload = Sql("SELECT hex(payload) FROM trees WHERE tree_hash='" + root + "';");
    Sql("UPDATE trees SET payload=x'00' WHERE tree_hash='" + root + "';");

    auto r = Save({"--dir", "d", "--file", "n/new.bin"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Tree payload does not match tree_hash='" + root + "'."), std::string::npos) << r.err;
    EXPECT_EQ(ChunkFileCount(), chunks);
    EXPECT_EQ(SnapshotCount(), rows);

    // With the base intact the same save succeeds and keeps both chunks.
    Sql("UPDATE trees SET payload=x'" + payload + "' WHERE tree_hash='" + root + "';");
    auto ok = Save({"--dir", "d", "--file", "n/new.bin"});
    ASSERT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(ChunkFileCount(), chunks + 2);
}

TEST_F(ScopedSaveCommandTest, StdinCancelWhileScanningLeavesNoTraces) {
    // The cancel line comes once the scan is inside big.bin: sixteen gibibytes of zeros (no disk)
    // keep it there for many seconds. rand.bin gives the run chunks of its own to remove.
    Shell("truncate -s 16G d/big.bin && head -c 30000000 /dev/urandom > d/rand.bin");
    const auto chunks = ChunkFileCount();
    const auto rows = SnapshotCount();
    const auto folders = SnapshotFolders();
    RunOptions options = Opts();
    const std::regex insideBig(R"((^|\n)Saving \(scoped\)\. scanning\.[^\n]*  d/big\.bin\n)");
    options.cancelLineWhen = [&](const std::string& err, int) { return std::regex_search(err, insideBig); };
    auto r = RunKavel({"save", "--dir", "d"}, options);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("Canceled.\n"), std::string::npos) << r.err;
    EXPECT_EQ(ChunkFileCount(), chunks);
    EXPECT_EQ(SnapshotCount(), rows);
    EXPECT_EQ(SnapshotFolders(), folders);
}

TEST(ScopedSaveWithoutBase, FailsWhenTheSpaceHasNoSnapshot) {
    TempDir ws;
    RunOptions options;
    options.cwd = ws.Path();
    ASSERT_EQ(RunKavel({"init"}, options).exitCode, 0);
    WriteFile(ws / "d/x", "x");
    const std::string before = RunShell("find .kavel | sort", ws.Path()).out;
    // An id prefix as base finds nothing either (not the id this save would draw for itself), and
    // the save has made nothing.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"save", "--dir", "d"},
                                                 {"save", "--dir", "d", "--base", "2"}}) {
        auto r = RunKavel(args, options);
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_NE(r.err.find("No snapshots found for space 'main'."), std::string::npos) << r.err;
        EXPECT_EQ(RunShell("find .kavel | sort", ws.Path()).out, before);
    }
}

} // namespace
} // namespace kavel::test
