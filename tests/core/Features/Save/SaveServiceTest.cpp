// The save engine end to end in process: planner decisions, the pipeline's error and cancellation
// paths, and what a run leaves in the stores.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/IBatchFileMetaCache.h"
#include "core/Features/Cas/ICasChunkPresence.h"
#include "core/Features/Cas/IFileMetaCache.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/SqliteFileMetaCache.h"
#include "core/Features/Cas/StagedFileMetaCache.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Save/CompactExecutor.h"
#include "core/Features/Save/CompactPipeline.h"
#include "core/Features/Save/CompactPlanner.h"
#include "core/Features/Save/PreviousSnapshotIndex.h"
#include "core/Features/Save/SaveService.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

// An in-memory cache; Upsert fails for the paths in failOn.
class MemoryCache final : public IFileMetaCache, public IBatchFileMetaCache {
public:
    std::optional<FileMetaCacheEntry> Get(const std::string& path, const CancellationToken&) override {
        std::lock_guard lock(mutex);
        ++gets;
        auto it = entries.find(path);
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    void Upsert(const FileMetaCacheEntry& entry, const CancellationToken&) override {
        std::lock_guard lock(mutex);
        if (failOn.contains(entry.LogicalPath)) throw IoError("cache write failed for " + entry.LogicalPath);
        entries[entry.LogicalPath] = entry;
    }
    std::unordered_map<std::string, FileMetaCacheEntry> GetMany(const std::vector<std::string>& paths,
                                                               const CancellationToken&) override {
        std::lock_guard lock(mutex);
        std::unordered_map<std::string, FileMetaCacheEntry> result;
        for (const auto& p : paths)
            if (auto it = entries.find(p); it != entries.end()) result.emplace(p, it->second);
        return result;
    }
    std::mutex mutex;
    std::map<std::string, FileMetaCacheEntry> entries;
    std::set<std::string> failOn;
    int gets = 0;
};

class SetPresence final : public ICasChunkPresence {
public:
    bool Exists(std::string_view id) override { return present.contains(std::string(id)); }
    std::set<std::string> present;
};

TEST(CompactPlannerTest, ReusesOnlyAnUnchangedRowOfTheSamePath) {
    MemoryCache cache;
    SetPresence presence;
    presence.present = {"C1", "C3"};
    const WorkingFolderFileItem item{"dir/a.txt", "/w/dir/a.txt", 10, 5000, 77, 6000};
    FileMetaCacheEntry same{"dir/a.txt", 10, 5000, "H", {{"C1", 0, 4}, {"C2", 4, 3}, {"C3", 7, 3}}, 77, 6000};
    auto with = [&](auto change) {
        FileMetaCacheEntry e = same;
        change(e);
        return e;
    };
    struct Case {
        const char* name;
        std::optional<FileMetaCacheEntry> entry;
        bool withPresence;
        bool process;
        bool keepsEntry;
    };
    const std::vector<Case> cases = {
        {"no row", std::nullopt, false, true, false},
        {"same row", same, false, false, true},
        {"other length", with([](auto& e) { e.Length = 11; }), false, true, true},
        {"other time", with([](auto& e) { e.LastWriteTimeUtcTicks = 5001; }), false, true, true},
        {"other inode", with([](auto& e) { e.Inode = 78; }), false, true, true},
        {"other change time", with([](auto& e) { e.ChangeTimeUtcTicks = 6001; }), false, true, true},
        {"row without inode and change time (an older version's)", with([](auto& e) {
             e.Inode = 0;
             e.ChangeTimeUtcTicks = 0;
         }), false, true, true},
        {"row of another path", with([](auto& e) { e.LogicalPath = "DIR/a.txt"; }), false, true, false},
        {"time out of range", with([](auto& e) { e.LastWriteTimeUtcTicks = -1; }), false, true, false},
        {"middle chunk missing is not checked", same, true, false, true},
        {"last chunk missing", with([](auto& e) { e.Chunks.back().ChunkId = "C9"; }), true, true, true},
        {"first chunk missing, normal run", with([](auto& e) { e.Chunks.front().ChunkId = "C9"; }), false, false, true},
        {"row without chunks (an unreadable list)", with([](auto& e) { e.Chunks.clear(); }), false, true, true},
    };
    for (const Case& c : cases) {
        CompactPlanner planner(&cache, c.withPresence ? &presence : nullptr);
        auto decision = planner.ShouldProcessWithCache(item, c.entry ? &*c.entry : nullptr);
        EXPECT_EQ(decision.Process, c.process) << c.name;
        EXPECT_EQ(decision.Entry.has_value(), c.keepsEntry) << c.name;
    }
    // An empty file has no chunks to lose.
    const WorkingFolderFileItem empty{"e.txt", "/w/e.txt", 0, 5000, 78, 6000};
    const FileMetaCacheEntry emptyRow{"e.txt", 0, 5000, "H0", {}, 78, 6000};
    EXPECT_FALSE(CompactPlanner(&cache, &presence).ShouldProcessWithCache(empty, &emptyRow).Process);
    EXPECT_THROW(CompactPlanner(nullptr, nullptr), ArgumentNullError);
}

class SaveServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        posix::MakeDirectories(KavelPaths::GetKavelRoot(m_ws.Path()));
        SetChangeTimeAge("3600");
    }
    void TearDown() override { ::unsetenv(CompactExecutor::kChangeTimeAgeVariable); }
    // The seconds the save adds to the age of every change time ("0": the real age).
    static void SetChangeTimeAge(const char* seconds) { ::setenv(CompactExecutor::kChangeTimeAgeVariable, seconds, 1); }

    // Runs one save of the workspace; returns the error text, empty on success.
    std::string RunSave(bool fullRescan = false, const SaveProgressSink& progress = {},
                        const CancellationToken& token = {}, std::vector<std::string>* skipped = nullptr,
                        const std::function<void(ManifestDb&)>& beforeRun = {}) {
        ZstdCasChunkStore store(KavelPaths::GetCasStoreRoot(m_ws.Path()), 3);
        Blake3HashCalculator calc;
        ManifestDb db = ManifestDb::Open(KavelPaths::GetManifestDbPath(m_ws.Path()));
        if (beforeRun) beforeRun(db);
        const std::string id = "snap" + std::to_string(++m_runs);
        ManifestDbSnapshotWriter::Options options;
        options.BeforeComplete = [&store] { store.SyncCreatedEntries(); };
        auto writer = db.BeginSnapshotWriter(m_ws.Path(), "main", id,
                                             KavelPaths::GetSnapshotIdPath(m_ws.Path(), "main", id), "cas:1", 1, false,
                                             calc.CreateIncrementalHasher(), options);
        std::string error;
        try {
            SaveService service(m_saveCache, &store, &calc);
            service.RunCore(m_ws.Path(), writer.get(), "cas:1", 64 * 1024, 16 * 1024, 128 * 1024, 3, 4, progress,
                            m_ws.Path(), token,
                            [&](const std::string& line) {
                                if (skipped) skipped->push_back(line);
                            },
                            fullRescan);
        } catch (const std::exception& e) {
            error = e.what();
        }
        writer.reset();
        return error;
    }
    std::int64_t Count(const std::string& sql) {
        auto conn = SqliteConnection::Open(KavelPaths::GetManifestDbPath(m_ws.Path()), SqliteOpenMode::ReadOnly);
        return conn.QueryInt64(sql).value_or(-1);
    }
    std::size_t ChunkFiles() {
        auto r = RunShell("find .kavel/store/cas -type f | wc -l", m_ws.Path());
        return std::stoul(r.out);
    }
    std::string TmpFiles() { return RunShell("find .kavel/tmp -type f 2>/dev/null", m_ws.Path()).out; }
    // Moves every working file's last write well into the past, so that a save trusts its rows (the
    // fixture makes their change times count as an hour older).
    void AgeFiles() {
        RunShell("find . -path ./.kavel -prune -o -type f -exec touch -d '2020-01-01 00:00' {} +", m_ws.Path());
    }

    TempDir m_ws;
    MemoryCache m_cache;
    IFileMetaCache* m_saveCache = &m_cache;  // the cache RunSave's saves use
    int m_runs = 0;
};

TEST_F(SaveServiceTest, PerFileErrorsAreCollectedAndTheRunsNewChunksDeleted) {
    for (int i = 0; i < 40; ++i) WriteFile(m_ws / ("d" + std::to_string(i % 4) + "/f" + std::to_string(i)), RandomBytes(70000, i));
    AgeFiles();
    m_cache.failOn = {"d1/f5"};
    const std::string error = RunSave();
    EXPECT_EQ(error.rfind("Compact pipeline encountered one or more errors.", 0), 0u) << error;
    EXPECT_NE(error.find("cache write failed for d1/f5"), std::string::npos);
    EXPECT_EQ(m_cache.entries.size(), 39u);  // every other file was still processed
    EXPECT_EQ(ChunkFiles(), 0u);
    EXPECT_EQ(Count("SELECT count(*) FROM snapshots;"), 0);
    EXPECT_EQ(TmpFiles(), "");

    m_cache.failOn.clear();
    EXPECT_EQ(RunSave(), "");
    EXPECT_EQ(Count("SELECT count(*) FROM snapshots WHERE status=1;"), 1);
    EXPECT_EQ(Count("SELECT file_count * 1000 + dir_count FROM snapshots;"), 40004);
}

TEST_F(SaveServiceTest, CancellationJoinsWorkersAndDeletesNewChunksButKeepsOldOnes) {
    WriteFile(m_ws / "old.bin", RandomBytes(50000, 1));
    ASSERT_EQ(RunSave(), "");
    const std::size_t oldChunks = ChunkFiles();
    for (int i = 0; i < 200; ++i) WriteFile(m_ws / ("n/f" + std::to_string(i)), RandomBytes(40000, 100 + i));
    CancellationSource cancel;
    std::atomic<int> reports{0};
    const std::string error = RunSave(false, [&](const SaveProgress&) {
        if (++reports == 20) cancel.Cancel();
    }, cancel.Token());
    EXPECT_EQ(error, "The operation was canceled.");
    EXPECT_EQ(ChunkFiles(), oldChunks);
    EXPECT_EQ(Count("SELECT count(*) FROM snapshots;"), 1);
    EXPECT_EQ(TmpFiles(), "");
}

TEST_F(SaveServiceTest, WriterFailureSurfacesTheWritersOwnError) {
    WriteFile(m_ws / "a.txt", "abc");
    const std::string error = RunSave(false, {}, {}, nullptr, [this](ManifestDb&) {
        auto conn = SqliteConnection::Open(KavelPaths::GetManifestDbPath(m_ws.Path()), SqliteOpenMode::ReadWrite);
        conn.Execute("DROP TABLE content_chunks;");
    });
    EXPECT_NE(error.find("content_chunks"), std::string::npos) << error;
    EXPECT_EQ(Count("SELECT count(*) FROM snapshots;"), 0);
}

TEST_F(SaveServiceTest, FullRescanRepairsADamagedChunkAndReportsSkips) {
    WriteFile(m_ws / "a.bin", RandomBytes(30000, 3));
    posix::CreateSymlink("a.bin", m_ws / "link");
    AgeFiles();
    ASSERT_EQ(RunSave(), "");
    const std::string id = m_cache.entries.at("a.bin").Chunks.at(0).ChunkId;
    const std::string chunkPath = *KavelPaths::TryGetCasChunkPath(KavelPaths::GetCasStoreRoot(m_ws.Path()), id);
    WriteFile(chunkPath, "garbage");
    // A normal save trusts the cache and never looks at the chunk.
    ASSERT_EQ(RunSave(), "");
    EXPECT_EQ(ReadFile(chunkPath), "garbage");
    RunShell("mkfifo p1 p2", m_ws.Path());
    std::vector<std::string> skipped;
    m_cache.entries.clear();  // the save command's --full hides the cache
    ASSERT_EQ(RunSave(true, {}, {}, &skipped), "");
    EXPECT_NE(ReadFile(chunkPath), "garbage");
    EXPECT_EQ(skipped, (std::vector<std::string>{"Skipped (detected only):", "  fifo: 2"}));
    EXPECT_EQ(TmpFiles(), "");
}

// A file that grows while it is read is recorded with the bytes read (totals, content row, chunk
// list) and gets no cache row, even with its old time put back; so do a file whose mode changes
// while it is read and a file written just before the save. Only a file that held still and was
// written long before is cached, with the inode and change time it had.
TEST_F(SaveServiceTest, OnlyFilesThatHeldStillLongBeforeTheReadAreCached) {
    const std::string grown = RandomBytes(9 * 1024 * 1024, 5);
    const std::string moded = RandomBytes(9 * 1024 * 1024, 7);
    WriteFile(m_ws / "grow.bin", grown);
    WriteFile(m_ws / "mode.bin", moded);
    WriteFile(m_ws / "old.txt", "old");
    AgeFiles();
    const std::int64_t oldTicks = posix::Stat(m_ws / "grow.bin")->lastWriteTicks;
    WriteFile(m_ws / "fresh.txt", "fresh");
    const std::string tail = RandomBytes(100000, 6);
    std::atomic<bool> appended{false};
    std::atomic<bool> chmodded{false};
    const std::string error = RunSave(false, [&](const SaveProgress& value) {
        // Told after each chunk of a large file: the rest is still to be read.
        if (value.CurrentFile == "grow.bin" && !appended.exchange(true)) {
            auto fd = posix::OpenFile(m_ws / "grow.bin", posix::OpenMode::Append);
            posix::WriteAll(fd.Get(), tail.data(), tail.size(), "grow.bin");
            posix::SetLastWriteTicks(m_ws / "grow.bin", oldTicks);
        }
        if (value.CurrentFile == "mode.bin" && !chmodded.exchange(true)) RunShell("chmod 600 mode.bin", m_ws.Path());
    });
    ASSERT_EQ(error, "");
    ASSERT_TRUE(appended);
    ASSERT_TRUE(chmodded);
    EXPECT_EQ(std::vector<std::string>{"old.txt"}, [&] {
        std::vector<std::string> keys;
        for (const auto& [key, entry] : m_cache.entries) keys.push_back(key);
        return keys;
    }());
    const auto old = posix::Stat(m_ws / "old.txt");
    EXPECT_EQ(m_cache.entries.at("old.txt").Inode, old->inode);
    EXPECT_EQ(m_cache.entries.at("old.txt").ChangeTimeUtcTicks, old->changeTicks);
    const std::int64_t stored = static_cast<std::int64_t>(grown.size() + tail.size() + moded.size());
    EXPECT_EQ(Count("SELECT total_bytes FROM snapshots;"), stored + 3 + 5);
    EXPECT_EQ(Count("SELECT sum(bytes) FROM contents;"), stored + 3 + 5);
    EXPECT_EQ(Count("SELECT sum(chunk_len) FROM content_chunks;"), stored + 3 + 5);
}

// The change time must lie 2 seconds before the read as well: a file whose last write was put far
// back (touch -d, cp -p) just before the save gets no row, so a rewrite within the same change-time
// tick cannot hide behind it.
TEST_F(SaveServiceTest, AFileChangedJustBeforeTheReadIsNotCachedWhateverItsLastWriteTime) {
    SetChangeTimeAge("0");
    for (int attempt = 0; attempt < 10; ++attempt) {
        m_cache.entries.clear();
        const std::int64_t start = posix::UtcNowTicks();
        WriteFile(m_ws / "a.txt", "abc");
        AgeFiles();
        ASSERT_EQ(RunSave(), "");
        // The change and the read must fall within the granularity; a machine too busy for that
        // tries again.
        if (posix::UtcNowTicks() - start >= CompactExecutor::kTimestampGranularityTicks * 3 / 4) continue;
        EXPECT_TRUE(m_cache.entries.empty());
        SetChangeTimeAge("3600");
        ASSERT_EQ(RunSave(), "");
        EXPECT_TRUE(m_cache.entries.contains("a.txt"));
        return;
    }
    GTEST_SKIP() << "no save came within 1.5 s of its file's change";
}

// Files and folders the newest snapshot already holds get no new rows, and the manifest ends
// exactly as when every file is read and every row written: the same saves, once trusting the
// cache and once with it emptied before each save, leave the same contents, chunk lists, trees and
// snapshot rows. An unchanged save gives the same tree ids.
TEST_F(SaveServiceTest, RowsOfWhatTheNewestSnapshotHoldsAreNotWrittenAgainAndTheManifestIsTheSame) {
    const std::vector<std::function<void()>> steps = {
        [&] {
            WriteFile(m_ws / "d/a.txt", "alpha");
            WriteFile(m_ws / "d/b.bin", RandomBytes(300000, 1));
            WriteFile(m_ws / "e/f/g.txt", "deep");
            WriteFile(m_ws / "x.txt", "x");
            posix::CreateSymlink("d/a.txt", m_ws / "link");
            posix::MakeDirectories(m_ws / "empty");
        },
        [&] {
            WriteFile(m_ws / "d/a.txt", "alpha, edited");
            RunShell("rm x.txt", m_ws.Path());
            WriteFile(m_ws / "n/new.txt", "new");
        },
        [&] { WriteFile(m_ws / "x.txt", "x"); },  // back under its old time: its cache row fits
        [] {},
    };
    auto dump = [&] {
        const std::string db = KavelPaths::GetManifestDbPath(m_ws.Path());
        return RunShell("sqlite3 \"" + db +
                            "\" 'SELECT * FROM contents ORDER BY 1; SELECT * FROM content_chunks ORDER BY 1, 2; "
                            "SELECT tree_hash, entry_count, hex(payload), first_seen_seq FROM trees ORDER BY 1; "
                            "SELECT seq, status, root_tree_hash, file_count, dir_count, symlink_count, total_bytes, "
                            "new_file_content_hash, new_file_content_count, new_file_content_bytes FROM snapshots "
                            "ORDER BY 1;'",
                        m_ws.Path())
            .out;
    };
    auto run = [&](bool emptyCache) {
        RunShell("rm -rf ./* .kavel && mkdir .kavel", m_ws.Path());
        m_cache.entries.clear();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i == 2) {
                // The first snapshot forgotten and its own contents collected: x.txt's content (the
                // only one of one byte) is gone, while the cache still has x.txt's row.
                RunShell("sqlite3 .kavel/store/manifests/manifest.db 'DELETE FROM snapshots WHERE seq = 1; "
                         "DELETE FROM content_chunks WHERE content_hash IN (SELECT content_hash FROM contents "
                         "WHERE bytes = 1); DELETE FROM contents WHERE bytes = 1;'",
                         m_ws.Path());
            }
            steps[i]();
            AgeFiles();
            if (emptyCache) m_cache.entries.clear();
            EXPECT_EQ(RunSave(), "");
        }
        return dump();
    };

    const std::string trusted = run(false);
    EXPECT_EQ(Count("SELECT count(DISTINCT root_tree_hash) FROM snapshots WHERE seq >= 3;"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM snapshots WHERE status = 1;"), 3);
    EXPECT_EQ(Count("SELECT count(*) FROM contents WHERE bytes = 1;"), 1);

    // What the index of the newest snapshot answers.
    auto index = PreviousSnapshotIndex::TryOpen(KavelPaths::GetManifestDbPath(m_ws.Path()), "main");
    ASSERT_NE(index, nullptr);
    const std::string aHash = m_cache.entries.at("d/a.txt").ContentHash;
    const std::string bHash = m_cache.entries.at("d/b.bin").ContentHash;
    EXPECT_TRUE(index->HoldsFile("d/a.txt", aHash));
    EXPECT_TRUE(index->HoldsFile("d/b.bin", bHash));
    EXPECT_FALSE(index->HoldsFile("d/b.bin", aHash));
    EXPECT_FALSE(index->HoldsFile("d/missing", aHash));
    EXPECT_FALSE(index->HoldsFile("nofolder/a.txt", aHash));
    EXPECT_FALSE(index->HoldsFile("link", aHash));
    EXPECT_TRUE(index->HoldsTree("", index->RootTreeHash()));
    EXPECT_FALSE(index->HoldsTree("d", index->RootTreeHash()));
    // A folder forgotten is read again when asked about.
    index->ForgetFolder("d");
    index->ForgetFolder("");
    EXPECT_TRUE(index->HoldsFile("d/a.txt", aHash));
    EXPECT_FALSE(index->HoldsFile("d/a.txt", bHash));
    EXPECT_TRUE(index->HoldsTree("", index->RootTreeHash()));
    // Threads asking at once about files of two folders, more threads than the index has slots for
    // the last folder asked about (so that some share one): every answer is that of the folder asked.
    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> askers;
        for (int t = 0; t < 72; ++t) {
            askers.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    const bool inFolder = (i + t) % 2 == 0;
                    if (index->HoldsFile(inFolder ? "d/a.txt" : "link", aHash) != inFolder) ++wrong;
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(PreviousSnapshotIndex::TryOpen(KavelPaths::GetManifestDbPath(m_ws.Path()), "other"), nullptr);
    index.reset();

    EXPECT_EQ(run(true), trusted);
}

// The cache is read a batch of files at a time as the walk reaches them, and the newest snapshot's
// folders are held only while the save works in them; an unchanged save still finds every row and
// every folder: in a folder of more files than two batches, down a chain of 40 folders and among
// many small folders. Nothing is read again, no row is written, and the changed files of a later save are the only
// ones read, wherever their batch falls.
TEST_F(SaveServiceTest, UnchangedFilesAreFoundInTheCacheBatchByBatchInWideAndDeepTrees) {
    std::string deep = "deep";
    for (int level = 0; level < 40; ++level) deep += "/l" + std::to_string(level);
    const auto made = RunShell(
        "mkdir wide && for i in $(seq 1 1300); do echo x > wide/f$i; done && "
        "mkdir -p " + deep + " && d=deep && for l in $(seq 0 39); do d=$d/l$l; echo x > $d/a; echo x > $d/b; done && "
        "for d in $(seq 1 60); do mkdir m$d; for i in 1 2 3 4 5; do echo x > m$d/f$i; done; done && echo x > r.txt",
        m_ws.Path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Every file holds the same bytes, so that there is one chunk to store; a row is reused only for
    // the file it describes (its inode and change time), so a row taken for another file's shows.
    AgeFiles();
    constexpr std::size_t kFiles = 1300 + 80 + 300 + 1;

    struct Run {
        std::size_t staged = 0;      // files read and chunked (each gets a cache row)
        std::int64_t batchReads = 0;  // batch queries of the cache
    };
    auto save = [&] {
        auto sqlite = std::make_unique<SqliteFileMetaCache>(KavelPaths::GetFileMetaDbPath(m_ws.Path()));
        SqliteFileMetaCache* inner = sqlite.get();
        StagedFileMetaCache cache(std::move(sqlite), false);
        m_saveCache = &cache;
        const std::string error = RunSave();
        m_saveCache = &m_cache;
        EXPECT_EQ(error, "");
        Run run{cache.StagedCount(), inner->InListQueryCount() + inner->JsonEachQueryCount()};
        cache.CommitAndDispose();
        return run;
    };
    EXPECT_EQ(save().staged, kFiles);

    const Run unchanged = save();
    EXPECT_EQ(unchanged.staged, 0u);
    EXPECT_GE(unchanged.batchReads, static_cast<std::int64_t>(kFiles / CompactPipeline::kBatchSize));
    EXPECT_EQ(Count("SELECT count(DISTINCT root_tree_hash) FROM snapshots WHERE status = 1;"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM contents WHERE first_seen_seq = 2;"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM trees WHERE first_seen_seq = 2;"), 0);

    WriteFile(m_ws / "wide/f700", "changed 1");
    WriteFile(m_ws / (deep + "/b"), "changed 2");
    WriteFile(m_ws / "m60/f5", "changed 3");
    RunShell("touch -d '2020-01-01 00:00' wide/f700 " + deep + "/b m60/f5", m_ws.Path());
    EXPECT_EQ(save().staged, 3u);
    EXPECT_EQ(Count("SELECT count(*) FROM contents WHERE first_seen_seq = 3;"), 3);
    EXPECT_EQ(Count("SELECT count(DISTINCT root_tree_hash) FROM snapshots WHERE status = 1;"), 2);
}

TEST_F(SaveServiceTest, EmptyFolderAndArgumentErrors) {
    EXPECT_EQ(RunSave(), "No eligible entries to compact (workspace is empty or all entries are ignored).");
    EXPECT_EQ(Count("SELECT count(*) FROM snapshots;"), 0);
    posix::MakeDirectories(m_ws / "only/empty/dirs");
    EXPECT_EQ(RunSave(), "");

    ZstdCasChunkStore store(KavelPaths::GetCasStoreRoot(m_ws.Path()), 3);
    Blake3HashCalculator calc;
    EXPECT_THROW(SaveService(nullptr, &store, &calc), ArgumentNullError);
    SaveService service(&m_cache, &store, &calc);
    try {
        service.RunCore(m_ws.Path(), nullptr, "cas:1", 4, 2, 8, 3, 1, {}, "", {}, {}, false);
        FAIL();
    } catch (const ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), "manifestWriter");
    }
}

} // namespace
} // namespace kavel::test
