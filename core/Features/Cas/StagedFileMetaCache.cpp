/*
 * Holds new cache entries in a map in memory and passes them to the wrapped cache in sorted
 * batches. Upsert fills the map, Get and GetMany look there before asking the inner cache, and
 * Commit or CommitAndDispose empties it through EntriesToCommit and WriteToInner. One mutex guards
 * the map and another orders commits against disposal; where both are held, the commit mutex is
 * taken first.
 */
#include "core/Features/Cas/StagedFileMetaCache.h"

#include <algorithm>

#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/SqliteFileMetaCache.h"

namespace kavel {

StagedFileMetaCache::StagedFileMetaCache(std::unique_ptr<IFileMetaCache> inner, bool fullRescan)
    : m_inner(std::move(inner)), m_fullRescan(fullRescan) {
    // Tests the member, because the parameter has already been moved from and is null here.
    if (!m_inner) throw ArgumentNullError("inner");
}

StagedFileMetaCache::~StagedFileMetaCache() {
    Dispose();
}

void StagedFileMetaCache::ThrowIfDisposed() const {
    if (m_disposed.load()) throw ObjectDisposedError("StagedFileMetaCache");
}

std::optional<FileMetaCacheEntry> StagedFileMetaCache::Get(const std::string& logicalPath, const CancellationToken& token) {
    ThrowIfDisposed();
    {
        std::shared_lock lock(m_stagedMutex);
        auto it = m_staged.find(logicalPath);
        // A staged entry wins even under a full rescan, since this run produced it; it is copied
        // while the lock is held.
        if (it != m_staged.end()) return it->second;
    }
    if (m_fullRescan) return std::nullopt;
    return m_inner->Get(logicalPath, token);
}

void StagedFileMetaCache::Upsert(const FileMetaCacheEntry& entry, const CancellationToken&) {
    ThrowIfDisposed();
    std::unique_lock lock(m_stagedMutex);
    m_staged.insert_or_assign(entry.LogicalPath, entry);
}

std::unordered_map<std::string, FileMetaCacheEntry> StagedFileMetaCache::GetMany(const std::vector<std::string>& logicalPaths,
                                                                                const CancellationToken& token) {
    ThrowIfDisposed();
    std::unordered_map<std::string, FileMetaCacheEntry> result;
    if (logicalPaths.empty()) return result;
    // Null when the inner cache cannot answer in batches; the paths are then looked up one at a
    // time at the end.
    auto* batch = dynamic_cast<IBatchFileMetaCache*>(m_inner.get());
    std::vector<std::string> wanted;
    {
        std::shared_lock lock(m_stagedMutex);
        // Nothing staged (a save reads before it stages, and an unchanged save stages nothing): the
        // inner cache's answer as it is.
        if (m_staged.empty() && !m_fullRescan && batch) {
            // Released before the inner read so that a slow lookup does not hold up threads that
            // stage entries.
            lock.unlock();
            return batch->GetMany(logicalPaths, token);
        }
        // Splits the request: for paths a and b with only a staged, a goes into the result and b
        // into wanted. Under a full rescan b is left out altogether, so the caller sees it as not
        // cached.
        for (const auto& path : logicalPaths) {
            token.ThrowIfCancellationRequested();
            auto it = m_staged.find(path);
            if (it != m_staged.end()) {
                result.insert_or_assign(path, it->second);
            } else if (!m_fullRescan) {
                wanted.push_back(path);
            }
        }
    }
    if (m_fullRescan || wanted.empty()) return result;
    if (batch) {
        for (auto& [path, entry] : batch->GetMany(wanted, token)) result.insert_or_assign(path, std::move(entry));
        return result;
    }
    for (const auto& path : wanted) {
        token.ThrowIfCancellationRequested();
        if (path.empty()) continue;
        if (auto entry = m_inner->Get(path, token)) {
            // The key is copied out before the entry is moved, as the move may empty LogicalPath.
            // The result is keyed by the path the entry carries.
            std::string key = entry->LogicalPath;
            result.insert_or_assign(std::move(key), std::move(*entry));
        }
    }
    return result;
}

std::vector<FileMetaCacheEntry> StagedFileMetaCache::EntriesToCommit(bool take) {
    std::vector<FileMetaCacheEntry> entries;
    {
        std::unique_lock lock(m_stagedMutex);
        entries.reserve(m_staged.size());
        for (auto& [path, entry] : m_staged) {
            if (take) {
                entries.push_back(std::move(entry));
            } else {
                entries.push_back(entry);
            }
        }
        // Moving the values out leaves their keys behind with hollow entries, so the map is
        // cleared under the same lock, before a reader can find one.
        if (take) m_staged.clear();
    }
    // In key order the cache's index grows at its end instead of at random pages.
    std::sort(entries.begin(), entries.end(),
              [](const FileMetaCacheEntry& a, const FileMetaCacheEntry& b) { return a.LogicalPath < b.LogicalPath; });
    return entries;
}

void StagedFileMetaCache::WriteToInner(const std::vector<FileMetaCacheEntry>& entries, const CancellationToken& token) {
    if (auto* sqlite = dynamic_cast<SqliteFileMetaCache*>(m_inner.get())) {
        sqlite->UpsertMany(entries, token);
        return;
    }
    // Without a batch write, an error or cancellation can leave the first entries written. Commit
    // still has them all staged then, and its next run upserts them again.
    for (const auto& entry : entries) {
        token.ThrowIfCancellationRequested();
        m_inner->Upsert(entry, token);
    }
}

void StagedFileMetaCache::Commit(const CancellationToken& token) {
    ThrowIfDisposed();
    std::lock_guard commitLock(m_commitMutex);
    // Checked again because Dispose may have run while this call waited for the mutex, leaving no
    // inner cache to write to.
    ThrowIfDisposed();
    const std::vector<FileMetaCacheEntry> entries = EntriesToCommit(false);
    if (entries.empty()) return;
    // Works on copies with the stage lock free, so reads still find the staged entries during the
    // write. An exception leaves before the loop below and nothing is unstaged.
    WriteToInner(entries, token);
    // Unstage what was written; an entry restaged meanwhile with other values stays for the next commit.
    std::unique_lock lock(m_stagedMutex);
    for (const auto& entry : entries) {
        auto it = m_staged.find(entry.LogicalPath);
        if (it != m_staged.end() && it->second == entry) m_staged.erase(it);
    }
}

void StagedFileMetaCache::CommitAndDispose(const CancellationToken& token) {
    ThrowIfDisposed();
    std::vector<FileMetaCacheEntry> entries;
    {
        // The scope ends before the guard below is created: Dispose locks this same non-recursive
        // mutex and would deadlock if it were still held.
        std::lock_guard commitLock(m_commitMutex);
        ThrowIfDisposed();
        entries = EntriesToCommit(true);
    }
    // Its destructor disposes the cache on a normal return and also when WriteToInner throws.
    struct DisposeAtEnd {
        StagedFileMetaCache& cache;
        ~DisposeAtEnd() { cache.Dispose(); }
    } disposeAtEnd{*this};
    if (!entries.empty()) WriteToInner(entries, token);
}

void StagedFileMetaCache::Dispose() {
    std::lock_guard commitLock(m_commitMutex);
    // The flag is set before anything is torn down, and the exchange lets just one call go on, so
    // the destructor may follow an explicit Dispose.
    if (m_disposed.exchange(true)) return;
    {
        std::unique_lock lock(m_stagedMutex);
        m_staged.clear();
    }
    try {
        // If this throws, the reset is skipped and the inner cache is freed with the member
        // itself.
        if (auto* sqlite = dynamic_cast<SqliteFileMetaCache*>(m_inner.get())) sqlite->Dispose();
        m_inner.reset();
    } catch (...) {
        // run from a destructor too: the inner store is only a cache, rebuilt by the next save
    }
}

std::size_t StagedFileMetaCache::StagedCount() const {
    std::shared_lock lock(m_stagedMutex);
    return m_staged.size();
}

} // namespace kavel
