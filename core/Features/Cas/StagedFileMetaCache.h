#pragma once
// Sits between a save and the file-metadata cache database: new entries are staged in memory and
// written in one batch by Commit once the snapshot is complete, so a failed or cancelled save never
// changes filemeta.db. Reads see staged entries first and otherwise fall through to the inner cache
// (never with fullRescan, which makes every file be read again).

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/Features/Cas/IBatchFileMetaCache.h"
#include "core/Features/Cas/IFileMetaCache.h"

namespace kavel {

// Staging and reads may run concurrently from many threads. Commits are serialised; stage nothing
// while a commit runs (an entry restaged with other values during a commit stays for the next one).
class StagedFileMetaCache final : public IFileMetaCache, public IBatchFileMetaCache {
public:
    // Owns inner and disposes it. A null inner -> ArgumentNullError("inner").
    StagedFileMetaCache(std::unique_ptr<IFileMetaCache> inner, bool fullRescan);
    ~StagedFileMetaCache() override;
    StagedFileMetaCache(const StagedFileMetaCache&) = delete;
    StagedFileMetaCache& operator=(const StagedFileMetaCache&) = delete;

    // After Dispose every operation fails with ObjectDisposedError ("StagedFileMetaCache").
    std::optional<FileMetaCacheEntry> Get(const std::string& logicalPath, const CancellationToken& token = {}) override;
    // Stages the entry under its path (replacing an earlier staged one); the inner cache is not touched.
    void Upsert(const FileMetaCacheEntry& entry, const CancellationToken& token = {}) override;
    std::unordered_map<std::string, FileMetaCacheEntry> GetMany(const std::vector<std::string>& logicalPaths,
                                                               const CancellationToken& token = {}) override;

    // Writes every staged entry to the inner cache (one transaction when it is a SqliteFileMetaCache),
    // then unstages them. Nothing staged: the inner cache is not touched. A failed or cancelled commit
    // leaves everything staged and propagates the error.
    void Commit(const CancellationToken& token = {});
    // Commit for the last use of the cache, then Dispose: the staged entries are handed over instead
    // of copied. Staged entries are
    // discarded whether the commit succeeds or not; its error propagates.
    void CommitAndDispose(const CancellationToken& token = {});

    // Discards staged entries and disposes the inner cache (its errors ignored). Repeated calls do nothing.
    void Dispose();

    std::size_t StagedCount() const;

private:
    void ThrowIfDisposed() const;
    // The entries to commit, in key order (moved out of the stage when take is set).
    std::vector<FileMetaCacheEntry> EntriesToCommit(bool take);
    // Writes entries to the inner cache.
    void WriteToInner(const std::vector<FileMetaCacheEntry>& entries, const CancellationToken& token);

    std::unique_ptr<IFileMetaCache> m_inner;
    const bool m_fullRescan;
    mutable std::shared_mutex m_stagedMutex;  // guards m_staged
    std::unordered_map<std::string, FileMetaCacheEntry> m_staged;
    std::mutex m_commitMutex;  // serialises Commit and Dispose
    std::atomic<bool> m_disposed{false};
};

} // namespace kavel
