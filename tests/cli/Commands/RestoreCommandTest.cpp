// End-to-end tests of 'kavel restore': a real save, changes to the working folder, then restores
// that must bring the snapshot back, leave extra files alone, undo everything when they fail part
// way, and never write through a link standing where a folder belongs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class RestoreCommandTest : public WorkspaceFixture {
protected:
    // Every path of the working folder but .kavel with its kind, link target and content hash.
    std::string Listing() const {
        return Shell("find . -path ./.kavel -prune -o -mindepth 1 -printf '%y %p %l\\n' | sort && "
                     "find . -path ./.kavel -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum");
    }
    std::string TmpRunFolders() const {
        return Shell("find .kavel/tmp -mindepth 1 -path '*restore*' | sort");
    }
};

TEST_F(RestoreCommandTest, BringsBackChangedAndDeletedFilesAndLeavesExtrasAlone) {
    WriteFile(m_ws / "a/b/changed.txt", "original");
    WriteFile(m_ws / "deleted.bin", RandomBytes(300000, 1));
    WriteFile(m_ws / "a\\b", "one file named with a backslash");
    WriteFile(m_ws / "zero", "");
    Shell("ln -s a/b/changed.txt link && mkdir -p empty");
    SaveOk();
    const std::string before = Listing();

    WriteFile(m_ws / "a/b/changed.txt", "edited");
    RemoveTree(m_ws / "deleted.bin");
    RemoveTree(m_ws / "empty");
    RemoveTree(m_ws / "link");
    WriteFile(m_ws / "link", "a file where the link was");
    WriteFile(m_ws / "a/extra.txt", "not in the snapshot");

    auto r = Kavel({"restore", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Mode        : restore\nType        : logical\nSpace       : main\nSnapshot    : "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Restoring (logical)...  completed 4/4  "), std::string::npos) << r.err;

    EXPECT_EQ(ReadFile(m_ws / "a/extra.txt"), "not in the snapshot");
    RemoveTree(m_ws / "a/extra.txt");
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(ReadFile(m_ws / "a\\b"), "one file named with a backslash");
    EXPECT_EQ(TmpRunFolders(), "");
}

TEST_F(RestoreCommandTest, FailurePartWayLeavesEveryFileAsItWas) {
    // Many files so the run is part way when it fails; one folder stands where the snapshot has a
    // file, and in a second run a chunk is missing.
    Shell("mkdir -p d && for i in $(seq 1 300); do echo \"v1 $i\" > d/f$i.txt; done");
    WriteFile(m_ws / "z_last.txt", "file");
    WriteFile(m_ws / "big.bin", RandomBytes(200000, 9));
    SaveOk();

    Shell("for i in $(seq 1 300); do echo \"v2 $i\" > d/f$i.txt; done");
    Shell("rm z_last.txt && mkdir z_last.txt && echo mine > z_last.txt/inside");
    WriteFile(m_ws / "new-extra.txt", "extra");
    const std::string before = Listing();

    auto folderInTheWay = Kavel({"restore", "--parallel", "2", "@0"});
    EXPECT_EQ(folderInTheWay.exitCode, 1) << folderInTheWay.err;
    EXPECT_NE(folderInTheWay.err.find("Error: Cannot restore 'z_last.txt' because a real directory exists at '" +
                                      (m_ws / "z_last.txt") + "'."),
              std::string::npos)
        << folderInTheWay.err;
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(TmpRunFolders(), "");

    // A chunk file gone: the files written before the failure are undone too. (A file that still
    // holds the snapshot's content is left as it is, so big.bin is changed to need its chunks.)
    Shell("rm -r z_last.txt && echo other > z_last.txt && echo changed > big.bin");
    const std::string before2 = Listing();
    const std::string bigChunks =
        Shell("sqlite3 .kavel/store/manifests/manifest.db \"SELECT chunk_id FROM content_chunks cc JOIN contents c "
              "USING(content_hash) WHERE c.bytes = 200000;\"");
    ASSERT_FALSE(bigChunks.empty());
    Shell("find .kavel/store/cas -name " + Quote(bigChunks.substr(0, bigChunks.find('\n')) + ".zst") + " -delete");
    auto missingChunk = Kavel({"restore", "--parallel", "2", "@0"});
    EXPECT_NE(missingChunk.exitCode, 0);
    EXPECT_NE(missingChunk.err.find("Error: "), std::string::npos) << missingChunk.err;
    EXPECT_EQ(Listing(), before2);
    EXPECT_EQ(TmpRunFolders(), "");
}

// Files whose full paths are as long as the system takes: the stash's paths and the temporary file's
// beside them are longer still, yet the restore and its rollback work, relative to open folders.
TEST_F(RestoreCommandTest, FilesAtTheLongestPathsAreRestoredAndRolledBack) {
    const std::string folder = MakeFolderOfLength(m_ws.Path(), 4093);  // "<folder>/f": 4,095 bytes
    const std::string f = folder + "/f";
    const std::string g = folder + "/g";
    WriteFile(f, "one\n");
    WriteFile(g, RandomBytes(5000, 3));
    SaveOk();

    WriteFile(f, "two\n");
    WriteFile(g, "changed");
    auto r = Kavel({"restore", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(f), "one\n");
    EXPECT_EQ(ReadFile(g), RandomBytes(5000, 3));
    EXPECT_EQ(TmpRunFolders(), "");

    // g's chunk file holds other bytes: f, written first (one worker, names in order), is put back
    // as it was.
    WriteFile(f, "two\n");
    WriteFile(g, "changed");
    const std::string before = Listing();
    const std::string chunk = Shell("find .kavel/store/cas -name " +
                                    Quote(Sql("SELECT chunk_id FROM content_chunks JOIN contents USING(content_hash) "
                                              "WHERE bytes = 5000;") + ".zst"));
    ASSERT_FALSE(chunk.empty());
    Shell("echo other | zstd -q -c > x.zst && mv x.zst " + Quote(chunk));
    r = Kavel({"restore", "--parallel", "1", "@0"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Error: Chunk file is corrupt: "), std::string::npos) << r.err;
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(TmpRunFolders(), "");
}

TEST_F(RestoreCommandTest, LinkWhereAFolderBelongsIsReplacedNeverFollowed) {
    WriteFile(m_ws / "d/x", "snapshot content");
    WriteFile(m_ws / "d/y", "other");
    SaveOk();

    TempDir outside;
    Shell("mv d " + Quote(outside / "moved") + " && ln -s " + Quote(outside / "moved") + " d");
    Shell("echo 'outside content' > " + Quote(outside / "moved/x"));
    const std::string outsideBefore =
        TrimNewline(RunShell("find . -printf '%y %p\\n' | sort && cat moved/x moved/y", outside.Path()).out);

    auto r = Kavel({"restore", "--path", "d/x", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Paths       :\n  - d/x\n"), std::string::npos) << r.out;
    EXPECT_EQ(TrimNewline(RunShell("find . -printf '%y %p\\n' | sort && cat moved/x moved/y", outside.Path()).out),
              outsideBefore);
    EXPECT_EQ(Shell("stat -c %F d"), "directory");
    EXPECT_EQ(ReadFile(m_ws / "d/x"), "snapshot content");
    EXPECT_FALSE(Exists(m_ws / "d/y"));  // not asked for
}

// A working file that the save's file-metadata cache row describes (length, last-write time, inode
// and change time) is known without reading it (as the save knows it): left in place when the row's
// content is the snapshot's, rewritten when the row names another content. Any other file is
// hashed, also one given other bytes under the cached length and last-write time. A cache that
// cannot be read only costs the reading.
TEST_F(RestoreCommandTest, UnchangedFilesAreKnownFromTheSaveCache) {
    // Times well before the saves: only such rows are trusted.
    Shell("mkdir d && for i in 1 2 3 4; do echo \"v1 $i\" > d/f$i; done && touch -d '2020-01-01 00:00' d/f*");
    SaveOk();
    Shell("echo 'v2 4' > d/f4 && touch -d '2020-01-02 00:00' d/f4");
    SaveOk();  // the cache now describes d/f4 with v2
    auto inode = [&](const std::string& path) { return Shell("stat -c %i " + path); };
    const std::string before = Shell("stat -c '%i %n' d/f2");

    // d/f1: other bytes of the same length under the cached time: hashed, rewritten.
    Shell("cp -p d/f1 keep && echo 'v9 1' > d/f1 && touch -r keep d/f1 && rm keep");
    Shell("touch -d '2001-01-01 00:00' d/f2");  // same bytes, another time: hashed, left in place
    Shell("echo 'v9 3' > d/f3");                 // other bytes, another time: rewritten
    const std::string f4 = inode("d/f4");         // cached as v2, the older snapshot has v1

    auto r = Kavel({"restore", "@1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(m_ws / "d/f1"), "v1 1\n");
    EXPECT_EQ(ReadFile(m_ws / "d/f3"), "v1 3\n");
    EXPECT_EQ(ReadFile(m_ws / "d/f4"), "v1 4\n");
    EXPECT_NE(inode("d/f4"), f4);
    EXPECT_EQ(Shell("stat -c '%i %n' d/f2"), before);

    // An unreadable cache is removed with a warning and every file is compared by its content.
    Shell("rm -f .kavel/store/filemeta.db-wal .kavel/store/filemeta.db-shm && "
          "echo 'not a database' > .kavel/store/filemeta.db");
    const std::string f2 = inode("d/f2");
    Shell("cp -p d/f1 keep && echo 'v9 1' > d/f1 && touch -r keep d/f1 && rm keep");
    auto again = Kavel({"restore", "@1"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(again.err.starts_with("Warning: The file-metadata cache was unreadable and has been removed: "))
        << again.err;
    EXPECT_EQ(ReadFile(m_ws / "d/f1"), "v1 1\n");
    EXPECT_EQ(inode("d/f2"), f2);
    EXPECT_FALSE(Exists(m_ws / ".kavel/store/filemeta.db"));
}

// New bytes under the cached length and last-write time (cp -p, touch -d) moved the file's change
// time: restore of the snapshot and restore of the one path both put the snapshot's bytes back.
TEST_F(RestoreCommandTest, NewBytesUnderTheSameLengthAndLastWriteTimeAreRestored) {
    TempDir elsewhere;
    const std::string source = elsewhere / "new";
    WriteFile(source, "new");
    Shell("touch -d '2020-01-01 00:00' " + Quote(source));
    WriteFile(m_ws / "a.txt", "old");
    Shell("touch -d '2020-01-01 00:00' a.txt");
    SaveOk();
    ASSERT_EQ(Shell("sqlite3 .kavel/store/filemeta.db 'SELECT length FROM file_meta_cache;'"), "3");
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"cp -p", "cp -p " + Quote(source) + " a.txt"},
        {"touch -d", "printf new > a.txt && touch -d '2020-01-01 00:00' a.txt"},
    };
    const std::vector<std::vector<std::string>> restores = {{"restore", "@0"}, {"restore", "--path", "a.txt", "@0"}};
    for (const auto& args : restores) {
        for (const auto& [name, change] : changes) {
            SCOPED_TRACE(args[1] + " after " + name);
            Shell("touch -d '2020-01-01 00:00' a.txt");
            const std::string before = Shell("stat -c '%s %Y' a.txt");
            Shell(change);
            ASSERT_EQ(Shell("stat -c '%s %Y' a.txt"), before);
            auto r = Kavel(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(ReadFile(m_ws / "a.txt"), "old");
        }
    }
}

// Files the cache knows to be in place are left without their chunk lists being read: with the
// chunk lists of every other content gone from the manifest, the one changed file is still put
// back and the progress counts every file.
// Enough files for the in-place checks to run on several threads: only the changed files (the
// 1,000-byte ones and big.bin) keep their chunk lists, so a file wrongly judged in place stays
// changed and one wrongly sent to be written fails the run. Empty files (never checked) sit between
// them.
TEST_F(RestoreCommandTest, OnlyTheFilesItWritesHaveTheirChunkListsRead) {
    Shell("mkdir d && for i in $(seq 1 300); do echo \"v1 $i\" > d/f$i; done && touch d/e1 d/e2 d/g1 && "
          "for i in 50 150 299; do printf '%01000d' $i > d/f$i; done && touch -d '2020-01-01 00:00' d/f*");
    WriteFile(m_ws / "big.bin", RandomBytes(200000, 3));
    Shell("touch -d '2020-01-01 00:00' big.bin");
    SaveOk();
    Shell("sqlite3 .kavel/store/manifests/manifest.db \"DELETE FROM content_chunks WHERE content_hash IN "
          "(SELECT content_hash FROM contents WHERE bytes NOT IN (200000, 1000));\"");
    Shell("echo changed > big.bin && for i in 50 150 299; do echo changed > d/f$i; done");

    auto r = Kavel({"restore", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Restoring (logical)...  completed 304/304  "), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(m_ws / "big.bin"), RandomBytes(200000, 3));
    EXPECT_EQ(ReadFile(m_ws / "d/f150"), std::string(997, '0') + "150");
    EXPECT_EQ(ReadFile(m_ws / "d/f299"), std::string(997, '0') + "299");
    EXPECT_EQ(ReadFile(m_ws / "d/f7"), "v1 7\n");
}

// A snapshot saved while inner/.kavel was a plain folder holds it. Once another workspace lives
// there (its store), a restore, whole or of chosen paths, leaves its metadata as it stands and
// still brings back the rest.
TEST_F(RestoreCommandTest, NeverWritesIntoAnotherWorkspacesMetadata) {
    WriteFile(m_ws / "inner/work.txt", "v1");
    WriteFile(m_ws / "inner/.kavel/store/manifests/other.db", "v1");
    WriteFile(m_ws / "inner/.kavel/config.json", "v1");
    SaveOk();
    WriteFile(m_ws / "inner/.kavel/store/manifests/manifest.db", "the inner workspace's");
    struct Run {
        std::vector<std::string> args;
        std::string work;  // inner/work.txt afterwards
    };
    const std::vector<Run> runs = {
        {{"restore", "@0"}, "v1"},
        {{"restore", "--path", "inner", "@0"}, "v1"},
        {{"restore", "--path", "inner/.kavel/store/manifests/other.db", "@0"}, "v2"},
    };
    for (const auto& run : runs) {
        const std::string name = run.args[run.args.size() - 2];
        WriteFile(m_ws / "inner/work.txt", "v2");
        WriteFile(m_ws / "inner/.kavel/store/manifests/other.db", "v2");
        RemoveTree(m_ws / "inner/.kavel/config.json");
        auto r = Kavel(run.args);
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
        EXPECT_EQ(ReadFile(m_ws / "inner/work.txt"), run.work) << name;
        EXPECT_EQ(ReadFile(m_ws / "inner/.kavel/store/manifests/other.db"), "v2") << name;
        EXPECT_EQ(ReadFile(m_ws / "inner/.kavel/store/manifests/manifest.db"), "the inner workspace's");
        EXPECT_FALSE(Exists(m_ws / "inner/.kavel/config.json")) << name;
    }
}

TEST_F(RestoreCommandTest, ArgumentAndSelectorErrors) {
    WriteFile(m_ws / "f.txt", "1");
    SaveOk();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string errText;
    };
    const std::vector<Case> cases = {
        {{"restore"}, 2, "Error: Missing arguments.\n"},
        {{"restore", "@0", "extra"}, 2, "Error: Unknown extra argument: extra\n\nUsage:"},
        {{"restore", "--parallel", "0", "@0"}, 2, "Error: --parallel must be a positive integer."},
        {{"restore", "@x"}, 1, "Error: Invalid selector. Use @N where N is >= 0."},
        {{"restore", "@5"}, 4, "is out of range for space 'main'"},
        {{"restore", "nosuchid"}, 4, "Error: Snapshot 'nosuchid' not found in space 'main'."},
    };
    for (const auto& c : cases) {
        auto r = Kavel(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.errText), std::string::npos) << c.args.back() << "\n" << r.err;
    }
    EXPECT_EQ(ReadFile(m_ws / "f.txt"), "1");
}

} // namespace
} // namespace kavel::test
