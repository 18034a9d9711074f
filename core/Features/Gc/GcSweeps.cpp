// Tree sweeps, the damaged-file scan and the sweep of leftover temporary files of a garbage
// collection run.

#include <unordered_map>
#include <unordered_set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"
#include "core/Features/Gc/FileSystemGcCasStore.h"
#include "core/Features/Gc/GcProgressHub.h"
#include "core/Features/Gc/GcReachableIds.h"
#include "core/Features/Gc/GcService.h"
#include "core/Features/Gc/GcSpillFormat.h"
#include "core/Features/Gc/GcSpillRun.h"
#include "core/Features/Repair/RawRepairShardStore.h"

namespace kavel {

namespace {

constexpr std::string_view kTreeSuffix = ".ktree.zst";
// The most buckets whose reachable hashes the tree store sweep holds in memory at once.
constexpr std::size_t kTreeBucketCache = 32;

void RemoveFolderIfEmpty(const std::string& path) {
    if (posix::ListDirectory(path).empty()) posix::RemoveDirectory(path);
}

} // namespace

// Copies the run's reachable tree hashes into a temporary table of each manifest database, then
// lets SQL find the rows of trees that have no match there. Returns the unreachable rows found and
// the rows deleted, summed over the manifests; with deleteRows false the second stays 0. Errors
// from the database are not caught here, so they end the sweep.
std::pair<std::int64_t, std::int64_t> GcService::SweepManifestTreeGarbage(const std::string& workspaceRoot,
                                                                          GcSpillRun& run, bool deleteRows,
                                                                          const CancellationToken& token) {
    std::int64_t garbage = 0, deleted = 0;
    std::unordered_set<std::string> swept;
    m_manifestSource->EnumerateManifests(workspaceRoot, [&](const GcManifestRef& manifest) {
        token.ThrowIfCancellationRequested();
        // A manifest path that is enumerated twice is swept once; otherwise a dry run would count
        // its rows twice.
        if (TextUtil::IsBlank(manifest.ManifestPath) || !swept.insert(manifest.ManifestPath).second) return;
        if (!posix::Stat(manifest.ManifestPath)) return;
        // Only counting (a dry run) reads: the reachable set is a temporary table.
        SqliteConnection connection = SqliteConnection::Open(
            manifest.ManifestPath, deleteRows ? SqliteOpenMode::ReadWrite : SqliteOpenMode::ReadOnly);
        // Waits up to 5 seconds for a lock held by another connection before a statement fails as
        // busy.
        connection.SetBusyTimeout(5000);
        if (!connection.TableExists("trees")) return;
        connection.Execute("CREATE TEMP TABLE IF NOT EXISTS gc_tree_reachable (tree_hash TEXT PRIMARY KEY);");
        connection.Execute("DELETE FROM gc_tree_reachable;");
        {
            // One transaction spans the inserts of all bucket files, which spares a commit for
            // each hash.
            SqliteTransaction transaction(connection);
            auto insert = connection.Prepare("INSERT OR IGNORE INTO gc_tree_reachable(tree_hash) VALUES ($h);");
            for (const auto& entry : run.TreeReachableFolder().List()) {
                token.ThrowIfCancellationRequested();
                // Takes only names of the form "reachable_<B>.txt". The size test comes before the
                // compare because size() - 4 would wrap around on a shorter name.
                if (entry.name.rfind("reachable_", 0) != 0 || entry.name.size() < 4 ||
                    entry.name.compare(entry.name.size() - 4, 4, ".txt") != 0) {
                    continue;
                }
                // Made anew for each file, so only one bucket's hashes are in memory at a time,
                // however many the run has.
                std::unordered_set<std::string> hashes;
                GcLoadReachableIds(run.TreeReachableFolder(), entry.name, hashes, token);
                for (const auto& hash : hashes) {
                    insert.Reset();
                    insert.Bind("$h", hash);
                    insert.Run();
                }
            }
            // Lets go of the insert statement before the transaction that it ran in is committed.
            insert = SqliteStatement();
            transaction.Commit();
        }
        const std::int64_t count =
            connection
                .QueryInt64("SELECT COUNT(*) FROM trees t WHERE NOT EXISTS (SELECT 1 FROM gc_tree_reachable r WHERE "
                            "r.tree_hash = t.tree_hash);")
                .value_or(0);
        // Rows are counted, not distinct hashes: a hash unreachable in two manifests adds 2.
        garbage += count;
        // A dry run, or a manifest without garbage, never gets to the DELETE. The token is checked
        // once more just before it, as the last chance to stop with this manifest's rows
        // untouched.
        if (deleteRows && count > 0) {
            token.ThrowIfCancellationRequested();
            connection.Execute("DELETE FROM trees WHERE NOT EXISTS (SELECT 1 FROM gc_tree_reachable r WHERE r.tree_hash "
                               "= trees.tree_hash);");
            deleted += connection.Changes();
        }
    }, token);
    return {garbage, deleted};
}

// Walks the tree store and looks each file's hash up in the reachable file of its bucket, loaded
// on demand. Returns the unreachable files found and those deleted. Temporary files are only added
// to leftovers, in a dry run too, and count in neither number.
std::pair<std::int64_t, std::int64_t> GcService::SweepTreeStoreGarbage(const std::string& workspaceRoot,
                                                                       GcSpillRun& run, bool deleteFiles,
                                                                       std::vector<GcCasEntry>& leftovers,
                                                                       const CancellationToken& token) {
    std::int64_t garbage = 0, deleted = 0;
    std::unordered_map<std::int32_t, std::unordered_set<std::string>> cache;
    std::vector<std::string> touchedFolders;
    FileSystemGcCasStore::WalkFiles(
        KavelPaths::GetTreeStoreRoot(workspaceRoot),
        [](std::string_view name) {
            return FileSystemGcCasStore::EndsWith(name, kTreeSuffix, true) || ZstdTreeObjectStore::IsTemporaryName(name);
        },
        [&](const std::string& folder, const std::string& name, std::int64_t size) {
            token.ThrowIfCancellationRequested();
            // Tested before the hash is cut out, so a temporary file is never judged by
            // reachability.
            if (ZstdTreeObjectStore::IsTemporaryName(name)) {
                leftovers.push_back(GcCasEntry{{}, folder + "/" + name, size});
                return;
            }
            // The suffix has 10 characters, so names shorter than 14 are passed over and the
            // substr below cannot underflow.
            if (name.size() < kTreeSuffix.size() + 4) return;  // at least 4 characters of hash
            const std::string hash = name.substr(0, name.size() - kTreeSuffix.size());
            // The bucket must come from the same prefix length that names the run's files, or the
            // hash would be looked up in the wrong one and a reachable tree could pass for
            // garbage.
            const std::int32_t bucket = GcBucketIndex(hash, run.PrefixLength());
            auto it = cache.find(bucket);
            if (it == cache.end()) {
                // The cache is emptied as a whole when a 33rd bucket is needed; a bucket met again
                // later is simply reloaded from its file.
                if (cache.size() >= kTreeBucketCache) cache.clear();
                std::unordered_set<std::string> set;
                GcLoadReachableIds(run.TreeReachableFolder(), run.ReachableName(bucket), set, token);
                it = cache.emplace(bucket, std::move(set)).first;
            }
            if (it->second.count(hash) != 0) return;
            ++garbage;
            // A dry run stops here, with the file counted as garbage but left in place.
            if (!deleteFiles) return;
            // A file that fails with an IoError stays counted as garbage but not as deleted, and
            // the walk goes on.
            try {
                posix::RemoveFile(folder + "/" + name);
                ++deleted;
                touchedFolders.push_back(folder);
            } catch (const IoError&) {
            }
        },
        token);
    // The two levels of hash folders that became empty go too (after the walk, never under it).
    for (const auto& folder : touchedFolders) {
        // The inner folder goes first, since its parent can only be empty once it is gone. A
        // folder is listed once for each file deleted from it, so it can come up again after its
        // removal; the catch covers that.
        try {
            RemoveFolderIfEmpty(folder);
            RemoveFolderIfEmpty(PathText::GetDirectoryName(folder));
        } catch (...) {
            // an empty hash folder that stays does no harm
        }
    }
    return {garbage, deleted};
}

// Only collects the temporary files of the repair shard store; nothing is removed here. Entries
// are appended, so what the caller already gathered in leftovers stays.
void GcService::CollectShardLeftovers(const std::string& workspaceRoot, std::vector<GcCasEntry>& leftovers,
                                      const CancellationToken& token) {
    FileSystemGcCasStore::WalkFiles(
        KavelPaths::GetRepairShardRoot(workspaceRoot), &RawRepairShardStore::IsTemporaryName,
        [&](const std::string& folder, const std::string& name, std::int64_t size) {
            token.ThrowIfCancellationRequested();
            // The object id stays empty, because a leftover stands for no chunk.
            leftovers.push_back(GcCasEntry{{}, folder + "/" + name, size});
        },
        token);
}

// Counts the given files and, with deleteFiles, removes them one by one. With three files of 100
// bytes of which one cannot be removed, it reports 3 files and 300 bytes found, 2 files and 200
// bytes deleted.
GcService::FileSweep GcService::PurgeFiles(const std::vector<GcCasEntry>& files, bool deleteFiles,
                                           const CancellationToken& token) {
    FileSweep scan;
    for (const auto& entry : files) {
        // Breaks rather than throws, so the counts of what was already removed still reach the
        // caller.
        if (token.IsCancellationRequested()) break;  // the run stops at its next check
        ++scan.FilesFound;
        scan.BytesFound += entry.SizeBytes;
        if (!deleteFiles) continue;
        try {
            // Only a removal that reports true is counted; an IoError leaves the file in the found
            // numbers alone.
            if (posix::RemoveFile(entry.FilePath)) {
                ++scan.FilesDeleted;
                scan.BytesDeleted += entry.SizeBytes;
            }
        } catch (const IoError&) {
        }
    }
    return scan;
}

} // namespace kavel
