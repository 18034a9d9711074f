// A restore over a working folder that already holds the snapshot asks the save's file-metadata
// cache about its files a batch at a time, as the walk of the snapshot reaches them, and finds every
// one of them there: in a folder of more files than a batch, down a deep chain of folders and among
// many small ones. The snapshot comes from the real program; the restore runs in process, over the
// cache the program wrote, so that its reads can be counted.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/IBatchFileMetaCache.h"
#include "core/Features/Cas/SqliteFileMetaCache.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Restore/RestoreService.h"
#include "core/Features/Save/CompactExecutor.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// The cache the program wrote, with its reads counted.
class CountingCache final : public IFileMetaCache, public IBatchFileMetaCache {
public:
    explicit CountingCache(const std::string& path) : m_inner(path) {}
    std::optional<FileMetaCacheEntry> Get(const std::string& path, const CancellationToken& token) override {
        ++gets;
        return m_inner.Get(path, token);
    }
    void Upsert(const FileMetaCacheEntry& entry, const CancellationToken& token) override { m_inner.Upsert(entry, token); }
    std::unordered_map<std::string, FileMetaCacheEntry> GetMany(const std::vector<std::string>& paths,
                                                               const CancellationToken& token) override {
        ++batches;
        asked += static_cast<int>(paths.size());
        auto rows = m_inner.GetMany(paths, token);
        found += static_cast<int>(rows.size());
        return rows;
    }
    std::atomic<int> gets{0};
    std::atomic<int> batches{0};
    std::atomic<int> asked{0};
    std::atomic<int> found{0};

private:
    SqliteFileMetaCache m_inner;
};

class RestoreCacheReadsEndToEndTest : public WorkspaceFixture {};

TEST_F(RestoreCacheReadsEndToEndTest, ARestoreWithNothingToDoFindsEveryFileInTheCacheBatchByBatch) {
    constexpr int kFiles = 1300 + 60 + 200 + 1;
    Shell("mkdir wide && for i in $(seq 1 1300); do echo x > wide/f$i; done && "
          "d=deep && for l in $(seq 1 30); do d=$d/l$l; mkdir -p $d; echo x > $d/a; echo x > $d/b; done && "
          "for d in $(seq 1 40); do mkdir m$d; for i in 1 2 3 4 5; do echo x > m$d/f$i; done; done && "
          "echo x > r.txt && find . -path ./.kavel -prune -o -type f -exec touch -d '2020-01-01 00:00' {} +");
    // One content for all (one chunk to store): the cache's rows tell the files apart by their inodes.
    RunOptions options = Opts();
    // The files were just written: their change times count as an hour older, so the save caches them.
    options.env[CompactExecutor::kChangeTimeAgeVariable] = "3600";
    auto saved = RunKavel({"save"}, options);
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    ASSERT_EQ(Sql("SELECT count(*) FROM snapshots WHERE status = 1;"), "1");
    const std::string before = Shell("find . -path ./.kavel -prune -o -type f -printf '%i %T@ %C@ %p\\n' | sort");

    auto cache = std::make_shared<CountingCache>(KavelPaths::GetFileMetaDbPath(m_ws.Path()));
    RestoreService service(std::make_shared<ZstdCasChunkStore>(KavelPaths::GetCasStoreRoot(m_ws.Path()), 4), cache);
    std::atomic<std::int64_t> processed{0};
    auto restore = [&] {
        processed = 0;
        service.RestoreFromManifestDb(m_ws.Path(), KavelPaths::GetManifestDbPath(m_ws.Path()), 1, 4, std::nullopt,
                                      [&](const ExtractProgress& value) {
                                          // Reports come from several threads: the largest count is the last.
                                          std::int64_t seen = processed.load();
                                          while (seen < value.ProcessedFiles &&
                                                 !processed.compare_exchange_weak(seen, value.ProcessedFiles)) {
                                          }
                                      },
                                      {});
    };
    restore();

    EXPECT_EQ(processed.load(), kFiles);
    EXPECT_EQ(cache->gets.load(), 0);  // every file was judged from its batch's rows
    EXPECT_EQ(cache->asked.load(), kFiles);
    EXPECT_EQ(cache->found.load(), kFiles);
    EXPECT_GE(cache->batches.load(), 3);
    // Nothing was rewritten, moved or even touched.
    EXPECT_EQ(Shell("find . -path ./.kavel -prune -o -type f -printf '%i %T@ %C@ %p\\n' | sort"), before);

    // Files of the same length whose rows no longer describe them are hashed, without a second
    // question to the cache, and written again.
    Shell("echo y > wide/f600 && echo y > deep/l1/l2/b");
    restore();
    EXPECT_EQ(processed.load(), kFiles);
    EXPECT_EQ(cache->gets.load(), 0);
    EXPECT_EQ(Shell("cat wide/f600 deep/l1/l2/b"), "x\nx");
}

} // namespace
} // namespace kavel::test
