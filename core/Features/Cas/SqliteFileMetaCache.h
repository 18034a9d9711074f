#pragma once
// The file-metadata cache database (.kavel/store/filemeta.db): for every logical path a save has read
// and chunked, the file's length, last-write time, inode, change time, content hash and chunk list.
//
// Schema (stored on disk; garbage collection's cache maintenance relies on it), one rowid table:
//   file_meta_cache(logical_path TEXT PRIMARY KEY, length INTEGER NOT NULL,
//                   last_write_utc TEXT NOT NULL, content_hash TEXT NOT NULL, chunks_json TEXT NOT NULL,
//                   last_write_utc_ticks INTEGER, chunks_blob BLOB, inode INTEGER, change_utc_ticks INTEGER)
// The last four columns were added later: a database without them is upgraded in place with ALTER
// TABLE. Rows written before hold NULL there: a read fills in the tick count and the blob
// (backfill); the inode (its 64 bits stored as a signed integer) and the change time (ticks) cannot
// be known and read as 0, so such a row describes no file until a save writes it anew. Every
// upsert fills each column that exists, so the text and tick columns describe the same instant and
// the blob holds the same JSON as chunks_json (see ChunkListJson and FileMetaTimeText for the
// encodings).
// Paths compare exactly, byte for byte, in the database and in every map of this class.

#include <atomic>
#include <functional>
#include <optional>
#include <unordered_map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Cas/IBatchFileMetaCache.h"
#include "core/Features/Cas/IFileMetaCache.h"

namespace kavel {

// One instance serves many concurrent callers. Reads use pooled connections (one per concurrent
// reader, with their prepared statements); each write opens a connection of its own.
class SqliteFileMetaCache final : public IFileMetaCache, public IBatchFileMetaCache {
public:
    static constexpr int kInListSize = 512;  // parameters of the one IN-list statement

    struct Options {
        bool allowJsonEach = true;  // false: batches of more than 512 paths use several IN lists
    };

    // Makes the path absolute and creates its parent folder; does not open the database. A blank path
    // -> ArgumentError naming "databasePath".
    explicit SqliteFileMetaCache(const std::string& databasePath);
    SqliteFileMetaCache(const std::string& databasePath, Options options);
    ~SqliteFileMetaCache() override;
    SqliteFileMetaCache(const SqliteFileMetaCache&) = delete;
    SqliteFileMetaCache& operator=(const SqliteFileMetaCache&) = delete;

    // The stored entry, or nothing. A row whose tick count is outside the range of times is a miss.
    // After Dispose: ObjectDisposedError ("SqliteFileMetaCache").
    std::optional<FileMetaCacheEntry> Get(const std::string& logicalPath, const CancellationToken& token = {}) override;
    void Upsert(const FileMetaCacheEntry& entry, const CancellationToken& token = {}) override;
    std::unordered_map<std::string, FileMetaCacheEntry> GetMany(const std::vector<std::string>& logicalPaths,
                                                               const CancellationToken& token = {}) override;
    // Writes every entry in one transaction on one connection with one statement; nothing of the
    // batch is written when any entry fails. An empty batch does not open the database.
    void UpsertMany(const std::vector<FileMetaCacheEntry>& entries, const CancellationToken& token = {});

    // Closes every pooled connection; later operations fail with ObjectDisposedError. A connection in
    // use is closed when its operation ends. Repeated calls do nothing.
    void Dispose();

    const std::string& DatabasePath() const noexcept { return m_path; }
    // Counts of batch queries run so far (for diagnostics and tests).
    std::int64_t InListQueryCount() const noexcept { return m_inListQueries.load(); }
    std::int64_t JsonEachQueryCount() const noexcept { return m_jsonEachQueries.load(); }
    bool HasTicksColumn() const noexcept { return m_hasTicks.load(); }
    bool HasBlobColumn() const noexcept { return m_hasBlob.load(); }
    bool HasIdentityColumns() const noexcept { return m_hasIdentity.load(); }

private:
    struct ReadConnection;
    class ReadLease;

    void ThrowIfDisposed() const;
    void EnsureInitialized(const CancellationToken& token);
    SqliteConnection OpenConnection() const;
    std::unique_ptr<ReadConnection> AcquireReadConnection();
    // Keeps connection for the next reader; cannot throw (it closes where it cannot be kept).
    void ReleaseReadConnection(std::unique_ptr<ReadConnection> connection) noexcept;
    void RunInLists(ReadConnection& connection, SqliteStatement& statement, std::span<const std::string_view> paths,
                    const CancellationToken& token, const std::function<void(SqliteStatement&)>& onRow);
    void FetchFallbackAndBackfill(ReadConnection& connection, const std::vector<std::string>& missing,
                                  const std::unordered_map<std::string, std::pair<std::string, std::int64_t>>& known,
                                  std::unordered_map<std::string, FileMetaCacheEntry>& result,
                                  const CancellationToken& token);
    static void BackfillBestEffort(ReadConnection& connection, const std::string& path, std::int64_t ticks,
                                   const std::string& chunksJson) noexcept;
    std::string BuildUpsertSql() const;

    std::string m_path;
    Options m_options;

    std::mutex m_initMutex;  // serialises the one-time initialisation
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_hasTicks{false};
    std::atomic<bool> m_hasBlob{false};
    std::atomic<bool> m_hasIdentity{false};  // inode and change_utc_ticks
    std::atomic<bool> m_jsonEach{false};
    std::atomic<bool> m_disposed{false};

    mutable std::mutex m_poolMutex;  // guards m_idle and the disposed transition
    std::vector<std::unique_ptr<ReadConnection>> m_idle;

    std::atomic<std::int64_t> m_inListQueries{0};
    std::atomic<std::int64_t> m_jsonEachQueries{0};
};

} // namespace kavel
