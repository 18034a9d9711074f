#pragma once
// Keeps filemeta.db in step with the chunk store after garbage collection: purges the cache rows
// whose chunk list names a deleted chunk (the list read as a save reads it: chunks_blob when the
// row has one, else chunks_json), and tidies the database (optimize, WAL checkpoint, rows of empty
// files without chunks, optional VACUUM).
//
// Every operation is best effort: after its argument checks and a first cancellation test it never
// raises; its result says what was done. It holds no state; each call opens and closes its own
// connection (read-write, the file is never created). One call at a time per workspace.

#include <functional>

#include "core/Features/Gc/Interfaces/IGcCacheDbMaintenance.h"

namespace kavel {

class SqliteConnection;

class FileMetaCacheDbMaintenance final : public IGcCacheDbMaintenance {
public:
    // (optimized, vacuumed); (false, false) without filemeta.db or on any failure.
    std::pair<bool, bool> Maintain(const std::string& workspaceRoot, bool vacuum, const CancellationToken& token) override;
    // True when there was nothing to do or the purge committed; false when an error stopped it (the
    // database is then unchanged). A row whose chunk list cannot be read (not JSON, or no chunk for a
    // file that is not empty) counts as naming a deleted chunk.
    bool PurgeDeletedCas(const std::string& workspaceRoot, const std::vector<std::string>& deletedObjectIds,
                         const CancellationToken& token) override;
    bool PurgeDeletedCasFromFile(const std::string& workspaceRoot, const GcSpillFolder& folder, const std::string& name,
                                 const CancellationToken& token) override;

    // The first table, by name, with a column "chunks_json" (any case); empty when there is none.
    static std::string FindChunksTable(SqliteConnection& connection);
    // "name" with every double quote doubled, in double quotes.
    static std::string QuoteIdent(const std::string& name);
    // "INSERT OR IGNORE INTO __gc_deleted_cas(id) VALUES ($p0),($p1),...;" for count ids.
    static std::string BuildDeletedIdsInsertSql(std::size_t count);

private:
    // Shared body of both purges; feed calls add(id) for every id.
    bool Purge(const std::string& workspaceRoot,
               const std::function<void(const std::function<void(const std::string&)>& add)>& feed,
               const CancellationToken& token);
};

} // namespace kavel
