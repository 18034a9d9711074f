// End-to-end tests of 'kavel save' on temporary workspaces, checked with sqlite3, zstd and b3sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <csignal>
#include <filesystem>

#include "core/Common/Workspace/KavelSnapshotIdGenerator.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class SaveCommandTest : public WorkspaceFixture {
protected:
    int ChunkFileCount() const {
        return std::stoi(Shell("find .kavel/store/cas -type f -name '*.zst' | wc -l"));
    }
    std::string TmpListing() const { return Shell("find .kavel/tmp -type f 2>/dev/null | sort"); }
    std::string SnapshotFolders() const { return Shell("ls .kavel/snapshots/main | sort"); }
    // Runs a save and kills it (-9) once its pending snapshot row exists (a fixed delay is too early
    // under load).
    void KillSaveOncePending() const {
        const std::string waitForPendingRow =
            "for i in $(seq 400); do [ \"$(sqlite3 .kavel/store/manifests/manifest.db "
            "'SELECT count(*) FROM snapshots WHERE status=0;' 2>/dev/null)\" = 1 ] && break; sleep 0.025; done; ";
        auto killed = RunShell(Quote(KavelBinary()) + " save < /dev/null > /dev/null 2>&1 & pid=$!; " +
                                   waitForPendingRow + "kill -9 $pid; wait $pid; true",
                               m_ws.Path());
        ASSERT_EQ(killed.exitCode, 0);
    }
    // The BLAKE3 of a tree payload stored inline, in upper case.
    std::string PayloadHash(const std::string& treeHash) const {
        Sql("SELECT writefile('" + (m_ws / "payload.bin") + "', payload) FROM trees WHERE tree_hash='" + treeHash + "';");
        std::string hash = Shell("b3sum --no-names payload.bin | tr a-f A-F");
        RemoveTree(m_ws / "payload.bin");
        return hash;
    }
};

TEST_F(SaveCommandTest, SavesOneSmallFileAsACompleteSnapshot) {
    WriteFile(m_ws / "a.txt", "abc");
    auto r = Save({"-m", "first"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Mode        : CAS (incremental)\nSpace       : main\nSnapshot    : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ManifestDB  : " + Manifest() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Saving (CAS). completed.  done 1  found 1  3.0/3.0 B\n"), std::string::npos) << r.err;

    EXPECT_EQ(Sql("SELECT status, version, is_windows, case_sensitive, file_count, dir_count, symlink_count, "
                  "total_bytes FROM snapshots;"),
              "1|cas:1|0|1|1|0|0|3");
    const std::string abcHash = Shell("printf abc | b3sum --no-names | tr a-f A-F");
    EXPECT_EQ(Sql("SELECT content_hash || ',' || bytes FROM contents;"), abcHash + ",3");
    EXPECT_EQ(Sql("SELECT chunk_id || ',' || chunk_len FROM content_chunks;"), abcHash + ",3");
    const std::string chunkFile =
        ".kavel/store/cas/" + abcHash.substr(0, 2) + "/" + abcHash.substr(2, 2) + "/" + abcHash + ".zst";
    EXPECT_EQ(Shell("zstd -d -c " + chunkFile), "abc");
    EXPECT_EQ(ChunkFileCount(), 1);

    const std::string root = Sql("SELECT root_tree_hash FROM snapshots;");
    EXPECT_EQ(PayloadHash(root), root);

    const std::string id = Sql("SELECT snapshot_id FROM snapshots;");
    EXPECT_EQ(ReadFile(m_ws / (".kavel/snapshots/main/" + id + "/note.md")), "\xEF\xBB\xBF" "first");
    EXPECT_EQ(TmpListing(), "");
}

TEST_F(SaveCommandTest, ZeroBytesAreCutAtTheMaximumChunkSize) {
    Shell("head -c 20971520 /dev/zero > zeros.bin");
    auto r = Save();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Sql("SELECT group_concat(chunk_len, ',') FROM (SELECT chunk_len FROM content_chunks ORDER BY ord);"),
              "8388608,8388608,4194304");
    EXPECT_EQ(ChunkFileCount(), 2);
}

TEST_F(SaveCommandTest, UnchangedSecondSaveReusesTheCacheWithoutReading) {
    WriteFile(m_ws / "a.txt", "abc");
    WriteFile(m_ws / "sub/b.txt", RandomBytes(100000, 7));
    // Written long before the save: a time the save could share with a later write gets no row.
    Shell("touch -d '2020-01-01 00:00' a.txt sub/b.txt");
    ASSERT_EQ(Save().exitCode, 0);
    const std::string root1 = Sql("SELECT root_tree_hash FROM snapshots;");
    const std::string contents1 = Sql("SELECT count(*) FROM contents;");
    // With the chunk files gone, only a save that reads a file stores its chunks again.
    Shell("find .kavel/store/cas -type f -name '*.zst' -delete");
    auto r = Save();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots WHERE status=1;"), "2");
    EXPECT_EQ(Sql("SELECT root_tree_hash FROM snapshots ORDER BY seq DESC LIMIT 1;"), root1);
    EXPECT_EQ(Sql("SELECT count(*) FROM contents;"), contents1);
    EXPECT_EQ(ChunkFileCount(), 0);

    // --full ignores the cache and reads every file.
    ASSERT_EQ(Save({"--full"}).exitCode, 0);
    EXPECT_EQ(Sql("SELECT root_tree_hash FROM snapshots ORDER BY seq DESC LIMIT 1;"), root1);
    EXPECT_EQ(ChunkFileCount(), 2);
}

// New bytes under the old length and last-write time (cp -p, touch -d) are no longer what the
// cache row describes (the file's change time moved): save and autosave read the file and store them.
TEST_F(SaveCommandTest, NewBytesUnderTheSameLengthAndLastWriteTimeAreStored) {
    TempDir elsewhere;
    const std::string source = elsewhere / "new";
    WriteFile(source, "new");
    Shell("touch -d '2020-01-01 00:00' " + Quote(source));
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"cp -p", "cp -p " + Quote(source) + " a.txt"},
        {"touch -d", "printf new > a.txt && touch -d '2020-01-01 00:00' a.txt"},
    };
    for (const char* command : {"save", "autosave"}) {
        for (const auto& [name, change] : changes) {
            SCOPED_TRACE(std::string(command) + " after " + name);
            WriteFile(m_ws / "a.txt", "old");
            Shell("touch -d '2020-01-01 00:00' a.txt");
            SaveOk();
            ASSERT_EQ(Shell("sqlite3 .kavel/store/filemeta.db \"SELECT count(*) FROM file_meta_cache WHERE "
                            "logical_path = 'a.txt';\""),
                      "1");
            const std::string before = Shell("stat -c '%s %Y %i' a.txt");
            Shell(change);
            ASSERT_EQ(Shell("stat -c '%s %Y %i' a.txt"), before);
            auto r = Kavel({command});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            TempDir out;
            ASSERT_EQ(Kavel({"extract", "--output", out / "x", "@0"}).exitCode, 0);
            EXPECT_EQ(ReadFile(out / "x/a.txt"), "new");
        }
    }
}

TEST_F(SaveCommandTest, EmptyWorkspaceFailsAndLeavesNothing) {
    auto r = Save();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("\nError:\nNo eligible entries to compact (workspace is empty or all entries are ignored).\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "0");
    EXPECT_EQ(SnapshotFolders(), "");
    EXPECT_EQ(TmpListing(), "");
}

TEST_F(SaveCommandTest, LinksAreStoredAndSpecialFilesSkippedWithAReason) {
    WriteFile(m_ws / "a.txt", "abc");
    Shell("ln -s a.txt link && ln -s missing dangling && mkfifo pipe");
    auto r = Save();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Skipped\n  Skipped (detected only):\n    fifo: 1\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(Sql("SELECT file_count, symlink_count FROM snapshots;"), "1|2");
    const std::string root = Sql("SELECT root_tree_hash FROM snapshots;");
    const std::string payload = Sql("SELECT hex(payload) FROM trees WHERE tree_hash='" + root + "';");
    auto hex = [](const std::string& text) {
        static const char* digits = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    // kind 3, name "link", link kind "file", target "a.txt"; the dangling link has kind "unknown".
    EXPECT_NE(payload.find("03" "04" + hex("link") + "04" + hex("file") + "05" + hex("a.txt")), std::string::npos);
    EXPECT_NE(payload.find("03" "08" + hex("dangling") + "07" + hex("unknown") + "07" + hex("missing")),
              std::string::npos);
    EXPECT_EQ(payload.find(hex("pipe")), std::string::npos);
}

TEST_F(SaveCommandTest, BackslashIsANameCharacter) {
    WriteFile(m_ws / "a\\b", "x");
    auto r = Save();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Sql("SELECT file_count, dir_count FROM snapshots;"), "1|0");
    const std::string root = Sql("SELECT root_tree_hash FROM snapshots;");
    EXPECT_EQ(Sql("SELECT entry_count, instr(payload, X'0103615C62') > 0 FROM trees WHERE tree_hash='" + root + "';"),
              "1|1");
}

TEST_F(SaveCommandTest, StdinCancelDuringALargeSaveLeavesNoTraces) {
    Shell("head -c 400000000 /dev/urandom > big.bin");
    const std::string before = TmpListing();
    // Cancel once the run has begun its snapshot (a fixed delay can miss the run on a fast machine).
    auto r = RunShell("(for i in $(seq 400); do [ \"$(sqlite3 .kavel/store/manifests/manifest.db "
                      "'SELECT count(*) FROM snapshots WHERE status=0;' 2>/dev/null)\" = 1 ] && break; sleep 0.025; "
                      "done; echo cancel) | " +
                          Quote(KavelBinary()) + " save",
                      m_ws.Path());
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("Canceled.\n"), std::string::npos) << r.err;
    EXPECT_EQ(ChunkFileCount(), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "0");
    EXPECT_EQ(SnapshotFolders(), "");
    EXPECT_EQ(TmpListing(), before);
}

// A file where the store's folder belongs is no fault of the program: it is named, without a crash
// report.
TEST_F(SaveCommandTest, BrokenStoreIsNamedWithoutACrashReport) {
    WriteFile(m_ws / "a.txt", "abc");
    RemoveTree(m_ws / ".kavel/store");
    WriteFile(m_ws / ".kavel/store", "not a folder");
    auto r = Save();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Error: The path '" + (m_ws / ".kavel/store") + "' is not a folder.\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Fatal error:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Crash report: "), std::string::npos) << r.err;
}

TEST_F(SaveCommandTest, KilledSaveIsCleanedUpByTheNextSave) {
    Shell("head -c 150000000 /dev/urandom > big.bin");
    WriteFile(m_ws / "small.txt", "abc");
    KillSaveOncePending();
    auto r = Save();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "1");
    EXPECT_EQ(Sql("SELECT status FROM snapshots;"), "1");
    // The dead run's snapshot folder went with its pending row.
    EXPECT_EQ(SnapshotFolders(), Sql("SELECT snapshot_id FROM snapshots;"));
    EXPECT_EQ(Sql("SELECT count(*) FROM trees WHERE first_seen_seq NOT IN (SELECT seq FROM snapshots);"), "0");
    EXPECT_EQ(Sql("SELECT count(*) FROM contents WHERE first_seen_seq NOT IN (SELECT seq FROM snapshots);"), "0");
    EXPECT_EQ(Sql("SELECT file_count FROM snapshots;"), "2");
}

// A store of 20,000 snapshots (rows sharing the first one's tree, the newest an hour ahead of the
// clock; without folders, which the id clock no longer lists) and a save killed once its pending row exists: the next save seeds
// its id from the rows, the killed one's among them, so its id comes about a second after the
// killed one's, and the killed run's row and folder go.
TEST_F(SaveCommandTest, AKilledSavesIdCountsForTheNextOnAStoreOf20000Snapshots) {
    WriteFile(m_ws / "small.txt", "abc");
    SaveOk();
    Sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
        "INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
        "created_utc_ticks, status, root_tree_hash, file_count, dir_count, symlink_count, total_bytes) "
        "SELECT s.space, g.id, s.version, '.kavel/snapshots/main/' || g.id, s.is_windows, s.case_sensitive, "
        "s.created_utc_ticks, 1, s.root_tree_hash, s.file_count, s.dir_count, s.symlink_count, s.total_bytes "
        "FROM (SELECT strftime('%Y%m%dT%H%M%S', 'now', '+1 hour', '-' || i || ' seconds') || '000Z_' || "
        "printf('%08x-0000-7000-8000-%012x', i, i) AS id FROM n) g, snapshots s WHERE s.seq = 1;");
    Shell("head -c 150000000 /dev/urandom > big.bin");
    KillSaveOncePending();
    const std::string killedId = Sql("SELECT snapshot_id FROM snapshots WHERE status=0;");
    ASSERT_TRUE(Exists(m_ws / (".kavel/snapshots/main/" + killedId))) << killedId;
    RemoveTree(m_ws / "big.bin");
    auto r = Save();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string nextId = Sql("SELECT snapshot_id FROM snapshots ORDER BY seq DESC LIMIT 1;");
    const auto killedMs = KavelSnapshotIdGenerator::TryParseTimestampMilliseconds(killedId);
    const auto nextMs = KavelSnapshotIdGenerator::TryParseTimestampMilliseconds(nextId);
    ASSERT_TRUE(killedMs && nextMs) << killedId << " " << nextId;
    EXPECT_GT(*nextMs, *killedMs + 1000) << killedId << " " << nextId;
    EXPECT_EQ(Sql("SELECT max(snapshot_id) FROM snapshots;"), nextId);
    EXPECT_EQ(Sql("SELECT count(*) || ' ' || sum(status = 1) FROM snapshots;"), "20002 20002");
    EXPECT_EQ(SnapshotFolders(), Sql("SELECT snapshot_id FROM snapshots WHERE seq = 1;") + "\n" + nextId);
}

// The new chunk files of a save are on disk before its row completes it: a batch of few each by
// its own flush (fdatasync of its temporary file before the move, then fsync of every folder that
// got an entry), a batch of many by syncfs, which writes other programs' data too. The flushes are
// read from the shim's log; the save is killed (-9) once its row has committed (at the first flush
// of the file-metadata cache, which it writes after the manifest), and every object the snapshot
// names is there: verify passes.
TEST_F(SaveCommandTest, NewObjectsAreFlushedEachOrByFileSystemBeforeTheRowCommits) {
    WriteFile(m_ws / "first.txt", "first");
    SaveOk();
    TempDir outside;
    const std::string log = outside / "sync.log";
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::stringstream stream(text);
        for (std::string line; std::getline(stream, line);) out.push_back(line);
        return out;
    };
    struct Case {
        const char* name;
        int files;         // new files, each one new chunk
        bool flushEach;
    };
    const Case cases[] = {{"three objects", 3, true}, {"a hundred objects", 100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = lines(Shell("find .kavel/store/cas -name '*.zst' | sort"));
        for (int i = 0; i < c.files; ++i) {
            WriteFile(m_ws / (std::string("batch/") + c.name + "/" + std::to_string(i) + ".txt"),
                      std::string(c.name) + " " + std::to_string(i));
        }
        // Written long before the save, so that the save caches them and then writes the cache.
        Shell("find batch -exec touch -d '2020-01-01 00:00' {} +");
        RemoveTree(log);
        RunOptions options = Opts();
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_SYNC_LOG"] = log;
        options.env["KAVEL_TEST_KILL_AT_FSYNC"] = m_ws / ".kavel/store/filemeta.db";
        const auto killed = RunKavel({"save"}, options);
        EXPECT_EQ(killed.exitCode, 128 + SIGKILL) << killed.out << killed.err;
        // The killed run's snapshot is complete, with every file.
        EXPECT_EQ(Sql("SELECT count(*) FROM snapshots WHERE status <> 1;"), "0");
        EXPECT_EQ(Sql("SELECT file_count FROM snapshots ORDER BY seq DESC LIMIT 1;"),
                  Shell("find . -path ./.kavel -prune -o -name '*.txt' -print | wc -l"));
        auto verify = Kavel({"verify", "@0"});
        EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;

        const std::vector<std::string> calls = lines(ReadFile(log));
        const auto at = [&](const std::string& line) {
            return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), line) - calls.begin());
        };
        const auto syncfs = std::find_if(calls.begin(), calls.end(), [](const auto& l) { return l.rfind("syncfs ", 0) == 0; });
        std::size_t created = 0;
        for (const auto& chunk : lines(Shell("find " + Quote(m_ws.Path()) + "/.kavel/store/cas -name '*.zst' | sort"))) {
            if (std::find(before.begin(), before.end(), chunk.substr(m_ws.Path().size() + 1)) != before.end()) continue;
            SCOPED_TRACE(chunk);
            ++created;
            const std::size_t renamed = at("rename " + chunk);
            ASSERT_LT(renamed, calls.size());
            const auto flushed = std::find_if(calls.begin(), calls.end(), [&](const auto& l) {
                return l.rfind("fdatasync " + chunk + ".tmp", 0) == 0;
            });
            if (c.flushEach) {
                EXPECT_LT(static_cast<std::size_t>(flushed - calls.begin()), renamed);
                EXPECT_GT(at("fsync " + chunk.substr(0, chunk.rfind('/'))), renamed);
            } else {
                EXPECT_EQ(flushed, calls.end());
                EXPECT_LT(static_cast<std::size_t>(syncfs - calls.begin()), renamed);
            }
        }
        EXPECT_EQ(created, static_cast<std::size_t>(c.files));
        if (c.flushEach) {
            EXPECT_EQ(syncfs, calls.end());
        }
    }
}

// The order of the flushes and renames of the runs that make a snapshot, read from the shim's log.
// The first save makes manifest.db with its tables beside it, flushed, renames it into place and
// flushes its folder before it renames anything else (a note, a chunk) into place. Each run flushes
// the space folder that got the new snapshot's folder before the manifest's commit (its last flush
// of manifest.db): else a power cut could keep the snapshot's row and lose its folder.
TEST_F(SaveCommandTest, TheFirstManifestAndEachSnapshotFolderAreFlushedBeforeAnythingReliesOnThem) {
    TempDir outside;
    const std::string log = outside / "sync.log";
    const auto run = [&](const std::vector<std::string>& args) {
        RemoveTree(log);
        RunOptions options = Opts();
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_SYNC_LOG"] = log;
        const auto result = RunKavel(args, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> calls;
        std::stringstream stream(ReadFile(log));
        for (std::string line; std::getline(stream, line);) calls.push_back(line);
        return calls;
    };
    const auto find = [](const std::vector<std::string>& calls, const std::string& line, std::size_t from = 0) {
        const auto begin = calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size()));
        return static_cast<std::size_t>(std::find(begin, calls.end(), line) - calls.begin());
    };
    const std::string manifest = m_ws / ".kavel/store/manifests/manifest.db";

    WriteFile(m_ws / "a.txt", "a");
    {
        SCOPED_TRACE("the first save");
        const auto calls = run({"save"});
        const std::size_t placed = find(calls, "rename " + manifest);
        EXPECT_LT(placed, calls.size()) << "manifest.db is not renamed into place";
        if (placed < calls.size()) {
            EXPECT_LT(find(calls, "fsync " + manifest + ".new"), placed);
            EXPECT_LT(find(calls, "fsync " + m_ws / ".kavel/store/manifests", placed), calls.size());
            for (std::size_t i = 0; i < placed; ++i) EXPECT_FALSE(calls[i].starts_with("rename ")) << calls[i];
        }
    }
    ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* space;
    } cases[] = {
        {"a later save", {"save"}, "main"},
        {"a save in another space", {"save", "--space", "other"}, "other"},
        {"an autosave", {"autosave"}, "main"},
        {"a fuse", {"fuse", "@0", "@1"}, "main"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(m_ws / ("changed-" + std::to_string(++i) + ".txt"), c.what);
        const auto calls = run(c.args);
        const std::size_t flushed = find(calls, "fsync " + m_ws / (std::string(".kavel/snapshots/") + c.space));
        ASSERT_LT(flushed, calls.size()) << "the space folder is never flushed";
        const auto committed = std::find_if(calls.rbegin(), calls.rend(), [&](const std::string& line) {
            return line.find(manifest) != std::string::npos;
        });
        ASSERT_NE(committed, calls.rend());
        EXPECT_LT(flushed, static_cast<std::size_t>(calls.rend() - committed - 1));
    }
}

// A file that turns into a FIFO after the walk listed it is an unreadable file: the save reports
// it and ends instead of waiting in the open for a writer that never comes.
TEST_F(SaveCommandTest, FileReplacedByAFifoDuringTheSaveFailsItWithoutHanging) {
    Shell("mkdir a z && head -c 100000000 /dev/urandom > a/big.bin && for i in $(seq 30); do echo $i > z/f$i; done");
    const std::string waitForPendingRow =
        "for i in $(seq 400); do [ \"$(sqlite3 .kavel/store/manifests/manifest.db "
        "'SELECT count(*) FROM snapshots WHERE status=0;' 2>/dev/null)\" = 1 ] && break; sleep 0.02; done; ";
    RunOptions options = Opts();
    options.timeoutSeconds = 30;
    const auto run = RunProgram("/bin/bash",
                                {"-c", Quote(KavelBinary()) + " save --parallel 1 < /dev/null > out.txt 2> err.txt & pid=$!; " +
                                           waitForPendingRow +
                                           "for i in $(seq 30); do rm z/f$i; mkfifo z/f$i; done; wait $pid; echo $?"},
                                options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string err = ReadFile(m_ws / "err.txt");
    if (run.out == "1\n") {
        EXPECT_NE(err.find("/z/f"), std::string::npos) << err;
        EXPECT_NE(err.find("' is not a regular file."), std::string::npos) << err;
    } else {
        EXPECT_EQ(run.out, "0\n") << err;  // the walk already met the FIFOs and skipped them
    }
}

// A FIFO or a device where a settings file belongs reads as an unreadable file: the defaults.
// A linked kavelignore.json at the root is still followed and honoured.
TEST_F(SaveCommandTest, SettingsFilesThatAreNotRegularFilesCountAsUnreadable) {
    TempDir outside;
    WriteFile(m_ws / "a.txt", "abc");
    WriteFile(m_ws / "b.log", "log");
    WriteFile(outside / "rules.json", "{\"excludeFiles\": [\"*.log\"]}");
    struct Case {
        std::string path;
        std::string make;  // shell command putting the odd entry there
        std::string expectedFiles;
    };
    const std::vector<Case> cases = {
        {"kavelignore.json", "mkfifo kavelignore.json", "a.txt\nb.log"},
        {"kavelignore.json", "ln -s /dev/zero kavelignore.json", "a.txt\nb.log\nkavelignore.json"},
        {".kavel/config.json", "mkfifo .kavel/config.json", "a.txt\nb.log"},
        {".kavel/snapshots/current", "mkfifo .kavel/snapshots/current", "a.txt\nb.log"},
        {"kavelignore.json", "ln -s " + Quote(outside / "rules.json") + " kavelignore.json", "a.txt\nkavelignore.json"},
    };
    RunOptions options = Opts();
    options.timeoutSeconds = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        const std::string kept = ReadFile(m_ws / ".kavel/config.json");
        const std::string current = ReadFile(m_ws / ".kavel/snapshots/current");
        if (c.path != "kavelignore.json") RemoveTree(m_ws / c.path);
        Shell(c.make);
        const auto saved = RunKavel({"save"}, options);
        ASSERT_EQ(saved.exitCode, 0) << saved.err;
        const auto extracted = RunKavel({"extract", "--output", outside / "out", "@0"}, options);
        ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
        EXPECT_EQ(Shell("cd " + Quote(outside / "out") + " && find . -type f -o -type l | sed 's|^./||' | sort"),
                  c.expectedFiles);
        RemoveTree(outside / "out");
        RemoveTree(m_ws / c.path);
        if (c.path == ".kavel/config.json") WriteFile(m_ws / c.path, kept);
        if (c.path == ".kavel/snapshots/current") WriteFile(m_ws / c.path, current);
    }
}

TEST_F(SaveCommandTest, FullDiskFailsCleanlyAndTheNextSaveCompletes) {
    SmallDisk mountPoint("16m");
    if (!mountPoint.Mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
    RunOptions options;
    options.cwd = mountPoint.Path();
    ASSERT_EQ(RunKavel({"init"}, options).exitCode, 0);
    RemoveTree(mountPoint / "kavelignore.json");
    auto shell = [&](const std::string& command) { return RunShell(command, mountPoint.Path()); };
    // 11 MB of incompressible data cannot be stored a second time in the 5 MB left.
    ASSERT_EQ(shell("head -c 7000000 /dev/urandom > a.bin && head -c 4000000 /dev/urandom > b.bin").exitCode, 0);

    auto full = RunKavel({"save"}, options);
    EXPECT_EQ(full.exitCode, 1) << full.err;
    EXPECT_NE(full.err.find("\nThe disk is full while saving "), std::string::npos) << full.err;
    EXPECT_EQ(shell("find .kavel/tmp -type f").out, "");
    EXPECT_EQ(shell("find .kavel/store/cas -type f").out, "");
    EXPECT_EQ(shell("ls .kavel/snapshots/main").out, "");

    RemoveTree(mountPoint / "b.bin");
    auto next = RunKavel({"save"}, options);
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(shell("sqlite3 .kavel/store/manifests/manifest.db 'SELECT group_concat(status) FROM snapshots;'").out,
              "1\n");
}

TEST_F(SaveCommandTest, UnreadableFileFailsTheSaveAndLeavesTheCacheAlone) {
    if (RunShell("command -v setpriv && [ \"$(id -u)\" = 0 ]").exitCode != 0)
        GTEST_SKIP() << "needs root and setpriv to run as an unprivileged user";
    WriteFile(m_ws / "a.txt", "abc");
    Shell("chown -R 65534:65534 . && chmod 755 " + Quote(m_ws.Path()));
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " + Quote(KavelBinary()) + " save";
    auto first = RunShell(asNobody, m_ws.Path());
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string cacheQuery =
        "sqlite3 .kavel/store/filemeta.db 'SELECT logical_path, length, content_hash FROM file_meta_cache ORDER BY 1;'";
    const std::string cacheBefore = Shell(cacheQuery);

    Shell("printf abcd > a.txt && printf secret > hidden.txt && chown 65534 a.txt && chmod 000 hidden.txt");
    auto r = RunShell(asNobody, m_ws.Path());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("\nError:\nCompact pipeline encountered one or more errors."), std::string::npos) << r.err;
    EXPECT_EQ(Shell(cacheQuery), cacheBefore);
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), "1");
}

// The cache is only a cache: save, autosave and restore each remove a damaged one with one warning
// line and go on (a save then starts a new cache).
TEST_F(SaveCommandTest, ADamagedCacheIsRemovedWithAWarningAndTheRunGoesOn) {
    const std::string cache = m_ws / ".kavel/store/filemeta.db";
    const std::string warning = "Warning: The file-metadata cache was unreadable and has been removed: " + cache + "\n";
    WriteFile(m_ws / "a.txt", "abc");
    SaveOk();
    int seed = 0;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"save"}, std::vector<std::string>{"autosave"}, std::vector<std::string>{"restore", "@0"}}) {
        SCOPED_TRACE(args[0]);
        WriteFile(m_ws / ("new" + std::to_string(++seed) + ".txt"), "new");
        Shell("touch -d '2020-01-01 00:00' *.txt");  // held still long before the save: cached
        WriteFile(cache, RandomBytes(8192, static_cast<std::uint32_t>(seed)));
        auto r = Kavel(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.err.starts_with(warning)) << r.err;
        if (args[0] != "restore") {
            // A new cache with this save's files.
            EXPECT_EQ(Shell("sqlite3 " + Quote(cache) + " 'SELECT logical_path FROM file_meta_cache ORDER BY 1;'"),
                      seed == 1 ? "a.txt\nnew1.txt" : "a.txt\nnew1.txt\nnew2.txt");
        } else {
            EXPECT_FALSE(Exists(cache));
        }
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM snapshots WHERE status=1;"), "3");
}

TEST_F(SaveCommandTest, OptionAndWorkspaceChecks) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string errStart;
    };
    const std::vector<Case> cases = {
        {{"--parallel", "0"}, 2, "Error: --parallel must be a positive integer.\nUsage:\n"},
        {{"--parallel", "abc"}, 2, "Error: --parallel must be a positive integer.\n"},
        {{"--parallel"}, 2, "Error: --parallel requires a value.\n"},
        {{"-M", "x"}, 2, "Error: Unknown argument '-M'.\n"},
        {{"-m"}, 2, "Error: -m/--message requires a value.\n"},
        {{"--base", "@1"}, 2, "Error: --base is only valid with --dir/--file (scoped save).\n"},
        {{"--space", "Main"}, 1, "Error: Invalid space name 'Main'.\n       Space name must match: [a-z][a-z0-9_-]{0,63}\n"},
        {{"--SPACE", "other"}, 4, "Error: Space 'other' does not exist.\n       Create the space first, then run save again.\n"},
    };
    WriteFile(m_ws / "a.txt", "abc");
    for (const Case& c : cases) {
        auto r = Save(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.args[0];
    }
    EXPECT_FALSE(Exists(Manifest()));
    EXPECT_EQ(SnapshotFolders(), "");
    EXPECT_FALSE(Exists(m_ws / ".kavel/snapshots/other"));

    TempDir outside;
    RunOptions options;
    options.cwd = outside.Path();
    auto base = RunKavel({"save", "--base", "@1"}, options);
    EXPECT_EQ(base.exitCode, 2);
    auto notWorkspace = RunKavel({"save"}, options);
    EXPECT_EQ(notWorkspace.exitCode, 4);
    EXPECT_EQ(notWorkspace.err, "Error: This directory is not a Kavel workspace.\n       Please run 'kavel init' first.\n");
}

TEST_F(SaveCommandTest, ClampsParallelismAndWritesCrLfNotes) {
    WriteFile(m_ws / "a.txt", "abc");
    auto r = Save({"--parallel", "4096", "--message", "line1\nline2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Note: --parallel 4096 is clamped to "), std::string::npos) << r.err;
    const std::string id = Sql("SELECT snapshot_id FROM snapshots;");
    EXPECT_EQ(ReadFile(m_ws / (".kavel/snapshots/main/" + id + "/note.md")), "\xEF\xBB\xBF" "line1\r\nline2");
}

} // namespace
} // namespace kavel::test
