#include "core/Features/Restore/RestoreService.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Fs/NestedWorkspaceGuard.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/KavelSnapshotIdGenerator.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/IBatchFileMetaCache.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Cas/ManifestDb/TypedSnapshotPaths.h"
#include "core/Features/Cas/SqliteFileMetaCache.h"
#include "core/Features/Extract/ExtractExecutor.h"
#include "core/Features/Extract/ExtractPipeline.h"
#include "core/Features/Extract/ExtractService.h"
#include "core/Features/Restore/RestoreIncludePaths.h"
#include "core/Features/Restore/RestoreMovedStore.h"
#include "core/Features/Restore/RestorePathOps.h"
#include "core/Features/Restore/RestoreRecordRules.h"
#include "core/Features/Restore/RestoreRollback.h"

namespace kavel {

namespace {

// What one run places in the working folder, and how it gets things out of the way. Each item is
// recorded in the journal, and the record made durable, before the run touches its path. Folders
// are placed by the walk; files are planned by the worker that writes them, so that checking,
// stashing and writing run in parallel; links by the link walk after every file.
class RestorePlacer final : public IExtractFilePlacement {
public:
    // folders: the workspace root and the run's stash folder, both open. touched: where the folders
    // whose entries the run changes are recorded.
    RestorePlacer(const RestoreFolders& folders, std::string runId, RestoreMovedStore& journal,
                  IFileMetaCache* fileMetaCache, posix::MoveWarnings& stashWarnings, RestoreTouchedFolders& touched)
        : m_root(folders.Root), m_folders(folders), m_runId(std::move(runId)), m_journal(journal),
          m_fileMetaCache(fileMetaCache), m_stashWarnings(stashWarnings), m_touched(touched) {}

    // A folder of the snapshot (the walk's thread).
    void PlaceFolder(const std::string& relativePath) {
        if (relativePath.empty()) return;
        auto segments = Split(relativePath);
        EnsureAncestors(segments);
        std::string target = ExtractExecutor::BuildTargetPath(m_root, relativePath);
        PlaceOneFolder(target, relativePath);
        m_placedFolders.insert(std::move(target));
    }

    // Makes the folders recorded by the walk and not made yet, in their order, once their records
    // are durable (one flush for many). The walk's thread; called when the folders are walked.
    void MakeRecordedFolders() {
        if (m_foldersToMake.empty()) return;
        MakeRecordsDurable(m_recordedFolders);
        for (const auto& target : m_foldersToMake) MakeFolder(target);
        m_foldersToMake.clear();
    }

    // A file of the snapshot, before the producer queues it: the folders above it are put in place
    // (and recorded) here, so every folder record precedes the records of the files in it.
    void PlanFile(const std::string& relativePath) {
        auto segments = Split(relativePath);
        if (segments.empty()) throw InvalidDataError("Invalid relative path (empty) in the snapshot.");
        EnsureAncestors(segments);
        MakeRecordedFolders();
    }

    // A link of the snapshot (caller's thread): frees its path; the caller then creates the link.
    void PlaceLink(const std::string& relativePath) {
        std::string stash;
        const std::string target = PrepareLeaf(relativePath, stash);
        MakeRecordedFolders();
        Record(RestoreMovedItem{target, StashPath(stash), false, {}});
        m_touched.Working.Add(PathText::GetDirectoryName(target));
        if (!stash.empty()) RestoreStashOps::MovePathToStash(m_folders, relativePath, stash, &m_stashWarnings, &m_touched);
    }

    // On a worker, before the file is written: nothing when the working file already holds the
    // snapshot's content (it is left as it is, unrecorded); else the item standing there is stashed
    // and the file goes to a temporary name in the same folder, moved into place once whole.
    std::optional<ExtractExecutor::FileTarget> Prepare(const std::string& relativePath, std::int64_t bytes,
                                                       const std::string& contentHash,
                                                       const CancellationToken& token) override {
        return PrepareMany({FileToPrepare{relativePath, bytes, contentHash}}, token).front();
    }

    // Prepare for the files a worker took together: each one's record is added, all of them are
    // made durable by one flush, and only then is anything stashed.
    std::vector<std::optional<ExtractExecutor::FileTarget>> PrepareMany(const std::vector<FileToPrepare>& files,
                                                                       const CancellationToken& token) override {
        std::vector<std::optional<ExtractExecutor::FileTarget>> targets(files.size());
        std::vector<std::pair<std::size_t, std::string>> stashes;  // file index, stash name
        std::uint64_t last = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string& relativePath = files[i].RelativePath;
            const bool askCache = !TakeNoCacheRow(relativePath);
            const std::string target = ExtractExecutor::BuildTargetPath(m_root, relativePath);
            auto status = posix::Lstat(target);
            if (status && status->kind == posix::FileKind::Directory) throw RealFolderInTheWay(relativePath, target);
            std::string stash;
            if (status) {
                if (HoldsContent(relativePath, target, *status, files[i].Bytes, files[i].ContentHash, askCache, token)) {
                    continue;
                }
                stash = StashNameFor(relativePath);
            }
            ExtractExecutor::FileTarget file{
                target, PathText::Combine(PathText::GetDirectoryName(target),
                                            RestoreRecordRules::TempFileName(m_runId, ++m_tempCount))};
            last = AddRecord(RestoreMovedItem{file.Path, StashPath(stash), false, file.TempPath});
            // The file is moved into place in this folder by the worker, once its bytes are on disk.
            m_touched.Working.Add(PathText::GetDirectoryName(target));
            if (!stash.empty()) stashes.emplace_back(i, std::move(stash));
            targets[i] = std::move(file);
        }
        if (last != 0) MakeRecordsDurable(last);
        for (const auto& [i, stash] : stashes) {
            RestoreStashOps::MovePathToStash(m_folders, files[i].RelativePath, stash, &m_stashWarnings, &m_touched);
        }
        return targets;
    }

    // On the producer, before the file's chunk list is read: true when the save's cache says the
    // working file holds the content (the answer Prepare would give). Any doubt, a cache miss and
    // every failure included, leaves the decision to Prepare.
    bool IsInPlace(const std::string& relativePath, std::int64_t bytes, const std::string& contentHash,
                   const CancellationToken& token) override {
        if (!m_fileMetaCache || m_cacheFailed.load()) return false;
        std::optional<posix::FileStatus> status;
        try {
            status = posix::Lstat(ExtractExecutor::BuildTargetPath(m_root, relativePath));
        } catch (const OperationCanceledError&) {
            throw;
        } catch (...) {
            return false;
        }
        if (!status) return false;
        const auto known = CacheSaysHolds(relativePath, *status, bytes, contentHash, token, /*fromBatch=*/true);
        if (!known && m_batchRows) {
            // Prepare, which this file goes to now, need not ask the cache again.
            std::lock_guard lock(m_noCacheRowMutex);
            m_noCacheRow.insert(relativePath);
        }
        return known.value_or(false);
    }

    // The cache rows of the batch's files are read in one batch read, which the batch's IsInPlace
    // calls then use; only the rows of one batch are held at a time. Where the cache has no batch
    // reads, or the batch read fails, each file asks on its own.
    void WillCheckInPlace(const std::vector<ManifestFileRow>& batch, const CancellationToken& token) override {
        m_batchRows.reset();
        auto* cache = dynamic_cast<IBatchFileMetaCache*>(m_fileMetaCache);
        if (!cache || m_cacheFailed.load()) return;
        std::vector<std::string> paths;
        paths.reserve(batch.size());
        for (const auto& row : batch) {
            if (row.Bytes > 0 && !row.ContentHash.empty()) paths.push_back(row.RelativePath);
        }
        if (paths.empty()) return;
        try {
            m_batchRows = cache->GetMany(paths, token);
        } catch (const OperationCanceledError&) {
            throw;
        } catch (...) {
            m_batchRows.reset();
        }
    }

private:
    static InvalidOperationError RealFolderInTheWay(const std::string& relativePath, const std::string& target) {
        return InvalidOperationError("Cannot restore '" + relativePath + "' because a real directory exists at '" +
                                     target + "'.");
    }

    // Whether the regular file at target (status) holds the content: known without reading it when
    // the save's file-metadata cache has a row for the path that describes the file (its length,
    // last-write time, inode and change time: the test by which a save trusts the same row); else
    // by hashing it. A cache that cannot be read is not asked again.
    // askCache: false when the file's IsInPlace found no row that describes it in its batch's read.
    bool HoldsContent(const std::string& relativePath, const std::string& target, const posix::FileStatus& status,
                      std::int64_t bytes, const std::string& contentHash, bool askCache,
                      const CancellationToken& token) {
        if (status.kind != posix::FileKind::Regular || status.size != static_cast<std::uint64_t>(bytes)) return false;
        if (askCache) {
            if (auto known = CacheSaysHolds(relativePath, status, bytes, contentHash, token)) return *known;
        }
        return RestoreContentCheck::HoldsContent(target, bytes, contentHash, token);
    }

    // True (once) when the file's IsInPlace found no row that describes it in its batch's read.
    bool TakeNoCacheRow(const std::string& relativePath) {
        std::lock_guard lock(m_noCacheRowMutex);
        return m_noCacheRow.erase(relativePath) > 0;
    }

    // The cache's answer for a file with this status: nothing when the file is not a regular file of
    // bytes bytes, or the cache has no row for the path that describes the file (or cannot be read;
    // it is then not asked again). fromBatch: the row is taken from the current batch's read when
    // there is one (only the IsInPlace calls of that batch may; the workers' Prepare calls run
    // while the producer reads the next batch, and ask on their own).
    std::optional<bool> CacheSaysHolds(const std::string& relativePath, const posix::FileStatus& status,
                                       std::int64_t bytes, const std::string& contentHash,
                                       const CancellationToken& token, bool fromBatch = false) {
        if (status.kind != posix::FileKind::Regular || status.size != static_cast<std::uint64_t>(bytes)) {
            return std::nullopt;
        }
        if (!m_fileMetaCache || m_cacheFailed.load()) return std::nullopt;
        try {
            std::optional<FileMetaCacheEntry> asked;
            const FileMetaCacheEntry* entry = nullptr;
            if (fromBatch && m_batchRows) {
                auto found = m_batchRows->find(relativePath);
                if (found != m_batchRows->end()) entry = &found->second;
            } else if ((asked = m_fileMetaCache->Get(relativePath, token))) {
                entry = &*asked;
            }
            if (entry && entry->LogicalPath == relativePath &&
                entry->Describes(bytes, status.lastWriteTicks, status.inode, status.changeTicks)) {
                return TextUtil::EqualsOrdinalIgnoreCase(entry->ContentHash, contentHash);
            }
        } catch (const OperationCanceledError&) {
            throw;
        } catch (...) {
            m_cacheFailed.store(true);
        }
        return std::nullopt;
    }

    // Adds a record and makes it durable (committed, and the journal's log flushed to disk) before
    // returning. Called from the walk and from every worker: records added while another caller
    // flushes the log are committed together and made durable by one later flush. After a failed
    // add, commit or flush every later call fails (records may have been lost).
    void Record(const RestoreMovedItem& item) { MakeRecordsDurable(AddRecord(item)); }

    // Adds a record to the journal; its number, for MakeRecordsDurable.
    std::uint64_t AddRecord(const RestoreMovedItem& item) {
        std::lock_guard lock(m_journalMutex);
        ThrowIfJournalFailed();
        try {
            m_journal.Add(item);
        } catch (...) {
            m_journalError = std::current_exception();
            throw;
        }
        return ++m_recorded;
    }

    // Returns once every record up to number mine is durable. One flush at a time; the records
    // added while it runs are committed and flushed together by the next one.
    void MakeRecordsDurable(std::uint64_t mine) {
        std::lock_guard flush(m_flushMutex);
        if (m_durable >= mine) return;
        std::uint64_t committed = 0;
        {
            std::lock_guard lock(m_journalMutex);
            ThrowIfJournalFailed();
            try {
                m_journal.CommitToLog();
            } catch (...) {
                m_journalError = std::current_exception();
                throw;
            }
            committed = m_recorded;
        }
        try {
            m_journal.FlushLog();
        } catch (...) {
            std::lock_guard lock(m_journalMutex);
            m_journalError = std::current_exception();
            throw;
        }
        m_durable = committed;
    }

    void ThrowIfJournalFailed() const {
        if (m_journalError) std::rethrow_exception(m_journalError);
    }

    // The checked segments of a snapshot path. A save never records the metadata folder, so a path
    // into it can only come from a damaged tree and must not overwrite the store.
    static std::vector<std::string> Split(const std::string& relativePath) {
        auto segments = ExtractExecutor::SplitRelativePath(relativePath);
        if (!segments.empty() && segments.front() == KavelPaths::kKavelFolderName) {
            throw InvalidDataError("Invalid relative path (inside the workspace's metadata folder): '" +
                                   relativePath + "'.");
        }
        return segments;
    }

    // The target of a link, its folders in place; stash is set when something stands there (a real
    // folder fails the run).
    std::string PrepareLeaf(const std::string& relativePath, std::string& stash) {
        auto segments = Split(relativePath);
        if (segments.empty()) throw InvalidDataError("Invalid relative path (empty) in the snapshot.");
        EnsureAncestors(segments);
        const std::string target = ExtractExecutor::BuildTargetPath(m_root, relativePath);
        auto status = posix::Lstat(target);
        if (status && status->kind == posix::FileKind::Directory) throw RealFolderInTheWay(relativePath, target);
        stash = status ? StashNameFor(relativePath) : std::string();
        return target;
    }

    // Every folder above the item must be a real folder: missing ones are created, anything else
    // (a link, a file) is stashed and replaced. Each folder is placed once per run (the folders
    // placed are remembered), so a deep chain of folders costs in proportion to its length.
    void EnsureAncestors(const std::vector<std::string>& segments) {
        if (segments.size() < 2) return;
        std::string path = m_root;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            if (path.back() != '/') path += '/';
            path += segments[i];
        }
        if (m_placedFolders.count(path)) return;
        path = m_root;
        std::string relative;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            if (path.back() != '/') path += '/';
            path += segments[i];
            if (!relative.empty()) relative += '/';
            relative += segments[i];
            if (m_placedFolders.count(path)) continue;
            PlaceOneFolder(path, relative);
            m_placedFolders.insert(path);
        }
    }

    void PlaceOneFolder(const std::string& target, const std::string& relativePath) {
        auto status = posix::Lstat(target);
        if (status && status->kind == posix::FileKind::Directory) return;  // merged into
        if (!status) {
            // Nothing stands there (nor, for a folder below one still to be made, can): the record
            // now, the folder with the next ones, after one flush of all their records.
            m_recordedFolders = AddRecord(RestoreMovedItem{target, {}, true, {}});
            m_touched.Working.Add(PathText::GetDirectoryName(target));
            m_foldersToMake.push_back(target);
            if (m_foldersToMake.size() >= kFoldersPerFlush) MakeRecordedFolders();
            return;
        }
        MakeRecordedFolders();
        const std::string stash = StashNameFor(relativePath);
        Record(RestoreMovedItem{target, StashPath(stash), true, {}});
        m_touched.Working.Add(PathText::GetDirectoryName(target));
        RestoreStashOps::MovePathToStash(m_folders, relativePath, stash, &m_stashWarnings, &m_touched);
        MakeFolder(target);
    }

    static void MakeFolder(const std::string& target) {
        if (!posix::MakeDirectory(target)) {
            auto again = posix::Lstat(target);
            if (!again || again->kind != posix::FileKind::Directory) {
                throw IoError("Cannot create folder '" + target + "' because something else appeared there.");
            }
        }
    }

    // The stash mirrors the relative paths; a place already taken (or one that cannot be told free)
    // gets a numbered name instead. Relative to the stash folder.
    std::string StashNameFor(const std::string& relativePath) {
        try {
            const std::string path = m_folders.StashPath(relativePath);
            if (!RestorePathOps::ExistsBeneath(m_folders.StashFd.Get(), relativePath, path)) return relativePath;
        } catch (const IoError&) {
        }
        return RestoreRecordRules::MoreStashName(++m_collisions);
    }

    // The full path that the journal records for a stash name; empty for none.
    std::string StashPath(const std::string& stash) const { return stash.empty() ? stash : m_folders.StashPath(stash); }

    std::string m_root;
    const RestoreFolders& m_folders;
    std::string m_runId;
    RestoreMovedStore& m_journal;
    IFileMetaCache* m_fileMetaCache;
    posix::MoveWarnings& m_stashWarnings;
    RestoreTouchedFolders& m_touched;
    std::atomic<bool> m_cacheFailed{false};
    // The cache rows of the batch whose IsInPlace calls run now, when it was read in one batch read.
    std::optional<std::unordered_map<std::string, FileMetaCacheEntry>> m_batchRows;
    // The files on their way to Prepare whose batch's read held no row describing them (a file the
    // cache does not know is hashed once, not looked up twice).
    std::mutex m_noCacheRowMutex;
    std::unordered_set<std::string> m_noCacheRow;
    std::unordered_set<std::string> m_placedFolders;  // full paths; the walk's own
    // Folders recorded, not made yet (in walk order), and the number of the last one's record; the
    // walk's own.
    std::vector<std::string> m_foldersToMake;
    std::uint64_t m_recordedFolders = 0;
    static constexpr std::size_t kFoldersPerFlush = 256;
    std::atomic<std::uint64_t> m_collisions{0};
    std::atomic<std::uint64_t> m_tempCount{0};

    std::mutex m_journalMutex;  // guards m_journal (but its FlushLog), m_recorded and m_journalError
    std::uint64_t m_recorded = 0;
    std::exception_ptr m_journalError;
    std::mutex m_flushMutex;  // held while the journal's log is flushed; guards m_durable
    std::uint64_t m_durable = 0;
};

// The message of error, raised while doing (ResourceFailure::Describe), without its closing full
// stop: for a cause written in brackets inside another message.
std::string ReasonOf(const std::exception_ptr& error, std::string_view doing) {
    std::string text = ResourceFailure::Describe(error, doing);
    while (text.ends_with('.')) text.pop_back();
    return text;
}

} // namespace

bool RestoreContentCheck::HoldsContent(const std::string& path, std::int64_t bytes, const std::string& contentHash,
                                       const CancellationToken& token) {
    auto status = posix::Lstat(path);
    if (!status || status->kind != posix::FileKind::Regular || status->size != static_cast<std::uint64_t>(bytes)) return false;
    if (bytes == 0) return true;
    std::optional<posix::UniqueFd> fd;
    try {
        fd = posix::TryOpenFile(path, posix::OpenMode::Read, 0644, posix::FollowLinks::No);
    } catch (const IoError&) {
        return false;
    }
    if (!fd) return false;
    Blake3HashCalculator::Blake3IncrementalHasher hasher;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::int64_t>(bytes + 1, kReadBufferBytes)));
    std::int64_t total = 0;
    try {
        while (true) {
            token.ThrowIfCancellationRequested();
            const std::size_t read = posix::ReadSome(fd->Get(), buffer.data(), buffer.size(), path);
            if (read == 0) break;
            total += static_cast<std::int64_t>(read);
            if (total > bytes) return false;
            hasher.Append(std::span<const std::uint8_t>(buffer.data(), read));
        }
    } catch (const IoError&) {
        return false;
    }
    return total == bytes && TextUtil::EqualsOrdinalIgnoreCase(hasher.FinalizeHexAndReset(), contentHash);
}

RestoreService::RestoreService(std::shared_ptr<IChunkStore> chunkStore, std::shared_ptr<IFileMetaCache> fileMetaCache,
                               posix::MoveWarnings* moveWarnings)
    : m_chunkStore(std::move(chunkStore)), m_fileMetaCache(std::move(fileMetaCache)), m_moveWarnings(moveWarnings) {
    if (!m_chunkStore) throw ArgumentNullError("chunkStore");
}

RestoreSnapshot RestoreService::ResolveSnapshot(const std::string& manifestDbPath, const std::string& space,
                                                const std::string& selector, const CancellationToken& token) {
    ManifestDbReader reader(manifestDbPath);
    const auto ref = ExtractService::ResolveSelector(reader, space, selector, token);
    const auto meta = reader.GetSnapshotTreeMeta(ref.Seq, token);
    return RestoreSnapshot{meta.SnapshotId, meta.Status, ref.Seq};
}

std::shared_ptr<IFileMetaCache> RestoreService::OpenFileMetaCache(const std::string& workspaceRoot) {
    // The save's cache tells unchanged files without reading them; only an existing regular file
    // is opened (never created here).
    const std::string path = KavelPaths::GetFileMetaDbPath(workspaceRoot);
    const auto status = posix::Lstat(path);
    if (!status || status->kind != posix::FileKind::Regular) return nullptr;
    auto cache = std::make_shared<SqliteFileMetaCache>(path);
    posix::AnnounceReadWithinMemory(path);  // read row by row during the restore
    return cache;
}

RestoreService::DbSelection RestoreService::BuildDbSelection(const std::vector<std::string>& includePaths,
                                                             BackslashRule rule) {
    DbSelection result;
    if (includePaths.empty()) return result;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::set<std::string> fileSet;
    std::set<std::string> dirSet;
    auto addDir = [&](const std::string& path) {
        std::string normalized = ManifestDbPath::NormalizeRelPath(path, rule);
        if (!normalized.empty() && dirSet.insert(normalized).second) dirs.push_back(normalized);
    };
    for (const auto& path : includePaths) {
        if (path.empty()) continue;
        if (path == ".") {
            result.AsksForAnything = true;
            return result;
        }
        if (path.back() != '/') {
            std::string normalized = ManifestDbPath::NormalizeRelPath(path, rule);
            if (!normalized.empty() && fileSet.insert(normalized).second) files.push_back(normalized);
            addDir(path + "/");
        } else {
            addDir(path);
        }
    }
    result.AsksForAnything = !files.empty() || !dirs.empty();
    result.Selection = ManifestDbSelection(std::move(files), std::move(dirs));
    return result;
}

std::vector<std::string> RestoreService::RestoreFromManifestDb(
    const std::string& workspaceRoot, const std::string& manifestDbPath, std::int64_t snapshotSeq,
    int maxDegreeOfParallelism, const std::optional<std::vector<std::string>>& includePaths,
    const ExtractProgressSink& progress, const CancellationToken& token) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentNullError("workspaceRoot");
    if (TextUtil::IsBlank(manifestDbPath)) throw ArgumentNullError("manifestDbPath");
    if (snapshotSeq < 1) throw ArgumentOutOfRangeError("snapshotSeq");
    if (maxDegreeOfParallelism < 1) throw ArgumentOutOfRangeError("maxDegreeOfParallelism");
    token.ThrowIfCancellationRequested();

    const std::string root = PathText::NormalizeRoot(workspaceRoot);
    auto kavelStatus = posix::Stat(KavelPaths::GetKavelRoot(root));
    if (!kavelStatus || kavelStatus->kind != posix::FileKind::Directory) {
        throw InvalidOperationError("Not a Kavel workspace: '" + root + "'.");
    }
    const std::string dbPath = PathText::ToFullPathIfRelative(root, manifestDbPath);
    if (!posix::Stat(dbPath)) throw FileNotFoundError("manifest.db not found: '" + dbPath + "'.");
    posix::AnnounceReadWithinMemory(dbPath);

    // An empty list asks for nothing: the run ends before the snapshot is even looked up.
    if (includePaths && includePaths->empty()) return {};

    ManifestDbReader reader(dbPath);
    const auto meta = ExtractService::ReadCompletedSnapshot(reader, snapshotSeq, token);
    if (meta.RootTreeHash.empty()) {
        throw InvalidOperationError("Snapshot '" + meta.SnapshotId + "' does not have root_tree_hash.");
    }
    std::optional<std::vector<std::string>> includeFilter;
    DbSelection selection;
    std::vector<std::string> missing;
    if (includePaths) {
        // Typed paths read by the one rule of typed paths (a '\' stays a name character where that
        // names a stored entry; a path that names only the root is refused); "." is the whole
        // snapshot.
        TypedSnapshotPaths typed(reader, meta.RootTreeHash, meta.CaseSensitive);
        std::vector<std::string> read;
        bool whole = false;
        for (const auto& path : *includePaths) {
            if (RestoreIncludePaths::NamesWholeSnapshot(path)) {
                whole = true;
            } else {
                read.push_back(typed.Resolve(path, token));
            }
        }
        const auto normalized = RestoreIncludePaths::NormalizeNonNull(read, BackslashRule::NameCharacter);
        if (!whole) {
            missing = PathsNotHeld(reader, meta, normalized, token);
            includeFilter = normalized;
            selection = BuildDbSelection(normalized, BackslashRule::NameCharacter);
        }
    }
    RestoreSafeFromDb(root, reader, meta.Seq, selection.Selection, meta.CaseSensitive, maxDegreeOfParallelism,
                      includeFilter, progress, token);
    return missing;
}

std::vector<std::string> RestoreService::PathsNotHeld(ManifestDbReader& reader, const ManifestSnapshotTreeMeta& meta,
                                                      const std::vector<std::string>& includePaths,
                                                      const CancellationToken& token) {
    ManifestTreeNavigator navigator(&reader, meta.CaseSensitive);
    std::vector<std::string> missing;
    for (const auto& path : includePaths) {
        std::string bare = path;
        while (!bare.empty() && bare.back() == '/') bare.pop_back();
        const auto entry = navigator.TryGetEntry(meta.RootTreeHash, bare, token);
        const bool held = entry && (bare.size() == path.size() || entry->Kind == TreeEntryKind::Directory);
        if (!held && std::find(missing.begin(), missing.end(), path) == missing.end()) missing.push_back(path);
    }
    return missing;
}

void RestoreService::RestoreSafeFromDb(const std::string& root, ManifestDbReader& reader, std::int64_t seq,
                                       const ManifestDbSelection& selection, bool caseSensitive,
                                       int maxDegreeOfParallelism,
                                       const std::optional<std::vector<std::string>>& includeFilter,
                                       const ExtractProgressSink& progress, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    const std::string runId = KavelSnapshotIdGenerator::CreateForKey(KavelSnapshotIdGenerator::kGlobalKey);
    const std::string stashRoot = RestoreRecovery::StashRoot(root, runId);
    const std::string journalRoot = RestoreRecovery::JournalRoot(root, runId);
    // Another workspace's metadata inside the working folder is its own: left as it stands.
    NestedWorkspaceGuard otherWorkspaces(root);
    auto included = [&](const std::string& path) {
        return (!includeFilter || RestoreIncludePaths::IsIncluded(path, *includeFilter)) &&
               !otherWorkspaces.Covers(path);
    };

    // The folders whose entries the run changes: flushed before the journal is marked finished, the
    // run's own (the journal's and the stash's, made here) before the working folder's.
    RestoreTouchedFolders touched;
    // The journal is on disk before anything is touched: a killed run is rolled back by the next
    // command that takes the repository lock. Its records are flushed as they are committed; the
    // folders that lead to it are flushed with the stash's, before any change to the working folder
    // is (each of which its records precede).
    auto journal =
        RestoreMovedStore::Create(journalRoot + "/" + RestoreRecovery::kJournalFileName, root, &touched.RunFolders);
    std::exception_ptr failure;
    // What the stash's copies could not keep matters only when the items go back.
    posix::MoveWarnings stashWarnings;
    RestoreFolders folders;  // open until the run's end: its flushes reach the folders through them
    try {
        folders.Root = root;
        folders.RootFd = posix::OpenDirectory(root);
        folders.Stash = stashRoot;
        // Made and opened below the root without following a link at any name.
        folders.StashFd =
            posix::OpenFolderBeneath(folders.RootFd.Get(), root, PathText::RelativeBelow(root, stashRoot),
                                     true, touched.RunFolders.RecordNewEntries());
        touched.Working.ReachBelow(root, folders.RootFd.Get());
        touched.RunFolders.ReachBelow(stashRoot, folders.StashFd.Get());
        RestorePlacer placer(folders, runId, *journal, m_fileMetaCache.get(), stashWarnings, touched);

        if (selection.IsEmpty() || !selection.Dirs().empty()) {
            auto dirs = reader.EnumerateDirsFromTree(seq, selection, token);
            while (auto dir = dirs.Next()) {
                token.ThrowIfCancellationRequested();
                if (dir->RelativePath.empty() || !included(dir->RelativePath)) continue;
                placer.PlaceFolder(dir->RelativePath);
            }
            placer.MakeRecordedFolders();
        }

        ExtractExecutor executor(m_chunkStore, caseSensitive);
        {
            ExtractPipeline pipeline(reader, executor, maxDegreeOfParallelism, progress);
            auto files = reader.EnumerateFilesFromTree(seq, selection, token);
            ExtractPipeline::RowSource source = [&]() -> std::optional<ManifestFileRow> {
                while (auto row = files.Next()) {
                    token.ThrowIfCancellationRequested();
                    if (!included(row->RelativePath)) continue;
                    placer.PlanFile(row->RelativePath);
                    return row;
                }
                return std::nullopt;
            };
            pipeline.ExtractFiles(source, selection, caseSensitive, root, token, &placer);
        }

        auto links = reader.EnumerateSymlinksFromTree(seq, selection, token);
        while (auto link = links.Next()) {
            token.ThrowIfCancellationRequested();
            if (!included(link->RelativePath)) continue;
            placer.PlaceLink(link->RelativePath);
            executor.ExecuteOneSymlink(ManifestSymlink{link->RelativePath, link->LinkKind, link->LinkTarget}, root,
                                       token);
        }
        // Every restored file's bytes are on disk (its worker flushed it before its move); now every
        // name the run changed is, before the journal is marked finished and the stash goes. A
        // flush that fails fails the run, which is then rolled back.
        touched.Sync();
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        if (m_moveWarnings) {
            for (auto& line : stashWarnings.Take()) m_moveWarnings->Add(std::move(line));
        }
        try {
            RestoreRollback::Run(*journal, root, runId, maxDegreeOfParallelism, m_moveWarnings);
        } catch (...) {
            // The journal and the stash stay: the next command that takes the lock completes the
            // rollback. The run's own failure is reported.
            journal->Dispose();
            std::rethrow_exception(failure);
        }
    }
    std::exception_ptr unmarked;
    try {
        journal->MarkFinished();
    } catch (...) {
        unmarked = std::current_exception();
    }
    journal->Dispose();
    if (unmarked) ForgoFinishedMark(root, runId, unmarked, failure);
    RestoreRecovery::DeleteRunFolders(root, runId);
    if (failure) std::rethrow_exception(failure);
}

void RestoreService::ForgoFinishedMark(const std::string& root, const std::string& runId,
                                       const std::exception_ptr& unmarked, const std::exception_ptr& failure) {
    // Without the mark the journal must not outlive the stash it describes: it goes first, and the
    // stash only once the journal is gone and its removal is on the disk. Else a power loss may bring
    // an unfinished journal back, whose rollback needs the stash: the stash stays (nothing relies on
    // it otherwise: it only keeps the items the run replaced), and the next command that takes the
    // lock rolls the run back, or removes the stash once the journal is gone (RestoreRecovery).
    constexpr std::string_view kMarking = "marking the restore finished";
    constexpr std::string_view kRemoving = "removing the restore journal";
    try {
        RestoreRecovery::RemoveJournal(root, runId);
    } catch (...) {
        if (failure) std::rethrow_exception(failure);  // the run's own failure is reported
        throw IoError("The restored items are in place, but the restore could not be recorded as finished on the "
                      "disk (" +
                      ReasonOf(unmarked, kMarking) + "; " + ReasonOf(std::current_exception(), kRemoving) +
                      "). The next command that changes the workspace completes the restore or rolls it back.");
    }
    if (!failure && m_moveWarnings) {
        m_moveWarnings->Add("Warning: The restore journal could not be marked finished (" +
                            ReasonOf(unmarked, kMarking) + "); it was removed instead, and the restore stands.");
    }
}

} // namespace kavel
